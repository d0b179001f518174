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

http::SysTime modTime(const struct stat& st) {
  using namespace std::chrono;
  return http::SysTime(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                             nanoseconds(st.st_mtim.tv_nsec)));
}

// One transfer's share of the server's state: counted in `streams` from construction and
// holding the sleep keeper from hold(); both are given back when the handler leaves, however it
// leaves (an error answer, a finished body, a client that went away).
class streamTurn {
 public:
  explicit streamTurn(mediaAPI& api) : api_(api), active_(api.streams.fetch_add(1) + 1) {}
  ~streamTurn() {
    if (release_) {
      release_();
    }
    api_.streams.fetch_sub(1);
  }
  streamTurn(const streamTurn&) = delete;
  streamTurn& operator=(const streamTurn&) = delete;

  int64_t active() const { return active_; }
  void hold() { release_ = power::Hold(api_.keep); }

 private:
  mediaAPI& api_;
  const int64_t active_;
  power::HoldRelease release_;
};

}  // namespace

std::string sanitizedRangeFields(std::string_view header, int64_t size) {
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

std::string streamMediaFields(const mediaAPI& api, const std::string& diskPath,
                              const struct stat& info) {
  const std::string_view ext = media::Extension(diskPath);
  std::string out =
      "extension=" + (ext.empty() ? std::string("none") : safeLogToken(ext.substr(1)));
  // Only the cache is read: a stream must start at once, never wait for a probe.
  std::optional<media::Meta> meta;
  if (api.eng != nullptr) {
    meta = api.eng->CachedMeta(diskPath);
  }
  if (!meta) {
    return out + " metadata_cached=false";
  }
  int64_t bitrate = 0;
  if (meta->DurationSec > 0) {
    const double bps = static_cast<double>(info.st_size) * 8 / meta->DurationSec;
    // A duration too small to be real must not overflow the conversion.
    bitrate = bps >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(bps);
  }
  const std::string audio =
      meta->AudioTracks.empty() ? std::string("none") : safeLogToken(meta->AudioTracks[0].Codec);
  return out + base::Format(
                   " metadata_cached=true container=%s duration_sec=%.3f width=%d height=%d "
                   "video_codec=%s audio_codec=%s bitrate_bps=%d",
                   safeLogToken(meta->Container), meta->DurationSec, meta->Width, meta->Height,
                   safeLogToken(meta->VideoCodec), audio, bitrate);
}

void handleStream(mediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto target = resolve(api, r);
  if (!target) {
    writeErr(w, 404, target.error().Message());
    return;
  }
  const std::string& disk = target->disk;
  if (media::Classify(disk) == media::KindOther && !media::IsSubtitle(disk)) {
    writeErr(w, 404, kNotFound);
    return;
  }
  // Opened again through the resolved descriptor, never by name, so the file sent is the one
  // that was checked to lie inside the share. Non-blocking so that a pipe given a media name
  // cannot hang the request in open(); regular files ignore the flag.
  auto opened = Reopen(target->fd.get(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!opened) {
    writeErr(w, 404, kCannotOpenFile);
    return;
  }
  const base::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    writeErr(w, 404, kNotAFile);
    return;
  }

  streamTurn turn(api);
  std::string protocol = r.Proto();
  std::replace(protocol.begin(), protocol.end(), '/', '_');
  noteMedia(r, disk,
            base::Format("%s %s fast_start=%s size_bytes=%d active_streams=%d protocol=%s",
                         sanitizedRangeFields(r.Header().Get("Range"), st.st_size),
                         streamMediaFields(api, target->real, st), media::MP4FastStart(fd.get()),
                         static_cast<int64_t>(st.st_size), turn.active(), protocol));

  w.Header().Set("Content-Type", media::ContentType(disk));
  w.Header().Set("Accept-Ranges", "bytes");
  turn.hold();
  // A failed body write means the client went away or the file could not be read; the status
  // writer has kept the error for the log line and nothing more can be answered.
  (void)http::ServeContent(w, r, base::BaseName(disk), modTime(st), fd.get(), st.st_size);
}

}  // namespace lumadora::server
