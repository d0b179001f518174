#pragma once

// Probed metadata of one media file: the metadata cache file's content and the body of the
// media API's metadata answer.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumadora::media {

// One audio or subtitle stream. Other operations refer to a track by its position in
// Meta::audio_tracks or Meta::subtitle_tracks, not by index.
struct Track {
  int index = 0;            // "index": the stream's index among all streams of the file
  std::string codec;        // "codec": the codec name as the prober reports it
  int channels = 0;         // "channels", left out when 0; never set for subtitles
  std::string language;     // "language", left out when empty
  std::string title;        // "title", left out when empty
  bool is_default = false;  // "default", left out when false

  bool operator==(const Track&) const = default;
};

// The metadata of one file.
struct Meta {
  double duration_sec = 0;             // "durationSec", always written; 0 when unknown
  double start_sec = 0;                // "startSec", left out when 0
  std::string container;               // "container", left out when empty
  int width = 0;                       // "width", left out when 0
  int height = 0;                      // "height", left out when 0
  std::string video_codec;             // "videoCodec", left out when empty
  std::vector<Track> audio_tracks;     // "audioTracks", left out when empty
  std::vector<Track> subtitle_tracks;  // "subtitleTracks", left out when empty

  bool operator==(const Meta&) const = default;
};

// The JSON form of a track or of metadata, keys in field order, empty optional fields left
// out. Never fails.
nlohmann::ordered_json TrackToJSON(const Track& t);
nlohmann::ordered_json MetaToJSON(const Meta& m);

// Compact JSON text of `m` (the metadata cache file's content). Never fails.
std::string EncodeMeta(const Meta& m);

// Reads metadata from its JSON text. Missing keys read as empty; fails with the decoder's
// message on text that is not JSON or has a member of the wrong type.
[[nodiscard]] base::Result<Meta> DecodeMeta(std::string_view text);

}  // namespace lumadora::media
