#pragma once

// The text subtitle tracks of an HLS stream: the master playlist that names them, one tiny
// playlist per track, the ffmpeg arguments that convert a track to WebVTT, and the guess of a
// subtitle file's character set.
//
// Everything here is stateless; any number of threads may call it at once. Only
// MasterPlaylist and SidecarCharenc (and SubtitleConversionArgs through it) read files.

#include <string>
#include <string_view>
#include <vector>

namespace lumadora::media {

// One text subtitle track offered with a stream.
struct SubtitleTrack {
  int pos = 0;           // its position among the file's subtitle streams; 0 for a file beside it
  std::string src;       // the subtitle file beside the video; empty for a track inside it
  std::string language;  // may be empty
  std::string name;      // display name; may be empty

  bool operator==(const SubtitleTrack&) const = default;
};

// The time a stream's subtitle files cover: `duration_sec` − `start_sec`, or 21600 s (six hours)
// when that is not above 0 or not a finite number (the duration is unknown).
double SubtitleSpan(double start_sec, double duration_sec);

// The media playlist of subtitle track `i`: one WebVTT file "sub<i>.vtt" covering `span_sec`.
// "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:<span rounded up>\n"
// "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:<span, 3 decimals>,\nsub<i>.vtt\n#EXT-X-ENDLIST\n"
std::string SubtitlePlaylist(double span_sec, int i);

// `text` without carriage returns, line feeds and double quotes, trimmed of white space.
std::string PlaylistAttrSafe(std::string_view text);

// The master playlist of a stream with subtitle tracks: one subtitle rendition per track
// (group "subs", never default or autoselected, display names made unique with " *", a
// LANGUAGE only for a language of 1 to 35 letters, digits and "-"), then the video playlist
// "index.m3u8" with a bandwidth estimated from the source file's size over `duration_sec`
// (20000000 when the file cannot be examined or the duration is unknown).
std::string MasterPlaylist(const std::string& source_path, const std::vector<SubtitleTrack>& tracks,
                           double duration_sec);

// "CP932" for a subtitle file that is neither valid UTF-8 (a byte order mark allowed) nor
// marked UTF-16 by a byte order mark; "" otherwise, also when it cannot be read or is empty.
std::string SidecarCharenc(const std::string& path);

// The ffmpeg arguments (the program name not included) that convert `track` to WebVTT into
// `out_path`: the track at its position inside `source` (an input argument as ffmpeg gets it,
// see ToolInputPath), or the first subtitle stream of the track's file (read as CP932 when
// SidecarCharenc says so). For a start above 0 the input is seeked to the start and cues that
// begin before it are dropped, so that cue times count from the start in both forms.
std::vector<std::string> SubtitleConversionArgs(const SubtitleTrack& track,
                                                const std::string& source, double start_sec,
                                                const std::string& out_path);

}  // namespace lumadora::media
