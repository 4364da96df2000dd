// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The effect list of a clip: a tagged union of parameter records, tagged in JSON by "type".
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "dwelmor_shared/property.hpp"

namespace dwelmor_shared {

struct TransformEffect {
  Property position_x = Property::constant(0.0);
  Property position_y = Property::constant(0.0);
  Property scale = Property::constant(1.0);
  Property scale_x = Property::constant(1.0);
  Property scale_y = Property::constant(1.0);
  Property rotation = Property::constant(0.0);
  Property anchor_x = Property::constant(0.0);
  Property anchor_y = Property::constant(0.0);
  Property opacity = Property::constant(1.0);
  bool operator==(const TransformEffect&) const = default;
};

struct VolumeEffect {
  Property volume = Property::constant(1.0);
  bool operator==(const VolumeEffect&) const = default;
};

struct BlurEffect {
  Property radius = Property::constant(0.0);
  bool operator==(const BlurEffect&) const = default;
};

// The variant index is the tag's position in the tag table (effect_tag()).
using EffectVariant = std::variant<TransformEffect, VolumeEffect, BlurEffect>;

struct Effect {
  EffectVariant v;
  bool operator==(const Effect&) const = default;
};

// The JSON tag of variant index i.
std::string_view effect_tag(std::size_t index);

}  // namespace dwelmor_shared
