#pragma once

// A decoded frame made into a thumbnail as the ffmpeg thumbnail command makes it: turned
// upright by the display matrix (ffmpeg's automatic rotation), scaled by
// scale='min(WIDTH,iw)':-2 into yuvj420p with ffmpeg's scaler settings, and encoded by the
// libraries' JPEG encoder at a fixed quantiser.
//
// Each step may fail where ffmpeg's would (a scaler or encoder that cannot be set up); it then
// logs what ffmpeg would print through `av.av_log` and fails with a short text of its own.

#include <string>

#include "base/error.h"
#include "media/av_library.h"

namespace lumadora::media {

// `frame`, a frame of `st`, turned as ffmpeg's automatic rotation turns it: by the frame's own
// display matrix, or else the stream's. Quarter turns and flips are made exactly as ffmpeg's
// transpose, hflip and vflip filters make them (a pixel format those filters cannot take is
// converted first, to the format ffmpeg's filter negotiation would pick); any other angle is
// left unturned.
[[nodiscard]] base::Result<AVFramePtr> AutoRotated(const AVLibrary& av, AVFramePtr frame,
                                                   const AVStream* st);

// The size scale='min(`width`,iw)':-2 gives a `iw` x `ih` picture.
void ThumbSize(const AVLibrary& av, int iw, int ih, int width, int* out_w, int* out_h);

// `frame` scaled to ThumbSize in yuvj420p, as ffmpeg's scale filter makes it (bicubic, the
// filter's chroma siting and colour matrix rules); the frame itself when it already is that.
[[nodiscard]] base::Result<AVFramePtr> ScaledForThumb(const AVLibrary& av, AVFramePtr frame,
                                                      int width);

// The JPEG of a yuvj420p `frame` at quantiser `qscale` (-q:v), as the mjpeg encoder writes it.
[[nodiscard]] base::Result<std::string> EncodeJPEG(const AVLibrary& av, AVFrame* frame, int qscale);

}  // namespace lumadora::media
