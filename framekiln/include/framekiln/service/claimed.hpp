// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// One claimed export, from the claim to the rendered file: the driver (document, lowering, job,
// options from the export's parameters, source fetch, render, confirmation of a claim made
// ahead, delivery). Its progress is progress.hpp's, its timing marks are marks.hpp's.
//
//   PLOVIK_ASSIGN_OR_RETURN(api::PollAnswer answer, server.poll(...));
//   const auto& claim = std::get<api::Claim>(answer);
//   auto done = claimed::run_claim(claim, workspace_folder(), spare.take());  // failures recorded
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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
// server, except the quiet stop ("export canceled by user"), which is a success here. Returns
// the export's error for the caller to log. Panics are not caught.
common::Status run_claim(const api::Claim& claim, const std::filesystem::path& root,
                         std::optional<gpu::Ready> spare, const Timing& timing = {});

// The driver behind run_claim: everything from the document to delivery.
common::Status run_claimed_export(const std::filesystem::path& root, const api::Claim& claim,
                                  const std::string& worker_id, Clock::time_point start,
                                  std::optional<gpu::Ready> spare, const Timing& timing = {});

}  // namespace framekiln::claimed
