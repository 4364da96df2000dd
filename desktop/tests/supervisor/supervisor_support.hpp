// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Helpers of the supervisor's tests: a log capture, scratch folders, the fake children's
// records, and a clock whose waits pass at once.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_lib/shell/clock.hpp"
#include "common/log.hpp"
#include "common/testing/log_sink.hpp"

namespace supervisor_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What one module path logs while the capture lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target) : logger_(common::log::get(target)) {
    sink_ = std::make_shared<::common::testing::CollectingSink>();
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() { return sink_->text(); }
  bool contains(const std::string& part) { return text().find(part) != std::string::npos; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<::common::testing::CollectingSink> sink_;
};

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty folder of this test process; all of them go when the process ends.
inline fs::path fresh_dir(const std::string& name) {
  static const struct Root {
    fs::path path =
        fs::temp_directory_path() / ("plovik-supervisor-" + std::to_string(::getpid()));
    ~Root() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } root;
  auto dir = root.path / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The record a fake child wrote of its start, waiting for it.
inline Json record_of(const fs::path& records, const std::string& role, pid_t pid,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto file = records / (role + "-" + std::to_string(pid) + ".json");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text = read(file);
  return text.empty() ? Json() : Json::parse(text);
}

// Every record of `role` in the folder, oldest run first.
inline std::vector<Json> records_of(const fs::path& records, const std::string& role) {
  std::vector<std::pair<fs::file_time_type, Json>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(records, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(role + "-") && name.ends_with(".json")) {
      found.emplace_back(fs::last_write_time(e.path()), Json::parse(read(e.path())));
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// A record's environment as a map (the child's environment has each name once).
inline std::map<std::string, std::string> env_of(const Json& record) {
  std::map<std::string, std::string> out;
  for (const auto& entry : record.value("env", Json::array())) {
    const std::string e = entry.get<std::string>();
    out.emplace(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
  }
  return out;
}

// Expects each wanted variable of `env` ("(absent)": not there). The worker token is compared
// without being printed: it must not reach a failure message either.
inline void expect_env(const std::map<std::string, std::string>& env,
                       const std::map<std::string, std::string>& want) {
  for (const auto& [k, v] : want) {
    const std::string got = env.count(k) ? env.at(k) : "(absent)";
    if (k == "PLOVIK_WORKER_TOKEN") {
      EXPECT_TRUE(got == v) << k << " is not the token wanted";
    } else {
      EXPECT_EQ(got, v) << k;
    }
  }
}

// Polls `done` every 10 ms until it answers true or `limit` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Real time plus every wait asked for, which passes at once and is recorded. `on_sleep` runs
// on the sleeping thread after the time has moved on (a test steps in there).
class FakeClock final : public app_lib::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mu_);
    return start_ + offset_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      offset_ += d;
      hook = on_sleep;
    }
    if (hook) hook(d);
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }
  std::chrono::milliseconds elapsed() const {
    std::lock_guard lock(mu_);
    return offset_;
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  mutable std::mutex mu_;
  time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds offset_{0};
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace supervisor_test
