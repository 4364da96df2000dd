// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The shell's injectable time: deadlines, retry waits and back-offs read it, so tests can run
// minutes of waiting at once.
//
//   app_lib::Clock& clock = app_lib::real_clock();
//   const auto deadline = clock.now() + std::chrono::seconds(30);
//   while (clock.now() < deadline) clock.sleep_for(std::chrono::milliseconds(100));
#pragma once

#include <chrono>

namespace app_lib {

// Time for deadlines and waits; tests inject one whose waits pass at once. May be used from any
// thread.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // Sleeps for `d`, or less once `fd` becomes readable (a process's pidfd does when the process
  // ends). An injected clock may simply sleep.
  virtual void sleep_until_readable(int fd, std::chrono::milliseconds d) {
    (void)fd;
    sleep_for(d);
  }
};

// The monotonic clock and a real sleep.
Clock& real_clock();

}  // namespace app_lib
