#include "server/thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "http/json.h"
#include "http/serve_content.h"
#include "media/engine.h"
#include "media/kinds.h"
#include "server/share_path.h"

namespace lumadora::server {
namespace {

constexpr const char* kNotAFile = "not a file";
constexpr int kDefaultThumbWidth = 480;
constexpr const char* kPublicDay = "public, max-age=86400";
constexpr const char* kPrivateDay = "private, max-age=86400";

// Sends a file of the engine's cache as `content_type` with the caching header `cache`, byte
// ranges and conditional requests. Its "Last-Modified" is `modtime` when given, else the
// cached file's own.
void ServeCached(http::ResponseWriter& w, const http::Request& r, const std::string& path,
                 const char* content_type, const char* cache,
                 std::optional<http::SysTime> modtime = std::nullopt) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    // Evicted or cleared between making it and sending it.
    WriteErr(w, 500, base::Error::Errno(errno, "open " + base::BaseName(path)).Message());
    return;
  }
  SetShareCacheControl(w, r, cache);
  w.Header().Set("Content-Type", content_type);
  // A failed body write means the client went away; the request's log line records it.
  (void)http::ServeContent(w, r, base::BaseName(path), modtime.value_or(http::ModTime(st)),
                           fd.get(), st.st_size);
}

}  // namespace

void HandleThumb(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto target = Resolve(api, r);
  if (!target) {
    WriteErr(w, 404, target.error().Message());
    return;
  }
  const media::FileKind kind = media::Classify(target->disk);
  if (kind == media::kKindOther) {
    WriteErr(w, 400, "not a media file");
    return;
  }
  // A pipe named like a video would hold ffmpeg until its deadline.
  const struct stat& source = target->info;
  if (!S_ISREG(source.st_mode)) {
    WriteErr(w, 404, kNotAFile);
    return;
  }
  const http::Values& q = r.Query();
  double position = -1;
  if (std::string t = q.Get("t"); !t.empty()) {
    position = ParseQueryNumber(t).value_or(0);
  }
  int width = kDefaultThumbWidth;
  if (std::string v = q.Get("w"); !v.empty()) {
    width = ParseQueryInt(v).value_or(0);
  }
  NoteMedia(r, target->disk, base::Format("position_sec=%.3f width=%d", position, width));
  if (api.eng == nullptr) {
    WriteErr(w, 500, media::kFFmpegMissing);
    return;
  }
  auto thumb = api.eng->Thumb(r.Context(), target->real, kind, width, position, &source);
  if (!thumb) {
    if (r.Context().Done()) {
      return;
    }
    api.log->WarnCause("could not produce a thumbnail", thumb.error());
    WriteErr(w, 500, thumb.error().Message());
    return;
  }
  // A cache hit marks the thumbnail recently used by moving its modification time, so the
  // file's own time would change on every request and no client could revalidate. The
  // thumbnail changes exactly when its source does: the source's time stands for it.
  ServeCached(w, r, *thumb, "image/jpeg", kPublicDay, http::ModTime(source));
}

base::Result<BitmapSubtitleTarget> BitmapSubtitleRequest(MediaAPI& api, http::Request& r) {
  LM_ASSIGN_OR_RETURN(ResolvedPath target, Resolve(api, r));
  if (media::Classify(target.disk) != media::kKindVideo) {
    return base::Fail(base::Error::New("not a video file"));
  }
  if (!S_ISREG(target.info.st_mode)) {
    return base::Fail(base::Error::New(kNotAFile));
  }
  auto track = ParseQueryInt(r.Query().Get("track"));
  if (!track || *track < 0) {
    return base::Fail(base::Error::New("invalid subtitle track"));
  }
  if (api.eng == nullptr) {
    return base::Fail(base::Error::New(media::kFFprobeMissing));
  }
  LM_ASSIGN_OR_RETURN(media::Meta meta, api.eng->Probe(r.Context(), target.real));
  if (static_cast<size_t>(*track) >= meta.subtitle_tracks.size() ||
      media::BitmapSubtitleCodecs().count(meta.subtitle_tracks[*track].codec) == 0) {
    return base::Fail(base::Error::New("not a bitmap subtitle track"));
  }
  return BitmapSubtitleTarget{target.disk, target.real, *track};
}

void HandleSubtitleIndex(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto target = BitmapSubtitleRequest(api, r);
  if (!target) {
    WriteErr(w, 400, target.error().Message());
    return;
  }
  NoteMedia(r, target->disk, base::Format("track=%d", target->track));
  auto index = api.eng->BitmapSubtitleCues(r.Context(), target->path, target->track);
  if (!index) {
    WriteErr(w, 500, index.error().Message());
    return;
  }
  SetShareCacheControl(w, r, kPrivateDay);
  http::WriteJSON(w, 200, media::BitmapSubtitleIndexToJSON(*index));
}

void HandleSubtitleFrame(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto target = BitmapSubtitleRequest(api, r);
  if (!target) {
    WriteErr(w, 400, target.error().Message());
    return;
  }
  auto cue = ParseQueryInt(r.Query().Get("cue"));
  if (!cue || *cue < 0) {
    WriteErr(w, 400, "invalid subtitle cue");
    return;
  }
  NoteMedia(r, target->disk, base::Format("track=%d cue=%d", target->track, *cue));
  auto png = api.eng->BitmapSubtitleFrame(r.Context(), target->path, target->track, *cue);
  if (!png) {
    WriteErr(w, 500, png.error().Message());
    return;
  }
  ServeCached(w, r, *png, "image/png", kPrivateDay);
}

}  // namespace lumadora::server
