#include "media/hls_subtitles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "base/format.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "media/engine_internal.h"

namespace lumadora::media {
namespace {

// The span of a stream whose duration is unknown: six hours, longer than any film.
constexpr double kUnknownSpanSec = 21600;

// The bandwidth announced when the source cannot tell: high enough for any file served.
constexpr int64_t kDefaultBandwidth = 20000000;

// A file larger than this is no subtitle file; it is not read into memory to be guessed at.
constexpr int64_t kMaxSidecarBytes = int64_t{64} << 20;

// 1 to 35 letters, digits and "-": a language tag's shape, with nothing that would need
// quoting in the attribute.
bool PlaylistLanguage(std::string_view language) {
  if (language.empty() || language.size() > 35) {
    return false;
  }
  for (char c : language) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

int64_t EstimatedBandwidth(const std::string& source_path, double duration_sec) {
  struct stat st {};
  if (!(duration_sec > 0) || ::stat(source_path.c_str(), &st) != 0) {
    return kDefaultBandwidth;
  }
  const double bits_per_sec = std::trunc(static_cast<double>(st.st_size) * 8 / duration_sec);
  // Also keeps a tiny duration's absurd figure from overflowing the conversion.
  if (!(bits_per_sec > 0) || bits_per_sec >= 9e18) {
    return kDefaultBandwidth;
  }
  return static_cast<int64_t>(bits_per_sec);
}

// The whole file, or nothing when it cannot be read, is not a regular file or is larger than
// kMaxSidecarBytes.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO placed where a subtitle file was expected does not
  // wait for a writer; the type check below then turns it away.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSidecarBytes) {
    return std::nullopt;
  }
  std::string data;
  // The size is a hint only: the file may grow or shrink while it is read.
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      if (data.size() > static_cast<size_t>(kMaxSidecarBytes)) {
        return std::nullopt;
      }
      data.resize(data.size() * 2);
    }
    ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    have += static_cast<size_t>(n);
  }
  data.resize(have);
  return data;
}

}  // namespace

double SubtitleSpan(double start_sec, double duration_sec) {
  const double span = duration_sec - start_sec;
  if (!(span > 0) || !std::isfinite(span)) {
    return kUnknownSpanSec;
  }
  return span;
}

std::string SubtitlePlaylist(double span_sec, int i) {
  // The target duration must not be below the one segment's length, hence rounded up.
  // Printed from the rounded double, which holds a whole number, so no conversion can
  // overflow.
  return base::Format(
      "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:%.0f\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXTINF:%.3f,\nsub%d.vtt\n#EXT-X-ENDLIST\n",
      std::ceil(span_sec), span_sec, i);
}

std::string PlaylistAttrSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '"') {
      out.push_back(c);
    }
  }
  return std::string(base::TrimSpace(out));
}

std::string MasterPlaylist(const std::string& source_path, const std::vector<SubtitleTrack>& tracks,
                           double duration_sec) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:6\n";
  // Players list renditions by name and may merge or drop two of the same name.
  std::unordered_set<std::string> used;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const SubtitleTrack& track = tracks[i];
    std::string name = PlaylistAttrSafe(track.name);
    if (name.empty()) {
      name = base::Format("Track %d", track.pos + 1);
    }
    while (used.contains(name)) {
      name += " *";
    }
    used.insert(name);
    out += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=" + base::Quote(name) +
           ",DEFAULT=NO,AUTOSELECT=NO";
    if (PlaylistLanguage(track.language)) {
      out += ",LANGUAGE=" + base::Quote(track.language);
    }
    out += base::Format(",URI=\"sub%d.m3u8\"\n", i);
  }
  out += base::Format(
      "#EXT-X-STREAM-INF:BANDWIDTH=%d,SUBTITLES=\"subs\",CLOSED-CAPTIONS=NONE\nindex.m3u8\n",
      EstimatedBandwidth(source_path, duration_sec));
  return out;
}

std::string SidecarCharenc(const std::string& path) {
  std::optional<std::string> data = ReadSmallFile(path);
  if (!data || data->empty()) {
    return "";
  }
  std::string_view text = *data;
  // UTF-16 with a byte order mark is recognised by ffmpeg itself.
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    return "";
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  if (base::IsValidUTF8(text)) {
    return "";
  }
  // Anything else is taken for the legacy encoding this guess serves: Windows' variant of
  // Shift_JIS.
  return "CP932";
}

std::vector<std::string> SubtitleConversionArgs(const SubtitleTrack& track,
                                                const std::string& source, double start_sec,
                                                const std::string& out_path) {
  const bool sidecar = !track.src.empty();
  std::vector<std::string> args = {"-v", "error", "-y"};
  if (sidecar) {
    std::string charenc = SidecarCharenc(track.src);
    if (!charenc.empty()) {
      args.insert(args.end(), {"-sub_charenc", std::move(charenc)});
    }
  }
  const bool seek = start_sec > 0;
  if (seek) {
    args.insert(args.end(), {"-ss", base::Format("%.3f", start_sec)});
  }
  args.insert(args.end(), {"-i", sidecar ? ToolInputPath(track.src) : source, "-map",
                           sidecar ? std::string("0:s:0") : base::Format("0:s:%d", track.pos)});
  if (seek) {
    // The input seek alone lets a cue that begins before the start through, and that cue then
    // moves every later one. Seeking the output to 0 drops it, and the cue times count from
    // the start. Adding -output_ts_offset instead moves the cues a second time.
    args.insert(args.end(), {"-ss", "0"});
  }
  args.insert(args.end(), {"-c:s", "webvtt", "-f", "webvtt", out_path});
  return args;
}

}  // namespace lumadora::media
