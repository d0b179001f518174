#pragma once

// The engine's media workers (media/worker.h): processes started on first need, one per
// request being served, kept warm between requests and ended after a while without work. The
// engine's work slots bound how many requests run at once, so they bound the workers too.
//
// A worker that crashes or overruns its request's deadline is killed (and replaced on the next
// request); a version of a file that ended two workers is not sent to a worker again, so a
// hostile file cannot keep crashing them. When a worker cannot start at all (the libraries are
// missing, the system-call filter is refused), the pool logs that once and answers nothing from
// then on: the engine runs its tools instead.
//
// Thread-safe. Workers are started by the pool's own thread, so that the parent-death signal
// that ends them with the server is tied to a thread that lives as long as the pool; the
// destructor waits for requests in progress, ends every worker and joins that thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log_callbacks.h"
#include "base/process.h"
#include "media/worker_protocol.h"

namespace lumadora::media {

struct WorkerPoolOptions {
  // Starts one worker. Its standard input becomes the worker's end of the socket pair; its
  // standard output goes nowhere and its standard error is the server's.
  base::Command command;
  // An idle worker ends after this long.
  std::chrono::milliseconds idle{std::chrono::minutes(5)};
  // The longest a new worker may take to say it is ready.
  std::chrono::milliseconds start_timeout{15000};
};

// Keyframe lookups have slots of their own, so they have workers of their own: a lookup never
// waits behind a thumbnail, and repeated lookups in one file find it still open.
enum class WorkerLane { kWork = 0, kSeek = 1 };

class WorkerPool {
 public:
  WorkerPool(WorkerPoolOptions opts, base::WarnFunc warn);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Sends `request` to an idle worker of `lane` (starting one when none is idle) and waits for
  // its answer or the end of `ctx`. `started` is called with the worker's pid once the request
  // is on its way. `version` names the file version the request reads (its cache key).
  //
  // Answers nothing when no worker can be started: the caller runs its tool. Otherwise the
  // worker's answer frame (which may say {"error": ...}), or an error:
  // - when `ctx` ends first, the worker is killed and the error is how it ended ("signal:
  //   killed"); a deadline counts against `version`, a cancellation does not;
  // - when the worker ends by itself (a crash), how it ended ("signal: segmentation fault"),
  //   and it counts against `version`;
  // - kStruck's text when `version` has ended two workers already; no worker is asked.
  [[nodiscard]] std::optional<base::Result<WorkerFrame>> Call(
      const base::Context& ctx, WorkerLane lane, const std::string& version,
      const nlohmann::json& request, const std::function<void(pid_t)>& started);

  static constexpr const char* kStruck = "this version of the file ended the media worker twice";

  // The pids of the workers alive now, idle or busy.
  std::vector<pid_t> Pids() const;
  // True once a worker failed to start (the pool then answers nothing).
  bool Broken() const;

 private:
  struct Worker;
  struct StartJob;
  void Run();
  // Starts a worker process (on the pool's thread).
  [[nodiscard]] base::Result<std::unique_ptr<Worker>> Launch();
  // Waits for a new worker's greeting; ends it when it is not ready.
  [[nodiscard]] base::Error Greet(Worker& worker);
  // A new worker, ready; nothing when workers cannot start (said once, and for good).
  std::unique_ptr<Worker> NewWorker();
  void Strike(const std::string& version);
  // True when an idle worker's socket shows it has ended (or says something unasked).
  static bool Lost(Worker& worker);

  const WorkerPoolOptions opts_;
  const base::WarnFunc warn_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Worker>> idle_[2];  // under mu_; most recently used last
  std::set<pid_t> busy_pids_;                     // under mu_
  int busy_ = 0;                                  // calls in progress, under mu_
  bool broken_ = false;                           // under mu_
  bool stopping_ = false;                         // under mu_
  std::deque<std::shared_ptr<StartJob>> starts_;  // under mu_
  std::unordered_map<std::string, int> strikes_;  // under mu_
  std::thread thread_;
};

}  // namespace lumadora::media
