/*
 * Sends requests to the folder and browsing routes and compares the answers with the state they
 * leave behind. Test directories are made under dir_, requests go through Call, and the outcome is
 * read back from the store's folder list and from the bytes of config.json, so a refusal has to
 * leave both as they were. Tests that need a state the routes would refuse, or a known PIN hash,
 * write the list straight into the store first. Most checks are tables of cases; some tables reset
 * the list per case, others let each case build on the one before. The last tests call the
 * starting-point functions directly, with a map in place of a disk.
 */
#include "server/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "http/url.h"
#include "server/control_fixture.h"
#include "server/tokens.h"

namespace lumadora::server {
namespace {

using http::testing::Response;
using nlohmann::json;

// Changes the working directory for as long as it lives.
class ScopedChdir {
 public:
  // Saves the old directory before changing to the new one. The checks are EXPECT because gtest's
  // ASSERT macros return from the function with a value, which a constructor or destructor cannot
  // do.
  explicit ScopedChdir(const std::string& dir) {
    char buf[PATH_MAX];
    EXPECT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  // Runs also when an ASSERT leaves the test early, so later tests in the same process do not
  // inherit the directory.
  ~ScopedChdir() { EXPECT_EQ(::chdir(old_.c_str()), 0) << old_; }
  // A copy would change the directory back a second time, at a moment nobody expects.
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  // Absolute, as getcwd gives it, so the way back works even when the directory changed into has
  // been deleted meanwhile.
  std::string old_;
};

// Helpers around the control fixture for building directories, calling the folder routes and
// reading the store. Paths named `rel` are below dir_, while the request helpers take full paths
// or raw bodies, so that odd input reaches the server unchanged.
class FolderTest : public testing::ControlFixture {
 protected:
  // Creates the directory dir_/rel with its parents and returns its path.
  std::string MakeDir(const std::string& rel) {
    std::string path = dir_.Join(rel);
    EXPECT_TRUE(base::MkdirAll(path, 0755).ok()) << path;
    return path;
  }

  void MakeFile(const std::string& rel) {
    EXPECT_TRUE(base::WriteFile(dir_.Join(rel), "x", 0644).ok()) << rel;
  }

  // The target is written into the link as given. Callers pass absolute paths, so the link
  // resolves the same wherever `rel` puts it.
  void MakeLink(const std::string& target, const std::string& rel) {
    EXPECT_EQ(::symlink(target.c_str(), dir_.Join(rel).c_str()), 0) << rel;
  }

  // dump() escapes quotes and control characters but throws on text that is not valid UTF-8, so
  // `path` has to be UTF-8.
  Response Add(const std::string& path) {
    return Call("POST", "/api/folders", json{{"path", path}}.dump());
  }

  // Adds `path` and returns the new folder's id; a failure of the test when refused.
  std::string AddOK(const std::string& path) {
    Response resp = Add(path);
    EXPECT_EQ(resp.status, 200) << path << ": " << resp.body;
    // Relies on a new folder being appended at the end of the list. After a refusal the test goes
    // on, and the id returned is that of whichever folder was last, or "" when there is none.
    auto folders = Folders();
    return folders.empty() ? "" : folders.back().id;
  }

  // Takes the body as raw text, because many cases send something that is not a JSON object or has
  // no usable pin.
  Response SetPIN(const std::string& id, const std::string& body) {
    return Call("PUT", "/api/folders/" + id + "/pin", body);
  }

  // An absent list and an empty one both come back empty here. A test that must tell them apart
  // has to ask store_->Get().folders itself.
  std::vector<config::Folder> Folders() const {
    return store_->Get().folders.value_or(std::vector<config::Folder>{});
  }

  // Stores folders as they are, without the routes' checks.
  void PutFolders(const std::vector<config::Folder>& folders) {
    // Replaces the whole list. A failed ASSERT leaves just this helper, so the test that called it
    // continues with the old list.
    ASSERT_TRUE(store_->Update([&](config::Config& c) { c.folders = folders; }).ok());
  }

  // Comparing bytes also catches a refused request that rewrote the file with other content while
  // the folder list stayed equal.
  std::string ConfigBytes() const {
    auto text = base::ReadFile(store_->Path());
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  // The ids of the state answer's folders, in order.
  static std::vector<std::string> StateIDs(const Response& resp) {
    std::vector<std::string> ids;
    // The answer must carry "folders": operator[] on a const json does not create an absent
    // member, and reading one is undefined.
    const json body = Body(resp);
    for (const auto& f : body["folders"]) {
      ids.push_back(f["id"].get<std::string>());
    }
    return ids;
  }

  static std::vector<std::string> IDs(const std::vector<config::Folder>& folders) {
    std::vector<std::string> ids;
    for (const auto& f : folders) {
      ids.push_back(f.id);
    }
    return ids;
  }

  // Makes every save of the store fail, for root too: the store writes a temporary file
  // beside config.json and renames it, and a directory in that place cannot be opened for
  // writing.
  class FailingSaves {
   public:
    // Fails the test if something already lies at the temporary path, since the save would then be
    // failing for another reason or not at all.
    explicit FailingSaves(const config::Store& store) : blocker_(store.Path() + ".tmp") {
      EXPECT_EQ(::mkdir(blocker_.c_str(), 0755), 0);
    }
    // rmdir succeeds on an existing, empty directory, so this also notices when a save removed or
    // filled the blocker. Once it is gone the store can save again.
    ~FailingSaves() { EXPECT_EQ(::rmdir(blocker_.c_str()), 0); }
    FailingSaves(const FailingSaves&) = delete;
    FailingSaves& operator=(const FailingSaves&) = delete;

   private:
    std::string blocker_;
  };

  // Escaping lets blanks, slashes and even a NUL byte arrive in the query as part of the path.
  static std::string FSTarget(const std::string& path) {
    return "/api/fs?path=" + http::QueryEscape(path);
  }
};

// ---- adding ----

TEST_F(FolderTest, AddRefusesWhatIsNotADirectoryAndChangesNothing) {
  MakeFile("file.txt");
  const std::string dir = MakeDir("movies");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  // The wanted texts are the error code, a colon and the message, in the form ErrorOf gives.
  const std::string required = "folderPathRequired: path is required";
  const std::string not_dir = "folderReadFailed: not a directory";
  // Two groups: a body that yields no string with something besides blanks is "required", and any
  // other text that names no directory is "not a directory". In the NUL case the part before the
  // NUL is the existing directory "movies", so a path cut there, as C functions would do, would be
  // accepted and fail the case.
  const Case cases[] = {
      {"absent body", "", 400, required},
      {"not JSON", "path=/tmp", 400, required},
      {"truncated JSON", "{\"path\":", 400, required},
      {"an array", "[\"/tmp\"]", 400, required},
      {"path a number", R"({"path":5})", 400, required},
      {"path an object", R"({"path":{}})", 400, required},
      {"path null", R"({"path":null})", 400, required},
      {"path absent", R"({"other":"/tmp"})", 400, required},
      {"path empty", R"({"path":""})", 400, required},
      {"path blanks", json{{"path", " \t\n "}}.dump(), 400, required},
      {"path Unicode blanks", json{{"path", "\u3000\u00a0"}}.dump(), 400, required},
      {"a file", json{{"path", dir_.Join("file.txt")}}.dump(), 400, not_dir},
      {"missing", json{{"path", dir_.Join("nowhere")}}.dump(), 400, not_dir},
      // The text is taken untrimmed, so the blank makes a relative path that names nothing.
      {"leading blank", json{{"path", " " + dir}}.dump(), 400, not_dir},
      {"NUL inside", json{{"path", dir + std::string(1, '\0') + "x"}}.dump(), 400, not_dir},
  };
  // One snapshot serves the whole table, because not a single case may change the file.
  const std::string before = ConfigBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp = Call("POST", "/api/folders", c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(ErrorOf(resp), c.want);
  }
  EXPECT_TRUE(Folders().empty());
  EXPECT_EQ(ConfigBytes(), before);
  EXPECT_FALSE(Logged("shared folder added"));
}

TEST_F(FolderTest, AddStoresTheCleanedAbsolutePathAndAnswersTheState) {
  const std::string plain = MakeDir("Plain Dir");
  const std::string trailing = MakeDir("trailing");
  const std::string extra = MakeDir("extra");
  const std::string unclean = MakeDir("unclean");
  // The "cleaned" case passes through this directory: unclean//./sub/../ becomes unclean. As it
  // exists, the uncleaned spelling names a real directory too.
  MakeDir("unclean/sub");
  const std::string target = MakeDir("target");
  MakeLink(target, "link");
  struct Case {
    const char* name;
    std::string body;
    std::string want_path;
    std::string want_name;
  };
  // Each case adds to the list the earlier ones left, so the order here is the order of the stored
  // folders. The root contains all the others and is still accepted, because no folder has a PIN.
  // Having no last element, it gets "/" as its name.
  const Case cases[] = {
      {"plain", json{{"path", plain}}.dump(), plain, "Plain Dir"},
      {"text after the object is ignored", json{{"path", trailing}}.dump() + " trailing {",
       trailing, "trailing"},
      {"unknown members are ignored", json{{"pin", 5}, {"path", extra}, {"x", {1}}}.dump(), extra,
       "extra"},
      {"cleaned", json{{"path", unclean + "//./sub/../"}}.dump(), unclean, "unclean"},
      // Links are kept as given: the folder is where the user pointed.
      {"a link to a directory", json{{"path", dir_.Join("link")}}.dump(), dir_.Join("link"),
       "link"},
      {"the root", R"({"path":"/"})", "/", "/"},
  };
  std::vector<std::string> want_paths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posts the body itself instead of using Add, which could not send text after the object or
    // extra members.
    Response resp = Call("POST", "/api/folders", c.body);
    ASSERT_EQ(resp.status, 200) << resp.body;
    want_paths.push_back(c.want_path);

    auto folders = Folders();
    // Checked with ASSERT before back() is used: on an empty list back() would be undefined.
    ASSERT_EQ(folders.size(), want_paths.size());
    const config::Folder& f = folders.back();
    EXPECT_EQ(f.path, c.want_path);
    EXPECT_EQ(f.name, c.want_name);
    EXPECT_TRUE(f.pin_hash.empty());
    EXPECT_EQ(f.id.size(), 8u);
    // npos means that no character outside the lower-case hex digits was found. Together with the
    // length this fixes the id as 8 such digits.
    EXPECT_EQ(f.id.find_first_not_of("0123456789abcdef"), std::string::npos) << f.id;

    json state = Body(resp);
    ASSERT_EQ(state["folders"].size(), want_paths.size());
    // The answer lists all folders so far, not just the new one, and in the order they were added.
    for (size_t i = 0; i < want_paths.size(); ++i) {
      EXPECT_EQ(state["folders"][i]["path"], want_paths[i]);
    }
    EXPECT_EQ(state["folders"].back()["id"], f.id);
    EXPECT_EQ(state["folders"].back()["exists"], true);
    // A folder without a PIN has no "pinSet" member at all; it is not sent as false.
    EXPECT_FALSE(state["folders"].back().contains("pinSet"));
  }
  EXPECT_TRUE(Logged("shared folder added"));
  // Every id differs.
  auto ids = IDs(Folders());
  // Sorting puts equal ids side by side, where adjacent_find would see them.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(FolderTest, AddRefusesDuplicatesAndPathsOverlappingAPINFolder) {
  const std::string open = MakeDir("open");
  MakeDir("open/sub");
  MakeDir("OPEN");
  const std::string locked = MakeDir("Locked");
  MakeDir("Locked/sub");
  MakeDir("locked");  // the same name in other letter case, on a file system that tells them apart
  MakeLink(locked, "via-link");
  // Cost 4 is the lowest bcrypt allows and keeps the test quick. The routes themselves hash at
  // cost 10, as the PIN test below checks.
  auto hash = BcryptHash("1234", 4);
  ASSERT_TRUE(hash.has_value());
  // Written directly so that the ids and the hash are known. The members are id, name, path and
  // PIN hash, in that order.
  PutFolders({{"aaaaaaaa", "open", open, ""}, {"bbbbbbbb", "Locked", locked, *hash}});

  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string want;  // "" for success
  };
  const std::string dup = "folderAlreadyShared: folder already registered";
  const std::string overlap = "sharePINOverlap: This path overlaps a PIN-protected share.";
  // The PIN folder's own path gives the duplicate error although it overlaps as well, so that
  // check wins. Overlap with a PIN folder is judged without regard to letter case and through
  // links: "locked" is refused beside "Locked" even where they are two directories. Without a PIN
  // neither matters, so "open/sub" and "OPEN" go in. The two accepted cases come last and leave
  // the list longer.
  const Case cases[] = {
      {"same path", open, 409, dup},
      {"same path with a trailing slash", open + "/", 409, dup},
      {"same path as the PIN folder", locked, 409, dup},
      {"inside the PIN folder", locked + "/sub", 409, overlap},
      {"above the PIN folder", dir_.Path(), 409, overlap},
      {"the PIN folder in other letter case", dir_.Join("locked"), 409, overlap},
      {"the PIN folder through a link", dir_.Join("via-link"), 409, overlap},
      {"inside a folder without PIN", open + "/sub", 200, ""},
      {"a folder without PIN in other letter case", dir_.Join("OPEN"), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since an accepted path changes both the list and the file.
    const auto folders_before = Folders();
    const std::string bytes_before = ConfigBytes();
    Response resp = Add(c.path);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.want.empty()) {
      ASSERT_EQ(Folders().size(), folders_before.size() + 1);
      EXPECT_EQ(Folders().back().path, base::CleanPath(c.path));
    } else {
      EXPECT_EQ(ErrorOf(resp), c.want);
      EXPECT_EQ(IDs(Folders()), IDs(folders_before));
      EXPECT_EQ(ConfigBytes(), bytes_before);
    }
  }
}

TEST_F(FolderTest, ConcurrentAdditionsOfOnePathLetOnlyOneIn) {
  const std::string dir = MakeDir("shared");
  CtlPort();  // serve before the threads race
  constexpr int kThreads = 6;
  std::atomic<int> added{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The lambda refers to locals of the test, so all threads have to be joined before the
    // counters are read and before the test returns.
    threads.emplace_back([&] {
      Response resp = Add(dir);
      // A response with any other status is counted nowhere, so the totals below would not reach 1
      // and 5.
      if (resp.status == 200) {
        ++added;
      } else if (resp.status == 409) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(Folders().size(), 1u);
}

TEST_F(FolderTest, RelativePathsAreTakenFromTheWorkingDirectory) {
  MakeDir("work/movies");
  char real[PATH_MAX];
  // getcwd reports the directory with links resolved. If dir_ itself lies behind a link, the
  // stored path differs from dir_.Join("work"), so the expected value is resolved in the same way.
  ASSERT_NE(::realpath(dir_.Join("work").c_str(), real), nullptr);
  {
    // The working directory belongs to the whole process, so the serving code sees the change too.
    // The block ends it before the results are checked.
    ScopedChdir cd(dir_.Join("work"));
    Response resp = Add("./movies/");
    ASSERT_EQ(resp.status, 200) << resp.body;
  }
  ASSERT_EQ(Folders().size(), 1u);
  EXPECT_EQ(Folders()[0].path, std::string(real) + "/movies");
  EXPECT_EQ(Folders()[0].name, "movies");
}

TEST_F(FolderTest, RelativePathWithoutAWorkingDirectoryIsInvalid) {
  const std::string gone = MakeDir("gone");
  // Begins serving while the working directory still exists, so that the request alone meets the
  // deleted one.
  CtlPort();
  Response resp;
  {
    ScopedChdir cd(gone);
    // Linux lets a process delete the directory it stands in. getcwd then fails, and there is
    // nothing a relative path could be joined to.
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    resp = Add("movies");
  }
  EXPECT_EQ(resp.status, 400);
  json body = Body(resp);
  EXPECT_EQ(body["code"], "invalidFolderPath");
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  EXPECT_TRUE(Folders().empty());
}

// ---- reordering ----

TEST_F(FolderTest, ReorderTakesEveryIDOnceAndRefusesAnythingElse) {
  // Each id repeats the letter its directory is named after, which lets the check below work out
  // the path from the id.
  const std::vector<config::Folder> start = {{"aaaaaaaa", "a", MakeDir("a"), ""},
                                             {"bbbbbbbb", "b", MakeDir("b"), ""},
                                             {"cccccccc", "c", MakeDir("c"), ""}};
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want_error;               // "" for success
    std::vector<std::string> want_order;  // on success
  };
  const std::string mismatch = "folderOrderChanged: ids must match the current folders";
  const std::string required = "invalidRequest: ids is required";
  // A non-empty array of strings is compared with the current folders, and anything else counts as
  // no ids. A null among strings falls on the comparing side and matches no folder, while numbers
  // are refused as absent ids. "One named twice" has the right length of 3, so comparing the
  // counts alone would let it through.
  const Case cases[] = {
      {"a new order",
       R"({"ids":["cccccccc","aaaaaaaa","bbbbbbbb"]})",
       200,
       "",
       {"cccccccc", "aaaaaaaa", "bbbbbbbb"}},
      {"text after the object",
       R"({"ids":["bbbbbbbb","cccccccc","aaaaaaaa"]} ])",
       200,
       "",
       {"bbbbbbbb", "cccccccc", "aaaaaaaa"}},
      {"the same order",
       R"({"ids":["aaaaaaaa","bbbbbbbb","cccccccc"]})",
       200,
       "",
       {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
      {"one left out", R"({"ids":["aaaaaaaa","bbbbbbbb"]})", 400, mismatch, {}},
      {"one named twice", R"({"ids":["aaaaaaaa","aaaaaaaa","bbbbbbbb"]})", 400, mismatch, {}},
      {"one unknown", R"({"ids":["aaaaaaaa","bbbbbbbb","dddddddd"]})", 400, mismatch, {}},
      {"one too many",
       R"({"ids":["aaaaaaaa","bbbbbbbb","cccccccc","cccccccc"]})",
       400,
       mismatch,
       {}},
      {"a null id", R"({"ids":["aaaaaaaa","bbbbbbbb",null]})", 400, mismatch, {}},
      {"empty ids", R"({"ids":[]})", 400, required, {}},
      {"ids null", R"({"ids":null})", 400, required, {}},
      {"ids absent", R"({})", 400, required, {}},
      {"ids a string", R"({"ids":"aaaaaaaa"})", 400, required, {}},
      {"ids of numbers", R"({"ids":[1,2,3]})", 400, required, {}},
      {"not JSON", "ids", 400, required, {}},
      {"absent body", "", 400, required, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted order would otherwise be the starting point of the next case. The snapshot comes
    // after this save, because it rewrites the file.
    PutFolders(start);
    const std::string before = ConfigBytes();
    Response resp = Call("PUT", "/api/folders/order", c.body);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.want_error.empty()) {
      EXPECT_EQ(StateIDs(resp), c.want_order);
      EXPECT_EQ(IDs(Folders()), c.want_order);
      // Shows that whole folders moved and not just their ids: with "cccccccc" in front, the first
      // path has to be dir_/c.
      EXPECT_EQ(Folders()[0].path, dir_.Join(c.want_order[0].substr(0, 1)));
    } else {
      EXPECT_EQ(ErrorOf(resp), c.want_error);
      EXPECT_EQ(IDs(Folders()), IDs(start));
      EXPECT_EQ(ConfigBytes(), before);
    }
  }
}

// ---- removing ----

TEST_F(FolderTest, RemoveTakesTheFolderOutOnceAndLeavesTheDisk) {
  const std::string keep = MakeDir("keep");
  const std::string gone = MakeDir("gone");
  const std::string keep_id = AddOK(keep);
  const std::string gone_id = AddOK(gone);

  Response first = Call("DELETE", "/api/folders/" + gone_id);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(StateIDs(first), std::vector<std::string>{keep_id});
  EXPECT_EQ(IDs(Folders()), std::vector<std::string>{keep_id});
  EXPECT_TRUE(Logged("shared folder removed"));
  // Removing ends the sharing; the directory itself stays.
  EXPECT_TRUE(base::Exists(gone));

  // Taken after the first removal, so it shows that repeating the request writes nothing.
  const std::string before = ConfigBytes();
  Response second = Call("DELETE", "/api/folders/" + gone_id);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(ErrorOf(second), "folderMissing: unknown folder");
  EXPECT_EQ(ConfigBytes(), before);
}

// A store that never had a folder keeps "folders": null through every refused change.
TEST_F(FolderTest, RefusalsLeaveAnAbsentFolderListAbsent) {
  ASSERT_FALSE(store_->Get().folders.has_value());
  const std::string before = ConfigBytes();
  EXPECT_EQ(Call("DELETE", "/api/folders/aaaaaaaa").status, 404);
  EXPECT_EQ(Call("PUT", "/api/folders/order", R"({"ids":["aaaaaaaa"]})").status, 400);
  EXPECT_EQ(SetPIN("aaaaaaaa", R"({"pin":""})").status, 404);
  EXPECT_EQ(SetPIN("aaaaaaaa", R"({"pin":"1234"})").status, 404);
  // Asked of the store directly, because Folders() would hide a change from null to an empty list.
  EXPECT_FALSE(store_->Get().folders.has_value());
  EXPECT_EQ(ConfigBytes(), before);
}

// ---- PINs ----

TEST_F(FolderTest, PINRequestsAreCheckedBeforeTheFolderIsLookedUp) {
  const std::string id = AddOK(MakeDir("movies"));
  struct Case {
    const char* name;
    std::string id;
    std::string body;
    int status;
    std::string want;
  };
  const std::string bad_pin = "invalidSharePIN: Use 4 to 8 digits for the folder PIN.";
  const std::string required = "invalidRequest: pin is required";
  // The PIN is valid and the JSON complete, so the length is the one thing to refuse. The padding
  // alone is 1024 bytes, which puts the body over the limit.
  const std::string too_long = R"({"pin":"1234","pad":")" + std::string(1024, 'x') + "\"}";
  // The order of the checks shows in the cases for "ffffffff": first the body must give a string,
  // then the string must be 4 to 8 ASCII digits or empty, and then the folder is looked up. So
  // "12" for an unknown folder is a 400 and "1234" a 404. An empty PIN is a valid request to
  // remove one and gets as far as the lookup.
  const Case cases[] = {
      {"3 digits", id, R"({"pin":"123"})", 400, bad_pin},
      {"9 digits", id, R"({"pin":"123456789"})", 400, bad_pin},
      {"a blank inside", id, R"({"pin":"12 34"})", 400, bad_pin},
      {"a blank around", id, R"({"pin":" 1234"})", 400, bad_pin},
      {"a letter", id, R"({"pin":"12a4"})", 400, bad_pin},
      {"Arabic-Indic digits", id, json{{"pin", "\u0661\u0662\u0663\u0664"}}.dump(), 400, bad_pin},
      {"full-width digits", id, json{{"pin", "\uff11\uff12\uff13\uff14"}}.dump(), 400, bad_pin},
      {"pin null", id, R"({"pin":null})", 400, required},
      {"pin absent", id, R"({"code":"1234"})", 400, required},
      {"pin a number", id, R"({"pin":1234})", 400, required},
      {"not JSON", id, "1234", 400, required},
      {"absent body", id, "", 400, required},
      {"a body over 1024 bytes", id, too_long, 400, required},
      {"a bad PIN for an unknown folder", "ffffffff", R"({"pin":"12"})", 400, bad_pin},
      {"no PIN for an unknown folder", "ffffffff", R"({"pin":null})", 400, required},
      {"a good PIN for an unknown folder", "ffffffff", R"({"pin":"1234"})", 404,
       "folderNotFound: Folder not found."},
      {"no PIN for an unknown folder, removing", "ffffffff", R"({"pin":""})", 404,
       "folderNotFound: Folder not found."},
  };
  const std::string before = ConfigBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp = SetPIN(c.id, c.body);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    EXPECT_EQ(ErrorOf(resp), c.want);
  }
  EXPECT_TRUE(Folders()[0].pin_hash.empty());
  EXPECT_EQ(ConfigBytes(), before);
}

TEST_F(FolderTest, PINIsSetAndRemoved) {
  const std::string id = AddOK(MakeDir("movies"));
  const std::string other = AddOK(MakeDir("music"));
  // The body limit counts the whole body: padding up to exactly 1024 bytes still decodes.
  std::string exact = R"({"pin":"12345678","pad":"")";
  // The text so far has 26 bytes and ends in the two quotes of the empty pad. 997 letters go in
  // before the last quote, making 1023, and the closing brace makes 1024.
  exact.insert(exact.size() - 1, std::string(1024 - exact.size() - 1, 'x'));
  exact += "}";
  ASSERT_EQ(exact.size(), 1024u);

  struct Case {
    const char* name;
    std::string body;
    std::string pin;  // the PIN the stored hash must match, "" for none
  };
  // The cases run on the same folder one after the other, so the second replaces the PIN of the
  // first, and the last removes one that is already gone and still succeeds.
  const Case cases[] = {
      {"4 digits", R"({"pin":"0000"})", "0000"},
      {"a new PIN replaces the old", R"({"pin":"4321"} tail)", "4321"},
      {"8 digits in a body of 1024 bytes", exact, "12345678"},
      {"an empty PIN removes it", R"({"pin":""})", ""},
      {"removing again", R"({"pin":""})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp = SetPIN(id, c.body);
    ASSERT_EQ(resp.status, 200) << resp.body;
    json state = Body(resp);
    ASSERT_EQ(state["folders"].size(), 2u);
    json folder = state["folders"][0];
    EXPECT_EQ(folder["id"], id);
    auto folders = Folders();
    if (c.pin.empty()) {
      EXPECT_FALSE(folder.contains("pinSet")) << folder;
      EXPECT_TRUE(folders[0].pin_hash.empty());
    } else {
      EXPECT_EQ(folder["pinSet"], true);
      // bcrypt salts each hash, so the same PIN gives a different text every time and has to be
      // verified instead of compared.
      EXPECT_TRUE(BcryptMatches(folders[0].pin_hash, c.pin));
      // The first seven characters hold the bcrypt variant and the cost, here 10.
      EXPECT_EQ(folders[0].pin_hash.substr(0, 7), "$2b$10$");
    }
    // The second folder is checked each round, to show that the change reaches just the folder
    // named in the path.
    EXPECT_FALSE(state["folders"][1].contains("pinSet"));
    EXPECT_TRUE(folders[1].pin_hash.empty());
    EXPECT_EQ(folders[1].id, other);
  }
}

TEST_F(FolderTest, PINIsRefusedOnAFolderThatOverlapsAnother) {
  auto hash = BcryptHash("9999", 4);
  ASSERT_TRUE(hash.has_value());
  const std::string outer = MakeDir("outer");
  const std::string inner = MakeDir("outer/inner");
  const std::string lower = MakeDir("case");
  const std::string upper = MakeDir("CASE");
  const std::string alone = MakeDir("alone");
  MakeLink(alone, "alias");
  // As a store written by an earlier version could hold them: "outer" already has a PIN.
  const std::vector<config::Folder> start = {
      {"00000001", "outer", outer, *hash},      {"00000002", "inner", inner, ""},
      {"00000003", "case", lower, ""},          {"00000004", "CASE", upper, ""},
      {"00000005", "alone", alone, ""},         {"00000006", "alias", dir_.Join("alias"), ""},
      {"00000007", "free", MakeDir("free"), ""}};

  struct Case {
    const char* name;
    std::string id;
    std::string pin;
    int status;
    std::string want_hash_of;  // on success: the PIN the hash matches, "" for none
  };
  // Setting a PIN is refused when the folder contains, lies in, or is the same place as another
  // one, with letter case ignored and links followed. It does not matter whether the other folder
  // has a PIN: "case" and "alias" conflict with folders that have none. Removing is allowed
  // despite an overlap, so "outer" can lose its PIN while "inner" is shared.
  const Case cases[] = {
      {"a folder containing another", "00000001", "1234", 409, ""},
      {"a folder inside another", "00000002", "1234", 409, ""},
      {"the same folder in other letter case", "00000003", "1234", 409, ""},
      {"the same folder through a link", "00000006", "1234", 409, ""},
      {"a folder overlapping none", "00000007", "1234", 200, "1234"},
      {"removing the PIN of an overlapping folder", "00000001", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores all seven folders, including the PIN of "outer", so that no case depends on an
    // earlier one.
    PutFolders(start);
    const std::string before = ConfigBytes();
    Response resp = SetPIN(c.id, json{{"pin", c.pin}}.dump());
    EXPECT_EQ(resp.status, c.status) << resp.body;
    auto folders = Folders();
    ASSERT_EQ(folders.size(), start.size());
    if (c.status != 200) {
      EXPECT_EQ(ErrorOf(resp),
                "sharePINOverlap: Remove overlapping shares before setting a folder PIN.");
      EXPECT_EQ(ConfigBytes(), before);
      for (size_t i = 0; i < start.size(); ++i) {
        EXPECT_EQ(folders[i].pin_hash, start[i].pin_hash) << start[i].id;
      }
      continue;
    }
    // On success the other six hashes must be the same text as before, and the named folder alone
    // has a new one or none.
    for (size_t i = 0; i < start.size(); ++i) {
      if (folders[i].id != c.id) {
        EXPECT_EQ(folders[i].pin_hash, start[i].pin_hash) << start[i].id;
      } else if (c.want_hash_of.empty()) {
        EXPECT_TRUE(folders[i].pin_hash.empty());
      } else {
        EXPECT_TRUE(BcryptMatches(folders[i].pin_hash, c.want_hash_of));
      }
    }
  }
}

// ---- saving ----

TEST_F(FolderTest, AFailedSaveAnswers500AndChangesNothing) {
  const std::string a = AddOK(MakeDir("a"));
  const std::string b = AddOK(MakeDir("b"));
  auto hash = BcryptHash("1234", 4);
  ASSERT_TRUE(hash.has_value());
  // Gives the second folder, `b`, a PIN so that the last case has one to remove. This has to
  // happen while saves still work.
  ASSERT_TRUE(store_->Update([&](config::Config& c) { c.folders->at(1).pin_hash = *hash; }).ok());
  const std::string new_dir = MakeDir("c");
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::string want_prefix;
  };
  const std::string save = "saveSettingsFailed: could not save settings: ";
  const std::string pin = "saveSettingsFailed: Could not save the folder PIN.";
  // All five requests are valid and would succeed with a working store, so the 500 comes from the
  // save. The reorder body becomes an array of two ids, as nlohmann makes an object just from a
  // list of pairs.
  const Case cases[] = {
      {"add", "POST", "/api/folders", json{{"path", new_dir}}.dump(), save},
      {"reorder", "PUT", "/api/folders/order", json{{"ids", {b, a}}}.dump(), save},
      {"remove", "DELETE", "/api/folders/" + a, "", save},
      {"set a PIN", "PUT", "/api/folders/" + a + "/pin", R"({"pin":"5678"})", pin},
      {"remove a PIN", "PUT", "/api/folders/" + b + "/pin", R"({"pin":""})", pin},
  };
  const std::string before = ConfigBytes();
  const auto folders_before = Folders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp;
    {
      // The block limits the blocked saves to the one request, and the response outlives it for
      // the checks.
      FailingSaves failing(*store_);
      resp = Call(c.method, c.target, c.body);
    }
    EXPECT_EQ(resp.status, 500) << resp.body;
    const std::string got = ErrorOf(resp);
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << got;
    // The add, reorder and remove routes append the cause to the message, so the text must be
    // longer than the prefix. The PIN route answers with a fixed sentence.
    if (c.want_prefix == save) {
      EXPECT_GT(got.size(), save.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(got, pin);
    }
    EXPECT_EQ(ConfigBytes(), before);
    // The file is unchanged after a failed save, and the list in memory must agree with it: a
    // change kept there would show here.
    auto folders = Folders();
    ASSERT_EQ(folders.size(), folders_before.size());
    for (size_t i = 0; i < folders.size(); ++i) {
      EXPECT_EQ(folders[i].id, folders_before[i].id);
      EXPECT_EQ(folders[i].pin_hash, folders_before[i].pin_hash);
    }
  }
  // The message for adding cannot be checked the same way, because the setup added two folders and
  // logged it.
  EXPECT_FALSE(Logged("shared folder removed"));
}

// ---- browsing ----

TEST_F(FolderTest, BrowseOffersVisibleSubdirectoriesSortedWithoutCase) {
  const std::string base = MakeDir("browse");
  MakeDir("browse/beta");
  MakeDir("browse/Alpha");
  MakeDir("browse/Gamma");
  MakeDir("browse/delta");
  MakeDir("browse/.hidden");
  MakeDir("browse/empty");
  MakeFile("browse/file.txt");
  MakeLink(dir_.Join("browse/beta"), "browse/link-to-dir");
  const std::string empty = base + "/empty";

  struct Case {
    const char* name;
    std::string query_path;
    std::string want_body;
  };
  // nlohmann's json writes members in alphabetical order, so name comes before path. The outer
  // object goes path, parent, dirs, which is not alphabetical, and is therefore put together by
  // hand below.
  auto entry = [&](const std::string& name) {
    return json{{"name", name}, {"path", base + "/" + name}}.dump();
  };
  // Sorted by bytes, Gamma would come before beta; without case it is last. The hidden directory,
  // the file and the link to a directory are left out.
  const std::string listing = "{\"path\":" + json(base).dump() +
                              ",\"parent\":" + json(dir_.Path()).dump() + ",\"dirs\":[" +
                              entry("Alpha") + "," + entry("beta") + "," + entry("delta") + "," +
                              entry("empty") + "," + entry("Gamma") + "]}\n";
  const Case cases[] = {
      {"clean path", base, listing},
      {"unclean path", base + "//./empty/..//", listing},
      {"an empty directory", empty,
       "{\"path\":" + json(empty).dump() + ",\"parent\":" + json(base).dump() + ",\"dirs\":[]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp = Call("GET", FSTarget(c.query_path));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(resp.body, c.want_body);
  }
}

TEST_F(FolderTest, BrowseTheRoot) {
  Response resp = Call("GET", FSTarget("/"));
  ASSERT_EQ(resp.status, 200) << resp.body;
  json body = Body(resp);
  EXPECT_EQ(body["path"], "/");
  // The root has nothing above it, which the answer shows as an empty parent.
  EXPECT_EQ(body["parent"], "");
  std::vector<std::string> names;
  for (const auto& d : body["dirs"]) {
    const std::string name = d["name"].get<std::string>();
    names.push_back(name);
    EXPECT_EQ(d["path"], "/" + name);
    EXPECT_NE(name[0], '.') << name;
    struct stat st {};
    // lstat looks at the entry itself. With stat, a link to a directory would pass as a directory.
    ASSERT_EQ(::lstat(("/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name << " is not a directory itself";
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "etc"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const auto& a, const auto& b) {
    return base::LowerUnicode(a) < base::LowerUnicode(b);
  }));
  // Everything visible that is a directory of its own is offered.
  int visible_dirs = 0;
  // What each name is differs between systems: /bin may be a directory or a link to usr/bin. Each
  // is looked up first, then expected in the list if it is a real directory and expected to be
  // absent otherwise.
  for (const char* top : {"etc", "usr", "tmp", "var", "bin", "lib"}) {
    struct stat st {};
    if (::lstat((std::string("/") + top).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ++visible_dirs;
      EXPECT_NE(std::find(names.begin(), names.end(), top), names.end()) << top;
    } else {
      EXPECT_EQ(std::find(names.begin(), names.end(), top), names.end()) << top;
    }
  }
  // Makes sure the loop above has tested at least one directory that must be offered.
  EXPECT_GT(visible_dirs, 0);
}

TEST_F(FolderTest, BrowseRefusesWhatCannotBeRead) {
  MakeFile("file.txt");
  // In the last case the text before the NUL is a readable directory, so cutting the path there
  // would give a listing in place of the 404.
  const std::string cases[] = {
      dir_.Join("file.txt"),
      dir_.Join("missing"),
      dir_.Join("missing/deeper"),
      dir_.Path() + std::string(1, '\0'),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    Response resp = Call("GET", FSTarget(path));
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(ErrorOf(resp), "folderReadFailed: cannot read directory");
  }
}

TEST_F(FolderTest, BrowseWithoutPathOffersTheStartingPoints) {
  MakeDir("home");
  MakeDir("media/usb");
  MakeDir("media/.Trashes");
  MakeFile("media/disk.img");
  MakeDir("mnt/b");
  MakeDir("mnt/a");
  MakeFile("not-a-root");
  const std::string home = dir_.Join("home");
  // Both functions are replaced before the first request, so the answer does not depend on the
  // home or the mounted disks of the machine.
  deps_.home_dir = [home] { return home; };
  deps_.mount_roots = [this] {
    // The list mixes usable roots with one that does not exist and one that is a file; those two
    // add nothing. The slash after "mnt" checks that the entries' paths do not get a double one.
    return std::vector<std::string>{dir_.Join("media"), dir_.Join("missing"),
                                    dir_.Join("not-a-root"), dir_.Join("mnt") + "/"};
  };
  auto entry = [](const std::string& name, const std::string& path) {
    return json{{"name", name}, {"path", path}}.dump();
  };
  // Home and "/" come first, then the roots in their given order, with the names sorted inside
  // each root. Unlike a normal listing, this one keeps hidden names and plain files, as .Trashes
  // and disk.img show.
  const std::string want =
      "{\"path\":\"\",\"parent\":\"\",\"dirs\":[" + entry("Home (~)", home) + "," +
      entry("/", "/") + "," + entry(".Trashes", dir_.Join("media/.Trashes")) + "," +
      entry("disk.img", dir_.Join("media/disk.img")) + "," + entry("usb", dir_.Join("media/usb")) +
      "," + entry("a", dir_.Join("mnt/a")) + "," + entry("b", dir_.Join("mnt/b")) + "]}\n";
  // A path that is absent and one that is empty ask for the same thing.
  for (const char* target : {"/api/fs", "/api/fs?path="}) {
    SCOPED_TRACE(target);
    Response resp = Call("GET", target);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, want);
  }
}

TEST(FolderRootsTest, BuildsTheStartingPoints) {
  using Names = std::vector<std::string>;
  // Stands in for the disk: root to names, deliberately unsorted. /run/media/ann can be read but
  // is empty, which is a different case from a root that is not in the map.
  const std::map<std::string, Names> disk = {
      {"/media/ann", {"Stick", ".hidden", "Backup"}},
      {"/mnt", {"nas"}},
      {"/run/media/ann", {}},
  };
  // The return type is spelled out because the two returns have different types, an error and a
  // list of names, and both convert to the Result.
  auto read = [&](const std::string& root) -> base::Result<Names> {
    auto it = disk.find(root);
    if (it == disk.end()) {
      return base::Fail(base::Error::Errno(ENOENT, "open " + root));
    }
    return it->second;
  };
  struct Case {
    const char* name;
    std::string home;
    std::vector<std::string> roots;
    std::vector<FSEntry> want;
  };
  // The names under /media/ann come out as .hidden, Backup, Stick, while the roots keep the order
  // they were given in. An empty home leaves out the home entry; "/" is there even without any
  // roots.
  const Case cases[] = {
      {"home known, names put in order",
       "/home/ann",
       {"/media/ann", "/run/media/ann", "/mnt"},
       {{"Home (~)", "/home/ann"},
        {"/", "/"},
        {".hidden", "/media/ann/.hidden"},
        {"Backup", "/media/ann/Backup"},
        {"Stick", "/media/ann/Stick"},
        {"nas", "/mnt/nas"}}},
      {"home unknown", "", {"/mnt"}, {{"/", "/"}, {"nas", "/mnt/nas"}}},
      {"unreadable roots add nothing",
       "/root",
       {"/missing", "/mnt", "/gone"},
       {{"Home (~)", "/root"}, {"/", "/"}, {"nas", "/mnt/nas"}}},
      {"no roots", "", {}, {{"/", "/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FSRoots(c.home, c.roots, read);
    // Stops the case on a different length, since the loop uses one index for both lists.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name) << i;
      EXPECT_EQ(got[i].path, c.want[i].path) << i;
    }
  }
}

TEST(FolderRootsTest, RemovableMediaRootsOfAUser) {
  EXPECT_EQ(RemovableMediaRoots("ann"),
            (std::vector<std::string>{"/media/ann", "/run/media/ann", "/mnt"}));
  // Without a user name the two per-user directories cannot be formed, so /mnt alone is left.
  EXPECT_EQ(RemovableMediaRoots(""), (std::vector<std::string>{"/mnt"}));
}

}  // namespace
}  // namespace lumadora::server
