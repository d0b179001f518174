#include "server/search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/share_fixture.h"
#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using nlohmann::json;

// Restores the search limits a test changed.
class ScopedSearchLimits {
 public:
  // The initializer copies the current limits before the body overwrites them through the same
  // reference, so the destructor still has the earlier values to write back.
  explicit ScopedSearchLimits(SearchLimits l) : saved_(SearchLimitsForTesting()) {
    SearchLimitsForTesting() = l;
  }
  ~ScopedSearchLimits() { SearchLimitsForTesting() = saved_; }

 private:
  SearchLimits saved_;
};

TEST(SearchFilenameTest, SearchFilenameLowersAndComposes) {
  // "Café" typed composed, and "café" stored decomposed (e + combining acute accent).
  EXPECT_EQ(SearchFilename("Caf\xC3\xA9"), "caf\xC3\xA9");
  // The accent is the two bytes CC 81 after a plain E. Lowering and composing turn those three
  // bytes into C3 A9, so both spellings of a name compare equal.
  EXPECT_EQ(SearchFilename("CAFE\xCC\x81.MP4"), "caf\xC3\xA9.mp4");
  EXPECT_EQ(SearchFilename("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  // A NUL byte neither cuts the text short (which would widen the match) nor is dropped.
  EXPECT_EQ(SearchFilename(std::string("A\0E\xCC\x81", 5)), std::string("a\0\xC3\xA9", 4));
}

// A share with the media API served over it.
class SearchTest : public testing::ShareFixture {};

TEST_F(SearchTest, SearchMatchingAndWalk) {
  File("caf\xC3\xA9.mp4");         // composed
  File("sub/cafe\xCC\x81 2.mkv");  // decomposed
  File("sub/deeper/CAF\xC3\x89.jpg");
  File("sub/caf\xC3\xA9.srt");   // not media
  File(".caf\xC3\xA9.mp4");      // hidden file
  File(".hid/caf\xC3\xA9.mp4");  // hidden folder
  File("zz/caf\xC3\xA9.avi");
  SymlinkTo("caf\xC3\xA9.mp4", share_ + "/link-caf\xC3\xA9.mp4");  // links never count
  SymlinkTo(outside_, share_ + "/secretlink");
  testutil::WriteText(outside_ + "/caf\xC3\xA9 outside.mp4", "x");

  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  };
  // The first query has spaces around the term, which must be trimmed. CAFE%CC%81 is the
  // decomposed spelling and still has to find a composed name. In ../../zz the steps above the
  // share root are dropped, leaving zz.
  const Case cases[] = {
      {"recursive, in walk order",
       "q=%20Caf%C3%A9%20&recursive=1",
       {"caf\xC3\xA9.mp4", "sub/cafe\xCC\x81 2.mkv", "sub/deeper/CAF\xC3\x89.jpg",
        "zz/caf\xC3\xA9.avi"}},
      {"only the folder itself", "q=caf%C3%A9", {"caf\xC3\xA9.mp4"}},
      {"recursive=true is not recursive", "q=caf%C3%A9&recursive=true", {"caf\xC3\xA9.mp4"}},
      {"start folder",
       "q=CAFE%CC%81&path=sub&recursive=1",
       {"sub/cafe\xCC\x81 2.mkv", "sub/deeper/CAF\xC3\x89.jpg"}},
      {"start folder above the root", "q=.AVI&path=../../zz", {"zz/caf\xC3\xA9.avi"}},
      {"nothing", "q=zzzz&recursive=1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = GetJSON("/lm/search", c.query);
    // Comparing whole vectors fixes the order as well as the set. Entries left out for being
    // hidden, linked or not media do not make a search incomplete.
    EXPECT_EQ(Paths(body), c.want);
    EXPECT_EQ(body["incomplete"], false);
  }
  json one = GetJSON("/lm/search", "q=deeper&recursive=1");
  EXPECT_TRUE(one["entries"].empty());  // folder names do not match, only files
  json first = GetJSON("/lm/search", "q=caf%C3%A9");
  EXPECT_EQ(first["entries"][0]["type"], "video");
  EXPECT_EQ(first["entries"][0]["size"], 4);
  EXPECT_FALSE(first["entries"][0].contains("durationSec"));

  struct ErrCase {
    const char* name;
    std::string query;
    int status;
    const char* error;
  };
  const ErrCase errs[] = {
      {"blank term", "q=%20%09", 400, "missing search term"},
      {"no term", "", 400, "missing search term"},
      {"missing start", "q=a&path=nope", 404, "cannot read directory"},
      {"start is a file", "q=a&path=zz/caf%C3%A9.avi", 404, "cannot read directory"},
      {"start through a link out", "q=a&path=secretlink", 404, "cannot read directory"},
      {"start in a hidden folder", "q=a&path=.hid", 404, "cannot read directory"},
  };
  for (const ErrCase& c : errs) {
    SCOPED_TRACE(c.name);
    auto res = get("/lm/search", c.query);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(ErrorOf(res), c.error);
  }
  SetShare(dir_.Join("gone"));
  auto gone = get("/lm/search", "q=a");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(ErrorOf(gone), "share root unavailable");
}

TEST_F(SearchTest, SearchLimits) {
  // The names run from m1000 to m1200, all equally long, so name order is number order and the
  // 200th entry is m1199.
  for (int i = 0; i < 201; ++i) {
    File("many/m" + std::to_string(1000 + i) + ".mkv", "");
  }
  json full = GetJSON("/lm/search", "q=m&path=many");
  EXPECT_EQ(full["entries"].size(), 200u);
  EXPECT_EQ(full["entries"][199]["name"], "m1199.mkv");
  EXPECT_EQ(full["incomplete"], true);
  // Exactly 200 matches remain and nothing is cut off, so filling the result list must not by
  // itself report an incomplete search.
  ASSERT_EQ(::unlink((share_ + "/many/m1200.mkv").c_str()), 0);
  json exact = GetJSON("/lm/search", "q=m&path=many");
  EXPECT_EQ(exact["entries"].size(), 200u);
  EXPECT_EQ(exact["incomplete"], false);

  // The visited bound counts the start folder and every entry walked, matching or not.
  {
    // One of the 11 visits goes to the folder "many" itself, which leaves 10 for files.
    ScopedSearchLimits limits({200, 11, std::chrono::seconds(8)});
    json v = GetJSON("/lm/search", "q=m&path=many");
    EXPECT_EQ(v["entries"].size(), 10u);
    EXPECT_EQ(v["incomplete"], true);
  }
  // Folders deeper than the walk goes are skipped and reported, not followed forever.
  std::string deep = "deep";
  for (int i = 0; i < 140; ++i) {
    deep += "/d";
  }
  File(deep + "/m.mkv");
  File("deep/m.mkv");
  json d = GetJSON("/lm/search", "q=m.mkv&path=deep&recursive=1");
  EXPECT_EQ(Paths(d), std::vector<std::string>{"deep/m.mkv"});
  EXPECT_EQ(d["incomplete"], true);
  {
    // A time limit of minus one second has run out before the walk begins, and the high visit
    // bound cannot be what stops it. The answer is still a 200.
    ScopedSearchLimits limits({200, 100000, -std::chrono::seconds(1)});
    json t = GetJSON("/lm/search", "q=m&path=many");
    EXPECT_TRUE(t["entries"].empty());
    EXPECT_EQ(t["incomplete"], true);
  }
}

// A photo library of 101,000 files: the search walks all of it and finds the one match at its
// very end. Only the count of visited entries is left as it is by default; the time bound is
// lifted, and the request is handled in this process rather than over a connection whose
// client gives up, so that a busy machine cannot make the walk fail.
TEST_F(SearchTest, LargeLibraryIsSearchedToTheEnd) {
  constexpr int kFolders = 101;
  constexpr int kFilesPerFolder = 1000;
  for (int d = 0; d < kFolders; ++d) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "d%03d", d);
    const std::string path = share_ + "/lib/" + folder;
    Mkdirs(path);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "/photo %04d.jpg", f);
      base::UniqueFd fd(::open((path + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd.valid()) << path + name;
    }
  }
  File("lib/d100/film 99-9-9.mkv");
  SearchLimits limits;
  limits.max_duration = std::chrono::minutes(10);
  ScopedSearchLimits lifted(limits);
  auto req = http::Request::New(
      "GET", std::string("/lm/search?q=film%2099-9-9&recursive=1&share=") + kShareID);
  ASSERT_TRUE(req.has_value());
  http::ResponseRecorder rec;
  NewMediaHandler(api_)(rec, *req);
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  json found = json::parse(rec.Body());
  EXPECT_EQ(Paths(found), std::vector<std::string>{"lib/d100/film 99-9-9.mkv"});
  EXPECT_EQ(found["incomplete"], false);
}

TEST_F(SearchTest, UnreadableFolderMarksSearchIncomplete) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not stop root";
  }
  File("a/x.mkv");
  File("b/x.mkv");
  // Mode 0 keeps even the owner from listing the folder. The mode is set back before the
  // expectations, because a folder left like this could not be emptied by an ordinary user.
  ASSERT_EQ(::chmod((share_ + "/a").c_str(), 0), 0);
  json body = GetJSON("/lm/search", "q=x&recursive=1");
  ::chmod((share_ + "/a").c_str(), 0755);
  EXPECT_EQ(Paths(body), std::vector<std::string>{"b/x.mkv"});
  EXPECT_EQ(body["incomplete"], true);
}

TEST_F(SearchTest, CancelledSearchWritesNothing) {
  File("x.mkv");
  auto req = http::Request::New("GET", std::string("/lm/search?q=x&share=") + kShareID);
  ASSERT_TRUE(req.has_value());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  req->SetContext(ctx);
  http::ResponseRecorder rec;
  NewMediaHandler(api_)(rec, *req);
  // The context was cancelled before the handler ran, so the outcome does not depend on timing.
  // Even an error answer would have set a status.
  EXPECT_EQ(rec.Code(), 0);
  EXPECT_EQ(rec.Body(), "");
}

}  // namespace
}  // namespace lumadora::server
