#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/header_map.h"
#include "http/url.h"

namespace lumadora::http {

// "http: request body too large" (ErrorCode::kBodyTooLarge): a body longer than its reader
// allows.
base::Error BodyTooLargeError();
// True when `err` or one of its causes is BodyTooLargeError().
bool IsBodyTooLarge(const base::Error& err);

// One HTTP request as a handler sees it: the request line, the header fields, the
// query parameters, the path values a route matched, the peer's address, a body that is
// read on demand, and a Context.
//
// The server makes one per request; tests and wrappers make their own with `New`. The
// request's Context ends when the client closes the connection while the handler runs,
// when the server is closed, and after the handler has returned.
//
// Not synchronised: a Request belongs to the thread that runs its handler. The
// Context it carries may be handed to other threads.
class Request {
 public:
  // Reads at most `limit` bytes of body; see ReadBody.
  using BodyReader = std::function<base::Result<std::string>(uint64_t limit)>;

  // A request with `method` and `target` (origin form "/path?query", or absolute form
  // "http://host/path?query"), HTTP/1.1, no header fields, an empty body and a
  // background Context. Fails with "invalid request target" when the target is neither
  // form or holds a malformed %-escape in its path.
  [[nodiscard]] static base::Result<Request> New(std::string_view method, std::string_view target);

  const std::string& Method() const { return method_; }
  // The target as it came on the request line.
  const std::string& Target() const { return target_; }
  // The path with %-escapes decoded ("/lm/a b"). Not cleaned: the router redirects
  // unclean paths.
  const std::string& Path() const { return path_; }
  // The path as sent, escapes kept ("/lm/a%20b").
  const std::string& RawPath() const { return raw_path_; }
  // The query text after "?", undecoded.
  const std::string& RawQuery() const { return raw_query_; }
  // The decoded query parameters; malformed pairs are left out.
  const Values& Query() const { return query_; }
  // The host the request was sent to (Host header or absolute target).
  const std::string& Host() const { return host_; }
  void SetHost(std::string h) { host_ = std::move(h); }

  // "HTTP/1.1" or "HTTP/1.0".
  std::string Proto() const;
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned Version() const { return version_; }
  void SetVersion(unsigned v) { version_ = v; }

  const HeaderMap& Header() const { return header_; }
  HeaderMap& MutableHeader() { return header_; }

  // The peer as "ip:port" ("[::1]:port" for IPv6); "" when unknown.
  const std::string& RemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(std::string a) { remote_addr_ = std::move(a); }

  // The declared body length, nothing for a chunked or absent body.
  std::optional<uint64_t> ContentLength() const { return content_length_; }

  // Reads the whole body, which must not be longer than `limit` bytes, nor than the server's
  // own limit whether its length was declared or it comes in chunks. The body is read
  // once; later calls give the same text (or fail the same way). Fails with
  // BodyTooLargeError() when it is longer (the rest is not read, and the
  // connection will not be reused), with the OS error (errno kept) when the connection
  // fails, and with a parse error for a malformed chunked body.
  [[nodiscard]] base::Result<std::string> ReadBody(uint64_t limit);
  // Installs where the body comes from (the server does; tests may), with its declared
  // length.
  void SetBody(BodyReader reader, std::optional<uint64_t> content_length);

  // The value a route's "{name}" segment matched, or "" when there is none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // The pattern of the route that matched ("GET /lm/ping"); "" before routing.
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string p) { pattern_ = std::move(p); }

  const base::Context& Context() const { return ctx_; }
  // Replaces the Context (stages add values or a cancellation of their own).
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

 private:
  Request() : ctx_(base::Context::Background()) {}

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::string host_;
  Values query_;
  unsigned version_ = 11;
  HeaderMap header_;
  std::string remote_addr_;
  std::optional<uint64_t> content_length_;
  BodyReader body_reader_;
  std::optional<base::Result<std::string>> body_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
  base::Context ctx_;
};

}  // namespace lumadora::http
