// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The progress of a claimed export: every callback of the export ends in ProgressSink::tick,
// which records the stage and percent and answers whether to go on; the "export-progress" thread
// posts what was recorded to the application server at a limited rate, with heartbeats while
// ticks keep coming, and turns a row status other than "running" into a stop.
//
//   claimed::ProgressSink sink(claim.lease, marks, claim.live_progress, timing);
//   job->prefetch_sources(sink.fetch_callback());
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "framekiln/encode/encode.hpp"
#include "framekiln/service/api.hpp"
#include "framekiln/service/marks.hpp"
#include "framekiln/service/service_timing.hpp"

namespace framekiln::claimed {

// Stage index for "no tick has arrived yet".
inline constexpr std::uint8_t kNoStage = 6;

// What the sink and the reporter thread share. The thread holds it by shared_ptr: it outlives the
// sink until it sees `done`.
struct Shared {
  explicit Shared(api::ExportLease l) : lease(std::move(l)) {}
  const api::ExportLease lease;
  // The sink's making, right after the claim: what the server's lease counts from until the
  // first post.
  const Clock::time_point claimed_at = Clock::now();
  std::mutex mutex;  // never held across a request
  std::condition_variable wake;
  Clock::time_point changed_at = Clock::now();
  double percent = 0.0;
  bool done = false;
  std::uint8_t stage = kNoStage;
  // The reporter sleeps until a tick comes (its heartbeats stopped): any tick wakes it.
  bool quiet = false;
  // Set by the reporter before `cancelled` when it let the row go because its lease lapsed: the
  // whole seconds since the last tick then; -1 otherwise.
  std::atomic<std::int64_t> lapsed_quiet_s{-1};
  // Set by the reporter (release) when the row is no longer ours; read by every tick (acquire).
  std::atomic<bool> cancelled{false};
};

// The reporter thread's body: posts `shared`'s state until it is done or the row is no longer
// "running", or it has posted nothing for the lease, counted from the claim until its first post
// (the server has let the row go). Exposed so that tests can run it on a thread of their own.
void report(std::shared_ptr<Shared> shared, bool live_progress, Timing timing);

// The receiving end of an export's progress. Building it starts the "export-progress" thread;
// stop() (or dropping it) ends that thread and waits for any post on its way, so nothing is
// posted after. Thread-safe: the frame loop, the sound thread and the fetch all tick.
class ProgressSink {
 public:
  // Throws common::Panic("spawn progress reporter") when the thread cannot start.
  ProgressSink(const api::ExportLease& lease, Marks marks, bool live_progress,
               const Timing& timing = {});
  ~ProgressSink();
  ProgressSink(const ProgressSink&) = delete;
  ProgressSink& operator=(const ProgressSink&) = delete;

  // Records the stage and percent, stamps the watchdog's last tick, and answers whether to go on.
  // A question (common::progress::is_a_question) records nothing: it only answers.
  bool tick(std::uint8_t stage, double percent);
  // The row is no longer ours (row_stopped), or the worker was asked to end
  // (shutdown::requested).
  bool cancelled() const;
  // The row alone: a status other than "running" (the user's cancel), or a 409/410 (the lease went
  // to another worker, or the row is gone), as the reporter last heard; or nothing posted for the
  // lease.
  bool row_stopped() const;
  // How long nothing had moved when the reporter let the row go because its lease lapsed; none
  // while it has not.
  std::optional<std::chrono::seconds> lapsed() const;
  // Ends the reporter and waits for it: after this no progress post is on its way.
  void stop();

  // The callbacks of the export: the export driver's (stages as they come) and the source
  // fetch's (stage 0).
  encode::ProgressFn export_callback();
  std::function<bool(double)> fetch_callback();
  // Uploads of the finished file: stage 4 at 88 + 11 × the share sent.
  std::function<bool(double)> upload_callback();
  // After each piece copied into the user's folder or flushed to its disk: stage 5 at 99. The
  // copy asks for a stop itself, after each piece.
  void copy_tick();

 private:
  std::shared_ptr<Shared> shared_;
  std::thread reporter_;
  std::mutex stop_mutex_;
  Marks marks_;
  std::atomic<bool> first_frame_marked_{false};
  std::atomic<bool> frames_done_marked_{false};
};

}  // namespace framekiln::claimed
