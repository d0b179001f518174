/*
 * Builds the media corpus by running ffmpeg on synthetic sources and by writing the broken files
 * directly as bytes. MakeMediaCorpus fills in the paths first, because MakeVideos and MakeOthers
 * read their output names from those fields. MakeVideos has to run before MakeOthers, which cuts
 * the truncated file from the finished mkv. Argument lists are joined from parts with the inputs
 * first, then the codec options, then the output, since ffmpeg applies options to the file named
 * after them.
 */
#include "media_corpus.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "media_test_support.h"

namespace lumadora::media::testing {
namespace {

using Args = std::vector<std::string>;

// The synthetic inputs: a moving test picture and a tone, each `seconds` long.
Args Picture(const std::string& size, int rate, int seconds) {
  return {"-f", "lavfi", "-i",
          "testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
              ":duration=" + std::to_string(seconds)};
}
// A second frequency gives a file two audio tracks that sound different, as the mkv has with 440
// and 660 Hz.
Args Tone(int seconds, int frequency = 440) {
  return {"-f", "lavfi", "-i",
          "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds)};
}

// The order of the parts also numbers the inputs for "-map". A failed run marks the test failed
// but does not stop the caller, because a fatal assertion returns only from the function that
// holds it.
void Make(std::initializer_list<Args> parts, const std::string& out) {
  Args args;
  for (const Args& p : parts) {
    args.insert(args.end(), p.begin(), p.end());
  }
  args.push_back(out);
  MakeMedia(args);
}

// ffmpeg 5.1 has no option that writes a display matrix, so the MP4 track header's matrix is
// written over: [0 1 0; -1 0 0; 0 0 1], which players (and ffmpeg) show a quarter turn
// clockwise.
void TurnQuarterClockwise(const std::string& mp4) {
  std::string data = testutil::ReadText(mp4);
  // The first track header is the picture's, as the rotated file is made without audio. The edit
  // keeps the file's length, so no box size or offset changes.
  const size_t at = data.find("tkhd");
  ASSERT_NE(at, std::string::npos) << mp4;
  // Version 1 stores the two times and the duration in 8 bytes each instead of 4, which makes the
  // 12 bytes between 24 and 36.
  const bool v1 = data[at + 4] == 1;
  // After the box type: version and flags, times, track id, reserved and duration (24 or 36
  // bytes), then reserved, layer, group, volume and reserved (16 bytes).
  const size_t matrix = at + 4 + (v1 ? 36 : 24) + 16;
  ASSERT_LE(matrix + 36, data.size());
  // The entries are 16.16 fixed point, where 0x10000 is 1.0, except the last column, which is
  // 2.30, so 0x40000000 is 1.0 there.
  const std::array<int32_t, 9> m = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};
  for (size_t i = 0; i < m.size(); ++i) {
    // Shifting the unsigned value writes big-endian bytes: -0x10000 becomes 0xffff0000 and is
    // stored as ff ff 00 00.
    const auto v = static_cast<uint32_t>(m[i]);
    for (int b = 0; b < 4; ++b) {
      data[matrix + i * 4 + b] = static_cast<char>((v >> (24 - 8 * b)) & 0xff);
    }
  }
  testutil::WriteText(mp4, data);
}

void MakeVideos(MediaCorpus& c) {
  const Args x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  // The ultrafast preset turns B-frames off, so "-bf 2" asks for them. Equal "-g" and
  // "-keyint_min" with scene cuts off fix the keyframes: 50 frames at 25 fps put them at 0, 2, 4,
  // 6 and 8 s.
  Make({Picture("320x240", 25, 10), Tone(10), x264,
        Args{"-bf", "2", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-c:a", "aac"}},
       c.mp4);
  Make({Picture("240x180", 25, 5), Tone(5), x264, Args{"-g", "25", "-c:a", "pcm_s16le"}}, c.mov);

  const std::string srt =
      "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n2\n00:00:02,000 --> 00:00:03,000\nWorld\n";
  testutil::WriteText(c.dir.Join("a.srt"), srt);
  testutil::WriteText(c.dir.Join("b.srt"), srt);
  // Inputs are 0 for the picture, 1 and 2 for the tones, 3 and 4 for the subtitles. Without the
  // maps ffmpeg would keep one stream of each type. The second track is made the default, so
  // picking the first and picking the default give different answers.
  Make({Picture("160x120", 10, 4), Tone(4), Tone(4, 660),
        Args{"-i", c.dir.Join("a.srt"), "-i", c.dir.Join("b.srt"), "-map", "0:v", "-map", "1:a",
             "-map", "2:a", "-map", "3:s", "-map", "4:s"},
        x264,
        Args{"-g",
             "10",
             "-c:a",
             "aac",
             "-c:s",
             "srt",
             "-metadata:s:a:0",
             "language=eng",
             "-metadata:s:a:0",
             "title=Main",
             "-metadata:s:a:1",
             "language=fra",
             "-metadata:s:a:1",
             "title=Commentaire",
             "-metadata:s:s:0",
             "language=eng",
             "-metadata:s:s:1",
             "language=spa",
             "-metadata:s:s:1",
             "title=Forzados",
             "-disposition:a:0",
             "0",
             "-disposition:a:1",
             "default",
             "-disposition:s:0",
             "0",
             "-disposition:s:1",
             "default"}},
       c.mkv);
  Make({Picture("160x120", 25, 4), Tone(4),
        Args{"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "25", "-b:v",
             "200k", "-c:a", "libopus"}},
       c.webm);
  Make({Picture("160x120", 25, 6), Tone(6), x264, Args{"-g", "25", "-c:a", "aac"}}, c.ts);
  // The offset adds to the muxer's own 1.4 s start, giving 11.4 s.
  Make({Picture("160x120", 25, 6), Tone(6), x264,
        Args{"-g", "25", "-c:a", "ac3", "-f", "mpegts", "-mpegts_m2ts_mode", "1",
             "-output_ts_offset", "10"}},
       c.m2ts);
  Make({Picture("160x120", 25, 6), Tone(6),
        Args{"-c:v", "mpeg4", "-g", "25", "-q:v", "5", "-c:a", "libmp3lame"}},
       c.avi);
  // The format is named because ffmpeg would otherwise choose an MPEG-1 system stream for ".mpg".
  Make(
      {Picture("160x120", 25, 6), Tone(6),
       Args{"-c:v", "mpeg2video", "-g", "25", "-bf", "2", "-q:v", "5", "-c:a", "mp2", "-f", "vob"}},
      c.mpg);
  Make({Picture("250x142", 25, 4), x264, Args{"-g", "25"}}, c.rotated);
  TurnQuarterClockwise(c.rotated);
}

void MakeOthers(MediaCorpus& c) {
  Make({Tone(3), Args{"-c:a", "aac"}}, c.audio_mp4);
  Make({Tone(3), Args{"-f", "lavfi", "-i", "color=red:size=64x48:duration=1", "-map", "0:a", "-map",
                      "1:v", "-frames:v", "1", "-c:a", "libmp3lame", "-c:v", "mjpeg",
                      "-disposition:v", "attached_pic"}},
       c.cover_mp3);
  // The source has no duration and would run forever; the frame limit ends it.
  Make({Args{"-f", "lavfi", "-i", "testsrc2=size=200x150", "-frames:v", "1"}}, c.jpeg);
  Make({Args{"-f", "lavfi", "-i", "testsrc2=size=201x151", "-frames:v", "1"}}, c.png);
  // Matroska keeps tag bytes as given, so the prober has to clean them up: a byte that starts
  // no sequence, a sequence cut short by the end, one cut short by an ASCII letter.
  const std::string title = std::string("title=ab") + '\xff' + "cd" + '\xc3';
  // 0xef opens a three-byte sequence that "n" breaks off. In the title, '\xff' stands apart from
  // "cd" because a hex escape in one literal would take in both letters.
  const std::string language = std::string("language=e") + '\xef' + "ng";
  Make({Tone(1), Args{"-c:a", "aac", "-metadata:s:a:0", title, "-metadata:s:a:0", language}},
       c.bad_tags_mkv);

  testutil::WriteText(c.empty_mkv, "");
  // The standard fixes the output of mt19937 for a given seed, so the bytes are the same on every
  // run and library.
  std::mt19937 random(20240611);
  std::string noise(size_t{64} * 1024, '\0');
  for (char& ch : noise) {
    ch = static_cast<char>(random() & 0xff);
  }
  testutil::WriteText(c.random_mp4, noise);
  const std::string whole = testutil::ReadText(c.mkv);
  testutil::WriteText(c.truncated_mkv, whole.substr(0, whole.size() / 3));
}

}  // namespace

std::vector<std::string> MediaCorpus::Videos() const {
  return {mp4, mov, mkv, webm, ts, m2ts, avi, mpg, rotated};
}

// A new field must be added here or in Videos by hand, or tests that walk the lists miss it.
std::vector<std::string> MediaCorpus::All() const {
  std::vector<std::string> all = Videos();
  all.insert(all.end(),
             {audio_mp4, cover_mp3, jpeg, png, bad_tags_mkv, empty_mkv, random_mp4, truncated_mkv});
  return all;
}

std::unique_ptr<MediaCorpus> MakeMediaCorpus() {
  auto c = std::make_unique<MediaCorpus>();
  const auto& d = c->dir;
  // The extension picks ffmpeg's container wherever no output "-f" is given, so renaming a file
  // can change its kind.
  c->mp4 = d.Join("video.mp4");
  c->mov = d.Join("video.mov");
  c->mkv = d.Join("tracks.mkv");
  c->webm = d.Join("video.webm");
  c->ts = d.Join("video.ts");
  c->m2ts = d.Join("video.m2ts");
  c->avi = d.Join("video.avi");
  c->mpg = d.Join("video.mpg");
  c->rotated = d.Join("rotated.mp4");
  c->audio_mp4 = d.Join("audio.mp4");
  c->cover_mp3 = d.Join("cover.mp3");
  c->jpeg = d.Join("picture.jpg");
  c->png = d.Join("picture.png");
  c->bad_tags_mkv = d.Join("bad-tags.mkv");
  c->empty_mkv = d.Join("empty.mkv");
  c->random_mp4 = d.Join("random.mp4");
  c->truncated_mkv = d.Join("truncated.mkv");
  MakeVideos(*c);
  MakeOthers(*c);
  return c;
}

}  // namespace lumadora::media::testing
