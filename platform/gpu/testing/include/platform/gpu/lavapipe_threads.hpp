// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// For benchmarks on a CPU device: lavapipe's thread count, which their figures depend on.
#pragma once

#include <cstdlib>
#include <string>
#include <thread>

namespace platform::gpu::testing {

inline std::string lavapipe_threads() {
  if (const char* v = std::getenv("LP_NUM_THREADS")) return v;
  return "unset (lavapipe then uses one thread per CPU, at most 32; " +
         std::to_string(std::thread::hardware_concurrency()) + " CPUs here)";
}

}  // namespace platform::gpu::testing
