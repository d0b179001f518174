#include "app/control_listener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "testutil/testutil.h"

namespace lumadora::app {
namespace {

TEST(ControlListenerTest, ListenControl) {
  struct Case {
    const char* name;
    bool held;  // another listener holds the port at first
    bool relaunch;
    int release_on;  // the wait call that releases the port; 0: never
    int want_errno;  // 0: bound
    int want_waits;
  };
  const Case cases[] = {
      {"free, first launch", false, false, 0, 0, 0},
      {"free, relaunched", false, true, 0, 0, 0},
      {"held, first launch", true, false, 1, EADDRINUSE, 0},
      {"held, relaunched, let go on the second wait", true, true, 2, 0, 2},
      {"held throughout, relaunched", true, true, 0, EADDRINUSE, kRelaunchBindRetries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testutil::FreeLoopbackPortRange(1);
    ASSERT_NE(port, 0);
    std::optional<http::Listener> holder;
    if (c.held) {
      auto held = http::Listener::Listen("127.0.0.1", static_cast<uint16_t>(port));
      ASSERT_TRUE(held) << held.error().Message();
      holder.emplace(std::move(*held));
    }
    int waits = 0;
    auto listener = ListenControl(port, c.relaunch, [&] {
      if (++waits == c.release_on) {
        holder.reset();
      }
    });
    EXPECT_EQ(waits, c.want_waits);
    if (c.want_errno != 0) {
      ASSERT_FALSE(listener) << "bound port " << listener->Port();
      EXPECT_EQ(listener.error().Errno(), c.want_errno) << listener.error().Message();
      continue;
    }
    ASSERT_TRUE(listener) << listener.error().Message();
    EXPECT_EQ(listener->Port(), port);
  }
}

}  // namespace
}  // namespace lumadora::app
