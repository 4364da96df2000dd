// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/timing.hpp"

#include <fmt/format.h>

namespace framekiln::timing {

StageList STAGES;

void zero_counters() {
  for (auto* counter : {&DECODE_NS, &DECODED_FRAMES, &SCALE_NS, &ENSURE_NS, &WAIT_NS, &COMPOSITE_NS, &READBACK_NS,
                        &WRITE_NS}) {
    counter->store(0, std::memory_order_relaxed);
  }
}

void stage(std::string name, std::chrono::steady_clock::time_point start) {
  // Measured before taking the lock, so waiting for it is not counted.
  const auto elapsed = std::chrono::steady_clock::now() - start;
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
    taken.swap(STAGES.entries);
  }
  double sum = 0.0;
  std::string joined;
  for (const auto& [name, seconds] : taken) {
    sum += seconds;
    if (!joined.empty()) joined += " \u00b7 ";
    joined += fmt::format("{} {:.2f}s", name, seconds);
  }
  return fmt::format("stages: {} | sum {:.2f}s", joined, sum);
}

}  // namespace framekiln::timing
