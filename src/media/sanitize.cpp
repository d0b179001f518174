/*
 * Condenses a tool's error output into one short line. The caller's own texts are replaced first,
 * while they still stand unaltered, then the general patterns run in list order. Only after that
 * are line breaks and white space folded and the length cut; an earlier cut could split a path so
 * that neither step recognised it.
 */
#include "media/sanitize.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/path.h"
#include "base/text.h"

namespace lumadora::media {
namespace {

struct Replacement {
  const RE2* pattern;
  const char* rewrite;
};

const std::vector<Replacement>& Replacements() {
  // Built once; RE2 objects are safe to share between threads.
  static const auto* list = [] {
    auto* v = new std::vector<Replacement>{
        {new RE2(R"re((?i)\b[a-z][a-z0-9+.-]*://[^\s"'|]+)re"), "<url>"},
        {new RE2(R"re((?i)\b[a-z]:[\\/][^\r\n"'|]+)re"), "<path>"},
        {new RE2(R"re((^|[\s"'=(])/[^\s"'|,)]+)re"), "\\1<path>"},
        {new RE2(R"re(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b)re"), "<address>"},
        {new RE2(
             R"re((?i)\b[^\s"'|/\\:]+\.(?:mp4|m4v|mov|mkv|webm|avi|wmv|asf|flv|ts|m2ts|mts|mpg|mpeg|vob|3gp|ogv|rm|rmvb|divx|srt|ass|ssa|sub|vtt|m3u8|m4s)\b)re"),
         "<file>"},
    };
    return v;
  }();
  return *list;
}

// Continues behind each match in the source, so inserted text is not searched again. An empty
// `from` would match without advancing and never end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return;
  }
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) {
      break;
    }
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // Each match moves pos forward, so 0 means there was none and s can stay as it is.
  if (pos == 0) {
    return;
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string SanitizedFFmpegStderr(std::string_view stderr_text,
                                  const std::vector<std::string>& hide) {
  std::string s(base::TrimSpace(stderr_text));
  if (s.empty()) {
    return {};
  }

  // With "/m/a" replaced before "/m/a/b.mkv", the rest "/b.mkv" would no longer match the longer
  // text.
  std::vector<std::string> sorted = hide;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  for (const auto& text : sorted) {
    if (text.empty()) {
      continue;
    }
    ReplaceAll(s, text, "<redacted>");
    // The tools often name an input by its file name alone.
    ReplaceAll(s, base::BaseName(text), "<redacted>");
  }

  for (const auto& r : Replacements()) {
    RE2::GlobalReplace(&s, *r.pattern, r.rewrite);
  }

  std::string lines;
  lines.reserve(s.size());
  // The extra spaces made here vanish in the next pass: "a\r\nb" ends as "a | b".
  for (char c : s) {
    if (c == '\r') {
      lines.push_back(' ');
    } else if (c == '\n') {
      lines.append(" | ");
    } else {
      lines.push_back(c);
    }
  }

  std::string out;
  out.reserve(lines.size());
  size_t i = 0;
  while (i < lines.size()) {
    while (i < lines.size() && base::IsASCIISpace(lines[i])) {
      ++i;
    }
    size_t start = i;
    while (i < lines.size() && !base::IsASCIISpace(lines[i])) {
      ++i;
    }
    if (i > start) {
      if (!out.empty()) {
        out.push_back(' ');
      }
      out.append(lines, start, i - start);
    }
  }

  if (out.size() <= kStderrSummaryMax) {
    return out;
  }
  // 240 + 5 + 155 bytes make exactly 400; trimming a character split by a cut can only shorten
  // that.
  std::string_view view(out);
  std::string cut(base::TrimCutRuneEnd(view.substr(0, kStderrSummaryHead)));
  cut += " ... ";
  cut += base::TrimCutRuneStart(view.substr(view.size() - kStderrSummaryTail));
  return cut;
}

}  // namespace lumadora::media
