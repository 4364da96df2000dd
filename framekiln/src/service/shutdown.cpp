// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/service/shutdown.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/service/delivery.hpp"
#include "framekiln/service/workspace.hpp"

namespace framekiln::shutdown {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<int> g_signal{0};   // the first signal: it decides the log line and the exit status
std::atomic<int> g_signals{0};  // how many came
std::atomic<bool> g_parent_left{false};
std::atomic<bool> g_installed{false};
std::atomic<int> g_running{0};
// Exports begun and ended so far: a lapse waits for the end of its own export.
std::atomic<std::uint64_t> g_begun{0};
std::atomic<std::uint64_t> g_ended{0};
std::atomic<bool> g_ending{false};
// The export did not stop after its children were ended (a thread waits on a disk or a network
// that does not answer): the way out waits for nothing of it.
std::atomic<bool> g_stuck{false};
// A lapsed export did not stop after its children were ended: the process ends with an error and
// the lapse's text (g_lapse_text, under g_lapse_mutex).
std::atomic<bool> g_lapse_ends{false};
std::mutex g_lapse_mutex;
std::string g_lapse_text;

// How long a stop may be pending while an export runs before its children are ended: the
// export's own waits give up once they see their child gone.
constexpr milliseconds kChildrenBackstop{5000};
// How long an export still has to stop after its children were ended. A thread stuck in the
// kernel past this (a write to a mount that stopped answering) is not waited for.
constexpr milliseconds kStuckGrace{5000};
// The bound of the last steps of every way out (children ended, folders removed): a folder on a
// mount that stopped answering can hold them for good.
constexpr milliseconds kCleanupBound{5000};

const auto& logger() {
  static const auto log = common::log::get("framekiln");
  return log;
}

sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// What the stop waits on: the export's end and every signal.
struct Stop {
  std::mutex mutex;
  std::condition_variable changed;
};
Stop& stop_state() {
  static auto* const stop = new Stop;  // never destroyed: the process ends around it
  return *stop;
}

void notify_stop() {
  Stop& s = stop_state();
  { const std::lock_guard lock(s.mutex); }
  s.changed.notify_all();
}

// Waits until no export runs, for `limit` at most; whether none runs.
bool await_export_end(milliseconds limit) {
  Stop& s = stop_state();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [] { return g_running.load() == 0; });
}

// Waits until the export that was the `number`th to begin has ended, for `limit` at most; whether
// it has.
bool await_end_of(std::uint64_t number, milliseconds limit) {
  Stop& s = stop_state();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [number] { return g_ended.load() >= number; });
}

// A second SIGTERM, SIGINT or SIGHUP: stop waiting for what may still be finished.
bool asked_twice() { return g_signals.load() > 1; }

// Ends the process at once as it was asked to: by the first signal's default action (the exit
// status a supervisor expects); else, after a lapse that did not stop, with an error and its
// text, as `--export-id` ends after any lapse; else (the parent left) with 0. Any thread.
[[noreturn]] void die() {
  const int sig = g_signal.load();
  if (sig != 0) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // Meant for this thread, which alone unblocks it: the default action ends the process.
    ::raise(sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::_exit(128 + sig);  // not reached
  }
  if (g_lapse_ends.load()) {
    std::string line;
    {
      const std::lock_guard lock(g_lapse_mutex);
      line = "framekiln: " + g_lapse_text + "\n";
    }
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(kExitError);
  }
  ::_exit(kExitOk);
}

// The last way out: once `deadline` has passed with the process still there, its children are
// killed without waiting for any lock and it ends at once, whatever its threads wait on. Armed
// again by each step of an ending with that step's bound.
struct LastWayOut {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> deadline;
  bool started = false;
};
LastWayOut& last_way_out() {
  static auto* const out = new LastWayOut;  // never destroyed: the process ends around it
  return *out;
}

void arm_last_way_out(milliseconds bound) {
  LastWayOut& out = last_way_out();
  {
    const std::lock_guard lock(out.mutex);
    out.deadline = Clock::now() + bound;
    if (!out.started) {
      try {
        common::spawn_named("last-way-out", [&out] {
          std::unique_lock held(out.mutex);
          for (;;) {
            if (!out.deadline) {
              out.changed.wait(held);
              continue;
            }
            const auto deadline = *out.deadline;
            if (Clock::now() >= deadline) break;
            out.changed.wait_until(held, deadline);
          }
          held.unlock();
          logger()->warn("the worker is still ending — its children are killed and it ends now");
          common::kill_all_children_now();
          die();
        }).detach();
        out.started = true;
      } catch (const std::system_error&) {
        // The steps go on without a bound.
      }
    }
  }
  out.changed.notify_all();
}

// The ending that armed the last way out was let go (a lapsed export stopped after all): unless
// the worker is ending meanwhile, nothing ends the process.
void disarm_last_way_out() {
  LastWayOut& out = last_way_out();
  {
    const std::lock_guard lock(out.mutex);
    if (requested() || g_ending.load()) return;
    out.deadline.reset();
  }
  out.changed.notify_all();
}

[[noreturn]] void end_once();

// Whether an export-finish thread runs (a saved export's report and history copy), as opposed to
// a delivery still under way on the export's own thread.
bool finish_thread_runs() {
  claimed::finishers::List& list = claimed::finishers::F();
  const std::lock_guard lock(list.mutex);
  return list.running != 0;
}

// The stop of an export that a signal asked for, on a thread of its own: the export stops at its
// next tick, and the process ends once it has; one that does not (a wait on a child that stopped
// reading) gets its children ended after a while; one that still does not (a thread stuck in the
// kernel, on a disk or a network that does not answer) is left, and the process ends without it:
// nothing holds the user's name but a whole file, whatever the moment.
void stop_the_export() {
  arm_last_way_out(kChildrenBackstop + kStuckGrace + kCleanupBound);
  if (!await_export_end(kChildrenBackstop)) {
    common::end_all_children();
    logger()->warn(
        "the export has not stopped {}s after the signal — its child processes are ended",
        kChildrenBackstop.count() / 1000);
    if (!await_export_end(kStuckGrace)) {
      logger()->warn(
          "the export has not stopped {}s after its child processes ended (a disk or a network "
          "that does not answer?) — ending without it",
          kStuckGrace.count() / 1000);
      g_stuck.store(true);
    }
  }
  end_once();
}

// The end of the export that was the `number`th to begin, once its lease lapsed, on a thread of
// its own: the export stops at its next tick as on a cancel, and the worker goes on as after any
// lapse. One that does not stop is ended as a signal's stop ends it, with the bounds of that
// stop, and the process ends with `text` and an error.
void end_the_lapsed_export(std::uint64_t number, const std::string& text) {
  if (await_end_of(number, kChildrenBackstop)) return;
  {
    const std::lock_guard lock(g_lapse_mutex);
    g_lapse_text = text;
  }
  g_lapse_ends.store(true);
  arm_last_way_out(kStuckGrace + kCleanupBound);
  common::end_all_children();
  logger()->warn(
      "the export has not stopped {}s after its lease lapsed — its child processes are ended",
      kChildrenBackstop.count() / 1000);
  if (await_end_of(number, kStuckGrace)) {
    g_lapse_ends.store(false);
    disarm_last_way_out();
    return;
  }
  logger()->warn(
      "the export has not stopped {}s after its child processes ended (a disk or a network that "
      "does not answer?) — ending without it",
      kStuckGrace.count() / 1000);
  g_stuck.store(true);
  end_once();
}

// The signal thread's body: takes every end signal of the process (they are blocked everywhere
// else), says so at once and starts the stop. Later signals only count.
void take_signals() {
  const sigset_t set = end_signals();
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&set, &info);
    if (sig < 0) continue;  // EINTR
    int none = 0;
    const bool first = g_signal.compare_exchange_strong(none, sig);
    g_signals.fetch_add(1);
    notify_stop();
    if (!first) continue;
    const char* name = ::sigabbrev_np(sig);
    logger()->info("SIG{} received — stopping worker", name != nullptr ? name : "?");
    try {
      common::spawn_named("stopping", stop_the_export).detach();
    } catch (const std::system_error&) {
      stop_the_export();
    }
  }
}

}  // namespace

void block_end_signals() noexcept {
  const sigset_t set = end_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void install() {
  g_installed.store(true);
  block_end_signals();
  // A hung check of ffmpeg hears a stop itself, before the children's backstop.
  encode::set_stop_pending(&requested);
  try {
    common::spawn_named("signals", take_signals).detach();
  } catch (const std::system_error&) {
    // Without the thread the signals end the process by their default action.
    logger()->warn("no thread for the end signals — a signal ends the worker at once");
    const sigset_t set = end_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

bool requested() { return g_signal.load() != 0 || g_parent_left.load(); }

void request_after_parent_left() { g_parent_left.store(true); }

Running::Running() {
  g_running.fetch_add(1);
  g_begun.fetch_add(1);
}

Running::~Running() {
  g_ended.fetch_add(1);
  g_running.fetch_sub(1);
  notify_stop();
}

void after_lapse(std::string text) {
  // Without install() (a library's test) nothing ends the process.
  if (!g_installed.load()) return;
  const std::uint64_t number = g_begun.load();
  try {
    common::spawn_named("lapsed", [number, text = std::move(text)] {
      end_the_lapsed_export(number, text);
    }).detach();
  } catch (const std::system_error&) {
    logger()->warn("no thread to bound a lapsed export's end — it ends when it stops");
  }
}

void leave_nothing_behind() noexcept {
  // The children first: an encoder may still be writing into a folder that goes next.
  common::end_all_children();
  common::remove_owned_now();
}

void finish_then_leave_nothing_behind() noexcept {
  // An export saved into the user's folder is still reported, and its history copy uploaded,
  // before its temporary file goes with the rest. A delivery stuck in the kernel is not waited
  // for: its film either holds its name whole or not at all.
  const bool stuck = g_stuck.load();
  const auto give_up = [stuck] { return asked_twice() || (stuck && !finish_thread_runs()); };
  if (claimed::finishers_running() && !give_up()) {
    logger()->info("waiting up to {}s for a saved export's report and history copy",
                   claimed::kFinisherGrace.count() / 1000);
  }
  arm_last_way_out(claimed::kFinisherGrace + kCleanupBound);
  if (!claimed::join_finishers_for(claimed::kFinisherGrace, give_up)) {
    if (asked_twice()) {
      logger()->warn("asked again to stop — an export's report or history copy is left");
    } else if (!stuck || finish_thread_runs()) {
      logger()->warn("an export's report or history copy was still running after {}s — left",
                     claimed::kFinisherGrace.count() / 1000);
    }
  }
  arm_last_way_out(kCleanupBound);
  leave_nothing_behind();
}

namespace {

[[noreturn]] void end_once() {
  // The ending runs once, on whichever thread comes first (the stop, or the main thread after
  // its export); any other waits here for it to end the process.
  if (g_ending.exchange(true)) {
    for (;;) ::pause();
  }
  finish_then_leave_nothing_behind();
  common::log::flush_all();
  std::fflush(stdout);
  std::fflush(stderr);
  die();
}

}  // namespace

void honour() {
  if (g_signal.load() != 0) end_once();
  // The process ends already, by another thread (a lapsed export that did not stop in time).
  if (g_ending.load()) {
    for (;;) ::pause();
  }
  // The standard-input watcher ends the process once the finishers are done.
  while (g_parent_left.load()) ::pause();
}

}  // namespace framekiln::shutdown
