#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumadora::http {

// The canonical form of a header name: the first letter and every letter after a "-"
// upper-case, the rest lower-case ("content-type" becomes "Content-Type"). A name with
// a space or another character that cannot appear in a header name is returned as is.
std::string CanonicalHeaderKey(std::string_view name);

// True when one of `values`, each read as a comma-separated list, holds `token`; blanks
// around the elements are ignored and letters compared without regard to case
// ("Connection: keep-alive, Close" holds "close").
bool HasToken(const std::vector<std::string>& values, std::string_view token);

// A set of HTTP header fields, each name with one or more values. Names are matched
// without regard to case (they are stored in canonical form) and iterate in byte
// order of that form. Not synchronised: one request or response owns it.
class HeaderMap {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  // All values of `name`; empty when absent.
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Appends `value` to the values of `name`.
  void Add(std::string_view name, std::string value);
  // Removes `name` and all its values.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  bool Empty() const { return fields_.empty(); }

  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }

 private:
  Map fields_;
};

}  // namespace lumadora::http
