/*
 * Table-driven checks of the UTF-8 helpers that decode, encode, count, trim and lower-case text.
 * Broken input is ordinary input here: a bad byte decodes to kInvalidRune with size 1, so a loop
 * that adds the size to its index keeps moving. Each table row runs under SCOPED_TRACE, so a
 * failure names its row.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumadora::base {
namespace {

TEST(TextTest, DecodeRune) {
  struct Case {
    const char* name;
    std::string in;
    int32_t rune;
    size_t size;
  };
  // Empty input and a bad byte both give kInvalidRune; the size, 0 or 1, tells them apart. A cut
  // or overlong sequence also uses up just one byte, leaving the rest to the next call.
  const Case cases[] = {
      {"empty", "", kInvalidRune, 0},
      {"ASCII", "ab", 'a', 1},
      {"two bytes", "é!", 0xE9, 2},
      {"three bytes", "日本", 0x65E5, 3},
      {"four bytes", "😀", 0x1F600, 4},
      {"NUL is a character", std::string(1, '\0'), 0, 1},
      {"stray continuation byte",
       "\x80"
       "a",
       kInvalidRune, 1},
      {"cut short", "\xe6\x97", kInvalidRune, 1},
      {"overlong form", "\xc0\xaf", kInvalidRune, 1},
      {"surrogate", "\xed\xa0\x80", kInvalidRune, 1},
      {"beyond the last code point", "\xf4\x90\x80\x80", kInvalidRune, 1},
      {"byte that never starts one", "\xff", kInvalidRune, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

TEST(TextTest, WalkStepsOverBrokenBytes) {
  // The literal is split because \x97b would be read as a single hex escape.
  const std::string s =
      "a\xffé\xe6\x97"
      "b";
  std::vector<int32_t> runes;
  // The bound keeps DecodeRune from getting an empty view, whose size 0 would loop forever. The
  // seven bytes advance by 1, 1, 2, 1, 1 and 1, which makes six runes.
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(std::string_view(s).substr(i));
    runes.push_back(d.rune);
    i += d.size;
  }
  EXPECT_EQ(runes,
            (std::vector<int32_t>{'a', kInvalidRune, 0xE9, kInvalidRune, kInvalidRune, 'b'}));
  EXPECT_EQ(RuneCount(s), 6u);
  EXPECT_EQ(RuneCount(""), 0u);
}

TEST(TextTest, AppendRune) {
  struct Case {
    const char* name;
    int32_t rune;
    std::string want;
  };
  const Case cases[] = {
      {"ASCII", 'x', "x"},          {"two bytes", 0xE9, "é"},
      {"four bytes", 0x1F600, "😀"}, {"surrogate", 0xD800, "\uFFFD"},
      {"negative", -1, "\uFFFD"},   {"beyond the last code point", 0x110000, "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading "<" proves that AppendRune adds to the string instead of replacing it.
    std::string out = "<";
    AppendRune(out, c.rune);
    EXPECT_EQ(out, "<" + c.want);
  }
}

TEST(TextTest, TrimCutRunes) {
  struct Case {
    const char* name;
    std::string in;
    std::string end;    // TrimCutRuneEnd
    std::string start;  // TrimCutRuneStart
  };
  // Each trim looks at its own edge only. With nothing but continuation bytes the end trim finds
  // no lead byte and keeps them, while the start trim drops them all.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"ASCII", "abc", "abc", "abc"},
      {"whole characters", "é日😀", "é日😀", "é日😀"},
      {"end cuts a three-byte character", "ab\xe6\x97", "ab", "ab\xe6\x97"},
      {"end cuts after the lead byte", "ab\xf0", "ab", "ab\xf0"},
      {"end cuts a four-byte character", "a\xf0\x9f\x98", "a", "a\xf0\x9f\x98"},
      {"start cuts into a character", "\x97\xa5z", "\x97\xa5z", "z"},
      {"start cuts a four-byte character", "\x9f\x98\x80z", "\x9f\x98\x80z", "z"},
      {"only continuation bytes", "\x80\x80", "\x80\x80", ""},
      {"invalid lead byte is kept", "a\xff", "a\xff", "a\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimCutRuneEnd(c.in), c.end);
    EXPECT_EQ(TrimCutRuneStart(c.in), c.start);
  }
}

TEST(TextTest, TrimSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only space", " \t\r\n\v\f", ""},
      {"both ends", "\t 123\r\n", "123"},
      {"inner space kept", " a b ", "a b"},
      {"nothing to trim", "x", "x"},
      {"non-ASCII space kept", "\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TextTest, LowerUnicode) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A lone \xC3 is a lead byte without its second half, so it passes through unchanged like \xFF.
  const Case cases[] = {
      {"ASCII", "FILM.MKV", "film.mkv"},
      {"accented capitals", "\xC3\x89T\xC3\x89.MKV", "\xC3\xA9t\xC3\xA9.mkv"},  // ÉTÉ -> été
      {"Greek and Cyrillic", "\xCE\xA3\xD0\x96", "\xCF\x83\xD0\xB6"},           // ΣЖ -> σж
      {"broken bytes kept beside lowered letters",
       "A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LowerUnicode(c.in), c.want);
  }
}

}  // namespace
}  // namespace lumadora::base
