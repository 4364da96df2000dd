// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The full-screen title strip's geometry for the page. Until it is built, the command answers
// "not available yet".
#pragma once

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace app_lib::fullscreen_bar {

struct Strip {
  bool down = false;
  double centre = 0;
  double menu_bar = 0;
};

// {"down":..., "centre":..., "menu_bar":...} in this order.
nlohmann::ordered_json to_json(const Strip& strip);

// Command body of "fullscreen_titlebar" (runs on a worker; hops to the main thread itself).
common::Result<Strip> fullscreen_titlebar(const platform::webview::Window& window);

}  // namespace app_lib::fullscreen_bar
