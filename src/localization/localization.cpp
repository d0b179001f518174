#include "localization/localization.h"

#include <cstdlib>

namespace lumadora::localization {

std::string Terminal(std::string_view text) { return std::string(text); }

std::vector<std::string> EnvironmentLanguages() {
  const char* value = nullptr;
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
