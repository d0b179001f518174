#pragma once

// What a file is, judged from its name alone: video, picture or subtitle, the content type the
// server announces for it, and which subtitle files lying beside a video belong to it. Also the
// fixed codec sets by which subtitle tracks and HLS streams are handled.
//
// Everything here is stateless: the tables are built on first use (thread-safe static
// initialisation) and only read afterwards, so every function may run on any number of threads
// at once. None of them reports an error.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lumadora::media {

// The classification of a file name.
enum FileKind : uint8_t {
  kKindOther = 0,  // neither video nor image (subtitle files included; see IsSubtitle)
  kKindVideo = 1,
  kKindImage = 2,
};

// Extension (lower case, dot included) -> content type.
using ContentTypeTable = std::unordered_map<std::string, std::string>;
const ContentTypeTable& VideoContentTypes();
const ContentTypeTable& ImageContentTypes();
const ContentTypeTable& SubtitleContentTypes();

// The content type of names no table knows.
inline constexpr const char* kDefaultContentType = "application/octet-stream";

// Codec names as ffprobe reports them in a stream's codec_name; membership is exact.
using CodecSet = std::unordered_set<std::string>;
// Subtitle tracks drawn as pictures (served as PNG cues).
const CodecSet& BitmapSubtitleCodecs();
// Subtitle tracks inside a video that HLS playback converts to WebVTT.
const CodecSet& TextSubtitleCodecs();
// Audio an HLS stream carries without re-encoding.
const CodecSet& HlsAudioCopyCodecs();
// Video an HLS stream carries without re-encoding.
const CodecSet& HlsVideoCopyCodecs();

// The extension of a name or path: the tail from the last "." of the final path element, dot
// included; "" when the final element has no dot. ".mkv" alone has the extension ".mkv".
std::string_view Extension(std::string_view name);

// kKindVideo, kKindImage or kKindOther by the lower-cased extension of a name or path.
FileKind Classify(std::string_view name);
// The word clients see for a media kind: "video", "image", or "" for kKindOther.
const char* KindWord(FileKind kind);
// True when the lower-cased extension is a subtitle extension (.srt .ass .ssa .sub .vtt).
bool IsSubtitle(std::string_view name);
// The content type from the video, then image, then subtitle table; else
// "application/octet-stream".
std::string ContentType(std::string_view name);
// True for the sidecar formats HLS playback can convert to WebVTT (.srt .vtt .ass .ssa).
bool ConvertibleSidecar(std::string_view name);

// One subtitle file found beside a video.
struct SidecarSubtitle {
  std::string name;  // "name": the file's name as it stands in the directory
  std::string path;  // "path": share-relative, forward slashes, no leading slash
  std::string lang;  // "lang", left out when empty: lower case, at most 7 bytes

  bool operator==(const SidecarSubtitle&) const = default;
};

// The longest language part a sidecar name may carry ("pt-br", "zh-hant").
inline constexpr size_t kMaxSidecarLang = 7;

// The JSON form of a sidecar, keys in field order, "lang" left out when empty.
nlohmann::ordered_json SidecarToJSON(const SidecarSubtitle& s);

// The subtitle files beside the video at `video_path` (on disk) that belong to it, in byte order
// of their names. `rel_dir` is the video's share-relative directory ("." for the share root) and
// is used only to build each Path. A file belongs when its stem equals the video's stem with
// letter case ignored, or when its lower-cased stem is the lower-cased video stem followed by
// "." and more; in the second form a rest of at most 7 bytes becomes Lang. Directories and
// hidden names are skipped (a hidden file is never served, so offering it would only fail).
// An unreadable directory gives an empty list.
std::vector<SidecarSubtitle> FindSidecarSubtitles(const std::string& video_path,
                                                  const std::string& rel_dir);

}  // namespace lumadora::media
