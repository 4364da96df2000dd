// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What an owner of this boot leaves behind, written by hand for tests of sweeps: the text of its
// folder's owner mark and the name of its hidden file (see common/owned_dir.hpp).
//
//   std::ofstream(folder / common::kOwnerMark) << common::testing::mark_of_this_boot();
#pragma once

#include <algorithm>
#include <fstream>
#include <string>

namespace common::testing {

// This boot of the machine, as the kernel gives it.
inline std::string this_boot() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The mark an owner of process `pid` writes in this boot.
inline std::string mark_of_this_boot(int pid = 4242) {
  return std::to_string(pid) + " " + this_boot() + "\n";
}

// The name of a hidden file that process 4242 made with `prefix` in the boot `boot`.
inline std::string hidden_name(const std::string& prefix, const std::string& boot = this_boot()) {
  std::string dashless = boot;
  std::erase(dashless, '-');
  return prefix + "4242-" + dashless + "-00000000deadbeef";
}

}  // namespace common::testing
