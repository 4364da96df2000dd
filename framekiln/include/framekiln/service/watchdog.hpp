// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The job watchdog of an unattended worker (watch mode with --idle-exit): a thread that looks at
// the export in progress every 10 s and, when it has made no progress for too long or has run
// too long, fails it with a message for the user and ends the worker with exit code 70, so that
// whatever supervises the process can replace it.
//
//   watchdog::start();                                        // once, in watch mode
//   watchdog::LAST_TICK.store(watchdog::now_ms());            // every sign of progress
//   watchdog::set_job({claim.lease, worker, watchdog::now_ms()});
//   ... run the export ...
//   watchdog::clear_job();
//
// Limits, read at every check: PLOVIK_JOB_STALL_SECS (default 300) without progress,
// PLOVIK_JOB_MAX_SECS (default 3600) in all. 0 trips at the first check.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "framekiln/service/api.hpp"
#include "framekiln/service/service_timing.hpp"

namespace framekiln::watchdog {

// Wall-clock milliseconds of the last sign of progress. Written without a lock by the progress
// ticks and the poll loop; a stale read shifts a verdict by one check at most.
inline std::atomic<std::uint64_t> LAST_TICK{0};

// The export being rendered.
struct Record {
  api::ExportLease lease;
  std::string worker_id;
  std::uint64_t start_ms = 0;
};
struct CurrentJob {
  std::mutex mutex;
  std::optional<Record> record;
};
// Locked only to set, clear or copy the record. Never destroyed: the watchdog thread may look at
// it while the process ends.
inline CurrentJob& JOB = *new CurrentJob;

void set_job(Record record);
void clear_job();

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// The variable `name` as a decimal unsigned number (an optional leading "+"), or `fallback` when
// it is unset, not UTF-8, or not such a number.
std::uint64_t secs_env(const char* name, std::uint64_t fallback);

// Why the export must end, or nothing: "no progress for {}s" (checked first), "still running
// after {}s", in whole seconds, against the limits of the environment.
std::optional<std::string> verdict(const Record& record, std::uint64_t now, std::uint64_t last_tick);

// Starts the thread "job-watchdog". A thread that cannot start is logged ("job watchdog not
// started: {}") and the worker goes on without one.
void start(const Timing& timing = {});

}  // namespace framekiln::watchdog
