// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stand-in until the update keeper is built.
#include "app_lib/update_keep.hpp"

#include "app_lib/not_yet.hpp"

namespace app_lib::update_keep {

// Uses none of its arguments: the app, the kept state and the time-out are ignored, and the answer
// is whatever not_available_yet() returns.
common::Result<nlohmann::json> update_check(platform::webview::App&, KeptUpdate&,
                                            std::optional<std::uint64_t>) {
  return not_available_yet();
}

// Gives the same answer as update_check, and no event is sent on the channel.
common::Result<nlohmann::json> update_download(platform::webview::App&, KeptUpdate&,
                                               const platform::webview::Channel&,
                                               std::optional<std::uint64_t>) {
  return not_available_yet();
}

// Gives the same answer again, and nothing is installed.
common::Result<nlohmann::json> update_install(platform::webview::App&, KeptUpdate&) {
  return not_available_yet();
}

}  // namespace app_lib::update_keep
