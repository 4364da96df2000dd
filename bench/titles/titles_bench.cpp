// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The title masks at 1080p, the largest drawing area a full-frame title makes: the float blur
// (the hot path of shadows and blurred glyphs), the whole shadow on both of its roads, the
// outline's distance transform and one composite.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dwelmor_engine/text_mask.hpp"

namespace {

namespace text = dwelmor_engine::text;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

// A band of solid "glyph" blocks across the middle third, like a line of large text.
std::vector<std::uint8_t> text_like_mask() {
  std::vector<std::uint8_t> m(std::size_t{kW} * kH);
  for (std::uint32_t y = kH / 3; y < 2 * kH / 3; ++y)
    for (std::uint32_t x = 96; x < kW - 96; ++x)
      if ((x / 40) % 3 != 2) m[std::size_t{y} * kW + x] = 255;
  return m;
}

void BM_BlurF32(benchmark::State& state) {
  const auto m = text_like_mask();
  std::vector<float> v(m.size());
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < m.size(); ++i) v[i] = float(m[i]) / 255.0f;
    state.ResumeTiming();
    text::blur_f32(v, kW, kH, double(state.range(0)));
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_BlurF32)->Arg(1)->Arg(5)->Arg(10)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_Shadow(benchmark::State& state) {
  const auto m = text_like_mask();
  const dwelmor_shared::TextShadow shadow{{4.5, 6.0}, double(state.range(0)), {0, 0, 0, 1}};
  for (auto _ : state) {
    auto s = text::shadow_mask(m, kW, kH, shadow, 0.0f);
    benchmark::DoNotOptimize(s.bytes.data());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kW * kH);
}
// 5: full resolution; 6 and 64: half resolution.
BENCHMARK(BM_Shadow)->Arg(5)->Arg(6)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_StrokeMask(benchmark::State& state) {
  const auto m = text_like_mask();
  for (auto _ : state) {
    auto s = text::stroke_mask(m, kW, kH, float(state.range(0)));
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_StrokeMask)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_Composite(benchmark::State& state) {
  const auto m = text_like_mask();
  std::vector<std::uint8_t> picture(std::size_t{kW} * kH * 4);
  for (auto _ : state) {
    text::composite_mask({picture, kW, kH, 0, 0}, m, {0, 0, kW, kH}, {1, 0.5f, 0.2f, 0.8f}, 0, 0);
    benchmark::DoNotOptimize(picture.data());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_Composite)->Unit(benchmark::kMillisecond);

}  // namespace
