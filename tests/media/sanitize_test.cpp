#include "media/sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumadora::media {
namespace {

struct SummaryCase {
  const char* name;
  std::string stderr_text;
  std::vector<std::string> hide;
  std::string want;
};

TEST(SanitizedFFmpegStderrTest, Table) {
  const std::vector<SummaryCase> cases = {
      {"empty output", "", {}, ""},
      {"only white space", " \n\t\r\n ", {"/x/y.mkv"}, ""},
      {"source path and its bare name are hidden",
       "/srv/media/Holiday 2019/clip.mkv: No such file or directory\n"
       "Error opening input file clip.mkv.",
       {"/srv/media/Holiday 2019/clip.mkv"},
       "<redacted>: No such file or directory | Error opening input file <redacted>."},
      {"longest hidden text goes first",
       "/data/films/heat.mkv: Invalid data found when processing input",
       {"/data/films", "/data/films/heat.mkv"},
       "<redacted>: Invalid data found when processing input"},
      {"empty hidden text is ignored", "Conversion failed!", {""}, "Conversion failed!"},
      {"file, URL and address on one line",
       "[tcp @ 0x55d5c2a0] Connection to tcp://cam.local:8554?timeout=0 failed: Connection "
       "refused\r\n"
       "[rtsp @ 0x55d5c2b0] Could not reach 192.168.1.20:554 for /home/anna/Videos/trip.mp4\n"
       "https://user:secret@cdn.example.com/v/master.m3u8?token=abc: Input/output error",
       {"/home/anna/Videos/trip.mp4"},
       "[tcp @ 0x55d5c2a0] Connection to <url> failed: Connection refused | [rtsp @ 0x55d5c2b0] "
       "Could not reach <address> for <redacted> | <url> Input/output error"},
      {"drive-letter path runs to the end of the line",
       "C:\\Users\\Anna\\Videos\\film.mkv: Invalid data found when processing input\nnext",
       {},
       "<path> | next"},
      {"absolute paths keep the character before them",
       "Output #0, mp4, to '/tmp/cache/hls/s1/init.mp4':\n"
       "Could not open file=/var/lib/media/x.bin (Permission denied)\n"
       "/opt/media/a.bin, /opt/media/b.bin",
       {},
       "Output #0, mp4, to '<path>': | Could not open file=<path> (Permission denied) | "
       "<path>, <path>"},
      {"slashes inside words are not paths",
       "[out#0/mp4 @ 0x5581] Could not find tag for codec pcm_s16le in stream #1, codec not "
       "currently supported in container",
       {},
       "[out#0/mp4 @ 0x5581] Could not find tag for codec pcm_s16le in stream #1, codec not "
       "currently supported in container"},
      {"bare media and subtitle names, any case",
       "Input #0, matroska,webm, from 'Heat.1995.MKV':\n"
       "Error reading subtitles.en.SRT; config.tsx and libx264.so untouched",
       {},
       "Input #0, matroska,webm, from '<file>': | Error reading <file>; config.tsx and "
       "libx264.so untouched"},
      {"address without a port, version numbers left alone",
       "bind to 10.0.0.5 failed; built with gcc 12.2.0",
       {},
       "bind to <address> failed; built with gcc 12.2.0"},
      {"white space folds to single spaces",
       "  frame=  100 fps= 25\t\tq=-1.0   \n\n  Lsize=     256kB  ",
       {},
       "frame= 100 fps= 25 q=-1.0 | | Lsize= 256kB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizedFFmpegStderr(c.stderr_text, c.hide), c.want);
  }
}

TEST(SanitizedFFmpegStderrTest, LongOutputIsCutAroundTheMiddle) {
  struct LengthCase {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::vector<LengthCase> cases = {
      {"exactly 400 bytes stays whole", std::string(400, 'a'), std::string(400, 'a')},
      {"1000 bytes", std::string(500, 'H') + std::string(500, 'T'),
       std::string(240, 'H') + " ... " + std::string(155, 'T')},
      // The head cut falls inside a two-byte character and the tail cut inside a three-byte
      // one: the broken halves go, nothing else.
      {"cuts inside characters",
       std::string(239, 'h') + "\xC3\xA9" + std::string(300, 'm') + euro + std::string(153, 't'),
       std::string(239, 'h') + " ... " + std::string(153, 't')},
      {"cuts on character boundaries keep them",
       std::string(238, 'h') + "\xC3\xA9" + std::string(300, 'm') + euro + std::string(152, 't'),
       std::string(238, 'h') + "\xC3\xA9" + " ... " + euro + std::string(152, 't')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = SanitizedFFmpegStderr(c.input, {});
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kStderrSummaryMax);
  }
}

}  // namespace
}  // namespace lumadora::media
