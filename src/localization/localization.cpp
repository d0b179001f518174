/*
 * Picks an interface language from locale-style entries and translates English texts through the
 * embedded JSON catalog. For terminal output, EnvironmentLanguages feeds MatchLanguages, whose tag
 * selects the object that CatalogTable copies into a table; Terminal keeps that table in a static
 * and answers from it through Lookup. Failures along the way give an empty table or the tag "en",
 * so callers still get printable text.
 */
#include "localization/localization.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "localization/catalog_files.h"

namespace lumadora::localization {
namespace {

constexpr const char kCatalogFile[] = "messages.json";

}  // namespace

std::string_view EmbeddedCatalog() {
  return base::FindEmbedded(catalog::kFiles, catalog::kFileCount, kCatalogFile);
}

Table CatalogTable(std::string_view document, std::string_view tag) {
  Table table;
  // A damaged catalog must never keep the program from printing: it then speaks English.
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse yields a discarded value, which is not an object and so
  // ends here too.
  if (!doc.is_object()) {
    return table;
  }
  auto lang = doc.find(std::string(tag));
  if (lang == doc.end() || !lang->is_object()) {
    return table;
  }
  for (auto it = lang->begin(); it != lang->end(); ++it) {
    if (it.value().is_string()) {
      table.emplace(it.key(), it.value().get<std::string>());
    }
  }
  return table;
}

std::string Lookup(const Table& table, std::string_view text) {
  auto it = table.find(std::string(text));
  if (it == table.end() || it->second.empty()) {
    return std::string(text);
  }
  return it->second;
}

std::string Terminal(std::string_view text) {
  // Built once, even when several threads ask first at the same moment; read-only after.
  static const Table kTable =
      CatalogTable(EmbeddedCatalog(), MatchLanguages(EnvironmentLanguages()));
  return Lookup(kTable, text);
}

std::string Preferred() { return MatchLanguages(SystemLanguages()); }

std::vector<std::string> EnvironmentLanguages() {
  const char* value = nullptr;
  // The first non-empty variable wins outright: with LC_ALL=C and LANG=de_DE.UTF-8 the result is
  // just "C", which matches no language and ends as English.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      value = v;
      break;
    }
  }
  std::vector<std::string> out;
  if (value == nullptr) {
    return out;
  }
  std::string_view rest(value);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    out.emplace_back(entry.substr(0, entry.find_first_of(".@")));
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::string MatchLanguages(const std::vector<std::string>& entries) {
  for (std::string e : entries) {
    for (char& c : e) {
      // The cast matters because tolower is undefined for negative char values.
      c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t dash = e.find('-');
    std::string primary = e.substr(0, dash);
    for (const char* tag : {"en", "de", "es", "fr", "it", "ja", "ko", "pt"}) {
      if (primary == tag) {
        return primary;
      }
    }
    if (primary == "zh") {
      std::string rest = dash == std::string::npos ? "" : e.substr(dash + 1);
      // Only the subtag right after "zh" decides: "zh_TW" gives "tw" and Traditional, "zh-Hans-HK"
      // gives "hans" and Simplified, as does a bare "zh".
      std::string script = rest.substr(0, rest.find('-'));
      if (script == "hk" || script == "mo" || script == "tw" || script == "hant") {
        return "zh-Hant";
      }
      return "zh-Hans";
    }
  }
  return "en";
}

}  // namespace lumadora::localization
