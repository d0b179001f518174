#pragma once

// The HLS endpoints of the media API: start a stream of a video of a share, fetch its
// playlists, segments and subtitle files by name, keep its lease alive and give it back.

#include <string>

#include "http/request.h"
#include "http/response_writer.h"
#include "media/hls.h"
#include "server/media_api.h"

namespace lumadora::server {

// GET /lm/hls/start: checks the request (404 with the resolution's error, 400 "not a video
// file", "audio must be a non-negative integer", "start must be a non-negative number", "align
// must be keyframe", "compat must be apple-tv", "audioFormat must be aac", "videoFormat must be
// h264", "audio track does not exist"), probes the file (a failed probe only means no facts),
// picks the audio track, gathers the text subtitle tracks inside the file and the convertible
// subtitle files beside it, aligns the start to the keyframe before it when asked (always for
// transport streams), and starts or reuses a session. Answers 200 with "id", "lease",
// "playlist", "timeBase" and, when they apply, "externalSubtitles", "keyframeAligned" and
// "subtitles"; 502 with the manager's error.
void HandleHLSStart(MediaAPI& api, http::ResponseWriter& w, http::Request& r);
// POST /lm/hls/{id}/touch?lease=: 204 when the session's folder is still shared with the same
// PIN and the lease is the session's; else 404 "unknown HLS session or lease".
void HandleHLSTouch(MediaAPI& api, http::ResponseWriter& w, http::Request& r);
// DELETE /lm/hls/{id}?lease=: 204 when the lease was the session's (the session ends with its
// last lease); else 404 "unknown HLS session or lease".
void HandleHLSRelease(MediaAPI& api, http::ResponseWriter& w, http::Request& r);
// GET /lm/hls/{id}/{file}: a file of a session whose folder is still shared with the same PIN:
// playlists read whole and never cached, other files served with ranges; 404 "unknown session
// or file", 410 "HLS stream ended before completion" for the playlist of a failed stream.
void HandleHLSFile(MediaAPI& api, http::ResponseWriter& w, http::Request& r);

// True when a session started under `access` may still be used: started outside any folder,
// or its folder is still shared and has the same PIN hash as then.
bool ValidHLSAccess(const MediaAPI& api, const media::HLSShareAccess& access);

// The word a session file name is logged as: "playlist", "init", "segment",
// "subtitle-segment", "subtitle-playlist" or "invalid".
const char* HLSFileKind(const std::string& name);

}  // namespace lumadora::server
