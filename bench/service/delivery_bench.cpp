// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Delivery's two heavy paths against the standard tools on this machine (not asserted):
// - Upload/worker and Upload/curl: one file PUT to a loopback server in this process, by
//   claimed::upload and by `curl -T` (the same file, the same server). MB/s, and the client's CPU
//   seconds (the uploading thread's; curl's own). Goal: the worker at least 0.8x curl's MB/s.
// - Copy/worker, Copy/cp and Copy/cp_sync: one file on /dev/shm saved into a folder on another
//   file system by claimed::save_into (pieces of 128 KiB, flushed to disk), by `cp`, and by `cp`
//   followed by `sync FILE` (the same flush). MB/s and CPU seconds as above. Goal: the worker at
//   least 0.8x cp.
// The file is PLOVIK_BENCH_MB megabytes (default 1000) of varied bytes on /dev/shm; uploaded bodies
// land on /dev/shm too; copies go to PLOVIK_BENCH_DIR (default /var/tmp), which must be on
// another file system.
//
//   build/dev/bench/service/delivery_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/process.hpp"
#include "common/testing/loopback_http.hpp"
#include "framekiln/service/delivery.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

std::uint64_t bench_bytes() {
  const char* mb = std::getenv("PLOVIK_BENCH_MB");
  return (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 1000) * 1000 * 1000;
}

double cpu_secs(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The source file on /dev/shm, made once.
const fs::path& source() {
  static const fs::path path = [] {
    const fs::path dir = fs::path("/dev/shm") / ("delivery-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Received bodies go to RAM as well: the disk would be measured, not the client.
    ::setenv("TMPDIR", dir.c_str(), 1);
    const fs::path file = dir / "export.mp4";
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t done = 0; done < bench_bytes(); done += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(((done + i) * 2654435761u) >> 13);
      }
      out.write(block.data(), static_cast<std::streamsize>(
                                  std::min<std::uint64_t>(block.size(), bench_bytes() - done)));
    }
    std::atexit([] {
      fs::remove_all(fs::path("/dev/shm") / ("delivery-bench-" + std::to_string(::getpid())));
    });
    return file;
  }();
  return path;
}

fs::path copy_folder() {
  const char* dir = std::getenv("PLOVIK_BENCH_DIR");
  return fs::path(dir != nullptr ? dir : "/var/tmp") /
         ("delivery-bench-" + std::to_string(::getpid()));
}

void run(const std::string& program, const std::vector<std::string>& args) {
  common::Command cmd(program);
  cmd.args(args).set_stdin(common::Stdio::null()).set_stdout(common::Stdio::null());
  auto child = cmd.spawn();
  if (!child || !child->wait().value().success()) throw std::runtime_error(program + " failed");
}

void report(benchmark::State& state, double secs, double cpu) {
  state.SetIterationTime(secs);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bench_bytes()) / 1e6 / secs,
                                                  benchmark::Counter::kAvgIterations);
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void Upload(benchmark::State& state, bool worker) {
  const fs::path file = source();
  for (auto _ : state) {
    common::testing::LoopbackServer server;
    server.route("/put", {});
    const auto start = Clock::now();
    double cpu = 0;
    if (worker) {
      const double before = cpu_secs(RUSAGE_THREAD);
      const auto sent =
          framekiln::claimed::upload({.url = server.url("/put"), .content_type = "video/mp4"}, file,
                                     bench_bytes(), [](double) { return true; });
      cpu = cpu_secs(RUSAGE_THREAD) - before;
      if (!sent) state.SkipWithError(sent.error().c_str());
    } else {
      const double before = cpu_secs(RUSAGE_CHILDREN);
      run("curl", {"-sS", "-o", "/dev/null", "-H", "Expect:", "-H", "Content-Type: video/mp4", "-T",
                   file.string(), server.url("/put")});
      cpu = cpu_secs(RUSAGE_CHILDREN) - before;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const auto seen = server.requests();
    if (seen.size() != 1 || seen[0].body_length != bench_bytes()) {
      state.SkipWithError("the server did not receive the whole file");
    }
    report(state, secs, cpu);
  }
}
BENCHMARK_CAPTURE(Upload, worker, true)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Upload, curl, false)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

enum class Copier { kWorker, kCp, kCpSync };

void Copy(benchmark::State& state, Copier copier) {
  const fs::path file = source();
  const fs::path folder = copy_folder();
  struct stat a {
  }, b{};
  fs::create_directories(folder);
  if (::stat(file.c_str(), &a) != 0 || ::stat(folder.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    state.SkipWithError("PLOVIK_BENCH_DIR must be on another file system than /dev/shm");
    return;
  }
  for (auto _ : state) {
    const fs::path target = folder / "export.mp4";
    const auto start = Clock::now();
    double cpu = 0;
    if (copier == Copier::kWorker) {
      const double before = cpu_secs(RUSAGE_THREAD);
      auto saved = framekiln::claimed::save_into(folder, "export.mp4", file, [] {});
      cpu = cpu_secs(RUSAGE_THREAD) - before;
      if (!saved) state.SkipWithError(saved.error().c_str());
    } else {
      const double before = cpu_secs(RUSAGE_CHILDREN);
      run("cp", {file.string(), target.string()});
      if (copier == Copier::kCpSync) run("sync", {target.string()});
      cpu = cpu_secs(RUSAGE_CHILDREN) - before;
    }
    report(state, std::chrono::duration<double>(Clock::now() - start).count(), cpu);
    fs::remove(target);
  }
  fs::remove_all(folder);
}
BENCHMARK_CAPTURE(Copy, worker, Copier::kWorker)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Copy, cp, Copier::kCp)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Copy, cp_sync, Copier::kCpSync)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace
