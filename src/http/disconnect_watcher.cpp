/*
 * Runs a callback when a connection's peer hangs up, using one thread blocked in epoll. Add ties a
 * socket to a Watch under a numeric id, Loop maps a report back to that Watch, and HangUp fires
 * what Arm stored. One mutex guards the id table; each Watch has another for its callback.
 */
#include "http/disconnect_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace lumadora::http {

void DisconnectWatcher::Watch::Arm(std::function<void()> cancel) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!hung_up_) {
      cancel_ = std::move(cancel);
      return;
    }
  }
  // The hang-up came before arming, so the callback runs at once on the caller's thread, outside
  // the lock.
  cancel();
}

void DisconnectWatcher::Watch::Disarm() {
  // Declared before the lock so the callback is destroyed after the mutex is released.
  std::function<void()> drop;
  std::lock_guard<std::mutex> lock(mu_);
  drop = std::move(cancel_);
  cancel_ = nullptr;
}

void DisconnectWatcher::Watch::HangUp() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hung_up_ = true;
    fn = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (fn) {
    fn();
  }
}

DisconnectWatcher::DisconnectWatcher()
    : ep_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Tag 0 marks the wake-up eventfd; Loop skips it.
  ev.data.u64 = 0;
  (void)::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  thread_ = std::thread([this] { Loop(); });
}

DisconnectWatcher::~DisconnectWatcher() {
  // Set before the write, so the woken loop sees it.
  stop_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  thread_.join();
}

std::pair<uint64_t, std::shared_ptr<DisconnectWatcher::Watch>> DisconnectWatcher::Add(int fd) {
  auto watch = std::make_shared<Watch>();
  // Held across registration: a report arriving at once waits in Loop until the entry exists.
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_++;
  epoll_event ev{};
  // A hang-up is final, so one report per connection is all there is to see.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return {0, nullptr};
  }
  entries_.emplace(id, watch);
  return {id, std::move(watch)};
}

void DisconnectWatcher::Remove(uint64_t id, int fd) {
  if (id == 0) {
    return;
  }
  (void)::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(id);
}

void DisconnectWatcher::Loop() {
  epoll_event events[16];
  while (!stop_.load()) {
    int n = ::epoll_wait(ep_.get(), events, 16, -1);
    if (n < 0) {
      continue;  // EINTR
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        continue;
      }
      std::shared_ptr<Watch> watch;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(id);
        // Removed after epoll had already reported it.
        if (it == entries_.end()) {
          continue;
        }
        // This reference keeps the Watch alive if Remove erases the entry before HangUp runs.
        watch = it->second;
      }
      watch->HangUp();
    }
  }
}

}  // namespace lumadora::http
