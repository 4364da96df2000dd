// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The layer shader's colour stage on the GPU against the CPU model of its formulas, every pixel
// of a picture that sweeps hue, saturation and lightness: quick grade, colour grade, HSL bands,
// tone and hue curves, the LUT through the atlas, operation order, and the node grade with its
// corrections, keys, windows and combinations.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../colour_reference.hpp"
#include "compositor_fixture.hpp"
#include "dwelmor_engine/compositor/lut.hpp"

namespace dwelmor_engine::testing {
namespace {

namespace cr = colour_ref;
using compositor::LayerDesc;
using cr::graded;
using effect::ColorOp;
using effect::ColorOpKind;
using effect::CurveKnots;
using effect::ResolvedGrade;
using effect::ResolvedGradeNode;
using effect::ResolvedQualifier;
using effect::ResolvedWindow;
using NodeInput = dwelmor_shared::NodeInput;

// The sweep is drawn at its own size, so each pixel centre lands on a texel centre and linear_at
// weights a single texel.
constexpr std::uint32_t kW = 64, kH = 36;
// How far, in steps of a byte, the device's sRGB decode of a texel may be from the exact one
// (lavapipe's polynomial fit is off by up to 0.34).
constexpr double kDecodeError = 0.35;

// Hue runs along x; rows step through lightness and three saturations, so every operation
// meets bright, dark, vivid and near-grey colours.
std::vector<std::uint8_t> sweep_bytes() {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t y = 0; y < kH; ++y) {
    // Lightness runs from 0.06 on row 0 to 0.94 on row 35, and saturation cycles 1, 0.55, 0.12 by
    // row modulo 3; hue steps 5.625 degrees per column.
    const double l = 0.06 + 0.88 * y / (kH - 1);
    const double s = y % 3 == 0 ? 1.0 : y % 3 == 1 ? 0.55 : 0.12;
    for (std::uint32_t x = 0; x < kW; ++x) {
      const cr::V3 c = cr::hsl_to_rgb({360.0 * x / kW, s, l});
      // clamp01 guards against hsl_to_rgb landing marginally outside [0, 1] before rounding; alpha
      // is always 255.
      for (double v : c) bytes.push_back(std::uint8_t(std::lround(cr::clamp01(v) * 255)));
      bytes.push_back(255);
    }
  }
  return bytes;
}

// Decodes a 16-bit half: exponent 0 is subnormal (m·2^-24), otherwise (1 + m/1024)·2^(e−15); e.g.
// 0x3c00 has e = 15 and m = 0, giving 1.0.
double half_to_double(std::uint16_t h) {
  const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return h & 0x8000 ? -v : v;
}

// A cube of edge n from a colour function, file order.
lut::CubeLut cube_of(std::uint32_t n, const std::function<cr::V3(cr::V3)>& f) {
  // Red varies fastest and blue slowest, with three floats appended per entry; n must be at least
  // 2, since every coordinate divides by n − 1.
  lut::CubeLut cube{{}, n};
  for (std::uint32_t b = 0; b < n; ++b)
    for (std::uint32_t g = 0; g < n; ++g)
      for (std::uint32_t r = 0; r < n; ++r) {
        const cr::V3 c = f({double(r) / (n - 1), double(g) / (n - 1), double(b) / (n - 1)});
        cube.values.insert(cube.values.end(), {float(c[0]), float(c[1]), float(c[2])});
      }
  return cube;
}

// The atlas the compositor builds from cubes that all have edge n (no resampling): halves of
// the clamped values.
cr::Atlas atlas_of(const std::vector<lut::CubeLut>& cubes) {
  cr::Atlas a;
  // The edge and the slice count come from the list, so cubes must be non-empty and share one
  // edge.
  a.n = cubes.front().edge;
  a.k = std::uint32_t(cubes.size());
  for (const auto& c : cubes)
    for (float v : c.values)
      a.rgb.push_back(half_to_double(lut::float_to_half(std::clamp(v, 0.0f, 1.0f))));
  return a;
}

// An S-shaped master curve and a different ramp per channel.
CurveKnots tone_knots() {
  CurveKnots k;
  for (std::size_t i = 0; i < 33; ++i) {
    const double x = i / 32.0;
    // Smoothstep: 0 and 1 stay fixed and 0.5 stays 0.5, while x = 0.25 falls to 0.15625.
    const double s = x * x * (3 - 2 * x);
    k.v[i * 4 + 0] = float(s);
    k.v[i * 4 + 1] = float(0.1 + 0.85 * x);
    k.v[i * 4 + 2] = float(std::pow(x, 1.3));
    k.v[i * 4 + 3] = float(std::min(1.0, 1.15 * x));
  }
  return k;
}

// Wavy hue curves around the neutral 0.5 (continuous across 0 and 1).
CurveKnots hue_knots(double phase) {
  CurveKnots k;
  for (std::size_t i = 0; i < 33; ++i) {
    // a makes one full turn over knots 0 to 32, so the first three columns have equal values at
    // both ends; the fourth is a plain ramp from 0.45 to 0.65.
    const double a = 2 * 3.14159265358979 * i / 32.0 + phase;
    k.v[i * 4 + 0] = float(0.5 + 0.2 * std::sin(a));
    k.v[i * 4 + 1] = float(0.5 + 0.25 * std::cos(a));
    k.v[i * 4 + 2] = float(0.5 + 0.1 * std::sin(2 * a));
    k.v[i * 4 + 3] = float(0.45 + 0.2 * i / 32.0);
  }
  return k;
}

class ColourGpuTest : public CompositorTest {
 protected:
  void SetUp() override {
    CompositorTest::SetUp();
    // Without a compositor there is nothing to upload to, so the sweep is not built.
    if (!comp_) return;
    bytes_ = sweep_bytes();
    // Slot 0 holds the raw sweep bytes; expect_matches points every layer at this slot.
    upload(0, 1,
           media::DecodedFrame{.pixels = media::PixelBytes(bytes_.begin(), bytes_.end()),
                               .frame = 0,
                               .width = kW,
                               .height = kH});
  }

  // The picture in linear light as the texture unit filters it (clamped at the edges).
  cr::V4 linear_at(cr::V2 suv) const {
    // Texel centres sit at half-integers, hence the 0.5 shift; at a pixel centre fx is an integer,
    // so only one weight is non-zero.
    const double fx = suv[0] * kW - 0.5, fy = suv[1] * kH - 0.5;
    const double x0 = std::floor(fx), y0 = std::floor(fy);
    cr::V4 out{};
    for (int k = 0; k < 4; ++k) {
      const int x = std::clamp(int(x0) + (k & 1), 0, int(kW) - 1);
      const int y = std::clamp(int(y0) + (k >> 1), 0, int(kH) - 1);
      // Bit 0 of k picks the right neighbour and bit 1 the lower one; the four weights sum to 1.
      const double w = (k & 1 ? fx - x0 : 1 - (fx - x0)) * (k >> 1 ? fy - y0 : 1 - (fy - y0));
      const std::size_t at = (std::size_t(y) * kW + x) * 4;
      // Colour is decoded to linear before weighting, while alpha is weighted as stored.
      for (int c = 0; c < 3; ++c) out[c] += w * srgb_to_linear(bytes_[at + c]);
      out[3] += w * bytes_[at + 3] * (1.0 / 255.0);
    }
    return out;
  }

  // Draws the sweep with `layer` and compares every pixel with the model within one step, and
  // with the same layer drawn by the pipeline that has every stage compiled in, byte for byte.
  void expect_matches(LayerDesc layer, const cr::Atlas* atlas = nullptr) {
    layer.a_slot = 0;
    auto target = make_target(kW, kH);
    auto r = comp_->composite({&layer, 1}, target.view, kW, kH, 0);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto px = read(target);
    // Compiling in stages that the layer does not use must not change a single byte.
    LayerDesc full = layer;
    full.key.stages = compositor::kAllStages;
    r = comp_->composite({&full, 1}, target.view, kW, kH, 0);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(read(target), px) << "the full key gives other bytes";

    // Every LUT counts as ready exactly when an atlas is passed. std::vector<bool> stores bits, so
    // the flags are copied into a plain bool array to form the span.
    std::vector<bool> ready(layer.lut_urls.size(), atlas != nullptr);
    std::unique_ptr<bool[]> flags(new bool[ready.size() + 1]);
    std::ranges::copy(ready, flags.get());
    const std::vector<float> block = compositor::Compositor::layer_uniform_bytes(
        layer, {flags.get(), ready.size()}, false, kW, kH, kW, kH);
    // The model reads the same uniform block that the GPU receives, together with the filtered
    // picture and the atlas.
    cr::Stage stage{block, {kW, kH}, [this](cr::V2 s) { return linear_at(s); }, atlas};

    int bad = 0;
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        const std::size_t at = (std::size_t(y) * kW + x) * 4;
        const cr::V2 suv{(x + 0.5) / kW, (y + 0.5) / kH};
        // The model runs at the nominal colour and at the corners of the box the device's
        // decode may have put it in; the pixel must lie within a step of that range.
        std::array<double, 3> lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
        // Corners 0–7 shift each channel by ±kDecodeError according to bits 0–2 (corner 5 gives +,
        // −, +), and corner 8 is the nominal colour.
        for (int corner = 0; corner < 9; ++corner) {
          cr::V3 in{};
          for (int c = 0; c < 3; ++c) {
            const double d = corner == 8 ? 0.0 : (corner >> c & 1 ? kDecodeError : -kDecodeError);
            // The shifted input is clamped to [0, 1] before the model runs it.
            in[c] = std::clamp((bytes_[at + c] + d) * (1.0 / 255.0), 0.0, 1.0);
          }
          bool view = false;
          const cr::V3 out = stage.run(in, suv, view);
          for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], out[c] * 255.0);
            hi[c] = std::max(hi[c], out[c] * 255.0);
          }
        }
        const Rgba got = pixel(px, kW, x, y);
        bool ok = true;
        // The pixel may sit one byte outside the range the model produced.
        for (int c = 0; c < 3; ++c) ok = ok && got[c] >= lo[c] - 1.0 && got[c] <= hi[c] + 1.0;
        // Every bad pixel is counted, but only the first five are reported.
        if (!ok && ++bad <= 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): got (" << int(got[0]) << ", "
                        << int(got[1]) << ", " << int(got[2]) << "), model from (" << lo[0] << ", "
                        << lo[1] << ", " << lo[2] << ") to (" << hi[0] << ", " << hi[1] << ", "
                        << hi[2] << ")";
        }
      }
    }
    EXPECT_EQ(bad, 0);
  }

  std::vector<std::uint8_t> bytes_;
};

// Each op is default-initialised apart from its kind, in the order given.
LayerDesc with_ops(std::vector<ColorOpKind> kinds) {
  LayerDesc d;
  for (auto k : kinds) d.color_ops.push_back(ColorOp{k});
  return d;
}

TEST_F(ColourGpuTest, QuickGradeAndColourOperationsMatchTheModel) {
  const effect::ColorGradeFold grade{0.04f, -0.02f, 0.06f, 1.3f,  0.8f,  1.1f,
                                     0.9f,  1.15f,  1.0f,  1.25f, 0.05f, -0.04f};
  effect::HslFold hsl{};
  const float bands[24] = {25,  0.4f, 0.2f,  -30, -0.5f, 0.1f,  12, 0.3f,  -0.3f, 40, -0.2f, 0.4f,
                           -45, 0.6f, -0.2f, 20,  0.2f,  -0.4f, -8, -0.7f, 0.3f,  60, 1.0f,  -1.0f};
  std::copy(std::begin(bands), std::end(bands), hsl.begin());

  struct Case {
    const char* name;
    std::function<void(LayerDesc&)> set;
  };
  // Each case starts from a default LayerDesc; the quick-grade case sets only grade and adds no
  // colour ops.
  const Case cases[] = {
      {"quick grade",
       [](LayerDesc& d) {
         d.grade = {1.1f, 1.2f, 0.7f, 0.05f};
       }},
      {"colour grade",
       [&](LayerDesc& d) {
         d = with_ops({ColorOpKind::ColorGrade});
         d.color_grade = grade;
       }},
      {"hsl bands",
       [&](LayerDesc& d) {
         d = with_ops({ColorOpKind::Hsl});
         d.hsl = hsl;
       }},
      {"tone curves",
       [&](LayerDesc& d) {
         d = with_ops({ColorOpKind::ToneCurve});
         d.tone_curve = tone_knots();
       }},
      {"hue curves",
       [&](LayerDesc& d) {
         d = with_ops({ColorOpKind::HueCurves});
         d.hue_curves = hue_knots(0.3);
       }},
      {"grade, curves and hsl after a quick grade",
       [&](LayerDesc& d) {
         d = with_ops({ColorOpKind::ColorGrade, ColorOpKind::ToneCurve, ColorOpKind::Hsl});
         d.grade = {0.95f, 1.1f, 1.2f, -0.03f};
         d.color_grade = grade;
         d.tone_curve = tone_knots();
         d.hsl = hsl;
       }},
      {"the same in the other order",
       [&](LayerDesc& d) {
         // These are the same settings as the previous case with the ops reversed, so the model
         // and the GPU must both follow the op order.
         d = with_ops({ColorOpKind::Hsl, ColorOpKind::ToneCurve, ColorOpKind::ColorGrade});
         d.grade = {0.95f, 1.1f, 1.2f, -0.03f};
         d.color_grade = grade;
         d.tone_curve = tone_knots();
         d.hsl = hsl;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerDesc d;
    c.set(d);
    expect_matches(d);
  }
}

TEST_F(ColourGpuTest, TheLutReadsItsOwnSliceOfTheAtlas) {
  // Slice 0 is a strong look; slices 1 and 2 are flat colours that would show at once if a read
  // strayed out of slice 0 (blue 1 sits on the slice's last plane).
  const auto look = cube_of(17, [](cr::V3 c) {
    return cr::V3{std::sqrt(c[1]), c[2] * c[2], 0.2 + 0.6 * c[0]};
  });
  const auto red = cube_of(17, [](cr::V3) { return cr::V3{1, 0, 0}; });
  const auto green = cube_of(17, [](cr::V3) { return cr::V3{0, 1, 0}; });
  comp_->insert_lut("look", look);
  comp_->insert_lut("red", red);
  comp_->insert_lut("green", green);
  // The atlas lists the cubes in the same order as lut_urls below.
  const cr::Atlas atlas = atlas_of({look, red, green});

  LayerDesc d = with_ops({ColorOpKind::Lut});
  d.color_ops[0].a = 0.8f;
  d.lut_urls = {"look", "red", "green"};
  expect_matches(d, &atlas);

  // A node's LUT reads its own slice the same way.
  ResolvedGradeNode n = cr::neutral_node();
  n.lut_url = "green";
  n.lut_strength = 0.5f;
  LayerDesc g = with_ops({ColorOpKind::Lut, ColorOpKind::Grade});
  g.color_ops[0].a = 1.0f;
  g.color_ops[1].a = 1;
  g.node_grade = ResolvedGrade{{n}, std::nullopt};
  g.lut_urls = {"look", "red", "green"};
  expect_matches(g, &atlas);
}

TEST_F(ColourGpuTest, NodeCorrectionsMatchTheModel) {
  struct Case {
    const char* name;
    std::function<void(ResolvedGradeNode&)> set;
  };
  const Case cases[] = {
      {"primaries",
       [](ResolvedGradeNode& n) {
         n.offset = {0.02f, -0.03f, 0.01f};
         n.lift = {0.1f, -0.05f, 0.0f};
         n.gamma = {1.2f, 0.9f, 1.4f};
         n.gain = {1.1f, 0.95f, 0.8f};
         n.contrast = 1.3f;
         n.pivot = 0.45f;
         n.saturation = 1.4f;
         n.hue = 25.0f;
         n.color_boost = 0.4f;
         n.temperature = 0.05f;
         n.tint = -0.03f;
       }},
      {"log zones",
       [](ResolvedGradeNode& n) {
         n.log_shadows = {0.05f, 0.0f, -0.04f};
         n.log_midtones = {-0.03f, 0.04f, 0.0f};
         n.log_highlights = {0.0f, -0.05f, 0.06f};
         n.low_range = 0.3f;
         n.high_range = 0.7f;
       }},
      {"curves", [](ResolvedGradeNode& n) { n.curves = tone_knots(); }},
      {"hue curves with sat.sat",
       [](ResolvedGradeNode& n) {
         n.hue_curves = hue_knots(1.1);
         for (std::size_t i = 0; i < 33; ++i) n.sat_sat[i] = float(0.6 - 0.2 * i / 32.0);
       }},
      {"light and midtone detail",
       [](ResolvedGradeNode& n) {
         n.highlights = -0.4f;
         n.shadows = 0.5f;
         n.midtone_detail = 0.6f;
       }},
      {"lum mix hands the luma back",
       [](ResolvedGradeNode& n) {
         // Unequal gains shift the luma, which lum_mix then partly restores.
         n.gain = {1.3f, 0.7f, 1.0f};
         n.lum_mix = 0.3f;
       }},
  };
  // Each case starts from a neutral node and changes only the fields it names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedGradeNode n = cr::neutral_node();
    c.set(n);
    expect_matches(graded({n}));
  }
}

TEST_F(ColourGpuTest, NodeKeysWindowsAndCombinationsMatchTheModel) {
  auto gained = [](float r, float g, float b) {
    ResolvedGradeNode n = cr::neutral_node();
    n.gain = {r, g, b};
    return n;
  };
  // The key is centred at hue 200 with width 60 and softness 40; saturation and lightness are
  // keyed too.
  ResolvedQualifier q;
  q.hue_center = 200;
  q.hue_width = 60;
  q.hue_softness = 40;
  q.sat = {0.3f, 1.0f, 0.2f, 0.0f};
  q.lum = {0.2f, 0.8f, 0.1f, 0.15f};
  q.hue_on = q.sat_on = q.lum_on = true;

  struct Case {
    const char* name;
    std::function<LayerDesc()> make;
  };
  const Case cases[] = {
      {"soft qualifier",
       [&] {
         ResolvedGradeNode n = gained(0.3f, 1.2f, 0.6f);
         n.qualifier = q;
         return graded({n});
       }},
      {"blurred qualifier with clean black and white",
       [&] {
         ResolvedGradeNode n = gained(0.3f, 1.2f, 0.6f);
         ResolvedQualifier b = q;
         b.key_blur = 3.0f;
         b.clean_black = 0.1f;
         b.clean_white = 0.2f;
         n.qualifier = b;
         return graded({n});
       }},
      {"soft windows, rotated, one subtracted",
       [&] {
         ResolvedGradeNode n = gained(1.4f, 0.6f, 0.5f);
         n.windows = {
             ResolvedWindow{1, 0.35f, 0.5f, 0.4f, 0.5f, 0.4f, 0.3f, false},
             ResolvedWindow{2, 0.7f, 0.45f, 0.35f, 0.6f, -0.3f, 0.5f, false},
             ResolvedWindow{2, 0.5f, 0.5f, 0.15f, 0.2f, 0.0f, 0.4f, true},
         };
         return graded({n});
       }},
      {"gradient and polygon windows",
       [&] {
         ResolvedGradeNode n = gained(0.5f, 0.9f, 1.3f);
         n.windows = {
             ResolvedWindow{3, 0.5f, 0.6f, 1.0f, 1.0f, 0.5f, 0.2f, false},
             ResolvedWindow{4, 0.5f, 0.5f, 1.0f, 1.0f, 0.2f, 0.05f, false},
         };
         // Six points in canvas fractions for the polygon window.
         n.polygon = {{0.1f, 0.15f}, {0.55f, 0.05f}, {0.9f, 0.4f},
                      {0.6f, 0.55f}, {0.75f, 0.9f},  {0.2f, 0.8f}};
         return graded({n});
       }},
      {"serial, parallel and layer nodes with a key from the previous one",
       [&] {
         ResolvedGradeNode a = gained(0.8f, 1.1f, 1.0f);
         ResolvedGradeNode b = gained(1.3f, 1.0f, 0.7f);
         b.input = NodeInput::Parallel;
         b.qualifier = q;
         ResolvedGradeNode c = cr::neutral_node();
         c.input = NodeInput::Parallel;
         c.offset = {0.0f, 0.1f, 0.0f};
         c.mix = 0.5f;
         ResolvedGradeNode d = gained(0.6f, 0.6f, 1.2f);
         d.input = NodeInput::Layer;
         d.windows = {ResolvedWindow{2, 0.5f, 0.5f, 0.6f, 0.6f, 0, 0.5f, false}};
         ResolvedGradeNode e = cr::neutral_node();
         e.saturation = 0.2f;
         e.from_previous = true;
         // Five nodes combine serial, parallel and layer inputs; e takes its key from the node
         // before it.
         return graded({a, b, c, d, e});
       }},
      {"eight nodes over both blocks",
       [&] {
         std::vector<ResolvedGradeNode> nodes;
         for (int i = 0; i < 8; ++i) {
           ResolvedGradeNode n = cr::neutral_node();
           n.offset = {0.02f * float(i % 3) - 0.02f, 0.015f * float(i % 2), -0.01f};
           // Nodes 1, 4 and 7 are parallel, the others serial; node 6 inverts its key.
           n.input = i % 3 == 1 ? NodeInput::Parallel : NodeInput::Serial;
           n.key_invert = i == 6;
           // Each node's window sits 0.1 further right than the one before.
           n.windows = {ResolvedWindow{1, 0.1f * float(i + 1), 0.5f, 0.4f, 0.8f, 0, 0.3f, false}};
           nodes.push_back(n);
         }
         nodes[7].gain = {0.7f, 0.8f, 1.2f};
         return graded(nodes);
       }},
      {"viewing the key of node 2 of 3 skips the rest of the chain",
       [&] {
         ResolvedGradeNode a = gained(0.5f, 0.5f, 0.5f), c = gained(2.0f, 2.0f, 2.0f);
         ResolvedGradeNode b = gained(1.2f, 1.0f, 1.0f);
         b.qualifier = q;
         b.key_invert = true;
         // Node c's gain of 2 and the appended colour grade would show if anything after the
         // viewed key still ran.
         LayerDesc d = graded({a, b, c}, 2);
         d.color_ops.push_back(ColorOp{ColorOpKind::ColorGrade});
         d.color_grade = effect::ColorGradeFold{0.3f, 0.3f, 0.3f, 1, 1, 1, 1, 1, 1, 1, 0, 0};
         return d;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_matches(c.make());
  }
}

}  // namespace
}  // namespace dwelmor_engine::testing
