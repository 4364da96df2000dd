// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Fuzz entry: the project lowering of an editor document, as the worker gets it from the server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framekiln/lower/lower.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = framekiln::parse_editor_document(text);
  if (!document) return 0;
  (void)framekiln::engine_view_json(*document);
  return 0;
}
