// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/timing.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace framekiln::timing {
namespace {

using std::chrono::steady_clock;

// A start instant `seconds` ago: the stage then lasts `seconds` plus the few microseconds the
// call takes, which the two-decimal display hides.
steady_clock::time_point ago(double seconds) {
  // Turns the double seconds into clock ticks and subtracts them from now, so ago(1.2) is the
  // instant 1.2 s before the call.
  return steady_clock::now() - std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(seconds));
}

class StageTiming : public ::testing::Test {
 protected:
  // Reporting empties the shared list, so calling it first keeps earlier tests' stages out of this
  // test's report.
  void SetUp() override { report_stages(); }
};

TEST_F(StageTiming, ReportsStagesInOrderWithTheirSum) {
  stage("plan", ago(0.01));
  stage("audio", ago(1.2));
  stage("render", ago(12.34));
  // The sum is 0.01 + 1.20 + 12.34 = 13.55.
  EXPECT_EQ(report_stages(), "stages: plan 0.01s \u00b7 audio 1.20s \u00b7 render 12.34s | sum 13.55s");
}

TEST_F(StageTiming, RoundsOnlyForDisplay) {
  stage("a", ago(0.004));
  stage("a", ago(0.004));
  // Each 0.004 s shows as 0.00s, but the sum of the unrounded 0.008 s shows as 0.01s.
  EXPECT_EQ(report_stages(), "stages: a 0.00s \u00b7 a 0.00s | sum 0.01s");
}

TEST_F(StageTiming, AReportEmptiesTheList) {
  stage("init", ago(0.5));
  report_stages();
  EXPECT_EQ(report_stages(), "stages:  | sum 0.00s");
}

TEST_F(StageTiming, ThreadsRecordConcurrently) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) stage("decode", steady_clock::now());
    });
  }
  for (auto& t : threads) t.join();
  // Holds the list's mutex while reading it; 4 threads times 100 calls each gives 400 entries.
  std::lock_guard lock(STAGES.mu);
  EXPECT_EQ(STAGES.entries.size(), 400u);
}

}  // namespace
}  // namespace framekiln::timing
