#pragma once

// Shared pieces of the media tests: a recorder for the engine's log callbacks, media files
// made with the real ffmpeg at test time, and stand-in tool scripts.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "media/engine.h"
#include "testutil/testutil.h"

namespace lumadora::media::testing {

// Records what an engine logs.
class LogRecorder {
 public:
  struct Warning {
    std::string msg;
    base::Error cause;
  };

  base::InfoFunc Info();
  base::WarnFunc Warn();

  std::vector<std::string> Infos() const;
  std::vector<Warning> Warnings() const;
  // Info entries that start with `prefix`.
  std::vector<std::string> InfosStartingWith(const std::string& prefix) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> infos_;
  std::vector<Warning> warnings_;
};

// A context carrying a request identifier and a notes list, as a media request's does.
base::Context RequestContext(const std::string& id = "r1");

// Runs ffmpeg with `args` (after "-nostdin -v error -y"); fails the test on error.
void MakeMedia(const std::vector<std::string>& args);

// Media files made once for a test suite, in a directory of their own.
struct MediaFiles {
  testutil::TempDir dir;
  std::string av;           // H.264 + AAC MP4, 6 s, a keyframe every 2 s
  std::string tracks;       // MKV: two audio tracks (the second default) and two SRT tracks
  std::string cover_audio;  // MP3 with a 64x48 cover picture
  std::string cover_first;  // MKV: an 80x60 MJPEG stream, then a 160x120 H.264 stream
  std::string video_first;  // MKV: the H.264 stream, then the MJPEG stream
};
std::unique_ptr<MediaFiles> MakeMediaFiles();

// Changes the working directory for its lifetime.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string previous_;
};

// Sets the modification time of `path` to `unix_seconds`.
void SetModTime(const std::string& path, int64_t unix_seconds);

}  // namespace lumadora::media::testing
