#include "http/disconnect_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/unique_fd.h"
#include "http_testing.h"
#include "testutil/testutil.h"

namespace lumadora::http {
namespace {

using testing::SocketPair;

constexpr std::chrono::seconds kDeadline{10};

// A request Context as the server makes one, with the watch armed by its cancel.
struct ArmedRequest {
  explicit ArmedRequest(DisconnectWatcher::Watch& watch) {
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    watch.Arm(cancel);
  }
  base::Context ctx = base::Context::Background();
};

// A connection whose `ours` side is watched from construction until destruction (or an
// earlier Remove), as the server watches each of its connections.
class WatchedConn {
 public:
  explicit WatchedConn(DisconnectWatcher& watcher) : watcher_(watcher) {
    auto [id, watch] = watcher_.Add(pair_.ours.get());
    id_ = id;
    watch_ = std::move(watch);
    EXPECT_NE(id_, 0u);
    EXPECT_NE(watch_, nullptr);
  }
  ~WatchedConn() { Remove(); }

  bool ok() const { return watch_ != nullptr; }
  DisconnectWatcher::Watch& Watch() { return *watch_; }
  SocketPair& Pair() { return pair_; }
  void Remove() {
    watcher_.Remove(id_, pair_.ours.get());
    id_ = 0;
  }

 private:
  DisconnectWatcher& watcher_;
  SocketPair pair_;
  uint64_t id_ = 0;
  std::shared_ptr<DisconnectWatcher::Watch> watch_;
};

TEST(DisconnectWatcherTest, PeerClosingCancelsTheArmedRequest) {
  struct Case {
    const char* name;
    bool hang_up_before_arming;
    bool answer_unread;  // the peer closes with our bytes unread, an error for our side
  };
  const Case cases[] = {
      {"closed while the request runs", false, false},
      {"closed before the request was armed", true, false},
      {"closed with the answer unread", false, true},
  };
  DisconnectWatcher watcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedConn conn(watcher);
    ASSERT_TRUE(conn.ok());
    auto hang_up = [&] {
      if (c.answer_unread) {
        ASSERT_EQ(::send(conn.Pair().ours.get(), "x", 1, MSG_NOSIGNAL), 1);
      }
      conn.Pair().peer.Reset();
    };
    std::unique_ptr<ArmedRequest> req;
    if (c.hang_up_before_arming) {
      hang_up();
      req = std::make_unique<ArmedRequest>(conn.Watch());
    } else {
      req = std::make_unique<ArmedRequest>(conn.Watch());
      EXPECT_FALSE(req->ctx.Done());
      hang_up();
    }
    EXPECT_TRUE(req->ctx.WaitFor(kDeadline));
    conn.Watch().Disarm();
  }
}

// The watcher hands out events in the order they happened, so once a connection that
// hung up last has been seen, every earlier event has been handled too. The "not
// cancelled" checks below wait for such a last hang-up instead of sleeping.
TEST(DisconnectWatcherTest, AConnectionThatStaysOrIsNoLongerWatchedIsNotCancelled) {
  DisconnectWatcher watcher;

  // Sends a request's worth of bytes and closes nothing: a live client.
  WatchedConn talking(watcher);
  ASSERT_TRUE(talking.ok());
  ArmedRequest talking_req(talking.Watch());
  ASSERT_EQ(::send(talking.Pair().peer.get(), "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);

  // Hangs up after its request was disarmed: the next request is not armed yet.
  WatchedConn disarmed(watcher);
  ASSERT_TRUE(disarmed.ok());
  ArmedRequest disarmed_req(disarmed.Watch());
  disarmed.Watch().Disarm();
  disarmed.Pair().peer.Reset();

  // Hangs up after it was removed from the watch.
  WatchedConn removed(watcher);
  ASSERT_TRUE(removed.ok());
  ArmedRequest removed_req(removed.Watch());
  removed.Remove();
  removed.Pair().peer.Reset();

  WatchedConn last(watcher);
  ASSERT_TRUE(last.ok());
  ArmedRequest last_req(last.Watch());
  last.Pair().peer.Reset();
  ASSERT_TRUE(last_req.ctx.WaitFor(kDeadline));

  EXPECT_FALSE(talking_req.ctx.Done());
  EXPECT_FALSE(disarmed_req.ctx.Done());
  EXPECT_FALSE(removed_req.ctx.Done());

  // The disarmed connection's hang-up was seen: a request armed afterwards ends at once.
  ArmedRequest next_req(disarmed.Watch());
  EXPECT_TRUE(next_req.ctx.Done());

  // The live client leaving later still ends the request it is waiting on.
  talking.Pair().peer.Reset();
  EXPECT_TRUE(talking_req.ctx.WaitFor(kDeadline));
}

TEST(DisconnectWatcherTest, EachRequestArmsTheWatchWithItsOwnCancel) {
  DisconnectWatcher watcher;
  WatchedConn conn(watcher);
  ASSERT_TRUE(conn.ok());
  ArmedRequest first(conn.Watch());
  conn.Watch().Disarm();
  ArmedRequest second(conn.Watch());
  conn.Pair().peer.Reset();
  EXPECT_TRUE(second.ctx.WaitFor(kDeadline));
  EXPECT_FALSE(first.ctx.Done());
}

TEST(DisconnectWatcherTest, ADescriptorThatCannotBeWatchedGetsNoWatch) {
  DisconnectWatcher watcher;
  testutil::TempDir dir;
  testutil::WriteText(dir.Join("plain"), "a regular file has no readiness to watch");
  base::UniqueFd file(::open(dir.Join("plain").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  auto [id, watch] = watcher.Add(file.get());
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(watch, nullptr);
}

}  // namespace
}  // namespace lumadora::http
