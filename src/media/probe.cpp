// Metadata probing and keyframe lookup: the two operations that ask ffprobe about a file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/files.h"
#include "base/format.h"
#include "base/random.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"
#include "http/json_fields.h"
#include "media/engine_internal.h"
#include "trace/trace.h"

namespace lumadora::media {

namespace jf = http::jsonfields;

namespace {

// Part of the key both when metadata is looked up and when Probe stores it, so the two sides must
// use the same text. Changing it puts every entry stored under the former text out of reach, and
// those files are probed again.
constexpr const char* kMetaVariant = "meta-v4";
// How far before the requested time the second keyframe try looks, in seconds.
constexpr int kSeekWindowSec = 30;

// A time of the format section: unknown, unparsable or non-finite times count as 0, so the
// metadata always stays encodable.
double ParseFormatTime(const std::string& s) {
  // The finite test is needed because ParseDecimal accepts "inf" and "nan"; a text such as "N/A"
  // already fails to parse.
  auto v = ParseDecimal(s);
  return v && std::isfinite(*v) ? *v : 0;
}

// The message is the same either way; the code tells a caller who gave up (cancelled) from a
// lookup that ran out of time (deadline).
base::Error TimedOut(const base::Context& lookup_ctx) {
  auto code = lookup_ctx.Err().Has(base::ErrorCode::kCancelled) ? base::ErrorCode::kCancelled
                                                                : base::ErrorCode::kDeadline;
  return base::Error::WithCode(code, "keyframe lookup timed out");
}

base::Result<Track> DecodeTrack(const nlohmann::json& stream, bool audio) {
  Track t;
  LM_TRY(jf::ReadInt(stream, "index", &t.index));
  LM_TRY(jf::ReadString(stream, "codec_name", &t.codec));
  if (audio) {
    LM_TRY(jf::ReadInt(stream, "channels", &t.channels));
  }
  LM_ASSIGN_OR_RETURN(const nlohmann::json* tags, jf::ReadObject(stream, "tags"));
  LM_TRY(jf::ReadString(*tags, "language", &t.language));
  LM_TRY(jf::ReadString(*tags, "title", &t.title));
  LM_ASSIGN_OR_RETURN(const nlohmann::json* disposition, jf::ReadObject(stream, "disposition"));
  int def = 0;
  LM_TRY(jf::ReadInt(*disposition, "default", &def));
  // ffprobe writes each disposition flag as the number 0 or 1, not as a JSON boolean.
  t.is_default = def == 1;
  return t;
}

}  // namespace

// Any member of the wrong type rejects the whole answer, so no half-filled Meta gets out. Tracks
// are appended in the order of the answer, and bitmap subtitles are kept too: a track is later
// addressed by its position, as in "0:s:2", so skipping or sorting entries here would select the
// wrong stream.
base::Result<Meta> DecodeProbeAnswer(std::string_view text) {
  LM_ASSIGN_OR_RETURN(nlohmann::json j, jf::Parse(text));
  if (!j.is_object()) {
    return base::Fail(jf::WrongType("ffprobe answer", "object"));
  }
  Meta m;
  LM_ASSIGN_OR_RETURN(const nlohmann::json* format, jf::ReadObject(j, "format"));
  // ffprobe prints these times as JSON strings, such as "5400.040000", hence the detour through
  // text.
  std::string duration, start_time;
  LM_TRY(jf::ReadString(*format, "duration", &duration));
  LM_TRY(jf::ReadString(*format, "start_time", &start_time));
  LM_TRY(jf::ReadString(*format, "format_name", &m.container));
  m.duration_sec = ParseFormatTime(duration);
  m.start_sec = ParseFormatTime(start_time);

  LM_ASSIGN_OR_RETURN(const nlohmann::json* streams, jf::ReadArray(j, "streams"));
  for (const auto& s : *streams) {
    if (!s.is_object()) {
      return base::Fail(jf::WrongType("streams", "array of objects"));
    }
    std::string type;
    LM_TRY(jf::ReadString(s, "codec_type", &type));
    if (type == "audio") {
      LM_ASSIGN_OR_RETURN(Track t, DecodeTrack(s, true));
      m.audio_tracks.push_back(std::move(t));
    } else if (type == "subtitle") {
      LM_ASSIGN_OR_RETURN(Track t, DecodeTrack(s, false));
      m.subtitle_tracks.push_back(std::move(t));
    } else if (type == "video" && m.width == 0) {
      // A stream that reports width 0 does not settle the picture size: the next video stream is
      // read as well and replaces the height.
      std::string codec;
      int width = 0, height = 0;
      LM_TRY(jf::ReadString(s, "codec_name", &codec));
      LM_TRY(jf::ReadInt(s, "width", &width));
      LM_TRY(jf::ReadInt(s, "height", &height));
      m.width = width;
      m.height = height;
      // A still picture (cover art) gives the picture size but is not the video.
      if (codec != "mjpeg" && codec != "png") {
        m.video_codec = codec;
      }
    }
  }
  return m;
}

namespace {

// Reads a metadata cache file with as few system calls as possible: listings ask for the
// metadata of every file they show. A short read is taken as the end of the file; were it
// not, the text would not decode and the entry would count as a miss, which is harmless.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string data;
  // A file of 3000 bytes takes one read. One of exactly 16384 bytes fills the buffer and needs a
  // second read, which returns 0 and ends the loop.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) {
      return data;
    }
  }
}

}  // namespace

// The whole text must be one number: "12.5s", "" and the out-of-range "1e999" give nothing. "inf"
// and "nan" do parse, so callers that need a finite value test for it themselves.
std::optional<double> ParseDecimal(std::string_view s) {
  // std::from_chars takes a leading "-" but no "+", so one plus sign is removed first. Without the
  // inner test "+-5" would then be read as -5; "++5" fails in from_chars.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') {
      return std::nullopt;
    }
  }
  if (s.empty()) {
    return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// The "./" keeps a relative name from being read as something else by the tool: "-v.mkv" would
// look like an option and "a:b.mkv" like a protocol prefix. An absolute path starts with "/" and
// can be neither.
std::string ToolInputPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') {
    return path;
  }
  return "./" + path;
}

// Looks in the cache only and never starts ffprobe; a file without a key counts as a miss.
std::optional<Meta> EngineCore::CachedMeta(const std::string& path) const {
  auto key = CacheKey(path, kMetaVariant);
  return key ? CachedMetaByKey(*key) : std::nullopt;
}

// Asks the in-memory table first and the cache file second. The caller passes the stat result it
// already holds, and the lock is not held while the file is read, so a slow disk does not block
// other listings.
std::optional<Engine::ListingMeta> EngineCore::CachedListingMeta(const std::string& path,
                                                                 const struct stat& st) const {
  auto key = CacheKey(path, st, kMetaVariant);
  if (!key) {
    return std::nullopt;
  }
  uint64_t generation = 0;
  {
    std::lock_guard lock(listing_mu_);
    if (auto it = listing_.find(*key); it != listing_.end()) {
      return it->second;
    }
    // Remembered so that a change during the unlocked read is noticed. If it was 4 here and is 5
    // when the lock is taken again, the fields are still returned but not stored.
    generation = listing_generation_;
  }
  // A miss is not remembered: the file may be probed at any moment.
  auto meta = CachedMetaByKey(*key);
  if (!meta) {
    return std::nullopt;
  }
  Engine::ListingMeta fields{meta->duration_sec, meta->width, meta->height};
  std::lock_guard lock(listing_mu_);
  if (generation == listing_generation_) {
    // A full table is emptied rather than trimmed, which bounds it without tracking use; the
    // entries come back from their cache files.
    if (listing_.size() >= Engine::kListingMemory) {
      listing_.clear();
    }
    listing_.emplace(std::move(*key), fields);
  }
  return fields;
}

std::optional<Meta> EngineCore::CachedMetaByKey(const std::string& key) const {
  auto data = ReadSmallFile(CachePath(kMetaDir, key, ".json"));
  if (!data) {
    return std::nullopt;
  }
  // An entry that does not decode, an empty file included, is a miss like an absent one, so the
  // next Probe replaces it.
  auto meta = DecodeMeta(*data);
  if (!meta) {
    return std::nullopt;
  }
  return std::move(*meta);
}

// Cached metadata is served even when there is no ffprobe. Otherwise the worker is asked first,
// and ffprobe is started directly only when AskWorker gives no answer; an answer that carries an
// error fails the probe without a second try.
base::Result<Meta> EngineCore::Probe(const base::Context& ctx, const std::string& path) {
  if (auto cached = CachedMeta(path)) {
    trace::Note(ctx, "cache_hit=metadata");
    return std::move(*cached);
  }
  if (ffprobe_.empty()) {
    return base::Fail(base::Error::New(kFFprobeMissing));
  }
  LM_ASSIGN_OR_RETURN(std::string key, CacheKey(path, kMetaVariant));
  // Waits under the caller's context: the probe's own timeout starts below, so time spent queueing
  // does not count against it.
  LM_ASSIGN_OR_RETURN(SlotLease slot, Acquire(ctx, "metadata"));

  auto [probe_ctx, cancel] = base::Context::WithTimeout(ctx, probe_timeout_, time_);
  ProcessOutput run;
  if (auto asked = AskWorker(probe_ctx, WorkerLane::kWork, "ffprobe-metadata", path,
                             {{"op", "probe"}, {"path", path}})) {
    run = std::move(asked->run);
    if (run.error.ok()) {
      run.output = std::move(asked->frame.body);
    }
  } else {
    base::Command cmd;
    cmd.path = ffprobe_;
    cmd.args = {"-v",           "quiet",         "-print_format",    "json",
                "-show_format", "-show_streams", ToolInputPath(path)};
    run = RunProcess(probe_ctx, "ffprobe-metadata", path, cmd, false);
  }
  // Must be read before cancel(), which would end the context itself and blur whether the deadline
  // had passed.
  base::Error probe_end = probe_ctx.Err();
  cancel();
  slot.release();
  if (!run.error.ok()) {
    // Warns only when the probe's own time limit ran out; a caller that has itself given up or
    // timed out is no news about the file.
    if (probe_end.Has(base::ErrorCode::kDeadline) && !ctx.Done()) {
      warn_("metadata probe timed out", probe_end);
    }
    return base::Fail(base::Error::Wrap("ffprobe failed", run.error));
  }

  // Decoding comes before writing, so an answer that cannot be understood never reaches the cache.
  LM_ASSIGN_OR_RETURN(Meta meta, DecodeProbeAnswer(run.output));
  (void)WriteCacheEntry(CachePath(kMetaDir, key, ".json"), EncodeMeta(meta));
  return meta;
}

namespace {

// The packets of a worker's answer: a list of [pts_time, dts_time, flags] texts.
std::optional<std::vector<VideoPacket>> WorkerPackets(const nlohmann::json& header) {
  // One malformed packet rejects the whole list, while an empty list is a valid answer that
  // LookUpKeyframe handles.
  auto it = header.find("packets");
  if (it == header.end() || !it->is_array()) {
    return std::nullopt;
  }
  std::vector<VideoPacket> out;
  for (const auto& p : *it) {
    if (!p.is_array() || p.size() != 3 || !p[0].is_string() || !p[1].is_string() ||
        !p[2].is_string()) {
      return std::nullopt;
    }
    out.push_back({p[0].get<std::string>(), p[1].get<std::string>(), p[2].get<std::string>()});
  }
  return out;
}

}  // namespace

base::Result<std::vector<VideoPacket>> EngineCore::VideoPackets(const base::Context& ctx,
                                                                const std::string& path,
                                                                const std::string& interval) {
  auto no_packet = [] { return base::Error::New("keyframe lookup returned no video packet"); };
  if (auto asked = AskWorker(ctx, WorkerLane::kSeek, "ffprobe-keyframe", path,
                             {{"op", "packets"}, {"path", path}, {"interval", interval}})) {
    // Tested before the run's error: a run cut short by the context also reports a failure, and
    // would otherwise be returned as a failed lookup instead of a timeout.
    if (ctx.Done()) {
      return base::Fail(TimedOut(ctx));
    }
    if (!asked->run.error.ok()) {
      return base::Fail(base::Error::Wrap("keyframe lookup failed", asked->run.error));
    }
    auto packets = WorkerPackets(asked->frame.header);
    if (!packets) {
      return base::Fail(no_packet());
    }
    return std::move(*packets);
  }
  base::Command cmd;
  cmd.path = ffprobe_;
  cmd.args = {"-v",
              "error",
              "-select_streams",
              "v:0",
              "-read_intervals",
              interval,
              "-show_packets",
              "-show_entries",
              "packet=pts_time,dts_time,flags",
              "-of",
              "json",
              ToolInputPath(path)};
  ProcessOutput run = RunProcess(ctx, "ffprobe-keyframe", path, cmd, false);
  if (ctx.Done()) {
    return base::Fail(TimedOut(ctx));
  }
  if (!run.error.ok()) {
    return base::Fail(base::Error::Wrap("keyframe lookup failed", run.error));
  }
  auto j = jf::Parse(run.output);
  if (!j || !j->is_object()) {
    return base::Fail(no_packet());
  }
  auto packets = jf::ReadArray(*j, "packets");
  if (!packets) {
    return base::Fail(no_packet());
  }
  std::vector<VideoPacket> out;
  for (const auto& p : **packets) {
    VideoPacket vp;
    if (!p.is_object() || !jf::ReadString(p, "pts_time", &vp.pts_time).ok() ||
        !jf::ReadString(p, "dts_time", &vp.dts_time).ok() ||
        !jf::ReadString(p, "flags", &vp.flags).ok()) {
      return base::Fail(no_packet());
    }
    out.push_back(std::move(vp));
  }
  return out;
}

base::Result<SeekPoint> EngineCore::SeekBase(const base::Context& ctx, const std::string& path,
                                             double position_sec, double start_sec) {
  // The beginning needs no lookup, so this works without ffprobe too.
  if (position_sec <= 0) {
    return SeekPoint{};
  }
  if (ffprobe_.empty()) {
    return base::Fail(base::Error::New(kFFprobeMissing));
  }
  // A file that cannot be examined has no key; its lookup then fails on its own.
  auto key = CacheKey(path, base::Format("seek|%.6f|%.6f", position_sec, start_sec));
  if (key) {
    std::lock_guard lock(seek_mu_);
    if (auto it = seeks_.find(*key); it != seeks_.end()) {
      trace::Note(ctx, "cache_hit=keyframe");
      return it->second;
    }
  }
  // Runs without seek_mu_, so two threads may look up the same position at once; emplace then
  // keeps the first result. Failures are not remembered.
  LM_ASSIGN_OR_RETURN(SeekPoint point, LookUpKeyframe(ctx, path, position_sec, start_sec));
  if (key) {
    std::lock_guard lock(seek_mu_);
    if (seeks_.size() >= kSeekMemory) {
      seeks_.clear();
    }
    seeks_.emplace(std::move(*key), point);
  }
  return point;
}

base::Result<SeekPoint> EngineCore::LookUpKeyframe(const base::Context& ctx,
                                                   const std::string& path, double position_sec,
                                                   double start_sec) {
  auto [lookup_ctx, cancel] = base::Context::WithTimeout(ctx, seek_timeout_, time_);
  auto cancel_at_end = base::ScopeExit([&end = cancel] { end(); });
  // Waiting for a turn uses up the lookup's time limit. On failure nothing was taken, so the
  // matching Give is set up only after this test.
  if (!sem_seek_.Take(lookup_ctx).ok()) {
    return base::Fail(TimedOut(lookup_ctx));
  }
  auto give_at_end = base::ScopeExit([this] { sem_seek_.Give(); });

  // Positions count from the start of the file, packet times from its own time line: position 60
  // in a file starting at 1.4 is looked for at 61.4.
  const double target = position_sec + start_sec;
  auto is_key = [](const VideoPacket& p) { return p.flags.find('K') != std::string::npos; };

  std::optional<VideoPacket> chosen;
  // For target 61.4 the interval is "61.400000%+#1": seek there and read a single packet. The seek
  // usually lands on a keyframe, which spares reading the whole window.
  LM_ASSIGN_OR_RETURN(auto first,
                      VideoPackets(lookup_ctx, path, base::Format("%.6f%%+#1", target)));
  if (!first.empty() && is_key(first.front())) {
    chosen = first.front();
  } else {
    // For target 61.4 this reads from 31.4 to 61.7; near the beginning the lower end stays at 0.
    LM_ASSIGN_OR_RETURN(
        auto window, VideoPackets(lookup_ctx, path,
                                  base::Format("%.6f%%%.6f", std::max(0.0, target - kSeekWindowSec),
                                               target + 0.3)));
    for (const auto& p : window) {
      if (!is_key(p)) {
        continue;
      }
      auto pts = ParseDecimal(p.pts_time);
      // Later matches replace earlier ones, so the last keyframe up to 0.25 s past the target
      // wins. With target 61.4 and keyframes at 55.4, 59.4 and 61.68, the limit is 61.65 and 59.4
      // is chosen.
      if (pts && *pts <= target + 0.25) {
        chosen = p;
      }
    }
    if (!chosen) {
      return base::Fail(base::Error::New(
          base::Format("keyframe lookup found no keyframe within %ds before the requested time",
                       kSeekWindowSec)));
    }
  }

  auto pts = ParseDecimal(chosen->pts_time);
  if (!pts || !std::isfinite(*pts)) {
    return base::Fail(base::Error::New("keyframe lookup returned an invalid timestamp"));
  }
  const double k = *pts;
  const double b = std::max(0.0, k - start_sec);
  // Needed for the first try, whose packet was taken without looking at its time.
  if (b > position_sec + 0.25) {
    return base::Fail(base::Error::New("keyframe lookup landed after the requested time"));
  }
  double decode = k;
  // Without a usable decode time the presentation time stands in, and the result is never later
  // than it.
  if (auto dts = ParseDecimal(chosen->dts_time); dts && std::isfinite(*dts)) {
    decode = std::min(*dts, k);
  }
  // A keyframe slightly past the request is pulled back to it: with position 60 and start 1.4, one
  // at 61.5 gives 60.1, returned as 60, while its time stamps stay unchanged.
  return SeekPoint{std::min(b, position_sec), k, decode};
}

}  // namespace lumadora::media
