// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Frame and byte arithmetic that clamps at the ends of u64 instead of wrapping (a wrapped clip end
// or byte total would pass checks it must fail).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace dwelmor_engine::detail {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// An integral double into u64: NaN and values not above 0 give 0, values from 2^64 up the maximum.
inline std::uint64_t to_u64_sat(double integral) {
  if (!(integral > 0.0)) return 0;
  if (integral >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(integral);
}

// Halves away from zero.
inline std::uint64_t round_sat(double x) { return to_u64_sat(std::round(x)); }
inline std::uint64_t ceil_sat(double x) { return to_u64_sat(std::ceil(x)); }

// Into 0..1 with NaN as 0, so that no state derived from it ever carries a NaN.
template <typename T>
T clamp01(T x) {
  return x > T(0) ? std::min(x, T(1)) : T(0);
}

// Division rounding towards minus infinity (b > 0): sample -1 lies in block -1, not block 0.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace dwelmor_engine::detail
