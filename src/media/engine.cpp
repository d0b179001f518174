#include "media/engine.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "media/tools.h"
#include "trace/trace.h"

namespace lumadora::media {
namespace {

int availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) {
      return n;
    }
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int64_t systemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds counted in whole microseconds, as the log entries and notes show them.
double millisSince(std::chrono::steady_clock::time_point start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  return static_cast<double>(us) / 1000.0;
}

}  // namespace

int workerCount(int processors) { return std::max(3, processors / 2); }

// ---- slot queue ----

base::Error slotQueue::take(const base::Context& ctx) {
  std::unique_lock lock(mu_);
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
  ++taken_;
  return {};
}

void slotQueue::give() {
  {
    std::lock_guard lock(mu_);
    --taken_;
  }
  cv_.notify_one();
}

slotLease& slotLease::operator=(slotLease&& o) noexcept {
  if (this != &o) {
    release();
    release_ = std::move(o.release_);
    o.release_ = nullptr;
  }
  return *this;
}

void slotLease::release() {
  if (release_) {
    auto fn = std::move(release_);
    release_ = nullptr;
    fn();
  }
}

// ---- engine ----

Engine::Engine(std::string cacheDir, base::InfoFunc info, base::WarnFunc warn, EngineOptions opts,
               int workers)
    : cacheDir_(std::move(cacheDir)),
      sem_(workers),
      cacheBudget_(opts.cacheBudget > 0 ? opts.cacheBudget : kDefaultCacheBudget),
      info_(info ? std::move(info) : base::InfoFunc([](std::string_view) {})),
      warn_(warn ? std::move(warn) : base::WarnFunc([](std::string_view, const base::Error&) {})),
      unixSeconds_(opts.unixSeconds ? std::move(opts.unixSeconds) : systemUnixSeconds),
      probeTimeout_(opts.probeTimeout),
      seekTimeout_(opts.seekTimeout),
      time_(opts.time != nullptr ? *opts.time : base::RealTime()) {}

Engine::~Engine() = default;

std::unique_ptr<Engine> NewEngine(std::string cacheDir, base::InfoFunc info, base::WarnFunc warn,
                                  EngineOptions opts) {
  int workers = opts.workers > 0 ? opts.workers : workerCount(availableProcessors());
  std::optional<std::string> ffmpeg = opts.ffmpeg;
  std::optional<std::string> ffprobe = opts.ffprobe;
  std::unique_ptr<Engine> e(
      new Engine(std::move(cacheDir), std::move(info), std::move(warn), std::move(opts), workers));
  if (!ffmpeg || !ffprobe) {
    toolSearch search = processToolSearch();
    e->ffmpeg_ = ffmpeg ? *ffmpeg : findTool("ffmpeg", search);
    e->ffprobe_ = ffprobe ? *ffprobe : findTool("ffprobe", search);
  } else {
    e->ffmpeg_ = *ffmpeg;
    e->ffprobe_ = *ffprobe;
  }
  // Failures are ignored: the writes that need these directories fail softly instead.
  (void)base::MkdirAll(base::JoinPath(e->cacheDir_, kMetaDir), 0755);
  (void)base::MkdirAll(base::JoinPath(e->cacheDir_, kThumbDir), 0755);
  return e;
}

base::Result<slotLease> Engine::acquire(const base::Context& ctx, const std::string& work) {
  auto start = std::chrono::steady_clock::now();
  const int capacity = sem_.capacity();
  int64_t n = waiting_.fetch_add(1) + 1;
  if (n >= capacity) {
    int64_t last = saturatedAt_.load();
    int64_t now = unixSeconds_();
    // The compare-and-swap lets only one of several simultaneous callers write the entry.
    if (now - last >= 60 && saturatedAt_.compare_exchange_strong(last, now)) {
      info_(base::Format("%s queue saturated (%d waiting for %d workers)", work, n, capacity));
    }
  }
  base::Error err = sem_.take(ctx);
  auto note = [&] {
    trace::Note(ctx, base::Format("queue_wait_ms=%.1f queue_waiting=%d queue_running=%d",
                                  millisSince(start), waiting_.load(), running_.load()));
  };
  if (err) {
    waiting_.fetch_sub(1);
    note();
    return base::Fail(err);
  }
  waiting_.fetch_sub(1);
  running_.fetch_add(1);
  note();
  return slotLease([this] {
    running_.fetch_sub(1);
    sem_.give();
  });
}

processOutput Engine::runProcess(const base::Context& ctx, const std::string& operation,
                                 const std::string& mediaPath, const base::Command& cmd,
                                 bool combined) {
  std::string request = trace::RequestID(ctx);
  if (request.empty()) {
    request = "background";
  }
  std::string media = trace::Opaque("media", mediaPath);
  auto start = std::chrono::steady_clock::now();

  processOutput out;
  auto child = base::Child::Start(ctx, cmd);
  if (!child) {
    warn_(base::Format("media process failed to start [request=%s operation=%s media=%s]", request,
                       operation, media),
          child.error());
    out.error = child.error();
    return out;
  }
  const pid_t pid = child->Pid();
  info_(base::Format(
      "media process started [request=%s operation=%s media=%s pid=%d queue_waiting=%d "
      "queue_running=%d queue_capacity=%d]",
      request, operation, media, pid, waiting_.load(), running_.load(), sem_.capacity()));

  base::ProcessResult res = child->Wait();
  const char* result = "success";
  if (res.error) {
    result = (res.killed || ctx.Done()) ? "cancelled" : "failed";
  }
  double ms = millisSince(start);
  info_(
      base::Format("media process finished [request=%s operation=%s media=%s pid=%d result=%s "
                   "duration_ms=%.1f]",
                   request, operation, media, pid, result, ms));
  trace::Note(ctx, base::Format("%s=pid:%d/%s/%.1fms", operation, pid, result, ms));

  out.output = std::move(res.out);
  if (combined) {
    out.output += res.err;
  }
  out.error = res.error;
  return out;
}

// ---- one producer per result ----

struct inflightClaim::signal {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
};

inflightClaim::inflightClaim(Engine* engine, std::string key, std::shared_ptr<signal> sig)
    : engine_(engine), key_(std::move(key)), signal_(std::move(sig)) {}

inflightClaim::inflightClaim(inflightClaim&& o) noexcept
    : engine_(std::exchange(o.engine_, nullptr)),
      key_(std::move(o.key_)),
      signal_(std::move(o.signal_)) {}

inflightClaim& inflightClaim::operator=(inflightClaim&& o) noexcept {
  if (this != &o) {
    finish();
    engine_ = std::exchange(o.engine_, nullptr);
    key_ = std::move(o.key_);
    signal_ = std::move(o.signal_);
  }
  return *this;
}

inflightClaim::~inflightClaim() { finish(); }

void inflightClaim::finish() {
  if (engine_ != nullptr) {
    engine_->finishInflight(key_, signal_);
    engine_ = nullptr;
  }
}

void Engine::finishInflight(const std::string& key,
                            const std::shared_ptr<inflightClaim::signal>& sig) {
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(key);
    if (it != inflight_.end() && it->second == sig) {
      inflight_.erase(it);
    }
  }
  {
    std::lock_guard lock(sig->mu);
    sig->done = true;
  }
  sig->cv.notify_all();
}

base::Result<std::optional<inflightClaim>> Engine::claimInflight(const base::Context& ctx,
                                                                 const std::string& key,
                                                                 const std::string& cacheFile) {
  for (;;) {
    std::shared_ptr<inflightClaim::signal> current;
    {
      std::lock_guard lock(mu_);
      auto it = inflight_.find(key);
      if (it == inflight_.end()) {
        auto sig = std::make_shared<inflightClaim::signal>();
        inflight_.emplace(key, sig);
        return std::optional<inflightClaim>(inflightClaim(this, key, sig));
      }
      current = it->second;
    }
    {
      std::unique_lock lock(current->mu);
      inflightWaiting_.fetch_add(1);
      bool finished = base::WaitOn(ctx, current->cv, lock, [&] { return current->done; });
      inflightWaiting_.fetch_sub(1);
      if (!finished) {
        return base::Fail(ctx.Err());
      }
    }
    if (base::Exists(cacheFile)) {
      return std::optional<inflightClaim>();
    }
  }
}

}  // namespace lumadora::media
