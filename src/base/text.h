#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumadora::base {

// The rune DecodeRune reports for a byte that does not start a valid UTF-8 sequence.
inline constexpr int32_t kInvalidRune = -1;

// One character decoded from the front of a text.
struct DecodedRune {
  int32_t rune = kInvalidRune;  // the code point, or kInvalidRune
  size_t size = 0;              // bytes it takes: 1 to 4; 1 for an invalid byte, 0 for ""
};

// Decodes the UTF-8 sequence at the start of `s`. A byte that does not start a valid,
// complete sequence (a stray continuation byte, an overlong form, a surrogate, a sequence
// cut short) gives kInvalidRune with size 1, so a walk steps over it one byte at a time:
//
//   for (size_t i = 0; i < s.size();) {
//     base::DecodedRune d = base::DecodeRune(s.substr(i));
//     ...
//     i += d.size;
//   }
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of `rune`; a value that is not a Unicode scalar value (negative,
// a surrogate, above U+10FFFF) appends U+FFFD.
void AppendRune(std::string& out, int32_t rune);

// True when all of `s` is valid UTF-8.
bool IsValidUTF8(std::string_view s);

// Characters in `s`, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// `s` without a character that its end cuts short (the lead byte and the continuation bytes
// present of a multi-byte sequence missing its last bytes). Other bytes are kept as they
// are, valid or not.
std::string_view TrimCutRuneEnd(std::string_view s);

// `s` without the continuation bytes (at most three) of a character that its start cuts
// into.
std::string_view TrimCutRuneStart(std::string_view s);

// True for ASCII white space: space, \t, \n, \v, \f, \r.
bool IsASCIISpace(char c);

// `s` with every character mapped to its Unicode lower case; bytes that are not valid UTF-8
// are kept as they are.
std::string LowerUnicode(std::string_view s);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

}  // namespace lumadora::base
