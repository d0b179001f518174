/*
 * Builds PNG files in memory and checks what the decoder, the downscaler and the template painter
 * make of them. Fixtures flow one way: samples are filtered into rows, the rows are deflated, the
 * result is wrapped in checksummed chunks, and the signature goes in front. Because the writer
 * takes any header values and any chunk order, the same helpers make both valid files and files
 * broken in exactly one respect. Decoded pixels are compared as RGBA whatever the source format
 * was.
 */
#include "tray/png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/assets.h"

namespace lumadora::tray {
namespace {

// A small PNG writer for fixtures: chunks with their checksums, and rows compressed as given.

std::string Be32(uint32_t v) {
  // Most significant byte first, as PNG stores its integers; each cast keeps just the low eight
  // bits. 45455 is 0xb18f and becomes 00 00 b1 8f.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length field counts the data alone, while the checksum covers type and data. A chunk is
// therefore 12 bytes longer than its data, a figure the tests below use to find their cutting
// points.
std::string Chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  return Be32(static_cast<uint32_t>(data.size())) + body + Be32(static_cast<uint32_t>(crc));
}

// The data is 13 bytes: two 4-byte sizes and five single bytes. The whole chunk takes 25, so the
// chunk after it starts at offset 8 + 25 = 33 of the file. Nothing is checked here, which lets
// tests ask for sizes and depths the decoder must refuse.
std::string Header(uint32_t width, uint32_t height, int depth, int colour_type, int interlace = 0) {
  std::string data = Be32(width) + Be32(height);
  data += static_cast<char>(depth);
  data += static_cast<char>(colour_type);
  data += '\0';  // compression
  data += '\0';  // filter method
  data += static_cast<char>(interlace);
  return Chunk("IHDR", data);
}

std::string Deflate(std::string_view raw) {
  // compressBound gives the worst case. compress2 reads size as the room available and overwrites
  // it with the length used, so the string must be cut down afterwards or stray zero bytes would
  // follow the stream.
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9),
            Z_OK);
  out.resize(size);
  return out;
}

std::string Png(const std::vector<std::string>& chunks) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  for (const std::string& c : chunks) {
    out += c;
  }
  return out;
}

// Rows of `channels` samples per pixel, each row led by its filter type.
std::string Rows(const std::vector<std::vector<uint8_t>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out.append(row.begin(), row.end());
  }
  return out;
}

// Picks the neighbour nearest to a + b - c, with ties going to a, then b, then c. The arithmetic
// is in int because p can leave the byte range. With a = 10, b = 30, c = 20, p is 20 and the
// distances are 10, 10 and 0, so c wins.
uint8_t Paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a);
  int pb = std::abs(p - b);
  int pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// `samples` (rows top to bottom) filtered as an encoder would, row y with filter_of(y).
std::string Filter(const std::vector<uint8_t>& samples, int width, int height, int channels,
                   const std::function<int(int)>& filter_of) {
  size_t stride = size_t(width) * channels;
  // The row above the first one counts as all zeros, so the same code serves y = 0.
  std::vector<uint8_t> zero(stride, 0);
  std::string out;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = samples.data() + y * stride;
    const uint8_t* prev = y == 0 ? zero.data() : row - stride;
    int f = filter_of(y);
    out += static_cast<char>(f);
    for (size_t i = 0; i < stride; ++i) {
      // The left neighbour is the same channel of the previous pixel, hence channels bytes back,
      // and it is 0 for the first pixel. Predictions use the original samples and not the filtered
      // output, since those are what a decoder has rebuilt by then.
      int a = i >= size_t(channels) ? row[i - channels] : 0;
      int b = prev[i];
      int c = i >= size_t(channels) ? prev[i - channels] : 0;
      // The average is taken in int: 30 and 255 add up to 285, which a byte could not hold before
      // halving.
      int predicted = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : Paeth(a, b, c);
      // The difference is kept modulo 256, and the decoder's addition wraps back: 10 predicted as
      // 20 is stored as 246, and 246 + 20 = 266 gives 10 again.
      out += static_cast<char>(row[i] - predicted);
    }
  }
  return out;
}

std::string EmbeddedIcon() {
  const std::string_view icon = base::FindEmbedded(assets::kFiles, assets::kFileCount, "icon.png");
  // An empty view counts as a missing icon. The failure recorded here does not stop the test, so
  // the caller still has to check the decoder's result.
  if (!icon.empty()) {
    return std::string(icon);
  }
  ADD_FAILURE() << "icon.png is not embedded";
  return "";
}

// Four bytes per pixel, rows packed without padding: in an image 44 wide, (20, 4) starts at (4 *
// 44 + 20) * 4 = 784. The caller must keep x and y inside the image, as nothing is checked. Ints
// are returned so that a failed comparison prints numbers.
std::vector<int> RgbaAt(const Image& img, int x, int y) {
  size_t at = (size_t(y) * img.width + x) * 4;
  return {img.rgba[at], img.rgba[at + 1], img.rgba[at + 2], img.rgba[at + 3]};
}

TEST(PngTest, TheEmbeddedIconDecodes) {
  auto img = DecodePng(EmbeddedIcon());
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  ASSERT_EQ(img->width, 44);
  ASSERT_EQ(img->height, 44);
  // Fatal checks on the sizes come first because RgbaAt below indexes rgba directly.
  ASSERT_EQ(img->rgba.size(), 44u * 44 * 4);
  struct Point {
    int x, y, alpha;
  };
  // Corners are clear; the rounded outline is solid with a soft inner edge; the play sign
  // is solid at its heart.
  const Point points[] = {
      {0, 0, 0},    {43, 0, 0},   {0, 43, 0},    {43, 43, 0},   {3, 15, 255},  {6, 15, 128},
      {20, 4, 255}, {20, 6, 128}, {17, 13, 112}, {22, 22, 255}, {40, 20, 255}, {10, 20, 0},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_EQ(RgbaAt(*img, p.x, p.y), (std::vector<int>{0, 0, 0, p.alpha}));
  }
}

// Rows as an encoder wrote them, one of each filter, worked out by hand: grey with alpha, so
// the left neighbour is two bytes back, and the Paeth row picks each of its three neighbours.
TEST(PngTest, HandFilteredRowsDecode) {
  std::string raw = Rows({
      {1, 10, 200, 10, 10, 230, 51},
      {2, 1, 246, 20, 46, 5, 250},
      {3, 15, 161, 0, 64, 121, 106},
      {4, 246, 30, 40, 6, 227, 249},
  });
  auto img = DecodePng(Png({Header(3, 4, 8, 4), Chunk("IDAT", Deflate(raw)), Chunk("IEND", "")}));
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  // Sums wrap at 256. In row 0 the last alpha is 51 + 210 = 261, so 5. In row 2 the last grey is
  // 121 + (30 + 255) / 2 = 263, so 7. In row 3 the second grey has neighbours 10, 30 and 20,
  // predicts 20 and gives 60.
  const int want[4][3][2] = {
      {{10, 200}, {20, 210}, {250, 5}},
      {{11, 190}, {40, 0}, {255, 255}},
      {{20, 0}, {30, 64}, {7, 9}},
      {{10, 30}, {60, 70}, {1, 2}},
  };
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      int g = want[y][x][0];
      EXPECT_EQ(RgbaAt(*img, x, y), (std::vector<int>{g, g, g, want[y][x][1]}));
    }
  }
}

TEST(PngTest, EveryPixelFormatAndFilterDecodes) {
  struct Format {
    const char* name;
    int colour_type;
    int channels;
  };
  const Format formats[] = {{"grey", 0, 1}, {"rgb", 2, 3}, {"grey+alpha", 4, 2}, {"rgba", 6, 4}};
  struct Filtering {
    const char* name;
    std::function<int(int)> filter_of;
  };
  // The mixed formula yields filters 1, 4, 2, 0, 3 for rows 0 to 4, so each filter appears once
  // and has to work from a row that used another one.
  const Filtering filterings[] = {
      {"none", [](int) { return 0; }},  {"sub", [](int) { return 1; }},
      {"up", [](int) { return 2; }},    {"average", [](int) { return 3; }},
      {"paeth", [](int) { return 4; }}, {"mixed", [](int y) { return (y * 3 + 1) % 5; }},
  };
  const int width = 7;
  const int height = 5;
  for (const Format& f : formats) {
    // Samples that vary in every direction and wrap around, so that every predictor matters.
    std::vector<uint8_t> samples(size_t(width) * height * f.channels);
    uint32_t state = 12345;
    for (uint8_t& s : samples) {
      // A fixed seed makes the samples the same in each run. Unsigned overflow is well defined,
      // and the byte comes from bits 16 to 23 because the low bits of such a generator repeat
      // after a short cycle.
      state = state * 1103515245 + 12345;
      s = static_cast<uint8_t>(state >> 16);
    }
    for (const Filtering& filtering : filterings) {
      SCOPED_TRACE(std::string(f.name) + " " + filtering.name);
      std::string raw = Filter(samples, width, height, f.channels, filtering.filter_of);
      auto img = DecodePng(Png({Header(width, height, 8, f.colour_type),
                                Chunk("IDAT", Deflate(raw)), Chunk("IEND", "")}));
      ASSERT_TRUE(img.has_value()) << img.error().Message();
      ASSERT_EQ(img->width, width);
      ASSERT_EQ(img->height, height);
      for (int i = 0; i < width * height; ++i) {
        const uint8_t* s = samples.data() + size_t(i) * f.channels;
        std::vector<int> want;
        // Grey is copied to all three colours, and formats without an alpha channel come out
        // opaque, with 255.
        switch (f.channels) {
          case 1:
            want = {s[0], s[0], s[0], 255};
            break;
          case 2:
            want = {s[0], s[0], s[0], s[1]};
            break;
          case 3:
            want = {s[0], s[1], s[2], 255};
            break;
          default:
            want = {s[0], s[1], s[2], s[3]};
            break;
        }
        ASSERT_EQ(RgbaAt(*img, i % width, i / width), want) << "pixel " << i;
      }
    }
  }
}

// A 2x2 grey+alpha image with every pixel different, as a reference for the layouts below.
const std::string kTwoByTwo = Rows({{0, 1, 2, 3, 4}, {0, 5, 6, 7, 8}});

TEST(PngTest, ChunkLayoutsThatDecode) {
  std::string z = Deflate(kTwoByTwo);
  std::vector<std::string> byte_chunks = {Header(2, 2, 8, 4)};
  // With one byte per chunk, the decoder has to carry its inflate state across each chunk
  // boundary.
  for (char c : z) {
    byte_chunks.push_back(Chunk("IDAT", std::string(1, c)));
  }
  byte_chunks.push_back(Chunk("IEND", ""));
  struct Case {
    const char* name;
    std::string png;
  };
  const Case cases[] = {
      {"one IDAT", Png({Header(2, 2, 8, 4), Chunk("IDAT", z), Chunk("IEND", "")})},
      {"an IDAT per byte", Png(byte_chunks)},
      {"ancillary chunks around the data",
       Png({Header(2, 2, 8, 4), Chunk("gAMA", Be32(45455)), Chunk("tEXt", std::string("a\0b", 3)),
            Chunk("IDAT", z), Chunk("IDAT", ""), Chunk("tIME", std::string(7, '\0')),
            Chunk("IEND", "")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = DecodePng(c.png);
    ASSERT_TRUE(img.has_value()) << img.error().Message();
    EXPECT_EQ(img->rgba, (std::vector<uint8_t>{1, 1, 1, 2, 3, 3, 3, 4, 5, 5, 5, 6, 7, 7, 7, 8}));
  }

  // An RGB image may carry a palette as a hint for palette displays.
  auto rgb = DecodePng(Png({Header(1, 1, 8, 2), Chunk("PLTE", std::string(3, '\x7f')),
                            Chunk("IDAT", Deflate(Rows({{0, 10, 20, 30}}))), Chunk("IEND", "")}));
  ASSERT_TRUE(rgb.has_value()) << rgb.error().Message();
  EXPECT_EQ(rgb->rgba, (std::vector<uint8_t>{10, 20, 30, 255}));
}

TEST(PngTest, MalformedOrUnsupportedFilesFail) {
  const std::string ok_data = Chunk("IDAT", Deflate(kTwoByTwo));
  const std::string good = Png({Header(2, 2, 8, 4), ok_data, Chunk("IEND", "")});
  std::string bad_crc = good;
  // 8 for the signature, 25 for the header chunk and 8 for the length and type of the IDAT chunk
  // lead to its data; 2 more select the third byte. The stored checksum is left alone, so it no
  // longer matches.
  bad_crc[8 + 25 + 8 + 2] ^= 0x01;  // a byte inside the IDAT data
  std::string bad_header_crc = good;
  // Offset 19 is the low byte of the width, which turns 2 into 3. The checksum has to be what
  // rejects it, as 3 is a plausible width.
  bad_header_crc[8 + 8 + 3] ^= 0x01;  // the width
  // Well-formed chunks around data that is not a zlib stream.
  std::string not_zlib =
      Png({Header(2, 2, 8, 4), Chunk("IDAT", "this is not deflate data"), Chunk("IEND", "")});
  struct Case {
    const char* name;
    std::string png;
    std::string error;  // a part of the message
  };
  // The row counts are off against the 10 bytes in kTwoByTwo: 2x3 needs 15 and 2x1 needs 5.
  // Cutting 12 bytes removes exactly the IEND chunk, and cutting 20 also takes the IDAT checksum
  // and four data bytes. The "too wide" text spells out 1025, so it must follow any change to
  // kMaxPngSide.
  const Case cases[] = {
      {"empty", "", "not a PNG file"},
      {"wrong signature", "GIF89a" + good.substr(6), "not a PNG file"},
      {"signature only", good.substr(0, 8), "truncated PNG file"},
      {"cut inside the data", good.substr(0, good.size() - 20), "truncated PNG file"},
      {"no end chunk", good.substr(0, good.size() - 12), "truncated PNG file"},
      {"data checksum", bad_crc, "fails its checksum"},
      {"header checksum", bad_header_crc, "fails its checksum"},
      {"data first", Png({ok_data, Header(2, 2, 8, 4), Chunk("IEND", "")}),
       "does not start with its header"},
      {"no data", Png({Header(2, 2, 8, 4), Chunk("IEND", "")}), "truncated PNG image data"},
      {"corrupt data", not_zlib, "corrupt PNG image data"},
      {"too few rows", Png({Header(2, 3, 8, 4), ok_data, Chunk("IEND", "")}),
       "truncated PNG image data"},
      {"too many rows", Png({Header(2, 1, 8, 4), ok_data, Chunk("IEND", "")}),
       "surplus PNG image data"},
      {"data after the stream's end",
       Png({Header(2, 2, 8, 4), ok_data, Chunk("IDAT", "x"), Chunk("IEND", "")}),
       "surplus PNG image data"},
      {"data split by another chunk",
       Png({Header(2, 2, 8, 4), Chunk("IDAT", Deflate(kTwoByTwo).substr(0, 5)), Chunk("tEXt", "a"),
            Chunk("IDAT", Deflate(kTwoByTwo).substr(5)), Chunk("IEND", "")}),
       "not contiguous"},
      {"unknown row filter",
       Png({Header(2, 2, 8, 4), Chunk("IDAT", Deflate(Rows({{5, 1, 2, 3, 4}, {0, 5, 6, 7, 8}}))),
            Chunk("IEND", "")}),
       "unknown PNG row filter 5"},
      {"unknown critical chunk",
       Png({Header(2, 2, 8, 4), Chunk("ABCD", ""), ok_data, Chunk("IEND", "")}),
       "unsupported PNG chunk"},
      {"interlaced", Png({Header(2, 2, 8, 4, 1), ok_data, Chunk("IEND", "")}),
       "interlaced PNG images are not supported"},
      {"16-bit", Png({Header(2, 2, 16, 4), ok_data, Chunk("IEND", "")}),
       "[colour_type=4 bit_depth=16]"},
      {"1-bit grey", Png({Header(2, 2, 1, 0), ok_data, Chunk("IEND", "")}),
       "[colour_type=0 bit_depth=1]"},
      {"palette", Png({Header(2, 2, 8, 3), ok_data, Chunk("IEND", "")}),
       "[colour_type=3 bit_depth=8]"},
      {"zero width", Png({Header(0, 2, 8, 4), ok_data, Chunk("IEND", "")}),
       "unsupported PNG size 0x2"},
      {"too wide", Png({Header(kMaxPngSide + 1, 1, 8, 4), ok_data, Chunk("IEND", "")}),
       "unsupported PNG size 1025x1"},
      {"short header", Png({Chunk("IHDR", std::string(12, '\1')), ok_data, Chunk("IEND", "")}),
       "malformed PNG header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = DecodePng(c.png);
    ASSERT_FALSE(img.has_value());
    // Only part of the message is compared, but enough to show that the file failed for the
    // intended reason and not for an earlier one.
    EXPECT_NE(img.error().Message().find(c.error), std::string::npos) << img.error().Message();
  }
}

TEST(PngTest, DownscaleAveragesColourByAlpha) {
  // The left block is solid red; the right one half blue, half clear white. Weighting by alpha
  // keeps the clear pixels' white out of the edge.
  Image img;
  img.width = 4;
  img.height = 2;
  img.rgba = {255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0,
              255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0};
  // Each output pixel covers a 2x2 block. On the right, alpha is (255 + 0 + 255 + 0) / 4 = 127.5,
  // rounded to 128, and the colour stays pure blue; a plain average would give red and green of
  // about 128.
  Image small = Downscale(img, 2, 1);
  ASSERT_EQ(small.width, 2);
  ASSERT_EQ(small.height, 1);
  EXPECT_EQ(small.rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));

  // All clear: no colour to speak of, and no division by a zero weight.
  Image clear;
  clear.width = 2;
  clear.height = 2;
  clear.rgba.assign(16, 0);
  EXPECT_EQ(Downscale(clear, 1, 1).rgba, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(PngTest, TemplateKeepsAlphaAndPaintsOneColour) {
  Image img;
  img.width = 2;
  img.height = 1;
  img.rgba = {0, 0, 0, 255, 10, 20, 30, 64};
  // The output is ordered alpha, red, green, blue, and the source colour 10, 20, 30 leaves no
  // trace. This grey cannot reveal swapped channels; the second colour, with three different
  // bytes, can.
  EXPECT_EQ(TemplateArgb(img, 0xbdbdbd),
            (std::vector<uint8_t>{255, 0xbd, 0xbd, 0xbd, 64, 0xbd, 0xbd, 0xbd}));
  EXPECT_EQ(TemplateArgb(img, 0x123456),
            (std::vector<uint8_t>{255, 0x12, 0x34, 0x56, 64, 0x12, 0x34, 0x56}));
}

}  // namespace
}  // namespace lumadora::tray
