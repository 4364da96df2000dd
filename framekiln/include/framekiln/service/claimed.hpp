// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// One claimed export, from the claim to the rendered file: the driver (document, lowering, job,
// options from the export's parameters, source fetch, render, confirmation of a claim made
// ahead, delivery). Its progress is progress.hpp's, its timing marks are marks.hpp's.
//
//   PLOVIK_ASSIGN_OR_RETURN(api::PollAnswer answer, server.poll(...));
//   const auto& claim = std::get<api::Claim>(answer);
//   auto done = claimed::run_claim(claim, workspace_folder(), spare.take());  // failures recorded
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "framekiln/encode/args.hpp"
#include "framekiln/frames/gpu.hpp"
#include "framekiln/service/api.hpp"
#include "framekiln/service/marks.hpp"
#include "framekiln/service/service_timing.hpp"

namespace framekiln::claimed {

// "{HOSTNAME}#{pid}" ("worker" when HOSTNAME is unset or not UTF-8), read anew at every call.
std::string worker_id();

// The export's options from its `params` (the command line's options under their JSON names);
// a key of another JSON type leaves its option unset.
Args options_from_params(const nlohmann::json& params);

// Runs one claimed export on the calling thread and records a failure with the application
// server, except the quiet stop ("export canceled by user"), which is a success here, and a lapse
// of the lease (is_lapse), which is returned unrecorded. Returns the export's error for the
// caller to log. Panics are not caught.
common::Status run_claim(const api::Claim& claim, const std::filesystem::path& root,
                         std::optional<gpu::Ready> spare, const Timing& timing = {});

// How an export whose lease lapsed ends (the reporter posted nothing for the lease, as nothing
// moved): "the lease lapsed after nothing moved for {N} s". run_claim records no failure for it
// (the row is no longer this worker's) and returns it, so that `--export-id` ends with 1.
inline constexpr std::string_view kLeaseLapsed = "the lease lapsed";
std::string lapse_text(std::chrono::seconds quiet);
bool is_lapse(std::string_view error);

// The driver behind run_claim: everything from the document to delivery; a lapse of the lease
// ends it with lapse_text.
common::Status run_claimed_export(const std::filesystem::path& root, const api::Claim& claim,
                                  const std::string& worker_id, Clock::time_point start,
                                  std::optional<gpu::Ready> spare, const Timing& timing = {});

}  // namespace framekiln::claimed
