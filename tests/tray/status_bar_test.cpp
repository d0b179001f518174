#include "tray/status_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"
#include "tray/private_session.h"
#include "tray/status_bar_dbus.h"

namespace lumadora::tray {
namespace {

using tray_testing::FakeTray;
using tray_testing::InfoLog;
using tray_testing::LoopThread;
using tray_testing::PrivateBus;
using tray_testing::ScopedEnv;

// True when `item` is among the names on `bus`.
bool OnBus(const PrivateBus& bus, const std::string& item) {
  auto names = tray_testing::ListNames(bus);
  if (!names) {
    ADD_FAILURE() << names.error().Message();
    return false;
  }
  return std::find(names->begin(), names->end(), item) != names->end();
}

// Every bar's Run ends with Quit, whenever Quit comes, calling `ready` and `on_exit` once each.
TEST(StatusBarRunTest, QuitEndsRunWheneverItComes) {
  PrivateBus bus;
  bool have_bus = tray_testing::BusIsUp(bus);
  enum class When { kBeforeRun, kInReady, kFromAnotherThread, kFromAClick };
  struct Case {
    const char* name;
    bool on_bus;  // the bar on the private bus with a tray, else the headless bar
    When when;
  };
  const Case cases[] = {
      {"headless, before Run", false, When::kBeforeRun},
      {"headless, while the menu is built", false, When::kInReady},
      {"headless, from another thread", false, When::kFromAnotherThread},
      {"on the bus, before Run", true, When::kBeforeRun},
      {"on the bus, while the menu is built", true, When::kInReady},
      {"on the bus, from another thread", true, When::kFromAnotherThread},
      {"on the bus, from a click", true, When::kFromAClick},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.on_bus && !have_bus) {
      continue;  // reported by BusIsUp in CI; elsewhere the headless rows still run
    }
    std::optional<FakeTray> tray;
    std::unique_ptr<StatusBar> bar;
    InfoLog info;
    if (c.on_bus) {
      tray.emplace(bus, /*host_registered=*/true);
      ASSERT_TRUE(tray->ok());
      bar = NewSessionStatusBar(bus.Address(), info.Func());
    } else {
      bar = NewHeadlessStatusBar();
    }
    if (c.when == When::kBeforeRun) {
      bar->Quit();
      bar->Quit();
    }
    std::atomic<MenuItem*> item = nullptr;
    LoopThread loop(bar.get(), [&] {
      item = bar->AddItem("Quit", "", [&] { bar->Quit(); });
      if (c.when == When::kInReady) {
        bar->Quit();
      }
    });
    if (c.when == When::kFromAnotherThread || c.when == When::kFromAClick) {
      ASSERT_TRUE(loop.WaitReady());
      std::string name;
      if (c.on_bus) {
        ASSERT_TRUE(testutil::WaitUntil([&] { return !tray->Registrations().empty(); }));
        name = tray->Registrations()[0];
      }
      // The loop keeps running, and its menu can be changed, until Quit.
      std::thread([&] { item.load()->SetTitle("Quitting"); }).join();
      EXPECT_FALSE(loop.Returned());
      if (c.when == When::kFromAClick) {
        ASSERT_TRUE(tray->Event(name, 1, "clicked").ok());
      } else {
        std::thread([&] {
          bar->Quit();
          bar->Quit();
        }).join();
      }
      ASSERT_TRUE(loop.WaitReturned());
      if (c.on_bus) {
        // Closing the connection gives the item's name back, which tells the tray it is gone.
        EXPECT_TRUE(testutil::WaitUntil([&] { return !OnBus(bus, name); })) << name;
      }
    }
    ASSERT_TRUE(loop.WaitReturned());
    EXPECT_EQ(loop.ReadyCalls(), 1);
    EXPECT_EQ(loop.ExitCalls(), 1);
  }
}

// The session's bus is found as the desktop announces it; without one the bar is headless.
TEST(SystemStatusBarTest, FollowsTheSessionBusAddress) {
  PrivateBus bus;
  if (!tray_testing::BusIsUp(bus)) {
    GTEST_SKIP() << "no private message bus here (" << bus.Failure() << ")";
  }
  FakeTray tray(bus, /*host_registered=*/true);
  ASSERT_TRUE(tray.ok());
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> address;  // DBUS_SESSION_BUS_ADDRESS; XDG_RUNTIME_DIR is unset
    std::string want_line;
    bool shown;
  };
  const Case cases[] = {
      {"no address at all", std::nullopt,
       "no tray on the session bus; the menu-bar app runs without an icon "
       "[reason=no-session-bus cause=No medium found]",
       false},
      {"an address with nothing behind it", "unix:path=" + dir.Join("absent"),
       "no tray on the session bus; the menu-bar app runs without an icon "
       "[reason=no-session-bus cause=No such file or directory]",
       false},
      {"a session with a tray", bus.Address(), "status bar shown in the session's tray", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t registered = tray.Registrations().size();
    InfoLog info;
    std::unique_ptr<StatusBar> bar;
    {
      ScopedEnv env;
      env.Unset("XDG_RUNTIME_DIR");
      if (c.address) {
        env.Set("DBUS_SESSION_BUS_ADDRESS", *c.address);
      } else {
        env.Unset("DBUS_SESSION_BUS_ADDRESS");
      }
      bar = NewSystemStatusBar(info.Func());
    }
    EXPECT_EQ(info.Lines(), std::vector<std::string>{c.want_line});
    LoopThread loop(bar.get(), [&] { bar->AddItem("Quit", "", [] {}); });
    if (c.shown) {
      EXPECT_TRUE(
          testutil::WaitUntil([&] { return tray.Registrations().size() == registered + 1; }));
    }
    bar->Quit();
    ASSERT_TRUE(loop.WaitReturned());
    EXPECT_EQ(loop.ExitCalls(), 1);
  }
}

}  // namespace
}  // namespace lumadora::tray
