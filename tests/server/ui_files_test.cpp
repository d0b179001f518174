/*
 * Builds trees of web app files in memory and checks what UIFiles stores, what UIHandler sends for
 * them and what both refuse. Most tests share kEntries, a small tree whose expected bytes are held
 * in named strings, so one value serves as input and as answer. The handler is tested through real
 * HTTP exchanges with a TestServer, while the storage tests read the descriptors behind the files
 * directly. The last test swaps the small tree for the table compiled into the program, compares
 * it with the build directory and then feeds it through the same UIFiles::New.
 */
#include "server/ui_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "http/http_testing.h"
#include "testutil/testutil.h"
#include "webui/files.h"

namespace lumadora::server {
namespace {

using http::testing::Req;
using http::testing::RoundTrip;
using http::testing::TestServer;

// Expected for files found under assets/. The index sent in place of a missing asset must get
// kNoCache instead: under kForever a browser would keep the page under the script's URL for a
// year.
constexpr const char* kForever = "public, max-age=31536000, immutable";
constexpr const char* kNoCache = "no-cache";
constexpr const char* kHTML = "text/html; charset=utf-8";

// Every byte value, NUL first, twice over: what a font or a picture may hold.
std::string AllBytes() {
  std::string out;
  for (int round = 0; round < 2; ++round) {
    for (int b = 0; b < 256; ++b) {
      // The byte at offset i is i % 256, so a slice over the middle, such as 254 to 257, reads FE
      // FF 00 01 and crosses a NUL.
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

// These strings stand before kEntries because namespace-scope variables with run-time
// initialisation in one file are set up in order of definition, and kEntries reads them.
const std::string kIndex = "<!doctype html><title>t</title><p>the app starts here</p>\n";
const std::string kAppJS = "console.log('app');\n";
const std::string kFont = AllBytes();
// The explicit length keeps all eight leading bytes. Built from the bare literal, the string would
// end at the first NUL and be empty.
const std::string kIcon = std::string("\0\0\1\0\1\0\x10\x10", 8) + "icon";

// A web app as a build leaves it, with a binary font and an empty file.
const std::vector<UIFileEntry> kEntries = {
    {"index.html", kIndex},       {"assets/app.js", kAppJS},
    {"assets/font.woff2", kFont}, {"assets/LOGO.SVG", "<svg/>"},
    {"assets/data.bin", "raw"},   {"favicon.ico", kIcon},
    {"robots.txt", ""},
};

// Records a failure and returns null when the tree cannot be built, so callers must test the
// result before using it. The ASSERT macros return without a value and cannot be used in a
// function that returns one.
std::shared_ptr<const UIFiles> MustBuild(std::span<const UIFileEntry> entries) {
  auto files = UIFiles::New(entries);
  EXPECT_TRUE(files.has_value()) << files.error().Message();
  return files.value_or(nullptr);
}

class UIHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = MustBuild(kEntries);
    ASSERT_NE(files_, nullptr);
    server_ = std::make_unique<TestServer>(UIHandler(files_));
  }

  // Declared before server_, so that destruction, which runs in reverse order, takes the server
  // down while the fixture still holds the files.
  std::shared_ptr<const UIFiles> files_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(UIHandlerTest, AnswersFilesAndTheIndexForEverythingElse) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // for HEAD: the body a GET would get
    const char* cache;
    const char* type;
    // Empty where the whole file is sent; a 206 row states first byte, last byte and total, both
    // ends inclusive.
    std::string content_range;
  };

  // The index is 58 bytes long, so its "bytes=-10" row expects "bytes 48-57/58". In the font row,
  // 254-257 is four bytes out of 512.
  const Case cases[] = {
      {"root", Req("GET", "/"), 200, kIndex, kNoCache, kHTML, ""},
      {"index by name", Req("GET", "/index.html"), 200, kIndex, kNoCache, kHTML, ""},
      {"unknown file", Req("GET", "/nope"), 200, kIndex, kNoCache, kHTML, ""},
      {"page of the app's own routing", Req("GET", "/settings/deep/link"), 200, kIndex, kNoCache,
       kHTML, ""},
      {"asset", Req("GET", "/assets/app.js"), 200, kAppJS, kForever,
       "text/javascript; charset=utf-8", ""},
      {"escaped name of an asset", Req("GET", "/assets/app%2Ejs"), 200, kAppJS, kForever,
       "text/javascript; charset=utf-8", ""},
      {"binary asset", Req("GET", "/assets/font.woff2"), 200, kFont, kForever, "font/woff2", ""},
      {"upper-case extension", Req("GET", "/assets/LOGO.SVG"), 200, "<svg/>", kForever,
       "image/svg+xml", ""},
      {"unknown extension", Req("GET", "/assets/data.bin"), 200, "raw", kForever,
       "application/octet-stream", ""},
      {"missing asset", Req("GET", "/assets/missing.js"), 200, kIndex, kNoCache, kHTML, ""},
      {"directory name", Req("GET", "/assets"), 200, kIndex, kNoCache, kHTML, ""},
      {"directory with a slash", Req("GET", "/assets/"), 200, kIndex, kNoCache, kHTML, ""},
      {"file outside assets", Req("GET", "/favicon.ico"), 200, kIcon, kNoCache, "image/x-icon", ""},
      {"empty file", Req("GET", "/robots.txt"), 200, "", kNoCache, "text/plain; charset=utf-8", ""},
      {"range of a binary asset", Req("GET", "/assets/font.woff2", "Range: bytes=254-257\r\n"), 206,
       kFont.substr(254, 4), kForever, "font/woff2", "bytes 254-257/512"},
      {"range of the index under another path", Req("GET", "/settings/x", "Range: bytes=-10\r\n"),
       206, kIndex.substr(kIndex.size() - 10), kNoCache, kHTML,
       "bytes " + std::to_string(kIndex.size() - 10) + "-" + std::to_string(kIndex.size() - 1) +
           "/" + std::to_string(kIndex.size())},
      // Without a modification time a date condition cannot find the file unchanged.
      {"If-Modified-Since in the future",
       Req("GET", "/assets/app.js", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"), 200,
       kAppJS, kForever, "text/javascript; charset=utf-8", ""},
      {"HEAD of an asset", Req("HEAD", "/assets/app.js"), 200, kAppJS, kForever,
       "text/javascript; charset=utf-8", ""},
      {"HEAD of an unknown path", Req("HEAD", "/settings"), 200, kIndex, kNoCache, kHTML, ""},
      {"POST to the root", Req("POST", "/", "Content-Length: 2\r\n") + "{}", 200, kIndex, kNoCache,
       kHTML, ""},
      {"DELETE of an unknown path", Req("DELETE", "/settings/x"), 200, kIndex, kNoCache, kHTML, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A HEAD answer announces a Content-Length but sends no body, so RoundTrip has to be told
    // which kind of answer it reads.
    bool head = c.request.starts_with("HEAD ");
    auto res = RoundTrip(server_->Port(), c.request, head);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, head ? "" : c.body);
    // Taken from c.body even for HEAD: for /assets/app.js the body must be empty while the length
    // is still 20. For a range it is the length of the part, 4 for the font, not of the file.
    EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(res.header.Get("Content-Range"), c.content_range);
    EXPECT_EQ(res.header.Get("Cache-Control"), c.cache);
    EXPECT_EQ(res.header.Get("Content-Type"), c.type);
    EXPECT_EQ(res.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header.Get("X-Frame-Options"), "DENY");
    // Assets are expected to carry the index's policy too, not one computed from their own bytes.
    EXPECT_EQ(res.header.Get("Content-Security-Policy"), UIContentSecurityPolicy(kIndex));
    EXPECT_FALSE(res.header.Has("Last-Modified"));
  }
}

// The policy allows the page's script files and exactly its own inline scripts, by their
// hashes, and no page may frame it.
TEST(UIFilesTest, PolicyAllowsExactlyThePagesOwnInlineScripts) {
  // The sources expected for a script holding alert(1) and for an empty one. A hash covers exactly
  // the text between the tags, so a single added space would change it.
  const std::string alert_hash = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";
  const std::string empty_hash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
  struct Case {
    const char* name;
    std::string html;
    std::string scripts;  // the script-src directive's sources
  };
  // Hashes follow 'self' in the order the scripts stand in the page. A script with a src adds
  // none, and neither does one that is never closed.
  const Case cases[] = {
      {"no script", "<html><body></body></html>", "'self'"},
      {"a script file", R"(<script type="module" src="/assets/a.js"></script>)", "'self'"},
      {"an inline script", "<script>alert(1)</script>", "'self' " + alert_hash},
      {"inline scripts beside a file",
       R"(<script>alert(1)</script><script src="/x.js"></script><script></script>)",
       "'self' " + alert_hash + " " + empty_hash},
      {"an unclosed script", "<script>alert(1)", "'self'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string policy = UIContentSecurityPolicy(c.html);
    // The semicolons on both sides pin the complete source list. With "'self'" expected, a policy
    // that went on with a hash or any other source would not match.
    EXPECT_NE(policy.find("; script-src " + c.scripts + "; "), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
  }
}

// Find takes names exactly as they were given to New: no leading slash, no change of case, no
// fallback to the index. The fallback seen over HTTP is therefore the handler's work.
TEST(UIFilesTest, FindsFilesOnlyByTheirFullName) {
  auto files = MustBuild(kEntries);
  ASSERT_NE(files, nullptr);
  struct Case {
    const char* path;
    const std::string* want;  // nullptr: not found
  };
  const Case cases[] = {
      {"index.html", &kIndex}, {"assets/font.woff2", &kFont}, {"", nullptr},
      {"assets", nullptr},     {"assets/", nullptr},          {"/index.html", nullptr},
      {"INDEX.HTML", nullptr}, {"assets/app.js/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const UIFiles::File* f = files->Find(c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->size, static_cast<int64_t>(c.want->size()));
    std::string got(c.want->size(), '\xff');
    // Reading at an explicit offset leaves the descriptor's own position alone, so the check does
    // not depend on earlier reads.
    ASSERT_EQ(::pread(f->fd.get(), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, *c.want);
  }
  // Compares addresses: Index() must refer to the stored entry itself, not to a copy.
  EXPECT_EQ(&files->Index(), files->Find("index.html"));
}

TEST(UIFilesTest, FilesAreSealedAgainstChanges) {
  auto files = MustBuild(kEntries);
  ASSERT_NE(files, nullptr);
  // The descriptor belongs to the tree, so files has to stay alive while fd is used.
  int fd = files->Index().fd.get();
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
  // EPERM is what a seal answers. A descriptor merely opened for reading would fail the write with
  // EBADF, so the error code tells the two apart.
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::ftruncate(fd, 0), 0);
  EXPECT_EQ(errno, EPERM);
  // Close-on-exec keeps the descriptor out of programs this process starts.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(UIFilesTest, RefusesMalformedTrees) {
  struct Case {
    const char* name;
    std::vector<UIFileEntry> entries;
    const char* error;
  };
  // The last three trees have a valid index, so the error can only come from the other entry. A
  // file named app/index.html does not count as the index.
  const Case cases[] = {
      {"no files", {}, "embedded settings UI has no index.html"},
      {"no index", {{"assets/app.js", kAppJS}}, "embedded settings UI has no index.html"},
      {"index only below a folder",
       {{"app/index.html", kIndex}},
       "embedded settings UI has no index.html"},
      {"empty name",
       {{"index.html", kIndex}, {"", "x"}},
       "embedded settings UI: invalid file name \"\""},
      {"absolute name",
       {{"index.html", kIndex}, {"/etc/passwd", "x"}},
       "embedded settings UI: invalid file name \"/etc/passwd\""},
      {"duplicate",
       {{"index.html", kIndex}, {"index.html", "other"}},
       "embedded settings UI: duplicate file \"index.html\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = UIFiles::New(c.entries);
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().Message(), c.error);
  }
}

// Builds a tree with the descriptor limit at the lowest free descriptor, prints the error to
// standard error and exits 0 when building failed.
[[noreturn]] void BuildWithoutFreeDescriptors() {
  // A first build that succeeds and one that fails run the same code with descriptors to
  // spare: the undefined-behaviour checker checks each type once, through a pipe, which it
  // could not make below.
  if (!UIFiles::New(kEntries) || UIFiles::New({})) {
    std::cerr << "cannot build with descriptors to spare";
    std::_Exit(2);
  }
  // dup returns the lowest free number, and closing it frees that number again. The limit is one
  // above the highest number allowed: with 0, 1 and 2 open, dup gives 3, and a limit of 3 leaves
  // nothing to hand out, while descriptors already open, standard error among them, keep working.
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  struct rlimit limit = {static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
  if (lowest_free < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::cerr << "cannot lower the descriptor limit";
    std::_Exit(2);
  }
  auto files = UIFiles::New(kEntries);
  std::cerr << (files ? std::string("built") : files.error().Message());
  // Status 0 stands for the expected failure, 1 for a tree that was built after all and 2 for a
  // setup that did not work. _Exit skips destructors and exit handlers; the message is already out
  // because cerr is unbuffered.
  std::_Exit(files ? 1 : 0);
}

// Without a free descriptor no memory file can be made; the tree says so instead of serving
// nothing. Runs in a child process so that the lowered limit stays there.
TEST(UIFilesDeathTest, FailsWhenNoDescriptorCanBeMade) {
  // In this style the child runs the test program afresh up to this statement instead of
  // continuing from a plain fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BuildWithoutFreeDescriptors(), ::testing::ExitedWithCode(0),
              "embedded settings UI: memory file for \"index.html\": memfd_create: Too many open "
              "files");
}

// The table this build carries holds exactly the files of the web app's build output.
TEST(EmbeddedUITest, TableHoldsTheBuiltWebApp) {
  namespace fs = std::filesystem;
  const fs::path dist = LUMADORA_WEB_DIST_DIR;
  std::map<std::string, std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) {
      // Keys are relative with forward slashes, such as assets/app.js, the form the embedded table
      // must use for the comparison below to hold.
      on_disk[entry.path().lexically_relative(dist).generic_string()] =
          testutil::ReadText(entry.path().string());
    }
  }
  // The page's shape: one script and one stylesheet named by their content, the font in its
  // seven subsets, the icon.
  ASSERT_TRUE(on_disk.contains("index.html"));
  EXPECT_TRUE(on_disk.contains("favicon.png"));
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
  std::vector<std::string> fonts;
  const re2::RE2 script(R"(assets/index-[A-Za-z0-9_-]+\.js)");
  const re2::RE2 style(R"(assets/index-[A-Za-z0-9_-]+\.css)");
  // The group captures the subset: assets/inter-latin-ext-wght-normal-Ab1.woff2 yields
  // "latin-ext".
  const re2::RE2 font(R"(assets/inter-([a-z-]+)-wght-normal-[A-Za-z0-9_-]+\.woff2)");
  // A path that fits no pattern is passed over here; the comparison with the embedded table still
  // covers it.
  for (const auto& [path, bytes] : on_disk) {
    std::string subset;
    if (re2::RE2::FullMatch(path, script)) {
      scripts.push_back(path);
    } else if (re2::RE2::FullMatch(path, style)) {
      styles.push_back(path);
    } else if (re2::RE2::FullMatch(path, font, &subset)) {
      fonts.push_back(subset);
    }
  }
  EXPECT_EQ(scripts.size(), 1U);
  EXPECT_EQ(styles.size(), 1U);
  // The map's path order is not the order of the subsets: "cyrillic-ext-wght" sorts before
  // "cyrillic-wght", yet "cyrillic" sorts before "cyrillic-ext".
  std::sort(fonts.begin(), fonts.end());
  EXPECT_EQ(fonts, (std::vector<std::string>{"cyrillic", "cyrillic-ext", "greek", "greek-ext",
                                             "latin", "latin-ext", "vietnamese"}));
  for (const auto& asset : scripts) {
    // The index is known to be in the map by now, so operator[] cannot add an empty entry that
    // would upset the later comparison.
    EXPECT_NE(on_disk["index.html"].find("src=\"/" + asset + "\""), std::string::npos) << asset;
  }
  for (const auto& asset : styles) {
    EXPECT_NE(on_disk["index.html"].find("href=\"/" + asset + "\""), std::string::npos) << asset;
  }

  std::map<std::string, std::string> embedded;
  std::vector<UIFileEntry> entries;
  for (size_t i = 0; i < webui::kFileCount; ++i) {
    const webui::EmbeddedFile& f = webui::kFiles[i];
    // The length comes from the table, so NUL bytes in fonts and pictures do not cut the data
    // short.
    std::string_view data(reinterpret_cast<const char*>(f.data), f.size);
    embedded[f.path] = std::string(data);
    entries.push_back({f.path, data});
  }
  // Comparing whole maps catches missing files, extra files and changed bytes at once.
  EXPECT_EQ(embedded, on_disk);

  // A path listed twice would collapse into one key in the map above, but entries keeps both and
  // New refuses duplicates.
  auto files = UIFiles::New(entries);
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  EXPECT_EQ((*files)->Index().size, static_cast<int64_t>(on_disk["index.html"].size()));
}

}  // namespace
}  // namespace lumadora::server
