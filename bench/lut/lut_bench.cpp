// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The CPU side of a LUT atlas: reading a 33-edge ".cube", resampling the largest cube to the
// largest atlas edge, and converting one 65-edge slice to half floats. Each runs once per cube
// (or per atlas), never per frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "dwelmor_engine/compositor/lut.hpp"

namespace {

namespace lut = dwelmor_engine::lut;

std::vector<float> ramp(std::uint32_t edge) {
  const std::size_t n = std::size_t{edge} * edge * edge;
  std::vector<float> v;
  v.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = float(i) / float(n - 1);
    v.insert(v.end(), {x, 1.0f - x, x * x});
  }
  return v;
}

void BM_Parse33(benchmark::State& state) {
  std::string text = "TITLE \"bench\"\nLUT_3D_SIZE 33\n";
  const auto values = ramp(33);
  for (std::size_t i = 0; i < values.size(); i += 3)
    text += std::to_string(values[i]) + " " + std::to_string(values[i + 1]) + " " +
            std::to_string(values[i + 2]) + "\n";
  for (auto _ : state) {
    auto cube = lut::CubeLut::parse(text);
    if (!cube) throw std::runtime_error(cube.error());
    benchmark::DoNotOptimize(cube->values.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_Parse33)->Unit(benchmark::kMillisecond);

void BM_Resample129To65(benchmark::State& state) {
  const auto values = ramp(129);
  for (auto _ : state) {
    auto out = lut::resample(values, 129, 65);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Resample129To65)->Unit(benchmark::kMillisecond);

void BM_HalfSlice65(benchmark::State& state) {
  const auto values = ramp(65);
  std::vector<std::uint16_t> out(values.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = lut::float_to_half(values[i]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_HalfSlice65)->Unit(benchmark::kMillisecond);

}  // namespace
