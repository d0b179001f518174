/*
 * Splits a request target into host, path and query, and serves the body and path values on
 * request. Request::New keeps the raw path and query beside the decoded ones. The body is lazy:
 * SetBody installs a reader, and the first ReadBody runs it and keeps the outcome, failure
 * included.
 */
#include "http/request.h"

#include "base/format.h"

namespace lumadora::http {

base::Result<Request> Request::New(std::string_view method, std::string_view target) {
  Request r;
  r.method_ = std::string(method);
  r.target_ = std::string(target);
  std::string_view rest = target;
  auto invalid = [] { return base::Fail(base::Error::New("invalid request target")); };
  // Absolute form, as proxies send it: scheme "://" authority path.
  size_t scheme_end = rest.find("://");
  if (!rest.empty() && rest[0] != '/' && scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    r.host_ = std::string(rest.substr(0, path_start));
    rest = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
    if (rest[0] == '?') {
      r.raw_path_ = "/";
    }
  } else if (rest.empty() || rest[0] != '/') {
    return invalid();
  }
  // Split before unescaping, so a "%3F" in the path does not start the query.
  size_t q = rest.find('?');
  if (r.raw_path_.empty()) {
    r.raw_path_ = std::string(rest.substr(0, q));
  }
  if (q != std::string_view::npos) {
    r.raw_query_ = std::string(rest.substr(q + 1));
  }
  auto path = PathUnescape(r.raw_path_);
  if (!path) {
    return invalid();
  }
  r.path_ = std::move(*path);
  r.query_ = ParseQuery(r.raw_query_);
  return r;
}

std::string Request::Proto() const {
  return base::Format("HTTP/%d.%d", version_ / 10, version_ % 10);
}

base::Error BodyTooLargeError() {
  return base::Error::WithCode(base::ErrorCode::kBodyTooLarge, "http: request body too large");
}

bool IsBodyTooLarge(const base::Error& err) { return err.Has(base::ErrorCode::kBodyTooLarge); }

base::Result<std::string> Request::ReadBody(uint64_t limit) {
  if (!body_) {
    if (!body_reader_) {
      body_ = std::string();
    } else {
      body_ = body_reader_(limit);
    }
  }
  // Checked on every call: a 10-byte body kept under limit 100 still fails for limit 5.
  if (body_->has_value() && (*body_)->size() > limit) {
    return base::Fail(BodyTooLargeError());
  }
  return *body_;
}

void Request::SetBody(BodyReader reader, std::optional<uint64_t> content_length) {
  body_reader_ = std::move(reader);
  content_length_ = content_length;
  // Drops the kept outcome so that the next ReadBody uses the new reader.
  body_.reset();
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  // Overwriting keeps names unique, so PathValue's first match is the only one.
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

}  // namespace lumadora::http
