// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The progress sink and its reporter thread against the fake application server, with waits
// shortened tenfold: the cadence within a stage, stage changes at once, rounding, heartbeats that
// stop when the ticks do, nothing without ticks or after the end, and a stop from the server.
#include "framekiln/service/progress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/testing/threads.hpp"
#include "framekiln/service/watchdog.hpp"
#include "service/service_test_util.hpp"
#include "support/log_capture.hpp"

namespace framekiln::claimed {
namespace {

using fake_app::FakeAppServer;
using fake_app::Op;
using framekiln::testing::claim_of;
using framekiln::testing::eventually;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

Timing quick() {
  Timing t;
  t.live_gap = 20ms;
  t.gap = 100ms;
  t.heartbeat = 500ms;
  t.tick_fresh = 6000ms;
  t.shortest_wait = 2ms;
  return t;
}

class ProgressTest : public ::testing::Test {
 protected:
  Marks marks() { return Marks("e1", Clock::now()); }
  std::vector<Op> posts() { return fake_.ops("e1", "progress"); }
  FakeAppServer fake_;
};

// Ticks every 10 ms rising a point each: within a stage the server hears at most one post per gap,
// and often enough; a live export gets a shorter gap and a smaller step.
TEST_F(ProgressTest, WithinAStagePostsKeepTheirGap) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "normal");
    const std::string id = live ? "live" : "normal";
    const api::Claim claim = claim_of(fake_, {.id = id, .live_progress = live});
    const Timing timing = quick();
    const auto gap = live ? timing.live_gap : timing.gap;
    const auto start = Clock::now();
    {
      ProgressSink sink(claim.lease, Marks(id, Clock::now()), live, timing);
      for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(sink.tick(2, i * 1.0));
        std::this_thread::sleep_for(10ms);
      }
    }
    const auto ticking = Clock::now() - start;
    const auto sent = fake_.ops(id, "progress");
    // About a second of ticks: about 10 posts (gap 100 ms), or about 50 live (gap 20 ms). A post
    // leaves a gap after the previous one came back, so arrivals are a gap apart at least.
    EXPECT_GE(sent.size(), 3u);
    EXPECT_LE(sent.size(), static_cast<std::size_t>(ticking / gap) + 1);
    for (std::size_t i = 1; i < sent.size(); ++i) {
      EXPECT_GE(sent[i].at - sent[i - 1].at, gap - 5ms) << "post " << i;
      EXPECT_GE(sent[i].body["progress_pct"], sent[i - 1].body["progress_pct"]);
      EXPECT_EQ(sent[i].body["stage"], "render");
    }
  }
}

// Nothing is due by time here (an hour's gap and heartbeat): only a stage change posts again.
Timing still() {
  Timing t = quick();
  t.live_gap = t.gap = t.heartbeat = std::chrono::hours(1);
  return t;
}

TEST_F(ProgressTest, APercentIsRoundedHalfAwayFromZeroAndAStageChangeIsPostedAtOnce) {
  const api::Claim claim = claim_of(fake_, {.id = "e1"});
  {
    ProgressSink sink(claim.lease, marks(), false, still());
    sink.tick(2, 42.5);
    ASSERT_TRUE(eventually([&] { return posts().size() == 1; }));
    sink.tick(3, 42.4);  // well within the gap, but another stage
    ASSERT_TRUE(eventually([&] { return posts().size() == 2; }));
  }
  const auto sent = posts();
  EXPECT_EQ(sent[0].body.dump(), R"({"op":"progress","progress_pct":43.0,"stage":"render"})");
  EXPECT_EQ(sent[1].body.dump(), R"({"op":"progress","progress_pct":42.0,"stage":"finalize"})");
}

TEST_F(ProgressTest, NoTickNoPostAndNothingAfterTheEnd) {
  const api::Claim claim = claim_of(fake_, {.id = "e1"});
  {
    ProgressSink sink(claim.lease, marks(), true, quick());
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_THAT(posts(), IsEmpty());
  {
    ProgressSink sink(claim.lease, marks(), true, still());
    sink.tick(2, 1.0);
    ASSERT_TRUE(eventually([&] { return posts().size() == 1; }));
    sink.tick(2, 50.0);
  }
  std::this_thread::sleep_for(200ms);
  // The tick of 50 % came with the end: the last state is not posted.
  EXPECT_EQ(posts().size(), 1u);
}

// An upload's fraction f is stage "upload" at 88 + 11 f percent; each step of a copy into the
// export's folder is stage "save" at 99 percent.
TEST_F(ProgressTest, UploadsAndCopiesPostTheirOwnStages) {
  const struct {
    const char* id;
    std::function<void(ProgressSink&)> tick;
    const char* want;
  } cases[] = {
      {"u0", [](ProgressSink& s) { EXPECT_TRUE(s.upload_callback()(0.0)); },
       R"({"op":"progress","progress_pct":88.0,"stage":"upload"})"},
      {"u3", [](ProgressSink& s) { EXPECT_TRUE(s.upload_callback()(0.3)); },
       R"({"op":"progress","progress_pct":91.0,"stage":"upload"})"},
      {"u10", [](ProgressSink& s) { EXPECT_TRUE(s.upload_callback()(1.0)); },
       R"({"op":"progress","progress_pct":99.0,"stage":"upload"})"},
      {"copy", [](ProgressSink& s) { s.copy_tick(); },
       R"({"op":"progress","progress_pct":99.0,"stage":"save"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const api::Claim claim = claim_of(fake_, {.id = c.id});
    {
      ProgressSink sink(claim.lease, Marks(c.id, Clock::now()), false, still());
      c.tick(sink);
      ASSERT_TRUE(eventually([&] { return fake_.ops(c.id, "progress").size() == 1; }));
    }
    EXPECT_EQ(fake_.ops(c.id, "progress")[0].body.dump(), c.want);
  }
}

// One tick, then silence: a heartbeat every heartbeat age, until the tick is too old.
TEST_F(ProgressTest, HeartbeatsStopOnceTheLastTickIsStale) {
  const api::Claim claim = claim_of(fake_, {.id = "e1"});
  Timing timing = quick();
  timing.heartbeat = 100ms;
  timing.tick_fresh = 1000ms;
  ProgressSink sink(claim.lease, marks(), false, timing);
  const auto ticked = std::chrono::steady_clock::now();
  sink.tick(2, 10.0);
  // The first post, then heartbeats while the tick is fresh.
  ASSERT_TRUE(eventually([&] { return posts().size() >= 3; }));
  // Long after the tick went stale, and a post decided just before that has long arrived:
  // nothing more comes.
  std::this_thread::sleep_until(ticked + 2 * timing.tick_fresh);
  const auto sent = posts();
  std::this_thread::sleep_for(5 * timing.heartbeat);
  EXPECT_EQ(posts().size(), sent.size());
  // At most one post per heartbeat while the tick was fresh (at 0, 100, ..., 1000 ms).
  EXPECT_LE(sent.size(), 11u);
  for (const auto& post : sent) EXPECT_EQ(post.body["progress_pct"], 10.0);
}

// Once the heartbeats have stopped, nothing posted for the lease means the server has let the row
// go: the export stops as on a row stop (every tick answers stop), and nothing more is posted.
TEST_F(ProgressTest, AnExportQuietForTheLeaseLetsItsRowGo) {
  const api::Claim claim = claim_of(fake_, {.id = "e1"});
  framekiln::testing::LogCapture log("framekiln::claimed");
  Timing timing = quick();
  timing.heartbeat = 100ms;
  timing.tick_fresh = 300ms;
  timing.lease = 500ms;
  ProgressSink sink(claim.lease, marks(), false, timing);
  EXPECT_TRUE(sink.tick(2, 10.0));
  ASSERT_TRUE(eventually([&] { return sink.row_stopped(); })) << "the quiet export held its row";
  // The lapse is told apart from a cancel: the export ends with it.
  EXPECT_EQ(sink.lapsed(), std::chrono::seconds(0));
  EXPECT_FALSE(sink.tick(2, 11.0));
  EXPECT_TRUE(eventually(framekiln::testing::reporters_gone));
  EXPECT_TRUE(log.contains("export e1: nothing posted for "));
  EXPECT_TRUE(log.contains(" s — the lease has lapsed, stopping"));
  for (const auto& post : posts()) EXPECT_EQ(post.body["progress_pct"], 10.0);
}

// An export where nothing ever moves (an encoder that never takes its first frame) posts
// nothing, and lets its row go once the lease has passed since the claim, as the server does.
TEST_F(ProgressTest, AnExportWhereNothingMovedLetsItsRowGoALeaseAfterTheClaim) {
  const api::Claim claim = claim_of(fake_, {.id = "e1"});
  Timing timing = quick();
  timing.tick_fresh = 300ms;
  timing.lease = 500ms;
  const auto claimed = Clock::now();
  ProgressSink sink(claim.lease, marks(), false, timing);
  ASSERT_TRUE(eventually([&] { return sink.row_stopped(); })) << "the export held its row";
  EXPECT_GE(Clock::now() - claimed, timing.lease);
  EXPECT_EQ(sink.lapsed(), std::chrono::seconds(0));
  EXPECT_FALSE(sink.tick(2, 1.0));
  EXPECT_THAT(posts(), IsEmpty());
}

// Voluntary context switches of this process's thread named `name` (-1: none such).
long wakeups_of(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream status(task.path() / "status");
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
  }
  return -1;
}

// Once its heartbeats have stopped the reporter sleeps (it used to wake every shortest wait for
// as long as the stall lasted), and a tick wakes it: its post comes at once, not at the lease.
TEST_F(ProgressTest, AQuietReporterSleepsUntilATick) {
  const api::Claim claim = claim_of(fake_, {.id = "e1"});
  Timing timing = quick();
  timing.heartbeat = 100ms;
  timing.tick_fresh = 300ms;
  timing.lease = std::chrono::hours(1);
  ProgressSink sink(claim.lease, marks(), false, timing);
  const auto ticked = Clock::now();
  sink.tick(2, 10.0);
  std::this_thread::sleep_until(ticked + timing.tick_fresh + 3 * timing.heartbeat);
  const long before = wakeups_of("export-progress");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(300ms);
  // A wake-up every 2 ms would be well over a hundred; the last heartbeat may still come.
  EXPECT_LE(wakeups_of("export-progress") - before, 3);
  sink.tick(2, 20.0);
  EXPECT_TRUE(eventually([&] { return posts().back().body["progress_pct"] == 20.0; }));
  EXPECT_FALSE(sink.row_stopped());
}

// A row that is no longer "running" stops the export: the next tick answers stop, and the thread
// ends without another post.
TEST_F(ProgressTest, ARowNoLongerRunningStopsTheExport) {
  const api::Claim claim =
      claim_of(fake_, {.id = "e1", .status_from_progress = 1, .status_after = "canceled"});
  const auto threads_before = common::testing::threads().size();
  framekiln::testing::LogCapture log("framekiln::claimed");
  watchdog::LAST_TICK.store(0);
  {
    ProgressSink sink(claim.lease, marks(), false, quick());
    EXPECT_TRUE(sink.tick(2, 5.0));
    EXPECT_NE(watchdog::LAST_TICK.load(), 0u);
    ASSERT_TRUE(eventually([&] { return sink.cancelled(); }));
    EXPECT_FALSE(sink.lapsed()) << "a cancel is no lapse";
    EXPECT_FALSE(sink.tick(2, 6.0));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(posts().size(), 1u);
  }
  EXPECT_TRUE(log.contains("export e1: row is \"canceled\" — stopping"));
  EXPECT_TRUE(eventually([&] { return common::testing::threads().size() <= threads_before; }))
      << common::testing::thread_names();
}

// A failed post is logged and costs nothing else.
TEST_F(ProgressTest, AFailedPostIsLoggedAndReportingGoesOn) {
  const api::Claim claim = claim_of(fake_, {.id = "e1"});
  fake_.http().script("/api/exports/worker/e1",
                      {{.status = 503, .body = R"({"error":"busy"})"}, {.body = R"({"status":"running"})"}});
  framekiln::testing::LogCapture log("framekiln::claimed");
  {
    ProgressSink sink(claim.lease, marks(), false, quick());
    sink.tick(2, 1.0);
    sink.tick(3, 1.0);
    ASSERT_TRUE(eventually([&] { return fake_.http().requests().size() >= 3; }));
  }
  EXPECT_TRUE(eventually(framekiln::testing::reporters_gone));
  EXPECT_TRUE(log.contains("warning heartbeat: progress: HTTP 503: busy"));
}

TEST(Marks, LinesNameTheLabelTheMillisecondsAndTheExport) {
  framekiln::testing::LogCapture log("framekiln::claimed");
  const Marks marks("e9", Clock::now() - std::chrono::milliseconds(1500));
  marks.mark("doc_ready");
  EXPECT_THAT(log.text(), ::testing::MatchesRegex("info T doc_ready \\+15[0-9][0-9]ms export e9\n"));
}

}  // namespace
}  // namespace framekiln::claimed
