/*
 * Turns a PNG file in memory into plain RGBA pixels, shrinks such pictures and recolours them into
 * single-colour ARGB. Decoding walks the chunks once and checks each one before use; the header
 * fixes the size of one buffer, and all image data inflates straight into it. Only when that
 * buffer is exactly full and the stream has ended are the rows unfiltered in place, top to bottom,
 * and expanded to RGBA. The helpers check little themselves and rely on the decoder for bounds, so
 * its checks must stay ahead of the calls. Shrinking and recolouring each return a new buffer and
 * leave their source untouched.
 */
#include "tray/png.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/scope_exit.h"

namespace lumadora::tray {

namespace {

using base::Error;
using base::Fail;

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

// A chunk's length, type and checksum around its data.
constexpr size_t kChunkOverhead = 12;

// Colour types of the PNG header.
constexpr uint8_t kGrey = 0;
constexpr uint8_t kRgb = 2;
constexpr uint8_t kGreyAlpha = 4;
constexpr uint8_t kRgba = 6;

// Row filter types.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit. The caller makes sure four bytes can be read.
uint32_t ReadBe32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Returns 0 for a type we do not read, palette images included, which ParseHeader turns into an
// error.
int Channels(uint8_t colour_type) {
  switch (colour_type) {
    case kGrey:
      return 1;
    case kRgb:
      return 3;
    case kGreyAlpha:
      return 2;
    case kRgba:
      return 4;
    default:
      return 0;
  }
}

// Picks whichever of left (a), above (b) and upper left (c) lies nearest to a + b - c. With 10, 20
// and 15 the estimate is 15, so c wins. Ties go to a, then b; the format fixes that order, and
// another would garble the picture. The estimate can run from -255 to 510, hence int.
uint8_t PaethPredictor(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a);
  int pb = std::abs(p - b);
  int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) {
    return static_cast<uint8_t>(a);
  }
  if (pb <= pc) {
    return static_cast<uint8_t>(b);
  }
  return static_cast<uint8_t>(c);
}

// Undoes filter `filter` on `row` in place. `prev` is the row above, already restored (all
// zeroes for the first row); `bpp` is the bytes per pixel, the distance to the left neighbour.
bool Unfilter(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t len, size_t bpp) {
  // Sums wrap modulo 256 as the format requires: 250 + 10 restores 4. Going left to right matters,
  // because row[i - bpp] must already hold its restored value.
  switch (filter) {
    case kNone:
      return true;
    case kSub:
      // The first pixel has no left neighbour, which counts as zero, so its bytes stay as they
      // are.
      for (size_t i = bpp; i < len; ++i) {
        row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      }
      return true;
    case kUp:
      for (size_t i = 0; i < len; ++i) {
        row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      }
      return true;
    case kAverage:
      for (size_t i = 0; i < len; ++i) {
        int left = i >= bpp ? row[i - bpp] : 0;
        // The sum is taken as int so that it keeps its ninth bit: 200 and 101 give 301, halved and
        // rounded down to 150.
        row[i] = static_cast<uint8_t>(row[i] + ((left + prev[i]) >> 1));
      }
      return true;
    case kPaeth:
      for (size_t i = 0; i < len; ++i) {
        int left = i >= bpp ? row[i - bpp] : 0;
        int up_left = i >= bpp ? prev[i - bpp] : 0;
        row[i] = static_cast<uint8_t>(row[i] + PaethPredictor(left, prev[i], up_left));
      }
      return true;
    default:
      return false;
  }
}

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
};

base::Result<Header> ParseHeader(const unsigned char* data, uint32_t len) {
  // Checked first, since the reads below use fixed offsets up to data[12].
  if (len != 13) {
    return Fail(Error::New("malformed PNG header"));
  }
  Header h;
  h.width = ReadBe32(data);
  h.height = ReadBe32(data + 4);
  uint8_t depth = data[8];
  uint8_t colour_type = data[9];
  uint8_t compression = data[10];
  uint8_t filter_method = data[11];
  uint8_t interlace = data[12];
  // These limits precede any allocation. At most the filtered rows take (1024 * 4 + 1) * 1024 =
  // 4195328 bytes, so later casts to int and uInt lose nothing.
  if (h.width == 0 || h.height == 0 || h.width > kMaxPngSide || h.height > kMaxPngSide) {
    return Fail(Error::New(base::Format("unsupported PNG size %dx%d", h.width, h.height)));
  }
  h.channels = Channels(colour_type);
  // With a depth of 8 every channel is one byte, which lets the channel count double as bytes per
  // pixel from here on.
  if (h.channels == 0 || depth != 8) {
    return Fail(Error::New(base::Format(
        "unsupported PNG pixel format [colour_type=%d bit_depth=%d]", colour_type, depth)));
  }
  if (compression != 0 || filter_method != 0) {
    return Fail(Error::New("unknown PNG compression or filter method"));
  }
  if (interlace != 0) {
    return Fail(Error::New("interlaced PNG images are not supported"));
  }
  return h;
}

// Expands the restored rows in `raw` (each led by its filter byte) to RGBA.
Image ToRgba(const Header& h, const std::vector<uint8_t>& raw) {
  Image img;
  img.width = static_cast<int>(h.width);
  img.height = static_cast<int>(h.height);
  img.rgba.resize(size_t{h.width} * h.height * 4);
  size_t stride = size_t{h.width} * h.channels + 1;
  uint8_t* out = img.rgba.data();
  for (size_t y = 0; y < h.height; ++y) {
    const uint8_t* in = raw.data() + y * stride + 1;
    for (size_t x = 0; x < h.width; ++x, in += h.channels, out += 4) {
      switch (h.channels) {
        case 1:
          out[0] = out[1] = out[2] = in[0];
          out[3] = 255;
          break;
        case 2:
          out[0] = out[1] = out[2] = in[0];
          out[3] = in[1];
          break;
        case 3:
          std::memcpy(out, in, 3);
          out[3] = 255;
          break;
        default:
          std::memcpy(out, in, 4);
          break;
      }
    }
  }
  return img;
}

}  // namespace

base::Result<Image> DecodePng(std::string_view png) {
  if (png.size() < kSignature.size() || png.substr(0, kSignature.size()) != kSignature) {
    return Fail(Error::New("not a PNG file"));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
  size_t pos = kSignature.size();

  Header header;
  bool have_header = false;
  bool in_idat = false;    // the last chunk was image data
  bool idat_done = false;  // image data came and a chunk of another kind followed
  bool stream_end = false;
  std::vector<uint8_t> raw;  // the filtered rows, each led by its filter byte
  z_stream zs{};
  bool z_open = false;
  // Captures by reference, so it sees z_open as it is on leaving, and every return after
  // inflateInit frees zlib's state.
  auto end_inflate = base::ScopeExit([&] {
    if (z_open) {
      inflateEnd(&zs);
    }
  });

  for (;;) {
    if (png.size() - pos < kChunkOverhead) {
      return Fail(Error::New("truncated PNG file"));
    }
    uint32_t len = ReadBe32(bytes + pos);
    // The length is compared with what remains rather than added to pos, so a huge value cannot
    // wrap. With 100 bytes left, up to 88 bytes of data are accepted. This also keeps pos within
    // the file for the next round's subtraction.
    if (len > png.size() - pos - kChunkOverhead) {
      return Fail(Error::New("truncated PNG file"));
    }
    std::string_view type(png.data() + pos + 4, 4);
    const unsigned char* data = bytes + pos + 8;
    uint32_t crc = ReadBe32(data + len);
    // The checksum covers the type and the data but not the length field, hence len + 4.
    if (crc32(crc32(0, nullptr, 0), bytes + pos + 4, len + 4) != crc) {
      return Fail(Error::New(base::Format("PNG chunk %q fails its checksum", type)));
    }
    pos += kChunkOverhead + len;

    // Only the first chunk gets here; a second IHDR falls through to the critical-chunk test and
    // is refused.
    if (!have_header) {
      if (type != "IHDR") {
        return Fail(Error::New("PNG file does not start with its header"));
      }
      LM_ASSIGN_OR_RETURN(header, ParseHeader(data, len));
      have_header = true;
      // Sized once and never resized. A 2x3 RGBA image needs (2 * 4 + 1) * 3 = 27 bytes.
      raw.resize((size_t{header.width} * header.channels + 1) * header.height);
      if (inflateInit(&zs) != Z_OK) {
        return Fail(Error::New("zlib inflateInit failed"));
      }
      z_open = true;
      continue;
    }
    if (type == "IEND") {
      break;
    }
    if (type != "IDAT") {
      idat_done = idat_done || in_idat;
      in_idat = false;
      // An uppercase first letter marks a chunk a decoder must understand. A palette is the one
      // we may meet and ignore: RGB images can carry one as a hint for palette displays.
      bool critical = (static_cast<unsigned char>(type[0]) & 0x20) == 0;
      if (critical && type != "PLTE") {
        return Fail(Error::New(base::Format("unsupported PNG chunk %q", type)));
      }
      continue;
    }
    if (idat_done) {
      return Fail(Error::New("PNG image data is not contiguous"));
    }
    in_idat = true;
    // All IDAT chunks form one zlib stream, so zs carries its state across them and only the input
    // changes. An empty chunk skips the loop.
    zs.next_in = data;
    zs.avail_in = len;
    while (zs.avail_in > 0) {
      if (stream_end) {
        return Fail(Error::New("surplus PNG image data"));
      }
      // The write position comes from total_out, so output resumes where the previous call or
      // chunk stopped.
      zs.next_out = raw.data() + zs.total_out;
      zs.avail_out = static_cast<uInt>(raw.size() - zs.total_out);
      int r = inflate(&zs, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        stream_end = true;
        continue;
      }
      if (r == Z_BUF_ERROR && zs.avail_out == 0) {
        return Fail(Error::New("surplus PNG image data"));
      }
      if (r != Z_OK) {
        return Fail(Error::New(base::Format("corrupt PNG image data: %s",
                                            zs.msg != nullptr ? zs.msg : "inflate failed")));
      }
    }
  }
  if (!stream_end && zs.total_out == raw.size()) {
    // Every row is there but the stream goes on: more rows than the header promised, unless
    // only the stream's own end is missing.
    uint8_t extra = 0;
    // The input is used up here, so this only asks zlib for what it still holds: a byte written to
    // extra means surplus data.
    zs.next_out = &extra;
    zs.avail_out = 1;
    int r = inflate(&zs, Z_NO_FLUSH);
    if (r == Z_STREAM_END && zs.avail_out == 1) {
      stream_end = true;
    } else if (zs.avail_out == 0) {
      return Fail(Error::New("surplus PNG image data"));
    }
  }
  // Also catches a file with no image data at all, and a stream that ended properly but before the
  // last row.
  if (!stream_end || zs.total_out != raw.size()) {
    return Fail(Error::New("truncated PNG image data"));
  }

  size_t stride = size_t{header.width} * header.channels + 1;
  // Stands in for the row above the first one, so Unfilter needs no special case.
  std::vector<uint8_t> zero_row(stride - 1, 0);
  const uint8_t* prev = zero_row.data();
  for (size_t y = 0; y < header.height; ++y) {
    uint8_t* line = raw.data() + y * stride;
    if (!Unfilter(line[0], line + 1, prev, stride - 1, header.channels)) {
      return Fail(Error::New(base::Format("unknown PNG row filter %d", line[0])));
    }
    prev = line + 1;
  }
  return ToRgba(header, raw);
}

Image Downscale(const Image& image, int width, int height) {
  Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(size_t(width) * height * 4);
  for (int ty = 0; ty < height; ++ty) {
    // Shrinking 5 rows to 2 gives blocks 0-1 and 2-4: each block starts where the last ended, so
    // no source row is skipped or counted twice. The max keeps a block from being empty, which
    // would make count zero.
    int y0 = ty * image.height / height;
    int y1 = std::max(y0 + 1, (ty + 1) * image.height / height);
    for (int tx = 0; tx < width; ++tx) {
      int x0 = tx * image.width / width;
      int x1 = std::max(x0 + 1, (tx + 1) * image.width / width);
      uint64_t alpha = 0;
      uint64_t colour[3] = {0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        const uint8_t* p = image.rgba.data() + (size_t(y) * image.width + x0) * 4;
        for (int x = x0; x < x1; ++x, p += 4) {
          alpha += p[3];
          for (int c = 0; c < 3; ++c) {
            colour[c] += uint64_t{p[c]} * p[3];
          }
        }
      }
      uint64_t count = uint64_t(y1 - y0) * uint64_t(x1 - x0);
      uint8_t* q = out.rgba.data() + (size_t(ty) * width + tx) * 4;
      for (int c = 0; c < 3; ++c) {
        // Adding half the divisor rounds to nearest. An opaque 200 beside a transparent pixel
        // gives (51000 + 127) / 255 = 200, with alpha (255 + 1) / 2 = 128. A fully transparent
        // block has no weight to divide by and becomes zero.
        q[c] = alpha == 0 ? 0 : static_cast<uint8_t>((colour[c] + alpha / 2) / alpha);
      }
      q[3] = static_cast<uint8_t>((alpha + count / 2) / count);
    }
  }
  return out;
}

std::vector<uint8_t> TemplateArgb(const Image& image, uint32_t rgb) {
  std::vector<uint8_t> out(image.rgba.size());
  // Written as i + 3 < size because size - 4 would wrap on an empty image.
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = static_cast<uint8_t>(rgb >> 16);
    out[i + 2] = static_cast<uint8_t>(rgb >> 8);
    out[i + 3] = static_cast<uint8_t>(rgb);
  }
  return out;
}

}  // namespace lumadora::tray
