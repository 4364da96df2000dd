// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Files that other programs read are written atomically: a temporary name beside the target, a
// sync, a rename, then a sync of the folder so the rename itself survives a crash.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace common {

// Writes `bytes` to `path` through "<path>.tmp". On failure the target is left as it was and the
// temporary file is removed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; refuses files larger than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace common
