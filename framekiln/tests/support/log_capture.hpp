// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Collects what one module path logs while a test runs.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/log.hpp"

namespace framekiln::testing {

// Keeps what it is given; the text is read under the lock the logging threads write under.
class CollectingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    text_.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// Collects what a module path logs while the object lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target) : logger_(common::log::get(target)) {
    sink_ = std::make_shared<CollectingSink>();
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
  std::shared_ptr<CollectingSink> sink_;
};

}  // namespace framekiln::testing
