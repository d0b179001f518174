/*
 * Walks UTF-8 text one character at a time and copes with broken bytes on the way. Counting,
 * validating and lower-casing all step through DecodeRune, whose size is at least 1 while bytes
 * remain, so their loops end. The two cut trimmers decode nothing: they look at the lead and
 * continuation bit patterns of a few bytes at the edge, which is enough to tidy a text split at an
 * arbitrary byte.
 */
#include "base/text.h"

#include <utf8proc.h>

namespace lumadora::base {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the sequence a lead byte starts, or 0 for a byte that cannot start one.
size_t SequenceLength(unsigned char c) {
  if (c < 0x80) {
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    return 4;
  }
  return 0;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) {
    return {kInvalidRune, 0};
  }
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0 || cp < 0) {
    return {kInvalidRune, 1};
  }
  return {cp, static_cast<size_t>(n)};
}

void AppendRune(std::string& out, int32_t rune) {
  if (!utf8proc_codepoint_valid(rune)) {
    rune = 0xFFFD;
  }
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(rune, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    i += DecodeRune(s.substr(i)).size;
  }
  return count;
}

std::string_view TrimCutRuneEnd(std::string_view s) {
  // A character is at most four bytes: look back over at most three continuation bytes for
  // the lead byte of the last one.
  size_t n = s.size();
  size_t back = 0;
  while (back < 3 && back < n && IsContinuation(static_cast<unsigned char>(s[n - 1 - back]))) {
    ++back;
  }
  // Only continuation bytes, or nothing at all: there is no lead byte to judge, and the
  // subtraction below would wrap around.
  if (back == n) {
    return s;
  }
  size_t lead = n - 1 - back;
  size_t want = SequenceLength(static_cast<unsigned char>(s[lead]));
  // For "a" followed by E2 82, back is 1, lead is 1 and want is 3, but only 2 bytes are present,
  // so just "a" is returned.
  if (want > 1 && want > back + 1) {
    return s.substr(0, lead);
  }
  return s;
}

std::string_view TrimCutRuneStart(std::string_view s) {
  size_t i = 0;
  while (i < 3 && i < s.size() && IsContinuation(static_cast<unsigned char>(s[i]))) {
    ++i;
  }
  return s.substr(i);
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kInvalidRune) {
      return false;
    }
    i += d.size;
  }
  return true;
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kInvalidRune) {
      out.push_back(s[i]);
    } else {
      // The lower-case form can differ in byte length, so the reserved size is only a first guess.
      AppendRune(out, utf8proc_tolower(d.rune));
    }
    i += d.size;
  }
  return out;
}

bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsASCIISpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace lumadora::base
