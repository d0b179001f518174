#include "pgs_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "media_test_support.h"
#include "testutil/testutil.h"

namespace lumadora::media::testing {
namespace {

// Segment types.
constexpr uint8_t kPaletteSegment = 0x14;
constexpr uint8_t kObjectSegment = 0x15;
constexpr uint8_t kCompositionSegment = 0x16;
constexpr uint8_t kWindowSegment = 0x17;
constexpr uint8_t kEndSegment = 0x80;

// Composition states.
constexpr uint8_t kNormal = 0x00;
constexpr uint8_t kEpochStart = 0x80;

// The object of a display set is its first and its last fragment at once.
constexpr uint8_t kFirstAndLastFragment = 0xC0;
constexpr uint8_t kFrameRateCode = 0x10;

constexpr uint8_t kTransparentEntry = 0;
constexpr uint8_t kFillEntry = 1;

// Runs longer than this do not fit one code.
constexpr int kMaxRun = 16383;
constexpr size_t kMaxSegmentPayload = 0xFFFF;
// An object fragment's payload before its bitmap: object id, version, fragment flags, the
// 3-byte data length, width and height.
constexpr size_t kObjectHeaderSize = 11;

void Put8(std::string& out, unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); }
void Put16(std::string& out, unsigned v) {
  Put8(out, v >> 8);
  Put8(out, v);
}
void Put24(std::string& out, unsigned v) {
  Put8(out, v >> 16);
  Put16(out, v);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v);
}

// 90 kHz clock ticks.
uint32_t Ticks(double seconds) { return static_cast<uint32_t>(std::llround(seconds * 90000)); }

// "PG", presentation and decoding time (the decoding time left 0, as most extracted streams
// have it), type, payload size, payload.
void PutSegment(std::string& out, uint8_t type, uint32_t pts, const std::string& payload) {
  out += "PG";
  Put32(out, pts);
  Put32(out, 0);
  Put8(out, type);
  Put16(out, static_cast<unsigned>(payload.size()));
  out += payload;
}

// A bitmap of `width` x `height` pixels all of palette entry `entry` (not 0), run-length coded
// line by line: one run per line, then the end-of-line code 00 00.
std::string SolidBitmap(int width, int height, uint8_t entry) {
  std::string line;
  if (width < 3) {
    // Shorter runs have no run code: each pixel is its own non-zero entry byte.
    line.assign(static_cast<size_t>(width), static_cast<char>(entry));
  } else if (width < 64) {
    Put8(line, 0);
    Put8(line, 0x80 | static_cast<unsigned>(width));
    Put8(line, entry);
  } else {
    Put8(line, 0);
    Put16(line, 0xC000 | static_cast<unsigned>(width));
    Put8(line, entry);
  }
  Put16(line, 0);
  std::string out;
  for (int i = 0; i < height; ++i) {
    out += line;
  }
  return out;
}

// One display set: a cue's picture, or (cue == nullptr) the clearing set at `at`.
struct DisplaySet {
  double at = 0;
  const PgsCue* cue = nullptr;
};

// The display sets of `cues`, in stream order. A cue followed right away by the next one needs
// no clearing set: the next epoch replaces it.
std::vector<DisplaySet> DisplaySets(const std::vector<PgsCue>& cues) {
  std::vector<DisplaySet> sets;
  for (size_t i = 0; i < cues.size(); ++i) {
    sets.push_back({cues[i].start, &cues[i]});
    if (i + 1 == cues.size() || Ticks(cues[i + 1].start) != Ticks(cues[i].end)) {
      sets.push_back({cues[i].end, nullptr});
    }
  }
  return sets;
}

// Fails the current test for each cue the stream cannot carry as asked.
bool CheckCues(int canvas_width, int canvas_height, const std::vector<PgsCue>& cues) {
  bool ok = true;
  auto fail = [&](size_t i, const char* why) {
    ADD_FAILURE() << "cue " << i << ": " << why;
    ok = false;
  };
  if (canvas_width < 1 || canvas_height < 1 || canvas_width > 0xFFFF || canvas_height > 0xFFFF) {
    ADD_FAILURE() << "canvas " << canvas_width << "x" << canvas_height << " out of range";
    return false;
  }
  for (size_t i = 0; i < cues.size(); ++i) {
    const PgsCue& c = cues[i];
    if (c.start < 0 || c.end <= c.start || c.end * 90000 >= UINT32_MAX) {
      fail(i, "times out of order or out of range");
    }
    if (i > 0 && Ticks(c.start) < Ticks(cues[i - 1].end)) {
      fail(i, "starts before the previous cue ends");
    }
    if (c.width < 1 || c.height < 1 || c.width > kMaxRun || c.x < 0 || c.y < 0 ||
        c.x + c.width > canvas_width || c.y + c.height > canvas_height) {
      fail(i, "rectangle not on the canvas");
    } else if (kObjectHeaderSize + SolidBitmap(c.width, c.height, kFillEntry).size() >
               kMaxSegmentPayload) {
      fail(i, "bitmap too large for one object segment");
    }
  }
  return ok;
}

std::string Composition(int canvas_width, int canvas_height, unsigned number, uint8_t state,
                        const PgsCue* object) {
  std::string p;
  Put16(p, static_cast<unsigned>(canvas_width));
  Put16(p, static_cast<unsigned>(canvas_height));
  Put8(p, kFrameRateCode);
  Put16(p, number);
  Put8(p, state);
  Put8(p, 0);  // no palette-only update
  Put8(p, 0);  // palette id
  Put8(p, object == nullptr ? 0 : 1);
  if (object != nullptr) {
    Put16(p, 0);  // object id
    Put8(p, 0);   // window id
    Put8(p, 0);   // not cropped
    Put16(p, static_cast<unsigned>(object->x));
    Put16(p, static_cast<unsigned>(object->y));
  }
  return p;
}

std::string Window(const PgsCue& c) {
  std::string p;
  Put8(p, 1);  // one window
  Put8(p, 0);  // window id
  Put16(p, static_cast<unsigned>(c.x));
  Put16(p, static_cast<unsigned>(c.y));
  Put16(p, static_cast<unsigned>(c.width));
  Put16(p, static_cast<unsigned>(c.height));
  return p;
}

std::string Palette() {
  std::string p;
  Put8(p, 0);  // palette id
  Put8(p, 0);  // version
  // Entry, Y, Cr, Cb, alpha.
  for (unsigned v : {unsigned{kTransparentEntry}, 16u, 128u, 128u, 0u}) {
    Put8(p, v);
  }
  for (unsigned v : {unsigned{kFillEntry}, 235u, 128u, 128u, 255u}) {
    Put8(p, v);
  }
  return p;
}

std::string Object(const PgsCue& c) {
  const std::string bitmap = SolidBitmap(c.width, c.height, kFillEntry);
  std::string p;
  Put16(p, 0);  // object id
  Put8(p, 0);   // version
  Put8(p, kFirstAndLastFragment);
  Put24(p, static_cast<unsigned>(bitmap.size() + 4));  // counts width and height too
  Put16(p, static_cast<unsigned>(c.width));
  Put16(p, static_cast<unsigned>(c.height));
  return p + bitmap;
}

// "0.500000"
std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", s);
  return buf;
}

// A setts duration expression that gives packet number k (one packet per display set) the
// length of its cue when it carries a picture, and 0 otherwise. The length is written in
// seconds over the packets' own time base, so it holds whatever that time base is.
std::string DurationExpression(const std::vector<DisplaySet>& sets) {
  std::string expr = "0";
  for (size_t k = sets.size(); k-- > 0;) {
    if (sets[k].cue == nullptr) {
      continue;
    }
    const PgsCue& c = *sets[k].cue;
    // Commas are escaped from the bitstream-filter list that the expression sits in.
    expr = "if(eq(N\\," + std::to_string(k) + ")\\,floor(" + Seconds(c.end - c.start) +
           "/TB+0.5)\\," + expr + ")";
  }
  return expr;
}

}  // namespace

std::string EncodePgs(int canvas_width, int canvas_height, const std::vector<PgsCue>& cues) {
  if (!CheckCues(canvas_width, canvas_height, cues)) {
    return "";
  }
  std::string out;
  unsigned number = 0;
  const PgsCue* last = nullptr;
  for (const DisplaySet& set : DisplaySets(cues)) {
    const uint32_t pts = Ticks(set.at);
    if (set.cue != nullptr) {
      last = set.cue;
      PutSegment(out, kCompositionSegment, pts,
                 Composition(canvas_width, canvas_height, number++, kEpochStart, set.cue));
      PutSegment(out, kWindowSegment, pts, Window(*set.cue));
      PutSegment(out, kPaletteSegment, pts, Palette());
      PutSegment(out, kObjectSegment, pts, Object(*set.cue));
    } else {
      // The window the picture was shown in is emptied.
      PutSegment(out, kCompositionSegment, pts,
                 Composition(canvas_width, canvas_height, number++, kNormal, nullptr));
      PutSegment(out, kWindowSegment, pts, Window(*last));
    }
    PutSegment(out, kEndSegment, pts, "");
  }
  return out;
}

void MakePgsMatroska(const std::string& path, const PgsMovie& movie, PgsDurations durations) {
  const std::string stream = EncodePgs(movie.width, movie.height, movie.cues);
  ASSERT_FALSE(stream.empty());
  const std::string sup = path + ".sup";
  ASSERT_NO_FATAL_FAILURE(testutil::WriteText(sup, stream));
  const std::string plain = durations == PgsDurations::kNone ? path : path + ".plain.mkv";
  const std::string size = std::to_string(movie.width) + "x" + std::to_string(movie.height);
  // The raw stream is read as one packet per segment; merged, each display set travels in one
  // packet, as in files made from discs. (The Matroska muxer adds the merge by itself; naming it
  // keeps the file the same if it ever stops doing so.)
  MakeMedia({"-f",
             "lavfi",
             "-i",
             "testsrc=size=" + size + ":rate=25:duration=" + Seconds(movie.duration),
             "-copyts",
             "-i",
             sup,
             "-map",
             "0:v",
             "-map",
             "1:s",
             "-c:v",
             "libx264",
             "-preset",
             "ultrafast",
             "-g",
             "25",
             "-pix_fmt",
             "yuv420p",
             "-c:s",
             "copy",
             "-bsf:s",
             "pgs_frame_merge",
             plain});
  std::filesystem::remove(sup);
  if (::testing::Test::HasFatalFailure() || durations == PgsDurations::kNone) {
    return;
  }
  // The lengths are set in a second pass from Matroska to Matroska. With the raw stream as
  // input, ffmpeg tells the filter the raw stream's time base (1/90000) but hands it packets
  // already in the muxer's (1/1000), so a length in seconds would come out 90 times too long;
  // here the two are the same.
  MakeMedia({"-copyts", "-i", plain, "-map", "0", "-c", "copy", "-bsf:s",
             "setts=duration=" + DurationExpression(DisplaySets(movie.cues)), path});
  std::filesystem::remove(plain);
}

}  // namespace lumadora::media::testing
