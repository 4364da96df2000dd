// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test support: the processes whose parent is this test process, running or zombie. After
// become_subreaper(), a grandchild whose parent ended is reparented here and counts too, so a
// test sees every process its code left behind.
//
//   common::testing::become_subreaper();
//   ... run the code under test ...
//   EXPECT_THAT(common::testing::children(), ::testing::IsEmpty());
#pragma once

#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace common::testing
