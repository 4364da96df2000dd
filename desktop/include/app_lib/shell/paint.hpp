// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The paint gate: a latch between the page's first-paint report (command "painted", main
// thread) and the launch thread, which shows the main window only once the page has drawn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace app_lib::paint {

class PaintGate {
 public:
  // Marks the first paint and wakes every waiter. Harmless when repeated.
  void painted();
  // Blocks until the page has painted (true) or `limit` has passed (false). Returns at once
  // when the paint came first.
  bool wait(std::chrono::steady_clock::duration limit);
  // Sets the latch back before a second page is loaded.
  void reset();

 private:
  std::mutex mu_;
  std::condition_variable signal_;
  bool painted_ = false;
};

}  // namespace app_lib::paint
