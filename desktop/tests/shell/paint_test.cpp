// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/paint.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace app_lib::paint {
namespace {

using namespace std::chrono_literals;

TEST(PaintGate, IsALatchWithATimeLimit) {
  PaintGate gate;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.wait(150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  gate.painted();
  gate.painted();               // harmless
  EXPECT_TRUE(gate.wait(0ms));  // the report came first: no waiting
  EXPECT_TRUE(gate.wait(10s));

  gate.reset();
  EXPECT_FALSE(gate.wait(0ms));
}

TEST(PaintGate, AReportWakesTheWaiter) {
  PaintGate gate;
  std::thread reporter([&] {
    std::this_thread::sleep_for(50ms);
    gate.painted();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(gate.wait(60s));
  // The report woke the waiter: a lost wake-up would end the wait only at the limit (and with
  // true all the same). Generous, for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  reporter.join();
}

}  // namespace
}  // namespace app_lib::paint
