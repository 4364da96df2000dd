// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The update keeper: check, resumable download, install. Until it is built, its commands
// answer "not available yet".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/result.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/invoke.hpp"

namespace app_lib::update_keep {

// Managed state shared by the three update commands.
class KeptUpdate {};

// Command bodies; they run on workers.
common::Result<nlohmann::json> update_check(platform::webview::App& app, KeptUpdate& kept,
                                            std::optional<std::uint64_t> timeout_ms);
common::Result<nlohmann::json> update_download(platform::webview::App& app, KeptUpdate& kept,
                                               const platform::webview::Channel& on_event,
                                               std::optional<std::uint64_t> timeout_ms);
common::Result<nlohmann::json> update_install(platform::webview::App& app, KeptUpdate& kept);

}  // namespace app_lib::update_keep
