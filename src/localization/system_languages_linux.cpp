#include "localization/localization.h"

namespace lumadora::localization {

// Linux desktops keep no language list apart from the locale: the session's LANGUAGE and LANG
// are the user's preference.
std::vector<std::string> SystemLanguages() { return EnvironmentLanguages(); }

}  // namespace lumadora::localization
