// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shared by the tests that run the real `framekiln` program against the fake application server:
// the program as a child whose standard error is read as it comes, the demo's media made once per
// suite, and the environment every such worker starts from.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "support/command_output.hpp"
#include "support/program_run.hpp"

namespace framekiln::testing {

using WorkerEnv = std::map<std::string, std::optional<std::string>>;

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A running worker whose standard error is read as it comes; its standard input is a pipe the
// test holds (closing it is the parent going away).
class RunningWorker {
 public:
  RunningWorker(const std::vector<std::string>& args, const WorkerEnv& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stdin_write_ = common::UniqueFd(fds[1]);
    common::UniqueFd stdin_read(fds[0]);
    common::Command cmd = program_command(FRAMEKILN_BIN, args, env);
    cmd.set_stdin(common::Stdio::borrow_fd(stdin_read.get()))
        .set_stdout(common::Stdio::null())
        .set_stderr(common::Stdio::pipe());
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    reader_ = common::LineReader::start(child_->take_stderr(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      err_.append(line).push_back('\n');
      grew_.notify_all();
    });
  }
  ~RunningWorker() {
    if (child_) child_->kill_and_wait();
  }

  pid_t pid() const { return child_->id(); }
  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    return wait_for_ms(text, limit);
  }
  bool wait_for_ms(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, limit, [&] { return err_.find(text) != std::string::npos; });
  }
  // Which of `texts` the worker said first (by where it stands in its output), within `limit`;
  // none when it said none of them in time.
  std::optional<std::string> wait_for_any(const std::vector<std::string>& texts,
                                          std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::optional<std::string> first;
    grew_.wait_for(lock, limit, [&] {
      std::size_t at = std::string::npos;
      for (const auto& text : texts) {
        if (const auto found = err_.find(text); found < at) {
          at = found;
          first = text;
        }
      }
      return first.has_value();
    });
    return first;
  }
  // Whether the worker says `text` before it ends, within `limit` (false: it ended first, or
  // said nothing of it in time).
  bool says_before_exit(const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (wait_for_ms(text, std::chrono::milliseconds(20))) return true;
      if (!ended_) {
        auto status = child_->try_wait();
        if (status && *status) ended_ = **status;
      }
      if (ended_) {
        reader_.join();  // everything it said is in
        return err().find(text) != std::string::npos;
      }
    }
    return false;
  }
  void close_stdin() { stdin_write_.reset(); }
  // The exit, waiting up to `limit`; none when it did not end in time.
  std::optional<common::ExitStatus> finish(std::chrono::seconds limit) {
    if (ended_) return ended_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = child_->try_wait();
      if (status && *status) {
        reader_.join();
        return **status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::optional<common::Child> child_;
  common::UniqueFd stdin_write_;
  common::LineReader reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string err_;
  std::optional<common::ExitStatus> ended_;
};

// A suite whose tests each get a folder of their own under one made for the suite, in which the
// demo's media (64x36) are made once, in "media/demo". `Suite` names the suite's folder
// (`static constexpr const char* kFolder`).
template <typename Suite>
class DemoMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      (std::string(Suite::kFolder) + "-" +
                                       std::to_string(::getpid())));
    std::filesystem::remove_all(*root_);
    common::Command make("bash");
    make.args({std::string(PLOVIK_SOURCE_DIR) + "/examples/demo/make-media.sh",
               (*root_ / "media").string(), "64x36"});
    auto [_, made] = command_output(std::move(make));
    ASSERT_TRUE(made.success()) << made.describe();
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root_);
    delete root_;
  }

  void SetUp() override {
    dir_ = *root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "public");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<const std::string> demo_file(const std::string& name) const {
    return std::make_shared<const std::string>(file_text(*root_ / "media/demo" / name));
  }

  // What a worker of this test runs with: nothing from the environment of the test that could
  // steer it, the fake as its application server, this test's public and temporary folders.
  WorkerEnv worker_env(const std::string& app_base, const std::string& token,
                       const std::string& host) const {
    return {{"PLOVIK_NO_ENV_FILE", "1"},
            {"PLOVIK_ENV_FILE", std::nullopt},
            {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt},
            {"APP_BASE_URL", app_base},
            {"PLOVIK_CLAIM_PORT", std::nullopt},
            {"PLOVIK_WORKER_TOKEN", token},
            {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
            {"PLOVIK_SOFTWARE_GPU_FALLBACK", std::nullopt},
            {"PLOVIK_PUBLIC_DIR", (dir_ / "public").string()},
            {"PLOVIK_MEDIA_DIR", std::nullopt},
            {"PLOVIK_MEDIA_UNSYNCED_DIR", std::nullopt},
            {"PLOVIK_DIRECT_STORAGE", std::nullopt},
            {"EXPORT_COPY_DIR", std::nullopt},
            {"PLOVIK_JOB_STALL_SECS", std::nullopt},
            {"PLOVIK_JOB_MAX_SECS", std::nullopt},
            {"HOSTNAME", host},
            {"SPDLOG_LEVEL", "info"},
            {"TMPDIR", (dir_ / "tmp").string()}};
  }

  static inline std::filesystem::path* root_ = nullptr;
  std::filesystem::path dir_;
};

}  // namespace framekiln::testing
