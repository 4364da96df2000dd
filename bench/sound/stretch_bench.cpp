// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Making a clip's time-stretched copy from scratch: 10 s of stereo 440 Hz at 48 kHz played at
// speed 0.5, 1.5 and 2 (the argument is the speed in percent), and at speed 1 with a pitch effect
// of +12 semitones. Items are output frames, so items/s divided by 48000 is the seconds of
// stretched sound made per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <vector>

#include "dwelmor_engine/engine.hpp"
#include "dwelmor_engine/sound/stretch.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kFps = 30.0;
constexpr std::uint64_t kSourceFrames = 300;  // 10 s at 30 fps

dwelmor_engine::audio::AudioStore sine() {
  dwelmor_engine::audio::AudioStore s{.rate = kRate, .channels = 2, .ready = true};
  const std::uint64_t n = kSourceFrames * kRate / 30;
  s.samples.resize(2 * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto v = static_cast<float>(
        0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
    s.samples[2 * i] = v;
    s.samples[2 * i + 1] = v;
  }
  return s;
}

void run(benchmark::State& state, const dwelmor_shared::Clip& clip) {
  const auto store = sine();
  const auto map = dwelmor_engine::audio::SrcMap::build(clip, kFps, kRate, store.rate);
  std::map<std::uint64_t, dwelmor_engine::stretch::StretchEntry> cache;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    cache.clear();
    std::uint64_t bytes = 0;
    const auto view = dwelmor_engine::stretch::stretched_copy(
        {.clip = clip, .map = map, .store = store, .hi = 1ull << 40, .rate = kRate, .fps = kFps},
        {cache, bytes, dwelmor_engine::kStretchBudget});
    if (!view) {
      state.SkipWithError("no copy");
      return;
    }
    frames = view->readable;
    benchmark::DoNotOptimize(view->samples.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

dwelmor_shared::Clip clip(double speed) {
  dwelmor_shared::Clip c;
  c.src_out_frame = kSourceFrames;
  c.speed = speed;
  return c;
}

void BM_StretchCopy(benchmark::State& state) {
  run(state, clip(static_cast<double>(state.range(0)) / 100.0));
}
BENCHMARK(BM_StretchCopy)->Arg(50)->Arg(150)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_PitchCopy(benchmark::State& state) {
  dwelmor_shared::Clip c = clip(1.0);
  c.effects = {dwelmor_shared::Effect{dwelmor_shared::PitchEffect{.semitones = 12.0}}};
  run(state, c);
}
BENCHMARK(BM_PitchCopy)->Unit(benchmark::kMillisecond);

}  // namespace
