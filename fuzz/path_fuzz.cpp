// Client-named paths and queries over arbitrary text.
//
// Checked: query parsing and escaping round-trip; path cleaning is idempotent and keeps a path
// rooted or relative; a share-relative path is clean, relative and free of "." and ".."; the
// router's redirect for an unclean path leads to a path it serves without another redirect; and
// resolving the text inside a small share with links in and out never reaches outside it, the
// same way through openat2 and through the element-by-element walk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "config/config.h"
#include "fuzz/fuzz_support.h"
#include "http/recorder.h"
#include "http/request.h"
#include "http/router.h"
#include "http/url.h"
#include "server/share_path.h"

namespace base = lumadora::base;
namespace http = lumadora::http;
namespace server = lumadora::server;

namespace {

void CheckQuery(std::string_view text) {
  const http::Values v = http::ParseQuery(text);
  const std::string encoded = v.Encode();
  bool ok = false;
  const http::Values again = http::ParseQuery(encoded, &ok);
  FUZZ_CHECK_TEXT(ok && again.Encode() == encoded, text, again.Encode());

  FUZZ_CHECK_TEXT(http::QueryUnescape(http::QueryEscape(text)) == std::string(text), text,
                  http::QueryEscape(text));
  FUZZ_CHECK_TEXT(http::PathUnescape(http::PathEscape(text)) == std::string(text), text,
                  http::PathEscape(text));
  if (auto decoded = http::PathUnescape(text)) {
    FUZZ_CHECK(http::PathUnescape(http::PathEscape(*decoded)) == *decoded);
  }
}

void CheckClean(std::string_view text) {
  const std::string clean = base::CleanPath(text);
  FUZZ_CHECK_TEXT(!clean.empty(), text, clean);
  FUZZ_CHECK_TEXT(base::CleanPath(clean) == clean, text, clean);
  FUZZ_CHECK_TEXT(base::IsAbs(clean) == base::IsAbs(text), text, clean);
  if (base::IsAbs(clean)) {
    for (const std::string& e : base::PathElements(clean)) {
      FUZZ_CHECK_TEXT(e != ".." && e != ".", text, clean);
    }
  }
}

void CheckShareRelative(std::string_view text) {
  const std::string rel = server::ShareRelativePath(text);
  FUZZ_CHECK_TEXT(rel.empty() || (rel.front() != '/' && rel.back() != '/'), text, rel);
  FUZZ_CHECK_TEXT(rel.find('\\') == std::string::npos, text, rel);
  FUZZ_CHECK_TEXT(rel.find("//") == std::string::npos, text, rel);
  bool hidden = false;
  for (const std::string& e : base::PathElements(rel)) {
    FUZZ_CHECK_TEXT(e != "." && e != "..", text, rel);
    hidden = hidden || e.front() == '.';
  }
  FUZZ_CHECK_TEXT(server::HasHiddenElement(rel) == hidden, text, rel);
  FUZZ_CHECK_TEXT(server::ShareRelativePath(rel) == rel, text, rel);
}

const http::Router& TestRouter() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    auto ok = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); };
    FUZZ_CHECK(r->Handle("GET /lm/items/{id}", ok).ok());
    FUZZ_CHECK(r->Handle("GET /lm/items/{id}/thumb", ok).ok());
    FUZZ_CHECK(r->Handle("POST /lm/items", ok).ok());
    FUZZ_CHECK(r->Handle("/lm/any", ok).ok());
    return r;
  }();
  return *router;
}

// The status the router gives a GET of `target`, and its Location; 0 when the target is not a
// valid request target.
int Route(const std::string& target, std::string* location) {
  auto req = http::Request::New("GET", target);
  if (!req) {
    return 0;
  }
  http::ResponseRecorder rec;
  const bool handled = TestRouter().ServeHTTP(rec, *req);
  if (handled && req->Pattern() == "GET /lm/items/{id}") {
    FUZZ_CHECK_TEXT(!req->PathValue("id").empty(), target, req->Path());
  }
  *location = rec.SentHeader().Get("Location");
  return rec.Code();
}

void CheckRouter(std::string_view text) {
  const std::string target =
      !text.empty() && text.front() == '/' ? std::string(text) : "/" + std::string(text);
  std::string location;
  if (Route(target, &location) != 301) {
    return;
  }
  std::string again;
  const int code = Route(location, &again);
  FUZZ_CHECK_TEXT(code != 0 && code != 301, target, location);
}

// A share with files, a hidden folder and links that stay inside or lead out, made once in a
// temporary folder that goes when the process ends.
struct Share {
  std::string top;
  lumadora::config::Folder folder;
};

const Share& TestShare() {
  static const Share* share = [] {
    char tmpl[] = "/tmp/lumadora-path-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
    auto* s = new Share{tmpl, {"a1b2c3d4", "Films", std::string(tmpl) + "/root", ""}};
    const std::string root = s->folder.path;
    std::filesystem::create_directories(root + "/a/b");
    std::filesystem::create_directories(root + "/.private");
    for (const std::string& f :
         {root + "/a/b/film.mkv", root + "/.private/film.mkv", s->top + "/outside.mkv"}) {
      FUZZ_CHECK(base::UniqueFd(::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)).valid());
    }
    const std::pair<std::string, std::string> links[] = {
        {"a/b", "inlink"},        {"../../a", "a/b/back"},
        {s->top, "outlink"},      {"../outside.mkv", "uplink"},
        {".private", "tohidden"}, {"loop2", "loop1"},
        {"loop1", "loop2"},       {"nowhere", "broken"}};
    for (const auto& [to, at] : links) {
      FUZZ_CHECK(::symlink(to.c_str(), (root + "/" + at).c_str()) == 0);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TestShare().top, ec);
    });
    return s;
  }();
  return *share;
}

void CheckResolve(std::string_view text) {
  const Share& share = TestShare();
  auto resolve = [&](bool walk) {
    server::ForceOpenBeneathWalkForTesting(walk);
    auto got = server::ResolveIn(share.folder, text, nullptr);
    server::ForceOpenBeneathWalkForTesting(false);
    return got;
  };
  auto kernel = resolve(false);
  auto walked = resolve(true);
  FUZZ_CHECK_TEXT(kernel.has_value() == walked.has_value(), text,
                  kernel ? walked.error().Message() : kernel.error().Message());
  if (!kernel) {
    FUZZ_CHECK_TEXT(kernel.error().Message() == walked.error().Message(), text,
                    kernel.error().Message() + " / " + walked.error().Message());
    return;
  }
  FUZZ_CHECK_TEXT(kernel->real == walked->real, text, kernel->real + " / " + walked->real);
  FUZZ_CHECK_TEXT(base::IsWithin(kernel->real_root, kernel->real), text, kernel->real);
  FUZZ_CHECK_TEXT(server::OpenedPath(kernel->fd.get()) == kernel->real, text, kernel->real);
  FUZZ_CHECK_TEXT(!server::HasHiddenElement(kernel->rel), text, kernel->rel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckQuery(text);
  CheckClean(text);
  CheckShareRelative(text);
  CheckRouter(text);
  CheckResolve(text);
  return 0;
}
