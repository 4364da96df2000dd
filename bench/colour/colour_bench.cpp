// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Milliseconds per 1920x1080 frame of GpuCompositor::composite with one full-screen layer whose
// colour stage does more and more work, waited for on the GPU: a plain layer, the quick grade
// alone, a colour grade + tone curves + LUT, a three-node grade alone, and all of them together
// (drawn once with the stages the layer needs and once with the full key), and the three-node
// grade again without midtone detail; the argument "work" is 0 to 6 in that order. The CPU time
// of the whole process per frame is printed too: on a CPU device it is what the frame costs the
// machine, and it moves less than the wall time when other work shares the cores. Every frame
// includes the canvas clear and the present pass, so a layer's own cost is its figure minus the
// plain layer's of the same run. The first draw of each pipeline (its compile) is timed separately
// and printed as a counter.
//
// On a CPU device the figures depend on lavapipe's thread count (LP_NUM_THREADS, printed in the
// context block):  LP_NUM_THREADS=2 ./colour_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dwelmor_engine/compositor/gpu_compositor.hpp"
#include "platform/gpu/lavapipe_threads.hpp"

namespace {

namespace gpu = platform::gpu;
namespace cp = dwelmor_engine::compositor;
namespace fx = dwelmor_engine::effect;
constexpr std::uint32_t W = 1920, H = 1080;

const bool kContext = [] {
  benchmark::AddCustomContext("LP_NUM_THREADS", platform::gpu::testing::lavapipe_threads());
  return true;
}();

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::shared_ptr<gpu::Device>& shared_device() {
  static std::shared_ptr<gpu::Device> device = [] {
    auto instance = gpu::Instance::create();
    if (!instance) fail(instance.error());
    auto adapter = instance->request_adapter(gpu::PowerPreference::HighPerformance);
    if (!adapter) fail(adapter.error());
    auto d = adapter->request_device({"bench-device"});
    if (!d) fail(d.error());
    return *d;
  }();
  return device;
}

fx::CurveKnots s_curve() {
  fx::CurveKnots k;
  for (std::size_t i = 0; i < fx::kKnots; ++i) {
    const float x = float(i) / 32.0f;
    const float s = x * x * (3 - 2 * x);
    k.v[i * 4] = s, k.v[i * 4 + 1] = 0.05f + 0.9f * x, k.v[i * 4 + 2] = x, k.v[i * 4 + 3] = s;
  }
  return k;
}

fx::ResolvedGradeNode neutral_node() {
  fx::ResolvedGradeNode n;
  n.curves = fx::CurveKnots::identity();
  n.hue_curves = fx::CurveKnots::flat(0.5f);
  n.sat_sat.fill(0.5f);
  n.pivot = 0.435f;
  n.low_range = 0.33f;
  n.high_range = 0.66f;
  return n;
}

// Primaries with midtone detail; a qualified, windowed hue-curve node; a parallel node with log
// zones and curves.
fx::ResolvedGrade three_nodes() {
  fx::ResolvedGradeNode a = neutral_node();
  a.lift = {0.03f, 0.0f, -0.02f};
  a.gamma = {1.1f, 1.0f, 0.9f};
  a.gain = {1.05f, 1.0f, 0.95f};
  a.saturation = 1.2f;
  a.midtone_detail = 0.3f;
  fx::ResolvedGradeNode b = neutral_node();
  fx::ResolvedQualifier q;
  q.hue_center = 25, q.hue_width = 40, q.hue_softness = 15;
  q.sat = {0.15f, 1.0f, 0.05f, 0.0f};
  q.hue_on = q.sat_on = true;
  b.qualifier = q;
  b.windows = {fx::ResolvedWindow{2, 0.5f, 0.45f, 0.6f, 0.7f, 0.2f, 0.3f, false}};
  b.hue_curves = fx::CurveKnots::flat(0.5f);
  for (std::size_t i = 0; i < fx::kKnots; ++i) b.hue_curves.v[i * 4 + 1] = 0.6f;
  fx::ResolvedGradeNode c = neutral_node();
  c.input = dwelmor_shared::NodeInput::Parallel;
  c.log_shadows = {0.02f, 0.0f, 0.03f};
  c.curves = s_curve();
  return {{a, b, c}, std::nullopt};
}

dwelmor_engine::lut::CubeLut look_cube() {
  constexpr std::uint32_t n = 33;
  dwelmor_engine::lut::CubeLut cube{{}, n};
  for (std::uint32_t b = 0; b < n; ++b)
    for (std::uint32_t g = 0; g < n; ++g)
      for (std::uint32_t r = 0; r < n; ++r) {
        const float x = float(r) / (n - 1), y = float(g) / (n - 1), z = float(b) / (n - 1);
        cube.values.insert(cube.values.end(), {std::sqrt(x), y * y, 0.1f + 0.8f * z});
      }
  return cube;
}

enum Work : int { kPlain, kQuickGrade, kColourOps, kNodeGrade, kAll, kAllFullKey, kNodeNoDetail };

cp::LayerDesc layer_of(int work) {
  cp::LayerDesc d;
  d.a_slot = 0;
  if (work == kPlain) return d;
  d.grade = {1.05f, 1.1f, 1.1f, 0.02f};
  if (work == kQuickGrade) return d;
  if (work == kColourOps || work >= kAll) {
    d.color_grade = fx::ColorGradeFold{0.02f, 0, -0.01f, 1.1f, 1, 0.95f, 1, 1.05f, 1, 1.1f, 0, 0};
    d.tone_curve = s_curve();
    d.lut_urls = {"look"};
    d.color_ops = {
        {fx::ColorOpKind::ColorGrade}, {fx::ColorOpKind::ToneCurve}, {fx::ColorOpKind::Lut, 0.8f}};
  }
  if (work == kNodeGrade || work >= kAll) {
    d.node_grade = three_nodes();
    if (work == kNodeNoDetail) d.node_grade->nodes[0].midtone_detail = 0;
    d.color_ops.push_back({fx::ColorOpKind::Grade, 3});
  }
  if (work == kAllFullKey) d.key.stages = cp::kAllStages;
  return d;
}

void BM_ColourLayer1080p(benchmark::State& state) {
  auto& device = shared_device();
  auto made = cp::GpuCompositor::with_deferred_pipelines(
      device, device->queue(), gpu::TextureFormat::Rgba8UnormSrgb, gpu::TextureFormat::Rgba16Float);
  if (!made) fail(made.error());
  auto comp = std::move(made).value();
  comp->insert_lut("look", look_cube());
  dwelmor_engine::media::PixelBytes bytes(std::size_t{W} * H * 4);
  for (std::size_t p = 0; p < bytes.size(); ++p) bytes[p] = std::uint8_t(p * 7 + (p >> 12));
  if (!comp->upload_layer(0, 1, 0,
                          {.pixels = std::move(bytes), .frame = 0, .width = W, .height = H}))
    fail("upload");
  auto tex = device->create_texture(
      {.label = "bench-target",
       .size = {W, H, 1},
       .format = gpu::TextureFormat::Rgba8UnormSrgb,
       .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
  if (!tex) fail(tex.error());
  auto target = (*tex)->create_view();
  if (!target) fail(target.error());
  const cp::LayerDesc layer = layer_of(int(state.range(0)));

  // The first draw builds the pipeline and, on lavapipe, compiles its shaders.
  const auto t0 = std::chrono::steady_clock::now();
  if (auto r = comp->composite({&layer, 1}, *target, W, H, 0); !r) fail(r.error().to_string());
  device->wait();
  const auto t1 = std::chrono::steady_clock::now();
  auto cpu_ms = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-3;
  };
  const double c0 = cpu_ms();
  for (auto _ : state) {
    benchmark::DoNotOptimize(comp->composite({&layer, 1}, *target, W, H, 0));
    device->wait();
  }
  // CPU time of every thread of the process per frame: what the frame costs the machine, less
  // sensitive than the wall time to other work sharing the cores.
  state.counters["process_cpu_ms"] = (cpu_ms() - c0) / double(state.iterations());
  state.counters["first_draw_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
}

BENCHMARK(BM_ColourLayer1080p)
    ->ArgName("work")
    ->DenseRange(kPlain, kNodeNoDetail)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
