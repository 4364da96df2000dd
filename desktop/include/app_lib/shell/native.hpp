// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Save panels and native services for the page: saving a file through the system's save
// dialog, checking that a folder can be listed, the application bundle's path, and the haptic
// tick (which does nothing here: no trackpad feedback service).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace app_lib {

// Shows the save panel for `window`, suggesting the last component of `name`, and writes
// `contents` to the chosen file (created or truncated). The saved path, nothing when the user
// cancelled, or "{path}: {error}". Blocks a worker while the panel is open; never call it on
// the main thread.
common::Result<std::optional<std::string>> save_via_panel(const platform::webview::Window& window,
                                                          const std::string& name,
                                                          const std::string& contents);
common::Result<bool> ensure_folder_access(const std::optional<std::string>& path);
common::Result<std::optional<std::string>> bundle_path();
common::Status haptic_tick();

// The parts of the above, for tests.
//
// The name the panel suggests: the last component of `name` taken as a path, or "untitled"
// when there is none ("", "/", "a/..") or it is not UTF-8.
std::string suggested_name(std::string_view name);
// The extension of a suggested name ("clip.mp4" → "mp4"); none for "notes", ".profile" or
// "notes.".
std::optional<std::string> name_extension(std::string_view name);
// Writes `contents` to `path`, creating or truncating it; the error is "{path}: {error}".
common::Status write_saved(const std::filesystem::path& path, std::string_view contents);
// The first of `program` and its parents whose extension is exactly "app".
std::optional<std::string> bundle_path_of(const std::filesystem::path& program);

}  // namespace app_lib
