// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test support: the processes whose parent is this test process, running or zombie. After
// become_subreaper(), a grandchild whose parent ended is reparented here and counts too, so a
// test sees every process its code left behind.
//
//   common::testing::become_subreaper();
//   ... run the code under test ...
//   EXPECT_THAT(common::testing::children(), ::testing::IsEmpty());
#pragma once

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace common::testing {

struct ProcessInfo {
  pid_t pid = 0;
  char state = '?';  // 'Z' for a zombie
  std::string name;
  friend std::ostream& operator<<(std::ostream& os, const ProcessInfo& p) {
    return os << p.pid << " (" << p.name << ") state " << p.state;
  }
};

inline void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// The processes whose parent is `parent`, running or zombie.
inline std::vector<ProcessInfo> children_of(pid_t parent) {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    out.push_back({static_cast<pid_t>(std::stol(stat.substr(0, open))), state,
                   stat.substr(open + 1, close - open - 1)});
  }
  return out;
}

inline std::vector<ProcessInfo> children() { return children_of(::getpid()); }

// A process watched through a handle to it (a process descriptor), so that its end is seen as an
// event and no newcomer given its number is taken for it.
struct Watched {
  pid_t pid = 0;
  common::UniqueFd handle;  // none when it had already been collected
};

inline std::vector<Watched> watch(const std::vector<pid_t>& pids) {
  std::vector<Watched> out;
  for (const pid_t pid : pids) {
    out.push_back({pid, common::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)))});
  }
  return out;
}

// Waits until every watched process has ended (a zombie has), at most `limit`; the numbers of
// those still running then.
inline std::vector<pid_t> still_running(const std::vector<Watched>& watched,
                                        std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  for (const Watched& w : watched) {
    if (w.handle) fds.push_back({.fd = w.handle.get(), .events = POLLIN, .revents = 0});
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fds.empty() || left.count() <= 0) break;
    (void)::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
  }
  std::vector<pid_t> out;
  for (const pollfd& p : fds) {
    for (const Watched& w : watched) {
      if (w.handle.get() == p.fd) out.push_back(w.pid);
    }
  }
  return out;
}

}  // namespace common::testing
