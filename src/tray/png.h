#pragma once

// The status bar's icon: a small PNG decoder and the pixel layout trays take icons in. Only
// what our own icons use is read (8-bit grey, grey with alpha, RGB and RGBA, not interlaced);
// anything else is refused rather than half-understood.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumadora::tray {

// A decoded picture: `width` x `height` pixels of 8-bit R, G, B, A in that order, alpha not
// premultiplied, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// The largest width or height DecodePng accepts. Tray icons are tens of pixels a side; the cap
// keeps a damaged or hostile header from asking for a huge buffer.
inline constexpr int kMaxPngSide = 1024;

// Decodes the PNG file in `png`. Fails, saying why, on a wrong signature, a chunk whose
// checksum does not match, a missing or misplaced header, truncated or surplus image data, a
// critical chunk we do not know, and any image other than 8-bit grey, grey with alpha, RGB or
// RGBA without interlacing, or with a side above kMaxPngSide. Ancillary chunks (transparency
// keys, colour profiles, text) are skipped.
[[nodiscard]] base::Result<Image> DecodePng(std::string_view png);

// `image` shrunk to `width` x `height` (each at least 1 and at most the source's): every target
// pixel is the average of the block of source pixels it covers, colours weighted by alpha so
// that transparent pixels lend the edge no colour of their own.
Image Downscale(const Image& image, int width, int height);

// `image` as a template icon in the layout trays read: every pixel in the colour `rgb`
// (0xRRGGBB) with the image's own alpha, as 4 bytes A, R, G, B (network byte order of an ARGB32
// word, not premultiplied), rows top to bottom.
std::vector<uint8_t> TemplateArgb(const Image& image, uint32_t rgb);

}  // namespace lumadora::tray
