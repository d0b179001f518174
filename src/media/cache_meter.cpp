/*
 * Answers the cache size from a total kept under one mutex, which Add corrects and directory walks
 * replace. The walks run with the mutex released, so they do not hold up other threads that read
 * or move the total. A background walk ends in Take, which compares generations and drops a result
 * that Recount has overtaken.
 */
#include "media/cache_meter.h"

#include <utility>

#include "media/engine.h"

namespace lumadora::media {

CacheMeter::CacheMeter(std::string dir, base::TimeSource& time,
                       std::chrono::steady_clock::duration recount)
    : dir_(std::move(dir)), time_(time), recount_(recount) {}

CacheMeter::~CacheMeter() {
  std::thread walker;
  {
    std::lock_guard lock(mu_);
    walker = std::move(walker_);
  }
  // Joined with mu_ released, because the walk ends in Take, which needs mu_; holding it here
  // would deadlock.
  if (walker.joinable()) {
    walker.join();
  }
}

int64_t CacheMeter::Bytes() {
  std::unique_lock lock(mu_);
  if (!counted_) {
    // The first reading waits for its walk; two first readers may both walk, which is
    // harmless.
    lock.unlock();
    const auto started = time_.Now();
    const int64_t walked = CacheSize(dir_);
    lock.lock();
    if (!counted_) {
      counted_ = true;
      total_ = walked;
      walked_at_ = started;
    }
    return total_;
  }
  if (!walking_ && time_.Now() - walked_at_ >= recount_) {
    walking_ = true;
    walked_at_ = time_.Now();
    std::thread previous = std::move(walker_);
    walker_ = std::thread([this, generation = generation_] { Take(CacheSize(dir_), generation); });
    if (previous.joinable()) {
      // It has finished: walking_ was false.
      lock.unlock();
      previous.join();
      lock.lock();
    }
  }
  return total_;
}

void CacheMeter::Take(int64_t walked, uint64_t generation) {
  std::lock_guard lock(mu_);
  // Cleared even when the result is dropped, or no later background walk could start.
  walking_ = false;
  if (generation == generation_) {
    total_ = walked;
  }
}

void CacheMeter::Add(int64_t delta) {
  std::lock_guard lock(mu_);
  if (!counted_) {
    return;
  }
  total_ = total_ + delta < 0 ? 0 : total_ + delta;
}

void CacheMeter::Recount() {
  const auto started = time_.Now();
  const int64_t walked = CacheSize(dir_);
  std::lock_guard lock(mu_);
  counted_ = true;
  total_ = walked;
  walked_at_ = started;
  ++generation_;
}

}  // namespace lumadora::media
