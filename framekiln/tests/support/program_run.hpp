// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Runs the real `framekiln` program in a test and keeps its exit, standard output and standard
// error.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace framekiln::testing {

struct ProgramRun {
  common::ExitStatus status;
  std::string out;
  std::string err;

  // The line of standard error that starts with "framekiln: " (the failure `main` reports);
  // log lines of other threads may come before or after it.
  std::string error_line() const {
    std::size_t at = 0;
    while (at < err.size()) {
      const auto nl = err.find('\n', at);
      const std::string line =
          err.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (line.starts_with("framekiln: ")) return line;
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return "";
  }
};

// How often `part` occurs in `text` (a line a log must say once, say).
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Reads a descriptor to its end.
inline std::string read_all(int fd) {
  std::string text;
  std::array<char, 65536> buf{};
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return text;
}

// The command for `program` with `args` and the environment changes (nullopt removes a variable).
inline common::Command program_command(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::optional<std::string>>& env) {
  common::Command cmd(program);
  cmd.args(args);
  // LeakSanitizer can't run under ptrace: a program of a sanitizer build that strace follows
  // would end in its fatal error instead of its own exit.
  const bool traced = program == "strace" || std::ranges::find(args, "strace") != args.end();
  if (traced && !env.contains("ASAN_OPTIONS")) {
    const char* now = std::getenv("ASAN_OPTIONS");
    const std::string before = now != nullptr && *now != '\0' ? std::string(now) + ":" : "";
    cmd.env("ASAN_OPTIONS", before + "detect_leaks=0");
  }
  for (const auto& [k, v] : env) {
    if (v) {
      cmd.env(k, *v);
    } else {
      cmd.env_remove(k);
    }
  }
  return cmd;
}

// Runs `program` with `args` and the environment changes; standard input is empty unless
// `stdin_fd` is given.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::optional<std::string>>& env = {},
                              std::optional<int> stdin_fd = std::nullopt) {
  common::Command cmd = program_command(program, args, env);
  cmd.set_stdin(stdin_fd ? common::Stdio::borrow_fd(*stdin_fd) : common::Stdio::null())
      .set_stdout(common::Stdio::pipe())
      .set_stderr(common::Stdio::pipe());
  auto child = cmd.spawn();
  if (!child) throw std::runtime_error("spawn " + program + ": " + child.error());
  std::string err;
  common::LineReader reader = common::LineReader::start(
      child->take_stderr(), [&](std::string_view line) { err.append(line).push_back('\n'); });
  common::UniqueFd out_fd = child->take_stdout();
  ProgramRun run;
  run.out = read_all(out_fd.get());
  reader.join();
  run.err = std::move(err);
  run.status = child->wait().value();
  return run;
}

}  // namespace framekiln::testing
