/*
 * Pins down how a film is turned into an HLS stream: which codecs are copied or re-encoded, at
 * which bitrates and with which encoder options, and the exact ffmpeg command that follows. The
 * small rules on codec, height and channel count are tested first, then DecideHLS, which combines
 * them into one decision. The fixture then feeds such a decision to HLSRemuxArgs and compares the
 * whole argument list, order included, since ffmpeg reads an option as belonging to the input or
 * output that follows it. Two tests run /usr/bin/ffmpeg itself, so that binary has to be installed
 * with libx264 and libx265.
 */
#include "media/hls_decisions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "media_test_support.h"
#include "testutil/testutil.h"

namespace lumadora::media {
namespace {

using Args = std::vector<std::string>;

// Joins the lists in the order given, so an expected command can be written as its own first part
// followed by the shared tail from Output(). An empty part adds nothing.
Args Concat(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Each row passes one name to the audio and the video functions alike, so a codec of the other
// kind shows up as one that needs re-encoding: "h264" as audio gives true, and so does "aac" as
// video. Case and surrounding white space do not count, but the rest of the name must match in
// full. A blank name asks for no re-encoding on either side.
TEST(HlsCodecTest, CopyOrTranscode) {
  struct Case {
    const char* codec;
    bool audio_transcode;
    const char* audio_filter;
    bool video_transcode;
    bool apple_tv_transcode;
  };
  const Case cases[] = {
      // Unknown codecs are left alone.
      {"", false, "", false, false},
      {"  ", false, "", false, false},
      {"aac", false, "aac_adtstoasc", true, true},
      {" AAC ", false, "aac_adtstoasc", true, true},
      {"ac3", false, "", true, true},
      {"EAC3", false, "", true, true},
      {"alac", false, "", true, true},
      {"flac", false, "", true, true},
      {"apac", false, "", true, true},
      {"dts", true, "", true, true},
      {"mp3", true, "", true, true},
      {"truehd", true, "", true, true},
      {"h264", true, "", false, false},
      {"\tHEVC\n", true, "", false, false},
      // Set-top players re-encode AV1, others carry it.
      {"av1", true, "", false, true},
      {" Av1", true, "", false, true},
      {"mpeg2video", true, "", true, true},
      {"vp9", true, "", true, true},
      // Not a prefix match.
      {"h2645", true, "", true, true},
      {"aacx", true, "", true, true},
  };
  for (const Case& c : cases) {
    // Several rows differ just in blanks, tabs or case, so the name is quoted in the trace to keep
    // them apart when one fails.
    SCOPED_TRACE(base::Quote(c.codec));
    EXPECT_EQ(HLSAudioNeedsTranscode(c.codec), c.audio_transcode);
    EXPECT_EQ(HLSAudioCopyBitstreamFilter(c.codec), c.audio_filter);
    EXPECT_EQ(HLSVideoNeedsTranscode(c.codec), c.video_transcode);
    EXPECT_EQ(HLSVideoNeedsAppleTVTranscode(c.codec), c.apple_tv_transcode);
  }
}

// The rows sit on both sides of each step to fix where it lies. A height belongs to the higher
// step from 700, 1000 and 2000 on: 699 gives 2M for H.264 and 700 gives 4M. Zero and negative
// heights, as when the size is not known, fall into the lowest step instead of failing.
TEST(HlsBitrateTest, ByHeightAndChannels) {
  struct HeightCase {
    int height;
    const char* h264;
    const char* hevc;
  };
  const HeightCase heights[] = {
      {0, "2M", "3M"},      {-1, "2M", "3M"},   {480, "2M", "3M"},    {699, "2M", "3M"},
      {700, "4M", "5M"},    {720, "4M", "5M"},  {999, "4M", "5M"},    {1000, "6M", "8M"},
      {1080, "6M", "8M"},   {1999, "6M", "8M"}, {2000, "12M", "20M"}, {2160, "12M", "20M"},
      {4320, "12M", "20M"},
  };
  for (const HeightCase& c : heights) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(HlsVideoBitrate(c.height), c.h264);
    EXPECT_EQ(HlsHEVCBitrate(c.height), c.hevc);
  }
  // The step lies between two and three channels. A count of 0 is treated like mono or stereo and
  // gets 160k.
  const std::pair<int, const char*> channels[] = {{0, "160k"}, {1, "160k"}, {2, "160k"},
                                                  {3, "320k"}, {6, "320k"}, {8, "320k"}};
  for (const auto& [n, want] : channels) {
    SCOPED_TRACE(n);
    EXPECT_EQ(HlsAACBitrate(n), want);
  }
}

// The hvc1 tag is expected whatever the encoder, because Apple players want HEVC in MP4 segments
// marked that way. The pixel format depends on the encoder: libx265 takes planar yuv420p10le,
// while the other names get p010le. The comparison is case-sensitive, unlike the one for codec
// names.
TEST(HlsEncoderTest, HevcMain10Args) {
  EXPECT_EQ(HevcMain10EncoderArgs("libx265"),
            (Args{"-c:v", "libx265", "-profile:v", "main10", "-pix_fmt", "yuv420p10le", "-tag:v",
                  "hvc1", "-x265-params", "repeat-headers=1"}));
  EXPECT_EQ(HevcMain10EncoderArgs("hevc_nvenc"), (Args{"-c:v", "hevc_nvenc", "-profile:v", "main10",
                                                       "-pix_fmt", "p010le", "-tag:v", "hvc1"}));
  // Only the exact software name gets its pixel format and parameters.
  EXPECT_EQ(HevcMain10EncoderArgs("LIBX265"), (Args{"-c:v", "LIBX265", "-profile:v", "main10",
                                                    "-pix_fmt", "p010le", "-tag:v", "hvc1"}));
}

// Order matters in the candidate lists: the hardware encoders come first and the software one
// last, so trying them from the front reaches software encoding after the others have been
// refused.
TEST(HlsEncoderTest, CandidatesAndProbeArgs) {
  EXPECT_EQ(H264EncoderCandidates(),
            (Args{"h264_videotoolbox", "h264_qsv", "h264_nvenc", "h264_amf", "libx264"}));
  EXPECT_EQ(HEVCEncoderCandidates(),
            (Args{"hevc_videotoolbox", "hevc_qsv", "hevc_nvenc", "hevc_amf", "libx265"}));
  // Ties the last entry to the named constant as well, so that the list and the constant cannot
  // drift apart unnoticed.
  EXPECT_EQ(H264EncoderCandidates().back(), kSoftwareH264Encoder);
  EXPECT_EQ(HEVCEncoderCandidates().back(), kSoftwareHEVCEncoder);

  // The probe encodes a single frame of a generated colour picture and sends it to the null muxer,
  // so it needs no input file and leaves no output behind. Its exit status is the whole answer.
  EXPECT_EQ(
      H264ProbeArgs("h264_qsv"),
      (Args{"-v", "error", "-f", "lavfi", "-i", "color=size=320x240:rate=1:duration=1", "-frames:v",
            "1", "-c:v", "h264_qsv", "-pix_fmt", "yuv420p", "-an", "-f", "null", "-"}));
  // The HEVC probe carries the same options that HevcMain10EncoderArgs gives for the name, from
  // -c:v to the tag. An encoder that exists but cannot do 10-bit main10 therefore fails here and
  // not in the middle of a stream.
  EXPECT_EQ(HEVCProbeArgs("hevc_qsv"),
            (Args{"-v",        "error",      "-f",
                  "lavfi",     "-i",         "color=size=64x64:rate=1:duration=0.04",
                  "-frames:v", "1",          "-c:v",
                  "hevc_qsv",  "-profile:v", "main10",
                  "-pix_fmt",  "p010le",     "-tag:v",
                  "hvc1",      "-an",        "-f",
                  "null",      "-"}));
  EXPECT_EQ(HEVCProbeArgs("libx265"), (Args{"-v",           "error",
                                            "-f",           "lavfi",
                                            "-i",           "color=size=64x64:rate=1:duration=0.04",
                                            "-frames:v",    "1",
                                            "-c:v",         "libx265",
                                            "-profile:v",   "main10",
                                            "-pix_fmt",     "yuv420p10le",
                                            "-tag:v",       "hvc1",
                                            "-x265-params", "repeat-headers=1",
                                            "-an",          "-f",
                                            "null",         "-"}));
}

// The probe runs must be accepted by the installed ffmpeg as they stand: the software encoders
// pass, and a name ffmpeg does not know fails rather than passing unnoticed.
TEST(HlsEncoderTest, ProbeArgsRunWithRealFFmpeg) {
  // The argument lists are built while the table is filled; `ok` says whether ffmpeg should end
  // without an error.
  struct Case {
    const char* name;
    Args args;
    bool ok;
  };
  const Case cases[] = {
      {"libx264", H264ProbeArgs("libx264"), true},
      {"libx265", HEVCProbeArgs("libx265"), true},
      {"bogus h264", H264ProbeArgs("h264_no_such_encoder"), false},
      {"bogus hevc", HEVCProbeArgs("hevc_no_such_encoder"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Command cmd;
    cmd.path = "/usr/bin/ffmpeg";
    // Keeps ffmpeg from reading the standard input it may share with the test run.
    cmd.args = {"-nostdin"};
    cmd.args.insert(cmd.args.end(), c.args.begin(), c.args.end());
    base::ProcessResult res = base::RunProcess(base::Context::Background(), cmd);
    EXPECT_EQ(res.error.ok(), c.ok) << res.error.Message() << ": " << res.err;
    // The bogus names are expected to fail, and a missing ffmpeg binary would fail too. The
    // process id tells these apart: it has to be set, which shows that ffmpeg was started and
    // refused the encoder itself.
    EXPECT_NE(res.pid, 0);
  }
}

// Runs DecideHLS over combinations of codecs, sizes and flags. One rule runs through the table:
// once the video is re-encoded, the audio is as well, even if it could have been copied. So
// mpeg2video with ac3 ends as "aac-160k", while h264 with ac3 copies both.
TEST(HlsDecisionTest, Outcomes) {
  struct Case {
    const char* name;
    HLSDecisionInput in;
    HLSDecision want;
  };
  // Sets what is known about the streams and leaves the four flags at their defaults; rows that
  // need a flag wrap the result in `with`.
  auto input = [](const char* video, int height, const char* audio, int channels) {
    HLSDecisionInput in;
    in.video_codec = video;
    in.video_height = height;
    in.audio_codec = audio;
    in.audio_channels = channels;
    return in;
  };
  // Takes the input by value and returns the changed copy. The four flags are passed by position,
  // so their order here has to be kept in mind when reading or adding rows.
  auto with = [](HLSDecisionInput in, bool apple_tv, bool force_aac, bool force_h264,
                 bool keyframe_copy) {
    in.apple_tv = apple_tv;
    in.force_aac = force_aac;
    in.force_h264 = force_h264;
    in.keyframe_copy = keyframe_copy;
    return in;
  };
  // The expected decisions are filled by position. In this table the first value is true for video
  // re-encoded to HEVC, the second for any re-encoded video and the third for re-encoded audio.
  // The video and audio labels follow, then the keyframe seek, and the last is true for video
  // re-encoded to H.264. A new field in the struct shifts these rows.
  const HLSDecision copy_copy{false, false, false, "copy", "copy", false, false};
  // The labels carry the bitrate chosen by height and channel count: 576 lines give "h264-2M", and
  // AV1 at 1000 lines for a set-top player gives "hevc-main10-8M". Forcing H.264 wins over the
  // HEVC choice for set-top AV1. It also applies when probing failed, where height 0 and no
  // channels lead to 2M and 160k.
  const Case cases[] = {
      {"h264 aac", input("h264", 720, "aac", 2), copy_copy},
      {"hevc ac3 5.1", input("hevc", 1080, "ac3", 6), copy_copy},
      {"h264 dts 5.1",
       input("h264", 1080, "dts", 6),
       {false, false, true, "copy", "aac-320k", false, false}},
      {"mpeg2 ac3",
       input("mpeg2video", 1080, "ac3", 2),
       {false, true, true, "h264-6M", "aac-160k", false, true}},
      {"av1 set-top",
       with(input("av1", 2160, "aac", 2), true, false, false, false),
       {true, true, true, "hevc-main10-20M", "aac-160k", false, false}},
      {"av1 set-top forced h264",
       with(input("av1", 2160, "aac", 2), true, false, true, false),
       {false, true, true, "h264-12M", "aac-160k", false, true}},
      {"av1 not set-top", input(" AV1 ", 2160, "aac", 2), copy_copy},
      {"h264 set-top", with(input("h264", 1080, "aac", 2), true, false, false, false), copy_copy},
      {"vp9 set-top",
       with(input("vp9", 1080, "opus", 2), true, false, false, false),
       {false, true, true, "h264-6M", "aac-160k", false, true}},
      {"hevc flac forced aac",
       with(input("hevc", 1080, "flac", 2), false, true, false, false),
       {false, false, true, "copy", "aac-160k", false, false}},
      {"probe failed", input("", 0, "", 0), copy_copy},
      {"probe failed forced h264",
       with(input("", 0, "", 0), false, false, true, false),
       {false, true, true, "h264-2M", "aac-160k", false, true}},
      // Keyframe copy seeks only when the video is copied; the audio label notes it either way.
      {"keyframe copy",
       with(input("h264", 1080, "aac", 2), false, false, false, true),
       {false, false, false, "copy", "copy-kf", true, false}},
      {"keyframe copy audio transcode",
       with(input("h264", 1080, "mp3", 6), false, false, false, true),
       {false, false, true, "copy", "aac-320k-kf", true, false}},
      {"keyframe copy video transcode",
       with(input("mpeg2video", 576, "ac3", 2), false, false, false, true),
       {false, true, true, "h264-2M", "aac-160k-kf", false, true}},
      {"keyframe copy set-top av1",
       with(input("av1", 1000, "aac", 2), true, false, false, true),
       {true, true, true, "hevc-main10-8M", "aac-160k-kf", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HLSDecision got = DecideHLS(c.in);
    // The two labels are compared first because their text says at once which choice went wrong;
    // comparing the whole decision then covers the flags too.
    EXPECT_EQ(got.video_mode, c.want.video_mode);
    EXPECT_EQ(got.audio_mode, c.want.audio_mode);
    EXPECT_EQ(got, c.want);
  }
}

// Supplies the parts the command tests share: a stream description, the remux input derived from
// it, and the tail of the expected command. Tests change single fields of the input after it is
// built, before they call HLSRemuxArgs.
class HlsRemuxArgsTest : public ::testing::Test {
 protected:
  static constexpr const char* kSrc = "/media/Films/Film.mkv";
  // Output() spells this directory out in its own strings, so the two have to be changed together.
  static constexpr const char* kDir = "/cache/hls/s1";

  // A remux of `kSrc` as a stream would build it: the decision made from the same input.
  static HLSRemuxInput Remux(const HLSDecisionInput& d, int audio_index, double start_sec) {
    // Codec, channel count and height are taken from the same description as the decision, so the
    // bitrates in the command cannot contradict it. The keyframe is left unset, and a test that
    // wants one adds it afterwards. Changing `d` after this call has no effect, because the
    // decision has already been made.
    HLSRemuxInput in;
    in.source = kSrc;
    in.session_dir = kDir;
    in.audio_index = audio_index;
    in.audio_codec = d.audio_codec;
    in.audio_channels = d.audio_channels;
    in.video_height = d.video_height;
    in.start_sec = start_sec;
    in.decision = DecideHLS(d);
    // Fixed encoder names keep the expected commands independent of the machine's hardware. They
    // are set even when the video is copied, in which case they do not appear in the command.
    in.h264_encoder = "libx264";
    in.hevc_encoder = "libx265";
    return in;
  }

  // The height is fixed at 1080, which means 6M when the video is re-encoded to H.264. Tests that
  // need another size overwrite it before calling Remux.
  static HLSDecisionInput Film(const char* video, const char* audio, int channels) {
    HLSDecisionInput d;
    d.video_codec = video;
    d.video_height = 1080;
    d.audio_codec = audio;
    d.audio_channels = channels;
    return d;
  }

  // The end of the command, the same for copied and re-encoded streams. Subtitle and data streams
  // are dropped. A list size of 0 keeps every segment in the playlist, and the event type means
  // that entries are added and not removed, so a player can go back to the beginning while ffmpeg
  // is still writing. The playlist path comes last because it is the output to which the options
  // before it apply.
  static Args Output() {
    return {"-sn",
            "-dn",
            "-f",
            "hls",
            "-hls_time",
            "2",
            "-hls_list_size",
            "0",
            "-hls_playlist_type",
            "event",
            "-hls_segment_type",
            "fmp4",
            "-hls_fmp4_init_filename",
            "init.mp4",
            "-hls_segment_filename",
            "/cache/hls/s1/seg%05d.m4s",
            "/cache/hls/s1/index.m3u8"};
  }

  // The second and third numbers are the ones that show up in the expected command: 93.8 as the
  // negated timestamp offset and 93.7, less a thousandth, as the output seek. The first, 92.4,
  // appears nowhere in it.
  static HLSKeyframe Keyframe() { return {92.4, 93.8, 93.7}; }
};

// A start of 0 gives no -ss at all. The audio index counts audio streams from zero, so 1 becomes
// "0:a:1". AC-3 is copied without the bitstream filter that AAC needs.
TEST_F(HlsRemuxArgsTest, CopyFromTheStart) {
  HLSRemuxInput in = Remux(Film("h264", "ac3", 6), 1, 0);
  EXPECT_EQ(HLSRemuxArgs(in), Concat({{"-v", "error", "-y", "-i", kSrc, "-map", "0:v:0", "-map",
                                       "0:a:1", "-c:v", "copy", "-c:a", "copy"},
                                      Output()}));
}

TEST_F(HlsRemuxArgsTest, SeekWithAudioTranscode) {
  HLSDecisionInput d = Film("h264", "ac3", 2);
  // AC-3 would be copied otherwise; this flag is what brings in the AAC encoder, at 160k for two
  // channels.
  d.force_aac = true;
  HLSRemuxInput in = Remux(d, 1, 754.2);
  // The seek stands before -i, so ffmpeg jumps in the input instead of decoding everything up to
  // that point. Re-encoded audio also gets the resample filter, which makes it begin at timestamp
  // 0 and fills gaps, so that it stays in step with the video.
  EXPECT_EQ(HLSRemuxArgs(in),
            Concat({{"-v", "error", "-y", "-ss", "754.200", "-i", kSrc, "-map", "0:v:0", "-map",
                     "0:a:1", "-c:v", "copy", "-af", "aresample=async=1:first_pts=0", "-c:a", "aac",
                     "-b:a", "160k"},
                    Output()}));
}

TEST_F(HlsRemuxArgsTest, KeyframeCopy) {
  HLSDecisionInput d = Film("h264", "aac", 2);
  d.keyframe_copy = true;
  HLSRemuxInput in = Remux(d, 0, 95);
  in.keyframe = Keyframe();
  // The start of 95 is first approached with an input seek two seconds early, 95 - 2 = 93.000.
  // Since -copyts keeps the file's own timestamps, the second -ss, placed after the input, is in
  // file time too: 93.7 - 0.001 = 93.699, just before the third keyframe number, so rounding
  // cannot cut that moment off. The offset of -93.8 then moves 93.8 to zero. Without -copyts both
  // later values would refer to the wrong clock.
  EXPECT_EQ(HLSRemuxArgs(in), Concat({{"-v",
                                       "error",
                                       "-y",
                                       "-ss",
                                       "93.000",
                                       "-i",
                                       kSrc,
                                       "-copyts",
                                       "-map",
                                       "0:v:0",
                                       "-map",
                                       "0:a:0",
                                       "-c:v",
                                       "copy",
                                       "-c:a",
                                       "copy",
                                       "-bsf:a",
                                       "aac_adtstoasc",
                                       "-ss",
                                       "93.699000",
                                       "-output_ts_offset",
                                       "-93.800000",
                                       "-avoid_negative_ts",
                                       "make_zero"},
                                      Output()}));

  // Within two seconds of the file's start the early input seek is left out.
  in.start_sec = 1.5;
  // 1.5 - 2 would be negative, so no input seek is expected. The rest follows the same sums as
  // before: 1.3 - 0.001 = 1.299 and an offset of -1.4.
  in.keyframe = HLSKeyframe{0, 1.4, 1.3};
  EXPECT_EQ(HLSRemuxArgs(in), Concat({{"-v",
                                       "error",
                                       "-y",
                                       "-i",
                                       kSrc,
                                       "-copyts",
                                       "-map",
                                       "0:v:0",
                                       "-map",
                                       "0:a:0",
                                       "-c:v",
                                       "copy",
                                       "-c:a",
                                       "copy",
                                       "-bsf:a",
                                       "aac_adtstoasc",
                                       "-ss",
                                       "1.299000",
                                       "-output_ts_offset",
                                       "-1.400000",
                                       "-avoid_negative_ts",
                                       "make_zero"},
                                      Output()}));
}

TEST_F(HlsRemuxArgsTest, KeyframeDataIgnoredWithoutKeyframeSeek) {
  // Re-encoded video: the plain seek form, though keyframe data is there.
  HLSDecisionInput d = Film("mpeg2video", "ac3", 6);
  // The flag is only a request. MPEG-2 video has to be re-encoded, so DecideHLS leaves
  // keyframe_seek false.
  d.keyframe_copy = true;
  HLSRemuxInput in = Remux(d, 0, 95);
  in.keyframe = Keyframe();
  // Checks the premise of the test: if the decision did ask for a keyframe seek, the comparison
  // below would be about another case.
  ASSERT_FALSE(in.decision.keyframe_seek);
  // The seek goes straight to 95.000, without the two seconds of lead and without -copyts, because
  // re-encoded video can begin at any frame. The forced key frames come every two seconds, the
  // same as -hls_time, so that each segment can be cut where it is due. The 320k follows from six
  // channels.
  EXPECT_EQ(HLSRemuxArgs(in), Concat({{"-v",
                                       "error",
                                       "-y",
                                       "-ss",
                                       "95.000",
                                       "-i",
                                       kSrc,
                                       "-map",
                                       "0:v:0",
                                       "-map",
                                       "0:a:0",
                                       "-c:v",
                                       "libx264",
                                       "-b:v",
                                       "6M",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-g",
                                       "50",
                                       "-force_key_frames",
                                       "expr:gte(t,n_forced*2)",
                                       "-af",
                                       "aresample=async=1:first_pts=0",
                                       "-c:a",
                                       "aac",
                                       "-b:a",
                                       "320k"},
                                      Output()}));

  // Keyframe seek decided, but no keyframe given or no start: the plain form as well.
  HLSDecisionInput copy = Film("h264", "ac3", 2);
  // Here the video can be copied, so the decision does allow the keyframe seek and the remux input
  // alone decides against it.
  copy.keyframe_copy = true;
  HLSRemuxInput no_keyframe = Remux(copy, 0, 95);
  ASSERT_TRUE(no_keyframe.decision.keyframe_seek);
  EXPECT_EQ(HLSRemuxArgs(no_keyframe),
            Concat({{"-v", "error", "-y", "-ss", "95.000", "-i", kSrc, "-map", "0:v:0", "-map",
                     "0:a:0", "-c:v", "copy", "-c:a", "copy"},
                    Output()}));
  // With a start of 0 there is nothing to seek to, so the keyframe data added next must not bring
  // in any of the timestamp options.
  HLSRemuxInput no_start = Remux(copy, 0, 0);
  no_start.keyframe = Keyframe();
  EXPECT_EQ(HLSRemuxArgs(no_start), Concat({{"-v", "error", "-y", "-i", kSrc, "-map", "0:v:0",
                                             "-map", "0:a:0", "-c:v", "copy", "-c:a", "copy"},
                                            Output()}));
}

TEST_F(HlsRemuxArgsTest, SetTopHevcWithoutAudioSelection) {
  HLSDecisionInput d = Film("av1", "opus", 2);
  d.video_height = 2160;
  d.apple_tv = true;
  // An audio index of -1 means that no track was chosen. The command then has no -map, for video
  // or audio, and ffmpeg picks the streams itself; the audio options are still there.
  HLSRemuxInput in = Remux(d, -1, 0);
  // A name other than libx265, so p010le is expected and no x265 parameters. The 20M comes from
  // the height of 2160, and the key frame interval is 300 here, against 50 for H.264.
  in.hevc_encoder = "hevc_videotoolbox";
  EXPECT_EQ(HLSRemuxArgs(in), Concat({{"-v",
                                       "error",
                                       "-y",
                                       "-i",
                                       kSrc,
                                       "-c:v",
                                       "hevc_videotoolbox",
                                       "-profile:v",
                                       "main10",
                                       "-pix_fmt",
                                       "p010le",
                                       "-tag:v",
                                       "hvc1",
                                       "-b:v",
                                       "20M",
                                       "-g",
                                       "300",
                                       "-force_key_frames",
                                       "expr:gte(t,n_forced*2)",
                                       "-af",
                                       "aresample=async=1:first_pts=0",
                                       "-c:a",
                                       "aac",
                                       "-b:a",
                                       "160k"},
                                      Output()}));
}

// The argument lists above are only worth something if ffmpeg accepts them: a short file
// remuxed as it stands and re-encoded must leave the playlist, the init segment and segments.
TEST_F(HlsRemuxArgsTest, RunsWithRealFFmpeg) {
  testutil::TempDir dir;
  const std::string src = dir.Join("av.mp4");
  // Four seconds at 25 frames a second with a key frame at least every 50 frames, that is every
  // two seconds. A copied stream can be cut only at key frames, so this spacing is what lets the
  // copy case produce a second segment.
  testing::MakeMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-f", "lavfi",
                      "-i", "sine=frequency=440:duration=4", "-c:v", "libx264", "-g", "50", "-c:a",
                      "aac", "-shortest", src});
  struct Case {
    const char* name;
    HLSDecisionInput decision;
  };
  // One channel, since ffmpeg's sine source is mono, and the real height of 120, so that the
  // decision fits the file.
  HLSDecisionInput copy = Film("h264", "aac", 1);
  copy.video_height = 120;
  HLSDecisionInput transcode = copy;
  transcode.force_h264 = true;
  const Case cases[] = {{"copy", copy}, {"h264", transcode}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HLSRemuxInput in = Remux(c.decision, 0, 0);
    in.source = src;
    // A directory for each case keeps the files left by one run from satisfying the checks of the
    // next. It is created beforehand because ffmpeg is not asked to do so.
    in.session_dir = dir.Join(c.name);
    ASSERT_TRUE(base::MkdirAll(in.session_dir, 0755).ok());
    base::Command cmd;
    cmd.path = "/usr/bin/ffmpeg";
    cmd.args = {"-nostdin"};
    Args args = HLSRemuxArgs(in);
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    base::ProcessResult res = base::RunProcess(base::Context::Background(), cmd);
    // Stops the test on failure, with ffmpeg's own error text, since the checks below would only
    // report files that were never written.
    ASSERT_TRUE(res.error.ok()) << res.error.Message() << ": " << res.err;
    EXPECT_TRUE(base::Exists(in.session_dir + "/init.mp4"));
    EXPECT_TRUE(base::Exists(in.session_dir + "/seg00000.m4s"));
    std::string playlist = testutil::ReadText(in.session_dir + "/index.m3u8");
    // The playlist names the init segment without a directory, so it is looked up next to the
    // playlist and the session directory's path does not reach the player. Finding seg00001 as
    // well shows that the stream was cut and not written as one piece.
    EXPECT_THAT(playlist, ::testing::HasSubstr("#EXT-X-MAP:URI=\"init.mp4\""));
    EXPECT_THAT(playlist, ::testing::HasSubstr("seg00001.m4s"));
  }
}

}  // namespace
}  // namespace lumadora::media
