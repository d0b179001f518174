#pragma once

// Direct streaming: a media file sent exactly as it lies on disk, with HTTP byte ranges, so a
// player can start, seek and resume anywhere in it.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "server/media_api.h"

namespace lumadora::server {

// GET /lm/stream (HEAD too): sends the video, image or subtitle file that the "path" parameter
// names inside the request's share, with "Content-Type" by its name, "Accept-Ranges: bytes",
// and byte ranges, multipart ranges, "Last-Modified" and conditional requests as RFC 9110
// describes. The body goes from the file to the socket by sendfile.
//
// The file is resolved like any client-named path (opened beneath the share's root) and sent
// through that descriptor, so the file sent is the one checked. Answers 404 with the
// resolution's error text ("path escapes share" for a link that leads out of the share, "not
// found" for a hidden file or one reached through a hidden folder), with "not found" for a file
// that is not a video, image or subtitle file, with "cannot open file" when it cannot be opened
// for reading (a socket), and with "not a file" when it is not a regular file (a directory, a
// pipe, a device).
//
// While the body is sent, the sleep keeper is held and `api.streams` counts the transfer; both
// are released however the handler ends, a client that goes away included. Adds one log note:
// "<range part> <media part> fast_start=<word> size_bytes=<n> active_streams=<n>
// protocol=<HTTP_1.1>". A failure after the body started is not answered; the request's log
// line classifies it. Runs on the request's own thread; any number run at once.
void HandleStream(MediaAPI& api, http::ResponseWriter& w, http::Request& r);

// The range part of the stream's log note for the raw "Range" header `header` (empty when
// absent) and a file of `size` bytes: "range=full range_length=<size>", "range=bytes
// range_start=<first> range_end=<last as requested> range_length=<bytes of the file inside>",
// "range=suffix suffix_bytes=<n> range_length=<min(size, n)>", or "range=invalid" for anything
// else, several ranges included. It only describes the request; what is served is decided by
// the byte-range machinery alone. Pure function.
std::string SanitizedRangeFields(std::string_view header, int64_t size);

// The media part of the stream's log note for the file at `disk_path` (the resolved place of the
// file served, the metadata cache's name for it) whose information is
// `info`: "extension=<ext> metadata_cached=false", or, when the engine's metadata cache holds
// this version of the file, "extension=<ext> metadata_cached=true container=<c>
// duration_sec=<s.sss> width=<w> height=<h> video_codec=<v> audio_codec=<first audio codec or
// none> bitrate_bps=<size*8/duration>". Every text is made safe with SafeLogToken; the
// extension is "none" when the name has none. Reads the metadata cache only (never probes);
// without an engine the metadata counts as not cached. Thread-safe.
std::string StreamMediaFields(const MediaAPI& api, const std::string& disk_path,
                              const struct stat& info);

}  // namespace lumadora::server
