#pragma once

// The media engine's internal machinery, for the media module's own .cpp files (probing,
// the cache, and the engine's further operations) and its tests only; every other module
// includes media/engine.h. Here live the work slots, the tool process runner, cache keys and
// paths, and the one-producer-per-result claims, all owned by the engine's core.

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
#include "media/cache_meter.h"
#include "media/engine.h"
#include "media/meta.h"
#include "media/worker_ops.h"
#include "media/worker_pool.h"

namespace lumadora::media {

// New thumbnail bytes after which the budget is checked again: 64 MiB.
inline constexpr int64_t kCacheSweepEvery = int64_t{64} << 20;

// Builds the metadata from the prober's JSON answer (ffprobe's -show_format -show_streams
// answer, or the media worker's answer of the same shape). Fails with the JSON decoder's error.
[[nodiscard]] base::Result<Meta> DecodeProbeAnswer(std::string_view text);

// A decimal number as the prober writes it; nothing for "N/A", an empty text or any other
// text that is not wholly a number. Infinities and NaN parse (callers decide about them).
std::optional<double> ParseDecimal(std::string_view s);

// The input argument for a tool. A relative path is passed as "./" + path, so that a name
// starting with "-" cannot be read as an option, nor a name with a colon as a protocol.
std::string ToolInputPath(const std::string& path);

// What a tool process left behind.
struct ProcessOutput {
  // Standard output, followed by standard error when combined output was asked for.
  std::string output;
  // No error for exit status 0; else the start error, "exit status N" or "signal: killed".
  base::Error error;
};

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
  friend class EngineCore;
  explicit SlotLease(std::function<void()> release) : release_(std::move(release)) {}
  std::function<void()> release_;
};

// The producer role for one cache key (see EngineCore::ClaimInflight). Destroying it ends the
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
  friend class EngineCore;
  struct Signal;
  InflightClaim(EngineCore* core, std::string key, std::shared_ptr<Signal> sig);
  void Finish();
  EngineCore* core_ = nullptr;
  std::string key_;
  std::shared_ptr<Signal> signal_;
};

// The engine's state and the operations its parts share. Engine's public operations are
// carried out here; the media module's own operations (thumbnails, bitmap subtitles, HLS)
// build on the helpers below. One core belongs to one engine and lives as long as it; every
// operation is safe to call from any number of threads at once.
class EngineCore {
 public:
  EngineCore(std::string cache_dir, base::InfoFunc info, base::WarnFunc warn, EngineOptions opts,
             int workers);
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // ---- Engine's public operations, as engine.h describes them ----

  bool Available() const { return !ffmpeg_.empty() && !ffprobe_.empty(); }
  const std::string& FFmpegPath() const { return ffmpeg_; }
  const std::string& FFprobePath() const { return ffprobe_; }
  const std::string& CacheDir() const { return cache_dir_; }
  int64_t Waiting() const { return waiting_.load(); }
  int64_t Running() const { return running_.load(); }
  int Capacity() const { return sem_.Capacity(); }
  std::optional<Meta> CachedMeta(const std::string& path) const;
  std::optional<Engine::ListingMeta> CachedListingMeta(const std::string& path,
                                                       const struct stat& st) const;
  [[nodiscard]] base::Result<Meta> Probe(const base::Context& ctx, const std::string& path);
  [[nodiscard]] base::Result<SeekPoint> SeekBase(const base::Context& ctx, const std::string& path,
                                                 double position_sec, double start_sec);
  int64_t EnforceCacheBudget();
  [[nodiscard]] base::Result<int64_t> ClearCache();
  [[nodiscard]] base::Result<std::string> Thumb(const base::Context& ctx, const std::string& path,
                                                FileKind kind, int width, double position_sec,
                                                const struct stat* source);
  [[nodiscard]] base::Result<BitmapSubtitleIndex> BitmapSubtitleCues(const base::Context& ctx,
                                                                     const std::string& path,
                                                                     int track);
  [[nodiscard]] base::Result<std::string> BitmapSubtitleFrame(const base::Context& ctx,
                                                              const std::string& path, int track,
                                                              int cue);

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

  // Asks a media worker of `lane` for `request` under `ctx`, logged and noted as RunProcess
  // logs a tool run (with the worker's pid); `media_path` is the file the request reads.
  // Nothing when there is no worker (the caller then runs its tool). Otherwise the answer:
  // its frame, or in `run.error` "media worker failed" for a failure it answered (its text in
  // `run.output`, as a tool's error output) or "media worker: <how the worker ended>" when it
  // was killed or crashed.
  struct WorkerOutput {  // NOLINT(bugprone-exception-escape): as WorkerFrame
    ProcessOutput run;
    WorkerFrame frame;
  };
  std::optional<WorkerOutput> AskWorker(const base::Context& ctx, WorkerLane lane,
                                        const std::string& operation, const std::string& media_path,
                                        const nlohmann::json& request);
  // The media workers, or null when the engine has none (for tests).
  WorkerPool* Workers() { return pool_.get(); }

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

  // The running total of the cache directory's size (see CacheMeter).
  CacheMeter& Meter() { return meter_; }

  // Writes a cache entry under a temporary name and renames it into place, counting it on the
  // meter; a failed write leaves nothing behind and is not an error (the entry is then a miss
  // next time). Returns the bytes written (0 on failure).
  int64_t WriteCacheEntry(const std::string& path, std::string_view data);

  // Renames the finished file `tmp` into place as the cache entry `path`, counting it on the
  // meter; answers its size. Fails with the file system's error (`tmp` is then left for the
  // caller to remove).
  [[nodiscard]] base::Result<int64_t> RenameIntoCache(const std::string& tmp,
                                                      const std::string& path);

  // Marks a cache hit as recently used (times set to now). True when the entry was there to
  // be touched, so that finding a hit and marking it cost one system call.
  static bool TouchCacheEntry(const std::string& path);

  // Counts `bytes` newly written to the evictable cache; every 64 MiB it sweeps the cache
  // (outside the engine's lock) and logs what the sweep evicted.
  void NoteCacheWrite(int64_t bytes);

  // One producer per result. After a cache miss for `key`: when nobody produces it, returns
  // the producer role; when someone does, waits for them to finish and then answers nothing
  // if `cache_file` now exists (a cache hit), or tries again. Fails with the context's error
  // when it ends while waiting.
  [[nodiscard]] base::Result<std::optional<InflightClaim>> ClaimInflight(
      const base::Context& ctx, const std::string& key, const std::string& cache_file);

  // Keyframe lookups kept in memory.
  static constexpr size_t kSeekMemory = 4096;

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
  // The start and finish entries of a tool run or a worker request, and the request's note.
  void LogStarted(const std::string& request, const std::string& operation,
                  const std::string& media, pid_t pid);
  void LogFinished(const base::Context& ctx, const std::string& request,
                   const std::string& operation, const std::string& media, pid_t pid,
                   const char* result, double ms);
  void FinishInflight(const std::string& key, const std::shared_ptr<InflightClaim::Signal>& sig);
  // The keyframe lookup itself, one or two prober runs (see SeekBase).
  [[nodiscard]] base::Result<SeekPoint> LookUpKeyframe(const base::Context& ctx,
                                                       const std::string& path, double position_sec,
                                                       double start_sec);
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
  const std::chrono::milliseconds thumb_timeout_;
  const std::chrono::milliseconds subtitle_timeout_;
  base::TimeSource& time_;
  std::atomic<int64_t> waiting_{0};
  std::atomic<int64_t> running_{0};
  std::atomic<int64_t> saturated_at_{0};
  std::atomic<int64_t> inflight_waiting_{0};

  std::mutex mu_;  // guards inflight_ and cache_unswept_; never held while waiting or running
  std::map<std::string, std::shared_ptr<InflightClaim::Signal>> inflight_;
  int64_t cache_unswept_ = 0;

  // The listing fields by cache key. When full it is emptied and fills again from the files.
  mutable std::mutex listing_mu_;
  mutable std::unordered_map<std::string, Engine::ListingMeta> listing_;  // under listing_mu_
  // Moved on by ClearCache, so that fields read before it are not kept after it.
  mutable uint64_t listing_generation_ = 0;  // under listing_mu_

  // Keyframe lookups already made, by the file's version, the position and the start time:
  // a client that seeks to the same place again, or starts the same stream again, is not held
  // up by another prober run. When full it is emptied and fills again.
  std::mutex seek_mu_;
  std::unordered_map<std::string, SeekPoint> seeks_;  // under seek_mu_

  CacheMeter meter_{cache_dir_, time_};

  // Last, so that it ends (and waits for its requests) before anything they use.
  std::unique_ptr<WorkerPool> pool_;
};

// The core of `engine`, for the media module's own operations and its tests.
EngineCore& Core(Engine& engine);

}  // namespace lumadora::media
