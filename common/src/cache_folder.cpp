// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/cache_folder.hpp"

#include <cstdlib>

namespace common {

std::optional<std::filesystem::path> cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "com.plovik.editor";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".cache" / "com.plovik.editor";
  return std::nullopt;
}

}  // namespace common
