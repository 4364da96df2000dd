// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <algorithm>
#include <array>
#include <cmath>

#include "dwelmor_engine/sound/mixer.hpp"
#include "dwelmor_engine/sound/reverb.hpp"
#include "echo.hpp"
#include "saturating.hpp"

namespace dwelmor_engine::audio {

// Returns the longer of the echo and reverb tails, and only the first effect of each kind is used.
// For feedback 0.5 there are 10 taps, since ceil(-3 / log10 0.5) is 10. With delay_frames 4 the
// echo tail is then 40. The reverb tail is fps times pre-delay plus decay, capped at 5, plus one
// frame. An effect with no tail adds 0.
std::uint64_t audio_tail_frames(const std::vector<dwelmor_shared::Effect>& effects, double fps) {
  using detail::ceil_sat;
  std::uint64_t echo_tail = 0;
  for (const auto& e : effects) {
    const auto* echo = std::get_if<dwelmor_shared::EchoEffect>(&e.v);
    if (echo == nullptr) continue;
    if (const std::size_t taps = echo_taps(echo->feedback); taps > 0)
      echo_tail = ceil_sat(std::fmax(echo->delay_frames, 0.5) * static_cast<double>(taps));
    break;  // only the first echo counts, even without a tail
  }
  std::uint64_t reverb_tail = 0;
  for (const auto& e : effects) {
    const auto* reverb = std::get_if<dwelmor_shared::ReverbEffect>(&e.v);
    if (reverb == nullptr) continue;
    const voice::RoomShape shape =
        voice::room_shape(static_cast<std::uint8_t>(reverb->room), reverb->size);
    reverb_tail = detail::sat_add(ceil_sat(fps * std::fmin(shape.pre_delay + shape.decay, 5.0)), 1);
    break;
  }
  return std::max(echo_tail, reverb_tail);
}

}  // namespace dwelmor_engine::audio
