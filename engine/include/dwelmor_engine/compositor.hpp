// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What the engine asks of its GPU compositor. The compositor (device, queue, pipeline cache,
// layer slots, LUT table) implements this interface and is handed to the engine, which owns it
// from then on; tests hand in a double.
#pragma once

namespace dwelmor_engine::compositor {

class Compositor {
 public:
  virtual ~Compositor() = default;

  // Marks every layer slot as holding nothing, so that no slot counts as showing any source.
  // Called after each successful timeline load, when source keys may have been renumbered.
  virtual void clear_slots() = 0;
};

}  // namespace dwelmor_engine::compositor
