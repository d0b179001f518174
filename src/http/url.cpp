/*
 * Converts between URL text and plain bytes, and keeps decoded query parameters grouped by key.
 * ParseQuery cuts the raw text into pairs while it is still escaped, decodes each side, then
 * stores the result through Values::Add; Values::Encode goes back the other way through
 * QueryEscape. Both decoders share Unescape and differ only in their treatment of a plus sign.
 */
#include "http/url.h"

namespace lumadora::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" fails here, while "%41" passes with i = 0 and
      // size 3 and decodes to 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Taking an unsigned char keeps the shift within 0 to 15, so byte 0xE9 gives "%E9"; a negative
// char would index outside kHex.
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) {
    return {};
  }
  return it->second.front();
}

// The reference points into this object, so a later Add or Set on the same key changes what the
// caller sees. An absent key yields a shared static vector, which stays valid.
const std::vector<std::string>& Values::All(std::string_view key) const {
  static const std::vector<std::string> kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

void Values::Add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

void Values::Set(std::string key, std::string value) {
  auto& v = values_[std::move(key)];
  v.clear();
  v.push_back(std::move(value));
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : values_) {
    for (const auto& value : values) {
      // Each pair writes at least "=", so a non-empty out means a pair came before, even one with
      // an empty key and value.
      if (!out.empty()) {
        out.push_back('&');
      }
      out += QueryEscape(key);
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw, bool* ok) {
  Values out;
  bool all = true;
  while (!raw.empty()) {
    std::string_view pair = raw;
    size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    // Checked before decoding, so a semicolon written as %3B is accepted as data.
    if (pair.find(';') != std::string_view::npos) {
      all = false;
      continue;
    }
    if (pair.empty()) {
      continue;
    }
    std::string_view key = pair;
    std::string_view value;
    // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c", and a bare "a" gets an
    // empty value.
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) {
      all = false;
      continue;
    }
    out.Add(std::move(*k), std::move(*v));
  }
  if (ok != nullptr) {
    *ok = all;
  }
  return out;
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// Slashes stay, so a whole path can be passed in. A percent sign becomes %25, so text that is
// already escaped gets escaped twice.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        out.push_back(static_cast<char>(c));
        continue;
      default:
        break;
    }
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace lumadora::http
