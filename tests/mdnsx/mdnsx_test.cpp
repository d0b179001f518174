/*
 * Tests that a service record is built, published and withdrawn correctly, first as plain values
 * and then on a real network daemon. The table tests cover the helper functions alone. The
 * AdvertiseTest cases run Advertise against a FakeResponder whose entries can be read back. The
 * AvahiTest cases run the same Advertise against avahi-daemon and trust only what avahi-browse
 * reports, polling because publication and withdrawal take time. Throughout, the value Advertise
 * returns owns the registration: it must stay alive while the record is expected to be visible.
 */
#include "mdnsx/mdnsx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "mdnsx/avahi_fixture.h"
#include "mdnsx/avahi_responder.h"
#include "mdnsx/fake_responder.h"
#include "testutil/testutil.h"

namespace lumadora::mdnsx {
namespace {

using Strings = std::vector<std::string>;

// Each address is 17 characters and differs only in its last byte, written as two hex digits, so
// they stay distinct up to n = 256. Macs(14) ends with 02:00:00:00:00:0d.
Strings Macs(int n) {
  Strings out;
  for (int i = 0; i < n; ++i) {
    out.push_back(base::Format("02:00:00:00:00:%02x", i));
  }
  return out;
}

// Puts a comma before each element except the first, which it recognises by `out` still being
// empty: {"a", "b"} gives "a,b" and an empty list gives "".
std::string Joined(const Strings& list) {
  std::string out;
  for (const std::string& s : list) {
    out += (out.empty() ? "" : ",") + s;
  }
  return out;
}

TEST(TxtRecordsTest, OrderAuthFlagAndWakeOnLanList) {
  struct Case {
    std::string name;
    bool auth;
    Strings wol;
    Strings want;
  };
  const Strings fourteen = Macs(14);
  // The twelfth address ends in 0b. The expected entry is then "wol=" (4) plus 12 addresses of 17
  // characters and 11 commas, 219 characters in all; the two addresses dropped would bring it to
  // 255.
  const Strings first12(fourteen.begin(), fourteen.begin() + 12);
  const std::vector<Case> cases = {
      {"no password, no wake-on-lan addresses",
       false,
       {},
       {"version=1.0.13", "auth=false", "id=abc123"}},
      {"password set", true, {}, {"version=1.0.13", "auth=true", "id=abc123"}},
      {"one address",
       false,
       {"a4:83:e7:0b:1c:2d"},
       {"version=1.0.13", "auth=false", "id=abc123", "wol=a4:83:e7:0b:1c:2d"}},
      {"fourteen addresses keep the first twelve",
       true,
       fourteen,
       {"version=1.0.13", "auth=true", "id=abc123", "wol=" + Joined(first12)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TxtRecords("1.0.13", c.auth, "abc123", c.wol), c.want);
  }
  // Twelve addresses of 17 characters stay inside one TXT string.
  EXPECT_LE(TxtRecords("1.0.13", true, "abc123", fourteen).back().size(), 255u);
}

// Only a final ".local" goes. A trailing dot or a longer last label keeps the host unchanged, as
// does "local" without its dot, while ".local" alone leaves an empty host.
TEST(ServiceHostTest, TrimsTrailingLocal) {
  struct Case {
    std::string host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"studio.local", "studio"},
      {"studio", "studio"},
      {"studio.lan", "studio.lan"},
      {"studio.local.", "studio.local."},
      {"studio.localdomain", "studio.localdomain"},
      {".local", ""},
      {"local", "local"},
      {"a.b.local", "a.b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ServiceHost(c.host), c.want);
  }
}

std::string MachineHost() {
  // The buffer is zeroed and its last byte withheld from gethostname, so the name is terminated
  // even if the call cuts it short.
  char buf[HOST_NAME_MAX + 1] = {};
  // EXPECT rather than ASSERT, because a fatal assertion returns void and this helper returns a
  // string.
  EXPECT_EQ(::gethostname(buf, sizeof(buf) - 1), 0);
  return buf;
}

TEST(AdvertiseTest, RegistersTheRecordAndWithdrawsItOnce) {
  FakeResponder responder;
  auto adv =
      Advertise(responder, "Living Room", 9778, "1.0.13", true, "srv1", {"a4:83:e7:0b:1c:2d"});
  ASSERT_TRUE(adv.has_value()) << adv.error().Message();
  // A local copy of the entries, so `rec` below keeps referring to valid storage whatever the
  // responder does afterwards.
  std::vector<FakeResponder::Entry> entries = responder.Entries();
  ASSERT_EQ(entries.size(), 1u);
  const ServiceRecord& rec = entries[0].record;
  EXPECT_EQ(rec.instance, "Living Room");
  EXPECT_EQ(rec.type, "_lumadora._tcp");
  EXPECT_EQ(rec.domain, "local.");
  EXPECT_EQ(rec.port, 9778);
  EXPECT_EQ(rec.host, ServiceHost(MachineHost()));
  EXPECT_EQ(rec.txt, (Strings{"version=1.0.13", "auth=true", "id=srv1", "wol=a4:83:e7:0b:1c:2d"}));
  EXPECT_TRUE(entries[0].live);

  adv->Shutdown();
  EXPECT_TRUE(responder.Live().empty());
  adv->Shutdown();  // nothing left to withdraw

  // An advertiser dropped without Shutdown withdraws its record too.
  {
    // The inner scope makes the destructor run before the last check. The first record is already
    // withdrawn, so the one live entry counted here can only be "Den".
    auto other = Advertise(responder, "Den", 9777, "1.0.13", false, "srv1", {});
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(responder.Live().size(), 1u);
  }
  EXPECT_TRUE(responder.Live().empty());
}

// The message must arrive with nothing put before or after it, and a refused registration must
// leave no entry behind.
TEST(AdvertiseTest, ResponderErrorIsReturnedUnchanged) {
  FakeResponder responder;
  responder.FailWith(base::Error::New("avahi: Daemon not running"));
  auto adv = Advertise(responder, "Den", 9777, "1.0.13", false, "srv1", {});
  ASSERT_FALSE(adv.has_value());
  EXPECT_EQ(adv.error().Message(), "avahi: Daemon not running");
  EXPECT_TRUE(responder.Entries().empty());
}

// Against a real avahi-daemon, checked from outside with avahi-browse.
class AvahiTest : public avahitest::DaemonTest {
 protected:
  // Test processes running together share one daemon, so a random part keeps their records apart.
  // If no random bytes can be had, the suffix is "0" and the name is no longer unique.
  static std::string UniqueName() {
    auto hex = base::RandomHex(4);
    return "lumadora test " + (hex ? *hex : std::string("0"));
  }

  // The services avahi-browse resolves under `name`; fails the test if it cannot run.
  static std::vector<avahitest::BrowsedService> Browse(const std::string& name) {
    std::string failure;
    std::vector<avahitest::BrowsedService> all = avahitest::Browse(kServiceType, &failure);
    // Callers also use an empty result as proof that a record is gone. Recording the failure here
    // stops an avahi-browse that could not run from passing as a withdrawal, even when a later
    // poll succeeds.
    EXPECT_EQ(failure, "");
    std::vector<avahitest::BrowsedService> out;
    for (auto& s : all) {
      if (s.name == name) {
        out.push_back(std::move(s));
      }
    }
    return out;
  }

  // Compares whole entries, so "auth=true" is not found in a longer string that merely contains
  // it.
  static bool HasTxt(const avahitest::BrowsedService& s, const std::string& txt) {
    return std::find(s.txt.begin(), s.txt.end(), txt) != s.txt.end();
  }

  // True when every resolved copy of `name` carries `txt`, and there is at least one.
  static bool SeenWith(const std::string& name, const std::string& txt) {
    // One browse serves both checks. The emptiness test is needed because all_of is true for an
    // empty range, which would report a record not yet published as seen.
    auto found = Browse(name);
    return !found.empty() &&
           std::all_of(found.begin(), found.end(), [&](const auto& s) { return HasTxt(s, txt); });
  }

  static constexpr auto kBrowseDeadline = std::chrono::milliseconds(60000);
};

TEST_F(AvahiTest, RecordAppearsIsReplacedAndDisappears) {
  std::unique_ptr<Responder> responder = NewAvahiResponder();
  const std::string name = UniqueName();
  const Strings wol = {"02:00:5e:10:00:01", "a4:83:e7:0b:1c:2d"};

  auto adv = Advertise(*responder, name, 9777, "1.0.13", false, "srv-test", wol);
  ASSERT_TRUE(adv.has_value()) << adv.error().Message();
  ASSERT_TRUE(testutil::WaitUntil([&] { return SeenWith(name, "auth=false"); }, kBrowseDeadline));
  // The same record comes back once per interface and protocol, and each copy must be complete.
  for (const avahitest::BrowsedService& s : Browse(name)) {
    EXPECT_EQ(s.port, 9777);
    EXPECT_TRUE(HasTxt(s, "version=1.0.13"));
    EXPECT_TRUE(HasTxt(s, "id=srv-test"));
    EXPECT_TRUE(HasTxt(s, "wol=02:00:5e:10:00:01,a4:83:e7:0b:1c:2d"));
    // Version, auth, id and wol: the count rules out extra entries that the lookups above would
    // miss.
    EXPECT_EQ(s.txt.size(), 4u);
  }

  // A password was set: the record is replaced in place, the daemon keeps running.
  adv->Shutdown();
  // The right side runs before the assignment destroys the old advertiser. Without the Shutdown
  // above, the new record would be registered under the same name while the old one was still
  // live.
  adv = Advertise(*responder, name, 9777, "1.0.13", true, "srv-test", wol);
  ASSERT_TRUE(adv.has_value()) << adv.error().Message();
  EXPECT_TRUE(testutil::WaitUntil([&] { return SeenWith(name, "auth=true"); }, kBrowseDeadline));

  adv->Shutdown();
  EXPECT_TRUE(testutil::WaitUntil([&] { return Browse(name).empty(); }, kBrowseDeadline));
}

TEST_F(AvahiTest, DaemonGoingAwayFailsRegistrationAndComesBack) {
  if (!daemon_->StartedDaemon()) {
    GTEST_SKIP() << "avahi-daemon was already running; this test only stops a daemon it started";
  }
  if (!daemon_->TakeExclusive()) {
    GTEST_SKIP() << "other test processes are using avahi-daemon; not stopping it under them";
  }
  // Gives the daemons back on every way out, including an ASSERT that returns early. Being
  // declared before the responder and the advertisers, it is destroyed after them, so exclusive
  // use lasts until they are gone.
  struct ShareAgain {
    avahitest::AvahiDaemon* d;
    ~ShareAgain() { d->ShareAgain(); }
  } share_again{daemon_};
  std::unique_ptr<Responder> responder = NewAvahiResponder();
  const std::string kept = UniqueName();
  auto adv = Advertise(*responder, kept, 9777, "1.0.13", false, "srv-test", {});
  ASSERT_TRUE(adv.has_value()) << adv.error().Message();
  // The record must be seen before the daemon stops; otherwise its appearance after the restart
  // would not show that it was published again.
  ASSERT_TRUE(testutil::WaitUntil([&] { return SeenWith(kept, "auth=false"); }, kBrowseDeadline));

  ASSERT_EQ(daemon_->StopDaemon(), "");
  // The client notices the daemon leaving the bus; until then a registration may still be
  // accepted, so poll for the refusal.
  base::Error refused;
  EXPECT_TRUE(testutil::WaitUntil([&] {
    // An attempt that is still accepted is withdrawn when `attempt` leaves the lambda, and each
    // try uses a new name, so tries do not collide with each other.
    auto attempt = Advertise(*responder, UniqueName(), 9777, "1.0.13", false, "srv-test", {});
    if (attempt.has_value()) {
      return false;
    }
    refused = attempt.error();
    return true;
  }));
  EXPECT_EQ(refused.Message(), "avahi: Daemon not running");

  ASSERT_EQ(daemon_->StartAgain(), "");
  // The registration made before the daemon left is published again by itself...
  EXPECT_TRUE(testutil::WaitUntil([&] { return SeenWith(kept, "auth=false"); }, kBrowseDeadline));
  // ...and new registrations succeed once the client has reconnected.
  const std::string fresh = UniqueName();
  // Declared outside the lambda because the advertiser must outlive the poll: a local one would
  // withdraw the record before avahi-browse could see it. It starts as an error only to have a
  // value until the first try.
  base::Result<Advertiser> again = base::Fail(base::Error::New("not tried"));
  EXPECT_TRUE(testutil::WaitUntil([&] {
    again = Advertise(*responder, fresh, 9778, "1.0.13", true, "srv-test", {});
    return again.has_value();
  })) << again.error().Message();
  EXPECT_TRUE(testutil::WaitUntil([&] { return SeenWith(fresh, "auth=true"); }, kBrowseDeadline));
}

}  // namespace
}  // namespace lumadora::mdnsx
