/*
 * Limits callers in two ways: by counting attempts per key within a time window, and by holding
 * callers in line until a place is free. The per-key gates build on the plain gate, adding a table
 * whose entries are counted in before waiting and counted out on departure. Their table lock is
 * taken before a gate's own lock, never the reverse.
 */
#include "server/attempts.h"

#include <algorithm>
#include <thread>

namespace lumadora::server {

// ---- AttemptWindows ----

AttemptWindows::AttemptWindows(int limit, Clock::duration window, size_t capacity)
    : limit_(std::max(limit, 1)), window_(window), capacity_(std::max<size_t>(capacity, 1)) {}

bool AttemptWindows::Allow(const std::string& key, Clock::time_point now) {
  while (!order_.empty() && windows_.at(order_.front()).expires <= now) {
    windows_.erase(order_.front());
    order_.pop_front();
  }
  auto it = windows_.find(key);
  if (it != windows_.end()) {
    // With a limit of 3, the third attempt raises the count from 2 to 3 and the fourth is refused.
    // A refusal leaves the expiry alone, so retrying does not prolong the window.
    if (it->second.count >= limit_) {
      return false;
    }
    ++it->second.count;
    return true;
  }
  if (windows_.size() >= capacity_) {
    windows_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  windows_.emplace(key, Window{1, now + window_, std::prev(order_.end())});
  return true;
}

void AttemptWindows::Reset(const std::string& key) {
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    return;
  }
  // The list node goes first, because its iterator is stored in the map entry erased next.
  order_.erase(it->second.order);
  windows_.erase(it);
}

void AttemptWindows::Clear() {
  windows_.clear();
  order_.clear();
}

// ---- CountingGate ----

CountingGate::CountingGate(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

bool CountingGate::Enter(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // Nobody is let in past those already waiting.
  if (line_.empty() && inside_ < limit_) {
    ++inside_;
    return true;
  }
  if (ctx.Done()) {
    return false;
  }
  Waiter me;
  // The line points into this stack frame, so the pointer must be gone before returning: Leave
  // pops it, or the erase below does.
  auto place = line_.insert(line_.end(), &me);
  base::WaitOn(ctx, admitted_, lock, [&] { return me.admitted; });
  if (me.admitted) {
    // Leave took us out of the line and passed its place to us.
    return true;
  }
  line_.erase(place);
  return false;
}

void CountingGate::Leave() {
  std::lock_guard lock(mu_);
  if (line_.empty()) {
    --inside_;
    return;
  }
  // The place passes straight to the first in line, so a caller arriving now cannot take it.
  line_.front()->admitted = true;
  line_.pop_front();
  // All waiters share one condition variable, so waking just one could miss the admitted caller.
  admitted_.notify_all();
}

size_t CountingGate::Inside() const {
  std::lock_guard lock(mu_);
  return inside_;
}

size_t CountingGate::Waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

// ---- KeyedGates ----

KeyedGates::KeyedGates(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

bool KeyedGates::Enter(const base::Context& ctx, const std::string& key) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<Entry>& slot = entries_[key];
    if (!slot) {
      slot = std::make_shared<Entry>(limit_);
    }
    // Counted before waiting, so the entry cannot be dropped and replaced by a second gate
    // meanwhile.
    ++slot->users;
    entry = slot;
  }
  // Waited for outside mu_: callers of other keys go on meanwhile.
  if (entry->gate.Enter(ctx)) {
    return true;
  }
  std::lock_guard lock(mu_);
  DepartLocked(key);
  return false;
}

void KeyedGates::Leave(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return;
  }
  it->second->gate.Leave();
  DepartLocked(key);
}

void KeyedGates::DepartLocked(const std::string& key) {
  auto it = entries_.find(key);
  if (it != entries_.end() && --it->second->users == 0) {
    entries_.erase(it);
  }
}

size_t KeyedGates::Keys() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// hardware_concurrency may return 0 when the count is unknown.
size_t DefaultBcryptSlots() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace lumadora::server
