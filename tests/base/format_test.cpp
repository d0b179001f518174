#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace lumadora::base {
namespace {

struct Case {
  const char* name;
  std::string got;
  std::string want;
};

TEST(FormatTest, Verbs) {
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
      {"invalid UTF-8 byte", Quote("a\xff" "b"), "\"a\\xffb\""},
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
  EXPECT_EQ(ValidUTF8("ab\xe6\x97" "c"), "abc");
  EXPECT_EQ(ValidUTF8("日本"), "日本");
}

}  // namespace
}  // namespace lumadora::base
