/*
 * Carries the machinery that media operations share: work slots, logged runs of tools and workers,
 * and a single producer per cache key. Engine only forwards to EngineCore, which holds the state,
 * and NewEngine completes the core with tool paths and an optional worker pool before handing it
 * out. Slots and producer roles are move-only objects whose destructors give them back, so an
 * early return cannot leak one. Both kinds point back to the core and must end before it does. The
 * core's lock covers just the lookup, insertion and removal of claims, while waiting happens on a
 * claim's own lock.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "media/engine_internal.h"
#include "media/tools.h"
#include "trace/trace.h"

namespace lumadora::media {
namespace {

// Counts the processors in this process's affinity mask rather than those of the machine, so a
// process pinned to 2 of 64 processors is sized for 2.
int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) {
      return n;
    }
  }
  // hardware_concurrency may answer 0 when the number is unknown, hence the floor of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds counted in whole microseconds, as the log entries and notes show them.
double MillisSince(std::chrono::steady_clock::time_point start) {
  // The cast drops the part below a microsecond: 1,234,567 ns becomes 1234 us and is returned as
  // 1.234.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  return static_cast<double>(us) / 1000.0;
}

}  // namespace

// The division rounds down and the floor wins up to 7 processors: 1, 4 and 7 give 3, 8 gives 4,
// and 16 gives 8.
int WorkerCount(int processors) { return std::max(3, processors / 2); }

// ---- slot queue ----

base::Error SlotQueue::Take(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // A context that has already ended fails here even when a slot is free.
  if (ctx.Done()) {
    return ctx.Err();
  }
  bool free = base::WaitOn(ctx, cv_, lock, [&] { return taken_ < capacity_; });
  if (ctx.Done()) {
    // A caller that has given up takes nothing; the wake-up it may have consumed goes on
    // to the next waiter, so a free slot never goes unnoticed.
    if (free) {
      cv_.notify_one();
    }
    return ctx.Err();
  }
  // The lock is held from the successful check to this increment, so two callers cannot both take
  // the last slot.
  ++taken_;
  return {};
}

// Must be paired with one successful Take, as the count is not checked here. One slot comes free,
// so one waiter is woken, and that happens after unlocking so that it does not run straight into a
// held mutex.
void SlotQueue::Give() {
  {
    std::lock_guard lock(mu_);
    --taken_;
  }
  cv_.notify_one();
}

// Gives back the slot held so far before taking over the other one. The source is cleared
// explicitly because a moved-from std::function may still hold a callable, and the same slot would
// then be given back twice.
SlotLease& SlotLease::operator=(SlotLease&& o) noexcept {
  if (this != &o) {
    release();
    release_ = std::move(o.release_);
    o.release_ = nullptr;
  }
  return *this;
}

void SlotLease::release() {
  if (release_) {
    // The callable is moved out and the field cleared before the call, so a second release, or the
    // destructor after an explicit release, finds nothing to do.
    auto fn = std::move(release_);
    release_ = nullptr;
    fn();
  }
}

// ---- engine ----

EngineCore::EngineCore(std::string cache_dir, base::InfoFunc info, base::WarnFunc warn,
                       EngineOptions opts, int workers)
    : cache_dir_(std::move(cache_dir)),
      sem_(workers),
      cache_budget_(opts.cache_budget > 0 ? opts.cache_budget : kDefaultCacheBudget),
      info_(info ? std::move(info) : base::InfoFunc([](std::string_view) {})),
      warn_(warn ? std::move(warn) : base::WarnFunc([](std::string_view, const base::Error&) {})),
      unix_seconds_(opts.unix_seconds ? std::move(opts.unix_seconds) : SystemUnixSeconds),
      probe_timeout_(opts.probe_timeout),
      seek_timeout_(opts.seek_timeout),
      thumb_timeout_(opts.thumb_timeout),
      subtitle_timeout_(opts.subtitle_timeout),
      time_(opts.time != nullptr ? *opts.time : base::RealTime()) {}

Engine::Engine(std::unique_ptr<EngineCore> core) : core_(std::move(core)) {}

// Defined here, where EngineCore is a complete type; the public header only declares it, and
// unique_ptr needs the full type to delete it.
Engine::~Engine() = default;

EngineCore& Core(Engine& engine) { return *engine.core_; }

bool Engine::Available() const { return core_->Available(); }
const std::string& Engine::FFmpegPath() const { return core_->FFmpegPath(); }
const std::string& Engine::FFprobePath() const { return core_->FFprobePath(); }
const std::string& Engine::CacheDir() const { return core_->CacheDir(); }
int64_t Engine::Waiting() const { return core_->Waiting(); }
int64_t Engine::Running() const { return core_->Running(); }
int Engine::Capacity() const { return core_->Capacity(); }

std::optional<Meta> Engine::CachedMeta(const std::string& path) const {
  return core_->CachedMeta(path);
}

std::optional<Engine::ListingMeta> Engine::CachedListingMeta(const std::string& path,
                                                             const struct stat& st) const {
  return core_->CachedListingMeta(path, st);
}

base::Result<Meta> Engine::Probe(const base::Context& ctx, const std::string& path) {
  return core_->Probe(ctx, path);
}

base::Result<SeekPoint> Engine::SeekBase(const base::Context& ctx, const std::string& path,
                                         double position_sec, double start_sec) {
  return core_->SeekBase(ctx, path, position_sec, start_sec);
}

base::Result<std::string> Engine::Thumb(const base::Context& ctx, const std::string& path,
                                        FileKind kind, int width, double position_sec,
                                        const struct stat* source) {
  return core_->Thumb(ctx, path, kind, width, position_sec, source);
}

base::Result<BitmapSubtitleIndex> Engine::BitmapSubtitleCues(const base::Context& ctx,
                                                             const std::string& path, int track) {
  return core_->BitmapSubtitleCues(ctx, path, track);
}

base::Result<std::string> Engine::BitmapSubtitleFrame(const base::Context& ctx,
                                                      const std::string& path, int track, int cue) {
  return core_->BitmapSubtitleFrame(ctx, path, track, cue);
}

int64_t Engine::EnforceCacheBudget() { return core_->EnforceCacheBudget(); }

base::Result<int64_t> Engine::ClearCache() { return core_->ClearCache(); }

int64_t Engine::CacheBytes() { return core_->Meter().Bytes(); }

std::unique_ptr<Engine> NewEngine(std::string cache_dir, base::InfoFunc info, base::WarnFunc warn,
                                  EngineOptions opts) {
  int workers = opts.workers > 0 ? opts.workers : WorkerCount(AvailableProcessors());
  // These options are copied out first because `opts` is moved into the core below and must not be
  // read after that.
  std::optional<std::string> ffmpeg = opts.ffmpeg;
  std::optional<std::string> ffprobe = opts.ffprobe;
  std::optional<base::Command> worker = opts.media_worker;
  const std::chrono::milliseconds worker_idle = opts.worker_idle;
  auto e = std::make_unique<EngineCore>(std::move(cache_dir), std::move(info), std::move(warn),
                                        std::move(opts), workers);
  // The search is set up only when at least one path was not given. A given but empty path counts
  // as given: it is stored as it is and makes Available() false.
  if (!ffmpeg || !ffprobe) {
    ToolSearch search = ProcessToolSearch();
    e->ffmpeg_ = ffmpeg ? *ffmpeg : FindTool("ffmpeg", search);
    e->ffprobe_ = ffprobe ? *ffprobe : FindTool("ffprobe", search);
  } else {
    e->ffmpeg_ = *ffmpeg;
    e->ffprobe_ = *ffprobe;
  }
  // The pool takes the core's own `warn_`, since the parameter was moved from above and the core
  // has replaced a null callback with one that does nothing.
  if (worker) {
    e->pool_ =
        std::make_unique<WorkerPool>(WorkerPoolOptions{std::move(*worker), worker_idle}, e->warn_);
  }
  // Failures are ignored: the writes that need these directories fail softly instead.
  (void)base::MkdirAll(base::JoinPath(e->cache_dir_, kMetaDir), 0755);
  (void)base::MkdirAll(base::JoinPath(e->cache_dir_, kThumbDir), 0755);
  // Uses plain new because the constructor is private: this function is a friend, std::make_unique
  // is not.
  return std::unique_ptr<Engine>(new Engine(std::move(e)));
}

base::Result<SlotLease> EngineCore::Acquire(const base::Context& ctx, const std::string& work) {
  auto start = std::chrono::steady_clock::now();
  const int capacity = sem_.Capacity();
  // The count includes this caller, even if a slot is free and it will not wait. With 4 workers,
  // the entry below is considered from the fourth caller counted at the same moment.
  int64_t n = waiting_.fetch_add(1) + 1;
  if (n >= capacity) {
    // The mark starts at 0, so with a real Unix time the first saturation is logged at once. After
    // an entry at second 1000, one at 1059 stays silent and one at 1060 is logged.
    int64_t last = saturated_at_.load();
    int64_t now = unix_seconds_();
    // The compare-and-swap lets only one of several simultaneous callers write the entry.
    if (now - last >= 60 && saturated_at_.compare_exchange_strong(last, now)) {
      info_(base::Format("%s queue saturated (%d waiting for %d workers)", work, n, capacity));
    }
  }
  base::Error err = sem_.Take(ctx);
  // Called after the counters have been adjusted, so the note shows the queue without this caller
  // among the waiting, and among the running if it got a slot.
  auto note = [&] {
    trace::Note(ctx, base::Format("queue_wait_ms=%.1f queue_waiting=%d queue_running=%d",
                                  MillisSince(start), waiting_.load(), running_.load()));
  };
  if (!err.ok()) {
    waiting_.fetch_sub(1);
    note();
    return base::Fail(err);
  }
  waiting_.fetch_sub(1);
  running_.fetch_add(1);
  note();
  // The running count falls before the slot is given back. The other way round, the next taker
  // could raise it first and the count would briefly exceed the capacity.
  return SlotLease([this] {
    running_.fetch_sub(1);
    sem_.Give();
  });
}

void EngineCore::LogStarted(const std::string& request, const std::string& operation,
                            const std::string& media, pid_t pid) {
  info_(base::Format(
      "media process started [request=%s operation=%s media=%s pid=%d queue_waiting=%d "
      "queue_running=%d queue_capacity=%d]",
      request, operation, media, pid, waiting_.load(), running_.load(), sem_.Capacity()));
}

void EngineCore::LogFinished(const base::Context& ctx, const std::string& request,
                             const std::string& operation, const std::string& media, pid_t pid,
                             const char* result, double ms) {
  info_(
      base::Format("media process finished [request=%s operation=%s media=%s pid=%d result=%s "
                   "duration_ms=%.1f]",
                   request, operation, media, pid, result, ms));
  // For example, operation "thumbnail" with pid 41 and 12.34 ms is noted as
  // "thumbnail=pid:41/success/12.3ms".
  trace::Note(ctx, base::Format("%s=pid:%d/%s/%.1fms", operation, pid, result, ms));
}

// Tells three outcomes apart: an empty outer answer sends the caller to its tool, an inner error
// means the worker gave no answer, and an "error" field in the header is a failure the worker
// reported itself.
std::optional<EngineCore::WorkerOutput> EngineCore::AskWorker(const base::Context& ctx,
                                                              WorkerLane lane,
                                                              const std::string& operation,
                                                              const std::string& media_path,
                                                              const nlohmann::json& request) {
  if (!pool_) {
    return std::nullopt;
  }
  std::string id = trace::RequestID(ctx);
  const std::string request_id = id.empty() ? "background" : id;
  const std::string media = trace::Opaque("media", media_path);
  // A file that cannot be examined has no version; its request then fails on its own.
  auto version = CacheKey(media_path, "media-worker");
  const auto start = std::chrono::steady_clock::now();
  // Stays 0 until the pool calls back with the worker's pid.
  pid_t pid = 0;
  auto asked = pool_->Call(ctx, lane, version ? *version : media_path, request, [&](pid_t p) {
    pid = p;
    LogStarted(request_id, operation, media, pid);
  });
  if (!asked) {
    return std::nullopt;
  }
  WorkerOutput out;
  const char* result = "success";
  if (!*asked) {
    out.run.error = base::Error::Wrap("media worker", asked->error());
    result = ctx.Done() ? "cancelled" : "failed";
  } else if (auto it = (*asked)->header.find("error"); it != (*asked)->header.end()) {
    // The type is checked because get<std::string>() throws on a JSON value that is not a string.
    out.run.output = it->is_string() ? it->get<std::string>() : "unreadable error";
    // Like a tool's exit status, the failure alone: the text names the user's files and may
    // be long, so it serves only as error output (a thumbnail's summary is cleaned of them).
    out.run.error = base::Error::New("media worker failed");
    result = "failed";
  } else {
    out.frame = std::move(**asked);
  }
  // Without a pid no start entry was logged, so a finish entry would have no counterpart.
  if (pid != 0) {
    LogFinished(ctx, request_id, operation, media, pid, result, MillisSince(start));
  }
  return out;
}

ProcessOutput EngineCore::RunProcess(const base::Context& ctx, const std::string& operation,
                                     const std::string& media_path, const base::Command& cmd,
                                     bool combined) {
  std::string request = trace::RequestID(ctx);
  if (request.empty()) {
    request = "background";
  }
  std::string media = trace::Opaque("media", media_path);
  auto start = std::chrono::steady_clock::now();

  ProcessOutput out;
  // A failed start is logged as a warning alone, without start and finish entries, because there
  // is no pid to report.
  auto child = base::Child::Start(ctx, cmd);
  if (!child) {
    warn_(base::Format("media process failed to start [request=%s operation=%s media=%s]", request,
                       operation, media),
          child.error());
    out.error = child.error();
    return out;
  }
  const pid_t pid = child->Pid();
  LogStarted(request, operation, media, pid);

  base::ProcessResult res = child->Wait();
  const char* result = "success";
  if (!res.error.ok()) {
    // Only a failed run can be "cancelled": a tool that exits with 0 just as the context ends
    // still counts as "success".
    result = (res.killed || ctx.Done()) ? "cancelled" : "failed";
  }
  LogFinished(ctx, request, operation, media, pid, result, MillisSince(start));

  out.output = std::move(res.out);
  // Standard error follows the whole of standard output, not interleaved with it; without
  // `combined` it is dropped.
  if (combined) {
    out.output += res.err;
  }
  out.error = res.error;
  return out;
}

// ---- one producer per result ----

struct InflightClaim::Signal {
  std::mutex mu;
  std::condition_variable_any cv;
  // Guarded by `mu`. A waiter that fetched the signal before the producer finished but locks it
  // only after the notification sees true here and does not sleep.
  bool done = false;
};

InflightClaim::InflightClaim(EngineCore* core, std::string key, std::shared_ptr<Signal> sig)
    : core_(core), key_(std::move(key)), signal_(std::move(sig)) {}

// `core_` alone marks ownership: once it is null, the moved-from claim's destructor does nothing.
InflightClaim::InflightClaim(InflightClaim&& o) noexcept
    : core_(std::exchange(o.core_, nullptr)),
      key_(std::move(o.key_)),
      signal_(std::move(o.signal_)) {}

InflightClaim& InflightClaim::operator=(InflightClaim&& o) noexcept {
  if (this != &o) {
    // Ends the production this claim stood for, waking its waiters, before it takes over another
    // key.
    Finish();
    core_ = std::exchange(o.core_, nullptr);
    key_ = std::move(o.key_);
    signal_ = std::move(o.signal_);
  }
  return *this;
}

InflightClaim::~InflightClaim() { Finish(); }

void InflightClaim::Finish() {
  if (core_ != nullptr) {
    core_->FinishInflight(key_, signal_);
    core_ = nullptr;
  }
}

// The entry is removed before `done` is set. In the opposite order a woken waiter could look the
// key up again, find the finished signal and loop without sleeping until the entry was gone.
void EngineCore::FinishInflight(const std::string& key,
                                const std::shared_ptr<InflightClaim::Signal>& sig) {
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(key);
    // Comparing the signal as well as the key ensures that a claim removes its own entry only.
    if (it != inflight_.end() && it->second == sig) {
      inflight_.erase(it);
    }
  }
  {
    std::lock_guard lock(sig->mu);
    sig->done = true;
  }
  // Wakes all waiters, because each must check for the cache file itself.
  sig->cv.notify_all();
}

// The producer must have its file in place before its claim ends, since waiters look for it as
// soon as they wake. If A fails while B and C wait, both find no file and go round again: one
// becomes the producer and the other waits for it.
base::Result<std::optional<InflightClaim>> EngineCore::ClaimInflight(
    const base::Context& ctx, const std::string& key, const std::string& cache_file) {
  for (;;) {
    std::shared_ptr<InflightClaim::Signal> current;
    {
      std::lock_guard lock(mu_);
      auto it = inflight_.find(key);
      if (it == inflight_.end()) {
        auto sig = std::make_shared<InflightClaim::Signal>();
        inflight_.emplace(key, sig);
        return std::optional<InflightClaim>(InflightClaim(this, key, sig));
      }
      // The shared pointer keeps the signal alive after `mu_` is released, even if the producer
      // finishes and drops its entry before this caller starts to wait.
      current = it->second;
    }
    {
      std::unique_lock lock(current->mu);
      inflight_waiting_.fetch_add(1);
      bool finished = base::WaitOn(ctx, current->cv, lock, [&] { return current->done; });
      inflight_waiting_.fetch_sub(1);
      if (!finished) {
        return base::Fail(ctx.Err());
      }
    }
    if (base::Exists(cache_file)) {
      return std::optional<InflightClaim>();
    }
  }
}

}  // namespace lumadora::media
