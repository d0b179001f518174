/*
 * Sorts names into video, image and subtitle by looking up their lower-cased extension in fixed
 * tables. Extension finds the tail, LowerExt folds its case, and Classify, IsSubtitle and
 * ContentType differ only in which tables they ask. FindSidecarSubtitles builds on these: it lists
 * the video's directory, keeps subtitle names, sorts them, then matches each stem against the
 * video's. The codec sets are plain lookup data that nothing else here reads.
 */
#include "media/kinds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/text.h"

namespace lumadora::media {

// Keys must be lower case with the leading dot, because lookups pass the result of LowerExt and
// the match is exact; ".MKV" as a key would never be found.
const ContentTypeTable& VideoContentTypes() {
  static const ContentTypeTable kTable = {
      {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},
      {".avi", "video/x-msvideo"},
      {".wmv", "video/x-ms-wmv"},
      {".asf", "video/x-ms-asf"},
      {".flv", "video/x-flv"},
      {".ts", "video/mp2t"},
      {".m2ts", "video/mp2t"},
      {".mts", "video/mp2t"},
      {".mpg", "video/mpeg"},
      {".mpeg", "video/mpeg"},
      {".vob", "video/mpeg"},
      {".3gp", "video/3gpp"},
      {".ogv", "video/ogg"},
      {".rm", "application/vnd.rn-realmedia"},
      {".rmvb", "application/vnd.rn-realmedia-vbr"},
      {".divx", "video/x-msvideo"},
  };
  return kTable;
}

const ContentTypeTable& ImageContentTypes() {
  static const ContentTypeTable kTable = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".gif", "image/gif"},   {".webp", "image/webp"}, {".bmp", "image/bmp"},
      {".tif", "image/tiff"},  {".tiff", "image/tiff"}, {".heic", "image/heic"},
      {".heif", "image/heif"}, {".avif", "image/avif"},
  };
  return kTable;
}

const ContentTypeTable& SubtitleContentTypes() {
  static const ContentTypeTable kTable = {
      {".srt", "application/x-subrip"}, {".ass", "text/x-ssa"}, {".ssa", "text/x-ssa"},
      {".sub", "text/plain"},           {".vtt", "text/vtt"},
  };
  return kTable;
}

const CodecSet& BitmapSubtitleCodecs() {
  static const CodecSet kSet = {"dvd_subtitle", "hdmv_pgs_subtitle", "dvb_subtitle", "xsub"};
  return kSet;
}

const CodecSet& TextSubtitleCodecs() {
  static const CodecSet kSet = {"subrip", "srt", "ass", "ssa", "mov_text", "text", "webvtt"};
  return kSet;
}

const CodecSet& HlsAudioCopyCodecs() {
  static const CodecSet kSet = {"aac", "ac3", "eac3", "alac", "flac", "apac"};
  return kSet;
}

const CodecSet& HlsVideoCopyCodecs() {
  static const CodecSet kSet = {"h264", "hevc", "av1"};
  return kSet;
}

std::string_view Extension(std::string_view name) {
  // i stays one above the index examined, so the unsigned counter stops at 0 instead of wrapping.
  // A "/" met first ends the search: "a.b/c" has no extension. The result is a view into name and
  // must not outlive it.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') {
      break;
    }
    if (c == '.') {
      return name.substr(i - 1);
    }
  }
  return {};
}

namespace {

// Calls fn(codepoint) for each character of s, or fn(-1 - byte) for a byte that does not start
// a valid UTF-8 sequence; returns nothing.
template <typename Fn>
void ForEachRune(std::string_view s, Fn&& fn) {
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    // Bad bytes become negative numbers, 0xFF giving -256, so they cannot collide with a real code
    // point and different bytes stay different.
    fn(d.rune == base::kInvalidRune ? -1 - static_cast<int32_t>(static_cast<unsigned char>(s[i]))
                                    : d.rune);
    i += d.size;
  }
}

std::vector<int32_t> Runes(std::string_view s) {
  std::vector<int32_t> out;
  out.reserve(s.size());
  ForEachRune(s, [&](int32_t r) { out.push_back(r); });
  return out;
}

// Character-wise equality with letter case ignored: two characters match when their lower or
// their upper cases agree, which is what simple (one-to-one) case folding decides.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  std::vector<int32_t> ra = Runes(a);
  std::vector<int32_t> rb = Runes(b);
  // Counts characters, not bytes: the Kelvin sign takes three bytes in UTF-8, yet its lower case
  // is the one-byte "k".
  if (ra.size() != rb.size()) {
    return false;
  }
  for (size_t i = 0; i < ra.size(); ++i) {
    int32_t x = ra[i];
    int32_t y = rb[i];
    if (x == y) {
      continue;
    }
    // A bad byte matches only the same byte, and negative values stay out of the case functions.
    if (x < 0 || y < 0) {
      return false;
    }
    // Both directions are needed: the two small Greek sigmas differ in lower case but share one
    // capital.
    if (utf8proc_tolower(x) != utf8proc_tolower(y) && utf8proc_toupper(x) != utf8proc_toupper(y)) {
      return false;
    }
  }
  return true;
}

bool HasExt(const ContentTypeTable& table, const std::string& ext) {
  return !ext.empty() && table.count(ext) != 0;
}

std::string LowerExt(std::string_view name) { return base::LowerUnicode(Extension(name)); }

}  // namespace

FileKind Classify(std::string_view name) {
  std::string ext = LowerExt(name);
  if (HasExt(VideoContentTypes(), ext)) {
    return kKindVideo;
  }
  if (HasExt(ImageContentTypes(), ext)) {
    return kKindImage;
  }
  return kKindOther;
}

const char* KindWord(FileKind kind) {
  switch (kind) {
    case kKindVideo:
      return "video";
    case kKindImage:
      return "image";
    case kKindOther:
      break;
  }
  // Reached for kKindOther and also for a value outside the enumeration.
  return "";
}

bool IsSubtitle(std::string_view name) { return HasExt(SubtitleContentTypes(), LowerExt(name)); }

std::string ContentType(std::string_view name) {
  std::string ext = LowerExt(name);
  if (ext.empty()) {
    return kDefaultContentType;
  }
  // No extension stands in two of these tables, so the order does not affect the result at
  // present.
  for (const ContentTypeTable* table :
       {&VideoContentTypes(), &ImageContentTypes(), &SubtitleContentTypes()}) {
    auto it = table->find(ext);
    if (it != table->end()) {
      return it->second;
    }
  }
  return kDefaultContentType;
}

bool ConvertibleSidecar(std::string_view name) {
  std::string ext = LowerExt(name);
  // ".sub" is left out although IsSubtitle accepts it, so such a file can be listed as a sidecar
  // and still be refused here.
  return ext == ".srt" || ext == ".vtt" || ext == ".ass" || ext == ".ssa";
}

nlohmann::ordered_json SidecarToJSON(const SidecarSubtitle& s) {
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["path"] = s.path;
  if (!s.lang.empty()) {
    j["lang"] = s.lang;
  }
  return j;
}

std::vector<SidecarSubtitle> FindSidecarSubtitles(const std::string& video_path,
                                                  const std::string& rel_dir) {
  std::vector<SidecarSubtitle> out;
  const std::string base = base::BaseName(video_path);
  const std::string_view video_ext = Extension(base);
  // For "Movie.MKV" the stem is "Movie" and the prefix built below is "movie."; without an
  // extension the whole name is the stem.
  const std::string video_stem = base.substr(0, base.size() - video_ext.size());
  const std::string lower_video_stem = base::LowerUnicode(video_stem);

  DIR* dir = opendir(base::Dir(video_path).c_str());
  if (dir == nullptr) {
    return out;
  }
  std::vector<std::string> names;
  std::vector<bool> is_dir;
  const int dfd = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.empty() || name[0] == '.' || !IsSubtitle(name)) {
      continue;
    }
    bool d = e->d_type == DT_DIR;
    // Some file systems do not report a type. The link itself is examined, as d_type would
    // describe it, and a failed call keeps the name.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      d = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!d) {
      names.emplace_back(name);
    }
  }
  closedir(dir);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());

  const std::string prefix = lower_video_stem + ".";
  for (const std::string& name : names) {
    const std::string stem = name.substr(0, name.size() - Extension(name).size());
    const std::string lower_stem = base::LowerUnicode(stem);
    // The dot in the prefix keeps "Movie2.srt" from matching "Movie.mkv".
    const bool dotted =
        lower_stem.size() >= prefix.size() && lower_stem.compare(0, prefix.size(), prefix) == 0;
    if (!dotted && !EqualFold(stem, video_stem)) {
      continue;
    }
    SidecarSubtitle s;
    s.name = name;
    s.path = rel_dir == "." || rel_dir.empty() ? name : base::JoinPath(rel_dir, name);
    if (dotted) {
      std::string rest = lower_stem.substr(prefix.size());
      // "Movie.en.srt" gives "en". "Movie.forced.en.srt" leaves "forced.en", 9 bytes, so the file
      // is listed without a language.
      if (rest.size() <= kMaxSidecarLang) {
        s.lang = std::move(rest);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace lumadora::media
