/*
 * Turns a decoded frame into JPEG bytes in three stages: turned upright, scaled, encoded.
 * AutoRotated reads the display matrix, picks a transpose or flip and hands it to Apply, which
 * converts the pixel format through ScaleFrame when Takes refuses it and then has MovePixels copy
 * the pixels. ScaledForThumb goes through the same ScaleFrame, and EncodeJPEG expects its yuvj420p
 * result. Rotation has to come before scaling, because the thumbnail's height is worked out from
 * the dimensions of the upright picture. The first two stages take ownership of the frame they are
 * given, while EncodeJPEG borrows it and writes to some of its fields.
 */
#include "media/av_picture.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace lumadora::media {
namespace {

// The byte-moving filters of the automatic rotation.
enum class PlaneOp { kTranspose, kHFlip, kVFlip };

// vf_transpose's directions: bit 0 reads the source bottom up, bit 1 writes the result bottom
// up.
constexpr int kCClockFlip = 0, kClock = 1, kCClock = 2, kClockFlip = 3;

// The pixel formats each filter takes, as its format query lists them.
bool Takes(const AVPixFmtDescriptor* d, PlaneOp op) {
  // MovePixels copies whole bytes from the frame's planes, which hardware surfaces do not expose
  // and bitstream formats, with pixels smaller than a byte, do not allow.
  if ((d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) != 0) {
    return false;
  }
  switch (op) {
    case PlaneOp::kTranspose:
      // A quarter turn swaps the axes, so chroma must be subsampled alike on both: 4:2:0 (shifts
      // 1, 1) passes, 4:2:2 (1, 0) does not.
      return (d->flags & AV_PIX_FMT_FLAG_PAL) == 0 && d->log2_chroma_w == d->log2_chroma_h;
    case PlaneOp::kHFlip:
      // Refuses packed 4:2:2 such as yuyv422, where two neighbouring pixels share chroma bytes in
      // the same plane as luma and cannot be mirrored one by one.
      return !(d->log2_chroma_w != d->log2_chroma_h && d->comp[0].plane == d->comp[1].plane);
    case PlaneOp::kVFlip:
      return true;
  }
  return false;
}

void LogFilterFailure(const AVLibrary& av, int stream_index, int err) {
  av.av_log(nullptr, AV_LOG_ERROR, "Error reinitializing filters!\n");
  av.av_log(nullptr, AV_LOG_ERROR, "Failed to inject frame into filter network: %s\n",
            AVErrorText(av, err).c_str());
  av.av_log(nullptr, AV_LOG_FATAL, "Error while processing the decoded data for stream #0:%d\n",
            stream_index);
}

// The properties copied from `like` include colour tags, aspect ratio and side data but not size
// or format. Callers must correct whatever their operation changes, as ScaleFrame and MovePixels
// do for the aspect ratio. Any failure here is reported as ENOMEM.
base::Result<AVFramePtr> NewFrame(const AVLibrary& av, const AVFrame* like, int format, int w,
                                  int h) {
  AVFramePtr out(av.av_frame_alloc());
  if (!out) {
    return base::Fail(base::Error::Errno(ENOMEM));
  }
  out->format = format;
  out->width = w;
  out->height = h;
  if (av.av_frame_get_buffer(out.get(), 0) < 0 || av.av_frame_copy_props(out.get(), like) < 0) {
    return base::Fail(base::Error::Errno(ENOMEM));
  }
  return out;
}

// The matrix coefficients vf_scale takes for `colorspace` with its default "auto" matrix.
const int* YUVCoefficients(const AVLibrary& av, AVColorSpace colorspace) {
  int cs = colorspace;
  if (cs < 1 || cs > 10 || cs == 8) {
    cs = AVCOL_SPC_BT470BG;
  }
  return av.sws_getCoefficients(cs);
}

// vf_scale's conversion of `in` to `w` x `h` in `format`, with the options ffmpeg gives every
// scaler of its filter graphs ("flags=bicubic").
base::Result<AVFramePtr> ScaleFrame(const AVLibrary& av, AVFramePtr in, int w, int h,
                                    AVPixelFormat format) {
  // Hands the input back untouched, so its colour range and other tags stay as they were instead
  // of being set below.
  if (in->width == w && in->height == h && in->format == format) {
    return in;
  }
  SwsContextPtr sws(av.sws_alloc_context());
  if (!sws) {
    return base::Fail(base::Error::Errno(ENOMEM));
  }
  // These options must be set before sws_init_context, which builds the scaler from them.
  auto set = [&](const char* name, int64_t v) { av.av_opt_set_int(sws.get(), name, v, 0); };
  set("srcw", in->width);
  set("srch", in->height);
  set("src_format", in->format);
  set("dstw", w);
  set("dsth", h);
  set("dst_format", format);
  set("sws_flags", SWS_BICUBIC);
  set("threads", 1);
  if (in->color_range != AVCOL_RANGE_UNSPECIFIED) {
    set("src_range", in->color_range == AVCOL_RANGE_JPEG);
  }
  // The filter sites 4:2:0 chroma as MPEG-2 does, for yuv420p only.
  set("src_h_chr_pos", -513);
  set("src_v_chr_pos", in->format == AV_PIX_FMT_YUV420P ? 128 : -513);
  set("dst_h_chr_pos", -513);
  set("dst_v_chr_pos", format == AV_PIX_FMT_YUV420P ? 128 : -513);
  if (int ret = av.sws_init_context(sws.get(), nullptr, nullptr); ret < 0) {
    return base::Fail(base::Error::New("could not set up the scaler: " + AVErrorText(av, ret)));
  }
  LM_ASSIGN_OR_RETURN(AVFramePtr out, NewFrame(av, in.get(), format, w, h));
  const AVPixFmtDescriptor* out_desc = av.av_pix_fmt_desc_get(format);
  // NewFrame copied the input's colour space, which may not suit the new format: an RGB frame
  // scaled to yuvj420p would still be tagged RGB, so the tag is reset to unspecified.
  if ((out_desc->flags & AV_PIX_FMT_FLAG_RGB) != 0) {
    out->colorspace = AVCOL_SPC_RGB;
  } else if (out->colorspace == AVCOL_SPC_RGB) {
    out->colorspace = AVCOL_SPC_UNSPECIFIED;
  }
  int *inv_table = nullptr, *table = nullptr;
  int in_full = 0, out_full = 0, brightness = 0, contrast = 0, saturation = 0;
  // Reads back what the scaler chose at initialisation, so that the call below replaces just the
  // matrix and, if the frame states one, the input range, and passes the other settings through
  // unchanged.
  av.sws_getColorspaceDetails(sws.get(), &inv_table, &in_full, &table, &out_full, &brightness,
                              &contrast, &saturation);
  const int* coefficients = YUVCoefficients(av, in->colorspace);
  if (in->color_range != AVCOL_RANGE_UNSPECIFIED) {
    in_full = in->color_range == AVCOL_RANGE_JPEG;
  }
  av.sws_setColorspaceDetails(sws.get(), coefficients, in_full, coefficients, out_full, brightness,
                              contrast, saturation);
  out->color_range = out_full != 0 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  // Rounding the height to an even number alters the picture's shape slightly, and the pixel
  // aspect ratio makes up for it. An 853 x 480 frame with square pixels scaled to 320 x 180 gets
  // 180*853 : 320*480, reduced to 2559:2560. An unknown ratio (numerator 0) stays 0. The products
  // are taken in 64 bits because they can exceed an int.
  av.av_reduce(&out->sample_aspect_ratio.num, &out->sample_aspect_ratio.den,
               int64_t{in->sample_aspect_ratio.num} * h * in->width,
               int64_t{in->sample_aspect_ratio.den} * w * in->height, INT_MAX);
  if (int ret = av.sws_scale_frame(sws.get(), out.get(), in.get()); ret < 0) {
    return base::Fail(base::Error::New("scaling failed: " + AVErrorText(av, ret)));
  }
  return out;
}

// The format ffmpeg's filter negotiation converts a `from` frame to for a filter that cannot
// take it: the best of the formats both the filter and the scaler can give.
AVPixelFormat ConvertibleFormat(const AVLibrary& av, AVPixelFormat from, PlaneOp op) {
  // An even component count means alpha is present (2 for grey with alpha, 4 for RGBA), so losing
  // it counts against a candidate.
  const bool has_alpha = av.av_pix_fmt_desc_get(from)->nb_components % 2 == 0;
  AVPixelFormat best = AV_PIX_FMT_NONE;
  // Format numbers run from 0 without gaps, and the first one without a descriptor ends the loop.
  // `best` stays AV_PIX_FMT_NONE if no format qualifies, which Apply turns into an error.
  for (int f = 0;
       const AVPixFmtDescriptor* d = av.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f)); ++f) {
    const auto fmt = static_cast<AVPixelFormat>(f);
    if (Takes(d, op) && av.sws_isSupportedOutput(fmt) > 0) {
      best = av.av_find_best_pix_fmt_of_2(best, fmt, from, has_alpha, nullptr);
    }
  }
  return best;
}

// One plane of a frame as the byte-moving filters see it.
struct Plane {
  int width = 0, height = 0, step = 0;
};

// Planes 1 and 2 are subsampled, rounding up so that an odd edge keeps its chroma: 1919 pixels at
// shift 1 give 960. Plane 3, alpha, has full size. `step` is the number of bytes moved as one
// unit, for example 2 for the interleaved chroma pairs of nv12.
Plane PlaneOf(const AVPixFmtDescriptor* d, const int steps[4], const AVFrame* f, int p) {
  const bool chroma = p == 1 || p == 2;
  const int hsub = chroma ? d->log2_chroma_w : 0, vsub = chroma ? d->log2_chroma_h : 0;
  return {AV_CEIL_RSHIFT(f->width, hsub), AV_CEIL_RSHIFT(f->height, vsub), steps[p]};
}

// The transpose, hflip or vflip filter applied to `in` (whose format it takes).
base::Result<AVFramePtr> MovePixels(const AVLibrary& av, const AVFrame* in, PlaneOp op, int dir) {
  const bool transpose = op == PlaneOp::kTranspose;
  LM_ASSIGN_OR_RETURN(AVFramePtr out,
                      NewFrame(av, in, in->format, transpose ? in->height : in->width,
                               transpose ? in->width : in->height));
  const auto format = static_cast<AVPixelFormat>(in->format);
  const AVPixFmtDescriptor* d = av.av_pix_fmt_desc_get(format);
  int steps[4] = {};
  av.av_image_fill_max_pixsteps(steps, nullptr, d);
  const int planes = av.av_pix_fmt_count_planes(format);
  for (int p = 0; p < planes; ++p) {
    const Plane src = PlaneOf(d, steps, in, p), dst = PlaneOf(d, steps, out.get(), p);
    const ptrdiff_t sls = in->linesize[p], dls = out->linesize[p];
    for (int y = 0; y < dst.height; ++y) {
      uint8_t* row = out->data[p] + y * dls;
      for (int x = 0; x < dst.width; ++x) {
        int sx = x, sy = y;
        // With kClock (1) and a source 3 wide and 2 high, output (0, 0) reads sx = 0, sy = 2 - 1 -
        // 0 = 1: the bottom left pixel lands at the top left, a clockwise turn.
        if (transpose) {
          // vf_transpose writes output row y from source column y, output column x from source
          // row x; its direction bits reverse the rows read and the rows written.
          sx = (dir & 2) != 0 ? dst.height - 1 - y : y;
          sy = (dir & 1) != 0 ? src.height - 1 - x : x;
        } else if (op == PlaneOp::kHFlip) {
          sx = src.width - 1 - x;
        } else {
          sy = src.height - 1 - y;
        }
        std::memcpy(row + static_cast<ptrdiff_t>(x) * dst.step,
                    in->data[p] + sy * sls + static_cast<ptrdiff_t>(sx) * src.step, dst.step);
      }
    }
  }
  // The palette sits in data[1] but is not counted as a plane, so the loop above has not copied
  // it.
  if ((d->flags & AV_PIX_FMT_FLAG_PAL) != 0) {
    std::memcpy(out->data[1], in->data[1], AVPALETTE_SIZE);
  }
  // A quarter turn also turns the pixels: 4:3 becomes 3:4. An unknown ratio is left alone, since
  // inverting it would give a zero denominator.
  if (transpose && in->sample_aspect_ratio.num != 0) {
    out->sample_aspect_ratio = {in->sample_aspect_ratio.den, in->sample_aspect_ratio.num};
  }
  return out;
}

base::Result<AVFramePtr> Apply(const AVLibrary& av, AVFramePtr frame, PlaneOp op, int dir) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  if (!Takes(av.av_pix_fmt_desc_get(format), op)) {
    const AVPixelFormat to = ConvertibleFormat(av, format, op);
    if (to == AV_PIX_FMT_NONE) {
      return base::Fail(base::Error::New("no pixel format to turn the picture in"));
    }
    // The size is read before the frame is moved into the call, because the order in which
    // arguments are evaluated is not fixed.
    const int w = frame->width, h = frame->height;
    LM_ASSIGN_OR_RETURN(frame, ScaleFrame(av, std::move(frame), w, h, to));
  }
  return MovePixels(av, frame.get(), op, dir);
}

// ffmpeg's reading of a display matrix: the rotation in whole degrees, clockwise, in [0, 360).
double RotationOf(const AVLibrary& av, const int32_t* m) {
  // The library's angle is counterclockwise, hence the minus sign. An answer of 90 becomes -90,
  // and the next line wraps it to 270. A singular matrix yields NaN, which fails the comparisons
  // in AutoRotated, so the picture stays as it is.
  double theta = m != nullptr ? -std::round(av.av_display_rotation_get(m)) : 0;
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  return theta;
}

}  // namespace

// A frame matrix too short to hold nine values counts as absent, and the stream's is tried
// instead. The matrix is not removed from the result, whose side data NewFrame copies, so a second
// call would turn the picture again.
base::Result<AVFramePtr> AutoRotated(const AVLibrary& av, AVFramePtr frame, const AVStream* st) {
  const int32_t* m = nullptr;
  if (const AVFrameSideData* sd =
          av.av_frame_get_side_data(frame.get(), AV_FRAME_DATA_DISPLAYMATRIX);
      sd != nullptr && sd->size >= 9 * sizeof(int32_t)) {
    m = reinterpret_cast<const int32_t*>(sd->data);
  } else {
    size_t size = 0;
    const uint8_t* data = av.av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data != nullptr && size >= 9 * sizeof(int32_t)) {
      m = reinterpret_cast<const int32_t*>(data);
    }
  }
  const double theta = RotationOf(av, m);
  // Starts as a success holding the frame, so an angle that matches no branch returns it
  // unchanged.
  base::Result<AVFramePtr> out = std::move(frame);
  if (std::fabs(theta - 90) < 1.0) {
    // A nonzero angle implies that `m` is set. The sign of m[3] tells a plain turn from a mirrored
    // one: m[1] = 65536 with m[3] = -65536 and zeros in m[0] and m[4] reads as 90 and takes
    // kClock, while a positive m[3] takes kCClockFlip.
    out = Apply(av, std::move(*out), PlaneOp::kTranspose, m[3] > 0 ? kCClockFlip : kClock);
  } else if (std::fabs(theta - 180) < 1.0) {
    if (m[0] < 0) {
      out = Apply(av, std::move(*out), PlaneOp::kHFlip, 0);
    }
    if (out && m[4] < 0) {
      out = Apply(av, std::move(*out), PlaneOp::kVFlip, 0);
    }
  } else if (std::fabs(theta - 270) < 1.0) {
    out = Apply(av, std::move(*out), PlaneOp::kTranspose, m[3] < 0 ? kClockFlip : kCClock);
  } else if (std::fabs(theta) < 1.0 && m != nullptr && m[4] < 0) {
    // A purely vertical mirror reads as angle 0, so the negative m[4] is the sign that reveals it.
    out = Apply(av, std::move(*out), PlaneOp::kVFlip, 0);
  }
  // Other angles go through ffmpeg's rotate filter, which is not reproduced: the picture is
  // left as decoded.
  if (!out) {
    LogFilterFailure(av, st->index, AVERROR(EINVAL));
  }
  return out;
}

// For 1920 x 1080 and a width of 320, the height is av_rescale(320, 1080, 3840) * 2 = 90 * 2 =
// 180. Halving before the rounding and doubling after it is what makes the result even. A width
// above the input's is capped, so pictures are not enlarged.
void ThumbSize(const AVLibrary& av, int iw, int ih, int width, int* out_w, int* out_h) {
  // The width expression is evaluated in floating point and truncated; 0 means the input's.
  const double res = std::min(static_cast<double>(width), static_cast<double>(iw));
  int w = static_cast<int>(res) == 0 ? iw : static_cast<int>(res);
  int h = -2;  // -2: keep the aspect ratio, rounded to a multiple of 2
  const int factor_w = w < -1 ? -w : 1;
  const int factor_h = 2;
  // A negative width leaves both sides free, and the input's size is then taken as it is, without
  // rounding the height to even.
  if (w < 0) {
    w = iw;
    h = ih;
  }
  if (w < 0) {
    w = static_cast<int>(av.av_rescale(h, iw, int64_t{ih} * factor_w) * factor_w);
  }
  if (h < 0) {
    h = static_cast<int>(av.av_rescale(w, ih, int64_t{iw} * factor_h) * factor_h);
  }
  *out_w = w;
  *out_h = h;
}

base::Result<AVFramePtr> ScaledForThumb(const AVLibrary& av, AVFramePtr frame, int width) {
  int w = 0, h = 0;
  ThumbSize(av, frame->width, frame->height, width, &w, &h);
  // This check only logs; the scaling below is still attempted and decides the result. The
  // products are 64-bit so that the comparison itself cannot overflow.
  if (int64_t{h} * frame->width > INT_MAX || int64_t{w} * frame->height > INT_MAX) {
    av.av_log(nullptr, AV_LOG_ERROR, "Rescaled value for width or height is too big.\n");
  }
  auto out = ScaleFrame(av, std::move(frame), w, h, AV_PIX_FMT_YUVJ420P);
  if (!out) {
    LogFilterFailure(av, 0, AVERROR(EINVAL));
  }
  return out;
}

base::Result<std::string> EncodeJPEG(const AVLibrary& av, AVFrame* frame, int qscale) {
  const AVCodec* codec = av.avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  // A missing encoder and a failed allocation both leave `enc` null and share the failure path
  // below.
  AVCodecContextPtr enc(codec != nullptr ? av.avcodec_alloc_context3(codec) : nullptr);
  if (!enc) {
    av.av_log(nullptr, AV_LOG_FATAL,
              "Automatic encoder selection failed for output stream #0:0.\n");
    return base::Fail(base::Error::New("no JPEG encoder"));
  }
  enc->width = frame->width;
  enc->height = frame->height;
  enc->pix_fmt = static_cast<AVPixelFormat>(frame->format);
  // The encoder needs a valid time base to open, even for a single picture.
  enc->time_base = {1, 25};
  enc->sample_aspect_ratio = frame->sample_aspect_ratio;
  enc->color_range = frame->color_range;
  enc->color_primaries = frame->color_primaries;
  enc->color_trc = frame->color_trc;
  enc->colorspace = frame->colorspace;
  enc->chroma_sample_location = frame->chroma_location;
  // The flag selects a fixed quantiser, given in lambda units: a `qscale` of 3 becomes 3 * 118 =
  // 354.
  enc->flags |= AV_CODEC_FLAG_QSCALE;
  enc->global_quality = FF_QP2LAMBDA * qscale;
  enc->thread_count = 1;
  if (av.avcodec_open2(enc.get(), codec, nullptr) < 0) {
    av.av_log(nullptr, AV_LOG_ERROR,
              "Error initializing output stream 0:0 -- Error while opening encoder for output "
              "stream #0:0 - maybe incorrect parameters such as bit_rate, rate, width or "
              "height\n");
    return base::Fail(base::Error::New("could not open the JPEG encoder"));
  }
  // The caller's frame is modified here, which is why it is not const. Its picture type is cleared
  // so that one left by the decoder does not steer the encoder.
  frame->quality = enc->global_quality;
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  frame->pts = 0;
  AVPacketPtr pkt(av.av_packet_alloc());
  if (!pkt) {
    return base::Fail(base::Error::Errno(ENOMEM));
  }
  // The null frame marks the end of input, so the encoder has to release the picture's packet
  // instead of asking for more frames.
  if (av.avcodec_send_frame(enc.get(), frame) < 0 ||
      av.avcodec_send_frame(enc.get(), nullptr) < 0 ||
      av.avcodec_receive_packet(enc.get(), pkt.get()) < 0) {
    av.av_log(nullptr, AV_LOG_FATAL, "Video encoding failed\n");
    return base::Fail(base::Error::New("JPEG encoding failed"));
  }
  // The bytes are copied out before the packet is freed, with an explicit size because JPEG data
  // can contain zero bytes.
  return std::string(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
}

}  // namespace lumadora::media
