#pragma once

// Bitmap subtitles for the media tests. ffmpeg cannot make picture subtitles from text, so the
// tests write a small presentation-graphics stream ("hdmv_pgs_subtitle") themselves and let
// ffmpeg mux it beside a test video.

#include <string>
#include <vector>

namespace lumadora::media::testing {

// One picture on screen from `start` to `end` (seconds): a solid opaque white rectangle.
struct PgsCue {
  double start = 0;
  double end = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The bytes of a raw stream (a ".sup" file) for a `canvas_width` x `canvas_height` video. Each
// cue is one display set at its start (a new epoch with one window and one object that fills
// the rectangle with palette entry 1, opaque white; entry 0 is fully transparent) and, unless
// the next cue starts right at its end, a clearing display set at its end (a composition with
// no object). The cues must be in time order, must not overlap and must lie on the canvas;
// otherwise the current test fails and "" comes back.
std::string EncodePgs(int canvas_width, int canvas_height, const std::vector<PgsCue>& cues);

// A Matroska file with an H.264 video (`width` x `height`, 25 frames a second, a keyframe each
// second, `duration` seconds) and one subtitle track of `cues` on that canvas.
struct PgsMovie {
  int width = 320;
  int height = 240;
  double duration = 5;
  std::vector<PgsCue> cues;
};

// What the subtitle packets of a made file say about their own length.
enum class PgsDurations {
  // No packet carries a duration: a picture lasts until the clearing packet after it.
  kNone,
  // Picture packets carry their cue's length; clearing packets carry none.
  kPictures,
};

// Writes `movie` to `path`, with one subtitle packet per display set, timed as the cues (the
// time line starts at 0). Fails the current test when ffmpeg fails.
void MakePgsMatroska(const std::string& path, const PgsMovie& movie, PgsDurations durations);

}  // namespace lumadora::media::testing
