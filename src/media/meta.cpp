/*
 * Turns track and file metadata into JSON and back. Writing builds an ordered object and leaves
 * out optional fields that hold their default; reading starts from default-constructed values and
 * fills in what the text has, so an omitted key and a default field mean the same. Each key is
 * spelled once for writing and once for reading, and the two must change together. EncodeMeta and
 * DecodeMeta are the text ends of the two directions, and the metadata cache uses both.
 */
#include "media/meta.h"

#include <cmath>

#include "http/json_fields.h"

namespace lumadora::media {

namespace jf = http::jsonfields;

namespace {

// Whole seconds are written as whole numbers ("durationSec":6, not 6.0), the shortest form
// of the same value.
nlohmann::ordered_json Seconds(double v) {
  // NaN fails the first test, as it equals nothing, and infinity passes it but fails the bound.
  // The bound also keeps the cast well inside int64_t: 6.0 becomes 6, while 6.5 and 1e15 stay
  // doubles.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    return static_cast<int64_t>(v);
  }
  return v;
}

}  // namespace

nlohmann::ordered_json TrackToJSON(const Track& t) {
  nlohmann::ordered_json j;
  j["index"] = t.index;
  j["codec"] = t.codec;
  if (t.channels != 0) {
    j["channels"] = t.channels;
  }
  if (!t.language.empty()) {
    j["language"] = t.language;
  }
  if (!t.title.empty()) {
    j["title"] = t.title;
  }
  if (t.is_default) {
    j["default"] = true;
  }
  return j;
}

nlohmann::ordered_json MetaToJSON(const Meta& m) {
  nlohmann::ordered_json j;
  j["durationSec"] = Seconds(m.duration_sec);
  if (m.start_sec != 0) {
    j["startSec"] = Seconds(m.start_sec);
  }
  if (!m.container.empty()) {
    j["container"] = m.container;
  }
  if (m.width != 0) {
    j["width"] = m.width;
  }
  if (m.height != 0) {
    j["height"] = m.height;
  }
  if (!m.video_codec.empty()) {
    j["videoCodec"] = m.video_codec;
  }
  auto tracks = [](const std::vector<Track>& list) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& t : list) {
      arr.push_back(TrackToJSON(t));
    }
    return arr;
  };
  if (!m.audio_tracks.empty()) {
    j["audioTracks"] = tracks(m.audio_tracks);
  }
  if (!m.subtitle_tracks.empty()) {
    j["subtitleTracks"] = tracks(m.subtitle_tracks);
  }
  return j;
}

std::string EncodeMeta(const Meta& m) {
  // Strings come from the prober and may hold invalid UTF-8 (tags in legacy encodings);
  // replacing such bytes keeps the encoder from throwing.
  return MetaToJSON(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// One element that is not an object, or has a member of the wrong type, fails the whole list, so a
// caller never gets a shortened one whose positions have shifted.
base::Result<std::vector<Track>> DecodeTracks(const nlohmann::json& obj, const char* key) {
  LM_ASSIGN_OR_RETURN(const nlohmann::json* arr, jf::ReadArray(obj, key));
  std::vector<Track> out;
  for (const auto& item : *arr) {
    if (!item.is_object()) {
      return base::Fail(jf::WrongType(key, "array of objects"));
    }
    Track t;
    LM_TRY(jf::ReadInt(item, "index", &t.index));
    LM_TRY(jf::ReadString(item, "codec", &t.codec));
    LM_TRY(jf::ReadInt(item, "channels", &t.channels));
    LM_TRY(jf::ReadString(item, "language", &t.language));
    LM_TRY(jf::ReadString(item, "title", &t.title));
    LM_TRY(jf::ReadBool(item, "default", &t.is_default));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// The first failing member ends the decoding, so no half-filled Meta is returned. CachedMetaByKey
// turns such a failure into a cache miss.
base::Result<Meta> DecodeMeta(std::string_view text) {
  LM_ASSIGN_OR_RETURN(nlohmann::json j, jf::Parse(text));
  if (!j.is_object()) {
    return base::Fail(jf::WrongType("metadata", "object"));
  }
  Meta m;
  LM_TRY(jf::ReadDouble(j, "durationSec", &m.duration_sec));
  LM_TRY(jf::ReadDouble(j, "startSec", &m.start_sec));
  LM_TRY(jf::ReadString(j, "container", &m.container));
  LM_TRY(jf::ReadInt(j, "width", &m.width));
  LM_TRY(jf::ReadInt(j, "height", &m.height));
  LM_TRY(jf::ReadString(j, "videoCodec", &m.video_codec));
  LM_ASSIGN_OR_RETURN(m.audio_tracks, DecodeTracks(j, "audioTracks"));
  LM_ASSIGN_OR_RETURN(m.subtitle_tracks, DecodeTracks(j, "subtitleTracks"));
  return m;
}

}  // namespace lumadora::media
