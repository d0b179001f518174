// Bitmap subtitle tracks for clients: the cue index of a track from the prober, and each cue
// drawn by ffmpeg onto a transparent canvas of the video's size, both cached.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "base/scope_exit.h"
#include "media/engine_internal.h"
#include "trace/trace.h"

namespace lumadora::media {
namespace {

constexpr const char* kNotBitmapTrack = "not a bitmap subtitle track";
constexpr const char* kIndexTimedOut = "subtitle index timed out";
constexpr const char* kFrameTimedOut = "subtitle frame timed out";

// A cue is rendered from a seek this far before it, so the decoder meets the whole display set
// whatever the cue's position in the file.
constexpr double kFrameLeadSec = 1.0;
// The frame taken lies this far into the cue; the canvas lasts this much beyond it.
constexpr double kFrameIntoCueSec = 0.1;
constexpr double kCanvasTailSec = 0.2;

base::Error TimedOut(const base::Context& work_ctx, const char* text) {
  auto code = work_ctx.Err().Has(base::ErrorCode::kCancelled) ? base::ErrorCode::kCancelled
                                                              : base::ErrorCode::kDeadline;
  return base::Error::WithCode(code, text);
}

}  // namespace

base::Result<BitmapSubtitleIndex> EngineCore::BitmapSubtitleCues(const base::Context& ctx,
                                                                 const std::string& path,
                                                                 int track) {
  LM_ASSIGN_OR_RETURN(Meta meta, Probe(ctx, path));
  if (track < 0 || static_cast<size_t>(track) >= meta.subtitle_tracks.size() ||
      BitmapSubtitleCodecs().count(meta.subtitle_tracks[track].codec) == 0) {
    return base::Fail(base::Error::New(kNotBitmapTrack));
  }
  LM_ASSIGN_OR_RETURN(std::string key,
                      CacheKey(path, base::Format("bitmap-subtitle-index-v1|%d", track)));
  const std::string index_file = CachePath(kSubtitleDir, key, ".json");
  if (auto data = base::ReadFile(index_file)) {
    if (auto cached = DecodeBitmapSubtitleIndex(*data)) {
      trace::Note(ctx, "cache_hit=subtitle-index");
      return std::move(*cached);
    }
  }
  if (ffprobe_.empty()) {
    return base::Fail(base::Error::New(kFFprobeMissing));
  }

  // Not a structured binding: the prober runs below capture the context.
  auto timed = base::Context::WithTimeout(ctx, subtitle_timeout_, time_);
  const base::Context work_ctx = timed.first;
  auto end_work = base::ScopeExit([cancel = timed.second] { cancel(); });
  auto slot = Acquire(work_ctx, "subtitle index");
  if (!slot) {
    return base::Fail(TimedOut(work_ctx, kIndexTimedOut));
  }
  const std::string stream = base::Format("s:%d", track);
  auto run_prober = [&](const char* operation,
                        const std::vector<std::string>& args) -> base::Result<std::string> {
    base::Command cmd;
    cmd.path = ffprobe_;
    cmd.args = {"-v", "error", "-select_streams", stream};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.args.insert(cmd.args.end(), {"-of", "json", ToolInputPath(path)});
    ProcessOutput run = RunProcess(work_ctx, operation, path, cmd, false);
    if (work_ctx.Done()) {
      return base::Fail(TimedOut(work_ctx, kIndexTimedOut));
    }
    if (!run.error.ok()) {
      return base::Fail(base::Error::Wrap("subtitle index failed", run.error));
    }
    return std::move(run.output);
  };

  LM_ASSIGN_OR_RETURN(std::string packets_json,
                      run_prober("ffprobe-subtitle-index", {"-show_packets", "-show_entries",
                                                            "packet=pts_time,duration_time,size"}));
  LM_ASSIGN_OR_RETURN(std::vector<SubtitlePacket> packets, DecodeSubtitlePackets(packets_json));
  // Tracks muxed without durations (the common case for disc subtitles in Matroska) show each
  // picture until the next packet; only the decoder can tell a picture from a packet that
  // clears the screen, so it is asked only for those tracks, within the same budget.
  std::optional<std::vector<double>> pictures;
  if (PacketsLackDurations(packets)) {
    LM_ASSIGN_OR_RETURN(std::string frames_json,
                        run_prober("ffprobe-subtitle-pictures", {"-show_frames", "-show_entries",
                                                                 "subtitle=pts_time,num_rects"}));
    LM_ASSIGN_OR_RETURN(pictures, DecodePictureTimes(frames_json));
  }
  slot->release();

  BitmapSubtitleIndex index;
  index.width = meta.width;
  index.height = meta.height;
  index.cues = CuesFromPackets(packets, pictures, meta.start_sec, meta.duration_sec);
  if (index.width <= 0 || index.height <= 0) {
    return base::Fail(base::Error::New("video dimensions unavailable"));
  }
  // A failed write only means the index is made again next time.
  (void)base::MkdirAll(base::JoinPath(cache_dir_, kSubtitleDir), 0755);
  (void)WriteCacheEntry(index_file, EncodeBitmapSubtitleIndex(index));
  return index;
}

base::Result<std::string> EngineCore::BitmapSubtitleFrame(const base::Context& ctx,
                                                          const std::string& path, int track,
                                                          int cue) {
  LM_ASSIGN_OR_RETURN(BitmapSubtitleIndex index, BitmapSubtitleCues(ctx, path, track));
  if (cue < 0 || static_cast<size_t>(cue) >= index.cues.size()) {
    return base::Fail(base::Error::New("subtitle cue out of range"));
  }
  LM_ASSIGN_OR_RETURN(std::string key,
                      CacheKey(path, base::Format("bitmap-subtitle-frame-v1|%d|%d", track, cue)));
  const std::string png = CachePath(kSubtitleDir, key, ".png");
  if (base::Exists(png)) {
    trace::Note(ctx, "cache_hit=subtitle-frame");
    return png;
  }
  if (ffmpeg_.empty()) {
    return base::Fail(base::Error::New(kFFmpegMissing));
  }

  auto [work_ctx, cancel] = base::Context::WithTimeout(ctx, subtitle_timeout_, time_);
  auto end_work = base::ScopeExit([cancel = cancel] { cancel(); });
  auto slot = Acquire(work_ctx, "subtitle frame");
  if (!slot) {
    return base::Fail(TimedOut(work_ctx, kFrameTimedOut));
  }

  const double start = index.cues[cue].start;
  const double seek = std::max(0.0, start - kFrameLeadSec);
  const double into = start - seek + kFrameIntoCueSec;
  const std::string canvas = base::Format("color=c=black@0.0:s=%dx%d:r=10:d=%.3f,format=rgba",
                                          index.width, index.height, into + kCanvasTailSec);
  const std::string graph = base::Format(
      "[1:v][0:s:%d]overlay=eof_action=pass:shortest=1,format=rgba,select='gte(t,%.3f)'[out]",
      track, into);

  // Each request renders into a name of its own: two requests for the same cue may run at once.
  const std::string dir = base::JoinPath(cache_dir_, kSubtitleDir);
  (void)base::MkdirAll(dir, 0755);
  LM_ASSIGN_OR_RETURN(std::string random, base::RandomHex(8));
  const std::string tmp = base::JoinPath(dir, key + "-" + random + ".png");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    return base::Fail(base::Error::Errno(errno, "open " + tmp));
  }
  ::close(fd);
  ::unlink(tmp.c_str());
  auto remove_tmp = base::ScopeExit([&] { ::unlink(tmp.c_str()); });

  base::Command cmd;
  cmd.path = ffmpeg_;
  cmd.args = {
      "-v",    "error",     "-y", "-ss",  base::Format("%.3f", seek), "-i",  ToolInputPath(path),
      "-f",    "lavfi",     "-i", canvas, "-filter_complex",          graph, "-map",
      "[out]", "-frames:v", "1",  tmp};
  ProcessOutput run = RunProcess(work_ctx, "ffmpeg-subtitle-frame", path, cmd, true);
  if (!run.error.ok()) {
    if (work_ctx.Done()) {
      return base::Fail(TimedOut(work_ctx, kFrameTimedOut));
    }
    return base::Fail(
        base::Error::Wrap("subtitle frame failed", run.error, " (" + run.output + ")"));
  }
  slot->release();
  auto stored = RenameIntoCache(tmp, png);
  if (!stored && !base::Exists(png)) {
    return base::Fail(stored.error());
  }
  return png;
}

}  // namespace lumadora::media
