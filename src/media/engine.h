#pragma once

// The media engine: the single owner of on-demand media work (metadata probes, keyframe
// lookups, thumbnails, bitmap subtitles). It finds the outside tools, bounds how many tool
// processes and media worker requests run at once, runs them with uniform log entries and
// request notes, names cached results by a content-derived key and keeps the generated-media
// cache under its budget.
//
// With a media worker command (EngineOptions::media_worker), probes, keyframe lookups and
// thumbnails are answered by warm worker processes that hold FFmpeg's libraries (the server
// never loads them), with the same answers, log entries and failures as the tools give; the
// tools still do everything else, and all of it when no worker can start.
//
// One engine exists per process and lives as long as it; every operation is safe to call
// from any number of threads at once.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log_callbacks.h"
#include "base/process.h"
#include "base/time_source.h"
#include "media/bitmap_subtitles.h"
#include "media/kinds.h"
#include "media/meta.h"

namespace lumadora::media {

// The size budget of the evictable cache ("thumb" and "subtitle"): 2 GiB.
inline constexpr int64_t kDefaultCacheBudget = int64_t{2} << 30;

// Cache sub-directories below the cache directory.
inline constexpr const char* kMetaDir = "meta";
inline constexpr const char* kThumbDir = "thumb";
inline constexpr const char* kSubtitleDir = "subtitle";
inline constexpr const char* kHLSDir = "hls";

// The texts of failures that other modules compare against or show.
inline constexpr const char* kFFmpegMissing = "ffmpeg not found; install ffmpeg";
inline constexpr const char* kFFprobeMissing = "ffprobe not found; install ffmpeg";

// The worker count for `processors` logical processors: half of them, at least 3.
int WorkerCount(int processors);

// Collaborators and limits an engine can be given instead of the production ones; tests use
// them to control time and to stand fake tools in for the real ones.
struct EngineOptions {
  // Tool paths to use instead of looking the tools up; an empty text makes the tool
  // unavailable.
  std::optional<std::string> ffmpeg;
  std::optional<std::string> ffprobe;
  // Slots of the work queue; 0 derives it from the processors available to the process.
  int workers = 0;
  // Budget of the evictable cache in bytes; 0 or less means kDefaultCacheBudget.
  int64_t cache_budget = 0;
  // The current Unix time in seconds, for limiting the saturation log entry.
  std::function<int64_t()> unix_seconds;
  // The longest a metadata probe may run, and the whole budget of a keyframe lookup.
  std::chrono::milliseconds probe_timeout{20000};
  std::chrono::milliseconds seek_timeout{5000};
  // The longest a thumbnail's tool runs may take together, and the budget of one bitmap
  // subtitle index or rendered cue (waiting for a slot included).
  std::chrono::milliseconds thumb_timeout{30000};
  std::chrono::milliseconds subtitle_timeout{8000};
  // The time those budgets follow; null means the real clock.
  base::TimeSource* time = nullptr;
  // How to start a media worker (media/worker.h), which then answers metadata probes,
  // keyframe lookups and thumbnails in place of ffprobe and ffmpeg; unset: the tools answer.
  std::optional<base::Command> media_worker;
  // An idle media worker ends after this long.
  std::chrono::milliseconds worker_idle{std::chrono::minutes(5)};
};

// A position found by the keyframe lookup.
struct SeekPoint {
  double base_sec = 0;  // the keyframe on the playback time line, never after the request
  double pts_sec = 0;   // its presentation time stamp on the file's own time line
  double dts_sec = 0;   // its decode time stamp, never later than pts_sec
};

class EngineCore;

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // ---- Tools and counters ----

  // True when both ffmpeg and ffprobe were found.
  bool Available() const;
  // The tool paths, empty when not found.
  const std::string& FFmpegPath() const;
  const std::string& FFprobePath() const;
  const std::string& CacheDir() const;
  // Callers currently waiting for a work slot, slots currently taken, and the capacity W.
  int64_t Waiting() const;
  int64_t Running() const;
  int Capacity() const;

  // ---- Metadata and keyframes ----

  // The cached metadata of `path`, or nothing when the cache holds no valid entry for this
  // version of the file. Never runs a process, never fails.
  std::optional<Meta> CachedMeta(const std::string& path) const;

  // What a folder listing shows of a video's metadata.
  struct ListingMeta {
    double duration_sec = 0;
    int width = 0;
    int height = 0;
  };
  // The listing fields of the cached metadata of `path`, for a caller that has just stat-ed it
  // (following links) and passes what it found; nothing when the cache holds no entry for this
  // version of the file. A cache entry never changes under its key, so the fields of up to
  // kListingMemory entries are kept in memory once read: listing a large folder again costs no
  // file reads. ClearCache forgets them. Never runs a process, never fails.
  std::optional<ListingMeta> CachedListingMeta(const std::string& path,
                                               const struct stat& st) const;
  static constexpr size_t kListingMemory = 20000;

  // The metadata of `path`: from the cache when this version of the file was probed before
  // (noting "cache_hit=metadata" on the request), else by a media worker or ffprobe (bounded
  // by the probe timeout, 20 s) under a work slot, and then cached.
  // Fails with kFFprobeMissing, with the file system's error when the file cannot be
  // stat-ed, with the context's error when it ends while waiting for a slot, with
  // "ffprobe failed: <cause>" when the prober (or the worker) fails or is killed, and with the JSON
  // decoder's error for an unreadable answer. A failed cache write is not an error.
  [[nodiscard]] base::Result<Meta> Probe(const base::Context& ctx, const std::string& path);

  // Finds the keyframe at or just before `position_sec` on the playback time line of `path`
  // (whose time line starts at `start_sec`), so that playback can start on it. A position of
  // 0 or less answers three zeros without any lookup. The whole lookup, waiting for one of
  // its own 2 slots included, is bounded by the seek timeout (5 s). A lookup that succeeded
  // is remembered for this version of the file, position and start time (the request is
  // then noted "cache_hit=keyframe"); ClearCache forgets them.
  // Fails with kFFprobeMissing, "keyframe lookup timed out", "keyframe lookup failed:
  // <cause>", "keyframe lookup returned no video packet", "keyframe lookup found no
  // keyframe within 30s before the requested time", "keyframe lookup returned an invalid
  // timestamp" or "keyframe lookup landed after the requested time".
  [[nodiscard]] base::Result<SeekPoint> SeekBase(const base::Context& ctx, const std::string& path,
                                                 double position_sec, double start_sec);

  // ---- Thumbnails ----

  // A JPEG of `path` (a video or picture, as `kind` says) at most `width` pixels wide, snapped
  // to the width steps (SnapThumbWidth) and never wider than the source: a frame of a video at
  // `position_sec`, or at a position the engine chooses when it is negative (ThumbPosition),
  // or the picture scaled down. Answers the path of the cached file ("thumb" directory), which
  // the caller only reads. A cache hit is marked recently used and noted "cache_hit=thumbnail".
  // Concurrent requests for the same thumbnail share one ffmpeg run; the run is not stopped
  // when `ctx` is cancelled (the thumbnail is still cached) but ends after the thumbnail
  // timeout (30 s). A video is first decoded from keyframes only, and fully only when that
  // produced no frame.
  // Fails with kFFmpegMissing, the file system's error for an unreadable source, the context's
  // error while waiting for another request's run or a slot, "ffmpeg: <cause>: <summary of its
  // output>" (or "ffmpeg: <cause>") when ffmpeg fails, "ffmpeg produced no thumbnail frame",
  // or the file system's error when the result cannot be stored. Logs a warning for each
  // failure but the first three.
  // `source`, when given, is the file's information as the caller has just read it (links
  // followed); the engine then does not read it again.
  [[nodiscard]] base::Result<std::string> Thumb(const base::Context& ctx, const std::string& path,
                                                FileKind kind, int width, double position_sec,
                                                const struct stat* source = nullptr);

  // The thumbnail width for a requested width: the nearest of 160, 240, 320, 384, 480, 720,
  // 1080 and 1920 (the smaller on a tie); 480 for a width below 1.
  static int SnapThumbWidth(int requested);
  // The thumbnail position of a video of `duration_sec` (0 when unknown): the requested one,
  // or for a negative request a tenth of the duration capped at 180 s (10 s when the duration
  // is unknown); never later than half a second before the end.
  static double ThumbPosition(double requested_sec, double duration_sec);

  // ---- Bitmap subtitles ----

  // The cue index of subtitle track `track` (its position among the file's subtitle tracks) of
  // the video `path`, from the cache or from one prober pass over the track's packets
  // (bounded by the subtitle timeout, 8 s, waiting for a slot included), then cached. A cache
  // hit is noted "cache_hit=subtitle-index".
  // Fails with the probe's error, "not a bitmap subtitle track", the file system's error for
  // an unreadable source, kFFprobeMissing, "subtitle index timed out" (also when `ctx` is
  // cancelled), "subtitle index failed: <cause>", the decoder's error for an unreadable
  // answer, or "video dimensions unavailable".
  [[nodiscard]] base::Result<BitmapSubtitleIndex> BitmapSubtitleCues(const base::Context& ctx,
                                                                     const std::string& path,
                                                                     int track);

  // Cue `cue` of that index drawn as a transparent PNG of the video's size, answered as the
  // path of the cached file ("subtitle" directory). A cache hit is noted
  // "cache_hit=subtitle-frame". Fails with the index's errors, "subtitle cue out of range",
  // kFFmpegMissing, "subtitle frame timed out", "subtitle frame failed: <cause> (<ffmpeg's
  // output>)", or the file system's error.
  [[nodiscard]] base::Result<std::string> BitmapSubtitleFrame(const base::Context& ctx,
                                                              const std::string& path, int track,
                                                              int cue);

  // ---- Cache ----

  // Deletes the oldest files of "thumb" and "subtitle" until they fit the budget; returns
  // the bytes deleted. Files that cannot be deleted are passed over. Never fails.
  int64_t EnforceCacheBudget();

  // The size of the whole cache directory in bytes, "hls" included, as a running total: the
  // first call walks the directory, later ones answer at once (see media/cache_meter.h for how
  // the total stays right). Never fails.
  int64_t CacheBytes();

  // Empties "meta", "thumb" and "subtitle" (never "hls") and creates them again. Returns
  // the size of the whole cache directory measured before, "hls" included; fails with the
  // first removal error (directories already handled stay cleared).
  [[nodiscard]] base::Result<int64_t> ClearCache();

 private:
  friend std::unique_ptr<Engine> NewEngine(std::string, base::InfoFunc, base::WarnFunc,
                                           EngineOptions);
  // The media module's own operations reach the core through this (see engine_internal.h).
  friend EngineCore& Core(Engine& engine);
  explicit Engine(std::unique_ptr<EngineCore> core);

  // The engine's state and the machinery its operations share; the media module's own.
  std::unique_ptr<EngineCore> core_;
};

// Creates the engine for the cache directory `cache_dir`: looks up ffmpeg and ffprobe, sets up
// the work queues and creates "meta" and "thumb" (failures are ignored; later writes then
// fail softly). `info` and `warn` receive the engine's log entries. Never fails.
std::unique_ptr<Engine> NewEngine(std::string cache_dir, base::InfoFunc info, base::WarnFunc warn,
                                  EngineOptions opts = {});

// The total size of the files below `dir` (symbolic links not followed, unreadable entries
// skipped); 0 for a missing directory. Never fails.
int64_t CacheSize(const std::string& dir);

}  // namespace lumadora::media
