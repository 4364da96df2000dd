// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The three-band equaliser of an audio clip: biquad coefficients and per-channel filter memory.
#pragma once

#include <array>

namespace dwelmor_engine::audio {

// Biquad coefficients with a0 normalised to 1. The default passes the signal unchanged.
struct Biquad {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;

  // Shelving filter with slope 1: the low shelf moves everything below `f0`, the high shelf
  // everything above it, by `db`.
  static Biquad shelf(bool high, double fs, double f0, double db);
  // Peaking filter at `f0` with Q 0.9.
  static Biquad peak(double fs, double f0, double db);
  bool operator==(const Biquad&) const = default;
};

// The three-band equaliser of one audio clip: cached parameters, coefficients and filter memory.
struct EqState {
  struct Band {
    bool active = false;
    Biquad c;
  };
  // Per band and channel (left, right): the last two inputs and outputs.
  struct Memory {
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
  };
  // The coefficients are valid for exactly these parameters.
  bool computed = false;
  double low_db = 0.0;
  double mid_db = 0.0;
  double high_db = 0.0;
  double rate = 0.0;
  std::array<Band, 3> bands;  // low shelf, peak, high shelf
  std::array<std::array<Memory, 2>, 3> memory{};

  // Recomputes the bands unless they are already valid for these parameters; memory is kept.
  void configure(double low, double mid, double high, double sample_rate);
  bool any_active() const { return bands[0].active || bands[1].active || bands[2].active; }
  // Runs one stereo sample through the active bands, low to high, direct form I.
  void process(double& l, double& r);
  void clear_memory() { memory = {}; }
};

}  // namespace dwelmor_engine::audio
