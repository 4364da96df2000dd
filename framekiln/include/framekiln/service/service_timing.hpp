// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The fixed waits of the job service in one place: the poll loop's pauses, the retries of a claim
// confirmation, of an upload and of a success report, the progress reporter's cadence and the
// watchdog's period. The program always
// runs with these values; library tests shorten them to see the same rules quickly.
//
//   framekiln::Timing quick;
//   quick.gap = std::chrono::milliseconds(100);
//   claimed::ProgressSink sink(lease, marks, live, quick);
#pragma once

#include <chrono>

namespace framekiln {

struct Timing {
  using ms = std::chrono::milliseconds;
  // Poll loop: the pause after an idle answer without a long poll, and after a failed poll.
  ms idle_pause{3000};
  ms failure_pause{5000};
  // Confirming a claim made ahead: the waits after the first and the second failed try.
  ms confirm_first_retry{500};
  ms confirm_second_retry{1000};
  // Uploads: the wait after the first failed attempt, doubled after each further one (2, 4, 8,
  // 16 s).
  ms upload_first_retry{2000};
  // Reporting success: the waits after the first and the second failed attempt.
  ms succeed_first_retry{2000};
  ms succeed_second_retry{4000};
  // Progress reporter: the least time between posts within a stage (live and normal), the
  // heartbeat age, how old the last tick may be for heartbeats, the shortest wait.
  ms live_gap{200};
  ms gap{1000};
  ms heartbeat{5000};
  ms tick_fresh{60000};
  ms shortest_wait{20};
  // How long the server keeps a claimed row for a worker it does not hear from: an export that
  // has posted nothing for this long (its ticks stale, so its heartbeats stopped) no longer holds
  // its row, and stops as a row stop does.
  ms lease{60000};
  // Watchdog: the period of its checks, and the limit on its own fail request.
  ms watchdog_period{10000};
  ms watchdog_fail_deadline{20000};
};

}  // namespace framekiln
