/*
 * Lays out text for a terminal. Column alignment splits the input into views of its cells, then a
 * recursive pass finds runs of lines that share a column, measures them in display width and
 * writes the padded result. The views point into the caller's text, which must outlive the pass.
 * The other functions turn numbers into short labels, and the progress line is built from the byte
 * labels.
 */
#include "cli/text.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/format.h"

namespace lumadora::cli {
namespace {

// A line with n tabs has n + 1 cells, so a line without a tab has one, and a line ending in a tab
// has an empty last one.
struct Line {
  std::vector<std::string_view> cells;  // the last one is the text after the last tab
};

// `widths` works as a stack: its size is the column being looked at, and its entries are the
// widths of the enclosing blocks to the left.
struct Aligner {
  const std::vector<Line>& lines;
  size_t padding;
  std::vector<size_t> widths;
  std::string out;

  // Writes lines [begin, end) with the column widths found so far.
  void Write(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const std::vector<std::string_view>& cells = lines[i].cells;
      for (size_t j = 0; j < cells.size(); ++j) {
        out += cells[j];
        if (j + 1 < cells.size() && j < widths.size()) {
          out.append(widths[j] - std::min(widths[j], DisplayWidth(cells[j])), ' ');
        }
      }
      out += '\n';
    }
  }

  // Finds the blocks of column widths.size() among lines [begin, end), sizes each, and aligns
  // the next column inside it.
  void Format(size_t begin, size_t end) {
    // With padding 2, the lines "a\tb\tc", "dd\te" and "x" give column 0 a block of two lines, 4
    // wide. Inside it column 1 has a block of one line, 3 wide, so the output is "a   b  c", "dd
    // e" and "x".
    const size_t column = widths.size();
    size_t start = begin;
    for (size_t i = begin; i < end; ++i) {
      if (lines[i].cells.size() <= column + 1) {
        continue;  // no cell ends with a tab in this column on this line
      }
      // Lines ahead of the block go out first, with the outer widths alone, to keep the output in
      // order.
      Write(start, i);
      size_t width = 0;
      size_t block_end = i;
      for (; block_end < end && lines[block_end].cells.size() > column + 1; ++block_end) {
        width = std::max(width, DisplayWidth(lines[block_end].cells[column]) + padding);
      }
      widths.push_back(width);
      Format(i, block_end);
      widths.pop_back();
      start = block_end;
      // The recursive call has written the block, and the loop's increment moves on to block_end.
      i = block_end - 1;
    }
    Write(start, end);
  }
};

}  // namespace

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An invalid sequence is stepped over one byte at a time, so the loop still ends.
    if (n <= 0) {
      ++width;
      ++p;
      --left;
      continue;
    }
    width += static_cast<size_t>(std::max(0, utf8proc_charwidth(cp)));
    p += n;
    left -= n;
  }
  return width;
}

std::string AlignColumns(std::string_view text, size_t padding) {
  std::vector<Line> lines;
  // The final line feed is taken off so that it does not count as one more empty line. A text of
  // just "\n" is then empty but still stands for one line.
  const bool ends_with_newline = !text.empty() && text.back() == '\n';
  if (ends_with_newline) {
    text.remove_suffix(1);
  }
  if (text.empty() && !ends_with_newline) {
    return "";
  }
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    Line l;
    size_t cell_start = 0;
    for (size_t tab = line.find('\t'); tab != std::string_view::npos;
         tab = line.find('\t', cell_start)) {
      l.cells.push_back(line.substr(cell_start, tab - cell_start));
      cell_start = tab + 1;
    }
    l.cells.push_back(line.substr(cell_start));
    lines.push_back(std::move(l));
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  Aligner aligner{lines, padding, {}, {}};
  aligner.Format(0, lines.size());
  // Write ends each line with a line feed, so the last one is removed when the input had none. At
  // least one line was written, so `out` is not empty.
  if (!ends_with_newline) {
    aligner.out.pop_back();
  }
  return aligner.out;
}

std::string HumanBytes(int64_t bytes) {
  if (bytes < 1024) {
    return base::Format("%d B", bytes);
  }
  static const char kUnits[] = "KMGT";
  double value = static_cast<double>(bytes);
  int unit = 0;
  // 5242880 goes to 5120 and then to 5 with unit 1, giving "5.0 MB". Stopping at unit 3 keeps the
  // index inside kUnits, so larger values stay in TB.
  for (value /= 1024; value >= 1024 && unit < 3; value /= 1024) {
    ++unit;
  }
  return base::Format("%.1f %sB", value, std::string(1, kUnits[unit]));
}

// Smaller units are cut off, not rounded: 90061 seconds is "1d 1h" and 3725 is "1h 2m".
std::string HumanDuration(int64_t seconds) {
  if (seconds >= 86400) {
    return base::Format("%dd %dh", seconds / 86400, seconds % 86400 / 3600);
  }
  if (seconds >= 3600) {
    return base::Format("%dh %dm", seconds / 3600, seconds % 3600 / 60);
  }
  if (seconds < 60) {
    return base::Format("%ds", seconds);
  }
  return base::Format("%dm %ds", seconds / 60, seconds % 60);
}

std::string MediaAddrs(const std::vector<std::string>& addresses, int port) {
  if (addresses.empty()) {
    return "none";
  }
  std::string out;
  for (const std::string& a : addresses) {
    if (!out.empty()) {
      out += ", ";
    }
    out += a + ":" + std::to_string(port);
  }
  return out;
}

std::string ProgressLine(int64_t received, int64_t total, double elapsed_seconds) {
  static const int kBarWidth = 24;
  std::string line = "\r";
  if (total > 0) {
    // The clamp keeps the bar and the percentage in bounds when more arrives than announced, while
    // the counter shows the real bytes. 50 of 200 fills 50 * 24 / 200 = 6 places and shows 25%.
    const int64_t shown = std::clamp<int64_t>(received, 0, total);
    const int filled = static_cast<int>(shown * kBarWidth / total);
    line += "[" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(kBarWidth - filled), ' ') + "] ";
    line += base::Format("%3d%%  %s / %s", shown * 100 / total, HumanBytes(received),
                         HumanBytes(total));
  } else {
    line += HumanBytes(received);
  }
  if (elapsed_seconds > 0) {
    const auto rate = static_cast<int64_t>(static_cast<double>(received) / elapsed_seconds);
    line += "  " + HumanBytes(rate) + "/s";
  }
  return line + "\033[K";
}

}  // namespace lumadora::cli
