// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/clock.hpp"

#include <thread>

namespace app_lib {
namespace {

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace app_lib
