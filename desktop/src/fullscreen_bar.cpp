// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stand-in until the full-screen title strip is built.
#include "app_lib/fullscreen_bar.hpp"

#include "app_lib/not_yet.hpp"

namespace app_lib::fullscreen_bar {

nlohmann::ordered_json to_json(const Strip& strip) {
  nlohmann::ordered_json j;
  j["down"] = strip.down;
  j["centre"] = strip.centre;
  j["menu_bar"] = strip.menu_bar;
  return j;
}

common::Result<Strip> fullscreen_titlebar(const platform::webview::Window&) {
  return not_available_yet();
}

}  // namespace app_lib::fullscreen_bar
