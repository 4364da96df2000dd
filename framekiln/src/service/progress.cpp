// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The progress sink of a claimed export and its reporter thread "export-progress".
#include "framekiln/service/progress.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "common/log.hpp"
#include "common/progress.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"
#include "framekiln/encode/export.hpp"
#include "framekiln/frames/cancel.hpp"
#include "framekiln/service/claimed.hpp"
#include "framekiln/service/shutdown.hpp"
#include "framekiln/service/watchdog.hpp"

namespace framekiln::claimed {
namespace {

using std::chrono::milliseconds;

const auto& logger() {
  static const auto log = common::log::get("framekiln::claimed");
  return log;
}

milliseconds floor_zero(Clock::duration d) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(d));
}

}  // namespace

void report(std::shared_ptr<Shared> shared, bool live_progress, Timing timing) {
  // Within a stage a post needs this much change and this much time since the last one.
  const double step = live_progress ? 0.25 : 2.0;
  const milliseconds gap = live_progress ? timing.live_gap : timing.gap;
  std::uint8_t posted_stage = kNoStage;
  double posted_percent = -std::numeric_limits<double>::infinity();
  std::optional<Clock::time_point> last_post;
  // A post in flight hears a stop: the sink's stop() waits for this thread, and a silent server
  // must not hold the worker's end.
  const api::ExportLease lease = shared->lease.heeding(shutdown::requested);

  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->done) return;
    const auto now = Clock::now();
    const auto since_tick = now - shared->changed_at;
    bool due = false;
    if (shared->stage != kNoStage) {
      const bool gap_passed = !last_post || now - *last_post >= gap;
      const bool heartbeat_age = !last_post || now - *last_post >= timing.heartbeat;
      due = shared->stage != posted_stage ||
            (std::abs(shared->percent - posted_percent) >= step && gap_passed) ||
            (heartbeat_age && since_tick < timing.tick_fresh);
    }
    if (!due && since_tick >= timing.tick_fresh) {
      // Heartbeats stopped (or never began: nothing moved since the claim): nothing is posted
      // until a tick comes. Past the lease the server has let the row go, and this export stops
      // as it would on hearing so.
      const auto silent = now - last_post.value_or(shared->claimed_at);
      if (silent >= timing.lease) {
        logger()->info("export {}: nothing posted for {} s — the lease has lapsed, stopping",
                       shared->lease.export_id(),
                       std::chrono::duration_cast<std::chrono::seconds>(silent).count());
        const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(since_tick);
        shared->lapsed_quiet_s.store(quiet.count(), std::memory_order_relaxed);
        shared->cancelled.store(true, std::memory_order_release);
        // A thread of the export that waits on what does not answer must not hold the worker.
        shutdown::after_lapse(
            fmt::format("export {}: {}", shared->lease.export_id(), lapse_text(quiet)));
        return;
      }
      shared->quiet = true;
      shared->wake.wait_for(lock, std::chrono::ceil<milliseconds>(timing.lease - silent));
      shared->quiet = false;
      continue;
    }
    if (!due) {
      milliseconds wait = gap;
      if (last_post) {
        const auto since_post = now - *last_post;
        wait = std::max(timing.shortest_wait, std::min(floor_zero(timing.heartbeat - since_post),
                                                       floor_zero(gap - since_post)));
      }
      // A tick that changes the stage, or the end of the export, cuts the wait short.
      shared->wake.wait_for(lock, wait);
      continue;
    }

    const std::uint8_t stage = shared->stage;
    const double percent = shared->percent;
    lock.unlock();
    auto status = lease.progress(std::round(percent), encode::stage_name(stage));
    last_post = Clock::now();
    // Cut short by the stop: nothing was heard of the row.
    if (!status && shutdown::requested()) return;
    if (!status && status.error() == kCanceledByUser) {
      // 409 or 410: the lease went to someone else, or the row is gone.
      shared->cancelled.store(true, std::memory_order_release);
      return;
    }
    if (!status) {
      logger()->warn("heartbeat: {}", status.error());
    } else if (*status != "running") {
      logger()->info("export {}: row is {} — stopping", shared->lease.export_id(),
                     api::quoted_server_text(*status));
      shared->cancelled.store(true, std::memory_order_release);
      return;
    }
    posted_stage = stage;
    posted_percent = percent;
    lock.lock();
  }
}

ProgressSink::ProgressSink(const api::ExportLease& lease, Marks marks, bool live_progress,
                           const Timing& timing)
    : shared_(std::make_shared<Shared>(lease)), marks_(std::move(marks)) {
  try {
    reporter_ = common::spawn_named("export-progress", [shared = shared_, live_progress, timing] {
      report(shared, live_progress, timing);
    });
  } catch (const std::system_error&) {
    throw common::Panic("spawn progress reporter");
  }
}

ProgressSink::~ProgressSink() { stop(); }

void ProgressSink::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->done = true;
  }
  shared_->wake.notify_all();
  // A post on its way arrives before whatever the export reports next.
  std::lock_guard lock(stop_mutex_);
  if (reporter_.joinable()) reporter_.join();
}

bool ProgressSink::cancelled() const { return row_stopped() || shutdown::requested(); }

std::optional<std::chrono::seconds> ProgressSink::lapsed() const {
  if (!row_stopped()) return std::nullopt;
  const std::int64_t quiet = shared_->lapsed_quiet_s.load(std::memory_order_relaxed);
  if (quiet < 0) return std::nullopt;
  return std::chrono::seconds(quiet);
}

bool ProgressSink::row_stopped() const {
  return shared_->cancelled.load(std::memory_order_acquire);
}

bool ProgressSink::tick(std::uint8_t stage, double percent) {
  // A question (a wait that saw nothing move: the frame writer's, a child's or a thread's wait,
  // an upload's) is no progress and records nothing: a stalled export must still trip the
  // watchdog, and its heartbeats must stop once the real ticks are stale, so that its lease can
  // lapse.
  if (common::progress::is_a_question()) return !cancelled();
  watchdog::LAST_TICK.store(watchdog::now_ms());
  if (stage == encode::kStageRender && !first_frame_marked_.exchange(true)) {
    marks_.mark("first_frame");
  }
  if (stage == encode::kStageFinalize && !frames_done_marked_.exchange(true)) {
    marks_.mark("frames_done");
  }
  bool changed = false;
  {
    std::lock_guard lock(shared_->mutex);
    // A reporter gone quiet hears any tick at once: its heartbeats start again.
    changed = shared_->stage != stage || shared_->quiet;
    shared_->stage = stage;
    shared_->percent = percent;
    shared_->changed_at = Clock::now();
  }
  if (changed) shared_->wake.notify_one();
  return !cancelled();
}

encode::ProgressFn ProgressSink::export_callback() {
  return [this](std::uint8_t stage, double percent) { return tick(stage, percent); };
}

std::function<bool(double)> ProgressSink::fetch_callback() {
  return [this](double percent) { return tick(encode::kStageFetch, percent); };
}

std::function<bool(double)> ProgressSink::upload_callback() {
  return [this](double fraction) { return tick(encode::kStageUpload, 88.0 + 11.0 * fraction); };
}

void ProgressSink::copy_tick() { (void)tick(encode::kStageSave, 99.0); }

}  // namespace framekiln::claimed
