// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The CPU side of one output frame: resolve the layer stack of a 10-track timeline (20 keyframed
// effects per clip and an 8-node grade), fold every layer's effects and pack its parameter block.
// Reported per output frame; the goal is well under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dwelmor_engine/compositor/compositor.hpp"
#include "dwelmor_engine/timeline/timeline.hpp"

namespace {

namespace ds = dwelmor_shared;
using dwelmor_engine::compositor::Compositor;
using dwelmor_engine::compositor::LayerDesc;
using dwelmor_engine::timeline::LayerNode;
using dwelmor_engine::timeline::Timeline;

// Length of every clip and the spacing of clip starts. Ten back-to-back clips per track make the
// timeline 10 * 100 = 1000 frames long, and the frame walk in the benchmark wraps at that length.
constexpr std::uint64_t kClipFrames = 100;

// Three bezier keys over the clip.
ds::Property animated(double from, double to) {
  const auto b = ds::Interp::bezier({-10, 0}, {10, 0});
  // Keys at frames 0, 50 and 99 go from `from` to `to` and back, so the value moves across the
  // whole 100-frame clip instead of settling on one key.
  return ds::Property::keyframes({{0, from, b}, {50, to, b}, {99, from, b}});
}

// One effect list (twenty effects, then the eight-node grade) is built here and copied into every
// clip, so each layer folds the same stack.
std::vector<ds::Effect> effects() {
  std::vector<ds::Effect> out;
  ds::TransformEffect t;
  t.position_x = animated(-100, 100);
  t.scale = animated(1, 1.5);
  t.rotation = animated(0, 10);
  t.opacity = animated(0.5, 1);
  out.push_back({t});
  out.push_back({ds::BlurEffect{animated(0, 4)}});
  out.push_back({ds::SharpenEffect{animated(0, 1)}});
  out.push_back({ds::GlowEffect{animated(0, 1), animated(0.5, 0.8), animated(1, 8)}});
  ds::CropEffect crop;
  crop.left = animated(0, 0.1);
  crop.feather = animated(0, 5);
  out.push_back({crop});
  ds::MaskEffect mask;
  mask.w = animated(0.3, 0.6);
  mask.rotation = animated(0, 45);
  out.push_back({mask});
  ds::ColorGradeEffect cg;
  cg.lift_r = animated(0, 0.1);
  cg.gamma_g = animated(1, 1.2);
  cg.saturation = animated(1, 1.3);
  out.push_back({cg});
  ds::HslEffect hsl;
  hsl.red_hue = animated(0, 20);
  hsl.blue_sat = animated(0, 0.5);
  out.push_back({hsl});
  // Tone and hue curves take fixed control points rather than animated properties, so these
  // entries add curve data but nothing to evaluate per frame.
  out.push_back({ds::ToneCurveEffect{{{0, 0.05}, {0.3, 0.25}, {0.7, 0.8}, {1, 0.95}}, {}, {}, {}}});
  out.push_back({ds::HueCurvesEffect{{{0.1, 0.6}, {0.5, 0.4}}, {}, {}, {{0, 0.5}, {1, 0.7}}}});
  out.push_back({ds::HueRotateEffect{animated(0, 30)}});
  out.push_back({ds::VignetteEffect{animated(0.2, 0.6), animated(0.5, 0.6), animated(0.5, 0.4),
                                    animated(0, 1)}});
  out.push_back({ds::GrainEffect{animated(0.1, 0.3), animated(1, 2)}});
  out.push_back({ds::PosterizeEffect{animated(4, 8)}});
  out.push_back({ds::LightEffect{animated(0, 0.3), animated(0, -0.2), animated(0, 0.5)}});
  out.push_back({ds::DuotoneEffect{animated(0, 0.5), animated(200, 220), animated(30, 40)}});
  out.push_back({ds::ZoomBlurEffect{animated(0, 0.3), animated(0, 10), animated(0, -10)}});
  out.push_back({ds::TiltShiftEffect{animated(0, 8), animated(0.4, 0.6), animated(0.2, 0.4)}});
  out.push_back({ds::LensDistortionEffect{animated(-0.2, 0.2)}});
  out.push_back({ds::GlitchEffect{animated(0, 0.5)}});

  ds::GradeEffect grade;
  // Each node gets its own id and LUT name, so one grade carries eight distinct LUT file names
  // into the layer's LUT list.
  for (int i = 0; i < 8; ++i) {
    ds::GradeNode n;
    n.id = "n" + std::to_string(i);
    n.mix = animated(0.5, 1);
    n.primaries.contrast = 1.1;
    n.curves.master = {{0, 0}, {0.5, 0.6}, {1, 1}};
    n.hue_curves.hue_sat = {{0.2, 0.6}, {0.6, 0.4}};
    n.key.qualifier = ds::Qualifier{};
    n.key.windows = {ds::Window{}};
    n.lut = ds::NodeLut{"node" + std::to_string(i) + ".cube", 0.8};
    grade.nodes.push_back(n);
  }
  out.push_back({grade});
  return out;
}

Timeline timeline() {
  ds::Project p;
  p.schema_version = 1;
  p.fps = 30;
  p.width = 1920;
  p.height = 1080;
  // Built once outside the loops, then copied into all 10 * 10 = 100 clips.
  const auto fx = effects();
  for (int t = 0; t < 10; ++t) {
    ds::Track track;
    track.id = "v" + std::to_string(t);
    for (std::uint64_t c = 0; c < 10; ++c) {
      ds::Clip clip;
      clip.id = track.id + "c" + std::to_string(c);
      clip.src_url = clip.id + ".mp4";
      clip.src_in_frame = 0;
      clip.src_out_frame = kClipFrames;
      clip.timeline_start_frame = c * kClipFrames;
      clip.effects = fx;
      track.clips.push_back(std::move(clip));
    }
    p.tracks.push_back(std::move(track));
  }
  auto tl = Timeline::from_project(std::move(p));
  // Setup throws on a rejected project, which ends the run before any timing instead of measuring
  // an empty timeline.
  if (!tl) throw std::runtime_error(tl.error());
  return std::move(*tl);
}

// The LUT list, colour ops and node grade are moved out of the node and the rest is copied, so the
// node is spent once this returns.
LayerDesc describe(LayerNode&& n, std::uint32_t slot) {
  LayerDesc d;
  d.a_slot = slot;
  d.lut_urls = std::move(n.luts);
  d.transform = n.transform;
  d.opacity = n.opacity;
  d.grade = n.grade;
  d.color_grade = n.color_grade;
  d.hsl = n.hsl;
  d.tone_curve = n.tone_curve;
  d.hue_curves = n.hue_curves;
  d.fx = n.fx;
  d.color_ops = std::move(n.color_ops);
  d.node_grade = std::move(n.node_grade);
  d.blend_mode = n.blend_mode;
  d.time = n.local_frame;
  return d;
}

void BM_ResolveFoldPack(benchmark::State& state) {
  const Timeline tl = timeline();
  const bool ready[8] = {true, true, true, true, true, true, true, true};
  std::uint64_t f = 0;
  std::size_t floats = 0;
  for (auto _ : state) {
    // The layers are rebuilt for every frame, so the timed work includes resolving them as well as
    // folding and packing.
    auto layers = tl.resolve_layers(f);
    std::uint32_t slot = 0;
    for (LayerNode& n : layers) {
      // Slots are spaced by three (0, 3, 6, ...), and each packed block is counted and kept from
      // being optimised away.
      const auto block = Compositor::layer_uniform_bytes(describe(std::move(n), 3 * slot++), ready,
                                                         false, 1920, 1080, 1920, 1080);
      floats += block.size();
      benchmark::DoNotOptimize(block.data());
    }
    // A step of 7 modulo 1000 goes 0, 7, ..., 994, then 1001 % 1000 = 1. Since 7 and 1000 share no
    // factor, every frame is visited once before the walk repeats, and neighbouring iterations hit
    // different local frames.
    f = (f + 7) % (10 * kClipFrames);
  }
  // kAvgIterations divides the floats summed over the run by the iteration count, giving parameter
  // floats packed per output frame.
  state.counters["floats_per_frame"] =
      benchmark::Counter(static_cast<double>(floats), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ResolveFoldPack)->Unit(benchmark::kMicrosecond);

}  // namespace
