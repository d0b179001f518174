/*
 * Tests the updater at three levels: comparing versions and digests, fetching a manifest, and
 * running the automatic loop. The first level needs only fixed input. The ManifestTest cases start
 * a local HTTPS server, set what a path answers, and then let the client fetch it over TLS, so a
 * route has to be set before the fetch that asks for it. The loop test hands RunAutoLoop a set of
 * callbacks that share one round counter, and judges it by the log, the call counts and the waits
 * it asked for. It leaves Pending() set when it ends.
 */
#include "update/check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "testutil/testutil.h"
#include "update/fetch.h"
#include "update/https_server.h"

namespace lumadora::update {
namespace {

using testing::HTTPSServer;
using testing::Route;

TEST(CheckTest, VersionsCompareAsThreeNumbers) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  // The parts compare as numbers, not as text: "1.0.9" is older than "1.0.13" because 9 < 13,
  // though the text would sort the other way. The rows against "1.2.1" are picked to show a third
  // part that reads as 0: "1.2.3-rc1" becomes 1.2.0, which is older, while a reading of 3 would
  // make it newer.
  const Case cases[] = {
      {"1.0.13", "1.0.13", false},
      {"1.0.14", "1.0.13", true},
      {"1.1", "1.0.13", true},
      {"1.0.9", "1.0.13", false},
      {"1.0.13", "v1.0.13", false},    // a leading v is dropped
      {"v1.2", "1.2.0", false},        // missing parts are 0
      {" 2.0.0\n", "1.9.9", true},     // white space trimmed
      {"1.2.3-beta", "1.2.3", false},  // a pre-release is not told from its release
      {"1.2.4-beta", "1.2.3", true},
      {"1.2.3-rc1", "1.2.1", false},  // inner non-digit: the part reads as 0
      {"1.2.3.4", "1.2.1", false},    // the third part keeps its dots and reads as 0
      {"x", "0.0.1", false},
      {"99999999999999999999.0.0", "1.0.0", false},  // too large for a number: 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.latest) + " vs " + c.current);
    EXPECT_EQ(Newer(c.latest, c.current), c.newer);
  }
  const Version v = ParseVersion(" v1.2.3-beta ");
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 2);
  EXPECT_EQ(v.patch, 3);
  // Non-digits in front of a part are skipped just as those behind it are, so "a7" gives 7 and
  // "b8" gives 8. The absent third part gives 0.
  const Version w = ParseVersion("a7.b8");
  EXPECT_EQ(w.major, 7);
  EXPECT_EQ(w.minor, 8);
  EXPECT_EQ(w.patch, 0);
}

TEST(CheckTest, ChecksumsCompareIgnoringCase) {
  // The bytes run from 0xa0 to 0xbf, so each has a letter as its first hex digit and the text has
  // something for a change of case to act on.
  std::array<unsigned char, 32> sum{};
  for (size_t i = 0; i < sum.size(); ++i) {
    sum[i] = static_cast<unsigned char>(0xa0 + i);
  }
  const std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  std::string upper = hex;
  for (char& c : upper) {
    // std::toupper is defined only for unsigned char values and EOF, so the char is widened
    // through unsigned char first.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_TRUE(VerifyChecksum("a", hex, sum).ok());
  EXPECT_TRUE(VerifyChecksum("a", upper, sum).ok());
  std::string other = hex;
  // Picks a digit that differs from the present one whatever that is. The length stays at 64, so
  // the mismatch comes from the value and not from a short digest.
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(VerifyChecksum("art", other, sum).Message(),
            "checksum mismatch for art — download corrupted?");
  // An empty digest is an error of its own, not a mismatch. It is also what a null entry in the
  // manifest turns into, as DigestsAreRead shows.
  base::Error missing = VerifyChecksum("art_x", "", sum);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.Message().find("no checksum for art_x"), std::string::npos)
      << missing.Message();
}

// Gives each test its own directory, certificate authority and running server. Members are
// destroyed in reverse order, so the server has joined its threads before the directory object
// goes away. A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can use
// server_ without checking it.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::MakeTestCA(dir_.Path());
    ASSERT_FALSE(ca_.ca_file.empty());
    server_ = std::make_unique<HTTPSServer>(ca_);
    ASSERT_TRUE(server_->ok());
  }
  // Host() carries the port, which is new for each server, so a Source has to be built from the
  // running server. The CA file is what lets the client accept its certificate.
  Source Src() const { return SourceForHost(server_->Host(), ca_.ca_file); }

  testutil::TempDir dir_;
  testing::TestCA ca_;
  std::unique_ptr<HTTPSServer> server_;
};

TEST_F(ManifestTest, CheckReadsTheManifest) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string latest;  // when it succeeds
    bool available;
    std::string error;  // a part of the error text, when it fails
  };
  const std::string big = "{\"version\":\"9.0.0\"," + std::string(70000, ' ') + "}";
  // On success `latest` holds the manifest's text unchanged: "v1.0.13" keeps its v, although the
  // comparison drops it and finds nothing newer. A manifest without a version is no error either;
  // it gives an empty `latest` and no update.
  const Case cases[] = {
      {"newer", 200, R"({"version":"1.0.14","sha256":{}})", "1.0.14", true, ""},
      {"same", 200, R"({"version":"1.0.13"})", "1.0.13", false, ""},
      {"older", 200, R"({"version":"1.0.9"})", "1.0.9", false, ""},
      {"v-prefixed same", 200, R"({"version":"v1.0.13"})", "v1.0.13", false, ""},
      {"pre-release of a newer", 200, R"({"version":"1.0.14-beta"})", "1.0.14-beta", true, ""},
      {"other keys ignored, trailing text unread", 200,
       R"({"version":"1.1","notes":[1,2]} trailing)", "1.1", true, ""},
      {"no version", 200, R"({"sha256":{"a":"b"}})", "", false, ""},
      {"missing", 404, "not here", "", false, "version check failed: HTTP 404"},
      {"server error", 500, "", "", false, "version check failed: HTTP 500"},
      {"not JSON", 200, "<html>", "", false, "invalid update manifest"},
      {"empty", 200, "", "", false, "invalid update manifest"},
      {"over 64 KiB", 200, big, "", false, "invalid update manifest"},
      {"not an object", 200, "[1]", "", false, "invalid update manifest"},
      {"version a number", 200, R"({"version":1.2})", "", false, "invalid update manifest"},
      {"digests not an object", 200, R"({"version":"2","sha256":"abc"})", "", false,
       "invalid update manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route r;
    r.status = c.status;
    r.body = c.body;
    // Replaces the answer of the previous row, so the server and its certificates are made once
    // for the whole table.
    server_->Set("/version.json", r);
    auto info = Check(Src(), "1.0.13");
    // An empty error text marks a row that must succeed. The `continue` keeps a failed result from
    // being read as a value below.
    if (!c.error.empty()) {
      ASSERT_FALSE(info);
      EXPECT_NE(info.error().Message().find(c.error), std::string::npos) << info.error().Message();
      continue;
    }
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->current, "1.0.13");
    EXPECT_EQ(info->latest, c.latest);
    EXPECT_EQ(info->available, c.available);
  }
}

TEST_F(ManifestTest, DigestsAreRead) {
  Route r;
  // The digest keeps the case it was written in, which is fine because VerifyChecksum ignores
  // case. The null entry has to stay in the map as an empty string: at() would throw if the key
  // were dropped.
  r.body = R"({"version":"2.0.0","sha256":{"a":"ABCDEF","b":null}})";
  server_->Set("/version.json", r);
  auto m = FetchManifest(Src());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->version, "2.0.0");
  EXPECT_EQ(m->sha256.at("a"), "ABCDEF");
  EXPECT_EQ(m->sha256.at("b"), "");
}

TEST_F(ManifestTest, TransportFailures) {
  Route r;
  r.body = R"({"version":"2.0.0"})";
  server_->Set("/version.json", r);
  Route moved;
  moved.status = 302;
  moved.body = "moved\n";
  moved.headers = {{"Location", server_->URL("/version.json")}};
  server_->Set("/moved.json", moved);

  // A redirect on the same terms is followed.
  Source followed = Src();
  // Only the URL changes. The CA file from Src() stays in force, and the fetch needs it for both
  // the first answer and the redirect's target.
  followed.manifest_url = server_->URL("/moved.json");
  auto via = FetchManifest(followed);
  ASSERT_TRUE(via) << via.error().Message();
  EXPECT_EQ(via->version, "2.0.0");

  // Another authority's certificate is not trusted; neither is the system's store.
  testutil::TempDir other_dir;
  // Both authorities are made with the same subject name but with different keys, so it is the key
  // and not the name that tells them apart.
  testing::TestCA other = testing::MakeTestCA(other_dir.Path());
  ASSERT_FALSE(other.ca_file.empty());
  for (const std::string& ca : {other.ca_file, std::string()}) {
    SCOPED_TRACE("trusting " + (ca.empty() ? std::string("the system") : ca));
    auto refused = Check(SourceForHost(server_->Host(), ca), "1.0.0");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("certificate"), std::string::npos)
        << refused.error().Message();
  }

  // A redirect to plain HTTP is refused.
  Route downgrade;
  downgrade.status = 302;
  downgrade.headers = {{"Location", "http://127.0.0.1:" + std::to_string(server_->Port()) + "/x"}};
  server_->Set("/downgrade.json", downgrade);
  Source down = Src();
  down.manifest_url = server_->URL("/downgrade.json");
  EXPECT_FALSE(FetchManifest(down));

  // The reserved name fails at once, without a resolver.
  auto invalid = Check(SourceForHost("updates.lumadora.invalid", ""), "1.0.0");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "Could not resolve host: updates.lumadora.invalid");
}

TEST_F(ManifestTest, PhaseLimitsEndASilentServer) {
  Route silent;
  // The server still completes the handshake and reads the request before it falls silent, so the
  // connect and handshake phases are over and only the wait for headers is left.
  silent.silent = true;
  server_->Set("/silent", silent);
  FetchOptions get;
  get.ca_file = ca_.ca_file;
  // Connect and handshake get ten seconds so that the one-second header limit is the one that runs
  // out. The exact error text below confirms which phase ended the fetch.
  get.connect = std::chrono::seconds(10);
  get.handshake = std::chrono::seconds(10);
  get.headers = std::chrono::seconds(1);
  Route moved;
  moved.status = 301;
  moved.headers = {{"Location", server_->URL("/silent")}};
  server_->Set("/moved", moved);
  // Also when the silent answer is the one a redirect leads to.
  for (const char* path : {"/silent", "/moved"}) {
    SCOPED_TRACE(path);
    get.url = server_->URL(path);
    auto r = Get(get);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "timeout awaiting response headers");
    EXPECT_TRUE(r.error().Has(base::ErrorCode::kNetworkTimeout));
  }

  Route stalled;
  // The server announces 1048576 bytes and sends 100, so the headers arrive in time and the body
  // never completes.
  stalled.body = std::string(1 << 20, 'x');
  stalled.stall = true;
  stalled.stall_after = 100;
  server_->Set("/stalled", stalled);
  get.url = server_->URL("/stalled");
  // The header limit is raised out of the way, leaving the speed limit to end the transfer: after
  // the first 100 bytes nothing more comes, which is below 1024 bytes a second.
  get.headers = std::chrono::seconds(30);
  get.low_speed_bytes = 1024;
  get.low_speed_time = std::chrono::seconds(1);
  int64_t received = 0;
  // Returning an empty error tells Get to go on. The count shows that a body callback may already
  // have been given part of a body when Get fails.
  get.body = [&](std::string_view chunk) {
    received += static_cast<int64_t>(chunk.size());
    return base::Error();
  };
  auto r = Get(get);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(base::ErrorCode::kNetworkTimeout)) << r.error().Message();
  EXPECT_EQ(received, 100);
}

// The loop's waits and its check and install are stand-ins; the rounds run at once.
TEST(AutoLoopTest, RoundsFollowTheSettingAndStopOncePending) {
  // One turn of the loop. `available` counts only when the check succeeds, and `apply_fails` only
  // when an update is available.
  struct Round {
    bool enabled;
    bool check_fails;
    bool available;
    bool apply_fails;
  };
  std::vector<std::string> log;
  std::vector<std::chrono::seconds> waits;
  std::vector<Round> rounds;
  // The callbacks hold this index and `rounds` by reference, so the table can be filled in after
  // they are built. Only `wait` moves the index.
  size_t round = 0;
  int checks = 0;
  int applies = 0;
  AutoLoopOptions o;
  o.current = "1.0.13";
  o.enabled = [&] { return rounds[round].enabled; };
  o.info = [&](std::string_view m) { log.push_back("info " + std::string(m)); };
  o.warn = [&](std::string_view m, const base::Error& e) {
    log.push_back("warn " + std::string(m) + " [" + e.Message() + "]");
  };
  o.check = [&]() -> base::Result<Info> {
    ++checks;
    if (rounds[round].check_fails) {
      return base::Fail(base::Error::New("offline"));
    }
    return Info{"1.0.13", rounds[round].available ? "1.0.14" : "1.0.13", rounds[round].available};
  };
  o.apply = [&] {
    ++applies;
    return rounds[round].apply_fails ? base::Error::New("disk full") : base::Error();
  };
  // The first wait leads to round 0; each later one moves to the next round or ends.
  o.wait = [&](std::chrono::seconds d) {
    waits.push_back(d);
    if (waits.size() == 1) {
      return true;
    }
    // With six rounds, waits two to six lead to rounds 1 to 5 and the seventh sets the index to 6
    // and returns false. The index is then past the table, so the loop must not call another of
    // the round callbacks after that.
    ++round;
    return round < rounds.size();
  };

  rounds = {
      {false, false, true, false},  // off: nothing happens
      {true, true, false, false},   // the check fails
      {true, false, false, false},  // current
      {true, false, true, true},    // the install fails
      {true, false, true, false},   // installed: pending from now on
      {true, false, true, false},   // pending: no further check
  };
  // The pending version lives outside the loop's options, so the test needs a process in which
  // nothing is pending yet.
  ASSERT_EQ(Pending(), "");
  RunAutoLoop(o);

  // Rounds 1 to 4 write two lines each; the switched-off round and the pending one write none.
  const std::vector<std::string> want = {
      "info automatic update check started",
      "warn automatic update check failed [offline]",
      "info automatic update check started",
      "info automatic update check completed; server is current",
      "info automatic update check started",
      "warn automatic update failed [disk full]",
      "info automatic update check started",
      "info automatic update downloaded; takes effect on the next restart",
  };
  EXPECT_EQ(log, want);
  // Rounds 1 to 4 check, and of these only 3 and 4 go on to install. The failed install in round 3
  // leaves nothing pending, which is why round 4 checks again.
  EXPECT_EQ(checks, 4);
  EXPECT_EQ(applies, 2);
  EXPECT_EQ(Pending(), "1.0.14");
  // One wait comes before each round and one more ends the loop, so a pending update stops the
  // checks but not the waiting. A failed check or install does not shorten the next wait: after
  // the first 15 seconds it is a day each time.
  ASSERT_EQ(waits.size(), rounds.size() + 1);
  EXPECT_EQ(waits[0], std::chrono::seconds(15));
  for (size_t i = 1; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i], std::chrono::seconds(86400)) << i;
  }
}

}  // namespace
}  // namespace lumadora::update
