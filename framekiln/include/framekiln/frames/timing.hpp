// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Where an export spends its time, for the worker's own log: a list of named stages reported
// once per export, and process-wide counters that the frame pipeline's threads add to.
//
//   const auto t = std::chrono::steady_clock::now();
//   ... plan the export ...
//   framekiln::timing::stage("plan", t);
//   framekiln::timing::READBACK_NS.fetch_add(ns, std::memory_order_relaxed);
//   log->info("{}", framekiln::timing::report_stages());
//   // stages: plan 0.01s · audio 1.20s · render 12.34s | sum 13.55s
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framekiln::timing {

// The recorded stages, in recording order. Use stage() and report_stages().
struct StageList {
  std::mutex mu;
  std::vector<std::pair<std::string, double>> entries;  // (name, seconds)
};
extern StageList STAGES;

// Counters in nanoseconds (DECODED_FRAMES counts source frames). Add and load them relaxed: the
// totals only feed log lines. The export driver zeroes them at the start of every export.
inline std::atomic<std::uint64_t> DECODE_NS{0};       // "decode": the FFmpeg video source
inline std::atomic<std::uint64_t> DECODED_FRAMES{0};  // "source frames decoded"
inline std::atomic<std::uint64_t> SCALE_NS{0};        // "yuv→rgba": pixel conversion
inline std::atomic<std::uint64_t> ENSURE_NS{0};       // "ensure total": frame composition
inline std::atomic<std::uint64_t> WAIT_NS{0};         // "waited on decode": frame composition
inline std::atomic<std::uint64_t> COMPOSITE_NS{0};    // "composite": frame composition
inline std::atomic<std::uint64_t> READBACK_NS{0};     // "readback": frame pump and stills
inline std::atomic<std::uint64_t> WRITE_NS{0};        // "writer busy": the frame writer

// Nanoseconds from `since` to now: what the counters are given.
inline std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since)
          .count());
}

// Adds the time from `since` to now to a counter.
inline void add_since(std::atomic<std::uint64_t>& counter, std::chrono::steady_clock::time_point since) {
  counter.fetch_add(elapsed_ns(since), std::memory_order_relaxed);
}

// Stores 0 into all eight counters, and lets every milestone be logged again.
void zero_counters();

// The start-up's timeline: logs "milestone: {name} at {:.3f}s" (seconds since the process
// started) at debug level under "framekiln::timing", the first time `name` (a fixed text of the
// program) is reached in the process or since the last zero_counters(). Any thread.
//   timing::milestone("gpu ready");
void milestone(std::string_view name);

// Records the time since `start` under `name` (a fixed text of the program). Any thread.
void stage(std::string name, std::chrono::steady_clock::time_point start);

// "stages: {name} {s:.2}s · ... | sum {total:.2}s", and empties the list. Any thread.
std::string report_stages();

}  // namespace framekiln::timing
