// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/timing.hpp"

#include <fmt/format.h>

#include <set>

#include "common/log.hpp"

namespace framekiln::timing {

// Shared list of named stage durations, guarded by its own mutex: stage() appends to it and
// report_stages() drains it.
StageList STAGES;

namespace {

// Taken while the program loads, before main: the start of every milestone's clock.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

struct Milestones {
  std::mutex mu;
  std::set<std::string, std::less<>> reached;  // mu
};
Milestones& milestones() {
  static Milestones* m = new Milestones;  // never destroyed: threads may log while the process ends
  return *m;
}

}  // namespace

// Logs each milestone name only once until zero_counters() clears the set; repeats return
// silently, and the time is read before locking, so waiting for the lock is not counted.
void milestone(std::string_view name) {
  const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  {
    auto& m = milestones();
    std::lock_guard lock(m.mu);
    if (!m.reached.emplace(name).second) return;
  }
  static const auto log = common::log::get("framekiln::timing");
  log->debug("milestone: {} at {:.3f}s", name, at);
}

// Resets the eight counters with relaxed stores and clears the reached set, so every milestone
// logs again after a reset.
void zero_counters() {
  for (auto* counter : {&DECODE_NS, &DECODED_FRAMES, &SCALE_NS, &ENSURE_NS, &WAIT_NS, &COMPOSITE_NS, &READBACK_NS,
                        &WRITE_NS}) {
    counter->store(0, std::memory_order_relaxed);
  }
  auto& m = milestones();
  std::lock_guard lock(m.mu);
  m.reached.clear();
}

void stage(std::string name, std::chrono::steady_clock::time_point start) {
  // Measured before taking the lock, so waiting for it is not counted.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Splitting off whole seconds keeps the fraction exact: 2.5 s gives whole 2 and nanos 500000000,
  // so seconds is 2.5.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  std::lock_guard lock(STAGES.mu);
  STAGES.entries.emplace_back(std::move(name), seconds);
}

std::string report_stages() {
  std::vector<std::pair<std::string, double>> taken;
  {
    std::lock_guard lock(STAGES.mu);
    // Swapping empties the shared list under the lock, so each report covers only the stages added
    // since the previous one, and formatting runs without holding the lock.
    taken.swap(STAGES.entries);
  }
  double sum = 0.0;
  std::string joined;
  for (const auto& [name, seconds] : taken) {
    sum += seconds;
    if (!joined.empty()) joined += " \u00b7 ";
    joined += fmt::format("{} {:.2f}s", name, seconds);
  }
  // Entries decode 1.234 and write 0.5 give "stages: decode 1.23s · write 0.50s | sum 1.73s".
  return fmt::format("stages: {} | sum {:.2f}s", joined, sum);
}

}  // namespace framekiln::timing
