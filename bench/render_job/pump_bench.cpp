// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Frames per second of the frame pump of a 1920x1080 render job into `cat > /dev/null` (render
// only: decode, composite, read-back, writer), for a one-clip project and for a two-clip project
// with a cross-dissolve, a LUT and a title. Both projects go through the lowering like a real
// export. After each run the pump logs its two summary lines and the benchmark prints the stage
// timing line.
//
//   build/dev/bench/render_job/render_job_pump_bench --benchmark_repetitions=3
//
// The sources are made by the fixtures script on first run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../media_fixtures.hpp"
#include "common/process.hpp"
#include "framekiln/encode/pump.hpp"
#include "framekiln/frames/job.hpp"
#include "framekiln/frames/timing.hpp"
#include "framekiln/lower/lower.hpp"
#include "platform/gpu/lavapipe_threads.hpp"

namespace {

const bool kContext = [] {
  benchmark::AddCustomContext("LP_NUM_THREADS", platform::gpu::testing::lavapipe_threads());
  return true;
}();

const std::filesystem::path& media_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path d = MEDIA_BENCH_DIR;
    bench::make_media_fixtures(MEDIA_FIXTURES_SCRIPT, MEDIA_BENCH_DIR, "bench_1080p_b.mp4");
    // A warm 17-point cube: a real LUT lookup, not an identity the shader could skip.
    std::ofstream cube(d / "warm.cube");
    cube << "LUT_3D_SIZE 17\n";
    for (int b = 0; b < 17; ++b)
      for (int g = 0; g < 17; ++g)
        for (int r = 0; r < 17; ++r)
          cube << std::min(1.0, r / 16.0 * 1.1) << ' ' << g / 16.0 << ' ' << b / 16.0 * 0.9 << '\n';
    return d;
  }();
  return dir;
}

std::string clip(const std::string& id, const std::string& file, int start, int in, int out,
                 const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"src_url\":\"/" + file +
         "\",\"src_in_frame\":" + std::to_string(in) + ",\"src_out_frame\":" + std::to_string(out) +
         ",\"timeline_start_frame\":" + std::to_string(start) + extra + "}";
}

// One 1080p30 clip of 120 frames.
std::string one_clip_project() {
  return "{\"project\":{\"schema_version\":1,\"fps\":30,\"width\":1920,\"height\":1080,\"tracks\":["
         "{\"id\":\"v\",\"kind\":\"Video\",\"clips\":[" +
         clip("a", "bench_1080p.mp4", 0, 0, 120) + "],\"transitions\":[]}]}}";
}

// Two 90-frame clips with a 30-frame cross-dissolve (15 frames of handle on each side), a LUT on
// the first, and a title over the middle.
std::string two_clip_project() {
  const std::string lut =
      R"(,"effects":[{"type":"lut","lut_url":"/warm.cube","strength":{"static_value":1}}])";
  const std::string dissolve =
      R"("transitions":[{"after_clip_id":"a","kind":"CrossDissolve","duration_frames":30}])";
  const std::string title =
      R"({"id":"title","src_url":"","src_in_frame":0,"src_out_frame":120,"timeline_start_frame":30,)"
      R"("text":{"content":"Frame pump","font_size":96}})";
  return R"({"project":{"schema_version":1,"fps":30,"width":1920,"height":1080,"tracks":[)"
         R"({"id":"v","kind":"Video","clips":[)" +
         clip("a", "bench_1080p.mp4", 0, 0, 90, lut) + "," +
         clip("b", "bench_1080p_b.mp4", 90, 15, 105) + "]," + dissolve + "}," +
         R"({"id":"t","kind":"Video","clips":[)" + title + R"(],"transitions":[]}]}})";
}

std::string lowered(const std::string& editor) {
  auto document = framekiln::parse_editor_document(editor);
  if (!document) throw std::runtime_error(document.error());
  auto timeline = framekiln::engine_view_json(*document);
  if (!timeline) throw std::runtime_error(timeline.error());
  return *timeline;
}

void pump(benchmark::State& state, bool two_clips, bool nv12) {
  ::setenv("PLOVIK_ALLOW_SOFTWARE_GPU", "1", 1);
  ::setenv("APP_BASE_URL", "http://127.0.0.1:9", 1);
  ::setenv("PLOVIK_PUBLIC_DIR", media_dir().c_str(), 1);

  const std::string timeline = lowered(two_clips ? two_clip_project() : one_clip_project());
  auto job = framekiln::Job::new_on(media_dir(), timeline, std::nullopt);
  if (!job) return state.SkipWithError(job.error().c_str());
  job->load_luts(timeline);
  job->nv12 = nv12;

  std::vector<std::uint64_t> frames(job->frame_count);
  std::iota(frames.begin(), frames.end(), 0);
  std::int64_t done = 0;
  for (auto _ : state) {
    framekiln::timing::zero_counters();
    auto encoder = common::Command("sh")
                       .args({"-c", "cat > /dev/null"})
                       .set_stdin(common::Stdio::pipe())
                       .spawn();
    if (!encoder) return state.SkipWithError(encoder.error().c_str());
    std::optional<std::vector<std::uint8_t>> poster;
    const auto t = std::chrono::steady_clock::now();
    auto pumped = framekiln::encode::pump_frames(*job, *encoder, frames, false, 0, poster, 88,
                                                 [](std::uint8_t, double) { return true; });
    if (!pumped) return state.SkipWithError(pumped.error().c_str());
    framekiln::timing::stage("render", t);
    (void)encoder->wait();
    done += static_cast<std::int64_t>(frames.size());
    std::fprintf(stderr, "%s\n", framekiln::timing::report_stages().c_str());
  }
  state.SetItemsProcessed(done);
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(frames.size());
}

BENCHMARK_CAPTURE(pump, one_clip_nv12, false, true)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(pump, one_clip_rgba, false, false)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(pump, two_clips_nv12, true, true)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(pump, two_clips_rgba, true, false)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
