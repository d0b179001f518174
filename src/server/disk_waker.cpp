#include "server/disk_waker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "base/scope_exit.h"

namespace lumadora::server {

namespace {

constexpr int64_t kMinTouchSize = 1LL << 20;
constexpr size_t kReadSize = 4096;

struct FreeAligned {
  void operator()(void* p) const { std::free(p); }
};

int64_t RandomBelow(int64_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace

DiskWaker::DiskWaker() : DiskWaker(Options{}) {}

DiskWaker::DiskWaker(Options opts) : opts_(std::move(opts)) {}

DiskWaker::~DiskWaker() { Stop(); }

void DiskWaker::Note(const std::string& share, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    Note(share, path, st);
  }
}

void DiskWaker::Note(const std::string& share, const std::string& path, const struct stat& st) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    last_ = opts_.time->Now();
    if (!S_ISDIR(st.st_mode) && st.st_size >= kLargeFile) {
      files_[share] = path;
    }
    if (active_ || stopped_) {
      return;
    }
    active_ = true;
    // The previous loop has cleared `active_` and is returning; it is joined below, outside
    // the lock.
    finished = std::move(thread_);
    thread_ = std::thread([this] { Loop(); });
  }
  if (finished.joinable()) {
    finished.join();
  }
}

void DiskWaker::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) {
    t.join();
  }
}

bool DiskWaker::Active() {
  std::lock_guard lock(mu_);
  return active_;
}

void DiskWaker::Loop() {
  base::TimeSource& time = *opts_.time;
  auto next = time.Now() + opts_.tick;
  std::unique_lock lock(mu_);
  while (true) {
    if (time.WaitUntil(cv_, lock, {}, next, [this] { return stopped_; })) {
      active_ = false;
      return;
    }
    // Like a ticker: a slow round of reads drops ticks instead of bunching them up.
    const auto now = time.Now();
    next += opts_.tick;
    if (next < now) {
      next = now + opts_.tick;
    }
    if (now - last_ > opts_.idle) {
      active_ = false;
      return;
    }
    std::vector<std::string> paths;
    paths.reserve(files_.size());
    for (const auto& [share, path] : files_) {
      paths.push_back(path);
    }
    lock.unlock();
    for (const std::string& p : paths) {
      if (opts_.touch) {
        opts_.touch(p);
      } else {
        TouchDisk(p);
      }
    }
    lock.lock();
  }
}

void Note(DiskWaker* w, const std::string& share, const std::string& path, const struct stat& st) {
  if (w != nullptr) {
    w->Note(share, path, st);
  }
}

bool TouchDisk(const std::string& path) {
  // Direct I/O skips the page cache both ways: a cached block cannot answer the read. File
  // systems without it (tmpfs, some network mounts) get a buffered read of a block dropped
  // from the cache just before.
  bool direct = true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (fd < 0 && errno == EINVAL) {
    direct = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    return false;
  }
  auto close_fd = base::ScopeExit([fd] { ::close(fd); });

  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < kMinTouchSize) {
    return false;
  }
  int64_t offset = RandomBelow(st.st_size - static_cast<int64_t>(kReadSize));
  std::unique_ptr<void, FreeAligned> buf(std::aligned_alloc(kReadSize, kReadSize));
  if (buf == nullptr) {
    return false;
  }
  ssize_t n = -1;
  if (direct) {
    // Direct reads need a block-aligned offset.
    n = ::pread(fd, buf.get(), kReadSize, offset & ~static_cast<int64_t>(kReadSize - 1));
    if (n < 0 && errno == EINVAL) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0) {
        direct = false;
      }
    }
  }
  if (!direct) {
    (void)::posix_fadvise(fd, offset, kReadSize, POSIX_FADV_DONTNEED);
    n = ::pread(fd, buf.get(), kReadSize, offset);
  }
  return n > 0;
}

}  // namespace lumadora::server
