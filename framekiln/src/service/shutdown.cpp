// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/service/shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/log.hpp"
#include "framekiln/service/delivery.hpp"

namespace framekiln::shutdown {
namespace {

// Lock-free, so the handler may touch them.
std::atomic<int> g_signal{0};
std::atomic<bool> g_parent_left{false};
std::atomic<int> g_running{0};
static_assert(std::atomic<int>::is_always_lock_free);

const auto& logger() {
  static const auto log = common::log::get("framekiln");
  return log;
}

extern "C" void on_signal(int sig) {
  g_signal.store(sig);
  // Nothing to clean up: the default action, at once (signal() and raise() are safe here).
  if (g_running.load() == 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
}

}  // namespace

void install() {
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

void honour() {
  if (const int sig = g_signal.load(); sig != 0) {
    // An export saved into the user's folder is still reported, and its history copy uploaded.
    if (!claimed::join_finishers_for(claimed::kFinisherGrace)) {
      logger()->warn("an export's report or history copy was still running after {}s — left",
                     claimed::kFinisherGrace.count() / 1000);
    }
    common::log::flush_all();
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  // The standard-input watcher ends the process once the finishers are done.
  while (g_parent_left.load()) ::pause();
}

}  // namespace framekiln::shutdown
