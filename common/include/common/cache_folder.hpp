// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The user's cache folder of the program, where one run leaves what spares the next one work
// (compiled shaders, pipeline caches, the encoder probes' answers, the Vulkan driver pin), and
// the one way its files are read back.
//
//   auto kept = common::read_cache_file(*common::cache_folder() / "spirv-cache.bin", kMax);
//   if (!kept && !kept.error().empty()) log->debug("{} ignored: {}", path, kept.error());
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace common {

// $XDG_CACHE_HOME/com.plovik.editor when XDG_CACHE_HOME is an absolute path, else
// $HOME/.cache/com.plovik.editor; nothing when neither can be had.
std::optional<std::filesystem::path> cache_folder();

// The whole file at `path` when it is a regular file of this user of at most `max_bytes` bytes.
// The error is empty when nothing is there (nothing to report); otherwise it says why the file
// was passed over: "a symbolic link", "not a regular file", "owned by another user", "larger
// than {} bytes", or the system's words for a failed open or read.
// SECURITY: a cache file is a hint, and whatever stands at its name is read without waiting and
// without following: a named pipe, a device or a link is refused before a byte is read, and a
// file that grows while it is read is cut off at the limit.
Result<std::string> read_cache_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace common
