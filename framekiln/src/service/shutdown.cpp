// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/service/shutdown.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/service/delivery.hpp"

namespace framekiln::shutdown {
namespace {

// Lock-free, so the handler may touch them.
std::atomic<int> g_signal{0};   // the first signal: it decides the log line and the exit status
std::atomic<int> g_signals{0};  // how many came
std::atomic<bool> g_parent_left{false};
std::atomic<int> g_running{0};
std::atomic<int> g_wake{-1};  // the write end of the signal thread's pipe, once it runs
std::atomic<bool> g_ending{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// How long a stop may be pending while an export runs before its children are ended: the
// export's own waits give up once they see their child gone.
constexpr std::chrono::milliseconds kChildrenBackstop{5000};

const auto& logger() {
  static const auto log = common::log::get("framekiln");
  return log;
}

// Wakes the signal thread; never blocks (a full pipe means it is woken already). Safe in a
// signal handler.
bool wake_signal_thread() {
  const int saved = errno;
  const char byte = 1;
  const int wake = g_wake.load();
  const bool woken = wake >= 0 && (::write(wake, &byte, 1) == 1 || errno == EAGAIN);
  errno = saved;
  return woken;
}

// A second SIGTERM or SIGINT: stop waiting for what may still be finished.
bool asked_twice() { return g_signals.load() > 1; }

[[noreturn]] void end_by(int sig) {
  const char* name = ::sigabbrev_np(sig);
  logger()->info("SIG{} received — stopping worker", name != nullptr ? name : "?");
  finish_then_leave_nothing_behind();
  common::log::flush_all();
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of SIGTERM and SIGINT ends the process
}

// The ending runs once, on whichever thread comes first (the signal thread, or the main thread
// after its export); any other waits here for it to end the process.
[[noreturn]] void end_once() {
  if (g_ending.exchange(true)) {
    for (;;) ::pause();
  }
  end_by(g_signal.load());
}

extern "C" void on_signal(int sig) {
  int none = 0;
  (void)g_signal.compare_exchange_strong(none, sig);
  g_signals.fetch_add(1);
  // The signal thread does the rest: it waits for a running export to stop (ending its children
  // if it takes too long), then ends the process. Only without that thread is the export's next
  // tick the only way, or, with none running, the default action at once.
  if (wake_signal_thread()) return;
  if (g_running.load() != 0) return;
  const int first = g_signal.load();
  ::signal(first, SIG_DFL);
  ::raise(first);
}

// Waits for a byte on the pipe, for `limit` at most (none: without a limit). Whether one came.
bool wait_for_byte(int read_end, std::optional<std::chrono::milliseconds> limit) {
  pollfd p{.fd = read_end, .events = POLLIN, .revents = 0};
  const int ms = limit ? static_cast<int>(std::max<std::int64_t>(limit->count(), 0)) : -1;
  const int ready = ::poll(&p, 1, ms);
  if (ready <= 0) return false;
  char bytes[64];
  (void)::read(read_end, bytes, sizeof bytes);  // every wake so far: it is non-blocking
  return true;
}

// The signal thread's body: a handler may neither kill and collect the children nor remove
// folders. A running export stops at its next tick and the process ends once it has; an export
// that does not (a wait on a child that stopped reading) gets its children ended after a while.
void watch_signals(int read_end) {
  while (g_signal.load() == 0) (void)wait_for_byte(read_end, std::nullopt);
  const auto since = std::chrono::steady_clock::now();
  bool children_ended = false;
  while (g_running.load() != 0) {
    std::optional<std::chrono::milliseconds> left;
    if (!children_ended) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(
          since + kChildrenBackstop - std::chrono::steady_clock::now());
    }
    if (wait_for_byte(read_end, left) || children_ended || g_running.load() == 0) continue;
    if (std::chrono::steady_clock::now() < since + kChildrenBackstop) continue;
    logger()->warn("the export has not stopped {}s after the signal — ending its child processes",
                   kChildrenBackstop.count() / 1000);
    common::end_all_children();
    children_ended = true;
  }
  end_once();
}

void start_signal_thread() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  try {
    common::spawn_named("signals", [read_end = fds[0]] { watch_signals(read_end); }).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  g_wake.store(fds[1]);
}

}  // namespace

void install() {
  start_signal_thread();
  // A hung check of ffmpeg hears a stop itself, before the children's backstop.
  encode::set_stop_pending(&requested);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the export's system calls go on; its next tick stops it
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

bool requested() { return g_signal.load() != 0 || g_parent_left.load(); }

void request_after_parent_left() { g_parent_left.store(true); }

Running::Running() { g_running.fetch_add(1); }

Running::~Running() {
  // The signal thread ends the process once the export a signal stopped is over.
  if (g_running.fetch_sub(1) == 1 && g_signal.load() != 0) (void)wake_signal_thread();
}

void leave_nothing_behind() noexcept {
  // The children first: an encoder may still be writing into a folder that goes next.
  common::end_all_children();
  common::remove_owned_now();
}

void finish_then_leave_nothing_behind() noexcept {
  // An export saved into the user's folder is still reported, and its history copy uploaded,
  // before its temporary file goes with the rest.
  if (claimed::finishers_running()) {
    logger()->info("waiting up to {}s for a saved export's report and history copy",
                   claimed::kFinisherGrace.count() / 1000);
  }
  if (!claimed::join_finishers_for(claimed::kFinisherGrace, asked_twice)) {
    if (asked_twice()) {
      logger()->warn("asked again to stop — an export's report or history copy is left");
    } else {
      logger()->warn("an export's report or history copy was still running after {}s — left",
                     claimed::kFinisherGrace.count() / 1000);
    }
  }
  leave_nothing_behind();
}

void honour() {
  if (g_signal.load() != 0) end_once();
  // The standard-input watcher ends the process once the finishers are done.
  while (g_parent_left.load()) ::pause();
}

}  // namespace framekiln::shutdown
