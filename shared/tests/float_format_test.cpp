// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dwelmor_shared/float_format.hpp"

namespace {

using dwelmor_shared::format_f32;
using dwelmor_shared::format_f64;

// format_f64 writes the shortest digits that read back as the same double, adding ".0" to whole
// numbers. In this table, values from 1e-5 up to 9.5e15 are plain decimals and the rest use an
// exponent, with a "+" only when it is positive. So 1e-5 gives 0.00001, 9.99e-6 gives 9.99e-6 and
// 1e16 gives 1e+16; NaN and both infinities give null.
TEST(FloatFormat, SixtyFourBitTable) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {10.0, "10.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456.789, "123456.789"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9.5e15, "9500000000000000.0"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {-1e16, "-1e+16"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {4.9406564584124654e-324, "5e-324"},
      {1e-300, "1e-300"},
      {3.141592653589793, "3.141592653589793"},
      {2.718281828459045, "2.718281828459045"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.000123, "0.000123"},
      {29.97, "29.97"},
      {23.976023976023978, "23.976023976023978"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Literals are rounded before the call. 9007199254740993.0 is already 9007199254740992, and
    // widening 0.1f exposes its float error as 0.10000000149011612.
    EXPECT_EQ(format_f64(c.in), c.want);
  }
}

// format_f32 uses the same layout with digits chosen for the float, so 0.1f writes 0.1. Here 1e-6f
// stays plain while 1e-7f takes an exponent, and 1e12f stays plain while 1e13f becomes 1e+13. The
// literal 16777217.0f already rounds to 16777216.
TEST(FloatFormat, ThirtyTwoBitTable) {
  const struct {
    float in;
    const char* want;
  } cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {0.2f, "0.2"},
      {1.1f, "1.1"},
      {16777216.0f, "16777216.0"},
      {16777217.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.17549435e-38f, "1.1754944e-38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_f32(c.in), c.want);
  }
}

}  // namespace
