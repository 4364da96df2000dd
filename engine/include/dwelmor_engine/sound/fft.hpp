// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The FFT of the sound side: an unscaled radix-2 plan, the two process-wide plans of the voice
// chain and the reverb, and the split of a transform that carried left and right together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace dwelmor_engine::voice {

struct C32 {
  float re = 0.0f;
  float im = 0.0f;
};

// Unscaled radix-2 FFT plan: forward kernel e^(-2 pi i jk/n), inverse its conjugate.
struct Fft {
  std::vector<C32> twiddles;           // n/2 values: e^(-2 pi i j/n)
  std::vector<std::uint32_t> reverse;  // bit reversal over log2 n bits
  std::size_t n = 0;

  // n must be a power of two of at least 2.
  explicit Fft(std::size_t size);
  // Transforms x (n values) in place.
  void run(std::span<C32> x, bool inverse) const;
};

// Process-wide plans, built once by whichever thread needs them first.
namespace fft_frame {
const Fft& F();  // 2048 points: the voice chain's frames
}  // namespace fft_frame
namespace fft_block {
const Fft& F();  // 8192 points: the reverb's blocks
}  // namespace fft_block

// The left and right spectra at bin b of a transform that carried left in the real part and right
// in the imaginary part.
inline std::pair<C32, C32> split_bin(std::span<const C32> z, std::size_t b) {
  const C32 x = z[b];
  const C32 y = z[(z.size() - b) % z.size()];
  return {{(x.re + y.re) / 2.0f, (x.im - y.im) / 2.0f},
          {(x.im + y.im) / 2.0f, -(x.re - y.re) / 2.0f}};
}

}  // namespace dwelmor_engine::voice
