// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The look-ahead peak limiter of a loudness-normalised mixdown (48 kHz stereo): every frame
// comes out 240 frames (5 ms) late, scaled by a gain that has already come down far enough for
// the loudest frame of the coming 5 ms, and recovers with a 120 ms release.
//
//   master::Limiter limiter;
//   for (auto [l, r] : frames)
//     if (auto out = limiter.process(l, r)) emit(out->l, out->r);
//   // then 240 frames of look-ahead (the mix past the end) to push the last frames out.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace framekiln::master {

class Limiter {
 public:
  static constexpr std::uint64_t kLookAhead = 240;
  static constexpr float kCeiling = 0.84139514f;     // about -1.5 dBFS
  static constexpr double kRelease = 0.00017359604;  // 1 - e^(-1 / (0.12 s × 48000))

  struct Frame {
    float l = 0.0f;
    float r = 0.0f;
  };

  // Takes the next frame; gives back the frame 240 frames earlier, limited, once there is one.
  std::optional<Frame> process(float l, float r);

  double gain() const { return gain_; }
  double min_gain() const { return min_gain_; }

 private:
  static constexpr std::size_t kRing = kLookAhead + 1;

  // (frame index, needed gain), the gains increasing from front to back: the front is the
  // smallest gain needed within the look-ahead window.
  std::deque<std::pair<std::uint64_t, double>> queue_;
  // The last 241 window minima and their sum: the gain curve is their moving average, so it
  // reaches each minimum smoothly and exactly when that frame leaves the delay line.
  std::array<double, kRing> ring_ = filled_ring();
  std::size_t ring_pos_ = 0;
  double ring_sum_ = static_cast<double>(kRing);
  double gain_ = 1.0;
  double min_gain_ = 1.0;
  std::array<Frame, kLookAhead + 1> delay_{};
  std::uint64_t frame_ = 0;

  static std::array<double, kRing> filled_ring() {
    std::array<double, kRing> a;
    a.fill(1.0);
    return a;
  }
};

}  // namespace framekiln::master
