// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/sound/equaliser.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace dwelmor_engine::audio {

// Shelf filter with amplitude 10^(dB/40) and slope 1 (the sqrt2 term). s picks high or low. Every
// coefficient is divided by a0, so process can leave out the leading feedback term.
Biquad Biquad::shelf(bool high, double fs, double f0, double db) {
  const double a = std::pow(10.0, db / 40.0);
  const double w = 2.0 * std::numbers::pi * f0 / fs;
  const double alpha = std::sin(w) / 2.0 * std::numbers::sqrt2;
  const double s = high ? 1.0 : -1.0;
  const double cw = std::cos(w);
  const double k = 2.0 * std::sqrt(a) * alpha;
  const double a0 = (a + 1.0) - s * (a - 1.0) * cw + k;
  return {
      .b0 = a * ((a + 1.0) + s * (a - 1.0) * cw + k) / a0,
      .b1 = -2.0 * s * a * ((a - 1.0) + s * (a + 1.0) * cw) / a0,
      .b2 = a * ((a + 1.0) + s * (a - 1.0) * cw - k) / a0,
      .a1 = 2.0 * s * ((a - 1.0) - s * (a + 1.0) * cw) / a0,
      .a2 = ((a + 1.0) - s * (a - 1.0) * cw - k) / a0,
  };
}

// Peaking filter whose alpha is sin(w)/1.8, which is a Q of 0.9. In this form a1 equals b1.
Biquad Biquad::peak(double fs, double f0, double db) {
  const double a = std::pow(10.0, db / 40.0);
  const double w = 2.0 * std::numbers::pi * f0 / fs;
  const double alpha = std::sin(w) / 1.8;
  const double a0 = 1.0 + alpha / a;
  const double b1 = -2.0 * std::cos(w) / a0;
  return {.b0 = (1.0 + alpha * a) / a0,
          .b1 = b1,
          .b2 = (1.0 - alpha * a) / a0,
          .a1 = b1,
          .a2 = (1.0 - alpha / a) / a0};
}

// Does nothing when the inputs match the last call. Gains are clamped to ±24 dB for the filters,
// but the raw values are stored so the next comparison matches. A band within 0.01 dB of flat is
// bypassed. The corner frequencies are fixed at 200, 1000 and 4000 Hz.
void EqState::configure(double low, double mid, double high, double sample_rate) {
  if (computed && low == low_db && mid == mid_db && high == high_db && sample_rate == rate) return;
  computed = true;
  low_db = low;
  mid_db = mid;
  high_db = high;
  rate = sample_rate;
  const auto band = [](double db, auto make) {
    return Band{.active = std::fabs(db) >= 0.01, .c = make(std::clamp(db, -24.0, 24.0))};
  };
  bands[0] = band(low, [&](double g) { return Biquad::shelf(false, sample_rate, 200.0, g); });
  bands[1] = band(mid, [&](double g) { return Biquad::peak(sample_rate, 1000.0, g); });
  bands[2] = band(high, [&](double g) { return Biquad::shelf(true, sample_rate, 4000.0, g); });
}

// Runs the active bands in series, low then mid then high. Each band and channel keeps its own two
// input and two output samples (direct form I).
void EqState::process(double& l, double& r) {
  for (std::size_t b = 0; b < bands.size(); ++b) {
    if (!bands[b].active) continue;
    const Biquad& c = bands[b].c;
    for (std::size_t ch = 0; ch < 2; ++ch) {
      double& x = ch == 0 ? l : r;
      Memory& m = memory[b][ch];
      const double y = c.b0 * x + c.b1 * m.x1 + c.b2 * m.x2 - c.a1 * m.y1 - c.a2 * m.y2;
      m.x2 = m.x1;
      m.x1 = x;
      m.y2 = m.y1;
      m.y1 = y;
      x = y;
    }
  }
}

}  // namespace dwelmor_engine::audio
