// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Animation presets: a Video clip names a preset of the built-in library for its head ("in"), its
// tail ("out", the in animation played backwards) or its whole length ("loop", tiled), and these
// become keyframes of a neutral "transform" effect and of a "blur" effect, scaled to the frame
// size. Jitter tracks get pseudo-random keys seeded from the clip id, the same on every render.
//
//   clip = {"id": "c1", "src_out_frame": 100, ...,
//           "animation_in": {"preset": "fade", "duration_frames": 15}}
//   slot_effects(clip, Slot::in, 1920, 1080)
//     == [{"type": "transform", "opacity": {"keyframes": [(0, 0.0), (15, 1.0)]}, ...}]
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace framekiln::animation {

// One key of a preset track: time t in [0, 1] over the animation, value v in the target's units,
// and the ease of the segment that starts at it ("linear", "in", "out", "inOut" or "hold").
struct PresetKey {
  double t = 0.0;
  double v = 0.0;
  std::string ease = "linear";
};

// A key placed on a clip (clip-local timeline frame).
struct FlatKey {
  std::string ease;
  std::int64_t frame = 0;
  double value = 0.0;
};

enum class Slot { in, out, loop };

// The parsed preset library, built on the first call (thread-safe) and kept for the process.
// Throws common::Panic("animation-presets.json parses") when the built-in text is broken.
const nlohmann::json& presets();

// The effects of one slot of a clip: nothing, a transform, a blur, or a transform then a blur.
// Width and height scale positions and blur. The keys made are taken from `keys_left`; a slot that
// would need more fails before making any.
common::Result<std::vector<nlohmann::json>> slot_effects(const nlohmann::json& clip, Slot slot,
                                                         double width, double height,
                                                         std::size_t& keys_left);

// Keyframes (an array) from flat keys in frame order; a key at the same frame as the one before
// it replaces that key.
nlohmann::json to_keyframes(std::span<const FlatKey> keys);

// The keys played backwards, each segment keeping its (mirrored) ease.
std::vector<PresetKey> mirror_keys(std::span<const PresetKey> keys);

// The 32-bit djb2 hash that seeds a jitter track.
std::uint32_t jitter_seed(std::string_view text);

}  // namespace framekiln::animation
