// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Restarts on the injected clock: the server's and the worker's back-offs, stops during a wait
// and right after a start, the launch's two waiting phases with its respawns, and the stop at
// exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>

#include "app_lib/supervisor/prod_server.hpp"
#include "common/testing/children.hpp"
#include "platform/webview/headless.hpp"
#include "supervisor/supervisor_support.hpp"

namespace {

namespace ps = app_lib::prod_server;
namespace wv = platform::webview;
using supervisor_test::FakeClock;
using supervisor_test::LogCapture;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A child whose exit has been seen already, so the loops see it at their next look.
common::Child exited_child() {
  common::Command cmd("/bin/true");
  auto child = cmd.spawn();
  EXPECT_TRUE(child.has_value());
  (void)child->wait();
  return std::move(*child);
}

// A child that runs until it is killed or its input closes.
common::Child running_child() {
  common::Command cmd("/bin/cat");
  cmd.set_stdin(common::Stdio::pipe()).set_stdout(common::Stdio::null());
  auto child = cmd.spawn();
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Kills the running child in the slot and sees its exit (the loop is asleep meanwhile).
void end_child_in(ps::ChildSlot& slot) {
  std::lock_guard lock(slot.mu);
  ASSERT_TRUE(slot.child);
  slot.child->kill();
  (void)slot.child->wait();
}

// The waits named by "restarting in {}" warnings, in seconds.
std::vector<long> restart_waits(const std::string& log) {
  std::vector<long> out;
  std::regex re("bundled server exited \\(([^)]*)\\); restarting in (\\d+)s");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stol((*it)[2]));
  }
  return out;
}

TEST(ServerSupervision, BacksOffToSixtySecondsAndStartsOverAfterALongRun) {
  LogCapture log("app_lib::prod_server");
  FakeClock clock;
  ps::ChildSlot slot;
  slot.child = exited_child();
  int starts = 0;
  std::vector<std::string> labels;
  enum { kShort, kLong, kEnded } phase = kShort;
  clock.on_sleep = [&](ms) {
    if (phase == kLong) {
      // The eighth restart keeps running: three minutes and more pass, then it ends.
      clock.advance(181s);
      end_child_in(slot);
      phase = kEnded;
    } else if (phase == kEnded) {
      slot.stop = true;  // during the wait before the next restart
    }
  };
  ps::supervise_server_with(
      [&](std::string_view label) -> common::Result<common::Child> {
        labels.emplace_back(label);
        if (++starts == 8) {
          phase = kLong;
          return running_child();
        }
        return exited_child();
      },
      slot, clock);
  EXPECT_EQ(restart_waits(log.text()), (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 1}));
  EXPECT_EQ(starts, 8) << "a stop during the wait starts nothing";
  EXPECT_EQ(labels, std::vector<std::string>(8, "restart after exit"));
  EXPECT_TRUE(log.contains("warning bundled server exited (exit status 0); restarting in 1s"));
  EXPECT_TRUE(log.contains("warning bundled server exited (signal 9); restarting in 1s"));
}

TEST(ServerSupervision, AnEmptySlotOrAFailedStartIsNotRunning) {
  LogCapture log("app_lib::prod_server");
  FakeClock clock;
  ps::ChildSlot slot;
  int starts = 0;
  clock.on_sleep = [&](ms) {
    if (starts == 2) slot.stop = true;
  };
  ps::supervise_server_with(
      [&](std::string_view) -> common::Result<common::Child> {
        ++starts;
        return common::fail("No such file or directory (os error 2)");
      },
      slot, clock);
  EXPECT_EQ(restart_waits(log.text()), (std::vector<long>{1, 2, 4}));
  EXPECT_TRUE(log.contains("warning bundled server exited (not running); restarting in 1s"));
  EXPECT_TRUE(log.contains("error respawn bundled server: No such file or directory (os error 2)"));
}

TEST(ServerSupervision, AStopRightAfterAStartKillsThatChild) {
  FakeClock clock;
  ps::ChildSlot slot;
  slot.child = exited_child();
  pid_t started = 0;
  ps::supervise_server_with(
      [&](std::string_view) -> common::Result<common::Child> {
        auto child = running_child();
        started = child.id();
        slot.stop = true;  // the shell exits while the start is under way
        return child;
      },
      slot, clock);
  ASSERT_NE(started, 0);
  EXPECT_FALSE(alive(started));
  std::lock_guard lock(slot.mu);
  EXPECT_TRUE(!slot.child || slot.child->id() != started);
}

TEST(WorkerSupervision, BacksOffToThirtySecondsAndStartsOverAfterAMinute) {
  LogCapture log("app_lib::prod_server");
  FakeClock clock;
  ps::ChildSlot slot;
  int starts = 0;
  enum { kShort, kLong, kEnded } phase = kShort;
  clock.on_sleep = [&](ms d) {
    if (phase == kLong && d == 500ms) {
      clock.advance(61s);
      end_child_in(slot);
      phase = kEnded;
    } else if (phase == kEnded && d == 2s) {
      slot.stop = true;
    }
  };
  ps::run_worker_loop(
      [&]() -> common::Result<common::Child> {
        if (++starts == 8) {
          phase = kLong;
          return running_child();
        }
        return exited_child();
      },
      slot, clock);
  std::vector<long> waits;
  for (ms w : clock.waits()) {
    if (w != 500ms) waits.push_back(static_cast<long>(w.count() / 1000));
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 1, 2}));
  EXPECT_EQ(starts, 9) << "a stop during the wait starts nothing";
  EXPECT_TRUE(log.contains("warning framekiln exited; respawning"));
}

TEST(WorkerSupervision, FailedStartsAreRetriedOnTheSameSchedule) {
  LogCapture log("app_lib::prod_server");
  FakeClock clock;
  ps::ChildSlot slot;
  int starts = 0;
  clock.on_sleep = [&](ms) {
    if (starts == 3) slot.stop = true;
  };
  ps::run_worker_loop(
      [&]() -> common::Result<common::Child> {
        ++starts;
        return common::fail("Permission denied (os error 13)");
      },
      slot, clock);
  EXPECT_EQ(clock.waits(), (std::vector<ms>{1s, 2s, 4s}));
  EXPECT_TRUE(log.contains("error spawn framekiln: Permission denied (os error 13)"));
  EXPECT_FALSE(log.contains("framekiln exited"));
}

TEST(WorkerSupervision, AStopRightAfterAStartKillsThatChild) {
  FakeClock clock;
  ps::ChildSlot slot;
  pid_t started = 0;
  ps::run_worker_loop(
      [&]() -> common::Result<common::Child> {
        auto child = running_child();
        started = child.id();
        slot.stop = true;
        return child;
      },
      slot, clock);
  ASSERT_NE(started, 0);
  EXPECT_FALSE(alive(started));
  std::lock_guard lock(slot.mu);
  EXPECT_FALSE(slot.child.has_value());
}

TEST(LaunchWait, ErrorPageAtThirtySecondsAndGivesUpAtThreeHundredThirty) {
  const struct {
    const char* name;
    std::optional<ms> answer_at;
    ps::LaunchWait want;
    std::optional<ms> late_at;  // when the error page is asked for
  } cases[] = {
      {"answer after 5 s", 5s, ps::LaunchWait::Answered, std::nullopt},
      {"answer after 40 s", 40s, ps::LaunchWait::AnsweredLate, 30s},
      {"no answer", std::nullopt, ps::LaunchWait::GaveUp, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ps::ChildSlot slot;
    slot.child = running_child();
    std::vector<ms> probes, lates;
    const auto outcome = ps::wait_for_server(
        [&] {
          probes.push_back(clock.elapsed());
          return c.answer_at && clock.elapsed() >= *c.answer_at;
        },
        [&] { lates.push_back(clock.elapsed()); },
        [&](std::string_view) -> common::Result<common::Child> {
          ADD_FAILURE() << "a running server was started again";
          return running_child();
        },
        slot, clock);
    EXPECT_EQ(outcome, c.want);
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes.front(), 0ms) << "the first probe runs at once";
    EXPECT_EQ(lates.size(), c.late_at ? 1u : 0u);
    if (c.late_at && !lates.empty()) {
      EXPECT_EQ(lates.front(), *c.late_at);
    }
    if (c.answer_at) {
      EXPECT_EQ(probes.back(), *c.answer_at);
    }
    if (c.want == ps::LaunchWait::GaveUp) {
      EXPECT_EQ(clock.elapsed(), 330s);
      // Every 100 ms for 30 s, then every second.
      EXPECT_EQ(probes[1] - probes[0], 100ms);
      EXPECT_EQ(probes.back() - probes[probes.size() - 2], 1s);
      EXPECT_EQ(probes.size(), 300u + 300u);
    }
  }
}

TEST(LaunchWait, AServerThatEndsBeforeAnsweringIsStartedAgainOnTheBackOff) {
  LogCapture log("app_lib::prod_server");
  FakeClock clock;
  ps::ChildSlot slot;
  slot.child = exited_child();  // bind failed: a leftover was slow to die
  std::vector<ms> restarts;
  std::vector<std::string> labels;
  bool answering = false;
  const auto outcome = ps::wait_for_server(
      [&] { return answering; }, [] { ADD_FAILURE() << "no error page"; },
      [&](std::string_view label) -> common::Result<common::Child> {
        restarts.push_back(clock.elapsed());
        labels.emplace_back(label);
        if (restarts.size() < 3) return exited_child();
        answering = true;
        return running_child();
      },
      slot, clock);
  EXPECT_EQ(outcome, ps::LaunchWait::Answered);
  EXPECT_EQ(restarts, (std::vector<ms>{1000ms, 3100ms, 7200ms}));
  EXPECT_EQ(labels, std::vector<std::string>(3, "restart after exit"));
  EXPECT_EQ(restart_waits(log.text()), (std::vector<long>{1, 2, 4}));
}

TEST(LaunchWait, EndsWhenTheShellStops) {
  FakeClock clock;
  ps::ChildSlot slot;
  slot.child = running_child();
  clock.on_sleep = [&](ms) {
    if (clock.elapsed() >= 2s) slot.stop = true;
  };
  EXPECT_EQ(ps::wait_for_server([] { return false; }, [] {}, {}, slot, clock),
            ps::LaunchWait::Stopped);
  EXPECT_EQ(clock.elapsed(), 2s);
}

TEST(StopForGood, SetsTheFlagAndKillsTheChild) {
  auto slot = std::make_shared<ps::ChildSlot>();
  slot->child = running_child();
  const pid_t pid = slot->child->id();
  ps::ServerProcess server(slot);
  server.kill();
  EXPECT_TRUE(slot->stop);
  EXPECT_FALSE(slot->child.has_value());
  EXPECT_FALSE(alive(pid)) << "killed and collected: no zombie is left";
  server.kill();  // again, with nothing left: harmless
}

// After the launch gave up (the error page stays, no page, no worker), a server that ends is
// still collected and started again.
TEST(LaunchAndSupervise, AServerThatEndsAfterTheLaunchGaveUpIsCollectedAndStartedAgain) {
  LogCapture log("app_lib::prod_server");
  FakeClock clock;
  ps::ChildSlot slot;
  slot.child = running_child();
  const pid_t first = slot.child->id();
  std::vector<std::string> steps;
  clock.on_sleep = [&](ms) {
    // Some minutes after the launch gave up, the silent server ends.
    if (clock.elapsed() >= 400s && alive(first)) ::kill(first, SIGKILL);
  };
  ps::LaunchSteps launch;
  launch.is_ours = [] { return false; };
  launch.on_late = [&] { steps.push_back("error page"); };
  launch.spawn = [&](std::string_view label) -> common::Result<common::Child> {
    steps.push_back(std::string(label));
    slot.stop = true;  // ends the test once the restart is under way
    return running_child();
  };
  launch.show_page = [&] { steps.push_back("page"); };
  launch.start_worker = [&] { steps.push_back("worker"); };
  ps::launch_and_supervise(launch, slot, clock);
  EXPECT_EQ(steps, (std::vector<std::string>{"error page", "restart after exit"}));
  EXPECT_TRUE(log.contains("bundled server exited (signal 9); restarting in 1s")) << log.text();
  int ws = 0;
  EXPECT_EQ(::waitpid(first, &ws, WNOHANG), -1) << "the ended server was left a zombie";
}

// The page's windows follow the port once the page shows: off the port the moment the server
// ends, back only when the whole check says ours again, and on the error page naming another
// user's listener whenever one holds the port.
TEST(ServerSupervision, ThePageLeavesThePortUntilTheServerIsOursAgain) {
  LogCapture log("app_lib::prod_server");
  FakeClock clock;
  ps::ChildSlot slot;
  slot.child = running_child();
  const ps::Holder intruder{"127.0.0.1", 65534};
  std::vector<std::string> events;
  std::vector<ps::PortCheck> checks = {
      {ps::PortState::NotYet, std::nullopt},
      {ps::PortState::Foreign, intruder},
      {ps::PortState::Foreign, intruder},
      {ps::PortState::Ours, std::nullopt},
  };
  int looks = 0;
  ps::PageGuard guard;
  guard.check = [&] {
    events.push_back("check");
    auto c = checks.front();
    checks.erase(checks.begin());
    return c;
  };
  guard.intruder = [&]() -> std::optional<ps::Holder> {
    // The first look finds the port ours; after the page came back, another user's listener.
    ++looks;
    if (checks.empty() && looks > 1) return intruder;
    return std::nullopt;
  };
  guard.park = [&](const std::optional<ps::Holder>& holder) {
    events.push_back(holder ? "park naming " + ps::describe(*holder) : "park");
    if (holder && checks.empty()) slot.stop = true;
  };
  guard.unpark = [&] { events.push_back("unpark"); };
  clock.on_sleep = [&](ms) {
    if (events.empty() && looks == 1) end_child_in(slot);
  };
  ps::supervise_server_with(
      [&](std::string_view) -> common::Result<common::Child> {
        events.push_back("restart");
        return running_child();
      },
      slot, clock, &guard);
  const std::string named = "park naming 127.0.0.1:3874 (user nobody, uid 65534)";
  EXPECT_EQ(events, (std::vector<std::string>{"park", "restart", "check", "check", named, "check",
                                              "check", "unpark", named}));
}

// At exit the child's whole process group ends: what the server started (ffmpeg, a download)
// too, and whatever ignores SIGTERM is killed after the grace.
TEST(StopForGood, EndsTheChildsWholeProcessGroup) {
  common::testing::become_subreaper();
  const struct {
    const char* name;
    const char* script;
    int ended_by;
  } cases[] = {
      {"a grandchild that ends on SIGTERM", "sleep 600 & echo $!; wait", SIGTERM},
      {"a grandchild that ignores it", "trap '' TERM; sleep 600 & echo $!; wait", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Command cmd("/bin/sh");
    cmd.args({"-c", c.script}).own_process_group();
    cmd.set_stdin(common::Stdio::pipe()).set_stdout(common::Stdio::pipe());
    auto child = cmd.spawn();
    ASSERT_TRUE(child.has_value()) << child.error();
    common::UniqueFd out = child->take_stdout();
    std::string line;
    char ch;
    while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    const pid_t grandchild = std::stoi(line);
    auto slot = std::make_shared<ps::ChildSlot>();
    slot->child = std::move(*child);
    ps::ServerProcess(slot).kill();
    int ws = 0;
    ASSERT_TRUE(supervisor_test::wait_until([&] { return ::waitpid(grandchild, &ws, WNOHANG) == grandchild; },
                                            10s))
        << "the server's own child outlived it";
    EXPECT_TRUE(WIFSIGNALED(ws));
    EXPECT_EQ(WTERMSIG(ws), c.ended_by);
  }
}

// How an orphan that came to this process (the subreaper) ended ("signal 9", "exit 0"), waiting
// for it up to 10 s; "still running" (then it is killed) when it does not end, "collected by its
// parent" when its parent outlived it.
std::string end_of(pid_t pid) {
  int ws = 0;
  pid_t seen = 0;
  if (!supervisor_test::wait_until([&] { return (seen = ::waitpid(pid, &ws, WNOHANG)) != 0; },
                                   10s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return "still running";
  }
  if (seen != pid) return "collected by its parent";
  return WIFSIGNALED(ws) ? "signal " + std::to_string(WTERMSIG(ws))
                         : "exit " + std::to_string(WEXITSTATUS(ws));
}

// A worker killed from outside (as the OOM killer ends one) while its encoder hangs: the encoder
// ends with it, before the next worker starts.
TEST(WorkerSupervision, WhatAnEndedWorkerLeftRunningEndsBeforeTheNextOneStarts) {
  common::testing::become_subreaper();  // the encoder comes here when its worker ends
  FakeClock clock;
  ps::ChildSlot slot;
  pid_t encoder = 0;
  std::string encoder_end;
  int starts = 0;
  ps::run_worker_loop(
      [&]() -> common::Result<common::Child> {
        if (++starts == 2) {
          encoder_end = end_of(encoder);
          slot.stop = true;
          return running_child();
        }
        common::Command cmd("/bin/sh");
        cmd.args({"-c", "sleep 600 >/dev/null & echo $!; wait"}).own_process_group();
        cmd.set_stdout(common::Stdio::pipe());
        auto worker = cmd.spawn();
        if (!worker) return worker;
        std::string line;
        const common::UniqueFd out = worker->take_stdout();
        for (char ch; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line += ch;
        encoder = std::stoi(line);
        ::kill(worker->id(), SIGKILL);
        return worker;
      },
      slot, clock);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(encoder_end, "signal 9");
}

// The shell's exit with a worker that still finishes a saved export, which needs the server: the
// worker alone gets SIGTERM (its encoder none: the worker ends it itself), and has its time while
// the server still runs, also longer than the server's grace; the server stops after it, and what
// the worker left of its group is killed.
TEST(StopForGood, TheWorkerFinishesWithTheServerBeforeTheServerStops) {
  common::testing::become_subreaper();  // the worker's encoder comes here when the worker ends
  const struct {
    const char* name;
    const char* answer_after;  // how long the server takes to answer, in seconds
  } cases[] = {
      {"a prompt server", "0"},
      {"a server slower than its own grace", "3"},
  };
  static_assert(ps::kStopGrace < 3s && 3s < ps::kWorkerStopGrace);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = supervisor_test::fresh_dir("worker-finishes");
    for (const char* fifo : {"ask", "answer"}) {
      ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
    }
    const auto started = [&](const char* script) {
      common::Command cmd("/bin/sh");
      cmd.args({"-c", script}).own_process_group().env("D", dir.string());
      cmd.env("AFTER", c.answer_after).set_stdin(common::Stdio::pipe());
      auto child = cmd.spawn();
      EXPECT_TRUE(child.has_value());
      return std::move(*child);
    };
    auto server_slot = std::make_shared<ps::ChildSlot>();
    server_slot->child = started(
        R"(while :; do read q < "$D/ask"; sleep "$AFTER"; echo ok > "$D/answer"; done)");
    const pid_t server = server_slot->child->id();
    // On SIGTERM it asks the server and writes down the answer, then ends (not its encoder).
    auto worker_slot = std::make_shared<ps::ChildSlot>();
    worker_slot->child = started(
        R"(trap 'echo saved > "$D/ask"; read a < "$D/answer"; echo "finished: $a" >> "$D/log"; exit 0' TERM
           sleep 600 >/dev/null &
           echo "encoder $!" >> "$D/log"
           wait)");
    ASSERT_TRUE(supervisor_test::wait_until(
        [&] { return supervisor_test::read(dir / "log").starts_with("encoder "); }, 10s));
    const pid_t encoder = std::stoi(supervisor_test::read(dir / "log").substr(8));

    wv::App app = wv::headless_app({});
    app.manage(std::make_shared<ps::ServerProcess>(server_slot));
    app.manage(std::make_shared<ps::WorkerSupervisor>(worker_slot));
    ps::stop(app);

    EXPECT_TRUE(server_slot->stop && worker_slot->stop);
    EXPECT_THAT(supervisor_test::read(dir / "log"), ::testing::HasSubstr("finished: ok\n"));
    EXPECT_EQ(end_of(encoder), "signal 9") << "the encoder had SIGTERM from the shell";
    EXPECT_FALSE(alive(server)) << "the server was not stopped and collected";
  }
}

}  // namespace
