#pragma once

// The two callbacks every long-lived object that logs receives, both bound to the one log
// buffer: an info entry, and a warn entry with the kind word of its cause appended
// (" [cause=<kind>]"; a bare message when the error is empty). Modules take these instead of
// the log buffer itself, so tests can record what was logged.

#include <functional>
#include <string_view>

#include "base/error.h"

namespace lumadora::base {

using InfoFunc = std::function<void(std::string_view msg)>;
using WarnFunc = std::function<void(std::string_view msg, const Error& cause)>;

}  // namespace lumadora::base
