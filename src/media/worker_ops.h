#pragma once

// The work of a media worker: probing a file, reading its video packets around a time and
// drawing a thumbnail, with FFmpeg's libraries (libavutil, libavcodec, libavformat, libswscale
// of the 5.1 release the ffmpeg program comes from). The libraries are loaded at run time by
// LoadAVLibraries; only a media worker process (and the tests that compare these answers with
// the tools' answers) ever calls it, so the server process never maps them.
//
// Each answer is the one the ffprobe or ffmpeg command the engine would otherwise run gives
// for the same file, so the engine's own decoding and choosing stay the same for both.
// Not thread-safe: one worker serves one request at a time.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumadora::media {

// One packet of the keyframe lookup's answer; times as the prober writes them ("N/A" or
// empty when unknown).
struct VideoPacket {
  std::string pts_time;
  std::string dts_time;
  std::string flags;

  bool operator==(const VideoPacket&) const = default;
};

// Loads the four libraries by their sonames (libavutil.so.57, libavcodec.so.59,
// libavformat.so.59, libswscale.so.6) and resolves every function the operations below call;
// checks that each library's major version is the one the headers describe. Idempotent.
// Fails with "media libraries: <what was missing>" (the dynamic loader's text). Call before the
// worker's system-call filter is installed: loading needs calls the filter refuses.
[[nodiscard]] base::Error LoadAVLibraries();

// The prober's answer for `path` as the text of
//   ffprobe -v quiet -print_format json -show_format -show_streams PATH
// for the members the metadata is built from: "format" with "duration", "start_time" (both
// "%f" seconds, left out when unknown as the prober leaves them out) and "format_name";
// "streams", one object per stream in file order with "index", "codec_type", "codec_name",
// "channels" (audio), "width" and "height" (video), "disposition" with "default" (0 or 1) and
// "tags" with "language" and "title" when the stream has them. Fails, with the libraries' own
// error text, wherever ffprobe would exit non-zero.
[[nodiscard]] base::Result<std::string> ProbeAnswer(const std::string& path);

// The packets of the first video stream of `path` in the read interval `interval`, as
//   ffprobe -v error -select_streams v:0 -read_intervals INTERVAL -show_packets
//           -show_entries packet=pts_time,dts_time,flags -of json PATH
// lists them. The interval is one of the two forms the keyframe lookup uses: "T%+#1" (seek to
// T, one packet) or "A%B" (seek to A, every packet until B). Files in containers that seek by an
// index read at opening (MP4/QuickTime, Matroska/WebM, AVI) are kept open between calls (four
// at most, by path, size and modification time), so that seeking again in the same file costs
// only the seek; any other file is opened anew for each call, as the prober opens it, since
// where its seek lands depends on what was read before. Fails with the text ffprobe would print
// ("-v error"), where ffprobe would exit non-zero.
[[nodiscard]] base::Result<std::vector<VideoPacket>> VideoPacketsOf(const std::string& path,
                                                                    const std::string& interval);

// What a thumbnail is drawn from: the output of
//   ffmpeg -v error [-skip_frame nokey] [-ss POSITION] -i PATH -map 0:V:0 -an -sn -dn
//          -frames:v 1 -vf scale='min(WIDTH,iw)':-2 -pix_fmt yuvj420p -q:v 4 OUT.jpg
struct ThumbJob {
  std::string path;
  bool video = true;            // false: a picture, read whole (no seek, no frame skipping)
  std::string position;         // the -ss text, two decimals ("12.50"); ignored for a picture
  int width = 480;              // WIDTH, already snapped
  bool keyframes_only = false;  // -skip_frame nokey
};

// The JPEG bytes of the thumbnail, or nothing when the run would have produced no frame (the
// engine then tries its next attempt). Fails with the text ffmpeg would print for the failure
// (errors only, one per line), where ffmpeg would exit non-zero.
[[nodiscard]] base::Result<std::optional<std::string>> ThumbJPEG(const ThumbJob& job);

}  // namespace lumadora::media
