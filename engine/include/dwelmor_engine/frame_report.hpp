// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What Engine::render_at drew: per layer, whether its own frame, a held earlier frame, nothing,
// a transition with both sides or only one side. The frame pipeline warns about held and
// missing frames.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace dwelmor_engine {

struct SideFrame {
  std::uint64_t source = 0;
  std::uint64_t frame = 0;
  bool operator==(const SideFrame&) const = default;
};

// Numeric tags (1 is not used): Shown 0, Held 2, Missing 3, Transition 4, OneSide 5.
struct LayerReport {
  struct Shown {  // drawn from its own frame (an adjustment layer reports frame 0)
    std::uint64_t source = 0, frame = 0;
    bool operator==(const Shown&) const = default;
  };
  struct Held {  // the wanted frame was not cached: the slot's earlier frame was drawn
    std::uint64_t source = 0, frame = 0;
    bool operator==(const Held&) const = default;
  };
  struct Missing {  // nothing could be drawn; frame is the wanted one
    std::uint64_t source = 0, frame = 0;
    bool operator==(const Missing&) const = default;
  };
  struct Transition {  // both sides drawn
    bool exact = true;
    float progress = 0.0f;
    SideFrame a, b;
    bool operator==(const Transition&) const = default;
  };
  struct OneSide {  // a transition drawn from the one side it had
    std::uint64_t source = 0, frame = 0;
    bool operator==(const OneSide&) const = default;
  };
  std::variant<Shown, Held, Missing, Transition, OneSide> value;

  std::uint8_t tag() const {
    static constexpr std::uint8_t kTags[] = {0, 2, 3, 4, 5};
    return kTags[value.index()];
  }
  bool operator==(const LayerReport&) const = default;
};

struct FrameReport {
  struct Placeholder {  // no timeline is loaded
    bool operator==(const Placeholder&) const = default;
  };
  struct NoLayers {  // nothing shows at this frame: the canvas was cleared
    bool operator==(const NoLayers&) const = default;
  };
  struct Layers {  // one report per layer handled, in layer order
    std::vector<LayerReport> reports;
    bool operator==(const Layers&) const = default;
  };
  std::variant<Placeholder, NoLayers, Layers> value;
  bool operator==(const FrameReport&) const = default;
};

}  // namespace dwelmor_engine
