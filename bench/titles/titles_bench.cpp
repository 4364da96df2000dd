// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The title masks at 1080p, the largest drawing area a full-frame title makes: the float blur
// (the hot path of shadows and blurred glyphs), the whole shadow on both of its roads, the
// outline's distance transform and one composite; then whole titles through rasterize_at.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dwelmor_engine/text/font.hpp"
#include "dwelmor_engine/text/mask.hpp"
#include "dwelmor_engine/text/raster.hpp"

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

// A two-line caption at 1080p with outline and soft shadow, its glyphs already cached.
dwelmor_shared::TextContent caption() {
  dwelmor_shared::TextContent t;
  t.content = "The quick brown fox\njumps over the lazy dog";
  t.font_size = 72;
  t.stroke_width = 3;
  t.shadow = dwelmor_shared::TextShadow{{4, 4}, 8, {0, 0, 0, 0.7f}};
  return t;
}

void BM_RasterizeCaption(benchmark::State& state) {
  auto t = caption();
  if (state.range(0) != 0) t.animation_in = dwelmor_shared::TextAnimation{"pop", 30};
  benchmark::DoNotOptimize(text::rasterize_at(t, kW, kH, 10, 100));  // warms the glyph cache
  for (auto _ : state) {
    auto f = text::rasterize_at(t, kW, kH, 10, 100);
    benchmark::DoNotOptimize(f.pixels);
  }
}
// 0: still; 1: mid-way through a per-character pop (scaled glyphs).
BENCHMARK(BM_RasterizeCaption)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same caption with an empty glyph cache: every glyph rasterised again.
void BM_RasterizeCaptionColdGlyphs(benchmark::State& state) {
  const auto t = caption();
  for (auto _ : state) {
    text::glyph_cache().clear();
    auto f = text::rasterize_at(t, kW, kH, 10, 100);
    benchmark::DoNotOptimize(f.pixels);
  }
}
BENCHMARK(BM_RasterizeCaptionColdGlyphs)->Unit(benchmark::kMillisecond);

}  // namespace
