// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What the engine asks of its GPU compositor. The compositor (device, queue, pipeline cache,
// layer slots, LUT table) implements this interface and is handed to the engine, which owns it
// from then on; tests hand in a double.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "dwelmor_engine/layer_desc.hpp"
#include "dwelmor_engine/lut.hpp"

namespace dwelmor_engine::compositor {

class Compositor {
 public:
  virtual ~Compositor() = default;

  // Marks every layer slot as holding nothing, so that no slot counts as showing any source.
  // Called after each successful timeline load, when source keys may have been renumbered.
  virtual void clear_slots() = 0;

  // Stores a cube under its URL, replacing any older one. Atlases are rebuilt when next needed.
  virtual void insert_lut(const std::string& url, lut::CubeLut cube) = 0;

  // The layer's parameter block as floats: LayerUni (472 values), then one 516-value record per
  // resolved grade node (at most 8). `lut_ready` has one flag per entry of layer.lut_urls (the cube
  // is in this layer's atlas); missing flags count as not ready. Never fails.
  static std::vector<float> layer_uniform_bytes(const LayerDesc& layer,
                                                std::span<const bool> lut_ready, bool in_group,
                                                float src_w, float src_h, float canvas_w,
                                                float canvas_h);
};

}  // namespace dwelmor_engine::compositor
