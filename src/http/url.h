#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumadora::http {

// Query parameters: each key with its values in the order they appeared. Not
// synchronised.
class Values {
 public:
  // The first value of `key`, or "" when absent.
  std::string Get(std::string_view key) const;
  // All values of `key`; empty when absent.
  const std::vector<std::string>& All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  bool Empty() const { return values_.empty(); }
  // "k=v&k2=v2" with keys in byte order and both sides query-escaped.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses a raw query ("a=1&b=x%20y"). Pairs are separated by "&"; "+" stands for a space.
// A pair with a ";" or an invalid %-escape is skipped and the rest kept, as lenient
// servers do; `*ok` (when given) is set to false when anything was skipped.
Values ParseQuery(std::string_view raw, bool* ok = nullptr);

// Decodes %-escapes of a path; "+" stays "+". Nothing on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Decodes %-escapes of a query component, "+" becoming a space. Nothing on a malformed
// escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Escapes a path for a URL: letters, digits and "-_.~$&+,/:;=@" stay, every other byte
// becomes %XX.
std::string PathEscape(std::string_view s);
// Escapes a query component: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte %XX.
std::string QueryEscape(std::string_view s);

}  // namespace lumadora::http
