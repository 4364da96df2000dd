// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's two queue modes: watch mode (--watch), which claims exports from the application
// server with a long poll and renders them one at a time on a spare GPU kept ready between them,
// and one-export mode (--export-id), which claims one given export and renders it.
//
//   PLOVIK_RETURN_IF_ERROR(framekiln::watch(args));   // returns after --idle-exit, or on failure
#pragma once

#include <functional>
#include <optional>

#include "common/result.hpp"
#include "framekiln/encode/args.hpp"
#include "framekiln/frames/gpu.hpp"
#include "framekiln/service/api.hpp"
#include "framekiln/service/service_timing.hpp"

namespace framekiln {

// The longest a claim may be held open by the server, in milliseconds.
inline constexpr std::uint64_t kMaxClaimWaitMs = 15000;

// What watch mode is made of, so that tests can stand in for the slow or dangerous parts. The
// program uses the defaults.
struct WatchParts {
  Timing timing;
  // Runs one claimed export (default: claimed::run_claim in the workspace folder).
  std::function<common::Status(const api::Claim&, std::optional<gpu::Ready>)> run_claim;
  // Starts bringing up a spare GPU (default: SpareGpu::start).
  std::function<SpareGpu()> start_spare;
};

// The claim's wait in watch mode: 15000 ms, or with --idle-exit N what is left of N seconds after
// `idle_secs` whole seconds, if less.
std::uint64_t claim_wait_ms(std::optional<std::uint64_t> idle_exit, std::uint64_t idle_secs);

// Watch mode. Errors: "refusing to start: {}" (no GPU at the start), "the spare GPU device did
// not come up within {}s". Failed, stopped and panicking exports are logged and the loop goes on.
common::Status watch(const Args& args, const WatchParts& parts = {});

// One-export mode: nothing to claim is a success (logged); otherwise the export's outcome.
common::Status one_export(const Args& args, const Timing& timing = {});

}  // namespace framekiln
