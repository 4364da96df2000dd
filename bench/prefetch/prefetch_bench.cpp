// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Frames per second that a decode-ahead handle delivers to the job, asked for one after another
// the way the frame pump draws: decoded, converted into GPU textures and received (then released,
// as a frame cache would). Sources: 1920x1080 on one decoder; 3840x2160 on one decoder
// (PLOVIK_DECODE_LANES=1) and in lane mode. Both are H.264 at 30 fps, 120 frames, made by the
// fixtures script on first run.
//
// Peak memory: "peak_rss_mb" is the process's high-water mark (VmHWM), so run one benchmark per
// process for a figure of its own:
//   ./prefetch_bench --benchmark_filter=Deliver4kLanes
// On a CPU device the conversions run on lavapipe, on the same cores as the decoders
// (LP_NUM_THREADS is printed in the context block).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "framekiln/gpu.hpp"
#include "framekiln/prefetch.hpp"
#include "framekiln/timing.hpp"
#include "platform/gpu/lavapipe_threads.hpp"
#include "../media_fixtures.hpp"

namespace {

const bool kContext = [] {
  benchmark::AddCustomContext("LP_NUM_THREADS", platform::gpu::testing::lavapipe_threads());
  return true;
}();

std::string source(const char* name) {
  bench::make_media_fixtures(MEDIA_FIXTURES_SCRIPT, MEDIA_BENCH_DIR, name);
  return std::string(MEDIA_BENCH_DIR) + "/" + name;
}

// The worker's GPU (a software adapter is accepted), made once; the conversion pipeline is
// compiled by one tiny conversion outside the clock.
framekiln::gpu::Gpu& worker_gpu() {
  static framekiln::gpu::Gpu gpu = [] {
    setenv("PLOVIK_ALLOW_SOFTWARE_GPU", "1", 0);
    auto ready = framekiln::gpu::Gpu::new_with_compositor();
    if (!ready) throw std::runtime_error(ready.error());
    framekiln::av::FramePtr tiny(av_frame_alloc());
    tiny->format = AV_PIX_FMT_YUV420P;
    tiny->width = 16;
    tiny->height = 2;
    if (av_frame_get_buffer(tiny.get(), 32) < 0) throw std::runtime_error("warm-up picture");
    framekiln::media_ffmpeg::Converter conv;
    auto warm = conv.convert(*tiny, 0, {ready->gpu.device, ready->gpu.queue, ready->gpu.yuv});
    if (!warm) throw std::runtime_error(warm.error());
    ready->gpu.device->wait();
    return std::move(ready->gpu);
  }();
  return gpu;
}

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// Opens a handle on `name` per iteration and asks for every frame in order.
void deliver(benchmark::State& state, const char* name, const char* lanes) {
  const std::string path = source(name);
  setenv("PLOVIK_DECODE_LANES", lanes, 1);
  auto& gpu = worker_gpu();
  const auto probe = framekiln::media_ffmpeg::FfmpegSource::open_sharing(path, 1);
  if (!probe || !probe->frame_count()) {
    state.SkipWithError("the source has no frame count");
    return;
  }
  const std::uint64_t count = *probe->frame_count();
  std::int64_t frames = 0;
  framekiln::timing::zero_counters();
  for (auto _ : state) {
    auto handle = framekiln::prefetch::Prefetch::open(path, {gpu.device, gpu.queue, gpu.yuv});
    if (!handle) {
      state.SkipWithError(handle.error().c_str());
      return;
    }
    if (auto opened = handle->handshake(); !opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    for (std::uint64_t s = 0; s < count; ++s) {
      if (!handle->position(s)) break;
      auto reached =
          handle->wait_for(s, [&](dwelmor_engine::media::DecodedFrame) -> common::Status {
            ++frames;
            return {};
          });
      if (!reached || *reached == framekiln::prefetch::Prefetch::Reached::kEnd) break;
    }
    gpu.device->wait();
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["decode_s"] = static_cast<double>(framekiln::timing::DECODE_NS.load()) / 1e9;
  state.counters["convert_s"] = static_cast<double>(framekiln::timing::SCALE_NS.load()) / 1e9;
  state.counters["job_wait_s"] = static_cast<double>(framekiln::timing::WAIT_NS.load()) / 1e9;
}

void BM_Deliver1080p(benchmark::State& state) { deliver(state, "bench_1080p.mp4", "1"); }
void BM_Deliver4kOneDecoder(benchmark::State& state) { deliver(state, "bench_4k.mp4", "1"); }
void BM_Deliver4kLanes(benchmark::State& state) { deliver(state, "bench_4k.mp4", "0"); }

BENCHMARK(BM_Deliver1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Deliver4kOneDecoder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Deliver4kLanes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
