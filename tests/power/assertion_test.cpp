#include "power/assertion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "testutil/private_bus.h"
#include "testutil/testutil.h"

namespace lumadora::power {
namespace {

// The private bus stands in for the system bus: the lock is asked for through
// $DBUS_SYSTEM_BUS_ADDRESS, which the bus library honours.
using testutil::PrivateBus;

// A login manager on the private bus that hands out inhibitor locks as pipe ends and keeps the
// other end, so the test sees when every copy of a lock has been closed.
class FakeLoginManager {
 public:
  explicit FakeLoginManager(const PrivateBus& bus) {
    bus_ = bus.Connect();
    if (bus_ == nullptr ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
      ok_ = false;
      return;
    }
    thread_ = std::thread([this] {
      while (!done_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeLoginManager() {
    done_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    sd_bus_flush_close_unref(bus_);
    for (int fd : kept_) {
      ::close(fd);
    }
  }

  bool ok() const { return ok_; }
  void Refuse(bool r) { refuse_ = r; }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The bus name of the connection each call came from.
  std::vector<std::string> Senders() {
    std::lock_guard lock(mu_);
    return senders_;
  }
  // True once every copy of the n-th lock handed out (from 0) has been closed.
  bool LockClosed(size_t n) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (n >= kept_.size()) {
        ADD_FAILURE() << "lock " << n << " was never handed out";
        return false;
      }
      fd = kept_[n];
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  }

 private:
  static int OnInhibit(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* me = static_cast<FakeLoginManager*>(self);
    const char* args[4] = {};
    int r = sd_bus_message_read(m, "ssss", &args[0], &args[1], &args[2], &args[3]);
    if (r < 0) {
      return r;
    }
    {
      std::lock_guard lock(me->mu_);
      me->calls_.push_back({args[0], args[1], args[2], args[3]});
      const char* sender = sd_bus_message_get_sender(m);
      me->senders_.emplace_back(sender != nullptr ? sender : "");
    }
    if (me->refuse_) {
      return sd_bus_error_set(err, "org.freedesktop.DBus.Error.AccessDenied", "not allowed");
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return -errno;
    }
    {
      // Kept before the reply goes out, so the caller never finds it missing.
      std::lock_guard lock(me->mu_);
      me->kept_.push_back(fds[0]);
    }
    r = sd_bus_reply_method_return(m, "h", fds[1]);  // the bus library sends a copy
    ::close(fds[1]);
    return r;
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLoginManager::OnInhibit,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = true;
  std::atomic<bool> done_{false};
  std::atomic<bool> refuse_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> senders_;
  std::vector<int> kept_;
};

// Points the lock at another bus for as long as it lives, and gives back any lock taken.
class ScopedSystemBus {
 public:
  explicit ScopedSystemBus(const std::string& address) {
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old != nullptr) {
      saved_ = old;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~ScopedSystemBus() {
    AssertionRelease();
    if (saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  ScopedSystemBus(const ScopedSystemBus&) = delete;
  ScopedSystemBus& operator=(const ScopedSystemBus&) = delete;

 private:
  std::optional<std::string> saved_;
};

class AssertionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_->Failure().empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "dbus-daemon is required in CI: " << bus_->Failure();
      }
      GTEST_SKIP() << "no private message bus here (" << bus_->Failure()
                   << "); install dbus to run this test";
    }
    system_bus_.emplace(bus_->Address());
  }

  std::unique_ptr<PrivateBus> bus_ = std::make_unique<PrivateBus>();
  std::optional<ScopedSystemBus> system_bus_;
};

TEST_F(AssertionTest, NoLoginManagerFailsWithItsCause) {
  base::Error err = AssertionAcquire();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("logind Inhibit: org.freedesktop.DBus.Error.ServiceUnknown", 0), 0u)
      << err.Message();
  EXPECT_FALSE(AssertionHeld());
}

TEST_F(AssertionTest, HoldsTheLockUntilReleased) {
  FakeLoginManager logind(*bus_);
  ASSERT_TRUE(logind.ok());

  base::Error err = AssertionAcquire();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(AssertionHeld());
  EXPECT_EQ(logind.Calls(), (std::vector<std::vector<std::string>>{
                                {"idle:sleep", "Lumadora Server", "serving media", "block"}}));
  // Taking it again while held asks nothing of the login manager.
  EXPECT_TRUE(AssertionAcquire().ok());
  EXPECT_EQ(logind.Calls().size(), 1u);
  // The lock outlives the reply that carried it.
  EXPECT_FALSE(logind.LockClosed(0));

  AssertionRelease();
  EXPECT_FALSE(AssertionHeld());
  EXPECT_TRUE(testutil::WaitUntil([&] { return logind.LockClosed(0); }));
  AssertionRelease();  // nothing held: nothing happens

  // After a release the next acquire takes a new lock.
  ASSERT_TRUE(AssertionAcquire().ok());
  EXPECT_EQ(logind.Calls().size(), 2u);
  EXPECT_FALSE(logind.LockClosed(1));
}

TEST_F(AssertionTest, RefusalIsReported) {
  FakeLoginManager logind(*bus_);
  ASSERT_TRUE(logind.ok());
  logind.Refuse(true);
  base::Error err = AssertionAcquire();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("logind Inhibit: org.freedesktop.DBus.Error.AccessDenied: "
                                "not allowed",
                                0),
            0u)
      << err.Message();
  EXPECT_FALSE(AssertionHeld());
}

TEST_F(AssertionTest, OneConnectionServesEveryCall) {
  FakeLoginManager logind(*bus_);
  ASSERT_TRUE(logind.ok());
  ASSERT_TRUE(AssertionAcquire().ok());
  AssertionRelease();
  ASSERT_TRUE(AssertionAcquire().ok());
  std::vector<std::string> senders = logind.Senders();
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_FALSE(senders[0].empty());
  EXPECT_EQ(senders[0], senders[1]);
}

TEST_F(AssertionTest, ABusThatWentAwayIsReconnectedOnTheNextCall) {
  // A bus at a path that outlives it, so that another can take its place.
  testutil::TempDir dir;
  const std::string path = dir.Join("bus");
  bus_ = std::make_unique<PrivateBus>(path);
  ASSERT_EQ(bus_->Failure(), "");
  system_bus_.reset();
  system_bus_.emplace(bus_->Address());
  {
    FakeLoginManager logind(*bus_);
    ASSERT_TRUE(logind.ok());
    ASSERT_TRUE(AssertionAcquire().ok());
    AssertionRelease();
  }
  // The bus restarts at the same address: the connection kept from before is dead.
  bus_.reset();
  bus_ = std::make_unique<PrivateBus>(path);
  ASSERT_EQ(bus_->Failure(), "");
  FakeLoginManager logind(*bus_);
  ASSERT_TRUE(logind.ok());
  base::Error err = AssertionAcquire();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(AssertionHeld());
}

// A socket that takes connections (the kernel completes them from the backlog) and never
// reads or writes a byte, like a bus daemon that hangs.
class SilentBus {
 public:
  SilentBus() : path_(dir_.Join("bus")) {
    fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_.get(), 16) == 0;
  }

  bool ok() const { return ok_; }
  std::string Address() const { return "unix:path=" + path_; }
  // Closes the socket, which fails every connection still waiting in it.
  void Close() { fd_.Reset(); }

 private:
  testutil::TempDir dir_;
  std::string path_;
  base::UniqueFd fd_;
  bool ok_ = false;
};

TEST(AssertionFailureTest, ASilentBusFailsWithinSeconds) {
  SilentBus silent;
  ASSERT_TRUE(silent.ok()) << std::strerror(errno);
  ScopedSystemBus system_bus(silent.Address());

  std::atomic<bool> returned = false;
  base::Error err;
  std::thread caller([&] {
    err = AssertionAcquire();
    returned = true;
  });
  // The attempt gives up after a few seconds of its own; the wait here is only a generous
  // ceiling that a hang would exceed.
  bool in_time = testutil::WaitUntil([&] { return returned.load(); }, std::chrono::seconds(20));
  if (!in_time) {
    silent.Close();  // lets a hung attempt end, so the test reports instead of hanging
  }
  caller.join();
  ASSERT_TRUE(in_time) << "the attempt did not return within 20 s";
  EXPECT_EQ(err.Message(),
            "logind Inhibit: connect to system bus: " + std::string(std::strerror(ETIMEDOUT)));
  EXPECT_FALSE(AssertionHeld());
}

TEST(AssertionFailureTest, AMissingBusSocketFailsAtOnce) {
  testutil::TempDir dir;
  ScopedSystemBus system_bus("unix:path=" + dir.Join("absent"));
  base::Error err = AssertionAcquire();
  EXPECT_EQ(err.Errno(), ENOENT) << err.Message();
  EXPECT_EQ(err.Message().rfind("logind Inhibit: connect to system bus: ", 0), 0u) << err.Message();
  EXPECT_FALSE(AssertionHeld());
}

}  // namespace
}  // namespace lumadora::power
