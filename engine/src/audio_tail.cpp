// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <algorithm>
#include <array>
#include <cmath>

#include "dwelmor_engine/audio.hpp"
#include "dwelmor_engine/voice.hpp"
#include "saturating.hpp"

namespace dwelmor_engine {
namespace voice {

// Out-of-range room indexes fall back to the last preset. Only pre_delay, decay and spread scale
// with size; the other fields keep the preset's values. Example: room 9 with size 3 gives the last
// preset with decay 1.7 * 2.0 = 3.4.
RoomShape room_shape(std::uint8_t room, double size) {
  static constexpr std::array<RoomShape, 6> kRooms = {{
      {0.004, 0.5, 0.55, 8, 0.025, 0.006},   // room
      {0.002, 1.1, 0.85, 12, 0.015, 0.003},  // bathroom
      {0.018, 2.2, 0.5, 10, 0.06, 0.02},     // hall
      {0.03, 4.0, 0.4, 10, 0.09, 0.04},      // church
      {0.07, 3.0, 0.35, 6, 0.15, 0.05},      // stadium
      {0.0, 1.7, 0.75, 0, 0.0, 0.002},       // plate
  }};
  const double s = std::clamp(size, 0.5, 2.0);  // NaN stays NaN, as the maths downstream expects
  RoomShape shape = kRooms[std::min<std::size_t>(room, kRooms.size() - 1)];
  shape.pre_delay *= s;
  shape.decay *= s;
  shape.spread *= s;
  return shape;
}

}  // namespace voice

namespace audio {

std::uint64_t audio_tail_frames(const std::vector<dwelmor_shared::Effect>& effects, double fps) {
  using detail::ceil_sat;
  std::uint64_t echo_tail = 0;
  for (const auto& e : effects) {
    const auto* echo = std::get_if<dwelmor_shared::EchoEffect>(&e.v);
    if (echo == nullptr) continue;
    const double feedback = std::clamp(echo->feedback, 0.0, 0.95);
    if (feedback > 0.0) {
      // Counts the repeats until the echo falls by 60 dB, i.e. until feedback^taps reaches 10^-3.
      // Example: feedback 0.5 gives -3 / -0.301 = 9.97, rounded up to 10 taps; feedback 0.95 would
      // need 135 and is capped at 24 below.
      double taps = std::ceil(-3.0 / std::log10(feedback));
      if (taps == 0.0) taps = 1.0;
      taps = std::min(taps, 24.0);
      // A zero or negative delay is floored at half a frame, so a first echo with feedback still
      // yields a tail. Example: 10 taps at 3.2 frames gives 32 frames.
      echo_tail = ceil_sat(std::fmax(echo->delay_frames, 0.5) * taps);
    }
    break;  // only the first echo counts, even without a tail
  }
  std::uint64_t reverb_tail = 0;
  for (const auto& e : effects) {
    const auto* reverb = std::get_if<dwelmor_shared::ReverbEffect>(&e.v);
    if (reverb == nullptr) continue;
    const voice::RoomShape shape =
        voice::room_shape(static_cast<std::uint8_t>(reverb->room), reverb->size);
    // Pre-delay plus decay, capped at 5 s, in frames plus one. Example: preset 2 at size 1 and 30
    // fps gives 2.218 s * 30 = 66.54, rounded up to 67, plus 1 = 68.
    reverb_tail = detail::sat_add(ceil_sat(fps * std::fmin(shape.pre_delay + shape.decay, 5.0)), 1);
    break;
  }
  return std::max(echo_tail, reverb_tail);
}

}  // namespace audio
}  // namespace dwelmor_engine
