#pragma once

// A corpus of small media files of every kind the server meets, made with the real ffmpeg at
// test time from its synthetic sources (testsrc2, sine), for tests that compare an answer
// with the tools' own on many containers and codecs. Making it takes about two seconds of
// ffmpeg time; make it once per test program (in the first test's SetUp: a failure in
// SetUpTestSuite would only mark the tests skipped) and share it.
//
// The files are meant to be read, not changed: a test that rewrites a file copies it first.

#include <memory>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace lumadora::media::testing {

struct MediaCorpus {
  testutil::TempDir dir;

  // Videos. Unless said otherwise the picture is testsrc2 (it moves, so neighbouring frames
  // differ) and the audio a sine.
  std::string mp4;      // H.264 with B-frames + AAC, 320x240 at 25 fps, 10 s, a keyframe every 2 s
  std::string mov;      // QuickTime: H.264 + 16-bit PCM, 240x180, 5 s, a keyframe every second
  std::string mkv;      // Matroska: H.264 160x120 at 10 fps, 4 s, a keyframe every second;
                        // audio 1 AAC "eng" "Main" (not default), audio 2 AAC "fra"
                        // "Commentaire" (default); SRT "eng" (not default), SRT "spa"
                        // "Forzados" (default)
  std::string webm;     // WebM: VP9 + Opus, 160x120 at 25 fps, 4 s, a keyframe every second
  std::string ts;       // MPEG-TS: H.264 + AAC, 160x120, 6 s; starts at the muxer's 1.4 s
  std::string m2ts;     // M2TS (192-byte packets): H.264 + AC-3, 6 s, starting at 11.4 s
  std::string avi;      // AVI: MPEG-4 Part 2 + MP3, 160x120, 6 s, a keyframe every second
  std::string mpg;      // MPEG-2 program stream: MPEG-2 video with B-frames + MP2, 6 s
  std::string rotated;  // MP4: H.264 250x142, 4 s, whose display matrix turns it a quarter
                        // turn clockwise (shown 142x250)

  // Audio.
  std::string audio_mp4;  // AAC only, 3 s
  std::string cover_mp3;  // MP3, 3 s, with a 64x48 red JPEG cover (an attached picture)

  // Pictures.
  std::string jpeg;  // 200x150
  std::string png;   // 201x151: odd sizes, for the rounding of scaled heights

  // Odd and broken files.
  std::string bad_tags_mkv;   // AAC only; its track's title and language are invalid UTF-8
  std::string empty_mkv;      // zero bytes
  std::string random_mp4;     // 64 KiB of random bytes (always the same ones)
  std::string truncated_mkv;  // the first third of `mkv`

  // The videos with a seekable video stream, in the order above.
  std::vector<std::string> Videos() const;
  // Every file of the corpus, in the order above.
  std::vector<std::string> All() const;
};

// Makes the corpus in a fresh temporary directory; fails the current test (and returns what
// was made) when ffmpeg fails.
std::unique_ptr<MediaCorpus> MakeMediaCorpus();

}  // namespace lumadora::media::testing
