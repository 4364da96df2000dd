// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Running the shell (or a test program) inside a ShellSession and reading what it says on
// standard error.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "platform/webview/testing/shell_session.hpp"

namespace shell_test {

using platform::webview::testing::ShellSession;

class Program {
 public:
  // With `own_group` the program leads a process group of its own, as a job a terminal's shell
  // starts; `args` follow the path.
  static common::Result<Program> start(
      const ShellSession& session, const std::string& path,
      const std::vector<std::pair<std::string, std::string>>& extra_env = {},
      const std::vector<std::string>& remove_env = {}, bool own_group = false,
      const std::vector<std::string>& args = {}) {
    common::Command cmd(path);
    cmd.args(args);
    if (own_group) cmd.own_process_group();
    cmd.set_stdin(common::Stdio::null())
        .set_stdout(common::Stdio::null())
        .set_stderr(common::Stdio::pipe());
    session.apply_env(cmd);
    for (const auto& [k, v] : extra_env) cmd.env(k, v);
    for (const auto& k : remove_env) cmd.env_remove(k);
    PLOVIK_ASSIGN_OR_RETURN(common::Child child, cmd.spawn());
    Program p(std::move(child));
    auto lines = p.lines_;
    p.reader_ = common::LineReader::start(p.child_->take_stderr(), [lines](std::string_view l) {
      std::lock_guard lock(lines->mu);
      lines->text.emplace_back(l);
    });
    return p;
  }

  common::Child& child() { return *child_; }

  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->text;
  }
  std::string all_lines() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  bool said(const std::string& part) const {
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits for the program to end on its own; its exit status.
  std::optional<common::ExitStatus> wait_exit(std::chrono::milliseconds limit) {
    auto end = child_->wait_polling(std::chrono::milliseconds(10), limit);
    if (end.end != common::WaitOutcome::End::Exited) return std::nullopt;
    reader_.join();
    return end.status;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> text;
  };
  explicit Program(common::Child child)
      : child_(std::make_unique<common::Child>(std::move(child))),
        lines_(std::make_shared<Lines>()) {}

  // The reader is declared first so it is destroyed last: the child is killed first, which
  // ends the reader's input.
  common::LineReader reader_;
  std::unique_ptr<common::Child> child_;
  std::shared_ptr<Lines> lines_;
};

// Every shell test starts here: a private network when the system allows one (else the shared
// loopback, serialised by the tests' RESOURCE_LOCK), then the session.
inline std::optional<ShellSession> begin_session() {
  static bool entered = false;
  if (!entered) {
    entered = true;
    if (auto net = platform::webview::testing::enter_private_network(); !net) {
      std::fprintf(stderr, "shell test: using the shared loopback (%s)\n", net.error().c_str());
    }
  }
  auto session = ShellSession::start();
  EXPECT_TRUE(session.has_value()) << session.error();
  if (!session) return std::nullopt;
  return std::move(*session);
}

}  // namespace shell_test
