// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/service/watchdog.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"
#include "framekiln/encode/args.hpp"
#include "framekiln/service/shutdown.hpp"
#include "framekiln/service/workspace.hpp"

namespace framekiln::watchdog {
namespace {

constexpr std::uint64_t kStallSecs = 300;
constexpr std::uint64_t kMaxSecs = 3600;
constexpr std::string_view kStuck =
    "The export server got stuck partway through. Press Retry to render it again.";

const auto& logger() {
  static const auto log = common::log::get("framekiln::watchdog");
  return log;
}

[[noreturn]] void end_worker() {
  // The stuck export's encoders and folders (partial output, mixdown, downloads) go with the
  // process.
  shutdown::leave_nothing_behind();
  common::log::flush_all();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(kExitWatchdog);
}

// The timer's way out, for when the fail request or end_worker does not return: a thread may hold
// the lock of the children (in a start, or collecting a child that SIGKILL does not end at once,
// stuck in a driver or on a hung mount), and the folders may sit on such a mount. The children
// are killed without that lock and left to the system to collect; the folders are left to the
// next worker's start, which removes what ended workers left.
[[noreturn]] void end_worker_at_once() {
  common::kill_all_children_now();
  ::_exit(kExitWatchdog);
}

// Fails the export and ends the process. The fail request has a deadline of its own, and a
// timer ends the process after it whatever happens: a server that trickles its answer (the agent
// has no deadline of its own) must not keep a stalled worker alive.
[[noreturn]] void trip(const Record& record, const std::string& reason, const Timing& timing) {
  logger()->error("export {}: {} — ending the worker so the pod can stop", record.lease.export_id(),
                  reason);
  try {
    common::spawn_named("watchdog-exit", [limit = timing.watchdog_fail_deadline] {
      std::this_thread::sleep_for(limit + std::chrono::seconds(1));
      end_worker_at_once();
    }).detach();
  } catch (const std::system_error&) {
    // The fail request's own deadline still bounds the wait.
  }
  (void)record.lease.fail(kStuck, record.worker_id, 0.0, timing.watchdog_fail_deadline);
  end_worker();
}

}  // namespace

void set_job(Record record) {
  std::lock_guard lock(JOB.mutex);
  JOB.record = std::move(record);
}

void clear_job() {
  std::lock_guard lock(JOB.mutex);
  JOB.record.reset();
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t secs_env(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || !common::valid_utf8(v)) return fallback;
  auto parsed = parse_unsigned(v, std::numeric_limits<std::uint64_t>::max());
  return parsed ? *parsed : fallback;
}

std::optional<std::string> verdict(const Record& record, std::uint64_t now,
                                   std::uint64_t last_tick) {
  const std::uint64_t stalled = now > last_tick ? (now - last_tick) / 1000 : 0;
  const std::uint64_t running = now > record.start_ms ? (now - record.start_ms) / 1000 : 0;
  if (stalled >= secs_env("PLOVIK_JOB_STALL_SECS", kStallSecs)) {
    return fmt::format("no progress for {}s", stalled);
  }
  if (running >= secs_env("PLOVIK_JOB_MAX_SECS", kMaxSecs)) {
    return fmt::format("still running after {}s", running);
  }
  return std::nullopt;
}

void start(const Timing& timing) {
  try {
    common::spawn_named("job-watchdog", [timing] {
      for (;;) {
        std::this_thread::sleep_for(timing.watchdog_period);
        std::optional<Record> record;
        {
          std::lock_guard lock(JOB.mutex);
          record = JOB.record;
        }
        if (!record) continue;
        if (auto reason = verdict(*record, now_ms(), LAST_TICK.load())) trip(*record, *reason, timing);
      }
    }).detach();
  } catch (const std::system_error& e) {
    logger()->warn("job watchdog not started: {}", e.what());
  }
}

}  // namespace framekiln::watchdog
