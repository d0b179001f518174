/*
 * Stores header fields under one spelling of each name and searches comma-separated header values
 * for a word. Lookups and changes pass the name through CanonicalHeaderKey first, so the map's
 * exact comparison is enough to ignore case. HasToken works on plain lists, such as the one Values
 * returns, and does not touch the map.
 */
#include "http/header_map.h"

#include <algorithm>
#include <cctype>

namespace lumadora::http {

namespace {

bool ValidHeaderNameByte(char c) {
  // RFC 9110 token characters.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

// A name with one bad byte keeps its spelling, so "foo bar" and "Foo Bar" stay two different keys.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!ValidHeaderNameByte(c)) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Only the letter directly after a dash is raised: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string HeaderMap::Get(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  if (it == fields_.end() || it->second.empty()) {
    return {};
  }
  return it->second.front();
}

const std::vector<std::string>& HeaderMap::Values(std::string_view name) const {
  // The reference returned for an absent name must outlive the call, hence a static empty list.
  static const std::vector<std::string> kNone;
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? kNone : it->second;
}

bool HeaderMap::Has(std::string_view name) const {
  return fields_.count(CanonicalHeaderKey(name)) != 0;
}

void HeaderMap::Set(std::string_view name, std::string value) {
  auto& values = fields_[CanonicalHeaderKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

void HeaderMap::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void HeaderMap::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& v : values) {
    size_t pos = 0;
    // Reaching v.size() is allowed: an empty value or a trailing comma gives one last empty
    // element. "keep-alive, Close" is cut at index 10, and the search resumes at 11 with " Close".
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      std::string_view part = std::string_view(v).substr(
          pos, comma == std::string::npos ? std::string::npos : comma - pos);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) {
        part.remove_prefix(1);
      }
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) {
        part.remove_suffix(1);
      }
      // The sizes are compared first because std::equal reads as many bytes of token as part has.
      if (part.size() == token.size() &&
          std::equal(part.begin(), part.end(), token.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
      if (comma == std::string::npos) {
        break;
      }
      pos = comma + 1;
    }
  }
  return false;
}

}  // namespace lumadora::http
