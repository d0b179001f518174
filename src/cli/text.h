#pragma once

// The client's text layouts: columns aligned as a tab-aligning writer aligns them, and the
// sizes, durations, addresses and download progress it prints.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumadora::cli {

// Aligns the tab-separated cells of `text`: each line's cells end at a tab, and a column
// block (consecutive lines that have a cell in that column) is as wide as its widest cell plus
// `padding` blanks. The text after a line's last tab is not aligned. Widths are display
// columns (a wide East Asian character counts two), so translated labels line up on a
// terminal. A line without a tab ends the blocks above it, as a blank line does.
std::string AlignColumns(std::string_view text, size_t padding = 2);

// The number of terminal columns `text` takes (UTF-8; invalid bytes count one each).
size_t DisplayWidth(std::string_view text);

// "%d B" below 1024 bytes, else the quotient by 1024, 1024², 1024³ or 1024⁴ (the first below
// 1024, or 1024⁴) as "%.1f KB", "MB", "GB" or "TB".
std::string HumanBytes(int64_t bytes);

// "%dd %dh" from a day on, "%dh %dm" from an hour on, "%dm %ds" from a minute on, else "%ds".
std::string HumanDuration(int64_t seconds);

// "none" for no addresses, else each address followed by ":" and the port, joined by ", ".
std::string MediaAddrs(const std::vector<std::string>& addresses, int port);

// One line of a download's progress for a terminal: a carriage return, a bar when the total
// is known, the bytes received (and the total), and the average rate once time has passed;
// then an erase to the end of the line, so that a shorter line leaves no trace of a longer one.
std::string ProgressLine(int64_t received, int64_t total, double elapsed_seconds);

}  // namespace lumadora::cli
