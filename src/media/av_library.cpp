#include "media/av_library.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace lumadora::media {
namespace {

struct LibraryFile {
  const char* soname;
  unsigned major;    // the headers' major version
  unsigned version;  // the headers' whole version (major << 16 | minor << 8 | micro)
};

constexpr LibraryFile kAVUtil = {"libavutil.so.57", LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_INT};
constexpr LibraryFile kAVCodec = {"libavcodec.so.59", LIBAVCODEC_VERSION_MAJOR,
                                  LIBAVCODEC_VERSION_INT};
constexpr LibraryFile kAVFormat = {"libavformat.so.59", LIBAVFORMAT_VERSION_MAJOR,
                                   LIBAVFORMAT_VERSION_INT};
constexpr LibraryFile kSwscale = {"libswscale.so.6", LIBSWSCALE_VERSION_MAJOR,
                                  LIBSWSCALE_VERSION_INT};

// The dynamic loader's handles; closed again when loading fails half-way.
class Handles {
 public:
  ~Handles() {
    if (keep_) {
      return;
    }
    for (void* h : handles_) {
      if (h != nullptr) {
        ::dlclose(h);
      }
    }
  }
  void*& operator[](size_t i) { return handles_[i]; }
  void Keep() { keep_ = true; }

 private:
  std::array<void*, 4> handles_{};
  bool keep_ = false;
};

base::Error LoadError(const std::string& what) {
  return base::Error::New("media libraries: " + what);
}

std::string DlError() {
  const char* e = ::dlerror();
  return e != nullptr ? e : "unknown error";
}

// Fills the members of `lib` named in LIST from `handle`, stopping at the first missing one.
#define LM_AV_RESOLVE(name)                                                     \
  if (err.ok()) {                                                               \
    void* sym = ::dlsym(handle, #name);                                         \
    if (sym == nullptr) {                                                       \
      err = LoadError(DlError());                                               \
    } else {                                                                    \
      lib.name = reinterpret_cast<decltype(lib.name)>(sym); /* NOLINT: dlsym */ \
    }                                                                           \
  }

base::Error CheckVersion(const LibraryFile& file, unsigned found) {
  if (found >> 16 != file.major || found < file.version) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s is version %u.%u.%u, the headers describe %u.%u.%u",
                  file.soname, found >> 16, (found >> 8) & 0xff, found & 0xff, file.version >> 16,
                  (file.version >> 8) & 0xff, file.version & 0xff);
    return LoadError(buf);
  }
  return {};
}

base::Error Resolve(Handles& handles, AVLibrary& lib) {
  const std::array<const LibraryFile*, 4> files = {&kAVUtil, &kSwscale, &kAVCodec, &kAVFormat};
  for (size_t i = 0; i < files.size(); ++i) {
    handles[i] = ::dlopen(files[i]->soname, RTLD_NOW | RTLD_LOCAL);
    if (handles[i] == nullptr) {
      return LoadError(DlError());
    }
  }
  base::Error err;
  void* handle = handles[0];
  LM_AVUTIL_FUNCTIONS(LM_AV_RESOLVE)
  handle = handles[1];
  LM_SWSCALE_FUNCTIONS(LM_AV_RESOLVE)
  handle = handles[2];
  LM_AVCODEC_FUNCTIONS(LM_AV_RESOLVE)
  handle = handles[3];
  LM_AVFORMAT_FUNCTIONS(LM_AV_RESOLVE)
  LM_TRY(err);
  LM_TRY(CheckVersion(kAVUtil, lib.avutil_version()));
  LM_TRY(CheckVersion(kSwscale, lib.swscale_version()));
  LM_TRY(CheckVersion(kAVCodec, lib.avcodec_version()));
  return CheckVersion(kAVFormat, lib.avformat_version());
}
#undef LM_AV_RESOLVE

std::mutex load_mu;
AVLibrary loaded_library;           // under load_mu until loaded is set
const AVLibrary* loaded = nullptr;  // under load_mu

// The collector that messages go to, and the mutex that guards it and its contents: the
// libraries may log from any thread.
std::mutex log_mu;
AVLogCapture* current_capture = nullptr;  // under log_mu

// The most a capture keeps, and how much of its beginning survives when it is cut.
constexpr size_t kMaxLogText = size_t{64} << 10;
constexpr size_t kKeptLogHead = size_t{4} << 10;

}  // namespace

base::Result<const AVLibrary*> LoadAVLibrary() {
  std::lock_guard lock(load_mu);
  if (loaded != nullptr) {
    return loaded;
  }
  Handles handles;
  AVLibrary lib;
  LM_TRY(Resolve(handles, lib));
  handles.Keep();
  loaded_library = lib;
  loaded = &loaded_library;
  // Messages are wanted only by a collector and only down to errors; the level also spares the
  // libraries formatting what nobody reads.
  loaded->av_log_set_level(AV_LOG_ERROR);
  loaded->av_log_set_callback(&AVLogCapture::Callback);
  return loaded;
}

base::Result<const AVLibrary*> LoadedAVLibrary() {
  std::lock_guard lock(load_mu);
  if (loaded == nullptr) {
    return base::Fail(base::Error::New("media libraries are not loaded"));
  }
  return loaded;
}

void AVFormatCloser::operator()(AVFormatContext* c) const { loaded->avformat_close_input(&c); }
void AVCodecContextFreer::operator()(AVCodecContext* c) const { loaded->avcodec_free_context(&c); }
void AVFrameFreer::operator()(AVFrame* f) const { loaded->av_frame_free(&f); }
void AVPacketFreer::operator()(AVPacket* p) const { loaded->av_packet_free(&p); }
void SwsContextFreer::operator()(SwsContext* s) const { loaded->sws_freeContext(s); }

std::string AVErrorText(const AVLibrary& av, int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av.av_strerror(err, buf, sizeof buf);
  return buf;
}

void LogInputError(const AVLibrary& av, const std::string& input, int err) {
  char buf[128];
  const char* text = buf;
  if (av.av_strerror(err, buf, sizeof buf) < 0) {
    text = std::strerror(AVUNERROR(err));
  }
  av.av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", input.c_str(), text);
}

AVLogCapture::AVLogCapture(const AVLibrary& av) : av_(av) {
  std::lock_guard lock(log_mu);
  previous_ = current_capture;
  current_capture = this;
}

AVLogCapture::~AVLogCapture() {
  std::lock_guard lock(log_mu);
  if (current_capture == this) {
    current_capture = previous_;
  }
}

std::string AVLogCapture::Text() const {
  std::lock_guard lock(log_mu);
  std::string out = text_;
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

base::Error AVLogCapture::AsError(const std::string& fallback) const {
  std::string text = Text();
  return base::Error::New(text.empty() ? fallback : std::move(text));
}

void AVLogCapture::Callback(void* avcl, int level, const char* fmt, va_list vl) {
  // The level's low byte is the level; the rest is a colour hint.
  if (level >= 0 && (level & 0xff) > AV_LOG_ERROR) {
    return;
  }
  std::lock_guard lock(log_mu);
  if (current_capture != nullptr) {
    current_capture->Add(avcl, level, fmt, vl);
  }
}

// As the libraries' default callback prints to standard error, so that a failure reads as the
// tools' own "-v error" output would.
void AVLogCapture::Add(void* avcl, int level, const char* fmt, va_list vl) {
  char line[1024];
  av_.av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &print_prefix_);
  const size_t n = std::strlen(line);
  if (print_prefix_ != 0 && n > 0 && line[n - 1] != '\r' && last_line_ == line) {
    ++repeated_;
    return;
  }
  if (repeated_ > 0) {
    text_ += "    Last message repeated " + std::to_string(repeated_) + " times\n";
    repeated_ = 0;
  }
  last_line_ = line;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    text_.push_back(c < 0x08 || (c > 0x0D && c < 0x20) ? '?' : static_cast<char>(c));
  }
  // A hostile file can make the libraries complain without end (a list that names itself
  // writes a line per level of nesting); the first lines and the newest are what a summary
  // shows, so the middle goes.
  if (text_.size() > kMaxLogText) {
    text_.erase(kKeptLogHead, text_.size() - kMaxLogText);
  }
}

}  // namespace lumadora::media
