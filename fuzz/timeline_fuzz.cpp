// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Fuzz entry: the timeline reader, as the engine gets the document from the lowering or a file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dwelmor_shared/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)dwelmor_shared::read_project(text);
  return 0;
}
