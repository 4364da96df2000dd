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
  // The finished picture of the last composite or placeholder, in linear light at the
  // compositor's layer format (what the present pass reads), valid until the next one. A
  // compositor without a canvas gives none.
  virtual std::shared_ptr<platform::gpu::TextureView> canvas() const { return nullptr; }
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
