#include "power/keeper.h"

#include <utility>

#include "power/assertion.h"

namespace lumadora::power {

Keeper::Keeper(Clock::duration ttl, base::InfoFunc info, base::WarnFunc warn, AcquireFunc acquire,
               ReleaseFunc release, base::TimeSource& time)
    : ttl_(ttl),
      info_(std::move(info)),
      warn_(std::move(warn)),
      acquire_(std::move(acquire)),
      release_(std::move(release)),
      time_(time),
      last_(time.Now()) {
  timer_thread_ = std::thread([this] { TimerLoop(); });
}

Keeper::~Keeper() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  timer_thread_.join();
}

void Keeper::Touch() {
  bool attempt = false;
  {
    std::lock_guard lock(mu_);
    last_ = time_.Now();
    attempt = StartAcquireLocked();
    ScheduleLocked();
  }
  if (attempt) {
    Acquire();
  }
}

HoldRelease Keeper::Hold() {
  bool attempt = false;
  {
    std::lock_guard lock(mu_);
    ++holds_;
    last_ = time_.Now();
    attempt = StartAcquireLocked();
  }
  if (attempt) {
    Acquire();
  }
  auto done = std::make_shared<bool>(false);
  return [this, done] {
    std::lock_guard lock(mu_);
    if (*done) {
      return;
    }
    *done = true;
    // A hold taken before Stop finds the count already at 0.
    if (holds_ > 0) {
      --holds_;
    }
    last_ = time_.Now();
    ScheduleLocked();
  };
}

void Keeper::Stop() {
  std::lock_guard lock(mu_);
  holds_ = 0;
  timer_.reset();
  abandoned_ = acquiring_;
  GiveBackLocked();
}

bool Keeper::StartAcquireLocked() {
  // Activity wants the lock, even from an attempt that began before a Stop.
  abandoned_ = false;
  if (held_ || acquiring_) {
    return false;
  }
  if (next_try_ && time_.Now() < *next_try_) {
    return false;
  }
  acquiring_ = true;
  return true;
}

void Keeper::Acquire() {
  // The system may take seconds to answer; requests must not queue behind it on the lock.
  base::Error err = acquire_ ? acquire_() : base::Error();
  std::lock_guard lock(mu_);
  acquiring_ = false;
  if (!err.ok()) {
    next_try_ = time_.Now() + kRetryInterval;
    // One warning per streak of failures.
    if (!warned_ && warn_) {
      warn_("could not prevent system sleep", err);
    }
    warned_ = true;
    return;
  }
  next_try_.reset();
  held_ = true;
  warned_ = false;
  if (info_) {
    info_("preventing system sleep while media is served");
  }
  // Stop, or the end of the activity, may have come while the attempt ran.
  if (abandoned_ || (holds_ == 0 && time_.Now() - last_ >= ttl_)) {
    abandoned_ = false;
    GiveBackLocked();
    return;
  }
  ScheduleLocked();
}

void Keeper::ScheduleLocked() {
  if (!held_ || holds_ > 0) {
    return;
  }
  // Re-arming only ever moves the time later; the timer thread finds the new time when it
  // wakes for the old one, so only a new timer needs waking it.
  const bool fresh = !timer_.has_value();
  timer_ = last_ + ttl_;
  if (fresh) {
    cv_.notify_all();
  }
}

void Keeper::GiveBackLocked() {
  if (!held_) {
    return;
  }
  if (release_) {
    release_();
  }
  held_ = false;
  if (info_) {
    info_("system sleep prevention released");
  }
}

void Keeper::ExpireLocked() {
  if (!held_ || holds_ > 0) {
    return;
  }
  auto since = time_.Now() - last_;
  if (since >= ttl_) {
    GiveBackLocked();
    return;
  }
  timer_ = time_.Now() + (ttl_ - since);
}

// The one-shot timer: sleeps until the armed time, which re-arming moves, and fires once.
void Keeper::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    if (!timer_) {
      cv_.wait(lock);
      continue;
    }
    auto when = *timer_;
    if (time_.Now() < when) {
      time_.WaitUntil(cv_, lock, {}, when, [&] { return closing_ || timer_ != when; });
      continue;
    }
    timer_.reset();
    ExpireLocked();
  }
}

std::unique_ptr<Keeper> NewKeeper(Keeper::Clock::duration ttl, base::InfoFunc info,
                                  base::WarnFunc warn) {
  return std::make_unique<Keeper>(ttl, std::move(info), std::move(warn), &AssertionAcquire,
                                  &AssertionRelease);
}

void Touch(Keeper* k) {
  if (k != nullptr) {
    k->Touch();
  }
}

HoldRelease Hold(Keeper* k) {
  if (k == nullptr) {
    return [] {};
  }
  return k->Hold();
}

void Stop(Keeper* k) {
  if (k != nullptr) {
    k->Stop();
  }
}

}  // namespace lumadora::power
