#pragma once

// FFmpeg's libraries as the media worker uses them: a table of the functions it calls, filled
// at run time from libavutil, libavcodec, libavformat and libswscale, owners for what those
// functions allocate, and a collector of what the libraries log.
//
// Nothing here refers to a library symbol at link time: every call goes through the table, so
// the server process, which never loads the table, never maps the libraries. The headers'
// inline helpers (av_q2d, the AVERROR macros) are safe to use; anything the libraries export
// must be called through the table.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace lumadora::media {

// The functions taken from each library, by name. Adding a call to a new function means
// adding its name to its library's list.
#define LM_AVUTIL_FUNCTIONS(X)  \
  X(avutil_version)             \
  X(av_log)                     \
  X(av_log_set_callback)        \
  X(av_log_set_level)           \
  X(av_log_format_line2)        \
  X(av_strerror)                \
  X(av_dict_set)                \
  X(av_dict_get)                \
  X(av_dict_free)               \
  X(av_utf8_decode)             \
  X(av_get_media_type_string)   \
  X(av_parse_time)              \
  X(av_rescale)                 \
  X(av_rescale_q)               \
  X(av_rescale_q_rnd)           \
  X(av_reduce)                  \
  X(av_frame_alloc)             \
  X(av_frame_free)              \
  X(av_frame_get_buffer)        \
  X(av_frame_copy_props)        \
  X(av_frame_get_side_data)     \
  X(av_display_rotation_get)    \
  X(av_pix_fmt_desc_get)        \
  X(av_pix_fmt_count_planes)    \
  X(av_image_fill_max_pixsteps) \
  X(av_find_best_pix_fmt_of_2)  \
  X(av_opt_set_int)
#define LM_AVCODEC_FUNCTIONS(X)    \
  X(avcodec_version)               \
  X(avcodec_descriptor_get)        \
  X(avcodec_find_decoder)          \
  X(avcodec_find_encoder)          \
  X(avcodec_get_name)              \
  X(avcodec_alloc_context3)        \
  X(avcodec_free_context)          \
  X(avcodec_parameters_to_context) \
  X(avcodec_open2)                 \
  X(avcodec_send_packet)           \
  X(avcodec_receive_frame)         \
  X(avcodec_send_frame)            \
  X(avcodec_receive_packet)        \
  X(av_packet_alloc)               \
  X(av_packet_free)                \
  X(av_packet_unref)
#define LM_AVFORMAT_FUNCTIONS(X)     \
  X(avformat_version)                \
  X(avformat_open_input)             \
  X(avformat_close_input)            \
  X(avformat_find_stream_info)       \
  X(avformat_seek_file)              \
  X(av_read_frame)                   \
  X(avformat_match_stream_specifier) \
  X(av_stream_get_side_data)         \
  X(av_stream_get_parser)            \
  X(avformat_index_get_entries_count)
#define LM_SWSCALE_FUNCTIONS(X) \
  X(swscale_version)            \
  X(sws_alloc_context)          \
  X(sws_init_context)           \
  X(sws_freeContext)            \
  X(sws_scale_frame)            \
  X(sws_getCoefficients)        \
  X(sws_getColorspaceDetails)   \
  X(sws_setColorspaceDetails)   \
  X(sws_isSupportedOutput)

// The loaded functions, each member named and typed as the library's own function.
struct AVLibrary {
// `name` names a declaration, so it cannot be parenthesised.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define LM_AV_MEMBER(name) decltype(&::name) name = nullptr;
  LM_AVUTIL_FUNCTIONS(LM_AV_MEMBER)
  LM_AVCODEC_FUNCTIONS(LM_AV_MEMBER)
  LM_AVFORMAT_FUNCTIONS(LM_AV_MEMBER)
  LM_SWSCALE_FUNCTIONS(LM_AV_MEMBER)
#undef LM_AV_MEMBER
};

// Opens the four libraries (RTLD_NOW | RTLD_LOCAL) by their sonames, resolves every function
// of the table and checks that each library has the major version of the headers and is not
// older than them; installs the log collector's callback. Once this succeeds the libraries stay
// loaded for the life of the process and later calls return at once; after a failure nothing
// stays loaded and the next call tries again. Fails with "media libraries: <what failed>" (the
// dynamic loader's text, or the version found). Thread-safe.
[[nodiscard]] base::Result<const AVLibrary*> LoadAVLibrary();

// The table when LoadAVLibrary has succeeded; otherwise fails with "media libraries are not
// loaded", without trying to load them (the worker may already refuse the calls loading needs).
[[nodiscard]] base::Result<const AVLibrary*> LoadedAVLibrary();

// Owners of what the libraries allocate, freed through the table.
struct AVFormatCloser {
  void operator()(AVFormatContext* c) const;
};
struct AVCodecContextFreer {
  void operator()(AVCodecContext* c) const;
};
struct AVFrameFreer {
  void operator()(AVFrame* f) const;
};
struct AVPacketFreer {
  void operator()(AVPacket* p) const;
};
struct SwsContextFreer {
  void operator()(SwsContext* s) const;
};
using AVFormatPtr = std::unique_ptr<AVFormatContext, AVFormatCloser>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextFreer>;
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameFreer>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketFreer>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextFreer>;

// An AVDictionary owned for a scope; `get()` is what av_dict_set and the openers take.
class AVDict {
 public:
  explicit AVDict(const AVLibrary& av) : av_(av) {}
  ~AVDict() { av_.av_dict_free(&dict_); }
  AVDict(const AVDict&) = delete;
  AVDict& operator=(const AVDict&) = delete;
  AVDictionary** get() { return &dict_; }

 private:
  const AVLibrary& av_;
  AVDictionary* dict_ = nullptr;
};

// The libraries' text for the error code `err`, as av_err2str gives it.
std::string AVErrorText(const AVLibrary& av, int err);

// Logs "<input>: <error text>" at error level, as the tools report an input they cannot open
// or read.
void LogInputError(const AVLibrary& av, const std::string& input, int err);

// What the libraries (and the caller, through `av.av_log(nullptr, ...)`) log at error level or
// more severe while the collector lives, as the tools print it with "-v error": the
// "[context @ address] " prefix, one message per line, control characters replaced by '?', a
// line repeated at once folded into "    Last message repeated N times"; past 64 KiB the
// middle goes (the first 4 KiB and the newest lines stay). One collector is
// current at a time, the most recently made; messages logged while none is current are
// dropped. Make and destroy it on the same thread.
class AVLogCapture {
 public:
  explicit AVLogCapture(const AVLibrary& av);
  ~AVLogCapture();
  AVLogCapture(const AVLogCapture&) = delete;
  AVLogCapture& operator=(const AVLogCapture&) = delete;

  // Everything collected so far, lines separated by "\n", without a final line break.
  std::string Text() const;
  // The collected text as an error; `fallback` when nothing was collected.
  base::Error AsError(const std::string& fallback) const;

  // The collector of the libraries' callback; for av_library.cpp only.
  static void Callback(void* avcl, int level, const char* fmt, va_list vl);

 private:
  void Add(void* avcl, int level, const char* fmt, va_list vl);

  const AVLibrary& av_;
  AVLogCapture* previous_ = nullptr;
  std::string text_;
  std::string last_line_;
  int repeated_ = 0;
  int print_prefix_ = 1;
};

}  // namespace lumadora::media
