/*
 * Checks how a user's language is chosen, in two stages. The environment variables are first
 * turned into an ordered list of language entries, which is then matched to one of the catalog's
 * tags, with English as the fallback. The second test runs both stages together and changes the
 * environment of the whole process, so it puts the old values back at the end.
 */
#include "localization/localization.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumadora::localization {
namespace {

TEST(MatchLanguages, Table) {
  struct Case {
    std::vector<std::string> entries;
    const char* want;
  } cases[] = {
      {{"ja_JP"}, "ja"},
      {{"C"}, "en"},
      {{"nl", "fr"}, "fr"},
      {{"zh_TW"}, "zh-Hant"},
      {{"zh-Hant-HK"}, "zh-Hant"},
      {{"zh_HK"}, "zh-Hant"},
      {{"zh_CN"}, "zh-Hans"},
      {{"zh-Hans-SG"}, "zh-Hans"},
      {{"zh"}, "zh-Hans"},
      {{"zh-SG"}, "zh-Hans"},
      {{"pt_BR"}, "pt"},
      {{"PT-pt"}, "pt"},
      {{"sr"}, "en"},
      {{}, "en"},
      {{"", "de"}, "de"},
  };
  // The first entry with a match wins: "nl" has none, so {"nl", "fr"} gives "fr".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MatchLanguages(c.entries), c.want);
  }
}

TEST(EnvironmentLanguages, PrecedenceAndCutting) {
  struct Case {
    const char* name;
    const char* lc_all;
    const char* lc_messages;
    const char* language;
    const char* lang;
    std::vector<std::string> want;
    const char* match;
  } cases[] = {
      {"lang only", nullptr, nullptr, nullptr, "ja_JP.UTF-8", {"ja_JP"}, "ja"},
      {"lc_all wins", "C", nullptr, nullptr, "de_DE.UTF-8", {"C"}, "en"},
      {"language list", nullptr, nullptr, "nl:fr", "en_US.UTF-8", {"nl", "fr"}, "fr"},
      {"modifier cut", nullptr, nullptr, nullptr, "sr@latin", {"sr"}, "en"},
      {"empty skipped", "", "", nullptr, "ko_KR.UTF-8", {"ko_KR"}, "ko"},
      {"none", nullptr, nullptr, nullptr, nullptr, {}, "en"},
  };
  // The order must agree with the values array in the loop below, which is paired with it by
  // index.
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* v : vars) {
    const char* old = getenv(v);
    // The optional keeps a variable that was unset apart from one that was set but empty.
    saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* values[] = {c.lc_all, c.lc_messages, c.language, c.lang};
    for (int i = 0; i < 4; ++i) {
      // A null pointer unsets the variable, while "" sets it to an empty value, which the "empty
      // skipped" row needs.
      if (values[i]) {
        setenv(vars[i], values[i], 1);
      } else {
        unsetenv(vars[i]);
      }
    }
    EXPECT_EQ(EnvironmentLanguages(), c.want);
    EXPECT_EQ(MatchLanguages(EnvironmentLanguages()), c.match);
  }
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace
}  // namespace lumadora::localization
