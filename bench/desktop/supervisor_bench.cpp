// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What the supervision's look at a running child's log costs: the check made about once a
// second while the log is below its bound (open, size, close), and one trim of a log just above
// 8 MiB (copied aside to "<name>.log.1", emptied in place). Run on a quiet machine; the trim's
// time is mostly the copy of 8 MiB.
//
//   build/dev/bench/desktop/supervisor_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_lib/supervisor/prod_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace ps = app_lib::prod_server;

// A folder of this run, removed at its end.
fs::path scratch() {
  static const struct Dir {
    fs::path path = fs::temp_directory_path() / ("plovik-supervisor-bench-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

void BM_LogCheckBelowTheBound(benchmark::State& state) {
  const auto log = scratch() / "check.log";
  std::ofstream(log) << std::string(1 << 20, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(ps::trim_running_log(log));
}
BENCHMARK(BM_LogCheckBelowTheBound);

void BM_LogTrimAboveTheBound(benchmark::State& state) {
  const auto log = scratch() / "trim.log";
  const std::string full(ps::kLogRotateAbove + 1, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(log, std::ios::trunc) << full;
    state.ResumeTiming();
    if (!ps::trim_running_log(log)) state.SkipWithError("not trimmed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(full.size()));
}
BENCHMARK(BM_LogTrimAboveTheBound)->Unit(benchmark::kMillisecond);

}  // namespace
