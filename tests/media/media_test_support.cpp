/*
 * Makes and decodes test media with the real ffmpeg and ffprobe, and gives tests a log recorder,
 * request contexts, a scoped working directory and settable file times. MakeMedia is the one path
 * by which files are made with ffmpeg, and it fails the current test when ffmpeg does.
 * DecodePicture reports a non-fatal failure instead and returns an empty image. The recorder's
 * callbacks and its readers share one mutex, so messages may arrive from other threads while a
 * test reads them.
 */
#include "media_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.h"
#include "trace/trace.h"

namespace lumadora::media::testing {

// The callback holds a pointer to the recorder, which must therefore outlive whatever keeps the
// callback. The text is copied because a string_view need not stay valid after the call.
base::InfoFunc LogRecorder::Info() {
  return [this](std::string_view msg) {
    std::lock_guard lock(mu_);
    infos_.emplace_back(msg);
  };
}

base::WarnFunc LogRecorder::Warn() {
  return [this](std::string_view msg, const base::Error& cause) {
    std::lock_guard lock(mu_);
    warnings_.push_back({std::string(msg), cause});
  };
}

// The copy is made while the lock is held, so a test can walk it while more messages arrive.
std::vector<std::string> LogRecorder::Infos() const {
  std::lock_guard lock(mu_);
  return infos_;
}

std::vector<LogRecorder::Warning> LogRecorder::Warnings() const {
  std::lock_guard lock(mu_);
  return warnings_;
}

std::vector<std::string> LogRecorder::InfosStartingWith(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : infos_) {
    // Searching backwards from position 0 can match only at the start, so the rest of the line is
    // not scanned. An empty prefix matches every line.
    if (l.rfind(prefix, 0) == 0) {
      out.push_back(l);
    }
  }
  return out;
}

// Counts in a snapshot of the log. The spaces around the field make the name match whole: "thumb"
// does not count a line with "operation=thumbnail", and the field must be followed by another one.
size_t LogRecorder::Started(const std::string& operation) const {
  size_t n = 0;
  for (const auto& l : InfosStartingWith("media process started")) {
    n += l.find(" operation=" + operation + " ") != std::string::npos ? 1 : 0;
  }
  return n;
}

base::Context RequestContext(const std::string& id) {
  return trace::WithNotes(trace::WithRequestID(base::Context::Background(), id));
}

void MakeMedia(const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "ffmpeg";
  // "-nostdin" keeps ffmpeg from reading the terminal, "-y" overwrites an existing output instead
  // of asking, and "-v error" limits stderr to what explains a failure.
  cmd.args = {"-nostdin", "-v", "error", "-y"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // A busy machine running the whole suite can run out of threads for a moment (ffmpeg starts
  // one per input, its encoders more); that is worth another try, anything else is not.
  base::ProcessResult res;
  // Makes up to five attempts, with a pause that doubles from 200 ms: 200, 400, 800 and so on.
  // `res` keeps the last attempt's result for the assertion below.
  for (int attempt = 0; attempt < 5; ++attempt) {
    res = base::RunProcess(base::Context::Background(), cmd);
    if (res.error.ok() || res.err.find("Resource temporarily unavailable") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 << attempt));
  }
  // This returns only from MakeMedia; the calling helper goes on to its next file with the test
  // already marked as failed.
  ASSERT_TRUE(res.error.ok()) << res.error.Message() << ": " << res.err;
}

std::unique_ptr<MediaFiles> MakeMediaFiles() {
  auto m = std::make_unique<MediaFiles>();
  const auto& d = m->dir;
  m->av = d.Join("av.mp4");
  m->tracks = d.Join("tracks.mkv");
  m->cover_audio = d.Join("cover.mp3");
  m->cover_first = d.Join("cover-first.mkv");
  m->video_first = d.Join("video-first.mkv");
  const std::string srt =
      "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n2\n00:00:02,000 --> 00:00:03,000\nWorld\n";
  testutil::WriteText(d.Join("a.srt"), srt);
  testutil::WriteText(d.Join("b.srt"), srt);

  // With 25 fps and a fixed distance of 50 frames, the keyframes fall at 0, 2 and 4 s.
  MakeMedia({"-f",
             "lavfi",
             "-i",
             "testsrc=size=320x240:rate=25:duration=6",
             "-f",
             "lavfi",
             "-i",
             "sine=frequency=440:duration=6",
             "-c:v",
             "libx264",
             "-preset",
             "ultrafast",
             "-g",
             "50",
             "-keyint_min",
             "50",
             "-sc_threshold",
             "0",
             "-pix_fmt",
             "yuv420p",
             "-c:a",
             "aac",
             "-shortest",
             m->av});
  // The silent second audio source is endless, so "-t 4" is what ends this file. That track is the
  // default one, though it comes second, and neither subtitle is a default.
  MakeMedia({"-f",
             "lavfi",
             "-i",
             "testsrc=size=160x120:rate=10:duration=4",
             "-f",
             "lavfi",
             "-i",
             "sine=frequency=440:duration=4",
             "-f",
             "lavfi",
             "-i",
             "anullsrc=channel_layout=stereo:sample_rate=48000",
             "-i",
             d.Join("a.srt"),
             "-i",
             d.Join("b.srt"),
             "-map",
             "0:v",
             "-map",
             "1:a",
             "-map",
             "2:a",
             "-map",
             "3:s",
             "-map",
             "4:s",
             "-t",
             "4",
             "-c:v",
             "libx264",
             "-preset",
             "ultrafast",
             "-c:a",
             "aac",
             "-c:s",
             "srt",
             "-metadata:s:a:0",
             "language=eng",
             "-metadata:s:a:1",
             "language=fra",
             "-metadata:s:a:1",
             "title=Commentary",
             "-metadata:s:s:0",
             "language=eng",
             "-metadata:s:s:1",
             "language=spa",
             "-disposition:a:0",
             "0",
             "-disposition:a:1",
             "default",
             "-disposition:s:0",
             "0",
             "-disposition:s:1",
             "0",
             m->tracks});
  MakeMedia({"-f",
             "lavfi",
             "-i",
             "sine=duration=3",
             "-f",
             "lavfi",
             "-i",
             "color=red:size=64x48:duration=1",
             "-map",
             "0:a",
             "-map",
             "1:v",
             "-frames:v",
             "1",
             "-c:a",
             "libmp3lame",
             "-c:v",
             "mjpeg",
             "-disposition:v",
             "attached_pic",
             m->cover_audio});
  // The two pictures differ in size and content, so a test can tell from the result which stream
  // was used.
  const std::vector<std::string> two_videos = {
      "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2",
      "-f", "lavfi", "-i", "color=blue:size=80x60:rate=1:duration=2"};
  // Each call copies the shared inputs, so both files are made from the same two sources and
  // differ only in their mapping and codecs.
  auto with_maps = [&](std::vector<std::string> extra, const std::string& out) {
    std::vector<std::string> args = two_videos;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out);
    MakeMedia(args);
  };
  // The order of the maps sets the order of the output streams, and "-c:v:0" counts output
  // streams: the blue 80x60 picture becomes stream 0 as MJPEG, ahead of the H.264 video.
  with_maps({"-map", "1:v", "-map", "0:v", "-c:v:0", "mjpeg", "-c:v:1", "libx264", "-preset",
             "ultrafast"},
            m->cover_first);
  with_maps({"-map", "0:v", "-map", "1:v", "-c:v:0", "libx264", "-preset", "ultrafast", "-c:v:1",
             "mjpeg"},
            m->video_first);
  return m;
}

// Rows follow each other without padding, four bytes to a pixel: in an image 200 wide, x=1, y=2
// starts at (2 * 200 + 1) * 4 = 1604. `x` must stay below the width, or the offset falls in a
// later row. The view points into `pixels` and is valid only as long as they are.
std::string_view RgbaImage::At(int x, int y) const {
  const size_t offset = (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 4;
  return std::string_view(pixels).substr(offset, 4);
}

// Raw pixels carry no header, so ffprobe supplies the size and ffmpeg the bytes.
RgbaImage DecodePicture(const std::string& path) {
  RgbaImage img;
  base::Command probe;
  probe.path = "ffprobe";
  probe.args = {"-v",  "error",         "-select_streams",
                "v:0", "-show_entries", "stream=width,height,pix_fmt",
                "-of", "json",          path};
  auto probed = base::RunProcess(base::Context::Background(), probe);
  if (!probed.error.ok()) {
    ADD_FAILURE() << "ffprobe " << path << ": " << probed.error.Message() << ": " << probed.err;
    return img;
  }
  // Parsing without exceptions turns bad output into a discarded value, which the next check
  // reports as a test failure.
  const auto doc = nlohmann::json::parse(probed.out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("streams") || doc["streams"].empty()) {
    ADD_FAILURE() << "ffprobe " << path << " found no picture: " << probed.out;
    return img;
  }
  const auto& stream = doc["streams"][0];
  base::Command decode;
  decode.path = "ffmpeg";
  decode.args = {"-nostdin", "-v", "error",    "-i",       path,   "-frames:v",
                 "1",        "-f", "rawvideo", "-pix_fmt", "rgba", "-"};
  auto decoded = base::RunProcess(base::Context::Background(), decode);
  if (!decoded.error.ok()) {
    ADD_FAILURE() << "decoding " << path << ": " << decoded.error.Message() << ": " << decoded.err;
    return img;
  }
  const int width = stream.value("width", 0);
  const int height = stream.value("height", 0);
  // A 200x150 picture must give 120000 bytes. A size missing from the answer counts as 0, so
  // decoded bytes do not match it and are refused here.
  if (decoded.out.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    ADD_FAILURE() << "decoding " << path << " gave " << decoded.out.size() << " bytes for " << width
                  << "x" << height;
    return img;
  }
  // The image is filled only after every check, so a failure leaves it empty. `pix_fmt` is the
  // format stored in the file, not the RGBA of `pixels`.
  img.pix_fmt = stream.value("pix_fmt", "");
  img.width = width;
  img.height = height;
  img.pixels = std::move(decoded.out);
  return img;
}

// Draws the first subtitle track on a transparent canvas and saves the frame 0.1 s after `start`.
// For a start of 2.0 the seek is 1.0 and `at` is 1.1; for 0.5 the seek stops at 0 and `at` is 0.6.
void RenderSubtitleFrame(const std::string& video, int width, int height, double start,
                         const std::string& png) {
  auto fixed = [](double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return std::string(buf);
  };
  // Whole milliseconds, so that the seek ffmpeg makes is the one the frame time counts from.
  const double seek = std::round(std::max(0.0, start - 1) * 1000) / 1000;
  // Timestamps after an input seek count from the seek point.
  const double at = start - seek + 0.1;
  // The canvas lasts 0.2 s beyond the wanted time, so at 10 fps there is still a frame at or after
  // it for the filter to select.
  const std::string canvas = "color=c=black@0.0:s=" + std::to_string(width) + "x" +
                             std::to_string(height) + ":r=10:d=" + fixed(at + 0.2) + ",format=rgba";
  // The canvas is the base layer and sets the size and length of the output. "eof_action=pass"
  // lets it through unchanged once the subtitles have ended.
  MakeMedia({"-ss", fixed(seek), "-i", video, "-f", "lavfi", "-i", canvas, "-filter_complex",
             "[1:v][0:s:0]overlay=eof_action=pass:shortest=1,format=rgba,select='gte(t," +
                 fixed(at) + ")'[out]",
             "-map", "[out]", "-frames:v", "1", png});
}

// The working directory belongs to the whole process, so relative paths in other threads change
// with it. If the old directory cannot be read, `previous_` stays empty and the destructor
// restores nothing.
ScopedChdir::ScopedChdir(const std::string& dir) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) {
    previous_ = buf;
  }
  EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
}

ScopedChdir::~ScopedChdir() {
  if (!previous_.empty()) {
    EXPECT_EQ(::chdir(previous_.c_str()), 0);
  }
}

// Sets the access and modification times alike, in whole seconds, so a test can fix which file is
// older without waiting between writes.
void SetModTime(const std::string& path, int64_t unix_seconds) {
  struct timespec times[2];
  times[0].tv_sec = unix_seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace lumadora::media::testing
