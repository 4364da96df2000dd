// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Milliseconds per 1920x1080 frame of Engine::render_at with 1, 3 and 6 full-screen plain
// layers (frames already in their slots), waited for on the GPU; a frame of four windows over a
// background with full and with region passes; and two yardsticks for the cost
// of one more layer, measured in the same run: one bare full-screen pass of the GPU layer (an
// 8-bit target, nothing read), and the least a layer pass of the compositor's design does (read
// the picture below and the layer's frame texel for texel, blend, write half floats).
//
// On a CPU device the figures depend on lavapipe's thread count (LP_NUM_THREADS, printed in the
// context block):  LP_NUM_THREADS=2 ./compositor_render_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dwelmor_engine/compositor/gpu_compositor.hpp"
#include "dwelmor_engine/engine.hpp"
#include "platform/gpu/lavapipe_threads.hpp"
#include "platform/gpu/pattern.hpp"

namespace {

namespace gpu = platform::gpu;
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

std::shared_ptr<gpu::TextureView> make_target(gpu::Device& device) {
  auto tex = device.create_texture(
      {.label = "bench-target",
       .size = {W, H, 1},
       .format = gpu::TextureFormat::Rgba8UnormSrgb,
       .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
  if (!tex) fail(tex.error());
  auto view = (*tex)->create_view();
  if (!view) fail(view.error());
  return *view;
}

// A title over a full-screen clip, 1920x1080: Arg 0 a still title (rasterised on the first frame,
// then only composited); Arg 1 a title in a long fade-out whose frames all differ, so every frame
// rasterises the whole title anew on the CPU before compositing it.
void BM_TitleOverClip1080p(benchmark::State& state) {
  auto& device = shared_device();
  auto comp = dwelmor_engine::compositor::GpuCompositor::with_deferred_pipelines(
      device, device->queue(), gpu::TextureFormat::Rgba8UnormSrgb, gpu::TextureFormat::Rgba16Float);
  if (!comp) fail(comp.error());
  dwelmor_engine::Engine engine(std::move(comp).value());
  const bool animated = state.range(0) != 0;
  const std::string title =
      std::string(R"({"content":"Render engine at work","font_size":120,"stroke_width":4,)") +
      R"("shadow":{"offset":[6,6],"blur":8,"color":[0,0,0,0.8]})" +
      (animated ? R"(,"animation_out":{"preset":"fade_char","duration_frames":100000})" : "") + "}";
  const std::string doc =
      R"({"schema_version":1,"fps":30,"width":1920,"height":1080,"tracks":[)"
      R"({"id":"v0","kind":"Video","clips":[{"id":"c","src_url":"c.mp4","src_in_frame":0,)"
      R"("src_out_frame":200000,"timeline_start_frame":0}],"transitions":[]},)"
      R"({"id":"v1","kind":"Video","clips":[{"id":"t","src_url":"","src_in_frame":0,)"
      R"("src_out_frame":200000,"timeline_start_frame":0,"text":)" +
      title + R"(}],"transitions":[]}]})";
  if (auto r = engine.load_timeline_json(doc); !r) fail(r.error().to_string());
  dwelmor_engine::media::PixelBytes bytes(std::size_t{W} * H * 4);
  for (std::size_t p = 0; p < bytes.size(); ++p) bytes[p] = std::uint8_t(p * 7);
  if (!engine.push_frame(0, {.pixels = std::move(bytes), .frame = 0, .width = W, .height = H}))
    fail("push_frame");
  auto target = make_target(*device);
  if (auto r = engine.render_at(0, target, W, H); !r) fail(r.error().to_string());
  device->wait();
  // Past the middle the fade has barely begun: every glyph shows, and each frame has its own key.
  std::uint64_t frame = 100000;
  for (auto _ : state) {
    // The clip's frame 0 stays in its slot (held).
    benchmark::DoNotOptimize(engine.render_at(animated ? ++frame : 0, target, W, H));
    device->wait();
  }
  state.counters["animated"] = animated ? 1 : 0;
}
BENCHMARK(BM_TitleOverClip1080p)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// A timeline of `layers` video tracks, each one clip over the whole canvas.
std::string document(int layers) {
  std::string tracks;
  for (int i = 0; i < layers; ++i) {
    if (i != 0) tracks += ",";
    tracks += "{\"id\":\"v" + std::to_string(i) + "\",\"kind\":\"Video\",\"clips\":[{\"id\":\"c" +
              std::to_string(i) +
              "\",\"src_url\":\"c.mp4\",\"src_in_frame\":0,\"src_out_frame\":1000,\"timeline_start_"
              "frame\":0,"
              "\"opacity\":0.9}],\"transitions\":[]}";
  }
  return "{\"schema_version\":1,\"fps\":30,\"width\":1920,\"height\":1080,\"tracks\":[" + tracks +
         "]}";
}

void BM_RenderAt1080p(benchmark::State& state) {
  auto& device = shared_device();
  auto comp = dwelmor_engine::compositor::GpuCompositor::with_deferred_pipelines(
      device, device->queue(), gpu::TextureFormat::Rgba8UnormSrgb, gpu::TextureFormat::Rgba16Float);
  if (!comp) fail(comp.error());
  dwelmor_engine::Engine engine(std::move(comp).value());
  const int layers = int(state.range(0));
  if (auto r = engine.load_timeline_json(document(layers)); !r) fail(r.error().to_string());
  for (int i = 0; i < layers; ++i) {
    dwelmor_engine::media::PixelBytes bytes(std::size_t{W} * H * 4);
    for (std::size_t p = 0; p < bytes.size(); ++p) bytes[p] = std::uint8_t(p * 7 + i * 31);
    if (!engine.push_frame(std::uint64_t(i),
                           {.pixels = std::move(bytes), .frame = 0, .width = W, .height = H})) {
      fail("push_frame");
    }
  }
  auto target = make_target(*device);
  // The first frame uploads the pictures and compiles the pipeline.
  if (auto r = engine.render_at(0, target, W, H); !r) fail(r.error().to_string());
  device->wait();
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.render_at(0, target, W, H));
    device->wait();
  }
  state.counters["layers"] = layers;
}

void BM_BareFullScreenPass1080p(benchmark::State& state) {
  auto& device = shared_device();
  auto painter = gpu::testing::PatternPainter::create(*device);
  if (!painter) fail(painter.error());
  auto tex = device->create_texture({.label = "bench-bare",
                                     .size = {W, H, 1},
                                     .format = gpu::TextureFormat::Rgba8Unorm,
                                     .usage = gpu::TextureUsage::RenderAttachment});
  if (!tex) fail(tex.error());
  auto view = (*tex)->create_view();
  auto queue = device->queue();
  std::uint32_t n = 0;
  if (!painter->paint(*queue, *view, gpu::testing::PatternPainter::Mode::Hash, n++)) fail("paint");
  device->wait();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        painter->paint(*queue, *view, gpu::testing::PatternPainter::Mode::Hash, n++));
    device->wait();
  }
}

// Two textures read, one half-float target written: the floor under every layer pass.
constexpr const char* kFloorShader = R"(
#version 450
#ifdef PLOVIK_VERTEX
void vs_main() {
  vec2 corner = vec2(float(gl_VertexIndex & 1), float((gl_VertexIndex >> 1) & 1));
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
#endif
#ifdef PLOVIK_FRAGMENT
layout(set = 0, binding = 0) uniform texture2D bg_tex;
layout(set = 0, binding = 1) uniform texture2D fg_tex;
layout(set = 0, binding = 2) uniform sampler samp;
layout(location = 0) out vec4 color;
void fs_main() {
  ivec2 xy = ivec2(gl_FragCoord.xy);
  vec4 bg = texelFetch(sampler2D(bg_tex, samp), xy, 0);
  vec4 fg = texelFetch(sampler2D(fg_tex, samp), xy, 0);
  float a = 0.9 * fg.a;
  color = vec4(clamp(fg.rgb * a + bg.rgb * (1.0 - a), 0.0, 1.0), 1.0);
}
#endif
)";

template <typename T>
T must(common::Result<T> r) {
  if (!r) fail(r.error());
  return std::move(r).value();
}

// The floor pass drawn over a 640x360 corner only, by a smaller quad (the vertex stage maps the
// strip onto a third of each side): how much the rasteriser saves against a scissor.
std::string floor_shader_on_a_third() {
  std::string text = kFloorShader;
  const std::string full = "gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);";
  text.replace(text.find(full), full.size(),
               "gl_Position = vec4(corner * (2.0 / 3.0) - 1.0, 0.0, 1.0);");
  return text;
}

enum FloorVariant : int { kFloorFull = 0, kFloorScissor = 1, kFloorSmallQuad = 2 };

void BM_CompositeFloorPass1080p(benchmark::State& state) {
  const auto variant = FloorVariant(state.range(0));
  auto& device = shared_device();
  auto queue = device->queue();
  auto texture = [&](const char* label, gpu::TextureFormat format, gpu::TextureUsage usage) {
    return must(device->create_texture(
        {.label = label, .size = {W, H, 1}, .format = format, .usage = usage}));
  };
  const auto target_usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding;
  std::array<std::shared_ptr<gpu::Texture>, 2> accum = {
      texture("floor-accum", gpu::TextureFormat::Rgba16Float, target_usage),
      texture("floor-accum", gpu::TextureFormat::Rgba16Float, target_usage)};
  auto frame = texture("floor-frame", gpu::TextureFormat::Rgba8UnormSrgb,
                       gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst);
  std::vector<std::byte> bytes(std::size_t{W} * H * 4);
  for (std::size_t p = 0; p < bytes.size(); ++p) bytes[p] = std::byte(p * 7);
  if (auto s = queue->write_texture({frame, {}}, bytes, {0, W * 4, H}, {W, H, 1}); !s)
    fail(s.error());

  using gpu::ShaderStage;
  auto layout = must(device->create_bind_group_layout(
      {"floor-bgl",
       {{0, ShaderStage::Fragment, gpu::TextureBindingLayout{}},
        {1, ShaderStage::Fragment, gpu::TextureBindingLayout{}},
        {2, ShaderStage::Fragment, gpu::SamplerBindingLayout{}}}}));
  auto sampler = must(device->create_sampler({.label = "floor-sampler"}));
  auto module = must(device->create_shader_module({"floor", variant == kFloorSmallQuad
                                                                ? floor_shader_on_a_third()
                                                                : std::string(kFloorShader)}));
  auto pipeline = must(device->create_render_pipeline(
      {"floor", must(device->create_pipeline_layout({"floor-pl", {layout}})), module, "vs_main",
       "fs_main", gpu::PrimitiveTopology::TriangleStrip, gpu::TextureFormat::Rgba16Float}));
  auto frame_view = must(frame->create_view());
  std::array<std::shared_ptr<gpu::TextureView>, 2> views = {must(accum[0]->create_view()),
                                                            must(accum[1]->create_view())};
  std::array<std::shared_ptr<gpu::BindGroup>, 2> groups;
  for (int i = 0; i < 2; ++i) {
    groups[i] = must(device->create_bind_group(
        {"floor-bind", layout, {{0, views[i]}, {1, frame_view}, {2, sampler}}}));
  }
  int current = 0;
  auto pass = [&] {
    auto encoder = device->create_command_encoder("floor");
    {
      auto rp = encoder.begin_render_pass(
          {"floor-pass", {views[1 - current], gpu::LoadOp::Clear, {0, 0, 0, 1}}});
      rp.set_pipeline(*pipeline);
      rp.set_bind_group(0, *groups[current]);
      if (variant == kFloorScissor) rp.set_scissor_rect(0, 0, W / 3, H / 3);
      rp.draw(4);
    }
    if (!queue->submit(must(encoder.finish()))) fail("submit");
    current = 1 - current;
  };
  pass();
  device->wait();
  for (auto _ : state) {
    pass();
    device->wait();
  }
}

// One composite of a plain full-screen layer, then the layer under test over it (variant 0 draws
// the plain layer alone). The cost of the layer under test is its variant's time minus variant 0's.
enum LayerVariant : int {
  kBaseOnly = 0,
  kPlainEmptyMask = 1,
  kPlainFullKey = 2,
  kGradeCurvesLutBlur8 = 3,
  kTurned = 4,  // the plain layer of a source shown a quarter turn (read through its orientation)
};

dwelmor_engine::lut::CubeLut warm_cube() {
  dwelmor_engine::lut::CubeLut cube;
  cube.edge = 17;
  for (std::uint32_t b = 0; b < 17; ++b)
    for (std::uint32_t g = 0; g < 17; ++g)
      for (std::uint32_t r = 0; r < 17; ++r) {
        cube.values.push_back(std::min(1.0f, r / 16.0f * 1.1f));
        cube.values.push_back(g / 16.0f);
        cube.values.push_back(b / 16.0f * 0.9f);
      }
  return cube;
}

void BM_LayerPass1080p(benchmark::State& state) {
  namespace comp = dwelmor_engine::compositor;
  auto& device = shared_device();
  auto c = must(comp::GpuCompositor::with_deferred_pipelines(device, device->queue(),
                                                             gpu::TextureFormat::Rgba8UnormSrgb,
                                                             gpu::TextureFormat::Rgba16Float));
  const auto variant = LayerVariant(state.range(0));
  for (std::uint32_t slot : {0u, 3u}) {
    dwelmor_engine::media::PixelBytes bytes(std::size_t{W} * H * 4);
    for (std::size_t p = 0; p < bytes.size(); ++p) bytes[p] = std::uint8_t(p * 7 + slot * 31);
    dwelmor_engine::media::Display display;
    if (slot == 3 && variant == kTurned) {
      display.orientation =
          dwelmor_engine::media::Display::kTranspose | dwelmor_engine::media::Display::kFlipY;
    }
    if (!c->upload_layer(
            slot, slot, 0,
            {.pixels = std::move(bytes), .frame = 0, .width = W, .height = H, .display = display}))
      fail("upload");
  }
  c->insert_lut("bench.cube", warm_cube());
  std::vector<comp::LayerDesc> layers(2);
  layers[0].a_slot = 0;
  comp::LayerDesc& l = layers[1];
  l.a_slot = 3;
  l.opacity = 0.9f;
  if (variant == kBaseOnly) layers.pop_back();
  if (variant == kPlainFullKey) l.key.stages = comp::kAllStages;
  if (variant == kGradeCurvesLutBlur8) {
    l.color_grade = dwelmor_engine::effect::ColorGradeFold{0.02f, 0.0f, -0.02f, 1.1f, 1.0f,  0.9f,
                                                           1.05f, 1.0f, 0.95f,  1.2f, 0.05f, 0.0f};
    auto curve = dwelmor_engine::effect::CurveKnots::identity();
    for (std::size_t i = 0; i < dwelmor_engine::effect::kKnots; ++i) {
      const float x = float(i) / 32.0f;
      curve.v[i * 4] = x * x * (3 - 2 * x);  // master: an S curve
    }
    l.tone_curve = curve;
    l.lut_urls = {"bench.cube"};
    l.color_ops = {
        {comp::OpCode::ColorGrade}, {comp::OpCode::ToneCurve}, {comp::OpCode::Lut, 0.8f}};
    l.fx.blur_radius = 8;
  }
  auto target = make_target(*device);
  auto draw = [&] {
    if (auto r = c->composite(layers, target, W, H, 0); !r) fail(r.error().to_string());
    device->wait();
  };
  // The first draw compiles the pipeline on a CPU device.
  const auto t0 = std::chrono::steady_clock::now();
  draw();
  const double first_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  for (auto _ : state) draw();
  state.counters["first_draw_ms"] = first_ms;
  const auto keys = c->built_keys();
  state.SetLabel(comp::debug_text(keys.back()));
}

// A frame like the four-window anchor: a 1080p background and `windows` 1080p pictures scaled to
// 640x360, one in each corner; Arg 0 draws every layer pass over the whole frame, Arg 1 draws a
// window's pass over its region only.
void BM_WindowsFrame1080p(benchmark::State& state) {
  namespace comp = dwelmor_engine::compositor;
  auto& device = shared_device();
  auto c = must(comp::GpuCompositor::with_deferred_pipelines(device, device->queue(),
                                                             gpu::TextureFormat::Rgba8UnormSrgb,
                                                             gpu::TextureFormat::Rgba16Float));
  const bool regions = state.range(0) != 0;
  const int windows = int(state.range(1));
  c->set_full_passes(!regions);
  std::vector<comp::LayerDesc> layers(std::size_t(windows) + 1);
  for (std::uint32_t slot = 0; slot < layers.size(); ++slot) {
    dwelmor_engine::media::PixelBytes bytes(std::size_t{W} * H * 4);
    for (std::size_t p = 0; p < bytes.size(); ++p) bytes[p] = std::uint8_t(p * 7 + slot * 31);
    if (!c->upload_layer(slot, slot, 0,
                         {.pixels = std::move(bytes), .frame = 0, .width = W, .height = H}))
      fail("upload");
    layers[slot].a_slot = slot;
    if (slot == 0) continue;
    layers[slot].transform.scale_x = layers[slot].transform.scale_y = 1.0 / 3.0;
    layers[slot].transform.position_x = (slot % 2 == 1) ? -600.0 : 600.0;
    layers[slot].transform.position_y = slot <= 2 ? -320.0 : 320.0;
  }
  auto target = make_target(*device);
  auto draw = [&] {
    if (auto r = c->composite(layers, target, W, H, 0); !r) fail(r.error().to_string());
    device->wait();
  };
  draw();
  for (auto _ : state) draw();
  state.counters["regions"] = regions ? 1 : 0;
  state.counters["windows"] = windows;
}

// Building a layer pipeline (GLSL to SPIR-V, pipeline creation) with no stage and with every
// stage, once each in a fresh process: the part of a variant that one shared module with
// specialization constants would do only once. The driver's own compile happens at the first
// draw (BM_LayerPass1080p's first_draw_ms). Variant 0 is a whole compositor, whose construction
// builds the empty-key pipeline.
void BM_BuildLayerPipeline(benchmark::State& state) {
  namespace comp = dwelmor_engine::compositor;
  auto& device = shared_device();
  for (auto _ : state) {
    auto c = must(comp::GpuCompositor::with_deferred_pipelines(device, device->queue(),
                                                               gpu::TextureFormat::Rgba8UnormSrgb,
                                                               gpu::TextureFormat::Rgba16Float));
    if (state.range(0) != 0)
      must(c->pipeline(comp::PipelineKey{comp::SourceKind::Single, comp::kAllStages}));
  }
}

BENCHMARK(BM_BareFullScreenPass1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CompositeFloorPass1080p)
    ->ArgName("variant")
    ->Arg(kFloorFull)
    ->Arg(kFloorScissor)
    ->Arg(kFloorSmallQuad)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_BuildLayerPipeline)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LayerPass1080p)
    ->ArgName("variant")
    ->Arg(kBaseOnly)
    ->Arg(kPlainEmptyMask)
    ->Arg(kPlainFullKey)
    ->Arg(kGradeCurvesLutBlur8)
    ->Arg(kTurned)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_WindowsFrame1080p)
    ->ArgNames({"regions", "windows"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_RenderAt1080p)
    ->Arg(1)
    ->Arg(3)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
