#pragma once

// The interface language and the lookup of terminal texts.
//
// Every user-facing terminal text goes through Terminal, keyed by its English text, so that a
// message catalog can translate it without touching the callers.

#include <string>
#include <string_view>
#include <vector>

namespace lumadora::localization {

// The text in the terminal language. Until a catalog with translations is built into the
// program every language prints the English text, which is the key itself.
std::string Terminal(std::string_view text);

// The language entries of the locale environment: the first of LC_ALL, LC_MESSAGES, LANGUAGE
// and LANG that is set and non-empty, split at ":", each cut before its first "." or "@".
std::vector<std::string> EnvironmentLanguages();

// The first supported language tag among entries ("en", "de", "es", "fr", "it", "ja", "ko",
// "pt", "zh-Hans", "zh-Hant"); "en" when none matches.
std::string MatchLanguages(const std::vector<std::string>& entries);

}  // namespace lumadora::localization
