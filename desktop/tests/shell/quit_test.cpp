// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The quit gate, the flush wait and the exit-request rule on a clock the test drives: a page
// is a list of things it does at given moments after the flush request reaches it.
#include "app_lib/shell/quit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace app_lib::quit {
namespace {

using namespace std::chrono_literals;

// Time moves only when the waiter sleeps; what is due by then happens first, in order.
class ManualClock final : public Clock {
 public:
  Instant now() const override { return now_; }
  void sleep_for(Duration d) override { advance(d); }

  Duration elapsed() const { return now_ - start_; }
  void at(Duration when, std::function<void()> fn) { due_.emplace(start_ + when, std::move(fn)); }
  void advance(Duration d) {
    const Instant target = now_ + d;
    while (!due_.empty() && due_.begin()->first <= target) {
      auto node = due_.extract(due_.begin());
      now_ = std::max(now_, node.key());
      node.mapped()();
    }
    now_ = target;
  }

 private:
  Instant start_ = Instant{} + 1000h;  // far from the epoch: "0 s ago" must not underflow
  Instant now_ = start_;
  std::multimap<Instant, std::function<void()>> due_;
};

struct Sent {
  std::string label;
  std::string payload;
};

struct Outcome {
  bool called_off = false;
  Duration took{};
  std::vector<Sent> sent;
};

// Runs one flush and wait; `page` is called for each request sent and may schedule answers.
Outcome run_flush(
    QuitGate& gate, ManualClock& clock, std::vector<std::string> labels, FlushKind kind,
    const std::function<void(const std::string&)>& page = [](const std::string&) {}) {
  Outcome out;
  Duration before = clock.elapsed();
  out.called_off = flush_and_wait(
      gate, labels, kind, [&](const std::string& label, const nlohmann::ordered_json& payload) {
        out.sent.push_back({label, payload.dump()});
        page(label);
      });
  out.took = clock.elapsed() - before;
  return out;
}

TEST(FlushPayload, SaysClosingAndQuittingInThisOrder) {
  EXPECT_EQ(flush_payload(FlushKind::Quit).dump(), R"({"closing":false,"quitting":true})");
  EXPECT_EQ(flush_payload(FlushKind::Close).dump(), R"({"closing":true,"quitting":false})");
  EXPECT_EQ(flush_payload(FlushKind::All).dump(), R"({"closing":false,"quitting":false})");
}

// What the page of window "main" does after a flush request reached it.
enum class Does { Nothing, Ack, AckAndStay, Cancel, Hold };
struct Step {
  Duration at;
  Does does;
  std::uint64_t secs = 0;
};

TEST(FlushAndWait, WaitsForTheAnswersWithinItsLimit) {
  const struct {
    const char* what;
    FlushKind kind;
    std::vector<Step> page;
    bool called_off;
    Duration took;  // the wait ends at the first look (every 40 ms) at or after this
  } cases[] = {
      {"silent page: the base wait", FlushKind::Quit, {}, false, 5s},
      {"an answer at 1 s", FlushKind::Quit, {{1s, Does::Ack}}, false, 1s},
      {"an answer with stay", FlushKind::Close, {{1s, Does::AckAndStay}}, false, 1s},
      {"a cancel at 1 s calls the quit off", FlushKind::Quit, {{1s, Does::Cancel}}, true, 1s},
      {"a cancel after the answer still counts",
       FlushKind::Quit,
       {{1s, Does::Cancel}, {1s, Does::Ack}},
       true,
       1s},
      {"a cancel means nothing to a close",
       FlushKind::Close,
       {{1s, Does::Cancel}, {2s, Does::Ack}},
       false,
       2s},
      {"a cancel means nothing to a plain flush", FlushKind::All, {{1s, Does::Cancel}}, false, 5s},
      {"hold 100 holds 45 s", FlushKind::Quit, {{0s, Does::Hold, 100}}, false, 45s},
      {"hold 1000 holds 45 s", FlushKind::Quit, {{0s, Does::Hold, 1000}}, false, 45s},
      {"hold 2 keeps the 5 s base", FlushKind::Quit, {{0s, Does::Hold, 2}}, false, 5s},
      {"hold 30 at 3 s waits until 33 s", FlushKind::Quit, {{3s, Does::Hold, 30}}, false, 33s},
      {"a later, shorter hold shortens it",
       FlushKind::Quit,
       {{0s, Does::Hold, 30}, {3s, Does::Hold, 4}},
       false,
       7s},
      {"never below the base",
       FlushKind::Quit,
       {{0s, Does::Hold, 30}, {1s, Does::Hold, 0}},
       false,
       5s},
      {"an answer ends a hold",
       FlushKind::Quit,
       {{0s, Does::Hold, 45}, {20s, Does::Ack}},
       false,
       20s},
      {"a hold after the limit is too late", FlushKind::Quit, {{6s, Does::Hold, 30}}, false, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    QuitGate gate(clock);
    auto outcome = run_flush(gate, clock, {"main"}, c.kind, [&](const std::string&) {
      for (const Step& s : c.page) {
        clock.at(clock.elapsed() + s.at, [&gate, s] {
          switch (s.does) {
            case Does::Nothing:
              break;
            case Does::Ack:
              gate.ack("main");
              break;
            case Does::AckAndStay:
              gate.stay("main");
              gate.ack("main");
              break;
            case Does::Cancel:
              gate.cancel();
              break;
            case Does::Hold:
              gate.hold(s.secs);
              break;
          }
        });
      }
    });
    EXPECT_EQ(outcome.called_off, c.called_off);
    EXPECT_GE(outcome.took, c.took);
    EXPECT_LT(outcome.took, c.took + kPollInterval);
    ASSERT_EQ(outcome.sent.size(), 1u);
    EXPECT_EQ(outcome.sent[0].label, "main");
    EXPECT_EQ(outcome.sent[0].payload, flush_payload(c.kind).dump());
  }
}

TEST(FlushAndWait, NoWindowsMeansNoRequestAndNoWait) {
  ManualClock clock;
  QuitGate gate(clock);
  auto outcome = run_flush(gate, clock, {}, FlushKind::Quit);
  EXPECT_FALSE(outcome.called_off);
  EXPECT_EQ(outcome.took, 0s);
  EXPECT_TRUE(outcome.sent.empty());
}

TEST(FlushAndWait, AnAnswerToAnEarlierRequestDoesNotCount) {
  ManualClock clock;
  QuitGate gate(clock);
  gate.ack("main");
  gate.stay("main");
  auto outcome = run_flush(gate, clock, {"main"}, FlushKind::Close);
  EXPECT_EQ(outcome.took, 5s);
  EXPECT_FALSE(gate.took_stay("main"));  // the old stay was cleared with the old answer
}

TEST(FlushAndWait, WaitsForEveryWindowAndNamesThemWhenItGivesUp) {
  ManualClock clock;
  QuitGate gate(clock);
  testing::internal::CaptureStderr();
  auto outcome =
      run_flush(gate, clock, {"main", "editor-1"}, FlushKind::Quit, [&](const std::string& label) {
        if (label == "main") clock.at(1s, [&] { gate.ack("main"); });
      });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.took, 5s);
  ASSERT_EQ(outcome.sent.size(), 2u);
  EXPECT_EQ(outcome.sent[1].label, "editor-1");
  EXPECT_NE(err.find("quit: no answer from [\"main\", \"editor-1\"] within 5s "
                     "\u2014 going anyway"),
            std::string::npos)
      << err;
}

// The waits of two requests interleaved by hand, as a quit thread and a close or plain-flush
// thread run side by side.
TEST(QuitGate, ALaterRequestNeverUndoesWhatThePageAskedOfARunningQuit) {
  enum class Page { CancelsBeforeTheOther, CancelsAfterTheOther, HoldsBeforeTheOther };
  const struct {
    const char* what;
    Page page;
    FlushKind other;
    std::vector<std::string> other_labels;
  } cases[] = {
      {"cancel, then a plain flush", Page::CancelsBeforeTheOther, FlushKind::All, {"main"}},
      {"a plain flush, then cancel", Page::CancelsAfterTheOther, FlushKind::All, {"main"}},
      {"cancel, then a close of another window",
       Page::CancelsBeforeTheOther,
       FlushKind::Close,
       {"editor-1"}},
      {"hold 30, then a plain flush", Page::HoldsBeforeTheOther, FlushKind::All, {"main"}},
      {"hold 30, then a close of another window",
       Page::HoldsBeforeTheOther,
       FlushKind::Close,
       {"editor-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    QuitGate gate(clock);
    ASSERT_TRUE(gate.try_begin_quit());
    auto quit = gate.open({"main"}, FlushKind::Quit);
    clock.advance(1s);
    if (c.page == Page::CancelsBeforeTheOther) gate.cancel();
    if (c.page == Page::HoldsBeforeTheOther) gate.hold(30);
    auto other = gate.open(c.other_labels, c.other);
    if (c.page == Page::CancelsAfterTheOther) gate.cancel();
    if (c.page == Page::HoldsBeforeTheOther) {
      // The pages stay silent: past the base wait the quit still waits for its hold (the one
      // hold of the shell, which the other request waits for as well), then it goes.
      clock.advance(9s);
      EXPECT_EQ(gate.poll(quit), QuitGate::Poll::Waiting);
      EXPECT_EQ(gate.poll(other), QuitGate::Poll::Waiting);
      clock.advance(21s);
      EXPECT_EQ(gate.poll(quit), QuitGate::Poll::TimedOut);
      EXPECT_EQ(gate.poll(other), QuitGate::Poll::TimedOut);
    } else {
      EXPECT_EQ(gate.poll(quit), QuitGate::Poll::CalledOff);
      // The other request is not a quit: the cancel means nothing to it.
      EXPECT_EQ(gate.poll(other), QuitGate::Poll::Waiting);
      gate.ack(c.other_labels[0]);
      EXPECT_EQ(gate.poll(other), QuitGate::Poll::Answered);
    }
  }
}

TEST(QuitGate, ANewQuitStartsFromNotCalledOff) {
  ManualClock clock;
  QuitGate gate(clock);
  ASSERT_TRUE(gate.try_begin_quit());
  EXPECT_FALSE(gate.try_begin_quit());  // one quit at a time
  EXPECT_TRUE(run_flush(gate, clock, {"main"}, FlushKind::Quit, [&](const std::string&) {
                clock.at(clock.elapsed() + 1s, [&] { gate.cancel(); });
              }).called_off);
  gate.end_quit();
  EXPECT_FALSE(gate.quitting());
  EXPECT_EQ(gate.quit_started(), std::nullopt);

  // The next quit waits afresh: the old cancel does not call it off.
  ASSERT_TRUE(gate.try_begin_quit());
  auto again = run_flush(gate, clock, {"main"}, FlushKind::Quit);
  EXPECT_FALSE(again.called_off);
  EXPECT_EQ(again.took, 5s);
  gate.end_quit();

  // A cancel that comes before the quit's thread sent its requests counts for that quit.
  ASSERT_TRUE(gate.try_begin_quit());
  gate.cancel();
  EXPECT_TRUE(run_flush(gate, clock, {"main"}, FlushKind::Quit).called_off);
}

TEST(QuitGate, ReleasedAndStayAreTakenOnce) {
  QuitGate gate;
  EXPECT_FALSE(gate.take_released("editor-1"));
  gate.release("editor-1");
  EXPECT_TRUE(gate.take_released("editor-1"));
  EXPECT_FALSE(gate.take_released("editor-1"));
  gate.stay("editor-1");
  EXPECT_FALSE(gate.took_stay("main"));
  EXPECT_TRUE(gate.took_stay("editor-1"));
  EXPECT_FALSE(gate.took_stay("editor-1"));
}

TEST(ExitRequest, PassesWithAStatusOrWhenAQuitHasRunTooLong) {
  struct Hold {
    Duration asked_at;  // after the quit began
    std::uint64_t secs;
  };
  const struct {
    const char* what;
    std::optional<int> code;
    std::optional<Duration> now;  // after the quit began; none: no quit under way
    std::optional<Hold> hold;
    ExitVerdict want;
  } cases[] = {
      {"with a status", 0, std::nullopt, std::nullopt, ExitVerdict::LetThrough},
      {"with a status during a quit", 3, 1s, Hold{0s, 30}, ExitVerdict::LetThrough},
      {"none, no quit: start one", std::nullopt, std::nullopt, std::nullopt,
       ExitVerdict::PreventAndQuit},
      {"as the quit begins", std::nullopt, 0s, std::nullopt, ExitVerdict::Prevent},
      {"10 s after", std::nullopt, 10s, std::nullopt, ExitVerdict::Prevent},
      {"exactly 15 s after", std::nullopt, 15s, std::nullopt, ExitVerdict::Prevent},
      {"16 s after", std::nullopt, 16s, std::nullopt, ExitVerdict::LetThrough},
      {"16 s after, a hold in force", std::nullopt, 16s, Hold{10s, 30}, ExitVerdict::Prevent},
      {"50 s after, the hold expired", std::nullopt, 50s, Hold{0s, 45}, ExitVerdict::LetThrough},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    QuitGate gate(clock);
    clock.advance(1min);
    if (c.now) {
      ASSERT_TRUE(gate.try_begin_quit());
      if (c.hold) clock.at(clock.elapsed() + c.hold->asked_at, [&] { gate.hold(c.hold->secs); });
      clock.advance(*c.now);
    }
    EXPECT_EQ(gate.exit_verdict(c.code), c.want);
  }
}

}  // namespace
}  // namespace app_lib::quit
