// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stand-in until the save panels and native services are built.
#include "app_lib/native.hpp"

#include "app_lib/not_yet.hpp"

namespace app_lib {

common::Result<std::optional<std::string>> save_via_panel(const platform::webview::Window&,
                                                          const std::string&, const std::string&) {
  return not_available_yet();
}

common::Result<bool> ensure_folder_access(const std::optional<std::string>&) {
  return not_available_yet();
}

common::Result<std::optional<std::string>> bundle_path() { return not_available_yet(); }

common::Status haptic_tick() { return not_available_yet(); }

}  // namespace app_lib
