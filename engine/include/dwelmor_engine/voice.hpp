// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Voice processing of clip sound. So far: the synthetic rooms of the reverb effect.
#pragma once

#include <cstdint>

namespace dwelmor_engine::voice {

// Parameters of a synthetic room at a given size (seconds unless stated).
struct RoomShape {
  double pre_delay = 0.0;        // silence before the tail and the reflections
  double decay = 0.0;            // 60 dB fall of the tail's low band
  double hf_ratio = 0.0;         // the high band decays in decay x hf_ratio
  std::uint64_t reflections = 0;  // early reflections
  double spread = 0.0;           // time over which the reflections are spread
  double attack = 0.0;           // fade-in time constant of the tail
  bool operator==(const RoomShape&) const = default;
};

// Room codes 0..5: room, bathroom, hall, church, stadium, plate (a larger code reads as plate).
// `size` is clamped to 0.5..2 and scales pre-delay, decay and spread.
RoomShape room_shape(std::uint8_t room, double size);

}  // namespace dwelmor_engine::voice
