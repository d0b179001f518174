#pragma once

// The generated pictures a client shows: thumbnails of videos and pictures, and the cues of
// bitmap subtitle tracks with their index. The handlers check the request and pick the caching
// headers; the engine makes and caches the pictures.

#include <string>

#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "server/media_api.h"

namespace lumadora::server {

// GET /lm/thumb: a JPEG of the video or picture that `path` names in the request's share,
// `w` pixels wide (snapped to the engine's width steps; 480 when absent, 0 and so 480 when
// not a number) at `t` seconds (the engine's choice when absent; 0 when not a number).
// Answers 404 with the resolution's text (or "not a file" for a directory, pipe or device
// named like a video), 400 "not a media file" for other files, 500 with
// the engine's text when it fails (logged as a warning), and nothing at all when the client
// has gone. The file is sent with "Cache-Control: public, max-age=86400" (a PIN share keeps
// "no-store"), byte ranges and conditional requests, and the source file's modification time
// as "Last-Modified" (the cached file's own moves on every use).
void HandleThumb(MediaAPI& api, http::ResponseWriter& w, http::Request& r);

// GET /lm/subtitle/index: the cue index of subtitle track `track` of the video `path`, as JSON
// with "private, max-age=86400". 400 with the text of BitmapSubtitleRequest's failure, 500
// with the engine's.
void HandleSubtitleIndex(MediaAPI& api, http::ResponseWriter& w, http::Request& r);

// GET /lm/subtitle/frame: cue `cue` of that track as a transparent PNG of the video's size,
// sent like a thumbnail but "private, max-age=86400". 400 for the request's failures and
// "invalid subtitle cue", 500 with the engine's text ("subtitle cue out of range" among them).
void HandleSubtitleFrame(MediaAPI& api, http::ResponseWriter& w, http::Request& r);

// What both subtitle routes address.
struct BitmapSubtitleTarget {
  std::string disk;  // the video's label for the log (the share's path joined with `path`)
  std::string path;  // where the video lies, every link resolved (inside the share)
  int track = 0;     // the position among the video's subtitle tracks
};

// Checks a subtitle route's request: the resolved file is a video (a regular file), `track` is
// a whole number of at least 0, and the track exists and is drawn as pictures. Fails with the
// resolution's text, "not a video file", "not a file", "invalid subtitle track", the probe's
// error or "not a bitmap subtitle track".
[[nodiscard]] base::Result<BitmapSubtitleTarget> BitmapSubtitleRequest(MediaAPI& api,
                                                                       http::Request& r);

}  // namespace lumadora::server
