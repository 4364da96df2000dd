// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Decoded source frames as the engine's callers push them: RGBA bytes in memory (optionally only a
// crop rectangle of the full picture) or a GPU texture shared by reference with the caller.
//
//   media::DecodedFrame f{.pixels = std::move(rgba), .frame = 12, .width = 64, .height = 36};
//   if (f.validate()) engine.push_frame(key, std::move(f));
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace platform::gpu {
class Texture;
}

namespace dwelmor_engine::media {

// A GPU texture with the size it was created at, shared by reference count between frames.
// The texture handle is opaque here: the GPU layer owns its type and destroys the texture
// explicitly when the last reference goes (its deleter, given where the texture is made).
struct OwnedTexture {
  std::shared_ptr<platform::gpu::Texture> texture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool opaque = false;  // every texel's alpha is 1 (a picture without an alpha channel)
};

struct CropRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const CropRect&) const = default;
};

// How a picture is shown, as players show it: its pixels stretched to their aspect, then turned
// or mirrored. The pixels themselves stay as stored; the layer pass reads them through this.
struct Display {
  // Bits of `orientation`. A point (u, v) of the shown picture, in 0..1 each, lies in the stored
  // picture at: (v, u) with kTranspose, else (u, v); then x becomes 1 - x with kFlipX and y
  // becomes 1 - y with kFlipY. Rotated a quarter turn clockwise: kTranspose | kFlipY.
  static constexpr std::uint8_t kFlipX = 1;
  static constexpr std::uint8_t kFlipY = 2;
  static constexpr std::uint8_t kTranspose = 4;

  std::uint8_t orientation = 0;
  double pixel_aspect = 1.0;  // width over height of one stored pixel

  bool plain() const { return orientation == 0 && pixel_aspect == 1.0; }
  // The shown size of a stored picture of width x height: the width stretched by the pixel
  // aspect, the two swapped when the picture is turned a quarter.
  std::array<double, 2> shown_size(std::uint32_t width, std::uint32_t height) const;
  bool operator==(const Display&) const = default;
};

// RGBA, 4 bytes per pixel, rows packed without padding.
using PixelBytes = std::vector<std::uint8_t>;
using SharedTexture = std::shared_ptr<const OwnedTexture>;

struct DecodedFrame {
  std::variant<PixelBytes, SharedTexture> pixels;
  std::uint64_t frame = 0;       // frame number within its source: the second half of its cache key
  std::optional<CropRect> crop;  // bytes in memory only: the bytes hold just this rectangle
  std::uint32_t width = 0;       // full picture
  std::uint32_t height = 0;
  Display display;  // how the picture is shown; the size above is the stored one

  // A GPU frame with no crop around the given shared texture.
  static DecodedFrame gpu(std::uint32_t width, std::uint32_t height, std::uint64_t frame,
                          SharedTexture texture);

  bool on_gpu() const { return std::holds_alternative<SharedTexture>(pixels); }

  // Whether the frame is consistent: a GPU frame's texture has the frame's size; bytes in memory
  // hold exactly width x height x 4 bytes (or crop w x h x 4, with the crop inside the picture).
  // Sizes are computed with overflow checks: a size that does not fit in 64 bits is invalid.
  bool validate() const;

  // Bytes counted against the cache budget: the byte length in memory, width x height x 4 on the
  // GPU (saturating at 2^64 - 1).
  std::uint64_t byte_size() const;
};

// What a decoder of source media offers the engine's callers. The engine itself never calls it:
// pictures reach it only through Engine::push_frame.
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // Positions the source so that decoding continues at `frame`.
  virtual void seek_to_frame(std::uint64_t frame) = 0;
};

}  // namespace dwelmor_engine::media
