// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Frames per second of decoding a 1920x1080 H.264 source: alone, with the scaler's RGBA, and into
// GPU textures by each conversion path (the "yuv-to-rgba" pass; the scaler plus an upload).
// The source is made by the fixtures script on first run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "../media_fixtures.hpp"
#include "../worker_gpu.hpp"
#include "framekiln/frames/gpu.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"

namespace {

const std::string& source() {
  static const std::string path = [] {
    bench::make_media_fixtures(MEDIA_FIXTURES_SCRIPT, MEDIA_BENCH_DIR, "bench_1080p.mp4");
    return std::string(MEDIA_BENCH_DIR) + "/bench_1080p.mp4";
  }();
  return path;
}

// Decodes the whole source once per iteration; `per_picture` sees every picture.
template <typename F>
void decode_all(benchmark::State& state, F per_picture) {
  const std::string& path = source();  // made before the clock starts
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto src = framekiln::media_ffmpeg::FfmpegSource::open_sharing(path, 1);
    if (!src) {
      state.SkipWithError(src.error().c_str());
      return;
    }
    while (auto pic = src->next_raw(false)) {
      per_picture(*pic->frame);
      ++frames;
    }
  }
  state.SetItemsProcessed(frames);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["threads"] = std::thread::hardware_concurrency();
}

void BM_DecodeOnly(benchmark::State& state) {
  decode_all(state, [](const AVFrame& f) { benchmark::DoNotOptimize(f.data[0]); });
}

void BM_DecodeCpuRgba(benchmark::State& state) {
  framekiln::media_ffmpeg::Converter conv;
  decode_all(state, [&](const AVFrame& f) {
    auto rgba = conv.scale_rgba(f);
    if (!rgba) throw std::runtime_error(rgba.error());
    benchmark::DoNotOptimize((*rgba)->data[0]);
  });
}

// Decode and convert into GPU textures the way the decode-convert threads do; `gpu_yuv` is the
// value of PLOVIK_GPU_YUV ("0" sends every picture through the scaler and an upload).
void decode_to_textures(benchmark::State& state, const char* gpu_yuv) {
  setenv("PLOVIK_GPU_YUV", gpu_yuv, 1);
  auto& gpu = bench::worker_gpu();
  const framekiln::media_ffmpeg::Upload upload{gpu.device, gpu.queue, gpu.yuv};
  framekiln::media_ffmpeg::Converter conv;
  std::uint64_t n = 0;
  decode_all(state, [&](const AVFrame& f) {
    auto frame = conv.convert(f, n++, upload);
    if (!frame) throw std::runtime_error(frame.error());
    // Keep at most a few frames in flight, as the bounded channels of the decode threads do.
    if (n % 6 == 0) gpu.device->wait();
  });
  gpu.device->wait();
  const char* lp = std::getenv("LP_NUM_THREADS");
  state.SetLabel(std::string("LP_NUM_THREADS=") + (lp ? lp : "unset"));
}

void BM_DecodeGpuPath(benchmark::State& state) { decode_to_textures(state, "1"); }
void BM_DecodeCpuPath(benchmark::State& state) { decode_to_textures(state, "0"); }

BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeCpuRgba)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeGpuPath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeCpuPath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
