// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/paint.hpp"

namespace app_lib::paint {

void PaintGate::painted() {
  {
    // The flag is set under the mutex before notifying, so a waiter checking its predicate cannot
    // miss the paint.
    std::lock_guard lock(mu_);
    painted_ = true;
  }
  signal_.notify_all();
}

bool PaintGate::wait(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  // True at once if already painted; false once the limit passes first.
  return signal_.wait_until(lock, deadline, [this] { return painted_; });
}

void PaintGate::reset() {
  std::lock_guard lock(mu_);
  // Without a reset, a past paint satisfies every later wait.
  painted_ = false;
}

}  // namespace app_lib::paint
