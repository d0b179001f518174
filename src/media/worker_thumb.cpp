// The thumbnail side of the media worker: the frame the ffmpeg thumbnail command would encode,
// chosen, turned, scaled and encoded as that command does it, without its filter graph.
//
// The frame choice follows ffmpeg's own bookkeeping closely (the input seek and its time shift,
// the decoding timestamps it gives the decoder, the dropping of frames before the position),
// because a frame more or less at a keyframe boundary is a different picture.

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>

#include "media/av_library.h"
#include "media/av_picture.h"
#include "media/engine_internal.h"
#include "media/worker_ops.h"

namespace lumadora::media {
namespace {

constexpr int kJPEGQuality = 4;  // -q:v 4
// ffmpeg's defaults for the options the command leaves alone.
constexpr float kMaxErrorRate = 2.0 / 3;        // -max_error_rate
constexpr int64_t kDtsDeltaThreshold = 10;      // -dts_delta_threshold, seconds
constexpr int64_t kDtsErrorThreshold = 108000;  // -dts_error_threshold, seconds
constexpr int kMaxDrainRounds = 4096;

// The opened input of the command: the file, its mapped video stream ("0:V:0") and the time
// shift ffmpeg applies to the stream's timestamps.
struct ThumbInput {
  AVFormatPtr fmt;
  std::string input;  // the file as the command names it
  AVStream* st = nullptr;
  int64_t ts_offset = 0;  // microseconds added to every timestamp
  bool trim = false;      // an input seek: frames before the position are dropped
};

// The stream analysis, with -skip_frame passed on to every stream ffmpeg passes a video
// decoder option to (all but the audio and subtitle streams).
int FindStreamInfo(const AVLibrary& av, AVFormatContext* fmt, bool keyframes_only) {
  std::vector<AVDictionary*> opts(fmt->nb_streams, nullptr);
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVMediaType type = fmt->streams[i]->codecpar->codec_type;
    if (keyframes_only && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) {
      av.av_dict_set(&opts[i], "skip_frame", "nokey", 0);
    }
  }
  const int ret = av.avformat_find_stream_info(fmt, opts.empty() ? nullptr : opts.data());
  for (AVDictionary*& d : opts) {
    av.av_dict_free(&d);
  }
  return ret;
}

// ffmpeg's input seek: to the position on the file's time line, a little earlier when the
// format cannot seek by presentation time and a stream reorders frames. A failed seek is only
// a warning to ffmpeg, which then reads from where it is.
void SeekInput(const AVLibrary& av, AVFormatContext* fmt, int64_t timestamp) {
  int64_t seek_timestamp = timestamp;
  if ((fmt->iformat->flags & AVFMT_SEEK_TO_PTS) == 0) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      if (fmt->streams[i]->codecpar->video_delay != 0) {
        seek_timestamp -= 3 * AV_TIME_BASE / 23;
        break;
      }
    }
  }
  (void)av.avformat_seek_file(fmt, -1, INT64_MIN, seek_timestamp, seek_timestamp, 0);
}

base::Result<ThumbInput> OpenInput(const AVLibrary& av, const ThumbJob& job,
                                   const AVLogCapture& log) {
  ThumbInput in;
  in.input = ToolInputPath(job.path);
  int64_t position = 0;
  if (job.video && av.av_parse_time(&position, job.position.c_str(), 1) < 0) {
    av.av_log(nullptr, AV_LOG_FATAL, "Invalid position for -ss: %s\n", job.position.c_str());
    return base::Fail(log.AsError("invalid position"));
  }
  AVDict opts(av);
  av.av_dict_set(opts.get(), "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
  AVFormatContext* raw = nullptr;
  if (int ret = av.avformat_open_input(&raw, in.input.c_str(), nullptr, opts.get()); ret < 0) {
    LogInputError(av, in.input, ret);
    if (ret == AVERROR_PROTOCOL_NOT_FOUND) {
      av.av_log(nullptr, AV_LOG_ERROR, "Did you mean file:%s?\n", in.input.c_str());
    }
    return base::Fail(log.AsError("could not open the input"));
  }
  in.fmt.reset(raw);
  AVFormatContext* fmt = in.fmt.get();
  if (FindStreamInfo(av, fmt, job.keyframes_only) < 0) {
    av.av_log(nullptr, AV_LOG_FATAL, "%s: could not find codec parameters\n", in.input.c_str());
    if (fmt->nb_streams == 0) {
      return base::Fail(log.AsError("could not find codec parameters"));
    }
  }
  const int64_t timestamp = position + (fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0);
  if (job.video) {
    SeekInput(av, fmt, timestamp);
  }
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* st = fmt->streams[i];
    st->discard = AVDISCARD_ALL;
    if (in.st == nullptr && av.avformat_match_stream_specifier(fmt, st, "V:0") > 0) {
      in.st = st;
    }
  }
  if (in.st == nullptr) {
    av.av_log(nullptr, AV_LOG_FATAL,
              "Stream map '0:V:0' matches no streams.\n"
              "To ignore this, add a trailing '?' to the map.\n");
    return base::Fail(log.AsError("no video stream"));
  }
  in.st->discard = AVDISCARD_NONE;
  in.ts_offset = -timestamp;
  in.trim = job.video;
  return in;
}

// The decoder as ffmpeg sets it up for the mapped stream, on this thread only: the worker
// starts no threads (the frames decoded are the same with or without them).
base::Result<AVCodecContextPtr> OpenDecoder(const AVLibrary& av, const AVStream* st,
                                            bool keyframes_only, const AVLogCapture& log) {
  const AVCodec* codec = av.avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) {
    av.av_log(nullptr, AV_LOG_ERROR, "Decoder (codec %s) not found for input stream #0:%d\n",
              av.avcodec_get_name(st->codecpar->codec_id), st->index);
    return base::Fail(log.AsError("no decoder"));
  }
  AVCodecContextPtr dec(av.avcodec_alloc_context3(codec));
  if (!dec || av.avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) {
    av.av_log(nullptr, AV_LOG_ERROR, "Error initializing the decoder context.\n");
    return base::Fail(log.AsError("no decoder"));
  }
  dec->framerate = st->avg_frame_rate;
  dec->pkt_timebase = st->time_base;
  dec->thread_count = 1;
  if (keyframes_only) {
    dec->skip_frame = AVDISCARD_NONKEY;
  }
  if (int ret = av.avcodec_open2(dec.get(), codec, nullptr); ret < 0) {
    av.av_log(nullptr, AV_LOG_ERROR, "Error while opening decoder for input stream #0:%d : %s\n",
              st->index, AVErrorText(av, ret).c_str());
    return base::Fail(log.AsError("could not open the decoder"));
  }
  return dec;
}

// Reads the mapped stream and decodes it with ffmpeg's timing until a frame at or after the
// position comes out: that frame is the thumbnail's.
class FrameChooser {
 public:
  FrameChooser(const AVLibrary& av, ThumbInput& in, AVCodecContext* dec)
      : av_(av), in_(in), dec_(dec), tb_(in.st->time_base) {}

  // The chosen frame, or none when the stream ends first. Fails when ffmpeg would exit with
  // an error: a packet that cannot be allocated, or when most decoding calls failed.
  base::Result<AVFramePtr> Choose(const AVLogCapture& log);

 private:
  base::Error ReadUntilChosen();
  void AdjustTimestamps(AVPacket* pkt);
  void CorrectStart(AVPacket* pkt);
  base::Result<bool> ProcessPacket(AVPacket* pkt);
  int DecodeVideo(AVPacket* pkt, bool eof, bool* got, int64_t* duration_pts);
  void Offer(AVFramePtr frame);
  int64_t DurationDts(const AVPacket* pkt) const;

  const AVLibrary& av_;
  ThumbInput& in_;
  AVCodecContext* dec_;
  const AVRational tb_;
  AVPacketPtr pkt_;
  AVPacketPtr drain_pkt_;  // the empty packet that asks the decoder for what it holds
  AVFramePtr chosen_;
  bool eof_reached_ = false;
  // ffmpeg's timing of the input stream, in microseconds.
  bool saw_first_ts_ = false;
  bool wrap_correction_done_ = false;
  int64_t dts_ = AV_NOPTS_VALUE, next_dts_ = AV_NOPTS_VALUE;
  int64_t pts_ = AV_NOPTS_VALUE, next_pts_ = AV_NOPTS_VALUE;
  int64_t last_ts_ = AV_NOPTS_VALUE;
  std::deque<int64_t> dts_buffer_;  // decoding timestamps given while draining
  uint64_t decoded_ = 0, decode_errors_ = 0;
};

base::Result<AVFramePtr> FrameChooser::Choose(const AVLogCapture& log) {
  pkt_.reset(av_.av_packet_alloc());
  drain_pkt_.reset(av_.av_packet_alloc());
  if (!pkt_ || !drain_pkt_) {
    return base::Fail(base::Error::Errno(ENOMEM));
  }
  LM_TRY(ReadUntilChosen());
  // Once the frame is encoded ffmpeg drains the decoder once more before it ends; that call
  // only counts towards its error rate, which matters only when something failed.
  if (chosen_ && !eof_reached_ && decode_errors_ > 0) {
    AVFramePtr keep = std::move(chosen_);
    LM_TRY(ProcessPacket(nullptr));
    chosen_ = std::move(keep);
  }
  const auto calls = static_cast<float>(decoded_ + decode_errors_);
  if (calls * kMaxErrorRate < static_cast<float>(decode_errors_)) {
    return base::Fail(log.AsError("most frames could not be decoded"));
  }
  return std::move(chosen_);
}

base::Error FrameChooser::ReadUntilChosen() {
  while (!chosen_) {
    const int ret = av_.av_read_frame(in_.fmt.get(), pkt_.get());
    if (ret < 0) {
      if (ret != AVERROR_EOF) {
        LogInputError(av_, in_.input, ret);
      }
      // At the end ffmpeg takes one frame per round from the decoder until it is empty. A
      // decoder holds a few frames at most; the bound only keeps a decoder that fails over
      // and over from holding the worker.
      for (int round = 0; round < kMaxDrainRounds; ++round) {
        LM_ASSIGN_OR_RETURN(bool more, ProcessPacket(nullptr));
        if (!more || chosen_) {
          break;
        }
      }
      eof_reached_ = true;
      return {};
    }
    if (pkt_->stream_index == in_.st->index) {
      AdjustTimestamps(pkt_.get());
      LM_TRY(ProcessPacket(pkt_.get()));
    }
    av_.av_packet_unref(pkt_.get());
  }
  return {};
}

// ffmpeg's first corrections of the stream's timestamps: the start a format whose timestamps
// may jump takes from the streams in use, and timestamps that wrapped before the start.
void FrameChooser::CorrectStart(AVPacket* pkt) {
  AVFormatContext* is = in_.fmt.get();
  const AVStream* st = in_.st;
  const bool discont = (is->iformat->flags & AVFMT_TS_DISCONT) != 0;
  // At position 0 a format with timestamp jumps starts at its first used stream's start.
  if (next_dts_ == AV_NOPTS_VALUE && in_.ts_offset == -is->start_time && discont) {
    int64_t new_start = INT64_MAX;
    for (unsigned i = 0; i < is->nb_streams; ++i) {
      const AVStream* s = is->streams[i];
      if (s->discard == AVDISCARD_ALL || s->start_time == AV_NOPTS_VALUE) {
        continue;
      }
      new_start =
          std::min(new_start, av_.av_rescale_q(s->start_time, s->time_base, AV_TIME_BASE_Q));
    }
    if (new_start > is->start_time) {
      in_.ts_offset = -new_start;
    }
  }
  // As ffmpeg computes it, in unsigned arithmetic where it wraps.
  const int bits = std::max(st->pts_wrap_bits, 1);
  const uint64_t wrap = uint64_t{1} << bits;
  const int64_t stime = av_.av_rescale_q(is->start_time, AV_TIME_BASE_Q, tb_);
  const auto stime2 = static_cast<int64_t>(static_cast<uint64_t>(stime) + wrap);
  const auto limit =
      static_cast<int64_t>(static_cast<uint64_t>(stime) + (uint64_t{1} << (bits - 1)));
  wrap_correction_done_ = true;
  for (int64_t* ts : {&pkt->dts, &pkt->pts}) {
    if (stime2 > stime && *ts != AV_NOPTS_VALUE && *ts > limit) {
      *ts = static_cast<int64_t>(static_cast<uint64_t>(*ts) - wrap);
      wrap_correction_done_ = false;
    }
  }
}

// ffmpeg's corrections of a packet's timestamps before it is decoded.
void FrameChooser::AdjustTimestamps(AVPacket* pkt) {
  AVFormatContext* is = in_.fmt.get();
  const bool discont = (is->iformat->flags & AVFMT_TS_DISCONT) != 0;
  if (!wrap_correction_done_ && is->start_time != AV_NOPTS_VALUE && in_.st->pts_wrap_bits < 64) {
    CorrectStart(pkt);
  }
  auto shift = [&](int64_t delta_us) {
    const int64_t d = av_.av_rescale_q(delta_us, AV_TIME_BASE_Q, tb_);
    if (pkt->dts != AV_NOPTS_VALUE) {
      pkt->dts += d;
    }
    if (pkt->pts != AV_NOPTS_VALUE) {
      pkt->pts += d;
    }
  };
  shift(in_.ts_offset);
  auto dts_us = [&] {
    return av_.av_rescale_q_rnd(pkt->dts, tb_, AV_TIME_BASE_Q,
                                static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  };
  const int64_t jump = kDtsDeltaThreshold * AV_TIME_BASE;
  int64_t pkt_dts = dts_us();
  if (pkt_dts != AV_NOPTS_VALUE && next_dts_ == AV_NOPTS_VALUE && discont &&
      last_ts_ != AV_NOPTS_VALUE) {
    const int64_t delta = pkt_dts - last_ts_;
    if (delta < -jump || delta > jump) {
      in_.ts_offset -= delta;
      shift(-delta);
    }
  }
  pkt_dts = dts_us();
  if (pkt_dts != AV_NOPTS_VALUE && next_dts_ != AV_NOPTS_VALUE) {
    const int64_t delta = pkt_dts - next_dts_;
    if (discont) {
      if (delta < -jump || delta > jump || pkt_dts + AV_TIME_BASE / 10 < std::max(pts_, dts_)) {
        in_.ts_offset -= delta;
        shift(-delta);
      }
    } else {
      const int64_t bad = kDtsErrorThreshold * AV_TIME_BASE;
      if (delta < -bad || delta > bad) {
        pkt->dts = AV_NOPTS_VALUE;
      }
      if (pkt->pts != AV_NOPTS_VALUE) {
        const int64_t d = av_.av_rescale_q(pkt->pts, tb_, AV_TIME_BASE_Q) - next_dts_;
        if (d < -bad || d > bad) {
          pkt->pts = AV_NOPTS_VALUE;
        }
      }
    }
  }
  if (pkt->dts != AV_NOPTS_VALUE) {
    last_ts_ = av_.av_rescale_q(pkt->dts, tb_, AV_TIME_BASE_Q);
  }
}

// How far ffmpeg moves its decoding timestamp on after a packet.
int64_t FrameChooser::DurationDts(const AVPacket* pkt) const {
  if (pkt != nullptr && pkt->duration != 0) {
    return av_.av_rescale_q(pkt->duration, tb_, AV_TIME_BASE_Q);
  }
  if (dec_->framerate.num == 0 || dec_->framerate.den == 0 || dec_->ticks_per_frame == 0) {
    return 0;
  }
  const AVCodecParserContext* parser = av_.av_stream_get_parser(in_.st);
  const int ticks = parser != nullptr ? parser->repeat_pict + 1 : dec_->ticks_per_frame;
  return int64_t{AV_TIME_BASE} * dec_->framerate.den * ticks / dec_->framerate.num /
         dec_->ticks_per_frame;
}

// ffmpeg's handling of one packet of the stream (none: the end of the input), with the
// decoding calls it makes for it. Answers whether the decoder may still give frames.
base::Result<bool> FrameChooser::ProcessPacket(AVPacket* pkt) {
  if (!saw_first_ts_) {
    const AVRational fr = in_.st->avg_frame_rate;
    dts_ = fr.num != 0 ? static_cast<int64_t>(-dec_->has_b_frames * AV_TIME_BASE / av_q2d(fr)) : 0;
    pts_ = 0;
    saw_first_ts_ = true;
  }
  if (next_dts_ == AV_NOPTS_VALUE) {
    next_dts_ = dts_;
  }
  if (next_pts_ == AV_NOPTS_VALUE) {
    next_pts_ = pts_;
  }
  if (pkt != nullptr && pkt->dts != AV_NOPTS_VALUE) {
    next_dts_ = dts_ = av_.av_rescale_q(pkt->dts, tb_, AV_TIME_BASE_Q);
  }
  // Only the first call sends the packet; the decoding call rewrites its decoding timestamp,
  // and its duration, read again below, stays as demuxed.
  bool repeating = false;
  for (;;) {
    pts_ = next_pts_;
    dts_ = next_dts_;
    bool got = false;
    int64_t duration_pts = 0;
    AVPacket* send = repeating ? nullptr : (pkt != nullptr ? pkt : drain_pkt_.get());
    const int ret = DecodeVideo(send, pkt == nullptr, &got, &duration_pts);
    int64_t duration_dts = 0;
    if (!repeating || pkt == nullptr || got) {
      duration_dts = DurationDts(pkt);
      if (dts_ != AV_NOPTS_VALUE && duration_dts != 0) {
        next_dts_ += duration_dts;
      } else {
        next_dts_ = AV_NOPTS_VALUE;
      }
    }
    if (got) {
      next_pts_ +=
          duration_pts > 0 ? av_.av_rescale_q(duration_pts, tb_, AV_TIME_BASE_Q) : duration_dts;
    }
    if (ret == AVERROR_EOF) {
      return false;
    }
    if (ret < 0) {
      av_.av_log(nullptr, AV_LOG_ERROR, "Error while decoding stream #0:%d: %s\n", in_.st->index,
                 AVErrorText(av_, ret).c_str());
      return true;
    }
    if (!got || pkt == nullptr) {
      return true;
    }
    repeating = true;
  }
}

// ffmpeg's decode_video: one decoding call with its decoding timestamp, then the frame's
// timestamp as ffmpeg takes it.
int FrameChooser::DecodeVideo(AVPacket* pkt, bool eof, bool* got, int64_t* duration_pts) {
  if (!eof && pkt != nullptr && pkt->size == 0) {
    return 0;
  }
  const int64_t dts =
      dts_ != AV_NOPTS_VALUE ? av_.av_rescale_q(dts_, AV_TIME_BASE_Q, tb_) : AV_NOPTS_VALUE;
  if (pkt != nullptr) {
    pkt->dts = dts;
  }
  if (eof) {
    dts_buffer_.push_back(dts);
  }
  int ret = 0;
  if (pkt != nullptr) {
    ret = av_.avcodec_send_packet(dec_, pkt);
  }
  AVFramePtr frame(av_.av_frame_alloc());
  if (!frame) {
    return AVERROR(ENOMEM);
  }
  if (ret >= 0 || ret == AVERROR_EOF) {
    ret = av_.avcodec_receive_frame(dec_, frame.get());
    *got = ret >= 0;
    if (ret >= 0 || ret == AVERROR(EAGAIN)) {
      ret = 0;
    }
  }
  if (ret != AVERROR_EOF && (*got || ret < 0)) {
    ++(ret < 0 ? decode_errors_ : decoded_);
  }
  if (!*got || ret < 0) {
    return ret;
  }
  int64_t best = frame->best_effort_timestamp;
  *duration_pts = frame->pkt_duration;
  if (eof && best == AV_NOPTS_VALUE && !dts_buffer_.empty()) {
    best = dts_buffer_.front();
    dts_buffer_.pop_front();
  }
  if (best != AV_NOPTS_VALUE) {
    frame->pts = best;
    const int64_t ts = av_.av_rescale_q(best, tb_, AV_TIME_BASE_Q);
    if (ts != AV_NOPTS_VALUE) {
      next_pts_ = pts_ = ts;
    }
  }
  if (in_.st->sample_aspect_ratio.num != 0) {
    frame->sample_aspect_ratio = in_.st->sample_aspect_ratio;
  }
  Offer(std::move(frame));
  return ret;
}

// The frame goes on to the filters; after an input seek the first of them drops every frame
// before the position (timestamps below zero once shifted) and every frame without one.
void FrameChooser::Offer(AVFramePtr frame) {
  if (chosen_) {
    return;
  }
  if (in_.trim && (frame->pts == AV_NOPTS_VALUE || frame->pts < 0)) {
    return;
  }
  chosen_ = std::move(frame);
}

}  // namespace

base::Result<std::optional<std::string>> ThumbJPEG(const ThumbJob& job) {
  LM_ASSIGN_OR_RETURN(const AVLibrary* av, LoadedAVLibrary());
  AVLogCapture log(*av);
  LM_ASSIGN_OR_RETURN(ThumbInput in, OpenInput(*av, job, log));
  LM_ASSIGN_OR_RETURN(AVCodecContextPtr dec, OpenDecoder(*av, in.st, job.keyframes_only, log));
  FrameChooser chooser(*av, in, dec.get());
  LM_ASSIGN_OR_RETURN(AVFramePtr frame, chooser.Choose(log));
  if (!frame) {
    return std::optional<std::string>();
  }
  auto turned = AutoRotated(*av, std::move(frame), in.st);
  if (!turned) {
    return base::Fail(log.AsError("could not turn the picture"));
  }
  auto scaled = ScaledForThumb(*av, std::move(*turned), job.width);
  if (!scaled) {
    return base::Fail(log.AsError("could not scale the picture"));
  }
  auto jpeg = EncodeJPEG(*av, scaled->get(), kJPEGQuality);
  if (!jpeg) {
    return base::Fail(log.AsError("could not encode the picture"));
  }
  return std::optional<std::string>(std::move(*jpeg));
}

}  // namespace lumadora::media
