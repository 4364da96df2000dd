// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// How alike two decoded pictures are, for tests that compare an export with stills or with
// another export.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>

namespace framekiln::testing {

// PSNR over R, G and B of two RGBA pictures of one size (99 when equal, 0 when the sizes differ).
inline double psnr(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    sum += d * d;
    ++n;
  }
  const double mse = sum / static_cast<double>(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace framekiln::testing
