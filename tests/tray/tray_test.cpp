/*
 * Drives the menu-bar app's Run loop with a fake status bar and a simulated clock, so the long
 * waits between update checks cost no real time. MenuFixture starts Run on a thread of its own,
 * and each test then plays the user: it clicks rows, changes what the update hook answers and
 * moves the clock. Effects land on other threads, so tests wait for a counter or a row before they
 * assert on it. Before moving the clock to the next update check, a test first waits for a pending
 * timer, since time advanced earlier would not count toward it.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "localization/localization.h"
#include "testutil/testutil.h"
#include "tray/fake_status_bar.h"

namespace lumadora::tray {
namespace {

using Row = FakeStatusBar::Row;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The menu-bar app on a fake bar and simulated time, run on a thread of its own as the main
// thread would run it; records what the hooks and the browser were asked.
class MenuFixture {
 public:
  // Returns once all seven rows are on the bar, so a test can click or index them straight away.
  // Without updates the `update_ready` hook is left unset instead of answering with an empty
  // version.
  explicit MenuFixture(bool with_updates = true, std::string language = "en") {
    hooks.version = "1.0.13";
    hooks.settings_url = "http://127.0.0.1:9799";
    if (with_updates) {
      hooks.update_ready = [this] {
        ++update_checks;
        std::lock_guard lock(mu_);
        return pending_;
      };
    }
    hooks.restart = [this] { ++restarts; };
    hooks.quit = [this] {
      ++quits;
      // The count goes up before this wait, so a test can see that the hook was entered while it
      // is still held here.
      std::unique_lock lock(mu_);
      quit_release_.wait(lock, [this] { return !quit_hangs_; });
    };
    RunOptions options;
    options.bar = &bar;
    options.language = std::move(language);
    options.open_browser = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
    };
    options.exit_now = [this] { ++exits; };
    options.time = &time;
    // `options` is copied into the thread because the local ends with the constructor. `hooks` is
    // reached through `this`, so it must be filled in before this line and outlive the thread.
    runner_ = std::thread([this, options] {
      Run(hooks, options);
      returned = true;
    });
    EXPECT_TRUE(testutil::WaitUntil([this] { return bar.Rows().size() == 7; }));
  }

  // The order matters: a hook still held by HangQuit would keep Run from returning, and the join
  // would then wait forever. Quit ends the loop for tests that never clicked the item. The join
  // comes last, while the members Run uses still exist.
  ~MenuFixture() {
    ReleaseQuit();
    bar.Quit();
    runner_.join();
  }

  void SetPending(std::string version) {
    std::lock_guard lock(mu_);
    pending_ = std::move(version);
  }
  void HangQuit() {
    std::lock_guard lock(mu_);
    quit_hangs_ = true;
  }
  void ReleaseQuit() {
    {
      std::lock_guard lock(mu_);
      quit_hangs_ = false;
    }
    quit_release_.notify_all();
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Counting from 0, the update item is row 5: header, separator, open, restart, separator,
  // update, quit.
  Row UpdateRow() { return bar.Rows()[5]; }

  FakeStatusBar bar;
  base::SimulatedTime time;
  Hooks hooks;
  // Written on the app's threads and read by the test, hence atomic.
  std::atomic<int> update_checks{0}, restarts{0}, quits{0}, exits{0};
  std::atomic<bool> returned{false};

 private:
  // Guards `pending_`, `quit_hangs_` and `opened_`, which the hooks and the test both touch.
  std::mutex mu_;
  std::condition_variable quit_release_;
  std::string pending_;
  bool quit_hangs_ = false;
  std::vector<std::string> opened_;
  std::thread runner_;
};

TEST(Menu, BuildsTheMenuInTheGivenLanguage) {
  struct Case {
    const char* name;
    std::string language;
    const char* open;
    const char* help;
    const char* restart;
    const char* quit;
  } cases[] = {
      {"English", "en", "Open Settings", "Open the settings page in your browser", "Restart Server",
       "Quit"},
      {"Japanese", "ja", "設定を開く", "ブラウザーで設定ページを開く", "サーバーを再起動", "終了"},
      {"Canadian French before US English", localization::MatchLanguages({"fr-CA", "en-US"}),
       "Ouvrir les réglages", "Ouvrir la page des réglages dans le navigateur",
       "Redémarrer le serveur", "Quitter"},
      {"a language outside the ten", localization::MatchLanguages({"nl-NL"}), "Open Settings",
       "Open the settings page in your browser", "Restart Server", "Quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuFixture menu(true, c.language);
    auto rows = menu.bar.Rows();
    const std::vector<Row> want = {
        {false, "Lumadora Server 1.0.13", "", false, true},
        {true, "", "", true, true},
        {false, c.open, c.help, true, true},
        {false, c.restart, "", true, true},
        {true, "", "", true, true},
        {false, "", "", true, false},  // the update item, hidden until an update waits
        {false, c.quit, "", true, true},
    };
    // Stops here on a mismatch, since the loop below indexes `want` by the size of `rows`.
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].separator, want[i].separator);
      EXPECT_EQ(rows[i].title, want[i].title);
      EXPECT_EQ(rows[i].tooltip, want[i].tooltip);
      EXPECT_EQ(rows[i].enabled, want[i].enabled);
      EXPECT_EQ(rows[i].visible, want[i].visible);
    }
    EXPECT_EQ(menu.bar.Tooltip(), "Lumadora Server");
    // These eight bytes open every PNG file; the picture itself is not compared.
    EXPECT_EQ(menu.bar.Icon().substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
}

TEST(Menu, ClicksReachTheirHooks) {
  MenuFixture menu;
  ASSERT_TRUE(menu.bar.Click("Open Settings"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return menu.Opened().size() == 1; }));
  EXPECT_EQ(menu.Opened()[0], "http://127.0.0.1:9799");
  // Restart with no update waiting still relaunches.
  ASSERT_TRUE(menu.bar.Click("Restart Server"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return menu.restarts == 1; }));
  // The header can be seen but not clicked.
  EXPECT_FALSE(menu.bar.Click("Lumadora Server 1.0.13"));
  EXPECT_EQ(menu.quits, 0);
  EXPECT_FALSE(menu.returned);
}

TEST(Menu, ShowsAWaitingUpdateAtTheNextCheck) {
  MenuFixture menu;
  // The first check runs at once, then the task waits for the next.
  ASSERT_TRUE(testutil::WaitUntil([&] { return menu.update_checks == 1; }));
  ASSERT_TRUE(menu.time.AwaitPendingTimers(1, milliseconds(30000)));
  for (int minute = 1; minute <= 5; ++minute) {
    menu.time.Advance(kUpdatePoll);
    ASSERT_TRUE(testutil::WaitUntil([&] { return menu.update_checks == minute + 1; }));
    // The counter rises before the hook reads `pending_`, so the count alone does not show that
    // the check is over. The next timer does, and only then can SetPending be called without
    // reaching the check in progress.
    ASSERT_TRUE(menu.time.AwaitPendingTimers(1, milliseconds(30000)));
  }
  EXPECT_FALSE(menu.UpdateRow().visible);
  // An update downloaded 5 minutes after start is not shown before the next check...
  menu.SetPending("1.1.0");
  menu.time.Advance(kUpdatePoll - seconds(1));
  // One check at the start and five in the loop make 6; a poll one second early would make 7.
  EXPECT_EQ(menu.update_checks, 6);
  EXPECT_FALSE(menu.UpdateRow().visible);
  // ...and is shown by it.
  menu.time.Advance(seconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return menu.UpdateRow().visible; }));
  EXPECT_EQ(menu.UpdateRow().title, "Restart to update to 1.1.0");
  // A newer download re-titles the item at the check after.
  ASSERT_TRUE(menu.time.AwaitPendingTimers(1, milliseconds(30000)));
  menu.SetPending("1.2.0");
  menu.time.Advance(kUpdatePoll);
  ASSERT_TRUE(
      testutil::WaitUntil([&] { return menu.UpdateRow().title == "Restart to update to 1.2.0"; }));
  ASSERT_TRUE(menu.bar.Click("Restart to update to 1.2.0"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return menu.restarts == 1; }));
}

TEST(Menu, WithoutAnUpdateQueryTheUpdateItemNeverShows) {
  MenuFixture menu(/*with_updates=*/false);
  menu.time.Advance(kUpdatePoll * 10);
  // With no hook to ask, not even an idle poll timer may be left running.
  EXPECT_EQ(menu.time.PendingTimers(), 0u);
  EXPECT_FALSE(menu.UpdateRow().visible);
  EXPECT_EQ(menu.UpdateRow().title, "");
}

TEST(Menu, QuitStopsTheServerAndEndsTheLoop) {
  MenuFixture menu;
  ASSERT_TRUE(menu.bar.Click("Quit"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return menu.returned.load(); }));
  EXPECT_EQ(menu.quits, 1);
  EXPECT_TRUE(menu.bar.Ended());
  // The clock never moves in this test, so a count here would mean the process exit was asked for
  // without the watchdog running out.
  EXPECT_EQ(menu.exits, 0);
}

TEST(Menu, QuitEndsTheProcessWhenStoppingHangs) {
  MenuFixture menu;
  menu.HangQuit();
  ASSERT_TRUE(menu.bar.Click("Quit"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return menu.quits == 1; }));
  // The watchdog is armed before the hook runs.
  menu.time.Advance(kQuitWatchdog - milliseconds(1));
  EXPECT_EQ(menu.exits, 0);
  menu.time.Advance(milliseconds(1));
  // Read without waiting: the watchdog must have fired by the time Advance returns.
  EXPECT_EQ(menu.exits, 1);
  // `exit_now` only counts here, so Run stays stuck in the quit hook until ReleaseQuit.
  EXPECT_FALSE(menu.returned);
  menu.ReleaseQuit();
  EXPECT_TRUE(testutil::WaitUntil([&] { return menu.returned.load(); }));
}

}  // namespace
}  // namespace lumadora::tray
