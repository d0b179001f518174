#pragma once

// What the client reads from its standard input: a new password, hidden and confirmed at a
// terminal or taken as piped, and one answer line.

#include <string>

#include "base/error.h"
#include "cli/flags.h"

namespace lumadora::cli {

// The most of piped input taken as a password; anything after it is not read.
inline constexpr size_t kPasswordInputLimit = 4096;

// Reads a new password from `fd`. At a terminal: the prompt "New password: " on `err`, a line
// read with echo off, a line feed on `err`, the same again after "Confirm: "; the entries
// must be equal byte for byte, else fails with "the two entries did not match". The
// terminal's settings are restored afterwards, and also when an interrupt, quit, hang-up or
// terminate signal arrives meanwhile (the signal then ends the process as it would have).
// Otherwise reads to the end, at most kPasswordInputLimit bytes, and removes every carriage
// return and line feed at its end; blanks are kept. Fails with the read's error.
[[nodiscard]] base::Result<std::string> ReadPassword(int fd, const Output& err);

// One line from `fd` (without its line feed), reading one byte at a time so that nothing
// after it is consumed; at most 4096 bytes are kept. End of input ends the line; an empty
// answer at end of input is "".
std::string ReadAnswerLine(int fd);

}  // namespace lumadora::cli
