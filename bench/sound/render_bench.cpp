// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Sound rendering in consecutive 4096-frame blocks at 48 kHz: clips stacked on parallel tracks
// with volume keyframes, an echo and an equaliser (work grows with the clips that sound), and a
// long timeline of short clips of which only a couple overlap each block (the entry query should
// keep the cost flat however many clips the timeline holds). Items are output frames.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dwelmor_engine/engine.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 4096;

struct NoCompositor : dwelmor_engine::compositor::Compositor {
  void clear_slots() override {}
  void insert_lut(const std::string&, dwelmor_engine::lut::CubeLut) override {}
};

std::string clip_json(std::size_t n, std::uint64_t start, std::uint64_t frames, bool effects) {
  const char* fx =
      R"(,"effects":[{"type":"volume","volume":{"keyframes":[)"
      R"({"frame":0,"value":0.2,"interp":{"kind":"linear"}},{"frame":900,"value":1,"interp":{"kind":"linear"}}]}},)"
      R"({"type":"echo","delay_frames":6,"feedback":0.5},{"type":"eq","low_db":3,"mid_db":-2,"high_db":4}])";
  return fmt::format(
      R"({{"id":"c{}","src_url":"c{}.wav","src_in_frame":0,"src_out_frame":{},"timeline_start_frame":{}{}}})",
      n, n, frames, start, effects ? fx : "");
}

std::string document(const std::vector<std::string>& tracks) {
  std::string list = R"({"id":"v","kind":"Video","clips":[],"transitions":[]})";
  for (const auto& t : tracks) list += "," + t;
  return R"({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[)" + list + "]}";
}

std::string track_json(std::size_t n, const std::string& clips) {
  return fmt::format(R"({{"id":"a{}","kind":"Audio","clips":[{}],"transitions":[]}})", n, clips);
}

std::vector<float> sine(std::size_t frames) {
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * i / kRate));
    s[2 * i + 1] = s[2 * i];
  }
  return s;
}

void render_blocks(benchmark::State& state, dwelmor_engine::Engine& engine, std::uint64_t span) {
  std::uint64_t start = 0;
  for (auto _ : state) {
    engine.render_audio(start, kBlock);
    benchmark::DoNotOptimize(engine.mix.data());
    start = start + kBlock >= span ? 0 : start + kBlock;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

// N tracks, each one 60 s clip with volume keyframes, echo and equaliser, all sounding at once.
void BM_StackedClips(benchmark::State& state) {
  const auto clips = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> tracks;
  for (std::size_t i = 0; i < clips; ++i)
    tracks.push_back(track_json(i, clip_json(i, 0, 1800, true)));
  dwelmor_engine::Engine engine(std::make_unique<NoCompositor>());
  if (!engine.load_timeline_json(document(tracks))) state.SkipWithError("load failed");
  engine.sample_rate = kRate;
  const std::vector<float> pcm = sine(60 * kRate + 1);
  for (std::size_t i = 0; i < clips; ++i) (void)engine.push_audio(i, kRate, 2, pcm);
  render_blocks(state, engine, 55ull * kRate);
}
BENCHMARK(BM_StackedClips)->Arg(1)->Arg(8)->Arg(32);

// One track of N back-to-back 1 s clips without effects: a block touches one or two of them.
void BM_LongTimeline(benchmark::State& state) {
  const auto clips = static_cast<std::size_t>(state.range(0));
  std::string list;
  for (std::size_t i = 0; i < clips; ++i) list += (i ? "," : "") + clip_json(i, 30 * i, 30, false);
  dwelmor_engine::Engine engine(std::make_unique<NoCompositor>());
  if (!engine.load_timeline_json(document({track_json(0, list)})))
    state.SkipWithError("load failed");
  engine.sample_rate = kRate;
  const std::vector<float> pcm = sine(kRate + 1);
  for (std::size_t i = 0; i < clips; ++i) (void)engine.push_audio(i, kRate, 2, pcm);
  render_blocks(state, engine, static_cast<std::uint64_t>(clips) * kRate);
}
BENCHMARK(BM_LongTimeline)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
