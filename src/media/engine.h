#pragma once

// The media engine: the single owner of on-demand media work (metadata probes, keyframe
// lookups, thumbnails, bitmap subtitles). It finds the outside tools, bounds how many tool
// processes run at once, runs them with uniform log entries and request notes, names cached
// results by a content-derived key and keeps the generated-media cache under its budget.
//
// One engine exists per process and lives as long as it; every operation is safe to call
// from any number of threads at once.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log_callbacks.h"
#include "base/process.h"
#include "base/time_source.h"
#include "media/meta.h"

namespace lumadora::media {

// The size budget of the evictable cache ("thumb" and "subtitle"): 2 GiB.
inline constexpr int64_t kDefaultCacheBudget = int64_t{2} << 30;
// New thumbnail bytes after which the budget is checked again: 64 MiB.
inline constexpr int64_t kCacheSweepEvery = int64_t{64} << 20;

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
  // The time those budgets follow; null means the real clock.
  base::TimeSource* time = nullptr;
};

// A position found by the keyframe lookup.
struct SeekPoint {
  double base_sec = 0;  // the keyframe on the playback time line, never after the request
  double pts_sec = 0;   // its presentation time stamp on the file's own time line
  double dts_sec = 0;   // its decode time stamp, never later than ptsSec
};

// One packet of the keyframe lookup's answer; times as the prober writes them ("N/A" or
// empty when unknown).
struct VideoPacket {
  std::string pts_time;
  std::string dts_time;
  std::string flags;
};

// What a tool process left behind.
struct ProcessOutput {
  // Standard output, followed by standard error when combined output was asked for.
  std::string output;
  // No error for exit status 0; else the start error, "exit status N" or "signal: killed".
  base::Error error;
};

class Engine;

// A counting queue of slots. Acquiring waits until a slot is free or the context ends.
// Thread-safe; its own mutex is held only to count, never while a slot is in use.
class SlotQueue {
 public:
  explicit SlotQueue(int capacity) : capacity_(capacity) {}
  int Capacity() const { return capacity_; }
  // Takes a slot; fails with the context's error when the context has ended by the time
  // a slot is free.
  [[nodiscard]] base::Error Take(const base::Context& ctx);
  void Give();

 private:
  const int capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int taken_ = 0;
};

// A taken work slot. Destroying it (or calling release) gives the slot back exactly once.
class SlotLease {
 public:
  SlotLease() = default;
  SlotLease(SlotLease&& o) noexcept : release_(std::move(o.release_)) { o.release_ = nullptr; }
  SlotLease& operator=(SlotLease&& o) noexcept;
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  ~SlotLease() { release(); }
  void release();

 private:
  friend class Engine;
  explicit SlotLease(std::function<void()> release) : release_(std::move(release)) {}
  std::function<void()> release_;
};

// The producer role for one cache key (see Engine::ClaimInflight). Destroying it ends the
// production and wakes everyone waiting for the key.
class InflightClaim {
 public:
  InflightClaim() = default;
  InflightClaim(InflightClaim&& o) noexcept;
  InflightClaim& operator=(InflightClaim&& o) noexcept;
  InflightClaim(const InflightClaim&) = delete;
  InflightClaim& operator=(const InflightClaim&) = delete;
  ~InflightClaim();

 private:
  friend class Engine;
  struct signal;
  InflightClaim(Engine* engine, std::string key, std::shared_ptr<signal> sig);
  void Finish();
  Engine* engine_ = nullptr;
  std::string key_;
  std::shared_ptr<signal> signal_;
};

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // ---- Tools and counters ----

  // True when both ffmpeg and ffprobe were found.
  bool Available() const { return !ffmpeg_.empty() && !ffprobe_.empty(); }
  // The tool paths, empty when not found.
  const std::string& FFmpegPath() const { return ffmpeg_; }
  const std::string& FFprobePath() const { return ffprobe_; }
  const std::string& CacheDir() const { return cache_dir_; }
  // Callers currently waiting for a work slot, slots currently taken, and the capacity W.
  int64_t Waiting() const { return waiting_.load(); }
  int64_t Running() const { return running_.load(); }
  int Capacity() const { return sem_.Capacity(); }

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
  // (noting "cache_hit=metadata" on the request), else by running ffprobe (bounded by the
  // probe timeout, 20 s) under a work slot, and then cached.
  // Fails with kFFprobeMissing, with the file system's error when the file cannot be
  // stat-ed, with the context's error when it ends while waiting for a slot, with
  // "ffprobe failed: <cause>" when the prober fails or is killed, and with the JSON
  // decoder's error for an unreadable answer. A failed cache write is not an error.
  [[nodiscard]] base::Result<Meta> Probe(const base::Context& ctx, const std::string& path);

  // Finds the keyframe at or just before `position_sec` on the playback time line of `path`
  // (whose time line starts at `startSec`), so that playback can start on it. A position of
  // 0 or less answers three zeros without any lookup. The whole lookup, waiting for one of
  // its own 2 slots included, is bounded by the seek timeout (5 s).
  // Fails with kFFprobeMissing, "keyframe lookup timed out", "keyframe lookup failed:
  // <cause>", "keyframe lookup returned no video packet", "keyframe lookup found no
  // keyframe within 30s before the requested time", "keyframe lookup returned an invalid
  // timestamp" or "keyframe lookup landed after the requested time".
  [[nodiscard]] base::Result<SeekPoint> SeekBase(const base::Context& ctx, const std::string& path,
                                                 double position_sec, double start_sec);

  // ---- Cache ----

  // Deletes the oldest files of "thumb" and "subtitle" until they fit the budget; returns
  // the bytes deleted. Files that cannot be deleted are passed over. Never fails.
  int64_t EnforceCacheBudget();

  // Empties "meta", "thumb" and "subtitle" (never "hls") and creates them again. Returns
  // the size of the whole cache directory measured before, "hls" included; fails with the
  // first removal error (directories already handled stay cleared).
  [[nodiscard]] base::Result<int64_t> ClearCache();

  // ---- For the engine's own operations (thumbnails, bitmap subtitles, HLS) ----

  // Takes a work slot for `work` ("metadata", "thumbnail", "subtitle index", "subtitle
  // frame"), waiting as long as it takes; notes the wait on the request. Logs the
  // saturation entry at most once a minute when W or more callers wait. Fails with the
  // context's error when it ends first; the counters are then as before the call.
  [[nodiscard]] base::Result<SlotLease> Acquire(const base::Context& ctx, const std::string& work);

  // Runs `cmd` bound to `ctx` (killed when it ends) and logs its start and finish with the
  // request identifier and the media file's opaque label; notes "<operation>=pid:..." on the
  // request. The finish result is "success", "cancelled" (the context ended) or "failed".
  ProcessOutput RunProcess(const base::Context& ctx, const std::string& operation,
                           const std::string& media_path, const base::Command& cmd, bool combined);

  // The cache key of one result of the current version of `path`: the SHA-1 of
  // "<path>|<size>|<mtime ns>|<variant>" as 40 lowercase hex characters. Fails with the
  // error of stat-ing the file.
  [[nodiscard]] static base::Result<std::string> CacheKey(const std::string& path,
                                                          const std::string& variant);
  // The same for the version of `path` described by `st`.
  [[nodiscard]] static base::Result<std::string> CacheKey(const std::string& path,
                                                          const struct stat& st,
                                                          const std::string& variant);

  // `cache_dir`/`sub`/`key` + `suffix`.
  std::string CachePath(const char* sub, const std::string& key, const char* suffix) const;

  // Marks a cache hit as recently used (times set to now; errors ignored).
  static void TouchCacheEntry(const std::string& path);

  // Counts `bytes` newly written to the evictable cache; every 64 MiB it sweeps the cache
  // (outside the engine's lock) and logs what the sweep evicted.
  void NoteCacheWrite(int64_t bytes);

  // One producer per result. After a cache miss for `key`: when nobody produces it, returns
  // the producer role; when someone does, waits for them to finish and then answers nothing
  // if `cache_file` now exists (a cache hit), or tries again. Fails with the context's error
  // when it ends while waiting.
  [[nodiscard]] base::Result<std::optional<InflightClaim>> ClaimInflight(
      const base::Context& ctx, const std::string& key, const std::string& cache_file);

  // Callers currently waiting in ClaimInflight for another caller's result (diagnostics).
  int64_t InflightWaiting() const { return inflight_waiting_.load(); }

  // The packets of the first video stream of `path` in the read interval `interval`, run
  // under `ctx` (the lookup's context).
  [[nodiscard]] base::Result<std::vector<VideoPacket>> VideoPackets(const base::Context& ctx,
                                                                    const std::string& path,
                                                                    const std::string& interval);

 private:
  friend std::unique_ptr<Engine> NewEngine(std::string, base::InfoFunc, base::WarnFunc,
                                           EngineOptions);
  friend class InflightClaim;
  Engine(std::string cache_dir, base::InfoFunc info, base::WarnFunc warn, EngineOptions opts,
         int workers);
  void FinishInflight(const std::string& key, const std::shared_ptr<InflightClaim::signal>& sig);
  std::optional<Meta> CachedMetaByKey(const std::string& key) const;

  const std::string cache_dir_;
  std::string ffmpeg_;
  std::string ffprobe_;
  SlotQueue sem_;
  SlotQueue sem_seek_{2};
  const int64_t cache_budget_;
  const base::InfoFunc info_;
  const base::WarnFunc warn_;
  const std::function<int64_t()> unix_seconds_;
  const std::chrono::milliseconds probe_timeout_;
  const std::chrono::milliseconds seek_timeout_;
  base::TimeSource& time_;
  std::atomic<int64_t> waiting_{0};
  std::atomic<int64_t> running_{0};
  std::atomic<int64_t> saturated_at_{0};
  std::atomic<int64_t> inflight_waiting_{0};

  std::mutex mu_;  // guards inflight_ and cache_unswept_; never held while waiting or running
  std::map<std::string, std::shared_ptr<InflightClaim::signal>> inflight_;
  int64_t cache_unswept_ = 0;

  // The listing fields by cache key. When full it is emptied and fills again from the files.
  mutable std::mutex listing_mu_;
  mutable std::unordered_map<std::string, ListingMeta> listing_;  // under listingMu_
  // Moved on by ClearCache, so that fields read before it are not kept after it.
  mutable uint64_t listing_generation_ = 0;  // under listingMu_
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
