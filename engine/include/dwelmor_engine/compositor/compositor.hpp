// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What the engine asks of its GPU compositor. The compositor (device, queue, pipeline cache,
// layer slots, LUT table) implements this interface and is handed to the engine, which owns it
// from then on; tests hand in a double.
//
// A double that serves only the timeline and sound sides may leave drawing out: the drawing
// members then fail with a Gpu error and no slot holds anything.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dwelmor_engine/error.hpp"
#include "dwelmor_engine/compositor/layer_desc.hpp"
#include "dwelmor_engine/compositor/lut.hpp"
#include "dwelmor_engine/media.hpp"

namespace platform::gpu {
class TextureView;
}

namespace dwelmor_engine::compositor {

template <typename T = void>
using CompResult = std::expected<T, error::EngineError>;

// A rectangle of canvas pixels, x0 <= x < x1 and y0 <= y < y1 (top-left origin).
struct PixelRect {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool operator==(const PixelRect&) const = default;
};

// The finished picture of a composite drawn without a target. Either `picture` holds all of it
// (linear light at the layer format), or, when `base` is set, the picture is the base frame's
// texels (a Rgba8Unorm view of an opaque frame that the bottom layer showed texel for texel,
// read as its stored sRGB-encoded bytes) except inside the `drawn` rectangles, where `picture`
// holds it. The rectangles are disjoint and cover whole 4x2 blocks.
struct Canvas {
  std::shared_ptr<platform::gpu::TextureView> picture;
  std::shared_ptr<platform::gpu::TextureView> base;
  std::vector<PixelRect> drawn;
};

class Compositor {
 public:
  virtual ~Compositor() = default;

  // Marks every layer slot as holding nothing, so that no slot counts as showing any source.
  // Called after each successful timeline load, when source keys may have been renumbered.
  virtual void clear_slots() = 0;

  // Stores a cube under its URL, replacing any older one. Atlases are rebuilt when next needed.
  virtual void insert_lut(const std::string& url, lut::CubeLut cube) = 0;

  // Puts a decoded frame into a slot (creating slots up to it): BadFrame "frame {}x{} but {}
  // pixel bytes" when its size and data disagree (the slot is then unchanged).
  virtual CompResult<> upload_layer(std::uint32_t slot, std::uint64_t source, std::uint64_t frame,
                                    const media::DecodedFrame& decoded);
  // The (source, frame) a slot holds; none for a slot that does not exist or holds nothing.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> slot_content(
      std::uint32_t slot) const;
  // Renders one output frame of `layers`, bottom first, into `target` at width x height. A null
  // target leaves the picture on the canvas (see canvas) without drawing it anywhere else.
  virtual CompResult<> composite(std::span<const LayerDesc> layers,
                                 const std::shared_ptr<platform::gpu::TextureView>& target,
                                 std::uint32_t width, std::uint32_t height,
                                 std::uint8_t present_mode);
  // The finished picture of the last composite or placeholder (see Canvas), valid until the
  // next one. A compositor without a canvas gives an empty one.
  virtual Canvas canvas() const { return {}; }
  // Draws the placeholder picture (no timeline loaded), fitted and centred, into `target`.
  virtual CompResult<> draw_placeholder(const std::shared_ptr<platform::gpu::TextureView>& target,
                                        std::uint32_t width, std::uint32_t height);

  // The layer's parameter block as floats: LayerUni (472 values), then one 516-value record per
  // resolved grade node (at most 8). `lut_ready` has one flag per entry of layer.lut_urls (the cube
  // is in this layer's atlas); missing flags count as not ready. Never fails.
  static std::vector<float> layer_uniform_bytes(const LayerDesc& layer,
                                                std::span<const bool> lut_ready, bool in_group,
                                                float src_w, float src_h, float canvas_w,
                                                float canvas_h);
};

}  // namespace dwelmor_engine::compositor
