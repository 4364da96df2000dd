// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Frames per second of decoding a 1920x1080 H.264 source, alone and with the conversion to RGBA.
// The source is made by the fixtures script on first run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "framekiln/media_ffmpeg.hpp"

extern char** environ;

namespace {

const std::string& source() {
  static const std::string path = [] {
    const std::string file = std::string(MEDIA_BENCH_DIR) + "/bench_1080p.mp4";
    if (!std::filesystem::exists(file)) {
      const char* argv[] = {"bash", MEDIA_FIXTURES_SCRIPT, "--bench", MEDIA_BENCH_DIR, nullptr};
      pid_t pid = 0;
      if (posix_spawnp(&pid, "bash", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        throw std::runtime_error("cannot run the fixtures script");
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("fixtures failed");
    }
    return file;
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

BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeCpuRgba)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
