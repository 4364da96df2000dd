// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Frames per second that a decode-ahead handle delivers to the job, asked for one after another
// the way the frame pump draws: decoded, converted into GPU textures and received (then released,
// as a frame cache would). Sources: 1920x1080 on one decoder; 3840x2160 on one decoder
// (PLOVIK_DECODE_LANES=1) and in lane mode. Both are H.264 at 30 fps, made by the fixtures script
// on first run; the 3840x2160 one has a keyframe every second and lasts 10 s, so that its lanes
// get five jobs. Delivery is measured over the first 120 frames.
//
// The decoding side is also measured alone (BM_Decode4k*), where the lanes' gain is not hidden
// behind the conversions of a software GPU.
//
// Peak memory: "peak_rss_mb" is the process's high-water mark (VmHWM), so run one benchmark per
// process for a figure of its own:
//   ./prefetch_bench --benchmark_filter=Deliver4kLanes
// On a CPU device the conversions run on lavapipe, on the same cores as the decoders
// (LP_NUM_THREADS is printed in the context block).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "../media_fixtures.hpp"
#include "../worker_gpu.hpp"
#include "framekiln/frames/gpu.hpp"
#include "framekiln/frames/prefetch.hpp"
#include "framekiln/frames/timing.hpp"
#include "platform/gpu/lavapipe_threads.hpp"

namespace {

const bool kContext = [] {
  benchmark::AddCustomContext("LP_NUM_THREADS", platform::gpu::testing::lavapipe_threads());
  return true;
}();

std::string source(const char* name) {
  bench::make_media_fixtures(MEDIA_FIXTURES_SCRIPT, MEDIA_BENCH_DIR, name);
  return std::string(MEDIA_BENCH_DIR) + "/" + name;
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
  auto& gpu = bench::worker_gpu();
  const auto probe = framekiln::media_ffmpeg::FfmpegSource::open_sharing(path, 1);
  if (!probe || !probe->frame_count()) {
    state.SkipWithError("the source has no frame count");
    return;
  }
  // The first four seconds: a software GPU converts 3840x2160 pictures slowly.
  const std::uint64_t count = std::min<std::uint64_t>(*probe->frame_count(), 120);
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
      // The compositor's draw would queue behind the conversion: a frame counts once the GPU has
      // made it. (Without this wait nothing holds back conversions the GPU has not caught up with.)
      gpu.device->wait();
    }
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["decode_s"] = static_cast<double>(framekiln::timing::DECODE_NS.load()) / 1e9;
  state.counters["convert_s"] = static_cast<double>(framekiln::timing::SCALE_NS.load()) / 1e9;
  state.counters["job_wait_s"] = static_cast<double>(framekiln::timing::WAIT_NS.load()) / 1e9;
}

// The decoding side alone, without a GPU: pictures handed to the converter per second, by one
// decoder (the single-decoder loop) and by the three lanes with their coordinator.
void decode_only(benchmark::State& state, bool lanes) {
  namespace prefetch = framekiln::prefetch;
  const std::string path = source("bench_4k.mp4");
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto src = framekiln::media_ffmpeg::FfmpegSource::open_sharing(path, 1);
    if (!src || !src->frame_count()) {
      state.SkipWithError("cannot open the source");
      return;
    }
    const std::uint64_t count = *src->frame_count();
    auto [cmd_tx, cmd_rx] = common::unbounded_channel<prefetch::Cmd>();
    auto [stage_tx, stage_rx] = common::channel<prefetch::Stage>(prefetch::kStageCapacity);
    std::jthread decoder;
    if (lanes) {
      auto keyframes = prefetch::detail::lane_keyframes(*src, false, path);
      auto set = prefetch::detail::start_lanes(path);
      if (!keyframes || !set) {
        state.SkipWithError("no lane mode for the source");
        return;
      }
      decoder =
          std::jthread([count, keyframes = std::move(*keyframes), set = std::move(*set),
                        cmd_rx = std::move(cmd_rx), stage_tx = std::move(stage_tx)]() mutable {
            prefetch::detail::coordinate(count, keyframes, set.lanes, set.floor, cmd_rx, stage_tx);
          });
    } else {
      decoder = std::jthread([src = std::move(*src), cmd_rx = std::move(cmd_rx),
                              stage_tx = std::move(stage_tx)]() mutable {
        prefetch::detail::decode_single(src, false, cmd_rx, stage_tx);
      });
    }
    (void)cmd_tx.send(prefetch::Cmd::Seek{1, 0});
    (void)cmd_tx.send(prefetch::Cmd::Extend{1, count - 1});
    for (std::uint64_t got = 0; got < count;) {
      auto stage = stage_rx.recv();
      if (!stage) break;
      if (std::holds_alternative<prefetch::Stage::Frame>(*stage)) {
        ++got;
        ++frames;
      }
    }
    cmd_tx.close();
    stage_rx.close();
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_Decode4kOneDecoder(benchmark::State& state) { decode_only(state, false); }
void BM_Decode4kLanes(benchmark::State& state) { decode_only(state, true); }

void BM_Deliver1080p(benchmark::State& state) { deliver(state, "bench_1080p.mp4", "1"); }
void BM_Deliver4kOneDecoder(benchmark::State& state) { deliver(state, "bench_4k.mp4", "1"); }
void BM_Deliver4kLanes(benchmark::State& state) { deliver(state, "bench_4k.mp4", "0"); }

BENCHMARK(BM_Deliver1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Deliver4kOneDecoder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Deliver4kLanes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Decode4kOneDecoder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Decode4kLanes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
