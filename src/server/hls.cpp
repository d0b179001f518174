/*
 * Starts HLS sessions for videos and serves the playlists and segments they produce.
 * HandleHLSStart checks the request, probes the file, settles audio track, subtitles and start
 * position, and hands all of it to the HLS manager, which returns a session id and a lease. The
 * client then fetches files by that id through HandleHLSFile, renews the lease with HandleHLSTouch
 * and gives it up with HandleHLSRelease. The share's id and PIN hash are stored with the session
 * at the start, and file and touch requests compare them with the current settings.
 */
#include "server/hls.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "http/json.h"
#include "http/reply.h"
#include "http/serve_content.h"
#include "media/engine.h"
#include "media/kinds.h"
#include "power/keeper.h"
#include "server/listing.h"
#include "server/share_path.h"
#include "trace/trace.h"

namespace lumadora::server {
namespace {

// Given alike for a missing HLS manager, lost folder access and a wrong session or lease, so the
// answer does not tell which it was.
constexpr const char* kUnknownLease = "unknown HLS session or lease";
constexpr const char* kUnknownFile = "unknown session or file";
constexpr const char* kNoCache = "no-store, no-cache, must-revalidate, max-age=0";

// Transport-stream files start on the keyframe before the start position even unasked: a
// plain seek into them lands between keyframes and the stream starts broken.
bool IsTransportStream(std::string_view rel) {
  const std::string ext = base::LowerUnicode(media::Extension(rel));
  return ext == ".ts" || ext == ".mts" || ext == ".m2ts";
}

bool EndsWith(std::string_view s, std::string_view tail) {
  // The length test must come first: for "a" and ".vtt" the subtraction 1 - 4 would wrap around
  // and substr would throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string SessionNote(const std::string& id) { return trace::Opaque("hls-session", id); }

// The session's folder access still holds; an unknown session counts as valid here, and the
// lease or file lookup that follows fails.
bool CurrentHLSAccess(const MediaAPI& api, const std::string& id) {
  // Dereferences api.hls, so a caller has to rule out null first, as HandleHLSTouch does by the
  // order of its condition.
  return ValidHLSAccess(api, api.hls->ShareAccess(id));
}

// The convertible subtitle files beside the video, each opened beneath the share like the
// video itself, so that ffmpeg is given the place a file lies inside the share and never a
// link's way out of it. A file that cannot be resolved, or is not a regular file, is not
// offered.
void AddSidecarTracks(const http::Request& r, const ResolvedPath& video,
                      std::vector<media::SubtitleTrack>* tracks, nlohmann::json* external) {
  const config::Folder share = RequestShare(r);
  for (const media::SidecarSubtitle& s : SidecarsBeside(video)) {
    if (!media::ConvertibleSidecar(s.name)) {
      continue;
    }
    auto sidecar = ResolveIn(share, s.path, nullptr);
    if (!sidecar || !S_ISREG(sidecar->info.st_mode)) {
      continue;
    }
    // `src` marks a track that lies in its own file, where it is at position 0; embedded tracks
    // leave `src` unset and carry their position in the video. ffmpeg gets the resolved path, the
    // client the path within the share, and both lists grow together, so their order matches.
    tracks->push_back(
        media::SubtitleTrack{.pos = 0, .src = sidecar->real, .language = s.lang, .name = s.name});
    external->push_back(s.path);
  }
}

}  // namespace

// Decides whether a session may go on under the current settings. It fails once the folder is no
// longer shared or its PIN was set, changed or removed since the start. Even setting the same PIN
// again fails the comparison, because bcrypt salts each hash.
bool ValidHLSAccess(const MediaAPI& api, const media::HLSShareAccess& access) {
  if (access.id.empty()) {
    return true;
  }
  const config::Folder folder = ShareFolder(api, access.id);
  if (folder.id.empty() || folder.id != access.id) {
    return false;
  }
  return folder.pin_hash == access.pin_hash;
}

// Gives the trace note a label from a fixed set, whatever name the client sent. The order of the
// tests matters: "sub0.vtt" must reach the ".vtt" test before the "sub" prefix test, or it would
// count as a playlist, while "sub0.m3u8" falls through to that prefix test.
const char* HLSFileKind(const std::string& name) {
  if (name == "index.m3u8" || name == "master.m3u8") {
    return "playlist";
  }
  if (name == "init.mp4") {
    return "init";
  }
  if (name.rfind("seg", 0) == 0) {
    return "segment";
  }
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".vtt") == 0) {
    return "subtitle-segment";
  }
  if (name.rfind("sub", 0) == 0) {
    return "subtitle-playlist";
  }
  return "invalid";
}

void HandleHLSStart(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  auto target = Resolve(api, r);
  if (!target) {
    WriteErr(w, 404, target.error().Message());
    return;
  }
  if (media::Classify(target->disk) != media::kKindVideo) {
    WriteErr(w, 400, "not a video file");
    return;
  }
  // A pipe named like a video would hold ffmpeg until the start gives up.
  if (!S_ISREG(target->info.st_mode)) {
    WriteErr(w, 404, "not a file");
    return;
  }
  const http::Values& q = r.Query();
  // -1 means the client named no track. It is replaced by the default track below when the probe
  // finds audio, and otherwise passed on as it is.
  int audio = -1;
  if (std::string v = q.Get("audio"); !v.empty()) {
    auto n = ParseQueryInt(v);
    if (!n || *n < 0) {
      WriteErr(w, 400, "audio must be a non-negative integer");
      return;
    }
    audio = *n;
  }
  double start = 0;
  if (std::string v = q.Get("start"); !v.empty()) {
    auto n = ParseQueryNumber(v);
    if (!n || *n < 0) {
      WriteErr(w, 400, "start must be a non-negative number");
      return;
    }
    start = *n;
  }
  const std::string align = q.Get("align");
  if (!align.empty() && align != "keyframe") {
    WriteErr(w, 400, "align must be keyframe");
    return;
  }
  const std::string compat = q.Get("compat");
  if (!compat.empty() && compat != "apple-tv") {
    WriteErr(w, 400, "compat must be apple-tv");
    return;
  }
  const bool align_keyframe = align == "keyframe";
  const bool apple_tv = compat == "apple-tv";
  const config::Folder share = RequestShare(r);
  // A snapshot of the share as it is now; ValidHLSAccess later compares it with the settings of
  // that moment.
  const media::HLSShareAccess access{share.id, share.pin_hash};
  const std::string audio_format = q.Get("audioFormat");
  if (!audio_format.empty() && audio_format != "aac") {
    WriteErr(w, 400, "audioFormat must be aac");
    return;
  }
  const std::string video_format = q.Get("videoFormat");
  if (!video_format.empty() && video_format != "h264") {
    WriteErr(w, 400, "videoFormat must be h264");
    return;
  }
  // Notes the position the client asked for; a keyframe lookup below may still move `start`.
  NoteMedia(r, target->disk,
            base::Format("position_sec=%.3f audio=%d align=%t apple_tv=%t", start, audio,
                         align_keyframe, apple_tv));

  media::HLSStartRequest req;
  req.source = target->real;
  req.apple_tv = apple_tv;
  req.force_aac = audio_format == "aac";
  req.force_h264 = video_format == "h264";
  req.access = access;

  // Starts out as a failure, so a missing engine takes the same path as a failed probe: the
  // session still starts, without duration, codecs or embedded subtitles. It also means that a
  // good `meta` implies a non-null api.eng, which the SeekBase call relies on.
  base::Result<media::Meta> meta = base::Fail(base::Error::New(media::kFFprobeMissing));
  if (api.eng != nullptr) {
    meta = api.eng->Probe(r.Context(), target->real);
  }
  nlohmann::json subtitles = nlohmann::json::array();
  if (meta) {
    req.duration_sec = meta->duration_sec;
    req.video_codec = meta->video_codec;
    req.video_height = meta->height;
    if (!meta->audio_tracks.empty()) {
      // Checked only when the probe found audio: with two tracks, 0 and 1 pass and 2 is refused.
      if (audio >= static_cast<int>(meta->audio_tracks.size())) {
        WriteErr(w, 400, "audio track does not exist");
        return;
      }
      if (audio < 0) {
        // The first track flagged as default wins; without a flag it is track 0.
        audio = 0;
        for (size_t i = 0; i < meta->audio_tracks.size(); ++i) {
          if (meta->audio_tracks[i].is_default) {
            audio = static_cast<int>(i);
            break;
          }
        }
      }
      req.audio_codec = meta->audio_tracks[audio].codec;
      req.audio_channels = meta->audio_tracks[audio].channels;
    }
    for (size_t i = 0; i < meta->subtitle_tracks.size(); ++i) {
      const media::Track& t = meta->subtitle_tracks[i];
      // Picture subtitles cannot be turned into text and are skipped, but positions still count
      // them: with text tracks at 0 and 2 and a picture track at 1, both the request and the reply
      // carry 0 and 2.
      if (media::TextSubtitleCodecs().count(base::LowerUnicode(t.codec)) == 0) {
        continue;
      }
      req.subtitles.push_back(media::SubtitleTrack{
          .pos = static_cast<int>(i),
          .language = t.language,
          .name = t.title.empty() ? t.language : t.title,
      });
      subtitles.push_back(i);
    }
  }
  req.audio_index = audio;

  bool aligned = false;
  const bool transport_stream = IsTransportStream(target->rel);
  // A start at 0 needs no lookup. A failed lookup is only logged, and the session starts at the
  // position asked for.
  if ((align_keyframe || transport_stream) && start > 0) {
    if (!meta) {
      api.log->WarnCause("HLS keyframe lookup failed; using legacy seek", meta.error());
    } else {
      auto point = api.eng->SeekBase(r.Context(), target->real, start, meta->start_sec);
      if (!point) {
        api.log->WarnCause("HLS keyframe lookup failed; using legacy seek", point.error());
      } else {
        // Replaces the requested time for everything that follows. If 65 was asked for and the
        // lookup gives 62.5, both the session's start and the reply's timeBase become 62.5, so the
        // client can map stream time to film time.
        start = point->base_sec;
        aligned = true;
        if (transport_stream) {
          req.keyframe = media::HLSKeyframe{point->base_sec, point->pts_sec, point->dts_sec};
        }
      }
    }
  }
  req.start_sec = start;

  nlohmann::json external = nlohmann::json::array();
  AddSidecarTracks(r, *target, &req.subtitles, &external);

  // Tested this late so that a bad request gets its own 400 or 404 even when ffmpeg is missing.
  if (api.hls == nullptr) {
    WriteErr(w, 502, media::kFFmpegMissing);
    return;
  }
  auto started = api.hls->Start(r.Context(), req);
  if (!started) {
    api.log->WarnCause("HLS remux failed", started.error());
    WriteErr(w, 502, started.error().Message());
    return;
  }
  // Keys in alphabetical order, as the plain JSON object keeps them.
  nlohmann::json body;
  if (!external.empty()) {
    body["externalSubtitles"] = std::move(external);
  }
  body["id"] = started->id;
  // Sent only when the client asked for alignment. It is false when the lookup failed and also for
  // a start at 0, where none is made.
  if (align_keyframe) {
    body["keyframeAligned"] = aligned;
  }
  body["lease"] = started->lease;
  // The master playlist is needed as soon as there is a subtitle track, embedded or beside the
  // video, because a plain media playlist cannot refer to subtitle playlists.
  body["playlist"] =
      "/lm/hls/" + started->id + "/" + (req.subtitles.empty() ? "index.m3u8" : "master.m3u8");
  if (!subtitles.empty()) {
    body["subtitles"] = std::move(subtitles);
  }
  body["timeBase"] = start;
  http::WriteJSON(w, 200, body);
}

void HandleHLSTouch(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  trace::Note(r.Context(), "session=" + SessionNote(id));
  const std::string lease = r.Query().Get("lease");
  // The order matters: access is tested before TouchLease, so a session whose folder was removed
  // or got another PIN is not renewed.
  if (api.hls == nullptr || !CurrentHLSAccess(api, id) || !api.hls->TouchLease(id, lease)) {
    WriteErr(w, 404, kUnknownLease);
    return;
  }
  w.WriteHeader(204);
}

void HandleHLSRelease(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  trace::Note(r.Context(), "session=" + SessionNote(id));
  const std::string lease = r.Query().Get("lease");
  // No access test here, unlike in HandleHLSTouch: a client can still give up its session after
  // the folder's PIN has changed.
  if (api.hls == nullptr || !api.hls->ReleaseLease(id, lease)) {
    WriteErr(w, 404, kUnknownLease);
    return;
  }
  w.WriteHeader(204);
}

void HandleHLSFile(MediaAPI& api, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  const std::string name = r.PathValue("file");
  trace::Note(r.Context(), base::Format("session=%s kind=%s", SessionNote(id), HLSFileKind(name)));
  if (api.hls == nullptr) {
    WriteErr(w, 404, kUnknownFile);
    return;
  }
  const media::HLSShareAccess access = api.hls->ShareAccess(id);
  if (!ValidHLSAccess(api, access)) {
    w.Header().Set("Cache-Control", "no-store");
    WriteErr(w, 404, kUnknownFile);
    return;
  }
  // Set before the file lookup, so it covers the error answers below as well as segments. For
  // playlists kNoCache replaces it later and contains no-store too.
  if (!access.pin_hash.empty()) {
    w.Header().Set("Cache-Control", "no-store");
  }
  // Three outcomes: an error means the stream broke off (410), an empty path means an unknown
  // session or file (404), and anything else is the file to send.
  auto path = api.hls->File(id, name);
  if (!path) {
    WriteErr(w, 410, "HLS stream ended before completion");
    return;
  }
  if (path->empty()) {
    WriteErr(w, 404, kUnknownFile);
    return;
  }
  // Reached only with a path from File, so requests for unknown sessions or files do not touch the
  // keeper.
  power::Touch(api.keep);
  if (EndsWith(*path, ".m3u8")) {
    // Playlists are sent whole with status 200 and not through ServeContent, so range and
    // conditional headers have no effect and a client that reloads one gets its full current text.
    auto text = base::ReadFile(*path);
    if (!text) {
      WriteErr(w, 404, kUnknownFile);
      return;
    }
    w.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
    w.Header().Set("Cache-Control", kNoCache);
    w.Header().Set("Pragma", "no-cache");
    w.Header().Set("Expires", "0");
    w.WriteHeader(200);
    (void)w.Write(*text);  // a failed write means the client left; its log line says so
    return;
  }
  const char* content_type = "video/iso.segment";
  if (EndsWith(*path, ".mp4")) {
    content_type = "video/mp4";
  } else if (EndsWith(*path, ".vtt")) {
    content_type = "text/vtt";
  }
  base::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // fstat looks at the opened descriptor and not at the path again, so type, size and time belong
  // to the very file that is sent.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    http::NotFound(w);
    return;
  }
  w.Header().Set("Content-Type", content_type);
  // A failed body write means the client went away; the request's log line records it.
  (void)http::ServeContent(w, r, name, http::ModTime(st), fd.get(), st.st_size);
}

}  // namespace lumadora::server
