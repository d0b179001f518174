/*
 * Drives the D-Bus status bar from both ends at once, inside one test process. A private bus
 * daemon carries the traffic, the bar under test runs its loop on a LoopThread, and a FakeTray on
 * a connection of its own plays the desktop, asking for properties and layouts and sending clicks.
 * Menus are built in the loop's ready callback, and the tests wait for a registration before using
 * the bus name it gives. What the bar does by itself arrives asynchronously, so signals and log
 * lines are polled for, while replies to calls are checked at once. The last test covers the bar
 * that runs without a tray.
 */
#include "tray/status_bar_dbus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "testutil/testutil.h"
#include "tray/assets.h"
#include "tray/private_session.h"

namespace lumadora::tray {
namespace {

using tray_testing::FakeTray;
using tray_testing::IconPixmap;
using tray_testing::InfoLog;
using tray_testing::LoopThread;
using tray_testing::MenuNode;
using tray_testing::PrivateBus;
using tray_testing::SeenSignal;
using Props = std::map<std::string, std::string>;

// FakeTray passes a bus error's name on as the message, so tests compare this string with
// Message() directly.
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

std::string EmbeddedIcon() {
  const std::string_view icon = base::FindEmbedded(assets::kFiles, assets::kFileCount, "icon.png");
  if (!icon.empty()) {
    return std::string(icon);
  }
  // The failure is recorded without ending the test, since gtest's fatal assertions cannot be used
  // in a function that returns a value.
  ADD_FAILURE() << "icon.png is not embedded";
  return "";
}

// A node's children as (id, properties), checking on the way that none has children itself.
std::vector<std::pair<int32_t, Props>> Children(const MenuNode& node) {
  std::vector<std::pair<int32_t, Props>> out;
  for (const MenuNode& child : node.children) {
    // A nested child would be lost in the flat result, so it is reported here instead of vanishing
    // from the comparison.
    EXPECT_TRUE(child.children.empty()) << "entry " << child.id << " has children";
    out.emplace_back(child.id, child.props);
  }
  return out;
}

// Every property update the tray has seen, merged per entry in the order they came.
std::map<int32_t, Props> MergedUpdates(const std::vector<SeenSignal>& signals) {
  std::map<int32_t, Props> merged;
  for (const SeenSignal& s : signals) {
    for (const auto& [id, props] : s.updated) {
      for (const auto& [key, value] : props) {
        // Later values overwrite earlier ones: "visible" sent as "true" and then "false" ends as
        // "false". A property that was not sent stays absent, which lets a test check exactly what
        // was announced. Signals with an empty `updated` add nothing.
        merged[id][key] = value;
      }
    }
  }
  return merged;
}

int CountSignals(const std::vector<SeenSignal>& signals, const std::string& member) {
  return static_cast<int>(std::count_if(signals.begin(), signals.end(),
                                        [&](const SeenSignal& s) { return s.member == member; }));
}

// The A, R, G, B bytes of pixel (x, y).
std::vector<int> Pixel(const IconPixmap& p, int x, int y) {
  // Rows follow each other without padding, four bytes to a pixel: (3, 15) in a picture 44 wide
  // starts at (15 * 44 + 3) * 4 = 2652. The point must lie inside the picture, so callers assert
  // the dimensions and the byte count first.
  size_t at = (size_t(y) * p.width + x) * 4;
  return {p.argb[at], p.argb[at + 1], p.argb[at + 2], p.argb[at + 3]};
}

class DBusBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test meets the null tray_
    // this leaves behind.
    if (!tray_testing::BusIsUp(*bus_)) {
      GTEST_SKIP() << "no private message bus here (" << bus_->Failure()
                   << "); install dbus to run this test";
    }
    // The host must be registered: with a watcher alone, NewSessionStatusBar gives the headless
    // bar, as the last test shows.
    tray_ = std::make_unique<FakeTray>(*bus_, /*host_registered=*/true);
    ASSERT_TRUE(tray_->ok());
  }

  // The name the n-th registration (from 1) was made under, once it has come.
  std::string WaitForRegistration(size_t n = 1) {
    // Counts all registrations since the tray was made, so a test that expects a second one must
    // ask for n = 2; n = 1 would be satisfied by the old one.
    bool came = testutil::WaitUntil([&] { return tray_->Registrations().size() >= n; });
    if (!came) {
      ADD_FAILURE() << "registration " << n << " did not come";
      // An empty name tells the caller to stop. This helper can only record the failure, so tests
      // assert on the result before they use it.
      return "";
    }
    return tray_->Registrations()[n - 1];
  }

  // Waits until the merged property updates satisfy `want`.
  bool WaitForUpdates(const std::function<bool(const std::map<int32_t, Props>&)>& want) {
    // Merges the whole history again at each poll, so it makes no difference whether the changes
    // come in one signal or in several.
    return testutil::WaitUntil([&] { return want(MergedUpdates(tray_->Signals())); });
  }

  // Members are destroyed in reverse order, so the tray closes its connection before the daemon
  // goes. Bars are locals of the test bodies and are gone before info_, which they log to.
  std::unique_ptr<PrivateBus> bus_ = std::make_unique<PrivateBus>();
  std::unique_ptr<FakeTray> tray_;
  InfoLog info_;
};

TEST_F(DBusBarTest, TheTraySeesTheItemAndItsMenu) {
  auto bar = NewSessionStatusBar(bus_->Address(), info_.Func());
  // Checked before the loop starts: the choice between tray and headless bar is made inside the
  // factory call.
  EXPECT_EQ(info_.Lines(), std::vector<std::string>{"status bar shown in the session's tray"});
  bar->SetTemplateIcon(EmbeddedIcon());
  bar->SetTooltip("Lumadora Server 1.0.13");
  // Declared after the bar so that it is destroyed first, which quits the bar and joins the thread
  // while the bar still exists. The other tests keep the same order.
  LoopThread loop(bar.get(), [&] {
    bar->AddItem("Lumadora Server 1.0.13", "", nullptr)->Disable();
    bar->AddSeparator();
    // The underscore is there for the label check below. In a D-Bus menu a single one marks the
    // access key, so a literal one has to be sent doubled, as "Open__Settings".
    bar->AddItem("Open_Settings", "Opens the settings page", [] {});
    bar->AddItem("Restart to update", "", [] {})->Hide();
    bar->AddSeparator();
    bar->AddItem("Quit", "", [] {});
  });
  std::string item = WaitForRegistration();
  ASSERT_FALSE(item.empty());
  // The bar lives in this process, so its name carries our own pid. What follows the last dash is
  // left open.
  std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
  // Searching backwards from position 0 can match only at the start, which makes this a
  // starts-with test.
  EXPECT_EQ(item.rfind(prefix, 0), 0u) << item;

  struct PropertyCase {
    const char* name;
    const char* want;
  };
  // The tray hands values back as text whatever their bus type, so one table covers strings,
  // numbers, booleans and the object path.
  const PropertyCase item_props[] = {
      {"Category", "ApplicationStatus"},
      {"Id", "lumadora-server"},
      {"Title", "Lumadora Server"},
      {"Status", "Active"},
      {"WindowId", "0"},
      {"IconName", ""},  // the picture is given as pixels
      {"OverlayIconName", ""},
      {"AttentionIconName", ""},
      {"ItemIsMenu", "true"},
      {"Menu", "/MenuBar"},
  };
  for (const PropertyCase& c : item_props) {
    SCOPED_TRACE(c.name);
    auto got = tray_->ItemProperty(item, c.name);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  const PropertyCase menu_props[] = {
      {"Version", "3"},
      {"TextDirection", "ltr"},
      {"Status", "normal"},
      {"IconThemePath", "[]"},
  };
  for (const PropertyCase& c : menu_props) {
    SCOPED_TRACE(c.name);
    auto got = tray_->MenuProperty(item, c.name);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto tooltip = tray_->ToolTipTitle(item);
  ASSERT_TRUE(tooltip.has_value()) << tooltip.error().Message();
  EXPECT_EQ(*tooltip, "Lumadora Server 1.0.13");

  // The icon at its own size and a panel-sized copy, both in light grey with the icon's alpha.
  auto pixmaps = tray_->IconPixmaps(item);
  ASSERT_TRUE(pixmaps.has_value()) << pixmaps.error().Message();
  ASSERT_EQ(pixmaps->size(), 2u);
  // The order of the two pictures is not part of the check, so they are told apart by width. If
  // neither is 44 wide, the assertion below fails.
  const IconPixmap& full = (*pixmaps)[0].width == 44 ? (*pixmaps)[0] : (*pixmaps)[1];
  const IconPixmap& small = (*pixmaps)[0].width == 44 ? (*pixmaps)[1] : (*pixmaps)[0];
  ASSERT_EQ(full.width, 44);
  ASSERT_EQ(full.height, 44);
  // 7744 bytes. Without this check a short buffer would send the pixel reads below out of bounds.
  ASSERT_EQ(full.argb.size(), 44u * 44 * 4);
  // Only alpha matters in a fully transparent pixel, so its colour is not compared.
  EXPECT_EQ(Pixel(full, 0, 0)[0], 0);  // transparent corner
  EXPECT_EQ(Pixel(full, 43, 43)[0], 0);
  EXPECT_EQ(Pixel(full, 3, 15), (std::vector<int>{255, 0xbd, 0xbd, 0xbd}));  // the outline
  // The colour stays 0xbd at half alpha, so it is not premultiplied; premultiplied it would be
  // about 189 * 128 / 255 = 95.
  EXPECT_EQ(Pixel(full, 6, 15), (std::vector<int>{128, 0xbd, 0xbd, 0xbd}));  // its soft edge
  EXPECT_EQ(Pixel(full, 22, 22), (std::vector<int>{255, 0xbd, 0xbd, 0xbd}));
  ASSERT_EQ(small.width, 22);
  ASSERT_EQ(small.height, 22);
  ASSERT_EQ(small.argb.size(), 22u * 22 * 4);
  EXPECT_EQ(Pixel(small, 0, 0)[0], 0);
  EXPECT_EQ(Pixel(small, 11, 11), (std::vector<int>{255, 0xbd, 0xbd, 0xbd}));

  // Parent 0 is the root, depth -1 sets no limit, and an empty name list asks for all properties.
  auto layout = tray_->GetLayout(item, 0, -1, {});
  ASSERT_TRUE(layout.has_value()) << layout.error().Message();
  EXPECT_EQ(layout->root.id, 0);
  EXPECT_EQ(layout->root.props, (Props{{"children-display", "submenu"}}));
  // Ids count up from 1 in the order of the AddItem and AddSeparator calls, separators included,
  // and 0 is the root. The hidden entry is still listed with "visible" false, so the ids and
  // places of the others do not depend on it.
  std::vector<std::pair<int32_t, Props>> want = {
      {1, {{"label", "Lumadora Server 1.0.13"}, {"enabled", "false"}, {"visible", "true"}}},
      {2, {{"type", "separator"}, {"visible", "true"}}},
      {3,
       {{"label", "Open__Settings"},
        {"enabled", "true"},
        {"visible", "true"},
        {"accessible-desc", "Opens the settings page"}}},
      {4, {{"label", "Restart to update"}, {"enabled", "true"}, {"visible", "false"}}},
      {5, {{"type", "separator"}, {"visible", "true"}}},
      {6, {{"label", "Quit"}, {"enabled", "true"}, {"visible", "true"}}},
  };
  EXPECT_EQ(Children(layout->root), want);
}

// The menu has the root and entries 1 to 3, so 4, 7, 9, 99 and -1 all stand for ids that do not
// exist.
TEST_F(DBusBarTest, MenuQueriesHonourTheirArguments) {
  auto bar = NewSessionStatusBar(bus_->Address(), info_.Func());
  LoopThread loop(bar.get(), [&] {
    bar->AddItem("Version 1", "", nullptr)->Disable();
    bar->AddSeparator();
    bar->AddItem("Settings", "the page", [] {});
  });
  std::string item = WaitForRegistration();
  ASSERT_FALSE(item.empty());

  struct LayoutCase {
    const char* name;
    int32_t parent;
    int32_t depth;
    std::vector<std::string> names;
    std::string error;  // "" for success
    int32_t root_id;
    Props root_props;
    std::vector<std::pair<int32_t, Props>> children;
  };
  // Depth 0 returns the node alone and 1 adds its children. A name filter removes properties but
  // not entries: with "label" only, separator 2 comes back with an empty set, and the root loses
  // "children-display".
  const LayoutCase layout_cases[] = {
      {"root alone", 0, 0, {}, "", 0, {{"children-display", "submenu"}}, {}},
      {"one level",
       0,
       1,
       {},
       "",
       0,
       {{"children-display", "submenu"}},
       {{1, {{"label", "Version 1"}, {"enabled", "false"}, {"visible", "true"}}},
        {2, {{"type", "separator"}, {"visible", "true"}}},
        {3,
         {{"label", "Settings"},
          {"enabled", "true"},
          {"visible", "true"},
          {"accessible-desc", "the page"}}}}},
      {"labels only",
       0,
       -1,
       {"label"},
       "",
       0,
       {},
       {{1, {{"label", "Version 1"}}}, {2, {}}, {3, {{"label", "Settings"}}}}},
      {"two names",
       0,
       -1,
       {"type", "enabled"},
       "",
       0,
       {},
       {{1, {{"enabled", "false"}}}, {2, {{"type", "separator"}}}, {3, {{"enabled", "true"}}}}},
      {"one entry",
       3,
       -1,
       {},
       "",
       3,
       {{"label", "Settings"},
        {"enabled", "true"},
        {"visible", "true"},
        {"accessible-desc", "the page"}},
       {}},
      {"unknown entry", 4, -1, {}, kInvalidArgs, 0, {}, {}},
      {"negative id", -1, -1, {}, kInvalidArgs, 0, {}, {}},
  };
  for (const LayoutCase& c : layout_cases) {
    SCOPED_TRACE(c.name);
    auto got = tray_->GetLayout(item, c.parent, c.depth, c.names);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      // The remaining fields of an error case are fillers, and there is no layout to compare them
      // with.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->root.id, c.root_id);
    EXPECT_EQ(got->root.props, c.root_props);
    EXPECT_EQ(Children(got->root), c.children);
  }

  struct GroupCase {
    const char* name;
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    std::vector<std::pair<int32_t, Props>> want;
  };
  // The answer keeps the order of the request: 3, 99, 1 gives 3 and then 1. An empty id list means
  // the whole menu, root included, even though the root has neither of the two properties asked
  // for.
  const GroupCase group_cases[] = {
      {"unknown ids are left out",
       {3, 99, 1},
       {"enabled"},
       {{3, {{"enabled", "true"}}}, {1, {{"enabled", "false"}}}}},
      {"no ids: all of them",
       {},
       {"label", "type"},
       {{0, {}},
        {1, {{"label", "Version 1"}}},
        {2, {{"type", "separator"}}},
        {3, {{"label", "Settings"}}}}},
  };
  for (const GroupCase& c : group_cases) {
    SCOPED_TRACE(c.name);
    auto got = tray_->GetGroupProperties(item, c.ids, c.names);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<std::pair<int32_t, Props>> flat;
    for (const MenuNode& n : *got) {
      flat.emplace_back(n.id, n.props);
    }
    EXPECT_EQ(flat, c.want);
  }

  struct PropertyCase {
    int32_t id;
    const char* name;
    std::string want;  // the value, or the error's name
    bool error;
  };
  // A property the entry lacks, such as the label of separator 2, fails with the same error as the
  // unknown entry 9. The empty answer that GetGroupProperties gives for it does not apply here.
  const PropertyCase property_cases[] = {
      {0, "children-display", "submenu", false},
      {1, "label", "Version 1", false},
      {1, "enabled", "false", false},
      {2, "type", "separator", false},
      {3, "accessible-desc", "the page", false},
      {1, "icon-name", kInvalidArgs, true},
      {2, "label", kInvalidArgs, true},
      {9, "label", kInvalidArgs, true},
  };
  for (const PropertyCase& c : property_cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.name);
    auto got = tray_->GetMenuItemProperty(item, c.id, c.name);
    if (c.error) {
      // If the call succeeds unexpectedly, the value it returned is printed.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }

  auto shown = tray_->AboutToShow(item, 0);
  ASSERT_TRUE(shown.has_value()) << shown.error().Message();
  // False tells the host that the layout it holds is still good and need not be fetched again.
  EXPECT_FALSE(*shown);
  auto unknown = tray_->AboutToShow(item, 7);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), kInvalidArgs);
  // Unlike the single call, which fails for entry 7, the group call succeeds and lists 7 among the
  // unknown ids.
  auto group = tray_->AboutToShowGroup(item, {0, 1, 7, 3});
  ASSERT_TRUE(group.has_value()) << group.error().Message();
  EXPECT_EQ(group->first, std::vector<int32_t>{});
  EXPECT_EQ(group->second, std::vector<int32_t>{7});
}

TEST_F(DBusBarTest, AClickReachesItsHandlerOnceOnTheLoopThread) {
  auto bar = NewSessionStatusBar(bus_->Address(), info_.Func());
  // Handlers write these on the loop's thread while the test's thread reads them, hence the
  // atomics. They are declared before the loop so that they outlive its thread.
  std::atomic<int> open_clicks = 0;
  std::atomic<int> disabled_clicks = 0;
  std::atomic<int> hidden_clicks = 0;
  std::atomic<std::thread::id> clicked_on;
  MenuItem* rename = nullptr;
  LoopThread loop(bar.get(), [&] {
    bar->AddItem("Open", "", [&] {
      ++open_clicks;
      clicked_on = std::this_thread::get_id();
    });
    bar->AddItem("Disabled", "", [&] { ++disabled_clicks; })->Disable();
    bar->AddItem("Hidden", "", [&] { ++hidden_clicks; })->Hide();
    bar->AddSeparator();
    // A handler that changes its own entry, as a "Restart" entry that says it is restarting.
    rename = bar->AddItem("Rename me", "", [&] { rename->SetTitle("Renamed"); });
    bar->AddItem("No handler", "", nullptr);
  });
  // Makes sure the whole menu exists, and with it the ids 1 to 6 that the clicks use.
  ASSERT_TRUE(loop.WaitReady());
  std::string item = WaitForRegistration();
  ASSERT_FALSE(item.empty());

  struct EventCase {
    const char* name;
    int32_t id;
    const char* event;
    std::string error;
    int open, disabled, hidden;  // clicks counted so far
  };
  // Counts run on from case to case: the first click makes `open` 1, it stays 1 through the cases
  // that must do nothing, and the last click makes it 2.
  const EventCase cases[] = {
      {"click", 1, "clicked", "", 1, 0, 0},
      {"hovering is no click", 1, "hovered", "", 1, 0, 0},
      {"disabled entry", 2, "clicked", "", 1, 0, 0},
      {"hidden entry", 3, "clicked", "", 1, 0, 0},
      {"separator", 4, "clicked", "", 1, 0, 0},
      {"entry without handler", 6, "clicked", "", 1, 0, 0},
      {"the root", 0, "opened", "", 1, 0, 0},
      {"unknown entry", 42, "clicked", kInvalidArgs, 1, 0, 0},
      {"second click", 1, "clicked", "", 2, 0, 0},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = tray_->Event(item, c.id, c.event);
    // No error has an empty message. Clicks on the disabled, hidden and handlerless entries and on
    // the separator are therefore answered as successes although nothing runs; only an unknown id
    // is refused.
    EXPECT_EQ(err.Message(), c.error);
    // The reply comes after the handler ran, so the counts are final here.
    EXPECT_EQ(open_clicks.load(), c.open);
    EXPECT_EQ(disabled_clicks.load(), c.disabled);
    EXPECT_EQ(hidden_clicks.load(), c.hidden);
  }
  // Holds the thread of the latest click on "Open", which must be the one inside Run and not one
  // of the tray's.
  EXPECT_EQ(clicked_on.load(), loop.Id());

  // A group goes on past an unknown entry and names it.
  auto unknown = tray_->EventGroup(item, {{1, "clicked"}, {42, "clicked"}, {1, "clicked"}});
  ASSERT_TRUE(unknown.has_value()) << unknown.error().Message();
  EXPECT_EQ(*unknown, std::vector<int32_t>{42});
  // Two clicks from the table and two from the group. Naming entry 1 twice in a group runs its
  // handler twice.
  EXPECT_EQ(open_clicks.load(), 4);

  // The handler calls back into the bar through SetTitle, so this would hang if the bar held a
  // plain mutex while running handlers.
  ASSERT_TRUE(tray_->Event(item, 5, "clicked").ok());
  EXPECT_TRUE(WaitForUpdates([](const std::map<int32_t, Props>& merged) {
    // Updates may not have come yet at the first polls, and at() throws on a missing key, so
    // presence is checked first.
    auto it = merged.find(5);
    return it != merged.end() && it->second.count("label") != 0 &&
           it->second.at("label") == "Renamed";
  }));
  // The signal only announces the change; this confirms that a host asking afresh gets the new
  // label as well.
  auto layout = tray_->GetLayout(item, 5, 0, {"label"});
  ASSERT_TRUE(layout.has_value()) << layout.error().Message();
  EXPECT_EQ(layout->root.props, (Props{{"label", "Renamed"}}));
}

TEST_F(DBusBarTest, ChangesFromOtherThreadsReachTheTray) {
  auto bar = NewSessionStatusBar(bus_->Address(), info_.Func());
  bar->SetTemplateIcon(EmbeddedIcon());
  MenuItem* restart = nullptr;
  MenuItem* update = nullptr;
  LoopThread loop(bar.get(), [&] {
    restart = bar->AddItem("Restart", "", [] {});
    update = bar->AddItem("Restart to update", "", [] {});
    update->Hide();
  });
  ASSERT_TRUE(loop.WaitReady());
  std::string item = WaitForRegistration();
  ASSERT_FALSE(item.empty());
  // Taken before any change, its revision is the mark that later layouts must pass.
  auto before = tray_->GetLayout(item, 0, -1, {});
  ASSERT_TRUE(before.has_value()) << before.error().Message();

  // Runs on a thread that is neither the loop's nor the test's. Joining it at once means all three
  // calls have returned before the waiting begins.
  std::thread([&] {
    restart->SetTitle("Restarting");
    restart->Disable();
    update->Show();
  }).join();
  EXPECT_TRUE(WaitForUpdates([](const std::map<int32_t, Props>& merged) {
    return merged.count(1) != 0 &&
           merged.at(1) == Props{{"label", "Restarting"}, {"enabled", "false"}} &&
           merged.count(2) != 0 && merged.at(2) == Props{{"visible", "true"}};
  }));
  // A change of visibility also comes as a new layout, which every host refetches.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    for (const SeenSignal& s : tray_->Signals()) {
      // The comparison is strict, so a LayoutUpdated left over from building the menu does not
      // count.
      if (s.member == "LayoutUpdated" && s.revision > before->revision) {
        return true;
      }
    }
    return false;
  }));
  auto after = tray_->GetLayout(item, 0, -1, {});
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_GT(after->revision, before->revision);
  std::vector<std::pair<int32_t, Props>> want = {
      {1, {{"label", "Restarting"}, {"enabled", "false"}, {"visible", "true"}}},
      {2, {{"label", "Restart to update"}, {"enabled", "true"}, {"visible", "true"}}},
  };
  EXPECT_EQ(Children(after->root), want);

  std::thread([&] { update->Hide(); }).join();
  EXPECT_TRUE(WaitForUpdates([](const std::map<int32_t, Props>& merged) {
    // at() cannot throw here: the first wait already saw "visible" for entry 2, and merged updates
    // keep their keys. The later "false" replaces the "true" from Show.
    return merged.count(2) != 0 && merged.at(2).at("visible") == "false";
  }));

  // An entry added while the loop runs.
  std::thread([&] { bar->AddItem("Late", "", nullptr); }).join();
  // Asks for the layout itself, since what matters is that a host can fetch the entry. The size
  // check comes before the index and keeps it in range.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    auto layout = tray_->GetLayout(item, 0, -1, {"label"});
    return layout.has_value() && layout->root.children.size() == 3 &&
           layout->root.children[2].props == Props{{"label", "Late"}};
  }));

  std::thread([&] { bar->SetTooltip("Updating"); }).join();
  EXPECT_TRUE(
      testutil::WaitUntil([&] { return CountSignals(tray_->Signals(), "NewToolTip") == 1; }));
  auto tooltip = tray_->ToolTipTitle(item);
  ASSERT_TRUE(tooltip.has_value()) << tooltip.error().Message();
  EXPECT_EQ(*tooltip, "Updating");

  // A picture that does not decode leaves the host a stock icon by name.
  std::thread([&] { bar->SetTemplateIcon("not a picture"); }).join();
  // Exactly one: the icon set before the loop started must not have been announced to the tray as
  // a change.
  EXPECT_TRUE(testutil::WaitUntil([&] { return CountSignals(tray_->Signals(), "NewIcon") == 1; }));
  auto icon_name = tray_->ItemProperty(item, "IconName");
  ASSERT_TRUE(icon_name.has_value()) << icon_name.error().Message();
  EXPECT_EQ(*icon_name, "media-playback-start");
  auto pixmaps = tray_->IconPixmaps(item);
  ASSERT_TRUE(pixmaps.has_value()) << pixmaps.error().Message();
  // With no pixels on offer, the host has to fall back on the icon name checked above.
  EXPECT_TRUE(pixmaps->empty());
  // Matches only up to the opening of the cause, so the decoder's wording is free to change.
  EXPECT_EQ(info_.Count("status bar icon could not be read; a stock icon stands in [cause="), 1);
}

TEST_F(DBusBarTest, RegistersAgainWhenTheTrayRestarts) {
  auto bar = NewSessionStatusBar(bus_->Address(), info_.Func());
  LoopThread loop(bar.get(), [&] { bar->AddItem("Quit", "", [] {}); });
  std::string first = WaitForRegistration();
  ASSERT_FALSE(first.empty());

  // Gives up only the watcher's name. The tray's connection stays open, so it can still query the
  // item by its bus name.
  ASSERT_TRUE(tray_->ReleaseName().ok());
  // Without a watcher the item stays as it is.
  auto layout = tray_->GetLayout(first, 0, -1, {});
  ASSERT_TRUE(layout.has_value()) << layout.error().Message();
  EXPECT_EQ(layout->root.children.size(), 1u);
  EXPECT_FALSE(loop.Returned());

  ASSERT_TRUE(tray_->AcquireName().ok());
  // The first registration is still on record, so the second is awaited. It has to come under the
  // same name, which shows that the bar kept its place on the bus.
  EXPECT_EQ(WaitForRegistration(2), first);
}

TEST_F(DBusBarTest, RegistersWithATrayThatComesLater) {
  ASSERT_TRUE(tray_->ReleaseName().ok());
  sd_bus* conn = bus_->Connect();
  ASSERT_NE(conn, nullptr);
  // Built directly on a connection because NewSessionStatusBar would find no watcher and give the
  // headless bar, which never registers.
  auto bar = NewDBusStatusBar(conn, info_.Func());
  LoopThread loop(bar.get(), [&] { bar->AddItem("Quit", "", [] {}); });
  // The first attempt finds nobody (and starts nobody) and says so.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    return info_.Count(
               "the tray did not take the status bar's icon "
               "[cause=org.freedesktop.DBus.Error.NameHasNoOwner]") == 1;
  })) << ::testing::PrintToString(info_.Lines());
  // Nothing is on record yet, so the registration awaited below can only come from the watcher's
  // return.
  EXPECT_TRUE(tray_->Registrations().empty());

  ASSERT_TRUE(tray_->AcquireName().ok());
  std::string item = WaitForRegistration();
  ASSERT_FALSE(item.empty());
  auto layout = tray_->GetLayout(item, 0, -1, {"label"});
  ASSERT_TRUE(layout.has_value()) << layout.error().Message();
  EXPECT_EQ(Children(layout->root),
            (std::vector<std::pair<int32_t, Props>>{{1, {{"label", "Quit"}}}}));
}

TEST_F(DBusBarTest, ABusThatGoesAwayLeavesTheBarWaitingForQuit) {
  auto bar = NewSessionStatusBar(bus_->Address(), info_.Func());
  MenuItem* entry = nullptr;
  LoopThread loop(bar.get(), [&] { entry = bar->AddItem("Quit", "", [] {}); });
  ASSERT_TRUE(loop.WaitReady());
  ASSERT_FALSE(WaitForRegistration().empty());

  // The tray goes before the daemon it is connected to. From here on tray_ is null, and only the
  // log and the loop's counters can be checked.
  tray_.reset();
  bus_.reset();  // stops the daemon
  const std::string lost = "status bar lost the session bus";
  EXPECT_TRUE(testutil::WaitUntil([&] { return info_.Count(lost) > 0; }))
      << ::testing::PrintToString(info_.Lines());
  // Changes still land somewhere, and the loop still waits for Quit.
  entry->SetTitle("Quitting");
  // Losing the bus is not a request to quit: Run must not return and on_exit must not be called
  // until Quit.
  EXPECT_FALSE(loop.Returned());
  EXPECT_EQ(loop.ExitCalls(), 0);

  bar->Quit();
  ASSERT_TRUE(loop.WaitReturned());
  EXPECT_EQ(loop.ExitCalls(), 1);
  // Counted again after Run has returned, when the loop can add no more lines, to show that the
  // loss is logged once and not on each turn of the loop.
  EXPECT_EQ(info_.Count(lost), 1);
}

// A socket that takes connections (the kernel completes them from the backlog) and never
// answers, like a session bus that hangs.
class SilentBus {
 public:
  SilentBus() : path_(dir_.Join("bus")) {
    fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed because string::copy writes no terminator. Copying at most one byte less than the
    // array holds leaves a zero at the end.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // The steps stop at the first failure, so ok() is true only when the socket exists, is bound
    // and is listening.
    ok_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_.get(), 16) == 0;
  }

  bool ok() const { return ok_; }
  std::string Address() const { return "unix:path=" + path_; }

 private:
  // Declared first because path_ is built from it, and so destroyed last: the socket is closed
  // before its directory goes.
  testutil::TempDir dir_;
  std::string path_;
  base::UniqueFd fd_;
  bool ok_ = false;
};

// Each way of finding no tray gives the headless bar, which ends with Quit as the other does.
TEST(SessionStatusBarTest, NoTrayGivesTheHeadlessBar) {
  PrivateBus bus;
  if (!tray_testing::BusIsUp(bus)) {
    GTEST_SKIP() << "no private message bus here (" << bus.Failure() << ")";
  }
  testutil::TempDir dir;
  SilentBus silent;
  ASSERT_TRUE(silent.ok());
  enum class Tray { kNone, kWithoutHost };
  struct Case {
    const char* name;
    std::string address;
    Tray tray;
    std::string want_facts;  // what the line's brackets start with
  };
  const Case cases[] = {
      {"no watcher", bus.Address(), Tray::kNone, "[reason=no-watcher]"},
      {"watcher without a host", bus.Address(), Tray::kWithoutHost, "[reason=no-host]"},
      {"no bus at the address", "unix:path=" + dir.Join("absent"), Tray::kNone,
       "[reason=no-session-bus cause=No such file or directory]"},
      {"a bus that never answers", silent.Address(), Tray::kNone,
       "[reason=no-session-bus cause=Connection timed out]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass only, so the watcher's name is free again for the next case. It stands
    // before the bar and therefore outlives it.
    std::optional<FakeTray> tray;
    if (c.tray == Tray::kWithoutHost) {
      tray.emplace(bus, /*host_registered=*/false);
      ASSERT_TRUE(tray->ok());
    }
    InfoLog info;
    auto bar = NewSessionStatusBar(c.address, info.Func());
    // The log must consist of this one line, compared whole, so the reason and the cause have to
    // match to the closing bracket.
    EXPECT_EQ(
        info.Lines(),
        std::vector<std::string>{
            "no tray on the session bus; the menu-bar app runs without an icon " + c.want_facts});
    LoopThread loop(bar.get(), [&] { bar->AddItem("Quit", "", [] {}); });
    ASSERT_TRUE(loop.WaitReady());
    // The bar on the bus takes its name before the menu is built; this one took none.
    if (c.address == bus.Address()) {
      auto names = tray_testing::ListNames(bus);
      ASSERT_TRUE(names.has_value()) << names.error().Message();
      for (const std::string& name : *names) {
        EXPECT_EQ(name.find("org.kde.StatusNotifierItem"), std::string::npos) << name;
      }
    }
    EXPECT_FALSE(loop.Returned());
    bar->Quit();
    // Run has to be over before the counts are read, or the call of on_exit might still be on its
    // way.
    ASSERT_TRUE(loop.WaitReturned());
    EXPECT_EQ(loop.ReadyCalls(), 1);
    EXPECT_EQ(loop.ExitCalls(), 1);
  }
}

}  // namespace
}  // namespace lumadora::tray
