#include "server/browse.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "base/path.h"
#include "server/disk_waker.h"

namespace lumadora::server {
namespace {

// realpath(3) into a string; nothing when a link is broken or a component is missing.
bool realPath(const std::string& path, std::string* out) {
  std::unique_ptr<char, decltype(&std::free)> p(realpath(path.c_str(), nullptr), &std::free);
  if (!p) {
    return false;
  }
  *out = p.get();
  return true;
}

// True when some "/"-separated element of `rel` begins with ".". `rel` is clean, so such an
// element is a hidden name, never "." or "..".
bool hasHiddenElement(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) {
      end = rel.size();
    }
    if (end > start && rel[start] == '.') {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string shareRelativePath(std::string_view raw) {
  std::string p;
  p.reserve(raw.size() + 1);
  p.push_back('/');
  for (char c : raw) {
    p.push_back(c == '\\' ? '/' : c);
  }
  std::string clean = base::CleanPath(p);
  // A rooted clean path never rises above "/", so dropping the front slash leaves a path with
  // no "." or ".." element.
  return clean.substr(1);
}

base::Result<resolvedPath> resolveIn(const config::Folder& share, std::string_view rawPath,
                                     diskWaker* disk) {
  if (share.Path.empty()) {
    return base::Fail(base::Error::New(kUnknownShare));
  }
  resolvedPath out;
  out.rel = shareRelativePath(rawPath);
  out.disk = base::JoinPath(share.Path, out.rel);

  std::string realRoot;
  if (share.Path.find('\0') != std::string::npos || !realPath(share.Path, &realRoot)) {
    return base::Fail(base::Error::New(kShareRootUnavailable));
  }
  // A NUL byte would cut the path short in every system call; such a name cannot exist.
  if (out.rel.find('\0') != std::string::npos || hasHiddenElement(out.rel)) {
    return base::Fail(base::Error::New(kNotFound));
  }
  std::string realTarget;
  if (!realPath(out.disk, &realTarget)) {
    return base::Fail(base::Error::New(kNotFound));
  }
  bool ok = false;
  std::string inside = base::RelPath(realRoot, realTarget, &ok);
  if (!ok || inside.empty() || base::IsAbs(inside) || inside == ".." ||
      inside.rfind("../", 0) == 0) {
    return base::Fail(base::Error::New(kPathEscapesShare));
  }
  // A visible link may lead into a hidden folder of the share; what it reaches is hidden too.
  if (inside != "." && hasHiddenElement(inside)) {
    return base::Fail(base::Error::New(kNotFound));
  }
  Note(disk, share.Path, out.disk);
  return out;
}

base::Result<resolvedPath> resolve(mediaAPI& api, const http::Request& r) {
  return resolveIn(requestShare(r), r.Query().Get("path"), api.disk.get());
}

std::string searchFilename(std::string_view s) {
  std::string lowered;
  lowered.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  bool valid = true;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // Bytes that are not UTF-8 are kept; such a name can only match itself.
      lowered.push_back(static_cast<char>(*p));
      valid = false;
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    lowered.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  if (!valid) {
    return lowered;
  }
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> nfc(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(lowered.c_str())), &std::free);
  if (!nfc) {
    return lowered;
  }
  return reinterpret_cast<const char*>(nfc.get());
}

}  // namespace lumadora::server
