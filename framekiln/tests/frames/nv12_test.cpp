// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// NV12 on the GPU against a CPU reference of the BT.709 limited-range formulas.
#include "framekiln/frames/nv12.hpp"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>

#include "support/gpu_fixture.hpp"

namespace framekiln::nv12 {
namespace {

using Mode = platform::gpu::testing::PatternPainter::Mode;

struct Rgb {
  float r, g, b;
};

// A stored byte as the shader loads it. lavapipe computes n * (1/255), not n / 255; the two
// differ in the last bit for some n, which decides .5 ties.
float unorm(std::uint8_t n) { return static_cast<float>(n) * (1.0f / 255.0f); }

float luma(Rgb c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

// Round half to even (the default rounding mode), clamp to a byte.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::nearbyint(v), 0.0f, 255.0f)); }

std::uint8_t y_byte(Rgb c) { return to_byte(16.0f + 219.0f * luma(c)); }
std::uint8_t u_byte(Rgb c) { return to_byte(128.0f + 224.0f * ((c.b - luma(c)) / 1.8556f)); }
std::uint8_t v_byte(Rgb c) { return to_byte(128.0f + 224.0f * ((c.r - luma(c)) / 1.5748f)); }

// NV12 of a packed RGBA frame by the formulas: luma per pixel, chroma of each 2x2 block's average.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
    return Rgb{unorm(p[0]), unorm(p[1]), unorm(p[2])};
  };
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{w} * h * 3 / 2);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) out.push_back(y_byte(at(x, y)));
  }
  for (std::uint32_t y = 0; y < h; y += 2) {
    for (std::uint32_t x = 0; x < w; x += 2) {
      const Rgb a = at(x, y), b = at(x + 1, y), c = at(x, y + 1), d = at(x + 1, y + 1);
      const Rgb sum{a.r + b.r + c.r + d.r, a.g + b.g + c.g + d.g, a.b + b.b + c.b + d.b};
      const Rgb average{sum.r * 0.25f, sum.g * 0.25f, sum.b * 0.25f};
      out.push_back(u_byte(average));
      out.push_back(v_byte(average));
    }
  }
  return out;
}

TEST(Nv12Reference, GivesTheBt709LimitedRangeNumbers) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  const struct {
    const char* name;
    Rgb c;
    int y, u, v;  // y -1: not checked
  } cases[] = {
      {"black", {0, 0, 0}, 16, 128, 128},
      {"white", {1, 1, 1}, 235, 128, 128},
      {"red", {1, 0, 0}, 63, 102, 240},
      {"mid grey (a black and white 2x2 block)", {0.5f, 0.5f, 0.5f}, -1, 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.y >= 0) {
      EXPECT_EQ(y_byte(c.c), c.y);
    }
    EXPECT_EQ(u_byte(c.c), c.u);
    EXPECT_EQ(v_byte(c.c), c.v);
  }
}

class Nv12OnGpu : public framekiln::testing::WorkerGpuTest {
 protected:
  // Paints `frames` pictures and reads them back as NV12 through the ring; `through_storage`
  // takes a GPU device's road (the pass packs into the storage buffer, a copy fills the slot).
  void expect_reference(std::uint32_t w, std::uint32_t h, Mode mode, std::uint32_t first_value,
                        int frames, bool through_storage = false) {
    auto t = target(w, h);
    ASSERT_TRUE(t.nv12.has_value());
    if (through_storage) t.nv12->into_slots = false;
    for (int f = 0; f < frames; ++f) {
      paint(t, mode, first_value + f);
      t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, f, true);
    }
    for (int f = 0; f < frames; ++f) {
      std::vector<std::uint8_t> nv12;
      ASSERT_EQ(t.finish_readback(*gpu_.device, nv12), static_cast<std::uint64_t>(f));
      const auto want = reference(expected_rgba(mode, first_value + f, w, h), w, h);
      ASSERT_EQ(nv12.size(), want.size());
      std::size_t mismatches = 0, first = 0;
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (nv12[i] != want[i] && mismatches++ == 0) first = i;
      }
      EXPECT_EQ(mismatches, 0u) << "frame " << f << ": first at byte " << first << " (" << int(nv12[first])
                                << " != " << int(want[first]) << ")";
    }
  }
};

TEST_F(Nv12OnGpu, SolidColoursAndAChequerGiveTheDocumentedBytes) {
  const struct {
    const char* name;
    Mode mode;
    std::uint32_t value;  // R in the low byte
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"black", Mode::Solid, 0xff000000u, {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,  //
                                           128, 128, 128, 128, 128, 128, 128, 128}},
      {"white", Mode::Solid, 0xffffffffu, {235, 235, 235, 235, 235, 235, 235, 235, 235, 235, 235, 235, 235, 235, 235,
                                           235, 128, 128, 128, 128, 128, 128, 128, 128}},
      {"red", Mode::Solid, 0xff0000ffu, {63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63,  //
                                         102, 240, 102, 240, 102, 240, 102, 240}},
      {"white and black chequer", Mode::Checker, 0xffffffffu,
       {235, 16, 235, 16, 235, 16, 235, 16, 16, 235, 16, 235, 16, 235, 16, 235,  //
        128, 128, 128, 128, 128, 128, 128, 128}},
  };
  auto t = target(8, 2);
  ASSERT_TRUE(t.nv12.has_value());
  ASSERT_EQ(t.nv12->frame_bytes, 24u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paint(t, c.mode, c.value);
    t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, 0, true);
    std::vector<std::uint8_t> nv12;
    ASSERT_TRUE(t.finish_readback(*gpu_.device, nv12));
    EXPECT_EQ(nv12, c.want);
  }
}

TEST_F(Nv12OnGpu, MatchesTheReferenceExactlyAt1080p) { expect_reference(1920, 1080, Mode::Hash, 17, 2); }

// 65 words a row: the second workgroup of each row has 63 idle invocations.
TEST_F(Nv12OnGpu, MatchesTheReferenceExactlyAtAnOddSize) { expect_reference(260, 38, Mode::Hash, 5, 3); }

// A CPU device packs straight into the ring's slots; the road of the other devices, through the
// storage buffer and a copy, gives the same bytes.
TEST_F(Nv12OnGpu, TheRoadThroughTheStorageBufferGivesTheSameBytes) {
  expect_reference(260, 38, Mode::Hash, 5, 3, true);
}

}  // namespace
}  // namespace framekiln::nv12
