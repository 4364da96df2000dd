// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The timing marks of a claimed export and the cancel text.
#include "framekiln/service/marks.hpp"

#include "common/log.hpp"
#include "framekiln/frames/cancel.hpp"

namespace framekiln::claimed {
namespace {

const auto& logger() {
  static const auto log = common::log::get("framekiln::claimed");
  return log;
}

}  // namespace

std::string canceled() { return std::string(kCanceledByUser); }

void Marks::mark(std::string_view label) const {
  if (!logger()->should_log(spdlog::level::info)) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  logger()->info("T {} +{}ms export {}", label, ms, *export_id_);
}

}  // namespace framekiln::claimed
