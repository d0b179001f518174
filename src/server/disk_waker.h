#pragma once

#include <sys/stat.h>

// The disk waker keeps the disks that hold recently played large files spinning, so that a
// client resuming playback does not wait for a disk to spin up: while clients are active, and
// for 15 minutes after, it reads a few uncached bytes of each share's last large file every
// 10 seconds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/time_source.h"

namespace lumadora::server {

// One waker lives for one run of the media server: made when it starts, stopped when it stops.
//
// Thread-safety: Note may be called from any request thread; one mutex guards the activity
// time, the file table and the loop state, and is never held while files are read. The loop
// runs on a thread owned by the waker; Stop and the destructor join it.
class DiskWaker {
 public:
  using Clock = std::chrono::steady_clock;

  // Files smaller than this are not worth waking a disk for.
  static constexpr int64_t kLargeFile = 64LL << 20;

  struct Options {
    // How often each share's file is read.
    Clock::duration tick = std::chrono::seconds(10);
    // How long after the last activity the loop goes on.
    Clock::duration idle = std::chrono::minutes(15);
    // The time that ticks, activity and idleness follow.
    base::TimeSource* time = &base::RealTime();
    // Reads from one file; TouchDisk unless a test replaces it.
    std::function<void(const std::string& path)> touch;
  };

  DiskWaker();
  explicit DiskWaker(Options opts);
  ~DiskWaker();
  DiskWaker(const DiskWaker&) = delete;
  DiskWaker& operator=(const DiskWaker&) = delete;

  // Records client activity on `path` (a file or folder) of the share at `share`. A path whose
  // information cannot be read is ignored. A regular file of at least 64 MiB becomes the share's
  // file to keep awake, replacing the share's earlier one. Starts the loop when it is not
  // running. Does nothing to the loop after Stop.
  void Note(const std::string& share, const std::string& path);
  // The same for a path whose information `st` (links followed) the caller has just read.
  void Note(const std::string& share, const std::string& path, const struct stat& st);

  // Ends the loop and waits for it; later calls do nothing.
  void Stop();

  // True while the loop runs.
  bool Active();

 private:
  void Loop();

  const Options opts_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point last_;
  std::map<std::string, std::string> files_;  // share folder -> its last large file
  bool stopped_ = false;
  bool active_ = false;
  std::thread thread_;  // the current or last loop
};

// Note on a waker that may be absent: nothing happens for null.
void Note(DiskWaker* w, const std::string& share, const std::string& path, const struct stat& st);

// Reads 4096 bytes at a random offset of `path`, bypassing the page cache so that the read
// reaches the disk. Files that cannot be opened or are smaller than 1 MiB are skipped; errors
// are ignored. Returns true when the read returned data (for tests).
bool TouchDisk(const std::string& path);

}  // namespace lumadora::server
