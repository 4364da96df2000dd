// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Font files for title tests: the DejaVu faces installed with the system; a test that registers
// families holds an EmptyRegistry so that it starts and leaves the process-wide registry empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "dwelmor_engine/text/font.hpp"

namespace dwelmor_engine::text::testing {

inline const std::filesystem::path kDejaVu = "/usr/share/fonts/truetype/dejavu";
inline const std::filesystem::path kTitleData = std::filesystem::path(PLOVIK_SOURCE_DIR) / "engine/tests/data";

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empties the font registry (and the glyph cache) now and again when it goes out of scope.
class EmptyRegistry {
 public:
  EmptyRegistry() { registry().reset_for_testing(); }
  ~EmptyRegistry() { registry().reset_for_testing(); }
  EmptyRegistry(const EmptyRegistry&) = delete;
  EmptyRegistry& operator=(const EmptyRegistry&) = delete;
};

}  // namespace dwelmor_engine::text::testing
