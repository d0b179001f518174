#include "media/kinds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "testutil/testutil.h"

namespace lumadora::media {
namespace {

TEST(KindsTest, ClassifyAndContentType) {
  struct Case {
    const char* name;
    FileKind kind;
    bool subtitle;
    const char* content_type;
  };
  const Case cases[] = {
      {"Movie.MKV", kKindVideo, false, "video/x-matroska"},
      {"movie.mkv", kKindVideo, false, "video/x-matroska"},
      {"a/b/Movie.Mkv", kKindVideo, false, "video/x-matroska"},
      {"clip.m2ts", kKindVideo, false, "video/mp2t"},
      {"old.RMVB", kKindVideo, false, "application/vnd.rn-realmedia-vbr"},
      {"x.divx", kKindVideo, false, "video/x-msvideo"},
      {"photo.JPEG", kKindImage, false, "image/jpeg"},
      {"shot.heic", kKindImage, false, "image/heic"},
      {"notes.txt", kKindOther, false, "application/octet-stream"},
      // Judged by the last extension alone.
      {"archive.tar.gz", kKindOther, false, "application/octet-stream"},
      {"film.mkv.part", kKindOther, false, "application/octet-stream"},
      {"backup.jpg.mp4", kKindVideo, false, "video/mp4"},
      // The last dot lies in a directory element: no extension at all.
      {"dir.mp4/readme", kKindOther, false, "application/octet-stream"},
      {"dir.srt/", kKindOther, false, "application/octet-stream"},
      // A name that is only an extension has that extension.
      {".srt", kKindOther, true, "application/x-subrip"},
      {".mkv", kKindVideo, false, "video/x-matroska"},
      {"dir/.webm", kKindVideo, false, "video/webm"},
      {"Film.VTT", kKindOther, true, "text/vtt"},
      {"film.sub", kKindOther, true, "text/plain"},
      {"film.", kKindOther, false, "application/octet-stream"},
      {"", kKindOther, false, "application/octet-stream"},
      {"noext", kKindOther, false, "application/octet-stream"},
      // Extensions are lower-cased as Unicode, not only ASCII: the Kelvin sign lowers to an
      // ASCII k, while Ï lowers to ï, which makes no known extension.
      {"film.M\xE2\x84\xAAV", kKindVideo, false, "video/x-matroska"},
      {"pic.J\xC3\x8F"
       "G",
       kKindOther, false, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Classify(c.name), c.kind);
    EXPECT_EQ(IsSubtitle(c.name), c.subtitle);
    EXPECT_EQ(ContentType(c.name), c.content_type);
  }
}

TEST(KindsTest, Extension) {
  EXPECT_EQ(Extension("a.b/c"), "");
  EXPECT_EQ(Extension("a/b.c.D"), ".D");
  EXPECT_EQ(Extension(".hidden"), ".hidden");
}

TEST(KindsTest, ConvertibleSidecar) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {{"film.sub", false}, {"film.ASS", true}, {"film.srt", true},
                        {"film.vtt", true},  {"film.ssa", true}, {"film.txt", false},
                        {"srt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConvertibleSidecar(c.name), c.want);
  }
}

TEST(KindsTest, CodecSets) {
  EXPECT_EQ(BitmapSubtitleCodecs().size(), 4u);
  EXPECT_EQ(BitmapSubtitleCodecs().count("hdmv_pgs_subtitle"), 1u);
  EXPECT_EQ(TextSubtitleCodecs().size(), 7u);
  EXPECT_EQ(TextSubtitleCodecs().count("mov_text"), 1u);
  EXPECT_EQ(TextSubtitleCodecs().count("dvd_subtitle"), 0u);
  EXPECT_EQ(HlsAudioCopyCodecs().size(), 6u);
  EXPECT_EQ(HlsAudioCopyCodecs().count("eac3"), 1u);
  EXPECT_EQ(HlsAudioCopyCodecs().count("opus"), 0u);
  EXPECT_EQ(HlsVideoCopyCodecs().size(), 3u);
  // Membership is exact: callers trim and lower-case where they need to.
  EXPECT_EQ(HlsVideoCopyCodecs().count("H264"), 0u);
  EXPECT_EQ(VideoContentTypes().size(), 20u);
  EXPECT_EQ(ImageContentTypes().size(), 11u);
  EXPECT_EQ(SubtitleContentTypes().size(), 5u);
}

// A folder beside which sidecars are looked for.
class KindsSidecarTest : public ::testing::Test {
 protected:
  void Touch(const std::string& name) { testutil::WriteText(dir_.Join(name), "x"); }
  void Mkdir(const std::string& name) { ASSERT_EQ(::mkdir(dir_.Join(name).c_str(), 0755), 0); }
  std::vector<SidecarSubtitle> Find(const std::string& video, const std::string& rel_dir) {
    return FindSidecarSubtitles(dir_.Join(video), rel_dir);
  }
  testutil::TempDir dir_;
};

TEST_F(KindsSidecarTest, MatchingLanguagesAndOrder) {
  Touch("Movie.mkv");
  for (const char* n : {"Movie.srt", "movie.EN.srt", "Movie.pt-BR.vtt", "Movie.en.forced.srt",
                        "Movie2.srt", "Movie-en.srt", "Movie.de.srt", "MOVIE.ass", "Movie..srt",
                        "Movie.fr.txt", "Movie.zh-hant.sub", "Other.srt"}) {
    Touch(n);
  }
  Mkdir("Movie.en.srt");  // a folder named like a sidecar is skipped
  Touch(".Movie.srt");    // hidden: cannot be served, so it is not offered

  const std::vector<SidecarSubtitle> want = {
      {"MOVIE.ass", "sub/MOVIE.ass", ""},
      {"Movie..srt", "sub/Movie..srt", ""},  // an empty language part: no language
      {"Movie.de.srt", "sub/Movie.de.srt", "de"},
      {"Movie.en.forced.srt", "sub/Movie.en.forced.srt", ""},  // rest longer than 7 bytes
      {"Movie.pt-BR.vtt", "sub/Movie.pt-BR.vtt", "pt-br"},
      {"Movie.srt", "sub/Movie.srt", ""},
      {"Movie.zh-hant.sub", "sub/Movie.zh-hant.sub", "zh-hant"},  // exactly 7 bytes
      {"movie.EN.srt", "sub/movie.EN.srt", "en"},
  };
  EXPECT_EQ(Find("Movie.mkv", "sub"), want);
}

TEST_F(KindsSidecarTest, PathsAtRootAndUnicodeStems) {
  // The stem of the video matches with letter case ignored, also beyond ASCII.
  Touch("\xC3\x89t\xC3\xA9.mp4");  // Été.mp4
  Touch("\xC3\xA9T\xC3\x89.srt");  // éTÉ.srt
  Touch("\xC3\xA9t\xC3\xA9.Fr.vtt");
  const std::vector<SidecarSubtitle> got = Find("\xC3\x89t\xC3\xA9.mp4", ".");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "\xC3\xA9T\xC3\x89.srt");  // no "./" in front at the share root
  EXPECT_EQ(got[0].lang, "");
  EXPECT_EQ(got[1].lang, "fr");
}

TEST_F(KindsSidecarTest, VideoWithoutExtensionAndMissingFolder) {
  Touch("clip");
  Touch("clip.srt");
  Touch("clip.en.srt");
  EXPECT_EQ(Find("clip", "a/b").size(), 2u);
  EXPECT_TRUE(FindSidecarSubtitles(dir_.Join("missing/clip.mkv"), ".").empty());
}

TEST(KindsTest, SidecarJSON) {
  EXPECT_EQ(SidecarToJSON({"a.srt", "d/a.srt", ""}).dump(), R"({"name":"a.srt","path":"d/a.srt"})");
  EXPECT_EQ(SidecarToJSON({"a.en.srt", "a.en.srt", "en"}).dump(),
            R"({"name":"a.en.srt","path":"a.en.srt","lang":"en"})");
}

}  // namespace
}  // namespace lumadora::media
