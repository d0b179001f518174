/*
 * Renders printf-style text with Go's conventions, and also quotes and cleans UTF-8 strings.
 * FormatArgs scans the format once, copies literal text, parses what follows each '%' into a fresh
 * Directive and passes it with one argument to FormatOne. That chooses by verb and argument kind,
 * builds the bare text with helpers such as Integer, Float or AppendQuoted, and lets Pad apply the
 * width last. Only the next argument's index and the `reordered` flag carry over from one
 * directive to the next. Mistakes in a format are written into the result, so callers have no
 * error to check.
 */
#include "base/format.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/text.h"

namespace lumadora::base {

namespace {

// The flags and numbers between '%' and the verb. A width or precision of -1 means not given,
// which differs from 0: "%.0f" asks for no decimals, while "%f" falls back to six.
struct Directive {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  int width = -1;
  int precision = -1;
};

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(int32_t r) {
  if (r == ' ') {
    return true;
  }
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Left for escaping are control and format characters, private-use and unassigned code points,
    // and separators other than the ASCII space, such as U+00A0.
    default:
      return false;
  }
}

// Writes exactly `digits` hex digits, highest first, keeping leading zeros and dropping higher
// bits: 0xa with two digits gives "0a".
void AppendHex(std::string& out, uint64_t v, int digits, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) {
    out += hex[(v >> (i * 4)) & 0xf];
  }
}

// Brings `body` up to the width, and never cuts it. Callers pass `allow_zero` as false for text
// where zeros would mislead, such as strings; the "0" flag then falls back to spaces.
void Pad(std::string& out, std::string_view body, const Directive& directive, bool allow_zero) {
  size_t len = RuneCount(body);
  if (directive.width < 0 || len >= static_cast<size_t>(directive.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(directive.width) - len;
  if (directive.minus) {
    out += body;
    out.append(fill, ' ');
    return;
  }
  if (directive.zero && allow_zero) {
    // Zero padding goes after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // With width 6, "-42" is split into "-" and "42" around three zeros, giving "-00042" and not
    // "000-42".
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
    return;
  }
  out.append(fill, ' ');
  out += body;
}

// Takes sign and magnitude apart so that the full range of both int64_t and uint64_t fits. The
// text grows from the right: digits, then precision zeros, then the base prefix, then the sign, so
// each insertion at the front lands in its place.
std::string Integer(bool negative, uint64_t magnitude, int base, bool upper,
                    const Directive& directive) {
  std::string digits;
  if (magnitude == 0) {
    // Zero never enters the digit loop, so its digit is set here. An explicit precision of 0
    // prints no digit for it.
    digits = (directive.precision == 0) ? "" : "0";
  }
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  while (magnitude > 0) {
    digits.insert(digits.begin(), set[magnitude % base]);
    magnitude /= base;
  }
  if (directive.precision > 0 && digits.size() < static_cast<size_t>(directive.precision)) {
    // Precision is a minimum digit count: 42 with precision 5 becomes "00042". The sign is added
    // later and does not count.
    digits.insert(0, static_cast<size_t>(directive.precision) - digits.size(), '0');
  }
  if (directive.sharp && base == 16) {
    digits.insert(0, upper ? "0X" : "0x");
  }
  if (negative) {
    digits.insert(0, "-");
  } else if (directive.plus) {
    digits.insert(0, "+");
  } else if (directive.space) {
    digits.insert(0, " ");
  }
  return digits;
}

// Returns the number without width, which Pad handles. NaN and infinities are dealt with first
// because they need Go's spelling, not the C library's; the rest takes either the shortest form or
// snprintf.
std::string Float(double v, char verb, const Directive& directive) {
  if (std::isnan(v)) {
    // NaN shows a sign only when a flag asks for one.
    if (directive.plus) {
      return "+NaN";
    }
    return directive.space ? " NaN" : "NaN";
  }
  if (std::isinf(v)) {
    // An infinity always shows its sign; the space flag puts a blank in place of "+".
    if (v < 0) {
      return "-Inf";
    }
    return directive.space && !directive.plus ? " Inf" : "+Inf";
  }
  if (verb == 'v' || (verb == 'g' && directive.precision < 0)) {
    // The shortest form of a double needs at most 24 characters, so the conversion cannot run out
    // of room.
    char buf[64];
    // Go's %v and %g print the shortest text that reads back as the same number.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    if (directive.plus && v >= 0) {
      s.insert(0, "+");
    }
    return s;
  }
  int prec = directive.precision < 0 ? 6 : directive.precision;
  // Builds a C format from the flags: precision 2 and verb 'f' give "%.2f", which turns 3.14159
  // into "3.14".
  std::string f = "%";
  if (directive.plus) {
    f += '+';
  } else if (directive.space) {
    f += ' ';
  }
  f += "." + std::to_string(prec) + verb;
  // Sized by a first pass: %f of a large number or a long precision runs to hundreds of
  // digits, and every one of them is kept.
  int len = std::snprintf(nullptr, 0, f.c_str(), v);
  if (len <= 0) {
    return {};
  }
  std::string out(static_cast<size_t>(len), '\0');
  // snprintf needs room for a terminating NUL, which falls on the string's own terminator, hence
  // size() + 1.
  std::snprintf(out.data(), out.size() + 1, f.c_str(), v);
  return out;
}

// Names the argument's kind in Go's terms for error texts. Integers of different C++ widths share
// "int" or "uint", because FmtArg keeps only the widened value.
std::string TypeName(const FmtArg& a) {
  switch (a.GetKind()) {
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kDouble:
      return "float64";
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kError:
      return "error";
  }
  return "?";
}

std::string PlainValue(const FmtArg& a) {
  switch (a.GetKind()) {
    case FmtArg::Kind::kBool:
      return a.GetBool() ? "true" : "false";
    case FmtArg::Kind::kInt:
      return std::to_string(a.GetInt());
    case FmtArg::Kind::kUint:
      return std::to_string(a.GetUint());
    case FmtArg::Kind::kDouble:
      // An empty Directive keeps the failed verb's flags and precision out of the diagnostic text.
      return Float(a.GetDouble(), 'v', Directive{});
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError:
      return std::string(a.GetString());
  }
  return {};
}

// Reports a verb that does not suit its argument: "%t" given 5 yields "%!t(int=5)". The text goes
// straight to `out`, so width and precision have no effect on it.
void BadVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += "(" + TypeName(a) + "=" + PlainValue(a) + ")";
}

// Appends rune `r` (whose UTF-8 text is `text`) as Go's strconv writes it between `quote`
// characters; `ascii` escapes everything outside printable ASCII.
void AppendEscapedRune(std::string& out, int32_t r, std::string_view text, char quote, bool ascii) {
  // Tested before printability, since the quote and the backslash are printable and would
  // otherwise pass through bare. Only the active quote is escaped: a single quote stays as it is
  // inside double quotes.
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    out += text;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    AppendHex(out, static_cast<uint64_t>(r), 2, false);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, static_cast<uint64_t>(r), 4, false);
  } else {
    out += "\\U";
    AppendHex(out, static_cast<uint64_t>(r), 8, false);
  }
}

// Appends the characters of `s` escaped for a Go quoted literal; invalid bytes become \x
// escapes.
void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    // A negative rune marks an invalid sequence. The raw byte is shown, so the reader can tell it
    // apart from a real U+FFFD in the input.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2, false);
    } else {
      AppendEscapedRune(out, r, s.substr(i, n), quote, ascii);
    }
    i += n;
  }
}

// Go's %q of an integer: the character with that code point in single quotes; a value
// that is not a Unicode scalar value shows U+FFFD.
std::string QuotedRune(bool negative, uint64_t code, bool ascii) {
  int32_t r = 0xFFFD;
  // The range is checked on the 64-bit value before the cast; otherwise a large number could wrap
  // into a valid code point. Negative numbers and surrogates such as 0xD800 keep the replacement
  // character.
  if (!negative && code <= 0x10FFFF && utf8proc_codepoint_valid(static_cast<int32_t>(code))) {
    r = static_cast<int32_t>(code);
  }
  std::string text;
  AppendRune(text, r);
  std::string out = "'";
  AppendEscapedRune(out, r, text, '\'', ascii);
  out += '\'';
  return out;
}

// Formats one argument under one verb. Each case checks the argument's kind and falls back to
// BadVerb on a mismatch, so a getter's default value is never printed as if it were the argument.
void FormatOne(std::string& out, char verb, const Directive& directive, const FmtArg& a) {
  using K = FmtArg::Kind;
  const bool is_int = a.GetKind() == K::kInt || a.GetKind() == K::kUint;
  const bool negative = a.GetKind() == K::kInt && a.GetInt() < 0;
  // Negation is done in unsigned arithmetic because the lowest int64_t has no positive
  // counterpart: it yields 9223372036854775808 without signed overflow. For kinds other than
  // integers the value is unused.
  const uint64_t magnitude =
      a.GetKind() == K::kInt
          ? (negative ? 0 - static_cast<uint64_t>(a.GetInt()) : static_cast<uint64_t>(a.GetInt()))
          : a.GetUint();
  switch (verb) {
    case 'v':
    case 'w':
      if (is_int) {
        Pad(out, Integer(negative, magnitude, 10, false, directive), directive, true);
      } else if (a.GetKind() == K::kDouble) {
        // Infinities and NaN are never padded with zeros: they do not look like numbers.
        Pad(out, Float(a.GetDouble(), directive.precision >= 0 ? 'g' : 'v', directive), directive,
            std::isfinite(a.GetDouble()));
      } else {
        std::string s = PlainValue(a);
        Pad(out, directive.precision >= 0 ? s.substr(0, directive.precision) : s, directive, false);
      }
      return;
    case 's':
      if (a.GetKind() == K::kString || a.GetKind() == K::kError) {
        std::string_view s = a.GetString();
        if (directive.precision >= 0) {
          // The precision counts characters.
          size_t i = 0;
          // Steps over whole characters, so the cut never splits a multi-byte one: precision 2
          // keeps both bytes of "é" in "né!". A string shorter than the precision is kept whole.
          for (int n = 0; n < directive.precision && i < s.size(); ++n) {
            i += DecodeRune(s.substr(i)).size;
          }
          s = s.substr(0, i);
        }
        Pad(out, s, directive, false);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case 'q':
      if (a.GetKind() == K::kString || a.GetKind() == K::kError) {
        std::string q = "\"";
        AppendQuoted(q, a.GetString(), '"', directive.plus);
        q += '"';
        Pad(out, q, directive, false);
      } else if (is_int) {
        Pad(out, QuotedRune(negative, magnitude, directive.plus), directive, false);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case 'd':
      if (is_int) {
        // A given precision already sets the number of digits, so it turns zero padding off:
        // "%08.3d" of 42 gives five spaces and "042".
        Pad(out, Integer(negative, magnitude, 10, false, directive), directive,
            directive.precision < 0);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case 'x':
    case 'X':
      if (is_int) {
        // As with %d, an explicit precision disables zero padding.
        Pad(out, Integer(negative, magnitude, 16, verb == 'X', directive), directive,
            directive.precision < 0);
      } else if (a.GetKind() == K::kString || a.GetKind() == K::kError) {
        std::string hex;
        // The bytes are taken as unsigned char so that values from 0x80 up are not sign-extended.
        // Each gives two digits: "hi" becomes "6869".
        for (unsigned char c : a.GetString()) {
          AppendHex(hex, c, 2, verb == 'X');
        }
        Pad(out, hex, directive, false);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case 't':
      if (a.GetKind() == K::kBool) {
        Pad(out, a.GetBool() ? "true" : "false", directive, false);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.GetKind() == K::kDouble) {
        // 'F' is folded into 'f', which prints finite numbers the same way; infinities and NaN
        // never reach snprintf.
        Pad(out, Float(a.GetDouble(), verb == 'F' ? 'f' : verb, directive), directive,
            std::isfinite(a.GetDouble()));
      } else {
        BadVerb(out, verb, a);
      }
      return;
    default:
      BadVerb(out, verb, a);
      return;
  }
}

}  // namespace

// Puts AppendQuoted's output between double quotes, with printable non-ASCII text kept as it is.
// An empty input gives just the two quotes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendQuoted(out, s, '"', false);
  out += '"';
  return out;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  // Bytes are only ever dropped, so the input's size is enough and the string does not grow again.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (r >= 0) {
      out += s.substr(i, n);
    }
    i += n;
  }
  return out;
}

// Reads each directive in a fixed order: flags, index, width, precision, second index, verb. `i`
// is the read position throughout, and the lambdas below advance it.
std::string FormatArgs(std::string_view format, const FmtArg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;  // index of the next argument
  // Set once any directive uses "[n]" and kept for the rest of the format. It turns off the check
  // for unused arguments, since a text that picks its arguments may rightly skip some.
  bool reordered = false;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive directive;
    // Flags may come in any order and may repeat. Leading zeros are taken here as a flag, so
    // "%08d" leaves only "8" to be read as the width.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') {
        directive.minus = true;
      } else if (c == '+') {
        directive.plus = true;
      } else if (c == ' ') {
        directive.space = true;
      } else if (c == '0') {
        directive.zero = true;
      } else if (c == '#') {
        directive.sharp = true;
      } else {
        break;
      }
    }
    auto read_index = [&]() -> bool {
      // "[n]" selects argument n (from 1).
      if (i >= format.size() || format[i] != '[') {
        return true;
      }
      reordered = true;
      size_t close = format.find(']', i);
      if (close == std::string_view::npos) {
        return false;
      }
      int n = 0;
      auto res = std::from_chars(format.data() + i + 1, format.data() + close, n);
      // The whole text between the brackets must be a number of at least 1, so "[]", "[0]" and
      // "[2x]" are refused. Skipping past the bracket lets the verb after it appear in the error
      // text.
      if (res.ec != std::errc() || res.ptr != format.data() + close || n < 1) {
        i = close + 1;
        return false;
      }
      // Moves the shared position, so later verbs carry on from there: "%[2]s %[1]s" with "a" and
      // "b" gives "b a".
      next = static_cast<size_t>(n - 1);
      reordered = true;
      i = close + 1;
      return true;
    };
    bool good_index = read_index();
    auto read_number = [&](int* v) {
      size_t start = i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        ++i;
      }
      // With no digits `*v` keeps its value: the width stays -1, and the precision in "%.f" stays
      // at the 0 set before the call. from_chars also leaves it alone when the number does not fit
      // an int.
      if (i > start) {
        std::from_chars(format.data() + start, format.data() + i, *v);
      }
    };
    read_number(&directive.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      directive.precision = 0;
      read_number(&directive.precision);
    }
    // An index may also stand right before the verb, as in "%.2[1]f". It is read only if the first
    // one was good, so that an earlier failure is not overwritten.
    if (good_index) {
      good_index = read_index();
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // A percent sign takes no argument, so it is handled before the index and argument checks and
    // leaves `next` alone.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (!good_index) {
      out += "%!";
      out += verb;
      out += "(BADINDEX)";
      continue;
    }
    // Covers both too few arguments and an index past the end: "%[5]d" with two arguments gives
    // "%!d(MISSING)". Without this test args[next] would read beyond the array.
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    if (directive.minus) {
      directive.zero = false;
    }
    FormatOne(out, verb, directive, args[next++]);
  }
  // Arguments left over are listed after the text: "x" with 1 and 2 gives "x%!(EXTRA int=1,
  // int=2)".
  if (!reordered && next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; ++k) {
      if (k > next) {
        out += ", ";
      }
      out += TypeName(args[k]) + "=" + PlainValue(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace lumadora::base
