// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test support: the threads of this process, by name, so a test can check that what it started
// has ended (and say which thread is left when not).
//
//   const auto before = common::testing::threads().size();
//   ... start and drop what is tested ...
//   EXPECT_EQ(common::testing::threads().size(), before) << common::testing::thread_names();
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace common::testing {

// The names of this process's threads right now (Linux: /proc/self/task/*/comm).
inline std::vector<std::string> threads() {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

inline std::string thread_names() {
  std::string out;
  for (const auto& n : threads()) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace common::testing
