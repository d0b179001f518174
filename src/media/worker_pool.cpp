#include "media/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/scope_exit.h"
#include "base/unique_fd.h"

namespace lumadora::media {
namespace {

using Clock = std::chrono::steady_clock;

// Versions remembered for their strikes; past this the memory starts again.
constexpr size_t kStrikeMemory = 4096;

}  // namespace

struct WorkerPool::Worker {
  base::Child child;
  base::UniqueFd sock;
  Clock::time_point idle_since;

  // Ends the worker (it may have ended already) and reports how it ended.
  base::Error End() {
    sock.Reset();
    child.Signal(SIGKILL);
    base::ProcessResult res = child.Wait();
    return res.error.ok() ? base::Error::New("media worker ended") : res.error;
  }
};

// A caller's request for a new worker process, answered by the pool's thread: the worker, or
// null when the pool is broken, or why it could not be started.
struct WorkerPool::StartJob {
  base::Result<std::unique_ptr<Worker>> worker;
  bool done = false;
};

WorkerPool::WorkerPool(WorkerPoolOptions opts, base::WarnFunc warn)
    : opts_(std::move(opts)), warn_(std::move(warn)) {
  thread_ = std::thread([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  std::vector<std::unique_ptr<Worker>> idle;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return busy_ == 0; });
    stopping_ = true;
    for (auto& lane : idle_) {
      for (auto& w : lane) {
        idle.push_back(std::move(w));
      }
      lane.clear();
    }
  }
  cv_.notify_all();
  thread_.join();
  for (auto& w : idle) {
    (void)w->End();
  }
}

// The pool's thread: starts the workers callers ask for and ends the ones idle too long.
void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!starts_.empty()) {
      auto job = std::move(starts_.front());
      starts_.pop_front();
      const bool broken = broken_;
      lock.unlock();
      base::Result<std::unique_ptr<Worker>> worker =
          broken ? base::Result<std::unique_ptr<Worker>>(nullptr) : Launch();
      lock.lock();
      job->worker = std::move(worker);
      job->done = true;
      cv_.notify_all();
      continue;
    }
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<std::unique_ptr<Worker>> expired;
    for (auto& lane : idle_) {
      for (auto it = lane.begin(); it != lane.end();) {
        const auto until = (*it)->idle_since + opts_.idle;
        if (until <= now) {
          expired.push_back(std::move(*it));
          it = lane.erase(it);
        } else {
          next = std::min(next, until);
          ++it;
        }
      }
    }
    if (!expired.empty()) {
      lock.unlock();
      for (auto& w : expired) {
        (void)w->End();
      }
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
  }
}

base::Result<std::unique_ptr<WorkerPool::Worker>> WorkerPool::Launch() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::Fail(base::Error::Errno(errno, "socketpair"));
  }
  base::UniqueFd mine(pair[0]);
  base::UniqueFd theirs(pair[1]);
  base::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) {
    return base::Fail(base::Error::Errno(errno, "open /dev/null"));
  }
  base::Command cmd = opts_.command;
  cmd.stdin_fd = theirs.get();
  cmd.stdout_fd = devnull.get();
  cmd.stderr_fd = 2;
  auto child = base::Child::Start(base::Context::Background(), cmd);
  if (!child) {
    return base::Fail(child.error());
  }
  return std::make_unique<Worker>(Worker{std::move(*child), std::move(mine), {}});
}

base::Error WorkerPool::Greet(Worker& worker) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), opts_.start_timeout);
  auto hello = ReadWorkerFrame(worker.sock.get(), ctx);
  cancel();
  if (!hello) {
    base::Error ended = worker.End();
    return base::Error::Wrap("media worker did not start", ctx.Done() ? hello.error() : ended);
  }
  if (auto it = hello->header.find("error"); it != hello->header.end() && it->is_string()) {
    (void)worker.End();
    return base::Error::New(it->get<std::string>());
  }
  if (!HeaderFlag(hello->header, "ready")) {
    (void)worker.End();
    return base::Error::New("media worker did not start: unexpected greeting");
  }
  return {};
}

std::unique_ptr<WorkerPool::Worker> WorkerPool::NewWorker() {
  auto job = std::make_shared<StartJob>();
  base::Result<std::unique_ptr<Worker>> launched;
  {
    std::unique_lock lock(mu_);
    starts_.push_back(job);
    cv_.notify_all();
    // The pool's thread only forks: the new worker loads its libraries while this caller waits
    // for its greeting, so workers started together load side by side.
    cv_.wait(lock, [&] { return job->done; });
    launched = std::move(job->worker);
  }
  base::Error failed = launched ? base::Error() : launched.error();
  if (launched && *launched) {
    failed = Greet(**launched);
    if (failed.ok()) {
      return std::move(*launched);
    }
  }
  if (launched && !*launched) {
    return nullptr;  // the pool was broken already
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !broken_;
    broken_ = true;
  }
  if (first) {
    warn_("media worker unavailable; probing and thumbnails use ffprobe and ffmpeg", failed);
  }
  return nullptr;
}

bool WorkerPool::Lost(Worker& worker) {
  pollfd p{worker.sock.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

void WorkerPool::Strike(const std::string& version) {
  std::lock_guard lock(mu_);
  if (strikes_.size() >= kStrikeMemory) {
    strikes_.clear();
  }
  ++strikes_[version];
}

std::optional<base::Result<WorkerFrame>> WorkerPool::Call(
    const base::Context& ctx, WorkerLane lane, const std::string& version,
    const nlohmann::json& request, const std::function<void(pid_t)>& started) {
  auto& idle = idle_[static_cast<int>(lane)];
  std::unique_ptr<Worker> worker;
  {
    std::lock_guard lock(mu_);
    if (broken_) {
      return std::nullopt;
    }
    if (auto it = strikes_.find(version); it != strikes_.end() && it->second >= 2) {
      return base::Result<WorkerFrame>(base::Fail(base::Error::New(kStruck)));
    }
    ++busy_;
    if (!idle.empty()) {
      worker = std::move(idle.back());
      idle.pop_back();
    }
  }
  auto done = base::ScopeExit([this, &worker] {
    {
      std::lock_guard lock(mu_);
      if (worker) {
        busy_pids_.erase(worker->child.Pid());
      }
      --busy_;
    }
    cv_.notify_all();
  });
  // An idle worker never writes: a socket with something to read has lost its worker (killed
  // from outside while it waited). That is no fault of the file about to be read.
  if (worker && Lost(*worker)) {
    (void)worker->End();
    worker.reset();
  }
  if (!worker) {
    worker = NewWorker();
    if (!worker) {
      return std::nullopt;
    }
  }
  {
    std::lock_guard lock(mu_);
    busy_pids_.insert(worker->child.Pid());
  }
  if (started) {
    started(worker->child.Pid());
  }
  base::Error sent = WriteWorkerFrame(worker->sock.get(), request);
  base::Result<WorkerFrame> answer =
      sent.ok() ? ReadWorkerFrame(worker->sock.get(), ctx) : base::Fail(sent);
  if (answer) {
    std::lock_guard lock(mu_);
    busy_pids_.erase(worker->child.Pid());
    worker->idle_since = Clock::now();
    idle.push_back(std::move(worker));
    return answer;
  }
  // Killed for its deadline, or ended by itself: either way this worker is done.
  const bool cancelled = ctx.Done() && !ctx.Err().Has(base::ErrorCode::kDeadline);
  {
    std::lock_guard lock(mu_);
    busy_pids_.erase(worker->child.Pid());
  }
  base::Error ended = worker->End();
  worker.reset();
  if (!cancelled) {
    Strike(version);
  }
  return base::Result<WorkerFrame>(base::Fail(ended));
}

std::vector<pid_t> WorkerPool::Pids() const {
  std::lock_guard lock(mu_);
  std::vector<pid_t> pids(busy_pids_.begin(), busy_pids_.end());
  for (const auto& lane : idle_) {
    for (const auto& w : lane) {
      pids.push_back(w->child.Pid());
    }
  }
  return pids;
}

bool WorkerPool::Broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

}  // namespace lumadora::media
