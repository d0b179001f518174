#include "server/ui_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <cerrno>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "http/serve_content.h"
#include "media/kinds.h"

namespace lumadora::server {

namespace {

constexpr const char* kIndexName = "index.html";
constexpr const char* kAssetsPrefix = "assets/";
// The build names everything below "assets/" after its content, so a name never comes back
// with other bytes and browsers may keep it for good; everything else is checked each time.
constexpr const char* kCacheForever = "public, max-age=31536000, immutable";
constexpr const char* kCacheRevalidate = "no-cache";

// Longest memory file name Linux accepts (249 bytes beyond its "memfd:" prefix), kept shorter.
constexpr size_t kMemoryFileNameMax = 200;

base::Error MemoryFileError(std::string_view path, base::Error cause) {
  return base::Error::Wrap(base::Format("embedded settings UI: memory file for %q", path), cause);
}

// A sealed memory file holding `data`. The seals make the bytes read-only for whoever gets
// hold of the descriptor, so what is served is what the executable carries.
base::Result<UIFiles::File> MakeMemoryFile(std::string_view path, std::string_view data) {
  std::string name = "lumadora-ui:" + std::string(path.substr(0, kMemoryFileNameMax));
  base::UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) {
    return base::Fail(MemoryFileError(path, base::Error::Errno(errno, "memfd_create")));
  }
  base::Error written = base::WriteAll(fd.get(), data);
  if (!written.ok()) {
    return base::Fail(MemoryFileError(path, written));
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return base::Fail(MemoryFileError(path, base::Error::Errno(errno, "seal")));
  }
  return UIFiles::File{std::move(fd), static_cast<int64_t>(data.size())};
}

// "'sha256-<base64>'", the source expression that allows the inline script `text`.
std::string ScriptHashSource(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                                static_cast<int>(size));
  encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "'sha256-" + encoded + "'";
}

}  // namespace

std::string UIContentSecurityPolicy(std::string_view index_html) {
  // The page's inline script applies the theme before the first paint; it is allowed by its
  // hash alone, so that nothing injected into the page could run.
  std::string scripts = "'self'";
  constexpr std::string_view kOpen = "<script";
  constexpr std::string_view kClose = "</script>";
  size_t at = 0;
  while ((at = index_html.find(kOpen, at)) != std::string_view::npos) {
    const size_t tag_end = index_html.find('>', at);
    if (tag_end == std::string_view::npos) {
      break;
    }
    const size_t close = index_html.find(kClose, tag_end);
    if (close == std::string_view::npos) {
      break;
    }
    const std::string_view attrs =
        index_html.substr(at + kOpen.size(), tag_end - at - kOpen.size());
    if (attrs.find("src=") == std::string_view::npos) {
      const std::string source =
          ScriptHashSource(index_html.substr(tag_end + 1, close - tag_end - 1));
      if (!source.empty()) {
        scripts += " " + source;
      }
    }
    at = close + kClose.size();
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
         "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

base::Result<std::shared_ptr<const UIFiles>> UIFiles::New(std::span<const UIFileEntry> entries) {
  std::shared_ptr<UIFiles> tree(new UIFiles());
  for (const UIFileEntry& e : entries) {
    if (e.path.empty() || e.path.front() == '/') {
      return base::Fail(
          base::Error::New(base::Format("embedded settings UI: invalid file name %q", e.path)));
    }
    if (tree->files_.find(e.path) != tree->files_.end()) {
      return base::Fail(
          base::Error::New(base::Format("embedded settings UI: duplicate file %q", e.path)));
    }
    LM_ASSIGN_OR_RETURN(File file, MakeMemoryFile(e.path, e.data));
    tree->files_.emplace(std::string(e.path), std::move(file));
    if (e.path == kIndexName) {
      tree->policy_ = UIContentSecurityPolicy(e.data);
    }
  }
  const File* index = tree->Find(kIndexName);
  if (index == nullptr) {
    return base::Fail(base::Error::New("embedded settings UI has no index.html"));
  }
  tree->index_ = index;
  return std::shared_ptr<const UIFiles>(std::move(tree));
}

const UIFiles::File* UIFiles::Find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

std::string UIContentType(std::string_view name) {
  static const std::unordered_map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
  };
  auto it = kTypes.find(base::LowerUnicode(media::Extension(name)));
  return it == kTypes.end() ? media::kDefaultContentType : it->second;
}

http::Handler UIHandler(std::shared_ptr<const UIFiles> files) {
  return [files = std::move(files)](http::ResponseWriter& w, http::Request& r) {
    std::string_view name = r.Path();
    if (name.starts_with('/')) {
      name.remove_prefix(1);
    }
    // The root finds nothing here: no file of a tree has an empty name.
    const UIFiles::File* file = files->Find(name);
    const char* cache = name.starts_with(kAssetsPrefix) ? kCacheForever : kCacheRevalidate;
    if (file == nullptr) {
      // Unknown paths are the app's own pages (its router runs in the browser), so they all
      // get the page that starts it.
      file = &files->Index();
      name = kIndexName;
      cache = kCacheRevalidate;
    }
    w.Header().Set("Cache-Control", cache);
    w.Header().Set("Content-Type", UIContentType(name));
    w.Header().Set("X-Content-Type-Options", "nosniff");
    // No other site may frame the page (to trick clicks on its switches), and the page runs
    // only its own scripts and talks only to this server.
    w.Header().Set("Content-Security-Policy", files->ContentSecurityPolicy());
    w.Header().Set("X-Frame-Options", "DENY");
    // The files have no modification time of their own: with the zero time no
    // "Last-Modified" is sent and date conditions are ignored. A failed body write means the
    // client went away; nothing more can be answered.
    (void)http::ServeContent(w, r, name, http::SysTime{}, file->fd.get(), file->size);
  };
}

}  // namespace lumadora::server
