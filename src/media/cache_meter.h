#pragma once

// The size of the cache directory as a running total, so that the settings page can show it
// on every refresh without walking thousands of files.
//
// How it stays right: the first reading walks the directory; the engine moves the total by
// every file it writes into the cache or deletes from it; and a reading that finds the last
// walk older than the recount interval starts a fresh walk in the background, whose result
// replaces the total. That walk brings in what the engine does not see itself: the streaming
// sessions' segments written by ffmpeg, and files others added or removed. A write made
// while a walk runs may be counted by both or by neither; the next walk settles it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/time_source.h"

namespace lumadora::media {

inline constexpr std::chrono::seconds kCacheRecount{30};

class CacheMeter {
 public:
  // Measures `dir` (links not followed; a missing directory counts 0) on `time`'s clock.
  CacheMeter(std::string dir, base::TimeSource& time,
             std::chrono::steady_clock::duration recount = kCacheRecount);
  // Waits for a walk still running in the background.
  ~CacheMeter();
  CacheMeter(const CacheMeter&) = delete;
  CacheMeter& operator=(const CacheMeter&) = delete;

  // The total in bytes. The first call walks the directory on the caller's thread; later calls
  // never wait, and start a background walk when the last one is older than the recount
  // interval. Never fails. Thread-safe.
  int64_t Bytes();

  // Moves the total by `delta` bytes (a file written: its size, less the size of the file it
  // replaced; a file deleted: minus its size). Nothing before the first reading: that walk
  // counts it. Never below zero. Thread-safe.
  void Add(int64_t delta);

  // Walks the directory now, on the caller's thread, and takes the result (after the engine
  // emptied parts of the cache). Thread-safe.
  void Recount();

 private:
  // Takes a background walk's result unless a Recount came after the walk began.
  void Take(int64_t walked, uint64_t generation);

  const std::string dir_;
  base::TimeSource& time_;
  const std::chrono::steady_clock::duration recount_;
  std::mutex mu_;
  bool counted_ = false;                   // under mu_
  int64_t total_ = 0;                      // under mu_
  base::TimeSource::TimePoint walked_at_;  // under mu_
  bool walking_ = false;                   // under mu_: a background walk runs
  uint64_t generation_ = 0;  // under mu_: moved on by Recount, so an older walk is dropped
  std::thread walker_;       // under mu_; joined before the next one starts and at the end
};

}  // namespace lumadora::media
