// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Seconds of build_plan over one untouched ten-minute 1080p30 clip (18,000 frames: the engine's
// layers of every frame, and every packet of the source demuxed and indexed), next to
// `ffprobe -v error -show_entries packet=pts,flags -of csv` on the same file, which also reads
// every packet. The goal is at most 1.5 times ffprobe's time; BM_PlanOverFfprobe reports the
// ratio of one plan and one ffprobe run timed back to back.
// The source is made by the fixtures script on first run (a few minutes), before any clock starts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../media_fixtures.hpp"
#include "common/process.hpp"
#include "dwelmor_shared/read.hpp"
#include "framekiln/encode/smart/smart.hpp"
#include "framekiln/lower/lower.hpp"

namespace {

constexpr std::uint64_t kFrames = 18'000;

const std::string& source() {
  static const std::string path = [] {
    bench::make_media_fixtures(MEDIA_FIXTURES_SCRIPT, MEDIA_BENCH_DIR, "bench_smart_10min.mp4");
    return std::string(MEDIA_BENCH_DIR) + "/bench_smart_10min.mp4";
  }();
  return path;
}

const dwelmor_engine::timeline::Timeline& timeline() {
  static const auto tl = [] {
    const std::string doc = R"({"project": {"schema_version": 1, "fps": 30, "width": 1920,
      "height": 1080, "tracks": [{"id": "v", "kind": "Video", "transitions": [], "clips": [
        {"id": "a", "src_url": "/media/source.mp4", "src_in_frame": 0, "src_out_frame": )" +
                            std::to_string(kFrames) + R"(, "timeline_start_frame": 0}]}]}})";
    auto document = framekiln::parse_editor_document(doc);
    auto text = framekiln::engine_view_json(*document);
    if (!text) throw std::runtime_error(text.error());
    auto project = dwelmor_shared::read_project(*text);
    if (!project) throw std::runtime_error("read_project");
    auto t = dwelmor_engine::timeline::Timeline::from_project(std::move(*project));
    if (!t) throw std::runtime_error(t.error());
    return std::move(*t);
  }();
  return tl;
}

framekiln::smart::Plan plan_once() {
  const framekiln::smart::SmartTarget target{.fps = 30,
                                             .bitrate = 8e6,
                                             .width = 1920,
                                             .height = 1080,
                                             .codec = framekiln::bitstream::Codec::H264};
  const auto resolve = [](const std::string&) -> std::optional<std::filesystem::path> {
    return source();
  };
  return framekiln::smart::build_plan(timeline(), 0, kFrames, target, resolve);
}

void ffprobe_once() {
  auto child =
      common::Command("ffprobe")
          .args({"-v", "error", "-show_entries", "packet=pts,flags", "-of", "csv", source()})
          .set_stdin(common::Stdio::null())
          .set_stdout(common::Stdio::null())
          .spawn();
  if (!child || !child->wait()->success()) throw std::runtime_error("ffprobe failed");
}

double seconds_of(auto&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BuildPlan(benchmark::State& state) {
  source();
  timeline();
  std::size_t copies = 0;
  for (auto _ : state) {
    const auto plan = plan_once();
    copies = plan.scans.size();
  }
  // A plan that copies nothing has refused the source early and measures nothing.
  if (copies != 1) state.SkipWithError("the source was not found eligible");
  state.counters["frames"] = static_cast<double>(kFrames);
}

void BM_FfprobePackets(benchmark::State& state) {
  source();
  for (auto _ : state) ffprobe_once();
}

void BM_PlanOverFfprobe(benchmark::State& state) {
  source();
  timeline();
  double plan = 0, probe = 0;
  for (auto _ : state) {
    plan += seconds_of(plan_once);
    probe += seconds_of(ffprobe_once);
  }
  state.counters["plan_s"] = plan / static_cast<double>(state.iterations());
  state.counters["ffprobe_s"] = probe / static_cast<double>(state.iterations());
  state.counters["ratio"] = plan / probe;
}

}  // namespace

BENCHMARK(BM_BuildPlan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FfprobePackets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlanOverFfprobe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
