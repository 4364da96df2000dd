// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/service/shutdown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"
#include "framekiln/service/delivery.hpp"

namespace framekiln::shutdown {
namespace {

// Lock-free, so the handler may touch them.
std::atomic<int> g_signal{0};
std::atomic<bool> g_parent_left{false};
std::atomic<int> g_running{0};
std::atomic<int> g_wake{-1};  // the write end of the signal thread's pipe, once it runs
static_assert(std::atomic<int>::is_always_lock_free);

const auto& logger() {
  static const auto log = common::log::get("framekiln");
  return log;
}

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

extern "C" void on_signal(int sig) {
  g_signal.store(sig);
  if (g_running.load() != 0) return;  // the export's next tick stops it
  // Nothing to stop: the signal thread ends what the process started, then the process. Only
  // without that thread does the default action come at once, here.
  const int saved = errno;
  const char byte = 1;
  // A full pipe (it never blocks here) means the thread is woken already.
  if (const int wake = g_wake.load();
      wake >= 0 && (::write(wake, &byte, 1) == 1 || errno == EAGAIN)) {
    errno = saved;
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The thread a signal that stops no export wakes: a handler may neither kill and collect the
// children nor remove folders.
void start_signal_thread() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  try {
    common::spawn_named("signals", [read_end = fds[0]] {
      char byte = 0;
      while (::read(read_end, &byte, 1) < 0 && errno == EINTR) {
      }
      end_by(g_signal.load());
    }).detach();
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

Running::~Running() { g_running.fetch_sub(1); }

void leave_nothing_behind() noexcept {
  // The children first: an encoder may still be writing into a folder that goes next.
  common::end_all_children();
  common::remove_owned_now();
}

void finish_then_leave_nothing_behind() noexcept {
  // An export saved into the user's folder is still reported, and its history copy uploaded,
  // before its temporary file goes with the rest.
  if (!claimed::join_finishers_for(claimed::kFinisherGrace)) {
    logger()->warn("an export's report or history copy was still running after {}s — left",
                   claimed::kFinisherGrace.count() / 1000);
  }
  leave_nothing_behind();
}

void honour() {
  if (const int sig = g_signal.load(); sig != 0) end_by(sig);
  // The standard-input watcher ends the process once the finishers are done.
  while (g_parent_left.load()) ::pause();
}

}  // namespace framekiln::shutdown
