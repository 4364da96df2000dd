// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The user's cache folder of the program, where one run leaves what spares the next one work
// (compiled shaders, pipeline caches, the encoder probes' answers).
#pragma once

#include <filesystem>
#include <optional>

namespace common {

// $XDG_CACHE_HOME/com.plovik.editor when XDG_CACHE_HOME is an absolute path, else
// $HOME/.cache/com.plovik.editor; nothing when neither can be had.
std::optional<std::filesystem::path> cache_folder();

}  // namespace common
