#include "http/header_map.h"

namespace lumadora::http {

namespace {

bool validHeaderNameByte(char c) {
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

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!validHeaderNameByte(c)) {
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

}  // namespace lumadora::http
