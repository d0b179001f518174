/*
 * Checks how subtitles are offered in an HLS stream: the one-segment playlist of a track, the
 * master playlist that lists the tracks, the guess at a subtitle file's character set, and the
 * ffmpeg command that turns a track into WebVTT. A track with a path is a separate file, and one
 * with an empty path is read from the film by its index. The first tests compare text and
 * arguments exactly. The last ones convert real files with /usr/bin/ffmpeg and parse the cue times
 * back, to show that the arguments have the intended effect.
 */
#include "media/hls_subtitles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "media_test_support.h"
#include "testutil/testutil.h"

namespace lumadora::media {
namespace {

using Args = std::vector<std::string>;

// Creates `path` as a sparse file of `size` bytes, beginning with `head`.
void SparseFile(const std::string& path, const std::string& head, off_t size) {
  // Truncating to a larger size extends the file with zero bytes that usually take no disk space,
  // so files of 64 or 100 MiB cost next to nothing.
  testutil::WriteText(path, head);
  // A failed assertion here returns from this helper only; the calling test goes on, with the
  // failure recorded.
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// The span is what remains after the start, 5400 - 600.5 = 4799.5, written with three decimals and
// rounded up to 4800 for the target duration. Rounding up works on the exact value: 60.0004 prints
// as 60.000 but gives 61. If the remainder is zero, negative, infinite or not a number, 21600
// seconds stand in for it.
TEST(HlsSubtitlePlaylistTest, SpanAndPlaylist) {
  struct Case {
    const char* name;
    double start;
    double duration;
    const char* want;
  };
  const Case cases[] = {
      {"whole film", 0, 5400,
       "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:5400\n#EXT-X-PLAYLIST-TYPE:VOD\n"
       "#EXTINF:5400.000,\nsub0.vtt\n#EXT-X-ENDLIST\n"},
      // The target duration is rounded up, never down.
      {"from a start", 600.5, 5400,
       "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4800\n#EXT-X-PLAYLIST-TYPE:VOD\n"
       "#EXTINF:4799.500,\nsub0.vtt\n#EXT-X-ENDLIST\n"},
      {"just past a second", 0, 60.0004,
       "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:61\n#EXT-X-PLAYLIST-TYPE:VOD\n"
       "#EXTINF:60.000,\nsub0.vtt\n#EXT-X-ENDLIST\n"},
      {"unknown duration", 0, 0,
       "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:21600\n#EXT-X-PLAYLIST-TYPE:VOD\n"
       "#EXTINF:21600.000,\nsub0.vtt\n#EXT-X-ENDLIST\n"},
      {"start at the end", 5400, 5400,
       "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:21600\n#EXT-X-PLAYLIST-TYPE:VOD\n"
       "#EXTINF:21600.000,\nsub0.vtt\n#EXT-X-ENDLIST\n"},
      {"start past the end", 100, 50,
       "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:21600\n#EXT-X-PLAYLIST-TYPE:VOD\n"
       "#EXTINF:21600.000,\nsub0.vtt\n#EXT-X-ENDLIST\n"},
      {"not a number", 0, std::nan(""),
       "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:21600\n#EXT-X-PLAYLIST-TYPE:VOD\n"
       "#EXTINF:21600.000,\nsub0.vtt\n#EXT-X-ENDLIST\n"},
      {"infinite", 0, std::numeric_limits<double>::infinity(),
       "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:21600\n#EXT-X-PLAYLIST-TYPE:VOD\n"
       "#EXTINF:21600.000,\nsub0.vtt\n#EXT-X-ENDLIST\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SubtitlePlaylist(SubtitleSpan(c.start, c.duration), 0), c.want);
  }
  // Calls the playlist function without SubtitleSpan and with another index, to show that the
  // index ends up in the segment's name.
  EXPECT_EQ(SubtitlePlaylist(12.25, 7),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:13\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXTINF:12.250,\nsub7.vtt\n#EXT-X-ENDLIST\n");
}

// The result is placed between double quotes on one playlist line, so a quote or a line break
// inside it would end the value early. Those characters are removed, not escaped, and a name made
// up of nothing else becomes empty.
TEST(HlsSubtitlePlaylistTest, PlaylistAttrSafe) {
  // The French name is written as two adjacent literals because a hex escape takes in every hex
  // digit that follows: without the break, the "a" of "ais" would become part of \xA7.
  const std::pair<const char*, const char*> cases[] = {
      {"English", "English"},
      {"  English (SDH)\t", "English (SDH)"},
      {"Say \"hi\"", "Say hi"},
      {"two\r\nlines", "twolines"},
      // Removal comes first, so white space it uncovers at the ends is trimmed too.
      {"\" quoted \"", "quoted"},
      {"\n\r\"", ""},
      {"Fran\xC3\xA7"
       "ais",
       "Fran\xC3\xA7"
       "ais"},
      {"a\\b", "a\\b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(base::Quote(in));
    EXPECT_EQ(PlaylistAttrSafe(in), want);
  }
}

class HlsMasterPlaylistTest : public ::testing::Test {
 protected:
  // The first argument begins with the name, quotes included, and goes on with the attributes up
  // to the language, because the language may be missing. `i` is the position in the track list,
  // which need not equal the stream index.
  static std::string Media(const std::string& name_and_language, int i) {
    return "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=" + name_and_language +
           ",URI=\"sub" + std::to_string(i) + ".m3u8\"\n";
  }
  // The group name "subs" has to match the GROUP-ID of the media lines, as that is how a player
  // connects the stream with its subtitles.
  static std::string StreamInf(const std::string& bandwidth) {
    return "#EXT-X-STREAM-INF:BANDWIDTH=" + bandwidth +
           ",SUBTITLES=\"subs\",CLOSED-CAPTIONS=NONE\nindex.m3u8\n";
  }

  testutil::TempDir dir_;
};

TEST_F(HlsMasterPlaylistTest, TracksNamesAndLanguages) {
  const std::string film = dir_.Join("film.mkv");
  // 100 MiB of size over the 800 seconds passed below give the bandwidth at the end: 104857600 * 8
  // / 800 = 1048576.
  SparseFile(film, "", off_t{100} << 20);
  // The fields are the index among the subtitle streams of its file, the path if it is a separate
  // file, the language and the name. The names are chosen to clash after cleaning: " English " is
  // trimmed to "English" and so gets a star.
  const std::vector<SubtitleTrack> tracks = {
      {0, "", "en", "English"},
      {1, "", "EN", " English "},
      {2, "", "", "English"},
      // Unnamed: named by position among the file's subtitle streams, not in this list; a clash
      // with a given name is marked too.
      {3, "", "pt-BR", ""},
      {0, "/media/film.de.srt", "de", "Track 4"},
      // Languages outside the allowed shape are left out.
      {5, "", "en us", "With \"quotes\"\n"},
      {6, "", "x-" + std::string(33, 'a'), "Back\\slash"},
      {11, "", std::string(36, 'a'), "\t"},
      {8, "", "\xC3\xA9s", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {9, "", "en\n", "English *"},
  };
  // A star is added until the name is free. The last track is itself called "English *", which is
  // taken, as is "English * *", so it ends with three. An unnamed track is numbered by its index
  // plus one: index 11 gives "Track 12", though its URI is sub7. A language that does not fit is
  // dropped and not repaired, so "en\n" does not turn into "en". 35 characters still pass and 36
  // do not.
  const std::string want =
      "#EXTM3U\n#EXT-X-VERSION:6\n" +
      Media("\"English\",DEFAULT=NO,AUTOSELECT=NO,LANGUAGE=\"en\"", 0) +
      Media("\"English *\",DEFAULT=NO,AUTOSELECT=NO,LANGUAGE=\"EN\"", 1) +
      Media("\"English * *\",DEFAULT=NO,AUTOSELECT=NO", 2) +
      Media("\"Track 4\",DEFAULT=NO,AUTOSELECT=NO,LANGUAGE=\"pt-BR\"", 3) +
      Media("\"Track 4 *\",DEFAULT=NO,AUTOSELECT=NO,LANGUAGE=\"de\"", 4) +
      Media("\"With quotes\",DEFAULT=NO,AUTOSELECT=NO", 5) +
      Media(
          "\"Back\\\\slash\",DEFAULT=NO,AUTOSELECT=NO,LANGUAGE=\"x-" + std::string(33, 'a') + "\"",
          6) +
      Media("\"Track 12\",DEFAULT=NO,AUTOSELECT=NO", 7) +
      Media("\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\",DEFAULT=NO,AUTOSELECT=NO", 8) +
      Media("\"English * * *\",DEFAULT=NO,AUTOSELECT=NO", 9) + StreamInf("1048576");
  EXPECT_EQ(MasterPlaylist(film, tracks, 800), want);
}

TEST_F(HlsMasterPlaylistTest, Bandwidth) {
  const std::string film = dir_.Join("film.mkv");
  SparseFile(film, "", off_t{100} << 20);
  const std::string empty = dir_.Join("empty.mkv");
  testutil::WriteText(empty, "");
  const std::string tiny = dir_.Join("tiny.mkv");
  testutil::WriteText(tiny, "x");
  struct Case {
    const char* name;
    std::string path;
    double duration;
    const char* want;
  };
  // The bandwidth is the file size in bits divided by the duration: 838860800 / 3 = 279620266.67,
  // cut to 279620266. Whenever no usable number results, 20000000 is used. With a duration of
  // 1e-300 the quotient is about 8.4e308, more than a double can hold, so it has to be caught
  // before it is converted to an integer.
  const Case cases[] = {
      {"size over duration", film, 800, "1048576"},
      // Truncated, not rounded.
      {"truncated", film, 3, "279620266"},
      {"unknown duration", film, 0, "20000000"},
      {"negative duration", film, -5, "20000000"},
      {"missing file", dir_.Join("missing.mkv"), 800, "20000000"},
      {"empty file", empty, 800, "20000000"},
      // 8 bits over 100 s truncate to 0, which is no bandwidth.
      {"below one bit per second", tiny, 100, "20000000"},
      {"tiny duration", film, 1e-300, "20000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty track list leaves just the header and the stream lines, so the bandwidth is the one
    // thing that varies between the rows.
    EXPECT_EQ(MasterPlaylist(c.path, {}, c.duration),
              "#EXTM3U\n#EXT-X-VERSION:6\n" + StreamInf(c.want));
  }
}

TEST(HlsSidecarCharencTest, Guesses) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  // An empty answer means that ffmpeg needs no character set: the bytes are valid UTF-8 or begin
  // with a UTF-16 mark. Anything else is taken for CP932, even UTF-8 that breaks off inside a
  // character. The UTF-16 rows pass a length because they contain zero bytes, at which a plain
  // literal would end.
  const Case cases[] = {
      {"utf-8", "1\n00:00:01,000 --> 00:00:02,000\n\xE3\x81\x82\n", ""},
      {"utf-8 with mark", "\xEF\xBB\xBF\xE3\x81\x82\n", ""},
      {"ascii", "plain text\n", ""},
      {"utf-16 le", std::string("\xFF\xFE\x42\x30\n\0", 6), ""},
      {"utf-16 be", std::string("\xFE\xFF\x30\x42\0\n", 6), ""},
      {"shift_jis", "1\r\n00:00:01,000 --> 00:00:02,000\r\n\x82\xA0\x82\xA2\r\n", "CP932"},
      // The mark does not make the rest valid.
      {"shift_jis after a utf-8 mark", "\xEF\xBB\xBF\x82\xA0", "CP932"},
      {"utf-8 cut short", "ok \xE3\x81", "CP932"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name is written anew for each row, so the content alone can make the difference.
    const std::string path = dir.Join("sub.srt");
    testutil::WriteText(path, c.bytes);
    EXPECT_EQ(SidecarCharenc(path), c.want);
  }
}

TEST(HlsSidecarCharencTest, UnreadableFiles) {
  testutil::TempDir dir;
  EXPECT_EQ(SidecarCharenc(dir.Join("missing.srt")), "");
  EXPECT_EQ(SidecarCharenc(dir.Path()), "");
  // A pipe in the subtitle's place must not wait for a writer.
  const std::string fifo = dir.Join("pipe.srt");
  // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does so
  // here, so a plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(SidecarCharenc(fifo), "");
  // Beyond any subtitle file's size the content is not examined (it would say "CP932").
  const std::string huge = dir.Join("huge.srt");
  // One byte over 64 MiB. The two leading bytes are not valid UTF-8, so an empty answer shows that
  // the size alone settled it.
  SparseFile(huge, "\x82\xA0", (off_t{64} << 20) + 1);
  EXPECT_EQ(SidecarCharenc(huge), "");
  const std::string at_limit = dir.Join("limit.srt");
  // Exactly 64 MiB is still examined, so the limit is inclusive. The zero bytes that fill the file
  // are valid UTF-8 and do not affect the guess.
  SparseFile(at_limit, "\x82\xA0", off_t{64} << 20);
  EXPECT_EQ(SidecarCharenc(at_limit), "CP932");
}

// The two subtitle files are really written because their bytes decide whether -sub_charenc
// appears. The film and the output are just names that have to turn up in the arguments.
TEST(HlsSubtitleConversionArgsTest, Forms) {
  testutil::TempDir dir;
  const std::string utf8 = dir.Join("film.en.srt");
  testutil::WriteText(utf8, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  const std::string sjis = dir.Join("film.ja.srt");
  testutil::WriteText(sjis, "1\n00:00:01,000 --> 00:00:02,000\n\x82\xA0\n");
  const std::string src = "/media/film.mkv";
  const std::string out = "/cache/s1/sub0.vtt";
  struct Case {
    const char* name;
    SubtitleTrack track;
    double start;
    Args want;
  };
  // With a start, -ss appears twice. The one before -i seeks in the input and makes times count
  // from there; "-ss 0" after it drops cues that would begin before zero. A start of 0 leaves out
  // both. -sub_charenc describes the input, so it too has to come before -i. A separate file is
  // read at "0:s:0", a track inside the film at its own index.
  const Case cases[] = {
      {"sidecar utf-8",
       {0, utf8, "en", ""},
       0,
       {"-v", "error", "-y", "-i", utf8, "-map", "0:s:0", "-c:s", "webvtt", "-f", "webvtt", out}},
      {"sidecar utf-8 from a start",
       {0, utf8, "en", ""},
       3,
       {"-v", "error", "-y", "-ss", "3.000", "-i", utf8, "-map", "0:s:0", "-ss", "0", "-c:s",
        "webvtt", "-f", "webvtt", out}},
      {"sidecar shift_jis",
       {0, sjis, "ja", ""},
       0,
       {"-v", "error", "-y", "-sub_charenc", "CP932", "-i", sjis, "-map", "0:s:0", "-c:s", "webvtt",
        "-f", "webvtt", out}},
      {"sidecar shift_jis from a start",
       {0, sjis, "ja", ""},
       754.2,
       {"-v", "error", "-y", "-sub_charenc", "CP932", "-ss", "754.200", "-i", sjis, "-map", "0:s:0",
        "-ss", "0", "-c:s", "webvtt", "-f", "webvtt", out}},
      // A relative name cannot be taken for an option.
      {"sidecar relative",
       {0, "-film.srt", "", ""},
       0,
       {"-v", "error", "-y", "-i", "./-film.srt", "-map", "0:s:0", "-c:s", "webvtt", "-f", "webvtt",
        out}},
      {"inside",
       {2, "", "en", ""},
       0,
       {"-v", "error", "-y", "-i", src, "-map", "0:s:2", "-c:s", "webvtt", "-f", "webvtt", out}},
      {"inside from a start",
       {2, "", "en", ""},
       2.5,
       {"-v", "error", "-y", "-ss", "2.500", "-i", src, "-map", "0:s:2", "-ss", "0", "-c:s",
        "webvtt", "-f", "webvtt", out}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SubtitleConversionArgs(c.track, src, c.start, out), c.want);
  }
}

// Cue times as milliseconds, start and end, in the order of the WebVTT file.
using Cues = std::vector<std::pair<int64_t, int64_t>>;

// "[hh:]mm:ss.mmm" as milliseconds, or -1.
int64_t VttTime(const std::string& text) {
  // Hours, minutes and seconds are gathered in base 60, and the last field is added as
  // milliseconds: "00:00:02.500" gives 2 * 1000 + 500 = 2500. Leaving out the hours changes
  // nothing, as leading zeros add nothing.
  int64_t total = 0;
  size_t pos = 0;
  for (int field = 0; pos < text.size(); ++field) {
    size_t end = text.find_first_of(":.", pos);
    const std::string part = text.substr(pos, end == std::string::npos ? end : end - pos);
    // Checked before the conversion, because std::stoll throws on text without digits and would
    // accept a sign.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) {
      return -1;
    }
    const int64_t value = std::stoll(part);
    // No separator follows, so this is the millisecond field, which must have exactly three
    // digits; otherwise "2.5" would be read as 2 seconds and 5 milliseconds.
    if (end == std::string::npos) {
      return part.size() == 3 ? total * 1000 + value : -1;
    }
    total = total * 60 + value;
    pos = end + 1;
  }
  // Reached when the text is empty or ends with a separator, so that the milliseconds are missing.
  return -1;
}

// Picks out the lines with an arrow and skips the rest, such as the header, cue numbers and text.
// A malformed time is reported as a failure but still added as -1, so the number of cues stays
// right in the comparison.
Cues ParseVttCues(const std::string& vtt) {
  Cues cues;
  size_t pos = 0;
  while (pos < vtt.size()) {
    size_t end = vtt.find('\n', pos);
    const std::string line = vtt.substr(pos, end == std::string::npos ? end : end - pos);
    // Moves past the line before it is examined, so that the `continue` below cannot loop forever.
    // A last line without a line break ends the search.
    pos = end == std::string::npos ? vtt.size() : end + 1;
    const size_t arrow = line.find(" --> ");
    if (arrow == std::string::npos) {
      continue;
    }
    // Cue settings may follow the end time.
    const std::string tail = line.substr(arrow + 5);
    const int64_t start = VttTime(line.substr(0, arrow));
    const int64_t stop = VttTime(tail.substr(0, tail.find(' ')));
    EXPECT_GE(start, 0) << line;
    EXPECT_GE(stop, 0) << line;
    cues.emplace_back(start, stop);
  }
  return cues;
}

// The conversion as the installed ffmpeg runs it, on a subtitle file and on the same cues
// inside a Matroska file, where they are the second of two subtitle tracks.
class HlsSubtitleConversionTest : public ::testing::Test {
 protected:
  // The film is encoded once for the whole suite, as that is the slow part. The tests only read
  // these files and write their results to directories of their own.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    testutil::WriteText(Srt(),
                        "1\n00:00:01,000 --> 00:00:02,000\nOne\n\n"
                        "2\n00:00:02,500 --> 00:00:04,000\nTwo\n\n"
                        "3\n00:00:05,000 --> 00:00:06,000\nThree\n\n"
                        "4\n00:00:09,000 --> 00:00:10,500\nFour\n");
    // This track comes first in the film, so the wanted one has index 1. A command that picked the
    // wrong track would show a single cue at 7 seconds.
    const std::string decoy = dir_->Join("decoy.srt");
    testutil::WriteText(decoy, "1\n00:00:07,000 --> 00:00:08,000\nDecoy\n");
    // Input 0 is the generated picture, 1 the decoy and 2 the real subtitles; the order of the
    // -map options sets the order of the streams in the film.
    testing::MakeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=12", "-i", decoy,
                        "-i", Srt(), "-map", "0:v", "-map", "1:s", "-map", "2:s", "-c:v", "libx264",
                        "-c:s", "srt", Mkv()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Both paths are built from dir_, so they can be used only between the suite's set-up and
  // tear-down.
  static std::string Srt() { return dir_->Join("film.srt"); }
  static std::string Mkv() { return dir_->Join("film.mkv"); }

  // Runs the conversion and answers the WebVTT file it wrote.
  static std::string Convert(const SubtitleTrack& track, double start, const std::string& out) {
    base::Command cmd;
    cmd.path = "/usr/bin/ffmpeg";
    cmd.args = {"-nostdin"};
    // The film is passed for separate subtitle files too; the track's path decides which of the
    // two is read.
    const Args args = SubtitleConversionArgs(track, Mkv(), start, out);
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    base::ProcessResult res = base::RunProcess(base::Context::Background(), cmd);
    // A non-fatal check, since the fatal ones need a function that returns nothing. After a
    // failure the output is still read and compared.
    EXPECT_TRUE(res.error.ok()) << res.error.Message() << ": " << res.err;
    return testutil::ReadText(out);
  }

  static testutil::TempDir* dir_;
};

testutil::TempDir* HlsSubtitleConversionTest::dir_ = nullptr;

TEST_F(HlsSubtitleConversionTest, CueTimesCountFromTheStart) {
  const Cues all = {{1000, 2000}, {2500, 4000}, {5000, 6000}, {9000, 10500}};
  // The cue that straddles the start is dropped; one that begins exactly at it is kept.
  const Cues from3 = {{2000, 3000}, {6000, 7500}};
  const Cues from2_5 = {{0, 1500}, {2500, 3500}, {6500, 8000}};
  struct Case {
    const char* name;
    SubtitleTrack track;
    double start;
    Cues want;
  };
  // Both sources have to give the same cues for the same start, so that a viewer sees no
  // difference between a separate file and a track in the film.
  const Case cases[] = {
      {"sidecar from 0", {0, Srt(), "", ""}, 0, all},
      {"sidecar from 3", {0, Srt(), "", ""}, 3, from3},
      {"sidecar from 2.5", {0, Srt(), "", ""}, 2.5, from2_5},
      {"inside from 0", {1, "", "", ""}, 0, all},
      {"inside from 3", {1, "", "", ""}, 3, from3},
      {"inside from 2.5", {1, "", "", ""}, 2.5, from2_5},
  };
  testutil::TempDir out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output name is reused, which works because the command carries -y; without it ffmpeg
    // would refuse to overwrite the previous result.
    const std::string vtt = Convert(c.track, c.start, out.Join("sub.vtt"));
    EXPECT_EQ(vtt.rfind("WEBVTT", 0), 0u) << vtt;
    EXPECT_EQ(ParseVttCues(vtt), c.want) << vtt;
  }
}

TEST_F(HlsSubtitleConversionTest, ShiftJisSidecarBecomesUtf8) {
  testutil::TempDir out;
  const std::string sjis = out.Join("film.ja.srt");
  // HIRAGANA LETTER A and I in Shift_JIS.
  testutil::WriteText(sjis, "1\r\n00:00:01,000 --> 00:00:02,000\r\n\x82\xA0\x82\xA2\r\n");
  // The character set is not passed in: SubtitleConversionArgs has to find it from the file's
  // bytes. If it did not, ffmpeg would take the text for UTF-8 and the characters checked below
  // would be missing.
  const std::string vtt = Convert({0, sjis, "ja", ""}, 0, out.Join("sub.vtt"));
  EXPECT_EQ(ParseVttCues(vtt), (Cues{{1000, 2000}}));
  EXPECT_NE(vtt.find("\xE3\x81\x82\xE3\x81\x84"), std::string::npos) << vtt;
}

}  // namespace
}  // namespace lumadora::media
