/*
 * Checks how the control port is bound when it may already be taken, and how our own control API
 * is told from another program's. The first test holds a real loopback port and replaces probing,
 * signalling and waiting with counting lambdas, so each case fixes both the outcome and the number
 * of steps taken. The other two run IsLumadoraControl against a test server, a listener that never
 * accepts, and a closed port.
 */
#include "app/control_listener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "http/http_testing.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "testutil/testutil.h"

namespace lumadora::app {
namespace {

TEST(ListenControl, RetriesOnlyAfterARelaunchOrATakeover) {
  struct Case {
    const char* name;
    bool held;  // another listener holds the port at first
    bool tray;
    bool relaunch;
    bool probe;      // what the control probe answers
    bool signalled;  // whether the recorded server could be signalled
    int release_on;  // the wait call that releases the port; 0: never
    int want_errno;  // 0: bound
    int want_waits;
    int want_probes;
    int want_signals;
    bool want_took_over;
  };
  // In the case that lets go on the second wait, binding fails at first, wait one changes nothing,
  // wait two closes the holder and the next attempt binds: two waits, no probe, no signal. When
  // the port is never released, the waits stop at kRelaunchBindRetries and the bind error comes
  // back.
  const Case cases[] = {
      {"free, first launch", false, false, false, true, true, 0, 0, 0, 0, 0, false},
      {"free, menu-bar app", false, true, false, true, true, 0, 0, 0, 0, 0, false},
      {"held, in front of the terminal", true, false, false, true, true, 1, EADDRINUSE, 0, 0, 0,
       false},
      {"held, relaunched, let go on the second wait", true, false, true, true, true, 2, 0, 2, 0, 0,
       false},
      {"held throughout, relaunched", true, false, true, true, true, 0, EADDRINUSE,
       kRelaunchBindRetries, 0, 0, false},
      {"held by our server, menu-bar app takes over", true, true, false, true, true, 1, 0, 1, 1, 1,
       true},
      {"held by our server that never lets go", true, true, false, true, true, 0, EADDRINUSE,
       kRelaunchBindRetries, 1, 1, false},
      {"held by another program, menu-bar app", true, true, false, false, true, 1, EADDRINUSE, 0, 1,
       0, false},
      {"held by our server that cannot be signalled", true, true, false, true, false, 1, EADDRINUSE,
       0, 1, 1, false},
      {"menu-bar app relaunched: waits without asking", true, true, true, true, true, 1, 0, 1, 0, 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testutil::FreeLoopbackPortRange(1);
    ASSERT_NE(port, 0);
    // Optional so that the wait step can close the listener in the middle of the ListenControl
    // call; otherwise it closes at the end of the iteration, before the next case.
    std::optional<http::Listener> holder;
    if (c.held) {
      auto held = http::Listener::Listen("127.0.0.1", static_cast<uint16_t>(port));
      ASSERT_TRUE(held) << held.error().Message();
      holder.emplace(std::move(*held));
    }
    int waits = 0, probes = 0, signals = 0;
    TakeoverSteps steps;
    steps.probe = [&](int p) {
      EXPECT_EQ(p, port);
      ++probes;
      return c.probe;
    };
    // Signalling frees nothing here; the port goes only in the wait step. A takeover therefore has
    // to probe, signal, wait and then bind again, and a failed signal must end the attempt without
    // any wait.
    steps.signal_recorded = [&]() -> base::Result<pid_t> {
      ++signals;
      if (!c.signalled) {
        return base::Fail(base::Error::New("no running lumadora-server with pid 4242"));
      }
      return 4242;
    };
    steps.wait = [&] {
      // The counter is raised before the comparison, so the first wait is number 1 and a
      // release_on of 0 never matches.
      if (++waits == c.release_on) {
        holder.reset();
      }
    };
    auto listener = ListenControl(port, c.tray, c.relaunch, steps);
    // The counts are compared before the outcome is looked at, so they bind failing cases too: a
    // stranger on the port must cost one probe and nothing more.
    EXPECT_EQ(waits, c.want_waits);
    EXPECT_EQ(probes, c.want_probes);
    EXPECT_EQ(signals, c.want_signals);
    if (c.want_errno != 0) {
      ASSERT_FALSE(listener) << "bound port " << listener->listener.Port();
      EXPECT_EQ(listener.error().Errno(), c.want_errno) << listener.error().Message();
      continue;
    }
    ASSERT_TRUE(listener) << listener.error().Message();
    EXPECT_EQ(listener->listener.Port(), port);
    EXPECT_EQ(listener->took_over, c.want_took_over);
  }
}

TEST(IsLumadoraControl, KnowsOurControlAPIByItsStateAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want;
  } cases[] = {
      {"our state", 200, R"({"status":{"running":true,"version":"1.0.13"},"folders":[]})", true},
      {"empty version", 200, R"({"status":{"version":""}})", false},
      {"version not a text", 200, R"({"status":{"version":13}})", false},
      {"no status", 200, R"({"version":"1.0.13"})", false},
      {"not JSON", 200, "<html>hello</html>", false},
      {"an array", 200, R"([{"status":{"version":"1.0.13"}}])", false},
      {"refused", 403, R"({"status":{"version":"1.0.13"}})", false},
  };
  // The refused case carries a body that would pass with status 200, so the HTTP status has to
  // count as well as the JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked_header;
    http::testing::TestServer srv([&](http::ResponseWriter& w, http::Request& r) {
      asked_header = r.Method() + " " + r.Target() + " " + r.Header().Get("X-Lumadora-UI");
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(c.status);
      (void)w.Write(c.body);
    });
    EXPECT_EQ(IsLumadoraControl(srv.Port()), c.want);
    // Checked for rejected answers too, which shows that the request did arrive and that the
    // answer was what got turned down.
    EXPECT_EQ(asked_header, "GET /api/state 1");
  }
}

TEST(IsLumadoraControl, GivesUpOnAPortThatNeverAnswers) {
  // A listener nobody accepts on: connections complete and then hear nothing.
  const int port = testutil::FreeLoopbackPortRange(1);
  ASSERT_NE(port, 0);
  auto held = http::Listener::Listen("127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_TRUE(held) << held.error().Message();
  // The short limit keeps the test quick, since nothing will ever answer this connection.
  EXPECT_FALSE(IsLumadoraControl(port, std::chrono::milliseconds(200)));
  // Nothing listening at all.
  held = base::Fail(base::Error::New("released"));
  // Overwriting the result with an error destroyed the listener it held, so the connection is now
  // refused instead of left silent.
  EXPECT_FALSE(IsLumadoraControl(port));
}

}  // namespace
}  // namespace lumadora::app
