// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The benchmarks' large media: made by the fixtures script ("--bench") on first use, before any
// clock starts.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace bench {

// Runs `script --bench dir` unless `dir/probe` exists already.
inline void make_media_fixtures(const std::string& script, const std::string& dir,
                                const std::string& probe) {
  if (std::filesystem::exists(std::filesystem::path(dir) / probe)) return;
  const char* argv[] = {"bash", script.c_str(), "--bench", dir.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "bash", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    throw std::runtime_error("cannot run the fixtures script");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("fixtures failed");
}

}  // namespace bench
