// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Collects what one module path logs while a test runs.
#pragma once

#include <memory>
#include <string>

#include "common/log.hpp"
#include "common/testing/log_sink.hpp"

namespace framekiln::testing {

// Collects what a module path logs while the object lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target) : logger_(common::log::get(target)) {
    sink_ = std::make_shared<::common::testing::CollectingSink>();
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::info);
  }
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() { return sink_->text(); }
  bool contains(const std::string& line) { return text().find(line) != std::string::npos; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<::common::testing::CollectingSink> sink_;
};

}  // namespace framekiln::testing
