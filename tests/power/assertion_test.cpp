#include "power/assertion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "testutil/testutil.h"

namespace lumadora::power {
namespace {

// A private message bus in a temporary directory, standing in for the system bus: the lock is
// asked for through $DBUS_SYSTEM_BUS_ADDRESS, which the bus library honours.
class PrivateBus {
 public:
  PrivateBus() : ctx_(base::Context::WithCancel(base::Context::Background())) {
    address_ = "unix:path=" + dir_.Join("bus");
    base::Command cmd;
    cmd.path = "dbus-daemon";
    cmd.args = {"--session", "--nofork", "--nopidfile", "--address=" + address_};
    auto child = base::Child::Start(ctx_.first, cmd);
    if (!child) {
      failure_ = child.error().Message();
      return;
    }
    child_.emplace(std::move(*child));
    bool up = testutil::WaitUntil([&] {
      sd_bus* bus = Connect();
      sd_bus_flush_close_unref(bus);
      return bus != nullptr;
    });
    if (!up) {
      failure_ = "the private bus did not come up";
    }
  }
  ~PrivateBus() {
    ctx_.second();
    if (child_) {
      child_->Wait();
    }
  }

  const std::string& Failure() const { return failure_; }
  const std::string& Address() const { return address_; }

  // A client connection to the bus, or null.
  sd_bus* Connect() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
      return nullptr;
    }
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      sd_bus_flush_close_unref(bus);
      return nullptr;
    }
    return bus;
  }

 private:
  testutil::TempDir dir_;
  std::pair<base::Context, base::Context::CancelFunc> ctx_;
  std::optional<base::Child> child_;
  std::string address_;
  std::string failure_;
};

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
  std::vector<int> kept_;
};

class AssertionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.Failure().empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "dbus-daemon is required in CI: " << bus_.Failure();
      }
      GTEST_SKIP() << "no private message bus here (" << bus_.Failure()
                   << "); install dbus to run this test";
    }
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old != nullptr) {
      saved_ = old;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
  }
  void TearDown() override {
    AssertionRelease();
    if (saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  PrivateBus bus_;
  std::optional<std::string> saved_;
};

TEST_F(AssertionTest, NoLoginManagerFailsWithItsCause) {
  base::Error err = AssertionAcquire();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("logind Inhibit: org.freedesktop.DBus.Error.ServiceUnknown", 0), 0u)
      << err.Message();
  EXPECT_FALSE(AssertionHeld());
}

TEST_F(AssertionTest, HoldsTheLockUntilReleased) {
  FakeLoginManager logind(bus_);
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
  FakeLoginManager logind(bus_);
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

}  // namespace
}  // namespace lumadora::power
