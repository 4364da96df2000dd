// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Watch mode as a library, with stand-ins for the GPU bring-up and the export: failed polls and
// how they are reported, exports that panic, the spare GPU's outcomes, and the claim's wait.
#include "framekiln/service/watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "common/testing/children.hpp"
#include "common/testing/loopback_http.hpp"
#include "framekiln/service/delivery.hpp"
#include "framekiln/service/watchdog.hpp"
#include "service/service_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace framekiln {
namespace {

using fake_app::FakeAppServer;
using framekiln::testing::LogCapture;
using framekiln::testing::ScopedEnv;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Args watching(std::uint64_t idle_exit) {
  Args args;
  args.watch = true;
  args.idle_exit = idle_exit;
  return args;
}

WatchParts ready_gpu() {
  WatchParts parts;
  parts.start_spare = [] { return SpareGpu::start_with([] { return common::Result<gpu::Ready>(gpu::Ready{}); }); };
  parts.run_claim = [](const api::Claim&, std::optional<gpu::Ready>) { return common::Status{}; };
  return parts;
}

TEST(ClaimWait, IsFifteenSecondsOrWhatIsLeftOfTheIdleTime) {
  const struct {
    std::optional<std::uint64_t> idle_exit;
    std::uint64_t idle_secs;
    std::uint64_t want;
  } cases[] = {{std::nullopt, 100, 15000}, {30, 0, 15000}, {30, 20, 10000},
               {30, 30, 0},                {30, 31, 0},    {2, 0, 2000}};
  for (const auto& c : cases) {
    EXPECT_EQ(claim_wait_ms(c.idle_exit, c.idle_secs), c.want)
        << c.idle_exit.value_or(0) << " " << c.idle_secs;
  }
}

// Ten failed polls in a row: nine warnings, then one error line that asks the question, then
// warnings again; the loop ends when the idle time is over.
TEST(WatchMode, TheTenthFailedPollInARowIsAnErrorOnce) {
  const int port = common::testing::refused_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ScopedEnv url("APP_BASE_URL", base);
  ScopedEnv claim_port("PLOVIK_CLAIM_PORT", std::nullopt);
  LogCapture log("framekiln");
  WatchParts parts = ready_gpu();
  parts.timing.failure_pause = 20ms;
  // Idle time for eleven polls on a slow machine: the idle exit is the only way this loop ends.
  ASSERT_TRUE(watch(watching(3), parts));

  std::vector<std::string> polls;
  for (const auto& line : lines_of(log.text())) {
    if (line.find("poll") != std::string::npos) polls.push_back(line);
  }
  ASSERT_GE(polls.size(), 11u) << log.text();
  for (std::size_t i = 0; i < polls.size(); ++i) {
    SCOPED_TRACE(polls[i]);
    if (i == 9) {
      EXPECT_THAT(polls[i], ::testing::StartsWith(
                                "error 10 polls in a row failed — is the app server at " + base +
                                " reachable, and does it accept this worker's token? (claim: "));
    } else {
      EXPECT_THAT(polls[i], ::testing::StartsWith("warning poll failed (claim: "));
    }
  }
  EXPECT_TRUE(log.contains("info watching " + base + " for exports queued on port " +
                           std::to_string(port) + " (held claims up to 15s; exiting after 3s idle)"));
  EXPECT_TRUE(log.contains("info nothing rendered for 3s — stopping"));
}

// A panicking export fails its row with "framekiln crashed: {}", and the next poll follows at once
// (not after the idle pause).
TEST(WatchMode, APanickingExportIsFailedAndTheLoopGoesOn) {
  const struct {
    const char* name;
    std::function<void()> raise;
    std::string message;
  } cases[] = {
      {"panic", [] { throw common::Panic("broken invariant"); }, "broken invariant"},
      {"exception", [] { throw std::runtime_error("out of range"); }, "out of range"},
      {"anything else", [] { throw 42; }, "worker panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake({.token = "t0k"});
    fake.enqueue({.id = "e1"});
    ScopedEnv url("APP_BASE_URL", fake.base());
    ScopedEnv token("PLOVIK_WORKER_TOKEN", "t0k");
    ScopedEnv host("HOSTNAME", "box");
    LogCapture log("framekiln");
    WatchParts parts = ready_gpu();
    parts.run_claim = [&](const api::Claim& claim, std::optional<gpu::Ready> spare) -> common::Status {
      EXPECT_EQ(claim.id, "e1");
      EXPECT_TRUE(spare.has_value());
      std::lock_guard lock(watchdog::JOB.mutex);
      EXPECT_TRUE(watchdog::JOB.record.has_value());
      c.raise();
      return {};
    };
    ASSERT_TRUE(watch(watching(1), parts));

    const auto fails = fake.ops("e1", "fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].body["error"], "framekiln crashed: " + c.message);
    EXPECT_EQ(fails[0].body["seconds"], 0.0);
    EXPECT_EQ(fails[0].body["worker_id"], "box#" + std::to_string(::getpid()));
    EXPECT_TRUE(log.contains("error export e1: panic: " + c.message));
    std::optional<std::chrono::steady_clock::time_point> next_poll;
    for (const auto& r : fake.http().requests()) {
      if (r.path() == "/api/exports/worker/claim" && r.at > fails[0].at) {
        next_poll = r.at;
        break;
      }
    }
    ASSERT_TRUE(next_poll);
    EXPECT_LT(*next_poll - fails[0].at, Timing{}.idle_pause);
    std::lock_guard lock(watchdog::JOB.mutex);
    EXPECT_FALSE(watchdog::JOB.record.has_value());
    EXPECT_THAT(fake.problems(), ::testing::IsEmpty());
  }
}

// A server that says it held the claim but answers at once is not asked again at once: the loop
// pauses as after any idle answer. In four seconds of idle time with 400 ms pauses, at most the
// claims at 0, 0.4, ..., 4.0 s go out. The claim waits what is left of the idle time and an
// answer that took half of that counts as held, so only the first two seconds' claims (waits of
// three seconds or more) are looked at: a slow machine's answer stays well under half of that.
TEST(WatchMode, AHeldAnswerThatCameAtOnceIsFollowedByAPause) {
  common::testing::LoopbackServer server;
  server.route("/api/exports/worker/claim", {.body = R"({"export":null,"long_poll":true})"});
  ScopedEnv url("APP_BASE_URL", server.base());
  ScopedEnv claim_port("PLOVIK_CLAIM_PORT", std::nullopt);
  LogCapture log("framekiln");
  WatchParts parts = ready_gpu();
  parts.timing.idle_pause = 400ms;
  ASSERT_TRUE(watch(watching(4), parts));
  EXPECT_TRUE(log.contains("info nothing rendered for 4s — stopping"));
  const auto requests = server.requests();
  const auto claims = requests.size();
  EXPECT_GE(claims, 2u);
  EXPECT_LE(claims, 11u);
  // However slow the machine, no claim follows the one before it without the pause.
  for (std::size_t i = 1; i < requests.size() && requests[i - 1].at - requests[0].at < 2s; ++i) {
    EXPECT_GE(requests[i].at - requests[i - 1].at, parts.timing.idle_pause) << i;
  }
}

// What a refused claim's server says reaches the log cut and on its own line: a 9 MiB error does
// not fill the log, and a line break cannot forge a line.
TEST(WatchMode, ARefusedClaimsTextIsCutAndCannotForgeALogLine) {
  const std::string forged = "info export x done";
  const struct {
    const char* name;
    std::string error;  // as JSON text
    std::string shown;  // what the warning shows of it
  } cases[] = {
      {"a 9 MiB error", std::string(9u << 20, 'e'), std::string(300, 'e')},
      {"a line break", "busy\\n" + forged, "busy\\n" + forged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::testing::LoopbackServer server;
    server.route("/api/exports/worker/claim",
                 {.status = 503, .body = R"({"error":")" + c.error + R"("})"});
    ScopedEnv url("APP_BASE_URL", server.base());
    ScopedEnv claim_port("PLOVIK_CLAIM_PORT", std::nullopt);
    LogCapture log("framekiln");
    WatchParts parts = ready_gpu();
    parts.timing.failure_pause = 300ms;
    ASSERT_TRUE(watch(watching(1), parts));
    const auto lines = lines_of(log.text());
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      EXPECT_LT(line.size(), 1000u);
      EXPECT_FALSE(line.starts_with(forged)) << line;
    }
    EXPECT_TRUE(log.contains("warning poll failed (claim: HTTP 503: " + c.shown + ")"));
  }
}

TEST(WatchMode, AGpuThatDoesNotComeUpRefusesTheStart) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> idle_exit;
    bool notice;  // the software restart notice is logged
  } cases[] = {{"by hand", std::nullopt, false}, {"unattended", 30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv fallback("PLOVIK_SOFTWARE_GPU_FALLBACK", std::nullopt);
    LogCapture log("framekiln::gpu");
    WatchParts parts;
    parts.start_spare = [] {
      return SpareGpu::start_with([] { return common::Result<gpu::Ready>(common::fail("no device")); });
    };
    Args args;
    args.watch = true;
    args.idle_exit = c.idle_exit;
    auto ran = watch(args, parts);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "refusing to start: no device");
    EXPECT_EQ(log.contains("restarting on SOFTWARE graphics"), c.notice);
  }
}

// A spare that fails between exports leaves the next export to build its own device.
TEST(WatchMode, AFailedSpareLeavesTheExportItsOwnDevice) {
  FakeAppServer fake;
  fake.enqueue({.id = "e1"});
  ScopedEnv url("APP_BASE_URL", fake.base());
  ScopedEnv token("PLOVIK_WORKER_TOKEN", std::nullopt);
  LogCapture log("framekiln");
  int starts = 0;
  std::vector<bool> given;
  WatchParts parts;
  parts.start_spare = [&] {
    const bool ok = starts++ == 0;
    return SpareGpu::start_with([ok] {
      return ok ? common::Result<gpu::Ready>(gpu::Ready{}) : common::fail("lost the device");
    });
  };
  parts.run_claim = [&](const api::Claim& claim, std::optional<gpu::Ready> spare) -> common::Status {
    given.push_back(spare.has_value());
    if (claim.id == "e1") fake.enqueue({.id = "e2"});
    return common::fail("render failed");
  };
  ASSERT_TRUE(watch(watching(1), parts));
  EXPECT_EQ(given, (std::vector<bool>{true, false}));
  EXPECT_TRUE(log.contains("warning spare GPU: lost the device — the export builds its own"));
  EXPECT_TRUE(log.contains("error export e1: render failed"));
}

// A spare that does not come up between exports ends watch mode, but not before the earlier
// export's finisher has reported: its row would otherwise stay "running" with the file saved.
TEST(WatchMode, ASpareThatDoesNotComeUpEndsTheLoopAfterTheFinishers) {
  FakeAppServer fake;
  fake.enqueue({.id = "e1"});
  ScopedEnv url("APP_BASE_URL", fake.base());
  ScopedEnv token("PLOVIK_WORKER_TOKEN", std::nullopt);
  ScopedEnv limit("PLOVIK_GPU_START_SECS", "1");
  int starts = 0;
  WatchParts parts;
  parts.start_spare = [&] {
    const bool first = starts++ == 0;
    return SpareGpu::start_with([first] {
      if (!first) std::this_thread::sleep_for(1500ms);
      return common::Result<gpu::Ready>(gpu::Ready{});
    });
  };
  auto reported = std::make_shared<std::atomic<bool>>(false);
  parts.run_claim = [&](const api::Claim&, std::optional<gpu::Ready>) -> common::Status {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread finisher([reported, done] {
      std::this_thread::sleep_for(1500ms);  // still reporting when the spare times out
      reported->store(true);
      done->store(true);
    });
    auto& list = claimed::finishers::F();
    std::lock_guard lock(list.mutex);
    list.handles.push_back({std::move(finisher), done});
    return {};
  };
  auto ran = watch(watching(30), parts);
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error(), HasSubstr("did not come up within 1s"));
  EXPECT_TRUE(reported->load());
}

}  // namespace
}  // namespace framekiln

namespace framekiln::watchdog {
namespace {

using framekiln::testing::ScopedEnv;

TEST(Watchdog, LimitsComeFromTheEnvironmentAtEveryCheck) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t want;
  } cases[] = {{std::nullopt, 300}, {"120", 120}, {"+5", 5},  {"0", 0},
               {"abc", 300},        {"", 300},    {"-1", 300}, {"18446744073709551616", 300},
               {"1\xFF", 300}};
  for (const auto& c : cases) {
    ScopedEnv stall("PLOVIK_JOB_STALL_SECS", c.value);
    EXPECT_EQ(secs_env("PLOVIK_JOB_STALL_SECS", 300), c.want) << c.value.value_or("unset");
  }
}

TEST(Watchdog, TheStallIsJudgedBeforeTheRunningTime) {
  const Record record{api::ExportLease(api::Api("http://x", ""), "e1", "L"), "w", 1'000'000};
  const struct {
    const char* name;
    std::optional<std::string> stall, max;
    std::uint64_t now, last_tick;
    std::optional<std::string> want;
  } cases[] = {
      {"fresh", std::nullopt, std::nullopt, 1'100'000, 1'099'000, std::nullopt},
      {"stalled just under", std::nullopt, std::nullopt, 1'400'000, 1'100'001, std::nullopt},
      {"stalled", std::nullopt, std::nullopt, 1'400'000, 1'100'000, "no progress for 300s"},
      {"too long", std::nullopt, "10", 1'010'999, 1'010'000, "still running after 10s"},
      {"both: the stall wins", "0", "0", 1'010'000, 1'005'000, "no progress for 5s"},
      {"zero trips at once", "0", std::nullopt, 1'000'000, 1'000'000, "no progress for 0s"},
      {"a tick from the future", std::nullopt, std::nullopt, 1'000'000, 2'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv stall("PLOVIK_JOB_STALL_SECS", c.stall);
    ScopedEnv max("PLOVIK_JOB_MAX_SECS", c.max);
    EXPECT_EQ(verdict(record, c.now, c.last_tick), c.want);
  }
}

// In a process of its own: children (one alone, one leading a group with a member), the lock of
// the children held as a thread stuck in a start or a collection would hold it, and the watchdog
// tripping at its first check with a fail request that nothing answers. Ends by the watchdog, or
// by SIGALRM when that never comes.
[[noreturn]] void trip_while_the_children_are_locked() {
  ::alarm(30);
  const auto started = [](const common::Command& cmd) {
    auto child = cmd.spawn();
    if (!child) std::_Exit(2);
    return std::move(*child);
  };
  common::Child alone = started(common::Command("sleep").arg("600"));
  common::Child leader = started(std::move(common::Command("sh")
                                               .args({"-c", "sleep 600 & echo started; wait"})
                                               .own_process_group()
                                               .set_stdout(common::Stdio::pipe())));
  // The member has started once the leader says so.
  const common::UniqueFd out = leader.take_stdout();
  for (char ch; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) {
  }
  const auto held = common::detail::hold_children_table_for_testing();
  Timing quick;
  quick.watchdog_period = std::chrono::milliseconds(10);
  quick.watchdog_fail_deadline = std::chrono::milliseconds(100);
  LAST_TICK.store(0);  // no progress ever: the first check trips
  set_job({api::ExportLease(api::Api("http://127.0.0.1:1", ""), "e1", "L"), "w", now_ms()});
  start(quick);
  for (;;) ::pause();
}

// The watchdog's timer ends the worker with 70 even while a thread holds the lock of the children
// (its ordinary way out waits for that lock): every child is killed, a group's member too.
TEST(Watchdog, ItsTimerEndsTheWorkerWhileAThreadHoldsTheChildren) {
  common::testing::become_subreaper();  // the ended worker's children come here
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(trip_while_the_children_are_locked(), ::testing::ExitedWithCode(70), "");
  std::vector<std::string> ends;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ends.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    int ws = 0;
    const pid_t pid = ::waitpid(-1, &ws, WNOHANG);
    if (pid > 0) {
      ends.push_back(WIFSIGNALED(ws) ? "signal " + std::to_string(WTERMSIG(ws)) : "exit");
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Whatever is still running was left behind.
  for (const auto& p : common::testing::children()) {
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, nullptr, 0);
    ends.push_back("left running");
  }
  EXPECT_EQ(ends, std::vector<std::string>(3, "signal 9"));
}

}  // namespace
}  // namespace framekiln::watchdog
