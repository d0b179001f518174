#pragma once

// What an HLS stream does with a file's video and audio: copy them into the fragmented-MP4
// segments as they are, or re-encode them (and at which bit rate), and the ffmpeg arguments
// that follow from it. Also the candidate encoders and the tiny runs that find a working one.
//
// Everything here is pure and stateless: any number of threads may call it at once, and none
// of it reports an error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumadora::media {

// True when audio of `codec` (trimmed, lower-cased) must be re-encoded: a non-empty codec
// outside HlsAudioCopyCodecs. An empty codec (unknown) never is.
bool HLSAudioNeedsTranscode(std::string_view codec);
// The bitstream filter copied audio of `codec` (trimmed, lower-cased) needs: "aac_adtstoasc"
// for "aac", "" for every other codec.
std::string HLSAudioCopyBitstreamFilter(std::string_view codec);
// True when video of `codec` (trimmed, lower-cased) must be re-encoded: a non-empty codec
// outside HlsVideoCopyCodecs. An empty codec never is.
bool HLSVideoNeedsTranscode(std::string_view codec);
// The same for the compatibility mode of set-top players, which also re-encode "av1".
bool HLSVideoNeedsAppleTVTranscode(std::string_view codec);

// Target bit rates as ffmpeg reads them. By video height (0 when unknown): below 700 "2M" /
// "3M", 700 to 999 "4M" / "5M", 1000 to 1999 "6M" / "8M", 2000 and above "12M" / "20M" for
// H.264 / HEVC Main 10. By channel count (0 when unknown): "160k" up to 2, "320k" above.
std::string HlsVideoBitrate(int height);
std::string HlsHEVCBitrate(int height);
std::string HlsAACBitrate(int channels);

// The encoder-specific arguments of HEVC Main 10: "-c:v", encoder, "-profile:v", "main10",
// "-pix_fmt", "yuv420p10le" for exactly "libx265" and "p010le" for any other encoder, "-tag:v",
// "hvc1", and for "libx265" only "-x265-params", "repeat-headers=1".
std::vector<std::string> HevcMain10EncoderArgs(const std::string& encoder);

// The encoders tried, in order, when a stream first needs one; the last is the software
// fallback that is used when none passes.
const std::vector<std::string>& H264EncoderCandidates();  // ..., "libx264"
const std::vector<std::string>& HEVCEncoderCandidates();  // ..., "libx265"
inline constexpr const char* kSoftwareH264Encoder = "libx264";
inline constexpr const char* kSoftwareHEVCEncoder = "libx265";

// The arguments of the run that tries `encoder` on one tiny synthetic frame into the null
// muxer (the program name not included).
std::vector<std::string> H264ProbeArgs(const std::string& encoder);
std::vector<std::string> HEVCProbeArgs(const std::string& encoder);

// What one stream's decision is made from.
struct HLSDecisionInput {
  std::string video_codec;  // as probed; empty when unknown
  int video_height = 0;     // 0 when unknown
  std::string audio_codec;  // of the chosen audio track; empty when unknown or none
  int audio_channels = 0;   // 0 when unknown
  bool apple_tv = false;    // compatibility mode of set-top players
  bool force_aac = false;
  bool force_h264 = false;
  bool keyframe_copy = false;  // keyframe data was given and the start is above 0
};

// The decision for one stream.
struct HLSDecision {
  bool hevc = false;             // video becomes HEVC Main 10 (an AV1 source for set-top players)
  bool video_transcode = false;  // always true when hevc is
  bool audio_transcode = false;  // always true when video_transcode is
  std::string video_mode;        // "copy", "h264-<rate>" or "hevc-main10-<rate>"
  std::string audio_mode;        // "copy" or "aac-<rate>", with "-kf" appended for keyframe copy
  // True when the command line uses the keyframe-copy seek form: keyframe copy asked for and
  // video not re-encoded.
  bool keyframe_seek = false;
  // True when an H.264 encoder must be chosen for this stream (video re-encoded, not HEVC).
  bool needs_h264_encoder = false;

  bool operator==(const HLSDecision&) const = default;
};

HLSDecision DecideHLS(const HLSDecisionInput& in);

// The keyframe a stream of a transport-stream file starts on (seconds).
struct HLSKeyframe {
  double base_sec = 0;  // measured from the start of the file; never after the requested start
  double pts_sec = 0;   // presentation time stamp on the file's own time line
  double dts_sec = 0;   // decode time stamp, not later than pts_sec
};

// Everything the remux command line is made from.
struct HLSRemuxInput {
  std::string source;       // the input argument as ffmpeg gets it (see ToolInputPath)
  std::string session_dir;  // where the playlist, init segment and segments go
  int audio_index = -1;     // -1: no audio selection, ffmpeg picks its own streams
  std::string audio_codec;  // of the chosen track, for the copy filter
  int audio_channels = 0;
  int video_height = 0;
  double start_sec = 0;
  std::optional<HLSKeyframe> keyframe;  // only used when decision.keyframe_seek
  HLSDecision decision;
  std::string h264_encoder;  // when decision.needs_h264_encoder
  std::string hevc_encoder;  // when decision.hevc
};

// The video argument group: H.264 ("-c:v", encoder, "-b:v", rate, "-pix_fmt", "yuv420p",
// "-g", "50", "-force_key_frames", "expr:gte(t,n_forced*2)"), HEVC Main 10
// (HevcMain10EncoderArgs, "-b:v", rate, "-g", "300", "-force_key_frames", same expression) or
// "-c:v", "copy".
std::vector<std::string> HLSVideoArgs(const HLSRemuxInput& in);
// The audio argument group: "-af", "aresample=async=1:first_pts=0", "-c:a", "aac", "-b:a",
// rate; or "-c:a", "copy" followed by "-bsf:a", filter when the codec needs one.
std::vector<std::string> HLSAudioArgs(const HLSRemuxInput& in);

// The whole ffmpeg argument list of one remux (the program name not included): the plain
// seek form, or the keyframe-copy form that seeks two seconds early, keeps the file's time
// stamps, cuts at the keyframe's decode time and moves its presentation time to 0; then the
// stream selection, the video and audio groups and the HLS output options that write
// "index.m3u8", "init.mp4" and "seg%05d.m4s" into the session directory.
std::vector<std::string> HLSRemuxArgs(const HLSRemuxInput& in);

}  // namespace lumadora::media
