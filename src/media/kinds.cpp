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

const ContentTypeTable& videoContentTypes() {
  static const ContentTypeTable table = {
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
  return table;
}

const ContentTypeTable& imageContentTypes() {
  static const ContentTypeTable table = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".gif", "image/gif"},   {".webp", "image/webp"}, {".bmp", "image/bmp"},
      {".tif", "image/tiff"},  {".tiff", "image/tiff"}, {".heic", "image/heic"},
      {".heif", "image/heif"}, {".avif", "image/avif"},
  };
  return table;
}

const ContentTypeTable& subtitleContentTypes() {
  static const ContentTypeTable table = {
      {".srt", "application/x-subrip"}, {".ass", "text/x-ssa"}, {".ssa", "text/x-ssa"},
      {".sub", "text/plain"},           {".vtt", "text/vtt"},
  };
  return table;
}

const CodecSet& bitmapSubtitleCodecs() {
  static const CodecSet set = {"dvd_subtitle", "hdmv_pgs_subtitle", "dvb_subtitle", "xsub"};
  return set;
}

const CodecSet& textSubtitleCodecs() {
  static const CodecSet set = {"subrip", "srt", "ass", "ssa", "mov_text", "text", "webvtt"};
  return set;
}

const CodecSet& hlsAudioCopyCodecs() {
  static const CodecSet set = {"aac", "ac3", "eac3", "alac", "flac", "apac"};
  return set;
}

const CodecSet& hlsVideoCopyCodecs() {
  static const CodecSet set = {"h264", "hevc", "av1"};
  return set;
}

std::string_view Extension(std::string_view name) {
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
void forEachRune(std::string_view s, Fn&& fn) {
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    fn(d.rune == base::kInvalidRune ? -1 - static_cast<int32_t>(static_cast<unsigned char>(s[i]))
                                    : d.rune);
    i += d.size;
  }
}

std::vector<int32_t> runes(std::string_view s) {
  std::vector<int32_t> out;
  out.reserve(s.size());
  forEachRune(s, [&](int32_t r) { out.push_back(r); });
  return out;
}

// Character-wise equality with letter case ignored: two characters match when their lower or
// their upper cases agree, which is what simple (one-to-one) case folding decides.
bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  std::vector<int32_t> ra = runes(a);
  std::vector<int32_t> rb = runes(b);
  if (ra.size() != rb.size()) {
    return false;
  }
  for (size_t i = 0; i < ra.size(); ++i) {
    int32_t x = ra[i];
    int32_t y = rb[i];
    if (x == y) {
      continue;
    }
    if (x < 0 || y < 0) {
      return false;
    }
    if (utf8proc_tolower(x) != utf8proc_tolower(y) && utf8proc_toupper(x) != utf8proc_toupper(y)) {
      return false;
    }
  }
  return true;
}

bool hasExt(const ContentTypeTable& table, const std::string& ext) {
  return !ext.empty() && table.count(ext) != 0;
}

std::string lowerExt(std::string_view name) { return base::LowerUnicode(Extension(name)); }

}  // namespace

FileKind Classify(std::string_view name) {
  std::string ext = lowerExt(name);
  if (hasExt(videoContentTypes(), ext)) {
    return KindVideo;
  }
  if (hasExt(imageContentTypes(), ext)) {
    return KindImage;
  }
  return KindOther;
}

const char* KindWord(FileKind kind) {
  switch (kind) {
    case KindVideo:
      return "video";
    case KindImage:
      return "image";
    case KindOther:
      break;
  }
  return "";
}

bool IsSubtitle(std::string_view name) { return hasExt(subtitleContentTypes(), lowerExt(name)); }

std::string ContentType(std::string_view name) {
  std::string ext = lowerExt(name);
  if (ext.empty()) {
    return kDefaultContentType;
  }
  for (const ContentTypeTable* table :
       {&videoContentTypes(), &imageContentTypes(), &subtitleContentTypes()}) {
    auto it = table->find(ext);
    if (it != table->end()) {
      return it->second;
    }
  }
  return kDefaultContentType;
}

bool ConvertibleSidecar(std::string_view name) {
  std::string ext = lowerExt(name);
  return ext == ".srt" || ext == ".vtt" || ext == ".ass" || ext == ".ssa";
}

nlohmann::ordered_json SidecarToJSON(const SidecarSubtitle& s) {
  nlohmann::ordered_json j;
  j["name"] = s.Name;
  j["path"] = s.Path;
  if (!s.Lang.empty()) {
    j["lang"] = s.Lang;
  }
  return j;
}

std::vector<SidecarSubtitle> FindSidecarSubtitles(const std::string& videoPath,
                                                  const std::string& relDir) {
  std::vector<SidecarSubtitle> out;
  const std::string base = base::BaseName(videoPath);
  const std::string_view videoExt = Extension(base);
  const std::string videoStem = base.substr(0, base.size() - videoExt.size());
  const std::string lowerVideoStem = base::LowerUnicode(videoStem);

  DIR* dir = opendir(base::Dir(videoPath).c_str());
  if (dir == nullptr) {
    return out;
  }
  std::vector<std::string> names;
  std::vector<bool> isDir;
  const int dfd = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.empty() || name[0] == '.' || !IsSubtitle(name)) {
      continue;
    }
    bool d = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      d = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!d) {
      names.emplace_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());

  const std::string prefix = lowerVideoStem + ".";
  for (const std::string& name : names) {
    const std::string stem = name.substr(0, name.size() - Extension(name).size());
    const std::string lowerStem = base::LowerUnicode(stem);
    const bool dotted =
        lowerStem.size() >= prefix.size() && lowerStem.compare(0, prefix.size(), prefix) == 0;
    if (!dotted && !equalFold(stem, videoStem)) {
      continue;
    }
    SidecarSubtitle s;
    s.Name = name;
    s.Path = relDir == "." || relDir.empty() ? name : base::JoinPath(relDir, name);
    if (dotted) {
      std::string rest = lowerStem.substr(prefix.size());
      if (rest.size() <= kMaxSidecarLang) {
        s.Lang = std::move(rest);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace lumadora::media
