#include "media/meta.h"

#include <cmath>

#include "media/json_fields.h"

namespace lumadora::media {

namespace jf = jsonfields;

namespace {

// Whole seconds are written as whole numbers ("durationSec":6, not 6.0), the shortest form
// of the same value.
nlohmann::ordered_json seconds(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    return static_cast<int64_t>(v);
  }
  return v;
}

}  // namespace

nlohmann::ordered_json TrackToJSON(const Track& t) {
  nlohmann::ordered_json j;
  j["index"] = t.Index;
  j["codec"] = t.Codec;
  if (t.Channels != 0) {
    j["channels"] = t.Channels;
  }
  if (!t.Language.empty()) {
    j["language"] = t.Language;
  }
  if (!t.Title.empty()) {
    j["title"] = t.Title;
  }
  if (t.Default) {
    j["default"] = true;
  }
  return j;
}

nlohmann::ordered_json MetaToJSON(const Meta& m) {
  nlohmann::ordered_json j;
  j["durationSec"] = seconds(m.DurationSec);
  if (m.StartSec != 0) {
    j["startSec"] = seconds(m.StartSec);
  }
  if (!m.Container.empty()) {
    j["container"] = m.Container;
  }
  if (m.Width != 0) {
    j["width"] = m.Width;
  }
  if (m.Height != 0) {
    j["height"] = m.Height;
  }
  if (!m.VideoCodec.empty()) {
    j["videoCodec"] = m.VideoCodec;
  }
  auto tracks = [](const std::vector<Track>& list) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& t : list) {
      arr.push_back(TrackToJSON(t));
    }
    return arr;
  };
  if (!m.AudioTracks.empty()) {
    j["audioTracks"] = tracks(m.AudioTracks);
  }
  if (!m.SubtitleTracks.empty()) {
    j["subtitleTracks"] = tracks(m.SubtitleTracks);
  }
  return j;
}

std::string EncodeMeta(const Meta& m) {
  // Strings come from the prober and may hold invalid UTF-8 (tags in legacy encodings);
  // replacing such bytes keeps the encoder from throwing.
  return MetaToJSON(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

base::Result<std::vector<Track>> decodeTracks(const nlohmann::json& obj, const char* key) {
  LM_ASSIGN_OR_RETURN(const nlohmann::json* arr, jf::ReadArray(obj, key));
  std::vector<Track> out;
  for (const auto& item : *arr) {
    if (!item.is_object()) {
      return base::Fail(jf::WrongType(key, "array of objects"));
    }
    Track t;
    LM_TRY(jf::ReadInt(item, "index", &t.Index));
    LM_TRY(jf::ReadString(item, "codec", &t.Codec));
    LM_TRY(jf::ReadInt(item, "channels", &t.Channels));
    LM_TRY(jf::ReadString(item, "language", &t.Language));
    LM_TRY(jf::ReadString(item, "title", &t.Title));
    LM_TRY(jf::ReadBool(item, "default", &t.Default));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

base::Result<Meta> DecodeMeta(std::string_view text) {
  LM_ASSIGN_OR_RETURN(nlohmann::json j, jf::Parse(text));
  if (!j.is_object()) {
    return base::Fail(jf::WrongType("metadata", "object"));
  }
  Meta m;
  LM_TRY(jf::ReadDouble(j, "durationSec", &m.DurationSec));
  LM_TRY(jf::ReadDouble(j, "startSec", &m.StartSec));
  LM_TRY(jf::ReadString(j, "container", &m.Container));
  LM_TRY(jf::ReadInt(j, "width", &m.Width));
  LM_TRY(jf::ReadInt(j, "height", &m.Height));
  LM_TRY(jf::ReadString(j, "videoCodec", &m.VideoCodec));
  LM_ASSIGN_OR_RETURN(m.AudioTracks, decodeTracks(j, "audioTracks"));
  LM_ASSIGN_OR_RETURN(m.SubtitleTracks, decodeTracks(j, "subtitleTracks"));
  return m;
}

}  // namespace lumadora::media
