// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/media.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace dwelmor_engine::media {
namespace {

// w x h x 4 in 64 bits, or nothing when it does not fit: 2^31 x 2^31 x 4 would wrap to 0 and
// match an empty buffer.
std::optional<std::uint64_t> rgba_bytes(std::uint32_t w, std::uint32_t h) {
  std::uint64_t area = static_cast<std::uint64_t>(w) * h;  // at most (2^32 - 1)^2: fits
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(area, std::uint64_t{4}, &bytes)) return std::nullopt;
  return bytes;
}

// True when offset + length does not overflow 32 bits and ends at or before limit. Example: offset
// 10, length 20, limit 30 gives true; offset 0xFFFFFFFF with length 2 wraps and gives false.
bool inside(std::uint32_t offset, std::uint32_t length, std::uint32_t limit) {
  std::uint32_t end = 0;
  return !__builtin_add_overflow(offset, length, &end) && end <= limit;
}

}  // namespace

// The width is scaled by pixel_aspect, which falls back to 1 when it is not finite or not
// positive. The two sides are swapped when orientation has the kTranspose bit. Example: 100x50
// with aspect 2 gives {200, 50}, or {50, 200} when transposed.
std::array<double, 2> Display::shown_size(std::uint32_t width, std::uint32_t height) const {
  const double aspect = std::isfinite(pixel_aspect) && pixel_aspect > 0.0 ? pixel_aspect : 1.0;
  const double w = static_cast<double>(width) * aspect;
  const double h = height;
  if ((orientation & kTranspose) != 0) return {h, w};
  return {w, h};
}

DecodedFrame DecodedFrame::gpu(std::uint32_t width, std::uint32_t height, std::uint64_t frame,
                               SharedTexture texture) {
  return DecodedFrame{.pixels = std::move(texture),
                      .frame = frame,
                      .crop = std::nullopt,
                      .width = width,
                      .height = height};
}

// A texture frame needs a non-null texture with the same width and height. A byte frame without
// crop needs exactly width x height x 4 bytes. With a crop, the bytes cover only the crop (w x h x
// 4), and the crop rectangle must lie inside the frame. Example: a 4x4 frame with crop x=2, w=2
// passes, but x=3, w=2 fails.
bool DecodedFrame::validate() const {
  if (const auto* tex = std::get_if<SharedTexture>(&pixels)) {
    return *tex && (*tex)->width == width && (*tex)->height == height;
  }
  const auto& bytes = std::get<PixelBytes>(pixels);
  if (!crop) {
    auto want = rgba_bytes(width, height);
    return want && *want == bytes.size();
  }
  auto want = rgba_bytes(crop->w, crop->h);
  return want && *want == bytes.size() && inside(crop->x, crop->w, width) &&
         inside(crop->y, crop->h, height);
}

// For a texture frame this is the RGBA size the dimensions imply, or the uint64 maximum when that
// product overflows.
std::uint64_t DecodedFrame::byte_size() const {
  if (const auto* bytes = std::get_if<PixelBytes>(&pixels)) return bytes->size();
  return rgba_bytes(width, height).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace dwelmor_engine::media
