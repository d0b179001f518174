#pragma once

// The interface languages and the lookup of terminal texts.
//
// Two choices are made from two sources: the terminal language, from the locale environment,
// for everything printed to a terminal; and the preferred language, from the user's system
// preferences, for the menu-bar labels. Terminal texts are translated through a message catalog
// carried inside the program and keyed by the English text itself, so English needs no table
// and a text missing from the catalog prints in English.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumadora::localization {

// The text in the terminal language: its translation from the catalog, or `text` itself when
// the terminal language is English or the catalog has no (or an empty) translation. The
// catalog and the language are read once per process, at the first call, from the locale
// environment of that moment. Thread-safe.
std::string Terminal(std::string_view text);

// The language for the menu-bar labels: MatchLanguages(SystemLanguages()). Asks anew each call.
std::string Preferred();

// The user's preferred languages as the system keeps them. On Linux the locale variables are
// that preference, so this is EnvironmentLanguages().
std::vector<std::string> SystemLanguages();

// The language entries of the locale environment: the first of LC_ALL, LC_MESSAGES, LANGUAGE
// and LANG that is set and non-empty, split at ":", each cut before its first "." or "@".
std::vector<std::string> EnvironmentLanguages();

// The first supported language tag among entries ("en", "de", "es", "fr", "it", "ja", "ko",
// "pt", "zh-Hans", "zh-Hant"); "en" when none matches.
std::string MatchLanguages(const std::vector<std::string>& entries);

using Table = std::unordered_map<std::string, std::string>;

// The catalog document carried inside the program: a JSON object from language tag to an
// object from English text to its translation.
std::string_view EmbeddedCatalog();

// The translations of one language in a catalog document. Empty when the document cannot be
// read, has no such language (English has none) or the language's value is not an object;
// entries whose value is not a string are left out.
Table CatalogTable(std::string_view document, std::string_view tag);

// `text` translated by `table`: the entry's value, or `text` when there is none or it is empty.
std::string Lookup(const Table& table, std::string_view text);

}  // namespace lumadora::localization
