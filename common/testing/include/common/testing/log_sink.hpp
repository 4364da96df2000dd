// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test support: a log sink that keeps what it is given, for tests that read a module's log while
// other threads write to it.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>

namespace common::testing {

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

}  // namespace common::testing
