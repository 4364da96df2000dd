// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/clock.hpp"

#include <poll.h>

#include <cerrno>
#include <thread>

namespace app_lib {
namespace {

// The clock the shell uses outside tests: steady time that never jumps back, and sleeps that
// really block the calling thread.
class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void sleep_until_readable(int fd, std::chrono::milliseconds d) override {
    // With no descriptor to watch, it is a plain sleep of the whole duration.
    if (fd < 0) return sleep_for(d);
    const auto deadline = now() + d;
    for (;;) {
      // Rounds up, so a remainder of 0.3 ms still polls for 1 ms instead of returning before the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return;
      // An interrupted poll loops with the recomputed remainder; any other poll error sleeps out
      // the rest.
      if (n < 0 && errno != EINTR) return sleep_for(left);
    }
  }
};

}  // namespace

Clock& real_clock() {
  // One instance for the whole program, built on the first call.
  static RealClock clock;
  return clock;
}

}  // namespace app_lib
