// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Font files for title tests: the DejaVu faces installed with the system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace dwelmor_engine::text::testing {

inline const std::filesystem::path kDejaVu = "/usr/share/fonts/truetype/dejavu";
inline const std::filesystem::path kTitleData = std::filesystem::path(PLOVIK_SOURCE_DIR) / "engine/tests/data";

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace dwelmor_engine::text::testing
