#include "server/share_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "media/engine.h"
#include "server/share_fixture.h"
#include "testutil/testutil.h"

namespace lumadora::server {
namespace {

using nlohmann::json;

// Makes every open beneath a share walk the path itself while it lives.
class ScopedWalk {
 public:
  // False leaves the usual openat2 route in place, so a loop can use one object for both modes.
  // The destructor sets false rather than an earlier value, so an inner object also ends the
  // effect of an outer one.
  explicit ScopedWalk(bool walk) { ForceOpenBeneathWalkForTesting(walk); }
  ~ScopedWalk() { ForceOpenBeneathWalkForTesting(false); }
  // A copy would clear the switch when it died, while the first object was still meant to hold it.
  ScopedWalk(const ScopedWalk&) = delete;
  ScopedWalk& operator=(const ScopedWalk&) = delete;
};

TEST(SharePathTest, ShareRelativePath) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // Cleaning works on the text: a ".." removes the element before it and is dropped when none is
  // left. In a/b/../../../c the first two remove b and a, the third has nothing to remove, and c
  // remains. Backslashes count as slashes, "..." is an ordinary name, and hidden names pass
  // through because they are refused at a later step.
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"a/../..", ""},
      {"../..", ""},
      {"../../etc", "etc"},
      {"a\\b", "a/b"},
      {"..\\..\\x", "x"},
      {"//a///b//", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/../../../c", "c"},
      {"...", "..."},
      {".hidden/x", ".hidden/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ShareRelativePath(c.raw), c.want);
  }
}

// The opening primitive on a small tree, both through openat2 and through the walk that stands
// in for it where the kernel refuses the call: both must reach the same files and refuse the
// same paths with the same error numbers.
TEST(OpenBeneathTest, FollowsLinksOnlyWhileTheyStayBeneath) {
  testutil::TempDir dir;
  const std::string root = dir.Join("root");
  Mkdirs(root + "/a/b");
  Mkdirs(root + "/.private");
  testutil::WriteText(root + "/a/b/film.mkv", "film");
  testutil::WriteText(root + "/.private/film.mkv", "hidden");
  testutil::WriteText(dir.Join("outside.mkv"), "outside");
  ASSERT_EQ(::mkfifo((root + "/pipe.mkv").c_str(), 0644), 0);
  SymlinkTo("a/b", root + "/inlink");
  SymlinkTo("inlink", root + "/linktolink");
  SymlinkTo("../../a", root + "/a/b/back");
  SymlinkTo(dir.Path(), root + "/outlink");
  SymlinkTo("outlink", root + "/linktoout");
  SymlinkTo("../outside.mkv", root + "/uplink");
  SymlinkTo("../root/a/b", root + "/roundtrip");
  SymlinkTo("nowhere", root + "/broken");
  SymlinkTo("loop2", root + "/loop1");
  SymlinkTo("loop1", root + "/loop2");

  base::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_fd.valid());
  const std::string real_root = OpenedPath(root_fd.get());
  ASSERT_FALSE(real_root.empty());
  // Absolute links, as people make them by hand: by the folder's real place, or by another
  // name for it (`alias`, a link to the folder from outside).
  const std::string alias = dir.Join("alias");
  SymlinkTo(real_root, alias);
  Mkdirs(dir.Join("root2"));
  testutil::WriteText(dir.Join("root2/film.mkv"), "next door");
  SymlinkTo(real_root + "/a/b", root + "/absin");
  SymlinkTo(real_root + "/a/b/film.mkv", root + "/absfile");
  SymlinkTo(real_root, root + "/absroot");
  SymlinkTo("absin", root + "/reltoabs");
  SymlinkTo(real_root + "/inlink", root + "/abstorel");
  SymlinkTo(real_root + "/a/b", root + "/a/absbelow");
  SymlinkTo(alias + "/a/b", root + "/viaalias");
  SymlinkTo(real_root + "//./a/./b/", root + "/unclean");
  SymlinkTo(real_root + "/../" + base::BaseName(real_root) + "/a", root + "/outandback");
  SymlinkTo(real_root + "2", root + "/sibling");
  SymlinkTo(real_root + "/nowhere", root + "/absbroken");
  SymlinkTo(dir.Join("nowhere"), root + "/absbrokenout");
  SymlinkTo(real_root + "/absloop2", root + "/absloop1");
  SymlinkTo(real_root + "/absloop1", root + "/absloop2");
  const std::vector<std::string> places = {real_root, alias};

  struct Case {
    const char* name;
    std::string rel;
    int flags;
    int want_errno;         // 0 for success
    std::string want_real;  // relative to the root, for success
  };
  const Case cases[] = {
      {"the root itself", "", O_PATH, 0, "."},
      {"file", "a/b/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"inside link followed", "inlink/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"inside link at the end", "inlink", O_PATH, 0, "a/b"},
      {"link to a link inside", "linktolink/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"link whose dot dot stays inside", "a/b/back/b/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"dot dot back to the root", "a/..", O_PATH, 0, "."},
      {"hidden names are the caller's rule", ".private/film.mkv", O_PATH, 0, ".private/film.mkv"},
      {"read through an inside link", "inlink/film.mkv", O_RDONLY, 0, "a/b/film.mkv"},
      {"pipe opened without blocking", "pipe.mkv", O_RDONLY | O_NONBLOCK, 0, "pipe.mkv"},
      {"folder wanted, folder found", "inlink", O_RDONLY | O_DIRECTORY, 0, "a/b"},
      {"folder wanted, file found", "a/b/film.mkv", O_RDONLY | O_DIRECTORY, ENOTDIR, ""},
      {"folder wanted as a path, file found", "a/b/film.mkv", O_PATH | O_DIRECTORY, ENOTDIR, ""},
      {"absolute link out", "outlink", O_PATH, EXDEV, ""},
      {"through an absolute link out", "outlink/outside.mkv", O_PATH, EXDEV, ""},
      {"link to a link out", "linktoout/outside.mkv", O_PATH, EXDEV, ""},
      {"relative link upward", "uplink", O_PATH, EXDEV, ""},
      {"link that leaves and comes back", "roundtrip/film.mkv", O_PATH, EXDEV, ""},
      {"dot dot", "..", O_PATH, EXDEV, ""},
      {"dot dot below a folder", "a/../../outside.mkv", O_PATH, EXDEV, ""},
      {"absolute name", "/etc/passwd", O_PATH, EXDEV, ""},
      {"absolute name of the root", root, O_PATH, EXDEV, ""},
      {"NUL byte", std::string("a\0/b", 4), O_PATH, ENOENT, ""},
      {"missing", "nope.mkv", O_PATH, ENOENT, ""},
      {"broken link", "broken", O_PATH, ENOENT, ""},
      {"file in the middle", "a/b/film.mkv/x", O_PATH, ENOTDIR, ""},
      {"link loop", "loop1", O_PATH, ELOOP, ""},
      {"absolute link to a folder inside", "absin/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"absolute link at the end", "absin", O_PATH, 0, "a/b"},
      {"absolute link to a file", "absfile", O_RDONLY, 0, "a/b/film.mkv"},
      {"absolute link to the root", "absroot/a/b/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"relative link to an absolute one", "reltoabs/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"absolute link to a relative one", "abstorel/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"absolute link below a folder", "a/absbelow/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"dot dot after an absolute link", "a/absbelow/../b/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"absolute link by another name", "viaalias/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"absolute link written unclean", "unclean/film.mkv", O_PATH, 0, "a/b/film.mkv"},
      {"absolute link out and back", "outandback", O_PATH, EXDEV, ""},
      {"absolute link to a look-alike", "sibling/film.mkv", O_PATH, EXDEV, ""},
      {"broken absolute link inside", "absbroken", O_PATH, ENOENT, ""},
      {"broken absolute link outside", "absbrokenout", O_PATH, EXDEV, ""},
      {"absolute link loop", "absloop1", O_PATH, ELOOP, ""},
  };
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    ScopedWalk forced(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = OpenBeneath(root_fd.get(), c.rel, c.flags, places);
      if (c.want_errno != 0) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Errno(), c.want_errno) << got.error().Message();
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(OpenedPath(got->get()), base::JoinPath(real_root, c.want_real));
      EXPECT_NE(::fcntl(got->get(), F_GETFD) & FD_CLOEXEC, 0);
      if (c.flags == O_RDONLY) {
        char buf[16];
        EXPECT_EQ(::read(got->get(), buf, sizeof buf), 4);
      }
    }
    // Without the folder's places no absolute link can be told safe.
    auto bare = OpenBeneath(root_fd.get(), "absin/film.mkv", O_PATH);
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().Errno(), EXDEV);
  }
}

TEST(OpenBeneathTest, ReopenKeepsTheFileWhateverHappensToItsName) {
  testutil::TempDir dir;
  testutil::WriteText(dir.Join("film.mkv"), "film");
  testutil::WriteText(dir.Join("other.mkv"), "other");
  base::UniqueFd root_fd(::open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_fd.valid());
  auto path = OpenBeneath(root_fd.get(), "film.mkv", O_PATH);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // The name now stands for another file; the descriptor still stands for the first.
  ASSERT_EQ(::rename(dir.Join("other.mkv").c_str(), dir.Join("film.mkv").c_str()), 0);
  auto file = Reopen(path->get(), O_RDONLY);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  char buf[16];
  // The two files differ in length as well as content: "other" would give five bytes here.
  ASSERT_EQ(::read(file->get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "film");
  auto not_dir = Reopen(path->get(), O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().Errno(), ENOTDIR);
}

TEST(SharePathTest, CheckInsideShare) {
  struct Case {
    const char* name;
    const char* root;
    const char* real;
    const char* want_err;  // "" when inside
  };
  // The prefix must end at a path separator, so /srv/films2 is not inside /srv/films, while "/" as
  // root contains everything absolute. An empty root contains nothing. Hidden elements count only
  // below the root and give kNotFound rather than kPathEscapesShare, as if the file did not exist.
  const Case cases[] = {
      {"the root", "/srv/films", "/srv/films", ""},
      {"below", "/srv/films", "/srv/films/a/b.mkv", ""},
      {"the file system root as share", "/", "/srv/films", ""},
      {"next door with the same prefix", "/srv/films", "/srv/films2/b.mkv", kPathEscapesShare},
      {"above", "/srv/films", "/srv", kPathEscapesShare},
      {"elsewhere", "/srv/films", "/etc/passwd", kPathEscapesShare},
      {"relative", "/srv/films", "films/a.mkv", kPathEscapesShare},
      {"unknown root", "", "/srv/films", kPathEscapesShare},
      {"hidden folder", "/srv/films", "/srv/films/.private/a.mkv", kNotFound},
      {"hidden file", "/srv/films", "/srv/films/a/.b.mkv", kNotFound},
      {"hidden above the root counts not", "/srv/.films", "/srv/.films/a.mkv", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = CheckInsideShare(c.root, c.real);
    EXPECT_EQ(err.Message(), c.want_err);
  }
}

// A share with the media API served over it.
class ShareResolveTest : public testing::ShareFixture {};

TEST_F(ShareResolveTest, ResolveOutcomes) {
  File("a/b/film.mkv");
  File("etc/x.mkv");
  File(".private/film.mkv");
  SymlinkTo("a/b", share_ + "/inlink");
  SymlinkTo(outside_, share_ + "/outlink");
  SymlinkTo("nowhere", share_ + "/broken");
  SymlinkTo(".private", share_ + "/tohidden");
  struct Case {
    const char* name;
    std::string share;
    std::string raw;
    std::string want_err;  // "" for success
    std::string want_rel;
  };
  // The first NUL case has 17 bytes: 12 for a/b/film.mkv, the NUL, and ".srt". Cut at the NUL it
  // would name a real file, so kNotFound shows the whole string was judged. In the second, the
  // element holding the NUL is removed by the ".." after it, which leaves "a". A link that leaves
  // the share and a broken link give different errors here.
  const Case cases[] = {
      {"missing path is the root", share_, "", "", ""},
      {"slash is the root", share_, "/", "", ""},
      {"cannot rise above the root", share_, "../..", "", ""},
      {"rises to etc inside", share_, "../../etc", "", "etc"},
      {"backslashes", share_, "a\\b", "", "a/b"},
      {"file", share_, "a/b/film.mkv", "", "a/b/film.mkv"},
      {"link inside", share_, "inlink/film.mkv", "", "inlink/film.mkv"},
      {"link outside", share_, "outlink/secret.mkv", kPathEscapesShare, ""},
      {"link outside itself", share_, "outlink", kPathEscapesShare, ""},
      {"broken link", share_, "broken", kNotFound, ""},
      {"missing", share_, "nope.mkv", kNotFound, ""},
      {"hidden folder", share_, ".private/film.mkv", kNotFound, ""},
      {"link into a hidden folder", share_, "tohidden/film.mkv", kNotFound, ""},
      {"NUL byte", share_, std::string("a/b/film.mkv\0.srt", 17), kNotFound, ""},
      {"NUL element removed by dot dot", share_, std::string("x\0/../a", 7), "", "a"},
      {"unknown share", "", "a", kUnknownShare, ""},
      {"share root gone", dir_.Join("gone"), "", kShareRootUnavailable, ""},
  };
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    ScopedWalk forced(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = ResolveIn(config::Folder{kShareID, "Films", c.share, ""}, c.raw, nullptr);
      if (!c.want_err.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.want_err);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // Both rel and disk keep the name the client used, links included: inlink/film.mkv stays as
      // it is, while real holds the resolved place.
      EXPECT_EQ(got->rel, c.want_rel);
      EXPECT_EQ(got->disk, base::JoinPath(c.share, c.want_rel));
      // However it was found, the place answered is where the kernel has the open file, and
      // the information is that file's.
      EXPECT_EQ(got->real, OpenedPath(got->fd.get()));
      // RealShare() is used because real has its links resolved, and share_ may be spelled through
      // one.
      EXPECT_TRUE(base::IsWithin(RealShare(), got->real)) << got->real;
      struct stat st {};
      ASSERT_EQ(::fstat(got->fd.get(), &st), 0);
      EXPECT_EQ(got->info.st_ino, st.st_ino);
      EXPECT_EQ(got->info.st_mode, st.st_mode);
    }
  }
}

// Hostile paths from a real client. Whatever the request, nothing outside the share may be
// listed, probed or found, and the server must go on answering.
TEST_F(ShareResolveTest, HostilePathsStayInsideTheShare) {
  File("inside.mkv");
  // Gives the share an etc folder of its own, so /etc/passwd is looked up as etc/passwd in the
  // share, where only passwd.mkv exists.
  File("etc/passwd.mkv");
  SymlinkTo(outside_, share_ + "/out");
  SymlinkTo(outside_ + "/secret.mkv", share_ + "/out.mkv");
  SymlinkTo("out", share_ + "/out2");  // a link to a link that leaves
  SymlinkTo("../secret-top.mkv", share_ + "/up.mkv");
  std::string deep;
  // 3000 times two bytes makes a path of 6000, beyond the 4096 of PATH_MAX on Linux.
  for (int i = 0; i < 3000; ++i) {
    deep += "a/";
  }
  struct Case {
    const char* name;
    std::string path;  // already %-encoded
    int list_status;   // for /lm/list
    int meta_status;   // for /lm/meta
  };
  // A path made only of ".." becomes the share root: listing it works, and asking for its metadata
  // gives 500 because it is a folder. Decoding happens once, so %252e stays the literal text %2e
  // and is no dot; the overlong bytes are not dots or slashes either. The NUL in inside.mkv%00
  // belongs to an element that the next ".." removes, leaving secret-top.mkv, which the share does
  // not have.
  const Case cases[] = {
      {"dot dot", "..", 200, 500},
      {"dot dot twice", "../..", 200, 500},
      {"to a file above", "../secret-top.mkv", 404, 404},
      {"into the folder next door", "../outside/secret.mkv", 404, 404},
      {"encoded dots", "%2e%2e%2f%2e%2e%2fsecret-top.mkv", 404, 404},
      {"doubly encoded", "%252e%252e%252fsecret-top.mkv", 404, 404},
      {"encoded backslashes", "..%5c..%5coutside%5csecret.mkv", 404, 404},
      {"absolute", "/etc/passwd", 404, 404},
      {"absolute outside", dir_.Join("outside/secret.mkv"), 404, 404},
      {"NUL byte", "inside.mkv%00/../../../secret-top.mkv", 404, 404},
      {"NUL then dots", "%00../../secret-top.mkv", 404, 404},
      {"overlong dots", "%c0%ae%c0%ae/secret-top.mkv", 404, 404},
      {"overlong slash", "..%c0%af..%c0%afsecret-top.mkv", 404, 404},
      {"very long", deep + "x.mkv", 404, 404},
      {"link out", "out", 404, 404},
      {"through a link out", "out/secret.mkv", 404, 404},
      {"file link out", "out.mkv", 404, 404},
      {"link to a link out", "out2/secret.mkv", 404, 404},
      {"relative link up", "up.mkv", 404, 404},
      {"link out then up", "out/../outside/secret.mkv", 404, 404},
  };
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    ScopedWalk forced(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      for (const char* route : {"/lm/list", "/lm/meta"}) {
        SCOPED_TRACE(route);
        auto res = get(route, "path=" + c.path);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.status, std::string(route) == "/lm/list" ? c.list_status : c.meta_status)
            << res.body;
        // Many of the requested paths contain "secret" themselves, so this also requires that
        // error answers do not repeat the path.
        EXPECT_EQ(res.body.find("secret"), std::string::npos) << res.body;
      }
      // The status is left open, since for ".." this is a valid search of the whole share; what
      // matters is that no outside name turns up.
      auto found = get("/lm/search", "q=secret&recursive=1&path=" + c.path);
      EXPECT_EQ(found.body.find("secret.mkv"), std::string::npos) << found.body;
      EXPECT_EQ(found.body.find("secret-top"), std::string::npos) << found.body;
    }
  }
  // The root listing leaves out the links that leave the share.
  EXPECT_EQ(Names(GetJSON("/lm/list", "")), (std::vector<std::string>{"etc", "inside.mkv"}));
  EXPECT_EQ(get("/lm/list", "").status, 200);  // still serving
}

// A share whose folder is itself a link: its own link is resolved first, so the files inside
// are reachable, and links from inside to the link's real neighbours still leave the share.
TEST_F(ShareResolveTest, ShareFolderThatIsALink) {
  File("inside.mkv");
  SymlinkTo("../outside/secret.mkv", share_ + "/next.mkv");
  const std::string alias = dir_.Join("alias");
  SymlinkTo(share_, alias);
  SetShare(alias);
  EXPECT_EQ(Names(GetJSON("/lm/list", "")), std::vector<std::string>{"inside.mkv"});
  EXPECT_EQ(get("/lm/meta", "path=next.mkv").status, 404);
  EXPECT_EQ(Paths(GetJSON("/lm/search", "q=.mkv")), std::vector<std::string>{"inside.mkv"});
  auto r = ResolveIn(config::Folder{kShareID, "Films", alias, ""}, "inside.mkv", nullptr);
  ASSERT_TRUE(r.has_value());
  // The place on disk keeps the configured spelling, through the alias, although the files were
  // reached in the folder behind it.
  EXPECT_EQ(r->disk, alias + "/inside.mkv");
}

// renameat2 through its system call, which older C libraries do not wrap.
int ExchangeNames(const std::string& a, const std::string& b) {
  // RENAME_EXCHANGE swaps both names in one atomic step, so neither is ever missing in between,
  // and it can trade a folder for a link, which a plain rename cannot. Both names must exist.
  // Returns 0, or -1 with errno set.
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

// Exchanges two names again and again on its own thread until it goes.
class NameSwapper {
 public:
  NameSwapper(std::string a, std::string b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] { Run(); }) {}
  // The join has to come before the members go, as the thread uses them, and destroying a thread
  // that is still joinable ends the program.
  ~NameSwapper() {
    stop_.store(true);
    thread_.join();
  }
  // The running thread holds a pointer to this object, so it must stay where it was built.
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

  int Swaps() const { return swaps_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      if (ExchangeNames(a_, b_) == 0) {
        ++swaps_;
      }
    }
  }

  const std::string a_;
  const std::string b_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;  // last, so that it starts once the rest is ready
};

// A folder of the share is swapped, again and again, with a link to a folder outside it, while
// a client lists it, reads metadata in it and searches it. Whatever moment the swap hits,
// nothing from the outside folder may show and the prober may never be given a file outside
// the share; the server must go on answering.
TEST_F(ShareResolveTest, FolderSwappedForALinkOutNeverLeaks) {
  UseRecordingProber(R"({"format":{"duration":"1.0"},"streams":[]})");
  File("swap/inside-film.mp4");
  testutil::WriteText(outside_ + "/outside-secret.mp4", "outside");
  Mkdirs(outside_ + "/deeper");
  testutil::WriteText(outside_ + "/deeper/outside-secret-2.mp4", "outside");
  SymlinkTo("../outside", share_ + "/swap-other");
  const std::string swapped = share_ + "/swap";
  const std::string other = share_ + "/swap-other";
  // Two exchanges leave the names as they were. They show that the file system supports the call,
  // which Run() would not report, as it just leaves failures uncounted.
  ASSERT_EQ(ExchangeNames(swapped, other), 0) << std::strerror(errno);
  ASSERT_EQ(ExchangeNames(swapped, other), 0) << std::strerror(errno);

  int listed = 0;
  int swaps = 0;
  {
    NameSwapper swapper(swapped, other);
    // Whichever comes first ends the loop, 300 rounds or 20 seconds, so a slow machine does not
    // run on for long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
      // Every other round walks the path itself instead of using openat2.
      ScopedWalk forced(i % 2 == 1);
      struct Request {
        const char* route;
        const char* query;
      };
      const Request requests[] = {
          {"/lm/list", "path=swap"},
          {"/lm/meta", "path=swap/outside-secret.mp4"},
          {"/lm/meta", "path=swap/inside-film.mp4"},
          {"/lm/search", "q=mp4&recursive=1&path=swap"},
      };
      for (const Request& q : requests) {
        auto res = get(q.route, q.query);
        ASSERT_TRUE(res.ok) << q.route << " " << res.error;
        EXPECT_EQ(res.body.find("outside"), std::string::npos) << q.route << " " << res.body;
        // The share's own folder has no file of this name, so 404 is right whichever of the two
        // stands at "swap".
        if (std::string(q.query) == "path=swap/outside-secret.mp4") {
          EXPECT_EQ(res.status, 404) << res.body;
        }
        // A listing may fail while the link is in place. One that succeeds must show exactly the
        // inside file, so an empty or mixed answer is also wrong.
        if (std::string(q.route) == "/lm/list" && res.status == 200) {
          ++listed;
          EXPECT_EQ(Names(json::parse(res.body)), std::vector<std::string>{"inside-film.mp4"});
        }
      }
    }
    // Read while the swapper still exists. The end of this block joins its thread, so the checks
    // below see a tree that no longer changes.
    swaps = swapper.Swaps();
  }

  // Without at least one swap and one successful listing, the loop above would have proved
  // nothing.
  EXPECT_GT(swaps, 0);
  EXPECT_GT(listed, 0);
  // Every path the prober was given lies inside the share.
  const std::string real = RealShare();
  size_t start = 0;
  const std::string given = ProberRuns();
  while (start < given.size()) {
    size_t end = given.find('\n', start);
    // When the last line has no newline, end is npos and the length is huge, but substr stops at
    // the end of the text; start is then set to the size, which ends the loop.
    const std::string line = given.substr(start, end - start);
    EXPECT_TRUE(base::IsWithin(real, line)) << line;
    start = end == std::string::npos ? given.size() : end + 1;
  }
  EXPECT_EQ(given.find("outside"), std::string::npos) << given;
  EXPECT_EQ(get("/lm/list", "").status, 200);  // still serving
}

// Links of every shape, absolute ones among them, through every route that addresses a file:
// each route finds what a link inside the share leads to, and all of them refuse alike a link
// that leaves the share or leads nowhere.
TEST_F(ShareResolveTest, LinksAnswerAlikeOnEveryRoute) {
  UseRecordingProber(R"({"format":{"duration":"1.0"},"streams":[]})");
  File("Films/film.mp4", "film-bytes");
  File("Films/Sub/deep.mp4", "deep-bytes");
  const std::string real = RealShare();
  ASSERT_FALSE(real.empty());
  SymlinkTo(real + "/Films", share_ + "/AbsDir");
  SymlinkTo("Films", share_ + "/RelDir");
  SymlinkTo(real + "/Films/film.mp4", share_ + "/AbsFile.mp4");
  SymlinkTo("Films/film.mp4", share_ + "/RelFile.mp4");
  SymlinkTo("AbsFile.mp4", share_ + "/Chain.mp4");
  SymlinkTo(real + "/RelDir", share_ + "/AbsChain");
  SymlinkTo(real + "/Films/film.mp4", share_ + "/Films/Sub/AbsUp.mp4");
  SymlinkTo("../film.mp4", share_ + "/Films/Sub/RelUp.mp4");
  SymlinkTo(outside_, share_ + "/OutAbs");
  SymlinkTo(outside_ + "/secret.mkv", share_ + "/OutAbs.mp4");
  SymlinkTo("../outside/secret.mkv", share_ + "/OutRel.mp4");
  SymlinkTo(real + "/missing.mp4", share_ + "/BrokenAbs.mp4");
  SymlinkTo("missing.mp4", share_ + "/BrokenRel.mp4");
  SymlinkTo(dir_.Join("missing"), share_ + "/BrokenOutAbs");

  struct Case {
    const char* path;
    bool dir;
    std::string want_err;   // "" when the link leads to a file or folder inside
    std::string want_body;  // a file's bytes, or the first name a folder lists
  };
  const Case cases[] = {
      {"AbsDir", true, "", "Sub"},
      {"RelDir", true, "", "Sub"},
      {"AbsChain", true, "", "Sub"},
      {"AbsDir/Sub", true, "", "AbsUp.mp4"},
      {"AbsFile.mp4", false, "", "film-bytes"},
      {"RelFile.mp4", false, "", "film-bytes"},
      {"Chain.mp4", false, "", "film-bytes"},
      {"AbsDir/Sub/deep.mp4", false, "", "deep-bytes"},
      {"Films/Sub/AbsUp.mp4", false, "", "film-bytes"},
      {"Films/Sub/RelUp.mp4", false, "", "film-bytes"},
      {"AbsChain/Sub/AbsUp.mp4", false, "", "film-bytes"},
      {"OutAbs", true, kPathEscapesShare, ""},
      {"OutAbs/secret.mkv", false, kPathEscapesShare, ""},
      {"OutAbs.mp4", false, kPathEscapesShare, ""},
      {"OutRel.mp4", false, kPathEscapesShare, ""},
      {"BrokenAbs.mp4", false, kNotFound, ""},
      {"BrokenRel.mp4", false, kNotFound, ""},
      {"BrokenOutAbs", true, kPathEscapesShare, ""},
  };
  // The routes that address a file, with the status each answers a path that does not resolve.
  struct Route {
    const char* route;
    const char* extra;
    int refused;
  };
  const Route file_routes[] = {
      {"/lm/meta", "", 404},
      {"/lm/stream", "", 404},
      {"/lm/thumb", "", 404},
      {"/lm/hls/start", "", 404},
      {"/lm/subtitle/index", "&track=0", 400},
  };
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    ScopedWalk forced(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const std::string query = std::string("path=") + c.path;
      if (c.dir) {
        auto listed = get("/lm/list", query);
        auto found = get("/lm/search", "q=mp4&recursive=1&" + query);
        if (c.want_err.empty()) {
          ASSERT_EQ(listed.status, 200) << listed.body;
          ASSERT_FALSE(Names(json::parse(listed.body)).empty());
          EXPECT_EQ(Names(json::parse(listed.body)).front(), c.want_body);
          EXPECT_EQ(found.status, 200) << found.body;
          EXPECT_NE(found.body.find(".mp4"), std::string::npos) << found.body;
        } else {
          EXPECT_EQ(listed.status, 404);
          EXPECT_EQ(ErrorOf(listed), c.want_err);
          EXPECT_EQ(found.status, 404);
          EXPECT_EQ(ErrorOf(found), "cannot read directory");
        }
        continue;
      }
      if (c.want_err.empty()) {
        auto streamed = get("/lm/stream", query);
        EXPECT_EQ(streamed.status, 200);
        EXPECT_EQ(streamed.body, c.want_body);
        EXPECT_EQ(get("/lm/meta", query).status, 200);
        continue;
      }
      for (const Route& route : file_routes) {
        SCOPED_TRACE(route.route);
        auto res = get(route.route, query + route.extra);
        EXPECT_EQ(res.status, route.refused) << res.body;
        EXPECT_EQ(ErrorOf(res), c.want_err);
      }
    }
  }
  // The root lists the links that stay inside, folders first, and none of those that leave or
  // lead nowhere.
  EXPECT_EQ(Names(GetJSON("/lm/list", "")),
            (std::vector<std::string>{"AbsChain", "AbsDir", "Films", "RelDir", "AbsFile.mp4",
                                      "Chain.mp4", "RelFile.mp4"}));
  // The prober only ever saw the file inside.
  const std::string given = ProberRuns();
  EXPECT_NE(given.find(real + "/Films/"), std::string::npos) << given;
  EXPECT_EQ(given.find("outside"), std::string::npos) << given;
}

// An absolute link is flipped, again and again, between a folder of the share and a folder
// outside it while a client lists through it, reads metadata through it and searches it: the
// outside folder never shows, the prober is never given a file outside the share.
TEST_F(ShareResolveTest, AbsoluteLinkFlippedInAndOutNeverLeaks) {
  UseRecordingProber(R"({"format":{"duration":"1.0"},"streams":[]})");
  File("Films/inside-film.mp4");
  testutil::WriteText(outside_ + "/outside-secret.mp4", "outside");
  const std::string real = RealShare();
  SymlinkTo(real + "/Films", share_ + "/flip");
  SymlinkTo(outside_, share_ + "/flip-other");

  int listed = 0;
  int swaps = 0;
  {
    NameSwapper swapper(share_ + "/flip", share_ + "/flip-other");
    // About 20 s of rounds, and on a machine too busy for one listing through the folder
    // inside in that time, more rounds until there is one (ending well before the test's own
    // time limit of 5 minutes, so that a failure is reported as one).
    const auto start = std::chrono::steady_clock::now();
    auto more = [&](int i) {
      const auto now = std::chrono::steady_clock::now();
      return (i < 300 && now < start + std::chrono::seconds(20)) ||
             (listed == 0 && now < start + std::chrono::minutes(4));
    };
    for (int i = 0; more(i); ++i) {
      ScopedWalk forced(i % 2 == 1);
      for (const char* query :
           {"path=flip", "path=flip/outside-secret.mp4", "path=flip/inside-film.mp4"}) {
        for (const char* route : {"/lm/list", "/lm/meta", "/lm/stream"}) {
          auto res = get(route, query);
          ASSERT_TRUE(res.ok) << route << " " << res.error;
          EXPECT_EQ(res.body.find("outside"), std::string::npos) << route << " " << res.body;
          if (std::string(route) == "/lm/list" && res.status == 200) {
            ++listed;
            EXPECT_EQ(Names(json::parse(res.body)), std::vector<std::string>{"inside-film.mp4"});
          }
        }
      }
      auto found = get("/lm/search", "q=mp4&recursive=1&path=flip");
      EXPECT_EQ(found.body.find("outside"), std::string::npos) << found.body;
    }
    swaps = swapper.Swaps();
  }
  EXPECT_GT(swaps, 0);
  EXPECT_GT(listed, 0);
  const std::string given = ProberRuns();
  EXPECT_EQ(given.find("outside"), std::string::npos) << given;
}

}  // namespace
}  // namespace lumadora::server
