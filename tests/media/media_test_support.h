#pragma once

// Shared pieces of the media tests: a recorder for the engine's log callbacks, media files
// made with the real ffmpeg at test time, subtitles drawn and pictures decoded by it, and
// stand-in tool scripts.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
  // How many tool processes of `operation` ("ffmpeg-thumbnail") were started.
  size_t Started(const std::string& operation) const;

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

// A picture decoded by ffmpeg into 8-bit RGBA.
struct RgbaImage {
  std::string pix_fmt;  // the file's own pixel format, as ffprobe names it ("rgba")
  int width = 0;
  int height = 0;
  std::string pixels;  // width * height * 4 bytes: R, G, B, A, row after row

  // The 4 bytes of the pixel at (`x`, `y`), which must lie on the picture.
  std::string_view At(int x, int y) const;
  uint8_t Alpha(int x, int y) const { return static_cast<uint8_t>(At(x, y)[3]); }
};
// Decodes the picture file at `path` (a PNG, or anything else ffmpeg reads); fails the current
// test and returns an empty image on error.
RgbaImage DecodePicture(const std::string& path);

// Draws subtitle track 0 of `video` as it shows 0.1 s after `start` (seconds on the file's
// time line) onto a transparent `width` x `height` canvas and writes that frame to `png`, as
// an RGBA PNG. ffmpeg seeks the input to up to a second before `start` first, as a player that
// jumps there would. Fails the current test when ffmpeg fails.
void RenderSubtitleFrame(const std::string& video, int width, int height, double start,
                         const std::string& png);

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
