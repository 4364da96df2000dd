// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Cost of the voice chain and the reverb per second of sound at 48 kHz (items are samples), read
// sample by sample as the mixer does, with every cache starting empty; plus building a room.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "dwelmor_engine/sound/reverb.hpp"
#include "dwelmor_engine/sound/voice.hpp"

namespace {

namespace audio = dwelmor_engine::audio;
namespace voice = dwelmor_engine::voice;

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kSecond = kRate;

// Speech-like test sound: a tone with noise, 10 s long.
const std::vector<float>& sound() {
  static const std::vector<float> s = [] {
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    std::vector<float> v(2 * 10 * kSecond);
    for (std::size_t i = 0; i < v.size() / 2; ++i) {
      const auto tone =
          static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * i / kRate));
      v[2 * i] = tone + d(gen);
      v[2 * i + 1] = tone + d(gen);
    }
    return v;
  }();
  return s;
}

audio::Stereo read(std::int64_t i) {
  const auto& s = sound();
  if (i < 0 || 2 * static_cast<std::size_t>(i) >= s.size()) return {};
  return {s[2 * static_cast<std::size_t>(i)], s[2 * static_cast<std::size_t>(i) + 1]};
}

// Arg 0: voice filter only; 1: denoise, leveler, de-esser and voice filter.
void BM_VoiceChainSecond(benchmark::State& state) {
  const auto amount = dwelmor_shared::Property::constant(0.6);
  voice::VoiceParams params{
      .filter_mode = 1, .filter_amount = &amount, .time_scale = 30.0 / kRate, .rate = kRate};
  if (state.range(0) == 1) {
    params.denoise = &amount;
    params.leveler = &amount;
    params.deesser = &amount;
  }
  const voice::SampleSource source = read;
  std::vector<voice::Analysis> frames;
  for (std::int64_t k = 0; k < 64; ++k)
    frames.push_back(voice::analyse_frame(k * 8, kRate, source));
  const auto profile = voice::noise_profile(frames);
  for (auto _ : state) {
    voice::Spectral s;
    s.noise_profile = profile;
    float sum = 0.0f;
    for (std::int64_t i = 0; i < kSecond; ++i) sum += s.sample(i, params, source).l;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kSecond);
}
BENCHMARK(BM_VoiceChainSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg: room code at size 2 (0 room: 7 partitions; 3 church: 59 partitions), the room already
// built; one second of output from a 10 s clip, starting 4 s in so every partition is busy.
void BM_ReverbSecond(benchmark::State& state) {
  const auto room = static_cast<std::uint8_t>(state.range(0));
  const voice::ReverbSetup setup{
      .size = 2.0, .room = room, .rate = kRate, .first = 0, .last = 10 * kSecond / 4096};
  const voice::ReverbInput input = [](std::int64_t block, std::span<float> frames) {
    for (std::size_t i = 0; i < frames.size() / 2; ++i) {
      const audio::Stereo v = read(block * 4096 + static_cast<std::int64_t>(i));
      frames[2 * i] = v.l;
      frames[2 * i + 1] = v.r;
    }
  };
  (void)voice::room_parts(2.0, room, kRate);
  for (auto _ : state) {
    voice::Reverb r;
    float sum = 0.0f;
    for (std::int64_t i = 4 * kSecond; i < 5 * kSecond; ++i)
      sum += voice::reverb_output(r, i, setup, input).l;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kSecond);
}
BENCHMARK(BM_ReverbSecond)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// Synthesising the church's two responses at size 2 (5 s each), the bulk of a room's first use.
void BM_BuildRoom(benchmark::State& state) {
  for (auto _ : state) {
    const auto left = voice::impulse_response(3, kRate, 1, 2.0);
    const auto right = voice::impulse_response(3, kRate, 2, 2.0);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
}
BENCHMARK(BM_BuildRoom)->Unit(benchmark::kMillisecond);

}  // namespace
