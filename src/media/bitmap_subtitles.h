#pragma once

// Bitmap subtitle tracks (DVD, Blu-ray, DVB, XSUB) are pictures, not text: a client lays each
// cue's picture over the video itself. This is the cue index it fetches first, and how the
// index is made from what the prober reports of the track's packets.
//
// Everything here is pure and thread-safe; the engine runs the tools (media/engine.h).

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumadora::media {

// One picture of the track on the playback time line (0 = start of playback).
struct BitmapSubtitleCue {
  int id = 0;        // "id": its position in the index, from 0
  double start = 0;  // "start": seconds, when the picture appears
  double end = 0;    // "end": seconds, when it disappears

  bool operator==(const BitmapSubtitleCue&) const = default;
};

// The cue index of one track, with the picture size every rendered cue has.
struct BitmapSubtitleIndex {
  int width = 0;                        // "width": the video's width
  int height = 0;                       // "height": the video's height
  std::vector<BitmapSubtitleCue> cues;  // "cues": in packet order; null when empty

  bool operator==(const BitmapSubtitleIndex&) const = default;
};

// The JSON form, keys in field order, an empty cue list as null. Never fails.
nlohmann::ordered_json BitmapSubtitleIndexToJSON(const BitmapSubtitleIndex& index);
// Compact JSON text of the index (the index cache file's content). Never fails.
std::string EncodeBitmapSubtitleIndex(const BitmapSubtitleIndex& index);
// Reads an index from its JSON text; fails with the decoder's message on text that is not JSON
// or has a member of the wrong type.
[[nodiscard]] base::Result<BitmapSubtitleIndex> DecodeBitmapSubtitleIndex(std::string_view text);

// One packet of the track as the prober writes it; each text is empty when the prober left it
// out.
struct SubtitlePacket {
  std::string pts_time;
  std::string duration_time;
  std::string size;
};

// Reads the packets of the prober's "-show_packets" JSON answer; fails with the decoder's
// message.
[[nodiscard]] base::Result<std::vector<SubtitlePacket>> DecodeSubtitlePackets(
    std::string_view json);

// True when some packet larger than 2 bytes has no duration above 0: the track was muxed
// without durations (a picture then lasts until the track's next packet), so which packets
// carry a picture must be learned from the decoder.
bool PacketsLackDurations(const std::vector<SubtitlePacket>& packets);

// The presentation times (seconds) of the decoded subtitles of the prober's "-show_frames"
// JSON answer that draw at least one rectangle; the others clear the screen. Fails with the
// decoder's message.
[[nodiscard]] base::Result<std::vector<double>> DecodePictureTimes(std::string_view json);

// The cues of a track's packets. A packet whose size is 2 bytes or less only clears the screen
// and is never a cue. A packet with a duration above 0 is a cue lasting that long. A packet
// without one becomes a cue only when `picture_times` is given and holds its time (within a
// millisecond): it then lasts until the track's next packet, the last one until the video's end
// (`start_sec` + `duration_sec` on the file's time line) but at most 10 s. Times are moved onto
// the playback time line by `start_sec` (a start before it counts as 0); a cue that would end
// where it starts is left out.
std::vector<BitmapSubtitleCue> CuesFromPackets(const std::vector<SubtitlePacket>& packets,
                                               const std::optional<std::vector<double>>& pictures,
                                               double start_sec, double duration_sec);

}  // namespace lumadora::media
