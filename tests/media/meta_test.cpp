/*
 * Pins down the JSON form of Meta from both sides. Encoding is compared as exact text, so a change
 * in key order, spacing or omitted fields breaks a test even when the JSON means the same.
 * Decoding is checked for round trips, for refusing malformed or wrongly typed input, and for
 * accepting absent values.
 */
#include "media/meta.h"

#include <gtest/gtest.h>

namespace lumadora::media {
namespace {

// Decoding the encoded text must restore an equal Meta, so every key left out has to come back as
// its default. The 6-channel track shows the rule: its empty language, empty title and false
// default flag vanish, while index 0 and an empty codec in the last case are kept.
TEST(MetaJSONTest, KeysInOrderAndEmptyFieldsLeftOut) {
  struct Case {
    const char* name;
    Meta meta;
    std::string want;
  };
  Meta full;
  full.duration_sec = 6.5;
  full.start_sec = 1.4;
  full.container = "mov,mp4,m4a,3gp,3g2,mj2";
  full.width = 1920;
  full.height = 1080;
  full.video_codec = "h264";
  full.audio_tracks = {{1, "aac", 2, "eng", "Main", true}, {2, "ac3", 6, "", "", false}};
  full.subtitle_tracks = {{3, "subrip", 0, "fra", "", false}};
  const std::vector<Case> cases = {
      {"unknown duration is still written", Meta{}, R"({"durationSec":0})"},
      {"everything", full,
       R"({"durationSec":6.5,"startSec":1.4,"container":"mov,mp4,m4a,3gp,3g2,mj2",)"
       R"("width":1920,"height":1080,"videoCodec":"h264","audioTracks":[)"
       R"({"index":1,"codec":"aac","channels":2,"language":"eng","title":"Main","default":true},)"
       R"({"index":2,"codec":"ac3","channels":6}],)"
       R"("subtitleTracks":[{"index":3,"codec":"subrip","language":"fra"}]})"},
      {"track index and codec are always written",
       Meta{3, 0, "", 0, 0, "", {{0, "", 0, "", "", false}}, {}},
       R"({"durationSec":3,"audioTracks":[{"index":0,"codec":""}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeMeta(c.meta), c.want);
    auto back = DecodeMeta(EncodeMeta(c.meta));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.meta);
  }
}

TEST(MetaJSONTest, TagsInLegacyEncodingsStillEncode) {
  // Containers may carry Latin-1 tags; the bytes that are not UTF-8 are replaced instead of
  // failing the whole answer.
  Meta m;
  m.audio_tracks = {{1, "mp3", 2, "fre", "Caf\xE9", false}};
  // The lone byte E9 is not valid UTF-8 and becomes EF BF BD, the encoding of U+FFFD. The original
  // byte is lost, so no round trip is checked here.
  EXPECT_EQ(EncodeMeta(m),
            "{\"durationSec\":0,\"audioTracks\":[{\"index\":1,\"codec\":\"mp3\","
            "\"channels\":2,\"language\":\"fre\",\"title\":\"Caf\xEF\xBF\xBD\"}]}");
}

// Wrong types are errors rather than being converted or defaulted: "6.5" is not taken as a number,
// nor 1 as true.
TEST(MetaJSONTest, DecodeRejectsWhatIsNotMetadata) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut short", R"({"durationSec":6.5,"contai)"},
      {"not an object", "[1,2]"},
      {"duration as text", R"({"durationSec":"6.5"})"},
      {"width as fraction", R"({"durationSec":1,"width":1.5})"},
      {"tracks not a list", R"({"durationSec":1,"audioTracks":{}})"},
      {"track not an object", R"({"durationSec":1,"subtitleTracks":[3]})"},
      {"default as number", R"({"durationSec":1,"audioTracks":[{"index":1,"default":1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeMeta(c.text);
    EXPECT_FALSE(got.has_value());
    // The check above is not fatal, so this guard keeps error() from being called on a successful
    // result.
    if (!got) {
      EXPECT_FALSE(got.error().Message().empty());
    }
  }
}

// Covers a null value, absent keys and an unknown key, which is ignored. Even durationSec may be
// absent, although the encoder writes it for an empty Meta.
TEST(MetaJSONTest, DecodeTreatsMissingAndNullAsEmpty) {
  auto got = DecodeMeta(R"({"container":null,"width":640,"extra":{"x":1}})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Meta want;
  want.width = 640;
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace lumadora::media
