#include "media/hls_decisions.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "media/kinds.h"

namespace lumadora::media {
namespace {

// Prober output and caller input may differ in case and carry stray white space; the codec
// sets hold the prober's plain lower-case names.
std::string NormalizedCodec(std::string_view codec) {
  return base::LowerUnicode(base::TrimSpace(codec));
}

// A key frame every two seconds, whatever the source's own spacing, so that every segment can
// start on one and a seek lands within two seconds of where it was asked for.
constexpr const char* kForceKeyFramesExpr = "expr:gte(t,n_forced*2)";

void Append(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

bool HLSAudioNeedsTranscode(std::string_view codec) {
  const std::string c = NormalizedCodec(codec);
  if (c.empty()) {
    return false;
  }
  return !HlsAudioCopyCodecs().contains(c);
}

std::string HLSAudioCopyBitstreamFilter(std::string_view codec) {
  // ADTS framing, as raw AAC streams carry it, is not allowed inside MP4 fragments.
  if (NormalizedCodec(codec) == "aac") {
    return "aac_adtstoasc";
  }
  return "";
}

bool HLSVideoNeedsTranscode(std::string_view codec) {
  const std::string c = NormalizedCodec(codec);
  if (c.empty()) {
    return false;
  }
  return !HlsVideoCopyCodecs().contains(c);
}

bool HLSVideoNeedsAppleTVTranscode(std::string_view codec) {
  if (NormalizedCodec(codec) == "av1") {
    return true;
  }
  return HLSVideoNeedsTranscode(codec);
}

std::string HlsVideoBitrate(int height) {
  if (height >= 2000) {
    return "12M";
  }
  if (height >= 1000) {
    return "6M";
  }
  if (height >= 700) {
    return "4M";
  }
  return "2M";
}

std::string HlsHEVCBitrate(int height) {
  if (height >= 2000) {
    return "20M";
  }
  if (height >= 1000) {
    return "8M";
  }
  if (height >= 700) {
    return "5M";
  }
  return "3M";
}

std::string HlsAACBitrate(int channels) {
  if (channels <= 2) {
    return "160k";
  }
  return "320k";
}

std::vector<std::string> HevcMain10EncoderArgs(const std::string& encoder) {
  const bool software = encoder == kSoftwareHEVCEncoder;
  // libx265 takes planar 10-bit frames; the hardware encoders take the semi-planar P010 layout.
  std::vector<std::string> args = {"-c:v",   encoder,    "-profile:v",
                                   "main10", "-pix_fmt", software ? "yuv420p10le" : "p010le",
                                   "-tag:v", "hvc1"};
  if (software) {
    // Parameter sets before every key frame, so that a player joining at any segment can
    // decode it.
    args.insert(args.end(), {"-x265-params", "repeat-headers=1"});
  }
  return args;
}

const std::vector<std::string>& H264EncoderCandidates() {
  static const std::vector<std::string> kList = {"h264_videotoolbox", "h264_qsv", "h264_nvenc",
                                                 "h264_amf", kSoftwareH264Encoder};
  return kList;
}

const std::vector<std::string>& HEVCEncoderCandidates() {
  static const std::vector<std::string> kList = {"hevc_videotoolbox", "hevc_qsv", "hevc_nvenc",
                                                 "hevc_amf", kSoftwareHEVCEncoder};
  return kList;
}

std::vector<std::string> H264ProbeArgs(const std::string& encoder) {
  return {"-v",        "error", "-f",   "lavfi", "-i",       "color=size=320x240:rate=1:duration=1",
          "-frames:v", "1",     "-c:v", encoder, "-pix_fmt", "yuv420p",
          "-an",       "-f",    "null", "-"};
}

std::vector<std::string> HEVCProbeArgs(const std::string& encoder) {
  std::vector<std::string> args = {"-v",        "error", "-f",
                                   "lavfi",     "-i",    "color=size=64x64:rate=1:duration=0.04",
                                   "-frames:v", "1"};
  Append(args, HevcMain10EncoderArgs(encoder));
  args.insert(args.end(), {"-an", "-f", "null", "-"});
  return args;
}

HLSDecision DecideHLS(const HLSDecisionInput& in) {
  HLSDecision d;
  // Set-top players cannot decode AV1; they get HEVC Main 10 rather than H.264, so that a
  // 10-bit source keeps its depth. Forcing H.264 overrides that.
  d.hevc = in.apple_tv && !in.force_h264 && NormalizedCodec(in.video_codec) == "av1";
  d.video_transcode = in.force_h264 || (in.apple_tv ? HLSVideoNeedsAppleTVTranscode(in.video_codec)
                                                    : HLSVideoNeedsTranscode(in.video_codec));
  // Audio is re-encoded along with the video, so that the resampler keeps it in step with the
  // encoder's output from the first frame on.
  d.audio_transcode = in.force_aac || HLSAudioNeedsTranscode(in.audio_codec) || d.video_transcode;

  d.audio_mode = d.audio_transcode ? "aac-" + HlsAACBitrate(in.audio_channels) : "copy";
  if (in.keyframe_copy) {
    d.audio_mode += "-kf";
  }
  if (d.hevc) {
    d.video_mode = "hevc-main10-" + HlsHEVCBitrate(in.video_height);
  } else if (d.video_transcode) {
    d.video_mode = "h264-" + HlsVideoBitrate(in.video_height);
  } else {
    d.video_mode = "copy";
  }
  d.needs_h264_encoder = d.video_transcode && !d.hevc;
  // An encoder makes its own key frame at the start, so only copied video needs the cut at a
  // known keyframe.
  d.keyframe_seek = in.keyframe_copy && !d.video_transcode;
  return d;
}

std::vector<std::string> HLSVideoArgs(const HLSRemuxInput& in) {
  if (in.decision.hevc) {
    std::vector<std::string> args = HevcMain10EncoderArgs(in.hevc_encoder);
    args.insert(args.end(), {"-b:v", HlsHEVCBitrate(in.video_height), "-g", "300",
                             "-force_key_frames", kForceKeyFramesExpr});
    return args;
  }
  if (in.decision.video_transcode) {
    return {"-c:v",
            in.h264_encoder,
            "-b:v",
            HlsVideoBitrate(in.video_height),
            "-pix_fmt",
            "yuv420p",
            "-g",
            "50",
            "-force_key_frames",
            kForceKeyFramesExpr};
  }
  return {"-c:v", "copy"};
}

std::vector<std::string> HLSAudioArgs(const HLSRemuxInput& in) {
  if (in.decision.audio_transcode) {
    // The resampler follows the input time stamps (filling gaps, dropping overlaps) and pads
    // the start to time 0, so the audio stays in step with the video after a seek.
    return {"-af",  "aresample=async=1:first_pts=0", "-c:a", "aac",
            "-b:a", HlsAACBitrate(in.audio_channels)};
  }
  std::vector<std::string> args = {"-c:a", "copy"};
  std::string filter = HLSAudioCopyBitstreamFilter(in.audio_codec);
  if (!filter.empty()) {
    args.insert(args.end(), {"-bsf:a", std::move(filter)});
  }
  return args;
}

std::vector<std::string> HLSRemuxArgs(const HLSRemuxInput& in) {
  std::vector<std::string> args = {"-v", "error", "-y"};
  const bool keyframe_form =
      in.decision.keyframe_seek && in.keyframe.has_value() && in.start_sec > 0;
  if (keyframe_form) {
    // The input seek of a transport stream is inexact; starting two seconds early keeps it
    // from landing after the keyframe. The exact cut is made on the output side below.
    const double early = std::max(0.0, in.start_sec - 2);
    if (early > 0) {
      args.insert(args.end(), {"-ss", base::Format("%.3f", early)});
    }
    // The file's own time stamps are kept so that the cut can name the keyframe by them.
    args.insert(args.end(), {"-i", in.source, "-copyts"});
  } else {
    if (in.start_sec > 0) {
      args.insert(args.end(), {"-ss", base::Format("%.3f", in.start_sec)});
    }
    args.insert(args.end(), {"-i", in.source});
  }
  if (in.audio_index >= 0) {
    args.insert(args.end(), {"-map", "0:v:0", "-map", base::Format("0:a:%d", in.audio_index)});
  }
  Append(args, HLSVideoArgs(in));
  Append(args, HLSAudioArgs(in));
  if (keyframe_form) {
    const HLSKeyframe& kf = *in.keyframe;
    // Cutting a millisecond before the keyframe's decode time keeps the keyframe itself
    // against rounding of the time stamps; moving its presentation time to 0 makes the first
    // segment start at the stream's time 0.
    args.insert(args.end(), {"-ss", base::Format("%.6f", kf.dts_sec - 0.001), "-output_ts_offset",
                             base::Format("-%.6f", kf.pts_sec), "-avoid_negative_ts", "make_zero"});
  }
  args.insert(args.end(), {"-sn", "-dn", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0",
                           "-hls_playlist_type", "event", "-hls_segment_type", "fmp4",
                           "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
                           in.session_dir + "/seg%05d.m4s", in.session_dir + "/index.m3u8"});
  return args;
}

}  // namespace lumadora::media
