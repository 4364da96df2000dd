// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The echo effect's number of repeats, shared by the mixer and the tail that keeps a clip in the
// mix after its end.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace dwelmor_engine::audio {

inline constexpr std::size_t kMaxEchoTaps = 24;

// Repeats of an echo with this feedback (clamped to 0..0.95): as many as it takes to fall 60 dB,
// at least 1 and at most 24; none when the feedback is not above 0.
inline std::size_t echo_taps(double feedback) {
  const double g = std::clamp(feedback, 0.0, 0.95);
  if (!(g > 0.0)) return 0;
  double k = std::ceil(-3.0 / std::log10(g));
  if (k == 0.0) k = 1.0;
  return static_cast<std::size_t>(std::min(k, static_cast<double>(kMaxEchoTaps)));
}

}  // namespace dwelmor_engine::audio
