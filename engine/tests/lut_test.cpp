// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/compositor/lut.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using dwelmor_engine::lut::CubeLut;
using dwelmor_engine::lut::float_to_half;
using dwelmor_engine::lut::resample;

// `count` rows of an identity cube of edge `edge`, red fastest.
std::string identity_rows(std::uint32_t edge, std::size_t count = SIZE_MAX) {
  // Writes rows in cube order, red fastest, then green, then blue, each channel as index / (edge -
  // 1). It stops after `count` rows, so a small count gives a truncated table.
  std::string out;
  std::size_t written = 0;
  for (std::uint32_t b = 0; b < edge; ++b)
    for (std::uint32_t g = 0; g < edge; ++g)
      for (std::uint32_t r = 0; r < edge && written < count; ++r, ++written)
        out += std::to_string(float(r) / float(edge - 1)) + " " +
               std::to_string(float(g) / float(edge - 1)) + " " +
               std::to_string(float(b) / float(edge - 1)) + "\n";
  return out;
}

// Builds the same identity cube as floats, three per entry in the same order, for comparing with
// resample output.
std::vector<float> identity_values(std::uint32_t edge) {
  std::vector<float> v;
  for (std::uint32_t b = 0; b < edge; ++b)
    for (std::uint32_t g = 0; g < edge; ++g)
      for (std::uint32_t r = 0; r < edge; ++r)
        v.insert(v.end(), {float(r) / float(edge - 1), float(g) / float(edge - 1),
                           float(b) / float(edge - 1)});
  return v;
}

// Eight rows, 0.2 to 1.6 in every channel.
const std::string kEightRows =
    "0.2 0.2 0.2\n0.4 0.4 0.4\n0.6 0.6 0.6\n0.8 0.8 0.8\n"
    "1.0 1.0 1.0\n1.2 1.2 1.2\n1.4 1.4 1.4\n1.6 1.6 1.6\n";

// Every case must fail with exactly its message. Sizes 1, 130 and 4294967295, the largest 32-bit
// value, are out of range. 4294967298 overflows 32 bits and counts as not a number, as do decimals
// and any sign other than one leading plus. Rows need three floats in range, so 1e99 and -1e39 are
// refused, and unknown keywords, including a lowercase size, are read as bad rows. The value count
// is checked against edge cubed: 7 rows of edge 2 give 21 values, not 24.
TEST(CubeLutParse, RefusesWhatItCannotRead) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"LUT_3D_SIZE 130\n", "unreasonable LUT size 130"},
      {"LUT_3D_SIZE 1\n", "unreasonable LUT size 1"},
      {"LUT_3D_SIZE 4294967295\n", "unreasonable LUT size 4294967295"},
      {"LUT_3D_SIZE\n", "LUT_3D_SIZE missing value"},
      {"LUT_3D_SIZE   \r\n", "LUT_3D_SIZE missing value"},
      {"LUT_3D_SIZE two\n", "LUT_3D_SIZE not a number"},
      {"LUT_3D_SIZE -2\n", "LUT_3D_SIZE not a number"},
      {"LUT_3D_SIZE +\n", "LUT_3D_SIZE not a number"},
      {"LUT_3D_SIZE ++2\n", "LUT_3D_SIZE not a number"},
      {"LUT_3D_SIZE 2.0\n", "LUT_3D_SIZE not a number"},
      {"LUT_3D_SIZE 4294967298\n", "LUT_3D_SIZE not a number"},
      {"LUT_1D_SIZE 16\n", "1D LUTs are not supported (need a 3D .cube)"},
      {"LUT_3D_SIZE 2\n  0.5\t0.25  \n", "bad row: 0.5\t0.25"},
      {"LUT_3D_SIZE 2\n0 0 x\n", "bad row: 0 0 x"},
      {"LUT_3D_SIZE 2\n0 0 1e99\n", "bad row: 0 0 1e99"},
      {"LUT_3D_SIZE 2\n0 0 -1e39\n", "bad row: 0 0 -1e39"},
      {"LUT_3D_SIZE 2\n0 +-0.5 0\n", "bad row: 0 +-0.5 0"},
      {"LUT_3D_SIZE 2\n0 ++1 0\n", "bad row: 0 ++1 0"},
      {"LUT_3D_SIZE 2\n+ 0 0\n", "bad row: + 0 0"},
      {"LUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE 0 1\n", "bad row: LUT_3D_INPUT_RANGE 0 1"},
      {"lut_3d_size 2\n", "bad row: lut_3d_size 2"},
      {"", "no LUT_3D_SIZE in file"},
      {"# only a comment\n0 0 0\n", "no LUT_3D_SIZE in file"},
      {"LUT_3D_SIZE 2\n" + identity_rows(2, 7), "row count mismatch: got 21 values, expected 24"},
      {"LUT_3D_SIZE 2\n" + identity_rows(2) + "1 1 1\n",
       "row count mismatch: got 27 values, expected 24"},
  };
  for (const auto& c : cases) {
    const auto cube = CubeLut::parse(c.text);
    ASSERT_FALSE(cube.has_value()) << c.text;
    // The reported row is trimmed at both ends but keeps inner tabs, as the "0.5\t0.25" case
    // shows.
    EXPECT_EQ(cube.error(), c.error) << c.text;
  }
}

// Every one of these differently shaped files must give edge 2 and the eight rows scaled by their
// domain. Size and domain lines may come in either order, rows may come before the size, and the
// last size line wins. Tokens past three per row are ignored, and comments, a title, CRLF, blank
// lines, tabs and a missing final newline are all skipped.
TEST(CubeLutParse, ReadsSizesRowsAndDomains) {
  const std::vector<float> eight = {0.2f, 0.2f, 0.2f, 0.4f, 0.4f, 0.4f, 0.6f, 0.6f,
                                    0.6f, 0.8f, 0.8f, 0.8f, 1.0f, 1.0f, 1.0f, 1.2f,
                                    1.2f, 1.2f, 1.4f, 1.4f, 1.4f, 1.6f, 1.6f, 1.6f};
  // These are the expected values after per-channel domain scaling. A maximum of 2 gives a factor
  // of 0.5, and an unreadable token keeps its default, so "1 x 4" scales only blue, by 1 / 4.
  auto scaled = [&](float r, float g, float b) {
    std::vector<float> v = eight;
    for (std::size_t i = 0; i < v.size(); i += 3) v[i] *= r, v[i + 1] *= g, v[i + 2] *= b;
    return v;
  };
  const struct {
    const char* name;
    std::string text;
    std::vector<float> values;
  } cases[] = {
      {"plain", "LUT_3D_SIZE 2\n" + kEightRows, eight},
      {"explicit unit domain", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\nLUT_3D_SIZE 2\n" + kEightRows,
       eight},
      {"domain max 2 halves", "LUT_3D_SIZE 2\nDOMAIN_MAX 2 2 2\n" + kEightRows,
       scaled(0.5f, 0.5f, 0.5f)},
      // Missing domain tokens keep their defaults, so only red is rescaled.
      {"one domain token", "LUT_3D_SIZE 2\nDOMAIN_MAX 2\n" + kEightRows, scaled(0.5f, 1, 1)},
      {"unreadable domain token", "LUT_3D_SIZE 2\nDOMAIN_MAX 1 x 4\n" + kEightRows,
       scaled(1, 1, 0.25f)},
      {"comments, title, CRLF, blanks, tabs",
       "# made by hand\r\nTITLE \"warm look\"\r\n\r\n   \r\n\tLUT_3D_SIZE\t2\r\n"
       "  # indented comment\r\n0.2 0.2 0.2\r\n0.4 0.4 0.4\r\n0.6 0.6 0.6\r\n0.8 0.8 0.8\r\n"
       "1.0 1.0 1.0\r\n1.2 1.2 1.2\r\n1.4 1.4 1.4\r\n1.6 1.6 1.6",
       eight},
      {"rows before the size", kEightRows + "LUT_3D_SIZE 2\n", eight},
      {"a later size line wins", "LUT_3D_SIZE 3\n" + kEightRows + "LUT_3D_SIZE +2\n", eight},
      {"extra row tokens",
       "LUT_3D_SIZE 2\n" + std::string("0.2 0.2 0.2 extra 9\n") +
           kEightRows.substr(kEightRows.find('\n') + 1),
       eight},
  };
  for (const auto& c : cases) {
    const auto cube = CubeLut::parse(c.text);
    ASSERT_TRUE(cube.has_value()) << c.name << ": " << cube.error();
    // Edge is 2 in every case, including the one whose first size line says 3.
    EXPECT_EQ(cube->edge, 2u) << c.name;
    ASSERT_EQ(cube->values.size(), c.values.size()) << c.name;
    for (std::size_t i = 0; i < c.values.size(); ++i)
      EXPECT_FLOAT_EQ(cube->values[i], c.values[i]) << c.name << " value " << i;
  }
}

// Numbers as other tools write them: a leading plus, and exponents too small for a float, which
// read as a zero of their sign.
TEST(CubeLutParse, ReadsSignedAndUnderflowingNumbers) {
  // Underflowing exponents must give a zero of their sign rather than an error, while 1e-40, a
  // subnormal float, keeps its value.
  const struct {
    const char* token;
    float value;
  } cases[] = {
      {"+0.5", 0.5f},   {"+1", 1.0f},       {"1e-50", 0.0f},     {"-1e-50", -0.0f},
      {"1e-400", 0.0f}, {"+2.5e-60", 0.0f}, {"0.000e-99", 0.0f}, {"1e-40", 1e-40f},
      {"1E+0", 1.0f},   {"-0.25", -0.25f},
  };
  for (const auto& c : cases) {
    const std::string row = std::string(c.token) + " 0 0\n";
    std::string text = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i) text += row;
    const auto cube = CubeLut::parse(text);
    ASSERT_TRUE(cube) << c.token << ": " << cube.error();
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of zero is checked separately with
    // signbit.
    EXPECT_EQ(cube->values[0], c.value) << c.token;
    EXPECT_EQ(std::signbit(cube->values[0]), std::signbit(c.value)) << c.token;
  }
  // A leading plus is accepted in domain tokens too, so 0.2 / 2 = 0.1.
  const auto domain = CubeLut::parse("DOMAIN_MAX +2 +2 +2\nLUT_3D_SIZE 2\n" + kEightRows);
  ASSERT_TRUE(domain) << domain.error();
  EXPECT_FLOAT_EQ(domain->values[0], 0.1f);
}

TEST(CubeLutParse, DomainMinimumShiftsBeforeScaling) {
  // Only red has a domain of -1 to 1, so red maps through (v + 1) / 2 while green and blue stay as
  // they are.
  const auto cube =
      CubeLut::parse("DOMAIN_MIN -1 0 0\nDOMAIN_MAX 1 1 1\nLUT_3D_SIZE 2\n" + identity_rows(2));
  ASSERT_TRUE(cube) << cube.error();
  EXPECT_FLOAT_EQ(cube->values[0], 0.5f);  // (0 - -1) / 2
  EXPECT_FLOAT_EQ(cube->values[3], 1.0f);  // (1 - -1) / 2
  EXPECT_FLOAT_EQ(cube->values[5], 0.0f);  // blue untouched
}

TEST(CubeLutParse, ReadsALargeSignedSize) {
  const auto cube = CubeLut::parse("LUT_3D_SIZE +17\n" + identity_rows(17));
  ASSERT_TRUE(cube) << cube.error();
  EXPECT_EQ(cube->edge, 17u);
  EXPECT_EQ(cube->values.size(), 17u * 17u * 17u * 3u);
  // Entry (16, 16, 16) is index 16 + 17 * 16 + 289 * 16 = 4912, the last of 4913. Its green
  // channel, at 3 * 4912 + 1, is 1.
  EXPECT_FLOAT_EQ(cube->values[3 * (16 + 17 * 16 + 17 * 17 * 16) + 1], 1.0f);
}

TEST(CubeResample, TwoToThreeGivesTheMidpoints) {
  // A cube whose entries count up, so every neighbour shows.
  std::vector<float> v;
  // Entry i holds i, 10i and 100i, one scale per channel.
  for (int i = 0; i < 8; ++i) v.insert(v.end(), {float(i), float(i * 10), float(i * 100)});
  const auto out = resample(v, 2, 3);
  ASSERT_EQ(out.size(), 27u * 3u);
  // Entry (r, g, b) of the source is index r + 2g + 4b, so a midpoint averages the corners.
  auto expect = [&](int r2, int g2, int b2) {  // coordinates in half steps, 0..2
    // The entries are linear in r, g and b, so interpolating at half-step coordinates gives 0.5 r2
    // + g2 + 2 b2. For example, the centre (1, 1, 1) gives 3.5, the mean of entries 0 to 7.
    return 0.5f * float(r2) + 1.0f * float(g2) + 2.0f * float(b2);
  };
  for (int b = 0; b < 3; ++b)
    for (int g = 0; g < 3; ++g)
      for (int r = 0; r < 3; ++r) {
        // The output index is r + 3g + 9b, red fastest like the input.
        const std::size_t at = std::size_t(r + 3 * g + 9 * b) * 3;
        EXPECT_FLOAT_EQ(out[at], expect(r, g, b)) << r << g << b;
        EXPECT_FLOAT_EQ(out[at + 1], 10.0f * expect(r, g, b)) << r << g << b;
        EXPECT_FLOAT_EQ(out[at + 2], 100.0f * expect(r, g, b)) << r << g << b;
      }
}

// Resampling an identity cube must give an identity cube within 1e-6, whether going up, going
// down, starting from 129 or keeping the same edge.
TEST(CubeResample, AnIdentityCubeStaysIdentityBothWays) {
  for (auto [from, to] :
       {std::pair{17u, 33u}, std::pair{33u, 17u}, std::pair{129u, 65u}, std::pair{5u, 5u}}) {
    const auto out = resample(identity_values(from), from, to);
    const auto want = identity_values(to);
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(out[i], want[i], 1e-6) << from << " -> " << to << " at " << i;
  }
}

// The expected results are IEEE half-precision bit patterns, rounded to nearest with ties to even.
// 65504 is the largest finite half; 65519 still rounds down to it, while 65520, halfway to the
// next step, rounds to infinity. Below 2^-14 subnormals count in units of 2^-24, so 2^-25 is half
// a unit and ties to zero, and 3 * 2^-25 is 1.5 units and ties to 2.
TEST(FloatToHalf, RoundsToTheNearestHalf) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    std::uint16_t bits;
  } cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3c00},
      {0.5f, 0x3800},
      {-2.0f, 0xc000},
      {1.0f / 3.0f, 0x3555},                       // 0.33325195 is nearer than 0.33349609
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},      // a tie goes to the even mantissa
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},  // this tie rounds up to even
      {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},
      {65520.0f, 0x7c00},
      {inf, 0x7c00},
      {-inf, 0xfc00},
      {std::ldexp(1.0f, -14), 0x0400},                          // smallest normal
      {std::ldexp(1.0f, -14) - std::ldexp(1.0f, -25), 0x0400},  // rounds up into the normals
      {std::ldexp(1.0f, -24), 0x0001},                          // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},                          // tie to even zero
      {std::ldexp(1.5f, -25), 0x0001},
      {std::ldexp(3.0f, -25), 0x0002},  // 1.5 units: tie to even 2
      {std::ldexp(1.0f, -30), 0x0000},
  };
  for (const auto& c : cases) EXPECT_EQ(float_to_half(c.value), c.bits) << c.value;
  // NaN is checked only for an all-ones exponent and a nonzero mantissa, leaving its sign and
  // payload open.
  const std::uint16_t nan = float_to_half(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x03ff, 0);
}

}  // namespace
