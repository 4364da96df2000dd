// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Milliseconds per 1920x1080 frame of Engine::render_at with 1, 3 and 6 full-screen plain
// layers (frames already in their slots), waited for on the GPU; and two yardsticks for the cost
// of one more layer, measured in the same run: one bare full-screen pass of the GPU layer (an
// 8-bit target, nothing read), and the least a layer pass of the compositor's design does (read
// the picture below and the layer's frame texel for texel, blend, write half floats).
//
// On a CPU device the figures depend on lavapipe's thread count (LP_NUM_THREADS, printed in the
// context block):  LP_NUM_THREADS=2 ./compositor_render_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dwelmor_engine/engine.hpp"
#include "dwelmor_engine/gpu_compositor.hpp"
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

void BM_CompositeFloorPass1080p(benchmark::State& state) {
  auto& device = shared_device();
  auto queue = device->queue();
  auto texture = [&](const char* label, gpu::TextureFormat format, gpu::TextureUsage usage) {
    return must(device->create_texture({.label = label, .size = {W, H, 1}, .format = format, .usage = usage}));
  };
  const auto target_usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding;
  std::array<std::shared_ptr<gpu::Texture>, 2> accum = {
      texture("floor-accum", gpu::TextureFormat::Rgba16Float, target_usage),
      texture("floor-accum", gpu::TextureFormat::Rgba16Float, target_usage)};
  auto frame = texture("floor-frame", gpu::TextureFormat::Rgba8UnormSrgb,
                       gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst);
  std::vector<std::byte> bytes(std::size_t{W} * H * 4);
  for (std::size_t p = 0; p < bytes.size(); ++p) bytes[p] = std::byte(p * 7);
  if (auto s = queue->write_texture({frame, {}}, bytes, {0, W * 4, H}, {W, H, 1}); !s) fail(s.error());

  using gpu::ShaderStage;
  auto layout = must(device->create_bind_group_layout(
      {"floor-bgl",
       {{0, ShaderStage::Fragment, gpu::TextureBindingLayout{}},
        {1, ShaderStage::Fragment, gpu::TextureBindingLayout{}},
        {2, ShaderStage::Fragment, gpu::SamplerBindingLayout{}}}}));
  auto sampler = must(device->create_sampler({.label = "floor-sampler"}));
  auto module = must(device->create_shader_module({"floor", kFloorShader}));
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
      auto rp = encoder.begin_render_pass({"floor-pass", {views[1 - current], gpu::LoadOp::Clear, {0, 0, 0, 1}}});
      rp.set_pipeline(*pipeline);
      rp.set_bind_group(0, *groups[current]);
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

BENCHMARK(BM_BareFullScreenPass1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CompositeFloorPass1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RenderAt1080p)
    ->Arg(1)
    ->Arg(3)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
