// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/encode/master.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace framekiln::master {

std::optional<Limiter::Frame> Limiter::process(float l, float r) {
  const std::uint64_t d = frame_++;

  const double peak =
      std::max(std::fabs(static_cast<double>(l)), std::fabs(static_cast<double>(r)));
  // Gain that brings this frame's louder channel down to kCeiling. For example, a peak of twice
  // kCeiling gives 0.5, and a peak at or below kCeiling gives 1.0.
  const double needed = peak > kCeiling ? kCeiling / peak : 1.0;
  while (!queue_.empty() && queue_.back().second >= needed) queue_.pop_back();
  // Entries needing as much or more gain are popped first, so the queue's needed values rise from
  // front to back and the front holds the window's minimum.
  queue_.emplace_back(d, needed);
  while (queue_.front().first + kLookAhead < d) queue_.pop_front();
  // Smallest gain needed over frames d-kLookAhead through d.
  const double window_min = queue_.front().second;

  // Running sum over the last kRing window minima: the oldest is swapped for the newest.
  ring_sum_ += window_min - ring_[ring_pos_];
  ring_[ring_pos_] = window_min;
  ring_pos_ = (ring_pos_ + 1) % kRing;
  // The running sum drifts by rounding; start it afresh now and then.
  if ((d & 0xFFFF) == 0) ring_sum_ = std::accumulate(ring_.begin(), ring_.end(), 0.0);

  const double mean = std::min(ring_sum_ / static_cast<double>(kRing), 1.0);
  // A drop in the mean is taken at once, while a rise eases back by kRelease per frame.
  if (mean < gain_) {
    gain_ = mean;
  } else {
    gain_ += kRelease * (mean - gain_);
  }
  min_gain_ = std::min(min_gain_, gain_);

  delay_[d % delay_.size()] = Frame{l, r};
  // Output lags input by kLookAhead frames, so the first kLookAhead calls return nothing.
  if (d < kLookAhead) return std::nullopt;
  const Frame& out = delay_[(d - kLookAhead) % delay_.size()];
  return Frame{static_cast<float>(out.l * gain_), static_cast<float>(out.r * gain_)};
}

}  // namespace framekiln::master
