/*
 * Turns the prober's JSON lists of subtitle packets and decoded frames into timed cues, and
 * converts a finished cue index to and from JSON. A packet's own duration decides how long its cue
 * lasts; PacketsLackDurations detects when that is not enough, and the times from
 * DecodePictureTimes then let CuesFromPackets recognise pictures and derive their length from
 * later packets. Cue times are relative to the start time passed in.
 */
#include "media/bitmap_subtitles.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "http/json_fields.h"
#include "media/engine_internal.h"

namespace lumadora::media {

namespace jf = http::jsonfields;

namespace {

// How long the last picture of a track without durations stays at most, in seconds.
constexpr double kLastPictureMaxSec = 10;
// Packets this small only clear the screen.
constexpr int64_t kClearingPacketMax = 2;
// How close a decoded subtitle's time must be to its packet's to count as that packet's.
constexpr double kSameTimeSec = 0.001;

// The packet or frame list `key` of a prober answer; an absent or null list is empty.
base::Result<const nlohmann::json*> ListMember(const nlohmann::json& answer, const char* key) {
  // Static, so that the pointer returned for an absent list stays valid after the call. Otherwise
  // the result points into the answer, which the caller must keep alive while using the list.
  static const nlohmann::json kEmpty = nlohmann::json::array();
  if (!answer.is_object()) {
    return base::Fail(jf::WrongType("answer", "object"));
  }
  const auto* list = jf::Member(answer, key);
  if (list == nullptr) {
    return &kEmpty;
  }
  if (!list->is_array()) {
    return base::Fail(jf::WrongType(key, "array"));
  }
  return list;
}

// A time or duration of the prober's answer; NaN and the infinities, which no cue can carry
// into its JSON form, count as absent.
std::optional<double> FiniteDecimal(const std::string& text) {
  auto v = ParseDecimal(text);
  if (!v || !std::isfinite(*v)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

nlohmann::ordered_json BitmapSubtitleIndexToJSON(const BitmapSubtitleIndex& index) {
  nlohmann::ordered_json j;
  j["width"] = index.width;
  j["height"] = index.height;
  // An index without cues is written with null instead of an empty array; ListMember reads that
  // back as an empty list, so decoding restores the same index.
  if (index.cues.empty()) {
    j["cues"] = nullptr;
    return j;
  }
  // ordered_json keeps its members in a vector, so adding another key to j while this reference is
  // in use could leave it dangling.
  auto& cues = j["cues"] = nlohmann::ordered_json::array();
  for (const auto& c : index.cues) {
    nlohmann::ordered_json cue;
    cue["id"] = c.id;
    cue["start"] = c.start;
    cue["end"] = c.end;
    cues.push_back(std::move(cue));
  }
  return j;
}

std::string EncodeBitmapSubtitleIndex(const BitmapSubtitleIndex& index) {
  return BitmapSubtitleIndexToJSON(index).dump();
}

base::Result<BitmapSubtitleIndex> DecodeBitmapSubtitleIndex(std::string_view text) {
  LM_ASSIGN_OR_RETURN(nlohmann::json j, jf::Parse(text));
  if (!j.is_object()) {
    return base::Fail(jf::WrongType("index", "object"));
  }
  BitmapSubtitleIndex index;
  LM_TRY(jf::ReadInt(j, "width", &index.width));
  LM_TRY(jf::ReadInt(j, "height", &index.height));
  LM_ASSIGN_OR_RETURN(const nlohmann::json* cues, ListMember(j, "cues"));
  for (const auto& c : *cues) {
    if (!c.is_object()) {
      return base::Fail(jf::WrongType("cue", "object"));
    }
    BitmapSubtitleCue cue;
    LM_TRY(jf::ReadInt(c, "id", &cue.id));
    LM_TRY(jf::ReadDouble(c, "start", &cue.start));
    LM_TRY(jf::ReadDouble(c, "end", &cue.end));
    index.cues.push_back(cue);
  }
  return index;
}

base::Result<std::vector<SubtitlePacket>> DecodeSubtitlePackets(std::string_view json) {
  LM_ASSIGN_OR_RETURN(nlohmann::json j, jf::Parse(json));
  LM_ASSIGN_OR_RETURN(const nlohmann::json* packets, ListMember(j, "packets"));
  std::vector<SubtitlePacket> out;
  out.reserve(packets->size());
  // Times and sizes stay text here. One that is not a number is dealt with per packet later and
  // does not fail the whole answer.
  for (const auto& p : *packets) {
    SubtitlePacket packet;
    LM_TRY(jf::ReadString(p, "pts_time", &packet.pts_time));
    LM_TRY(jf::ReadString(p, "duration_time", &packet.duration_time));
    LM_TRY(jf::ReadString(p, "size", &packet.size));
    out.push_back(std::move(packet));
  }
  return out;
}

bool PacketsLackDurations(const std::vector<SubtitlePacket>& packets) {
  // One packet is enough: size 500 with duration 0 gives true, while size 2 with the same duration
  // does not count.
  return std::any_of(packets.begin(), packets.end(), [](const SubtitlePacket& p) {
    int64_t size = 0;
    if (!base::ParseInt64(p.size, &size) || size <= kClearingPacketMax) {
      return false;  // never a cue, whatever its duration
    }
    auto d = FiniteDecimal(p.duration_time);
    return !d || *d <= 0;
  });
}

base::Result<std::vector<double>> DecodePictureTimes(std::string_view json) {
  LM_ASSIGN_OR_RETURN(nlohmann::json j, jf::Parse(json));
  LM_ASSIGN_OR_RETURN(const nlohmann::json* frames, ListMember(j, "frames"));
  std::vector<double> out;
  for (const auto& f : *frames) {
    std::string pts;
    int rects = 0;
    LM_TRY(jf::ReadString(f, "pts_time", &pts));
    LM_TRY(jf::ReadInt(f, "num_rects", &rects));
    auto t = FiniteDecimal(pts);
    // A frame without rectangles shows nothing, so its time must not mark a packet as a picture.
    if (t && rects > 0) {
      out.push_back(*t);
    }
  }
  return out;
}

std::vector<BitmapSubtitleCue> CuesFromPackets(const std::vector<SubtitlePacket>& packets,
                                               const std::optional<std::vector<double>>& pictures,
                                               double start_sec, double duration_sec) {
  // Without a picture list this is false for every time, so packets lacking a duration then
  // produce no cue.
  auto is_picture = [&](double pts) {
    return pictures && std::any_of(pictures->begin(), pictures->end(),
                                   [&](double t) { return std::fabs(t - pts) <= kSameTimeSec; });
  };
  std::vector<BitmapSubtitleCue> cues;
  for (size_t i = 0; i < packets.size(); ++i) {
    const SubtitlePacket& p = packets[i];
    int64_t size = 0;
    if (!base::ParseInt64(p.size, &size)) {
      // An unreadable size counts as 0, which the check below skips like a clearing packet.
      size = 0;
    }
    auto pts = FiniteDecimal(p.pts_time);
    if (size <= kClearingPacketMax || !pts) {
      continue;
    }
    double length = 0;
    if (auto d = FiniteDecimal(p.duration_time); d && *d > 0) {
      length = *d;
    } else if (is_picture(*pts)) {
      // Shown until the track's next packet replaces or clears it.
      std::optional<double> next;
      // Clearing packets count here too, since they end the picture: one at 10 s followed by a
      // clearing packet at 13.5 s lasts 3.5 s. Packets without a usable time are passed over.
      for (size_t k = i + 1; k < packets.size() && !next; ++k) {
        next = FiniteDecimal(packets[k].pts_time);
      }
      if (next) {
        length = *next - *pts;
      } else {
        const double video_end = start_sec + duration_sec;
        // With start 5 and duration 100 the video ends at 105, so a last picture at 98 stays 7 s
        // and one at 90 is capped at 10 s. The cap alone applies when the duration is unknown or
        // the picture lies at or past the end.
        length = duration_sec > 0 && video_end > *pts
                     ? std::min(video_end - *pts, kLastPictureMaxSec)
                     : kLastPictureMaxSec;
      }
    }
    // The length is still 0 when the packet has neither a duration nor a matching picture, and is
    // zero or negative when the next packet's time is not later. Neither becomes a cue.
    if (!(length > 0)) {
      continue;
    }
    BitmapSubtitleCue cue;
    // The ID is the cue's position in the result, so skipped packets leave no gaps in the
    // numbering.
    cue.id = static_cast<int>(cues.size());
    // A packet at 12 s with start 2 and length 3 gives a cue from 10 to 13. The clamp keeps a
    // packet timed before the start from getting a negative time.
    cue.start = std::max(0.0, *pts - start_sec);
    cue.end = cue.start + length;
    cues.push_back(cue);
  }
  return cues;
}

}  // namespace lumadora::media
