#pragma once

// The settings web app's files as the control API serves them: a read-only tree made from the
// table the executable carries, each file held in a memory file so that it is sent with
// sendfile like any file on disk, and the handler of the "/" route.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "http/handler.h"

namespace lumadora::server {

// One file of the web app: its path relative to the app's root with "/" separators
// ("index.html", "assets/app.js") and its bytes (any bytes, NUL included).
struct UIFileEntry {
  std::string_view path;
  std::string_view data;
};

// A read-only tree of the web app's files.
//
// Immutable once made: every method may be called from any number of threads at once. The
// descriptors it hands out stay open for the tree's lifetime and are only read with positioned
// reads, so concurrent answers share them safely.
class UIFiles {
 public:
  // One file: a sealed memory file holding its bytes.
  struct File {
    base::UniqueFd fd;
    int64_t size = 0;
  };

  // Copies every entry into a memory file of its own (close-on-exec, sealed against changes).
  // Fails with "embedded settings UI has no index.html" when no entry is "index.html"; with
  // "embedded settings UI: invalid file name \"...\"" for an empty name or one that begins
  // with "/"; with "embedded settings UI: duplicate file \"...\"" when two entries share a name;
  // and with "embedded settings UI: memory file for \"...\": <call>: <OS error>" (errno kept) when
  // a descriptor cannot be made or filled.
  [[nodiscard]] static base::Result<std::shared_ptr<const UIFiles>> New(
      std::span<const UIFileEntry> entries);

  // The file at the relative path `path` ("assets/app.js"), or nullptr. Only files are
  // entries: a directory's name ("assets") is not found.
  const File* Find(std::string_view path) const;

  // The "index.html" file, which every tree has.
  const File& Index() const { return *index_; }

  // The content security policy every file of the tree is sent with: UIContentSecurityPolicy
  // of "index.html".
  const std::string& ContentSecurityPolicy() const { return policy_; }

 private:
  UIFiles() = default;

  std::map<std::string, File, std::less<>> files_;
  const File* index_ = nullptr;
  std::string policy_;
};

// The content type the web app's files are answered with, by the lower-cased extension of
// `name` ("text/javascript; charset=utf-8" for ".js"); "application/octet-stream" for any
// other. Pure function.
std::string UIContentType(std::string_view name);

// The content security policy of the page `index_html`: its own script files and exactly its
// own inline scripts (each allowed by its SHA-256 hash; no other inline script, no eval), its own
// styles plus the style elements its components insert, its own images and fonts (and data:
// ones), requests to this server only, and no framing by any page. An inline script is a
// "<script>" element without a "src" attribute; its text runs up to the next "</script>", and a
// script left unclosed is not allowed. Pure function.
std::string UIContentSecurityPolicy(std::string_view index_html);

// The handler of the "/" route, for every request no API route matches. The request's path
// without its leading "/" names a file of `files`: that file is answered, with
// "Cache-Control: public, max-age=31536000, immutable" below "assets/" (the build names those
// by their content) and "no-cache" elsewhere. Any other path (the root, an unknown file, a
// page of the app's own routing such as "/settings/x"), and any method, gets "index.html"
// with "no-cache": this route never answers 404. Answers carry "X-Content-Type-Options:
// nosniff", "X-Frame-Options: DENY", the tree's Content-Security-Policy and the type from
// UIContentType; byte ranges and HEAD are honoured; there is no
// "Last-Modified", so date conditions never make a 304.
http::Handler UIHandler(std::shared_ptr<const UIFiles> files);

}  // namespace lumadora::server
