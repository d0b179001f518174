#include "server/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/numbers.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "http/serve_content.h"
#include "media/engine.h"
#include "media/faststart.h"
#include "media/kinds.h"
#include "power/keeper.h"
#include "server/share_path.h"

namespace lumadora::server {
namespace {

constexpr const char* kCannotOpenFile = "cannot open file";
constexpr const char* kNotAFile = "not a file";

// One transfer's share of the server's state: counted in `streams` from construction and
// holding the sleep keeper from hold(); both are given back when the handler leaves, however it
// leaves (an error answer, a finished body, a client that went away).
class StreamTurn {
 public:
  explicit StreamTurn(MediaAPI& api) : api_(api), active_(api.streams.fetch_add(1) + 1) {}
  ~StreamTurn() {
    if (release_) {
      release_();
    }
    api_.streams.fetch_sub(1);
  }
  StreamTurn(const StreamTurn&) = delete;
  StreamTurn& operator=(const StreamTurn&) = delete;

  int64_t Active() const { return active_; }
  void Hold() { release_ = power::Hold(api_.keep); }

 private:
  MediaAPI& api_;
  const int64_t active_;
  power::HoldRelease release_;
};

}  // namespace

std::string SanitizedRangeFields(std::string_view header, int64_t size) {
  constexpr std::string_view kInvalid = "range=invalid";
  constexpr std::string_view kPrefix = "bytes=";
  if (header.empty()) {
    return base::Format("range=full range_length=%d", size);
  }
  if (header.substr(0, kPrefix.size()) != kPrefix || header.find(',') != std::string_view::npos) {
    return std::string(kInvalid);
  }
  std::string_view range = header.substr(kPrefix.size());
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) {
    return std::string(kInvalid);
  }
  const std::string_view first = range.substr(0, dash);
  const std::string_view second = range.substr(dash + 1);
  if (first.empty()) {
    int64_t n = 0;
    if (!base::ParseInt64(second, &n) || n <= 0) {
      return std::string(kInvalid);
    }
    return base::Format("range=suffix suffix_bytes=%d range_length=%d", n, std::min(size, n));
  }
  int64_t start = 0;
  if (!base::ParseInt64(first, &start) || start < 0) {
    return std::string(kInvalid);
  }
  int64_t end = size - 1;
  if (!second.empty() && (!base::ParseInt64(second, &end) || end < start)) {
    return std::string(kInvalid);
  }
  const int64_t length = start < size ? std::min(size - 1, end) - start + 1 : 0;
  return base::Format("range=bytes range_start=%d range_end=%d range_length=%d", start, end,
                      length);
}

std::string StreamMediaFields(const MediaAPI& api, const std::string& disk_path,
                              const struct stat& info) {
  const std::string_view ext = media::Extension(disk_path);
  std::string out =
      "extension=" + (ext.empty() ? std::string("none") : SafeLogToken(ext.substr(1)));
  // Only the cache is read: a stream must start at once, never wait for a probe.
  std::optional<media::Meta> meta;
  if (api.eng != nullptr) {
    meta = api.eng->CachedMeta(disk_path);
  }
  if (!meta) {
    return out + " metadata_cached=false";
  }
  int64_t bitrate = 0;
  if (meta->duration_sec > 0) {
    const double bps = static_cast<double>(info.st_size) * 8 / meta->duration_sec;
    // A duration too small to be real must not overflow the conversion.
    bitrate = bps >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(bps);
  }
  const std::string audio =
      meta->audio_tracks.empty() ? std::string("none") : SafeLogToken(meta->audio_tracks[0].codec);
  return out + base::Format(
                   " metadata_cached=true container=%s duration_sec=%.3f width=%d height=%d "
                   "video_codec=%s audio_codec=%s bitrate_bps=%d",
                   SafeLogToken(meta->container), meta->duration_sec, meta->width, meta->height,
                   SafeLogToken(meta->video_codec), audio, bitrate);
}

void HandleStream(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto target = Resolve(api, r);
  if (!target) {
    WriteErr(w, 404, target.error().Message());
    return;
  }
  const std::string& disk = target->disk;
  if (media::Classify(disk) == media::kKindOther && !media::IsSubtitle(disk)) {
    WriteErr(w, 404, kNotFound);
    return;
  }
  // Opened again through the resolved descriptor, never by name, so the file sent is the one
  // that was checked to lie inside the share. Non-blocking so that a pipe given a media name
  // cannot hang the request in open(); regular files ignore the flag.
  auto opened = Reopen(target->fd.get(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!opened) {
    WriteErr(w, 404, kCannotOpenFile);
    return;
  }
  const base::UniqueFd fd = std::move(*opened);
  // The same file as the resolved descriptor, whose information was read with it.
  const struct stat& st = target->info;
  if (!S_ISREG(st.st_mode)) {
    WriteErr(w, 404, kNotAFile);
    return;
  }

  StreamTurn turn(api);
  std::string protocol = r.Proto();
  std::replace(protocol.begin(), protocol.end(), '/', '_');
  NoteMedia(r, disk,
            base::Format("%s %s fast_start=%s size_bytes=%d active_streams=%d protocol=%s",
                         SanitizedRangeFields(r.Header().Get("Range"), st.st_size),
                         StreamMediaFields(api, target->real, st), media::MP4FastStart(fd.get()),
                         static_cast<int64_t>(st.st_size), turn.Active(), protocol));

  w.Header().Set("Content-Type", media::ContentType(disk));
  w.Header().Set("Accept-Ranges", "bytes");
  turn.Hold();
  // A failed body write means the client went away or the file could not be read; the status
  // writer has kept the error for the log line and nothing more can be answered.
  (void)http::ServeContent(w, r, base::BaseName(disk), http::ModTime(st), fd.get(), st.st_size);
}

}  // namespace lumadora::server
