// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Frame cache costs with many resident entries and 32 pinned ones: insert (with one eviction),
// get (hit) and the two together, over a range of resident counts. The cost per operation should
// stay flat (logarithmic) as the number of entries grows.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "dwelmor_engine/cache.hpp"

namespace {

using dwelmor_engine::cache::FrameCache;
using dwelmor_engine::cache::Key;
using dwelmor_engine::cache::KeySet;
using dwelmor_engine::media::DecodedFrame;
using dwelmor_engine::media::PixelBytes;

constexpr std::uint64_t kFrameBytes = 64;
constexpr std::uint64_t kSources = 16;

DecodedFrame frame(std::uint64_t n) {
  return DecodedFrame{.pixels = PixelBytes(kFrameBytes), .frame = n, .width = 4, .height = 4};
}

Key key_of(std::uint64_t i) { return Key{i % kSources, i / kSources}; }

// A full cache of `resident` entries whose 32 oldest are pinned, so every eviction walks past
// them first.
FrameCache full_cache(std::uint64_t resident) {
  FrameCache cache(resident * kFrameBytes);
  KeySet pins;
  for (std::uint64_t i = 0; i < 32; ++i) pins.insert(key_of(i));
  cache.set_pinned(pins);
  for (std::uint64_t i = 0; i < resident; ++i) {
    Key k = key_of(i);
    cache.insert(k.source, frame(k.frame));
  }
  return cache;
}

void BM_InsertEvict(benchmark::State& state) {
  const auto resident = static_cast<std::uint64_t>(state.range(0));
  FrameCache cache = full_cache(resident);
  std::uint64_t next = resident;
  for (auto _ : state) {
    Key k = key_of(next++);
    cache.insert(k.source, frame(k.frame));
  }
  state.counters["evicted"] = static_cast<double>(cache.evicted());
  state.SetItemsProcessed(state.iterations());
}

void BM_GetHit(benchmark::State& state) {
  const auto resident = static_cast<std::uint64_t>(state.range(0));
  FrameCache cache = full_cache(resident);
  std::uint64_t i = 0;
  for (auto _ : state) {
    Key k = key_of(resident - 1 - (i++ % (resident / 2)));
    benchmark::DoNotOptimize(cache.get(k.source, k.frame));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetMissThenInsert(benchmark::State& state) {
  const auto resident = static_cast<std::uint64_t>(state.range(0));
  FrameCache cache = full_cache(resident);
  std::uint64_t next = resident;
  for (auto _ : state) {
    Key k = key_of(next++);
    if (!cache.get(k.source, k.frame)) cache.insert(k.source, frame(k.frame));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_InsertEvict)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_GetHit)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_GetMissThenInsert)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace
