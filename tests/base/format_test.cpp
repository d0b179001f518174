/*
 * Compares formatted and quoted text with the exact expected text, following Go's conventions for
 * verbs, quoting and error markers. The two table tests share one row type, whose result is
 * already computed when the table is built; the loops then only compare strings under the row's
 * name. Every Format or Quote call in a table therefore runs before that table's first comparison.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace lumadora::base {
namespace {

// A row holds the finished text and not the format with its arguments, since those differ in
// number and type from row to row.
struct Case {
  const char* name;
  std::string got;
  std::string want;
};

// Mistakes in a format show up as markers in the result, for instance a missing argument for %d as
// %!d(MISSING), while the rest is still formatted. An index moves the position for later verbs:
// after %[2]s the next %s takes argument 3, giving "b c", and the skipped "a" is not reported as
// extra.
TEST(FormatTest, Verbs) {
  // Widths include the sign: %05d of -42 has three characters and gets two zeros. They count
  // characters and not bytes, so "né", three bytes in UTF-8, gets two spaces at width 4. 2.25 is
  // an exact tie and rounds to the even digit, 2.2. The largest double has 309 digits before the
  // point; sign, point and one decimal make 312.
  const Case cases[] = {
      {"string", Format("name %s!", "x"), "name x!"},
      {"int", Format("%d/%d", 7, -3), "7/-3"},
      {"uint64", Format("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"int64 min", Format("%d", INT64_MIN), "-9223372036854775808"},
      {"bool", Format("%t %t", true, false), "true false"},
      {"percent", Format("100%%"), "100%"},
      {"float precision", Format("%.1fms", 2.25), "2.2ms"},
      {"float three", Format("%.3f", 12.0), "12.000"},
      {"float default", Format("%f", 1.5), "1.500000"},
      {"hex int", Format("%x %X", 255, 255), "ff FF"},
      {"hex string", Format("%x", std::string("\x01\xab", 2)), "01ab"},
      {"left pad", Format("[%-5s]", "ab"), "[ab   ]"},
      {"right pad", Format("[%5s]", "ab"), "[   ab]"},
      {"width counts characters", Format("[%-4s]", "né"), "[né  ]"},
      {"zero pad", Format("%05d", -42), "-0042"},
      {"v of error", Format("failed: %v", Error::New("boom")), "failed: boom"},
      {"w of wrapped error", Format("%w", Error::Wrap("outer", Error::New("inner"))),
       "outer: inner"},
      {"v of values", Format("%v %v %v", 3, true, "s"), "3 true s"},
      {"v of float", Format("%v", 0.5), "0.5"},
      {"positional", Format("%[2]s then %[1]s", "a", "b"), "b then a"},
      {"positional continues", Format("%[2]s %s", "a", "b", "c"), "b c"},
      {"positional repeat", Format("%[1]s=%[1]q", "k"), "k=\"k\""},
      {"missing", Format("%s and %d", "x"), "x and %!d(MISSING)"},
      {"extra", Format("x", 1, "y"), "x%!(EXTRA int=1, string=y)"},
      {"wrong type", Format("%d", "x"), "%!d(string=x)"},
      {"bad index", Format("%[0]s", "x"), "%!s(BADINDEX)"},
      {"trailing percent", Format("50%"), "50%!(NOVERB)"},
      {"precision on string", Format("%.2s", "hello"), "he"},
      {"q of an integer is the quoted character", Format("%q", 233), "'é'"},
      {"q of an ASCII integer", Format("%q", 120), "'x'"},
      {"q of an astral integer", Format("%q", 0x1F600), "'😀'"},
      {"q escapes the single quote only", Format("%q %q", 39, 34), "'\\'' '\"'"},
      {"q of a control character", Format("%q %q", 10, 1), "'\\n' '\\x01'"},
      {"q of a non-printable character", Format("%q", 0x200b), "'\\u200b'"},
      {"q of a surrogate", Format("%q", 0xD800), "'\uFFFD'"},
      {"q beyond the last code point", Format("%q", 0x110000), "'\uFFFD'"},
      {"q of a negative integer", Format("%q", -1), "'\uFFFD'"},
      {"q of an unsigned integer", Format("%q", uint64_t{233}), "'é'"},
      {"plus q keeps to ASCII", Format("%+q %+q", 233, "né"), "'\\u00e9' \"n\\u00e9\""},
      {"q with width", Format("[%5q]", 233), "[  'é']"},
      {"f of a huge number keeps every digit", Format("%f", 1e300),
       "10000000000000000525047602552044202487044685811081591549158541155118024579889081"
       "95786371375080447864043704443832883878176942523235360430575644792184786706982848"
       "38720092657580373783023379478809005936895323497079994508111903896764088007465274"
       "2780142494579258788820056842838115669472196386865459400540160.000000"},
      {"e of a huge number", Format("%e", 1e300), "1.000000e+300"},
      {"wide float", Format("%400.2f", 1.5), std::string(396, ' ') + "1.50"},
      {"long float precision", Format("%.600f", 0.5), "0.5" + std::string(599, '0')},
      {"infinities carry their sign", Format("%f %v %.2f", HUGE_VAL, -HUGE_VAL, HUGE_VAL),
       "+Inf -Inf +Inf"},
      {"space and plus flags on infinity",
       Format("[% f] [%+f] [% f]", HUGE_VAL, HUGE_VAL, -HUGE_VAL), "[ Inf] [+Inf] [-Inf]"},
      {"NaN", Format("%f %v", NAN, NAN), "NaN NaN"},
      {"NaN shows a sign only when asked", Format("[% f] [%+f]", NAN, NAN), "[ NaN] [+NaN]"},
      {"no zero padding of infinity or NaN", Format("[%06f] [%05v]", HUGE_VAL, NAN),
       "[  +Inf] [  NaN]"},
      {"zero padding of a number", Format("[%08.2f]", -1.5), "[-0001.50]"},
      {"negative largest float", std::to_string(Format("%.1f", -1.7976931348623157e308).size()),
       "312"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FormatTest, QuoteLikeGo) {
  const Case cases[] = {
      {"plain", Quote("statuss"), "\"statuss\""},
      {"escapes", Quote("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\""},
      {"control bytes", Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\""},
      {"printable non-ASCII kept", Quote("日本語 é"), "\"日本語 é\""},
      {"invalid UTF-8 byte",
       Quote("a\xff"
             "b"),
       "\"a\\xffb\""},
      {"non-printable rune", Quote("\xe2\x80\x8b"), "\"\\u200b\""},
      {"no-break space is not printable", Quote("\xc2\xa0"), "\"\\u00a0\""},
      {"q verb", Format("unknown command %q", "st\"x"), "unknown command \"st\\\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FormatTest, ValidUTF8DropsBrokenSequences) {
  // e6 97 begins a three-byte character, but c is no continuation byte, so both bytes go and c
  // stays.
  EXPECT_EQ(ValidUTF8("ab\xe6\x97"
                      "c"),
            "abc");
  EXPECT_EQ(ValidUTF8("日本"), "日本");
}

}  // namespace
}  // namespace lumadora::base
