// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Save panels and native services for the page. Until they are built, their commands answer
// "not available yet".
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace app_lib {

// Shows the save panel for `window` and writes `contents`; the saved path, or nothing when the
// user cancelled. Runs on a worker.
common::Result<std::optional<std::string>> save_via_panel(const platform::webview::Window& window,
                                                          const std::string& name,
                                                          const std::string& contents);
common::Result<bool> ensure_folder_access(const std::optional<std::string>& path);
common::Result<std::optional<std::string>> bundle_path();
common::Status haptic_tick();

}  // namespace app_lib
