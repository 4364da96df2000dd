// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The job service against the fake application server in this process:
// - ClaimLatency: from an export being queued to watch mode picking it up, while the poll loop's
//   claim is held by the server (a long poll); 20 claims, median and worst in milliseconds
//   (goal: median under 50 ms). The GPU and the export itself are stood in for.
// - ReporterPosts/live: the progress reporter's posts per second with the program's cadence,
//   ticks every 100 ms rising one point for 5 s (expected about 1/s, and about 5/s when live).
//
//   build/dev/bench/service/service_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "fake_app/fake_app_server.hpp"
#include "framekiln/service/progress.hpp"
#include "framekiln/service/watch.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void ClaimLatency(benchmark::State& state) {
  constexpr int kClaims = 20;
  for (auto _ : state) {
    fake_app::FakeAppServer fake;
    ::setenv("APP_BASE_URL", fake.base().c_str(), 1);
    ::unsetenv("PLOVIK_WORKER_TOKEN");
    std::mutex mu;
    std::vector<Clock::time_point> picked;
    framekiln::WatchParts parts;
    parts.start_spare = [] {
      return framekiln::SpareGpu::start_with(
          [] { return common::Result<framekiln::gpu::Ready>(framekiln::gpu::Ready{}); });
    };
    parts.run_claim = [&](const framekiln::api::Claim&, std::optional<framekiln::gpu::Ready>) {
      std::lock_guard lock(mu);
      picked.push_back(Clock::now());
      return common::Status{};
    };
    framekiln::Args args;
    args.watch = true;
    args.idle_exit = 2;
    auto loop = std::async(std::launch::async, [&] { return framekiln::watch(args, parts); });
    std::vector<double> latencies;
    for (int i = 0; i < kClaims; ++i) {
      std::this_thread::sleep_for(100ms);  // the next claim is held by now
      const auto queued = Clock::now();
      fake.enqueue({.id = "e" + std::to_string(i)});
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (picked.size() == static_cast<std::size_t>(i + 1)) {
            latencies.push_back(ms(picked.back() - queued));
            break;
          }
        }
        std::this_thread::sleep_for(100us);
      }
    }
    loop.get();
    std::ranges::sort(latencies);
    state.counters["median_ms"] = (latencies[kClaims / 2 - 1] + latencies[kClaims / 2]) / 2;
    state.counters["max_ms"] = latencies.back();
  }
}
BENCHMARK(ClaimLatency)->Iterations(1)->Unit(benchmark::kSecond);

void ReporterPosts(benchmark::State& state) {
  const bool live = state.range(0) != 0;
  for (auto _ : state) {
    fake_app::FakeAppServer fake;
    fake.enqueue({.id = "e1", .live_progress = live});
    auto answer = framekiln::api::Api(fake.base(), "").poll(std::nullopt, "bench#1", "e1", std::nullopt);
    const auto& claim = std::get<framekiln::api::Claim>(*answer);
    const auto start = Clock::now();
    {
      framekiln::claimed::ProgressSink sink(claim.lease,
                                            framekiln::claimed::Marks("e1", start), live);
      for (int i = 0; i < 50; ++i) {
        sink.tick(2, i);
        std::this_thread::sleep_for(100ms);
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["posts_per_s"] = static_cast<double>(fake.ops("e1", "progress").size()) / secs;
  }
}
BENCHMARK(ReporterPosts)->Arg(0)->Arg(1)->ArgName("live")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
