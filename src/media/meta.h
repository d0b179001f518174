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
// Meta::AudioTracks or Meta::SubtitleTracks, not by Index.
struct Track {
  int Index = 0;         // "index": the stream's index among all streams of the file
  std::string Codec;     // "codec": the codec name as the prober reports it
  int Channels = 0;      // "channels", left out when 0; never set for subtitles
  std::string Language;  // "language", left out when empty
  std::string Title;     // "title", left out when empty
  bool Default = false;  // "default", left out when false

  bool operator==(const Track&) const = default;
};

// The metadata of one file.
struct Meta {
  double DurationSec = 0;             // "durationSec", always written; 0 when unknown
  double StartSec = 0;                // "startSec", left out when 0
  std::string Container;              // "container", left out when empty
  int Width = 0;                      // "width", left out when 0
  int Height = 0;                     // "height", left out when 0
  std::string VideoCodec;             // "videoCodec", left out when empty
  std::vector<Track> AudioTracks;     // "audioTracks", left out when empty
  std::vector<Track> SubtitleTracks;  // "subtitleTracks", left out when empty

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
