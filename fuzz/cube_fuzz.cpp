// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Fuzz entry: the .cube LUT parser. An accepted LUT must hold exactly edge³ × 3 values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dwelmor_engine/compositor/lut.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lut = dwelmor_engine::lut::CubeLut::parse(text);
  if (!lut) return 0;
  const std::size_t n = lut->edge;
  if (lut->values.size() != n * n * n * 3) std::abort();
  return 0;
}
