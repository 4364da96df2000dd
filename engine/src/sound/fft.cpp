// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/sound/fft.hpp"

#include <bit>
#include <cmath>
#include <numbers>
#include <string>

#include "common/result.hpp"

namespace dwelmor_engine::voice {

// Panics unless size is a power of two of at least 2. It stores half a table of e^(-2πij/n) and
// each index's bit-reversed order: for n = 8, index 1 (001) maps to 4 (100).
Fft::Fft(std::size_t size) : n(size) {
  if (size < 2 || !std::has_single_bit(size))
    throw common::Panic("FFT size must be a power of two of at least 2: " + std::to_string(size));
  const int bits = std::countr_zero(size);
  twiddles.resize(size / 2);
  for (std::size_t j = 0; j < size / 2; ++j) {
    const double angle =
        -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(size);
    twiddles[j] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
  }
  reverse.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    std::uint32_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1U) << (bits - 1 - b);
    reverse[i] = r;
  }
}

// An in-place iterative radix-2 transform. The bit-reversal swaps happen once per pair. At a stage
// of width b, twiddle i is read at i * n / b in the full table. The inverse conjugates the
// twiddles and does not divide by n.
void Fft::run(std::span<C32> x, bool inverse) const {
  if (x.size() != n) throw common::Panic("FFT buffer of the wrong size");
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = reverse[i];
    if (i < j) std::swap(x[i], x[j]);
  }
  const float sign = inverse ? -1.0f : 1.0f;
  for (std::size_t b = 2; b <= n; b *= 2) {
    const std::size_t stride = n / b;
    const std::size_t half = b / 2;
    for (std::size_t q = 0; q < n; q += b) {
      for (std::size_t i = 0; i < half; ++i) {
        const C32 w{twiddles[i * stride].re, sign * twiddles[i * stride].im};
        const C32 u = x[q + i];
        const C32 t = x[q + i + half];
        const C32 v{t.re * w.re - t.im * w.im, t.re * w.im + t.im * w.re};
        x[q + i] = {u.re + v.re, u.im + v.im};
        x[q + i + half] = {u.re - v.re, u.im - v.im};
      }
    }
  }
}

// Built on the first call and shared afterwards; block plans use 8192 points.
const Fft& fft_frame::F() {
  static const Fft plan(2048);
  return plan;
}

const Fft& fft_block::F() {
  static const Fft plan(8192);
  return plan;
}

}  // namespace dwelmor_engine::voice
