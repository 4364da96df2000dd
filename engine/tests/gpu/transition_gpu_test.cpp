// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Every transition kind between two flat pictures: the outgoing side at progress 0, the
// incoming one at 1 (shutter open), and at 0.5 a CPU reference or the kind's stated properties.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "compositor_fixture.hpp"

namespace dwelmor_engine::testing {
namespace {

using V3 = std::array<double, 3>;
// Frame size used for every picture, target and pixel-centre coordinate below.
constexpr std::uint32_t W = 64, H = 36;
// kA is the outgoing flat colour and kB the incoming one. The references mix them in linear light
// through lin, not as bytes.
constexpr Rgba kA{220, 40, 40, 255};
constexpr Rgba kB{30, 60, 230, 255};

V3 lin(Rgba c) { return {srgb_to_linear(c[0]), srgb_to_linear(c[1]), srgb_to_linear(c[2])}; }
V3 mixv(V3 a, V3 b, double t) {
  return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}
// Turns a linear reference colour back into target bytes, so references and read-back pixels
// compare on the same scale.
std::array<int, 3> bytes(V3 c) {
  return {to_byte(linear_to_srgb(c[0])), to_byte(linear_to_srgb(c[1])),
          to_byte(linear_to_srgb(c[2]))};
}
// Smoothstep: 0 at or below e0, 1 at or above e1, cubic in between. For example, smooth(0.4, 0.6,
// 0.5) gives t = 0.5 and a result of 0.5.
double smooth(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}
// Normalised coordinate of a pixel centre: su(0) = 0.5/64 ≈ 0.0078 and su(32) = 32.5/64 ≈ 0.508.
double su(std::uint32_t x) { return (x + 0.5) / W; }
double sv(std::uint32_t y) { return (y + 0.5) / H; }

const V3 A = lin(kA), B = lin(kB);

// A pixel to read and the linear colour expected there.
struct Probe {
  std::uint32_t x, y;
  V3 want;
};
struct Case {
  std::uint8_t kind;
  const char* name;
  std::vector<Probe> probes;  // at progress 0.5
};

// Expected colours at progress 0.5 for every kind 0–22 except 15, which
// GlitchShowsOneWholeSidePerPixel checks instead. The positional kinds probe points well inside
// each side, not on the edge.
std::vector<Case> half_way_cases() {
  const V3 half = mixv(A, B, 0.5);
  const V3 white{1, 1, 1}, black{0, 0, 0};
  // Per-channel sum of both sides, capped at 1 in linear light.
  const V3 additive{std::min(A[0] + B[0], 1.0), std::min(A[1] + B[1], 1.0),
                    std::min(A[2] + B[2], 1.0)};
  // Weighted luminance of the incoming colour. luma_t maps it to a mix weight through the
  // threshold 0.5*1.2 - (1 - l) over a ramp of width 0.2, clamped to [0, 1].
  const double l = 0.2126 * B[0] + 0.7152 * B[1] + 0.0722 * B[2];
  const double luma_t = std::clamp((0.5 * 1.2 - (1 - l)) / 0.2, 0.0, 1.0);
  // Screen-blends a warm tint onto the half mix. d is a diagonal coordinate, and the band is a
  // Gaussian centred at d = 1.7*0.5 - 0.35 = 0.5. At (32, 18), d = 0.75*0.508 + 0.25*0.486 ≈
  // 0.502, so band ≈ 1 and the tint is near its full 0.85, 0.38, 0.10. At (8, 30), d ≈ 0.138, so
  // band ≈ 0.18 and the tint is faint.
  auto leak = [&](std::uint32_t x, std::uint32_t y) {
    const double d = 0.75 * su(x) + 0.25 * (1 - sv(y));
    const double u = 3.6 * (d - (1.7 * 0.5 - 0.35));
    const double band = std::exp(-u * u);
    const V3 tint{std::clamp(band * 0.85, 0.0, 1.0), std::clamp(0.45 * band * 0.85, 0.0, 1.0),
                  std::clamp(0.12 * band * 0.85, 0.0, 1.0)};
    V3 out;
    // Screen blend 1 - (1 - base)(1 - tint): with both inputs in [0, 1], channels only brighten
    // and never pass 1.
    for (int i = 0; i < 3; ++i) out[i] = 1 - (1 - half[i]) * (1 - tint[i]);
    return out;
  };
  return {
      {0, "CrossDissolve", {{32, 18, half}}},
      {1, "DipToBlack", {{32, 18, black}}},
      {2, "Wipe", {{10, 18, B}, {54, 18, A}}},
      {3, "Slide", {{10, 18, B}, {54, 18, A}}},
      {4, "Push", {{10, 18, B}, {54, 18, A}}},
      {5, "Iris", {{32, 18, B}, {0, 0, A}}},
      {6, "ClockWipe", {{52, 18, B}, {12, 18, A}}},
      {7, "ZoomPunch", {{32, 18, half}}},
      {8, "AdditiveDissolve", {{32, 18, additive}}},
      {9, "DipToWhite", {{32, 18, white}}},
      {10, "Flash", {{32, 18, mixv(half, white, 0.95)}}},
      {11, "BlurDissolve", {{32, 18, half}}},
      {12, "WhipPan", {{10, 18, B}, {54, 18, A}}},
      {13, "Spin", {{32, 18, half}}},
      {14, "ZoomThrough", {{32, 18, half}}},
      {16, "LumaFade", {{32, 18, mixv(A, B, luma_t)}}},
      {17, "LightLeak", {{32, 18, leak(32, 18)}, {8, 30, leak(8, 30)}}},
      {18, "Split", {{32, 18, B}, {4, 18, A}, {60, 18, A}}},
      {19, "Pixelate", {{32, 18, half}}},
      {20, "Ripple", {{32, 18, half}}},
      {21, "Diamond", {{32, 18, B}, {0, 0, A}}},
      {22, "Blinds", {{1, 18, B}, {4, 18, A}}},
  };
}

// Loads the two flat pictures before each test and renders single transition layers into one
// shared target.
class TransitionGpuTest : public CompositorTest {
 protected:
  void SetUp() override {
    CompositorTest::SetUp();
    // Skips the uploads when the base SetUp already failed fatally.
    if (HasFatalFailure()) return;
    // kA goes in with first argument 0 and kB with 1, the a_slot and b_slot values that draw sets.
    upload(0, 1, flat_frame(W, H, kA));
    upload(1, 2, flat_frame(W, H, kB));
    target_ = make_target(W, H);
  }

  // Composites one layer of the given kind and returns the target's bytes. EXPECT_TRUE is
  // non-fatal, so after a failed composite the pixel checks still run and report too.
  std::vector<std::uint8_t> draw(std::uint8_t kind, float progress, float shutter = 0.0f,
                                 float softness = 0.0f, float direction = 0.0f) {
    compositor::LayerDesc d;
    // Key and style are both derived from kind by compositor helpers; style is carried as a float.
    d.key = {compositor::transition_source(kind)};
    d.style = float(compositor::styled_index(kind));
    d.a_slot = 0;
    d.b_slot = 1;
    d.progress = progress;
    d.shutter = shutter;
    d.softness = softness;
    d.direction = direction;
    auto r = comp_->composite({&d, 1}, target_.view, W, H, 0);
    EXPECT_TRUE(r) << r.error().to_string();
    return read(target_);
  }

  Target target_;
};

// Each of the 23 kinds must show kA at progress 0 and kB at 1, within 1 per channel. Pixels are
// sampled every 7th column and 5th row with shutter 0.1, and ASSERT stops at the first mismatch.
TEST_F(TransitionGpuTest, EveryKindShowsTheOutgoingSideAtZeroAndTheIncomingAtOne) {
  for (std::uint8_t kind = 0; kind <= 22; ++kind) {
    for (const auto& [p, want] : {std::pair{0.0f, kA}, std::pair{1.0f, kB}}) {
      const auto px = draw(kind, p, 0.1f);
      for (std::uint32_t y = 0; y < H; y += 5) {
        for (std::uint32_t x = 0; x < W; x += 7) {
          ASSERT_TRUE(near_rgb(pixel(px, W, x, y), {want[0], want[1], want[2]}, 1))
              << "kind " << int(kind) << " progress " << p << " at " << x << "," << y;
        }
      }
    }
  }
}

// Only the listed probes are checked, with tolerance 2 to absorb float mixing and byte rounding in
// the reference.
TEST_F(TransitionGpuTest, HalfWayMatchesTheReference) {
  for (const Case& c : half_way_cases()) {
    const auto px = draw(c.kind, 0.5f);
    for (const Probe& probe : c.probes) {
      EXPECT_TRUE(near_rgb(pixel(px, W, probe.x, probe.y), bytes(probe.want), 2))
          << c.name << " at " << probe.x << "," << probe.y;
    }
  }
}

// At progress 0.5 each Glitch pixel must be one side within 1, and any blended colour fails. Both
// sides must appear, with more incoming pixels.
TEST_F(TransitionGpuTest, GlitchShowsOneWholeSidePerPixel) {
  const auto px = draw(15, 0.5f);
  int a = 0, b = 0;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const Rgba got = pixel(px, W, x, y);
      if (near_rgb(got, {kA[0], kA[1], kA[2]}, 1))
        ++a;
      else if (near_rgb(got, {kB[0], kB[1], kB[2]}, 1))
        ++b;
      else
        ADD_FAILURE() << "mixed pixel at " << x << "," << y;
    }
  }
  EXPECT_GT(a, 0);
  EXPECT_GT(b, a);  // past the middle the incoming side dominates
}

// Direction 1 runs right to left and 2 top to bottom; 0 runs left to right, as the halfway Wipe
// probes expect.
TEST_F(TransitionGpuTest, WipeEdgeFollowsDirectionAndSoftness) {
  // Right to left: the incoming side enters from the right.
  auto px = draw(2, 0.25f, 0.0f, 0.0f, 1.0f);
  EXPECT_TRUE(near_rgb(pixel(px, W, 60, 18), {kB[0], kB[1], kB[2]}, 1));
  EXPECT_TRUE(near_rgb(pixel(px, W, 30, 18), {kA[0], kA[1], kA[2]}, 1));
  // Softness 0.1: a smoothstep band of half-width 0.1 around the edge.
  px = draw(2, 0.5f, 0.0f, 0.1f, 0.0f);
  // The weight of B is smooth(c - 0.1, c + 0.1, 0.5) for pixel centre c. x = 20 (c ≈ 0.320) gives
  // 1, pure B; x = 44 (c ≈ 0.695) gives 0, pure A; x = 32 (c ≈ 0.508) gives t ≈ 0.461 and weight ≈
  // 0.44.
  for (std::uint32_t x : {20u, 28u, 32u, 36u, 44u}) {
    const double c = su(x);
    EXPECT_TRUE(near_rgb(pixel(px, W, x, 18), bytes(mixv(A, B, smooth(c - 0.1, c + 0.1, 0.5))), 2))
        << x;
  }
  // Top to bottom with the edge a quarter of the way down.
  px = draw(2, 0.25f, 0.0f, 0.0f, 2.0f);
  // At 0.25 the edge lies a quarter of the way down, near y = 9, so row 3 is past it and row 20 is
  // not.
  EXPECT_TRUE(near_rgb(pixel(px, W, 32, 3), {kB[0], kB[1], kB[2]}, 1));
  EXPECT_TRUE(near_rgb(pixel(px, W, 32, 20), {kA[0], kA[1], kA[2]}, 1));
}

TEST_F(TransitionGpuTest, StyledKindsAreSymmetricAboutTheCentre) {
  // Diamond, Split and Iris reveal about the middle of the frame: mirrored pixels agree.
  for (std::uint8_t kind : {5, 18, 21}) {
    const auto px = draw(kind, 0.4f);
    for (std::uint32_t y = 0; y < H; y += 3) {
      for (std::uint32_t x = 0; x < W / 2; x += 3) {
        const Rgba l = pixel(px, W, x, y), r = pixel(px, W, W - 1 - x, y);
        EXPECT_TRUE(near_rgb(l, {r[0], r[1], r[2]}, 1))
            << "kind " << int(kind) << " at " << x << "," << y;
      }
    }
  }
}

// ---- Pictures with detail: the transitions that move, zoom or resample their sides ----------

// Two gradients: every texel differs from its neighbours, so a read at a wrong point shows.
Rgba gradient_a(std::uint32_t x, std::uint32_t y) {
  // Channels stay in byte range for 64x36: 4*63 + 2 = 254, 7*35 + 3 = 248 and 200 - 2*63 = 74, so
  // the casts never wrap.
  return {std::uint8_t(4 * x + 2), std::uint8_t(7 * y + 3), std::uint8_t(200 - 2 * x), 255};
}
Rgba gradient_b(std::uint32_t x, std::uint32_t y) {
  // Also in range: 30 + 6*35 = 240, 250 - 3*63 = 61 and 40 + 126 + 70 = 236.
  return {std::uint8_t(30 + 6 * y), std::uint8_t(250 - 3 * x), std::uint8_t(40 + 2 * x + 2 * y),
          255};
}

// Packs row-major RGBA, four bytes per pixel, into a W by H frame at frame index 0.
media::DecodedFrame picture(Rgba (*at)(std::uint32_t, std::uint32_t)) {
  media::PixelBytes bytes;
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const Rgba c = at(x, y);
      bytes.insert(bytes.end(), c.begin(), c.end());
    }
  return {.pixels = std::move(bytes), .frame = 0, .width = W, .height = H};
}

// A texture read as the sampler does it: sRGB bytes to linear, bilinear between texel centres,
// clamped to the edge.
struct Texels {
  // Stores linear colours row-major at index y*W + x, as read expects.
  explicit Texels(Rgba (*at)(std::uint32_t, std::uint32_t)) {
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x) texels.push_back(lin(at(x, y)));
  }
  // u*W - 0.5 puts texel centres on whole numbers. u = 0.5 gives tx = 31.5, so texels 31 and 32
  // weigh 0.5 each. u = 0 gives tx = -0.5 and x0 = -1, so both neighbours clamp to column 0.
  V3 read(double u, double v) const {
    const double tx = u * W - 0.5, ty = v * H - 0.5;
    const double x0 = std::floor(tx), y0 = std::floor(ty);
    const double fx = tx - x0, fy = ty - y0;
    const auto at = [&](double x, double y) {
      // Clamping in double before the size_t cast keeps x0 = -1 from becoming a huge index.
      const auto cx = std::size_t(std::clamp(x, 0.0, double(W - 1)));
      const auto cy = std::size_t(std::clamp(y, 0.0, double(H - 1)));
      return texels[cy * W + cx];
    };
    return mixv(mixv(at(x0, y0), at(x0 + 1, y0), fx), mixv(at(x0, y0 + 1), at(x0 + 1, y0 + 1), fx),
                fy);
  }
  std::vector<V3> texels;
};

// Same cubic as smooth over [0, 1], applied to progress directly.
double ease(double p) { return p * p * (3 - 2 * p); }
// Reflects x into [0, 1] with period 2: 1.2 maps to 0.8 and -0.3 to 0.3. Reads outside the picture
// therefore mirror it instead of clamping.
double mirror(double x) {
  const double t = x - 2 * std::floor(x / 2);
  return 1 - std::abs(t - 1);
}

// The layer colour of each transition at source point (u, v), shutter closed.
using Reference = std::function<V3(const Texels&, const Texels&, double, double, double)>;

constexpr double kPi = 3.14159265358979;
constexpr double kAspect = double(W) / H;

// Rotates the centred point by an eased full turn and divides by z, which peaks at 1.8 at p = 0.5.
// Both sides are read at the same point and mixed over the narrow window 0.42 to 0.58.
V3 spin(const Texels& a, const Texels& b, double u, double v, double p) {
  const double th = ease(p) * 2 * kPi, z = 1 + 0.8 * std::sin(p * kPi);
  // Scaling x by the aspect keeps the rotation round in pixels; it is divided back out when
  // returning to texture coordinates.
  const double qx = (u - 0.5) * kAspect, qy = v - 0.5;
  const double rx = qx * std::cos(th) - qy * std::sin(th),
               ry = qx * std::sin(th) + qy * std::cos(th);
  const double px = mirror(rx / z / kAspect + 0.5), py = mirror(ry / z + 0.5);
  return mixv(a.read(px, py), b.read(px, py), smooth(0.42, 0.58, p));
}
V3 zoom_through(const Texels& a, const Texels& b, double u, double v, double p) {
  // A zooms from 1 to 2.5 about the centre while B zooms from 2.5 down to 1; at p = 0.5 both are
  // 1.75.
  const double za = 1 + 1.5 * ease(p), zb = 1 + 1.5 * (1 - ease(p));
  return mixv(a.read(0.5 + (u - 0.5) / za, 0.5 + (v - 0.5) / za),
              b.read(0.5 + (u - 0.5) / zb, 0.5 + (v - 0.5) / zb), smooth(0.35, 0.65, p));
}
V3 zoom_punch(const Texels& a, const Texels& b, double u, double v, double p) {
  // A grows from 1 to 1.6 while B shrinks from 1.4 to 1, mixed linearly by p.
  const double za = 1 + 0.6 * p, zb = 1.4 - 0.4 * p;
  return mixv(a.read((u - 0.5) / za + 0.5, (v - 0.5) / za + 0.5),
              b.read((u - 0.5) / zb + 0.5, (v - 0.5) / zb + 0.5), p);
}
V3 pixelate(const Texels& a, const Texels& b, double u, double v, double p) {
  // Block size in pixels, at least 1. At p = 0.5 it is 48, so bu = 0.75 and bv ≈ 1.33, and each
  // read lands on its block's centre.
  const double blocks = std::max(1.0, 48 * std::sin(p * kPi));
  const double bu = blocks / W, bv = blocks / H;
  const double px = (std::floor(u / bu) + 0.5) * bu, py = (std::floor(v / bv) + 0.5) * bv;
  return mixv(a.read(px, py), b.read(px, py), smooth(0.45, 0.55, p));
}
V3 ripple(const Texels& a, const Texels& b, double u, double v, double p) {
  // The radial wave peaks in amplitude at p = 0.5 and vanishes at 0 and 1.
  const double amp = 0.025 * std::sin(p * kPi);
  const double qx = (u - 0.5) * kAspect, qy = v - 0.5;
  const double r = std::hypot(qx, qy);
  const double w = amp * std::sin(40 * r - 18 * p);
  // Within 0.0001 of the centre there is no direction to divide by, so the point is left in place.
  const double dx = r > 0.0001 ? qx / r : 0.0, dy = r > 0.0001 ? qy / r : 0.0;
  const double px = u + dx * w / kAspect, py = v + dy * w;
  return mixv(a.read(px, py), b.read(px, py), smooth(0.2, 0.8, p));
}
V3 blur_dissolve(const Texels& a, const Texels& b, double u, double v, double p) {
  // Sixteen taps of weight 1/16 on a spiral whose radius grows with the square root of the tap
  // index, scaled by a radius that is largest at p = 0.5.
  const double r = 0.025 * std::sin(p * kPi);
  V3 sa{}, sb{};
  for (int i = 0; i < 16; ++i) {
    const double f = i + 0.5, d = std::sqrt(f / 16), ang = f * 2.39996323;
    const double ou = std::cos(ang) * d * r / kAspect, ov = std::sin(ang) * d * r;
    const V3 ta = a.read(u + ou, v + ov), tb = b.read(u + ou, v + ov);
    for (int c = 0; c < 3; ++c) sa[c] += ta[c] / 16, sb[c] += tb[c] / 16;
  }
  return mixv(sa, sb, smooth(0.25, 0.75, p));
}

// Whether pixel (x, y) sits on a block edge of the pixelation, where float rounding may pick
// either block.
bool on_block_edge(std::uint32_t x, std::uint32_t y, double p) {
  // A pixel counts as on an edge when (x + 0.5)/blocks, or the same in y, lies within 1e-3 of a
  // whole number.
  const double blocks = std::max(1.0, 48 * std::sin(p * kPi));
  const auto near_whole = [](double t) { return std::abs(t - std::round(t)) < 1e-3; };
  return near_whole(su(x) * W / blocks) || near_whole(sv(y) * H / blocks);
}

TEST_F(TransitionGpuTest, MovingAndResamplingKindsMatchTheReferenceOnGradients) {
  // The gradients go in under the same first arguments 0 and 1, replacing the flat pictures for
  // this test's draws.
  upload(0, 11, picture(gradient_a));
  upload(1, 12, picture(gradient_b));
  const Texels a(gradient_a), b(gradient_b);
  const struct {
    std::uint8_t kind;
    const char* name;
    Reference want;
  } cases[] = {
      {13, "Spin", spin},           {14, "ZoomThrough", zoom_through},
      {7, "ZoomPunch", zoom_punch}, {19, "Pixelate", pixelate},
      {20, "Ripple", ripple},       {11, "BlurDissolve", blur_dissolve},
  };
  for (const auto& c : cases) {
    for (const float p : {0.2f, 0.5f, 0.7f}) {
      const auto px = draw(c.kind, p);
      // worst only feeds the failure message; bad counts pixels beyond tolerance 2 and must stay
      // 0.
      int worst = 0, bad = 0;
      for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
          // Pixelate pixels on a block edge are skipped because the shader may pick either
          // neighbouring block.
          if (c.kind == 19 && on_block_edge(x, y, p)) continue;
          const auto want = bytes(c.want(a, b, su(x), sv(y), p));
          const Rgba got = pixel(px, W, x, y);
          for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(int(got[ch]) - want[ch]));
          if (!near_rgb(got, want, 2)) ++bad;
        }
      }
      EXPECT_EQ(bad, 0) << c.name << " at " << p << ": worst difference " << worst;
    }
  }
}

}  // namespace
}  // namespace dwelmor_engine::testing
