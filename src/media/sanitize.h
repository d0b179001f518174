#pragma once

// A one-line summary of a tool's error output that is safe to log.

#include <string>
#include <string_view>
#include <vector>

namespace lumadora::media {

// The longest summary, in bytes, and how a longer one is cut: its first 240 bytes, " ... "
// and its last 155 bytes.
inline constexpr size_t kStderrSummaryMax = 400;
inline constexpr size_t kStderrSummaryHead = 240;
inline constexpr size_t kStderrSummaryTail = 155;

// Summarises `stderr_text` on one line of at most 400 bytes with the user's paths, URLs,
// IPv4 addresses and media file names replaced: each text of `hide` (longest first) and its
// last path element become "<redacted>", then URLs "<url>", drive-letter and absolute
// paths "<path>", addresses "<address>" and media or subtitle file names "<file>". Line
// breaks become " | " and runs of white space one space. Empty for empty output. Never
// fails; thread-safe.
std::string SanitizedFFmpegStderr(std::string_view stderr_text,
                                  const std::vector<std::string>& hide);

}  // namespace lumadora::media
