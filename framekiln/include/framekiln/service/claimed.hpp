// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// One claimed export, from the claim to the rendered file: the driver (document, lowering, job,
// options from the export's parameters, source fetch, render, confirmation of a claim made
// ahead, delivery), its progress reporter, and its timing marks.
//
//   PLOVIK_ASSIGN_OR_RETURN(api::PollAnswer answer, server.poll(...));
//   const auto& claim = std::get<api::Claim>(answer);
//   auto done = claimed::run_claim(claim, workspace_folder(), spare.take());  // failures recorded
//
// Progress: every callback of the export ends in ProgressSink::tick, which records the stage and
// percent and answers whether to go on; the "export-progress" thread posts what was recorded to
// the application server at a limited rate, with heartbeats while ticks keep coming, and turns a
// row status other than "running" into a stop. A stopped export ends with the text "export
// canceled by user" (claimed::canceled()), which is never reported as a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "framekiln/encode/args.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/frames/gpu.hpp"
#include "framekiln/service/api.hpp"
#include "framekiln/service/service_timing.hpp"

namespace framekiln::claimed {

using Clock = std::chrono::steady_clock;

// A new copy of the cancel text, "export canceled by user".
std::string canceled();

// "{HOSTNAME}#{pid}" ("worker" when HOSTNAME is unset or not UTF-8), read anew at every call.
std::string worker_id();

// The export's options from its `params` (the command line's options under their JSON names);
// a key of another JSON type leaves its option unset.
Args options_from_params(const nlohmann::json& params);

// Per-export timing marks, logged as "T {label} +{ms}ms export {id}" at info level. Copies share
// the export id; usable from any thread.
class Marks {
 public:
  Marks(std::string export_id, Clock::time_point start)
      : export_id_(std::make_shared<const std::string>(std::move(export_id))), start_(start) {}
  void mark(std::string_view label) const;

 private:
  std::shared_ptr<const std::string> export_id_;
  Clock::time_point start_;
};

// Stage index for "no tick has arrived yet".
inline constexpr std::uint8_t kNoStage = 6;

// What the sink and the reporter thread share. The thread holds it by shared_ptr: it outlives the
// sink until it sees `done`.
struct Shared {
  explicit Shared(api::ExportLease l) : lease(std::move(l)) {}
  const api::ExportLease lease;
  std::mutex mutex;  // never held across a request
  std::condition_variable wake;
  Clock::time_point changed_at = Clock::now();
  double percent = 0.0;
  bool done = false;
  std::uint8_t stage = kNoStage;
  // Set by the reporter (release) when the row is no longer ours; read by every tick (acquire).
  std::atomic<bool> cancelled{false};
};

// The reporter thread's body: posts `shared`'s state until it is done or the row is no longer
// "running". Exposed so that tests can run it on a thread of their own.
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
  bool tick(std::uint8_t stage, double percent);
  // The row is no longer ours (a status other than "running", or a 409/410), or the worker was
  // asked to end (shutdown::requested).
  bool cancelled() const;
  // Ends the reporter and waits for it: after this no progress post is on its way.
  void stop();

  // The callbacks of the export: the export driver's (stages as they come) and the source
  // fetch's (stage 0).
  encode::ProgressFn export_callback();
  std::function<bool(double)> fetch_callback();
  // Uploads of the finished file: stage 4 at 88 + 11 × the share sent.
  std::function<bool(double)> upload_callback();
  // After each chunk copied into the user's folder: stage 5 at 99. A stop is seen after the copy.
  void copy_tick();

 private:
  std::shared_ptr<Shared> shared_;
  std::thread reporter_;
  std::mutex stop_mutex_;
  Marks marks_;
  std::atomic<bool> first_frame_marked_{false};
  std::atomic<bool> frames_done_marked_{false};
};

// Runs one claimed export on the calling thread and records a failure with the application
// server, except the quiet stop ("export canceled by user"), which is a success here. Returns
// the export's error for the caller to log. Panics are not caught.
common::Status run_claim(const api::Claim& claim, const std::filesystem::path& root,
                         std::optional<gpu::Ready> spare, const Timing& timing = {});

// The driver behind run_claim: everything from the document to delivery.
common::Status run_claimed_export(const std::filesystem::path& root, const api::Claim& claim,
                                  const std::string& worker_id, Clock::time_point start,
                                  std::optional<gpu::Ready> spare, const Timing& timing = {});

}  // namespace framekiln::claimed
