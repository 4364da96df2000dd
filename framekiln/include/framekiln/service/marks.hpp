// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What every stage of a claimed export shares from the claim on: its clock, its timing marks
// ("T {label} +{ms}ms export {id}") and the text of a quiet stop, "export canceled by user"
// (claimed::canceled()), which is never reported as a failure.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace framekiln::claimed {

using Clock = std::chrono::steady_clock;

// A new copy of the cancel text, "export canceled by user".
std::string canceled();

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

}  // namespace framekiln::claimed
