// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Milliseconds per 1080p frame read back through the four-slot ring, as packed RGBA and as NV12
// converted on the GPU. Each iteration is one frame in a steady stream: collect the oldest of
// four in flight, then submit the next. The picture is painted once; compositing is not counted.
//
// On a CPU device the figures depend on lavapipe's thread count (LP_NUM_THREADS, printed in the
// context block):  LP_NUM_THREADS=2 ./gpu_readback_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "framekiln/frames/gpu.hpp"
#include "platform/gpu/lavapipe_threads.hpp"
#include "platform/gpu/pattern.hpp"

namespace {

using framekiln::gpu::Gpu;
using framekiln::gpu::RenderTarget;

const bool kContext = [] {
  benchmark::AddCustomContext("LP_NUM_THREADS", platform::gpu::testing::lavapipe_threads());
  return true;
}();

// One device for all benchmarks, brought up on whatever adapter the box has.
Gpu& shared_gpu() {
  static Gpu gpu = [] {
    setenv("PLOVIK_ALLOW_SOFTWARE_GPU", "1", 0);
    auto ready = Gpu::new_with_compositor();
    if (!ready) {
      std::fprintf(stderr, "GPU bring-up failed: %s\n", ready.error().c_str());
      std::exit(1);
    }
    return std::move(ready->gpu);
  }();
  return gpu;
}

void readback(benchmark::State& state, bool nv12) {
  Gpu& gpu = shared_gpu();
  auto target = gpu.make_target(1920, 1080);
  if (!target || !target->nv12) {
    state.SkipWithError("no 1080p target with NV12");
    return;
  }
  auto painter = platform::gpu::testing::PatternPainter::create(*gpu.device);
  auto view = target->texture->create_view({"bench-paint", platform::gpu::TextureFormat::Rgba8Unorm});
  if (!painter || !view || !painter->paint(*gpu.queue, *view, platform::gpu::testing::PatternPainter::Mode::Hash, 1)) {
    state.SkipWithError("could not paint the target");
    return;
  }
  std::vector<std::uint8_t> frame;
  std::uint64_t n = 0;
  auto collect = [&] {
    frame.clear();
    benchmark::DoNotOptimize(target->finish_readback(*gpu.device, frame));
  };
  // Warm-up: compile and run the pipelines once.
  target->submit_readback(*gpu.device, *gpu.queue, &*gpu.nv12, n++, nv12);
  collect();
  for (auto _ : state) {
    if (target->in_flight.size() == RenderTarget::kSlots) collect();
    target->submit_readback(*gpu.device, *gpu.queue, &*gpu.nv12, n++, nv12);
  }
  while (!target->in_flight.empty()) collect();
  state.counters["bytes_per_frame"] = static_cast<double>(frame.size());
}

void BM_Readback1080pRgba(benchmark::State& state) { readback(state, false); }
void BM_Readback1080pNv12(benchmark::State& state) { readback(state, true); }

BENCHMARK(BM_Readback1080pRgba)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Readback1080pNv12)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
