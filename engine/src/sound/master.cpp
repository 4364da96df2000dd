// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <algorithm>
#include <cmath>

#include "dwelmor_engine/sound/mixer.hpp"

namespace dwelmor_engine::audio {

// Works on interleaved stereo pairs and keeps `envelope` between calls, so a peak near the end of
// one buffer still holds down the start of the next.
void MasterStage::process(std::span<float> mix, std::uint32_t rate) {
  constexpr double kCeiling = 0.966;
  constexpr double kReleaseSeconds = 0.12;
  // A rate of 0 is treated as 1, so the release exponent never divides by zero.
  const std::uint32_t r = rate <= 1 ? 1 : rate;
  if (r != release_rate) {
    // One-pole release coefficient. At 48000 Hz it is exp(-1/5760) ≈ 0.99983, a 0.12 s time
    // constant. It is recomputed only when the rate changes.
    release = std::exp(-1.0 / (r * kReleaseSeconds));
    release_rate = r;
  }
  // A trailing odd sample is left as it is.
  for (std::size_t i = 0; i + 1 < mix.size(); i += 2) {
    double l = mix[i];
    double rr = mix[i + 1];
    // Non-finite pairs are silenced and do not touch the envelope.
    if (!std::isfinite(l) || !std::isfinite(rr)) {
      mix[i] = 0.0f;
      mix[i + 1] = 0.0f;
      continue;
    }
    const double m = std::max(std::fabs(l), std::fabs(rr));
    // Instant attack: a louder peak is taken at once, and a quieter one is approached
    // exponentially.
    envelope = m > envelope ? m : m + release * (envelope - m);
    if (envelope > kCeiling) {
      // The gain applies only above the ceiling. For example, an envelope of 1.2 gives g ≈ 0.805.
      const double g = kCeiling / envelope;
      mix[i] = static_cast<float>(l * g);
      mix[i + 1] = static_cast<float>(rr * g);
    }
  }
}

}  // namespace dwelmor_engine::audio
