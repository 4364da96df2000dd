// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The application configuration compiled into the program.
#include "app_lib/shell/lib.hpp"

namespace app_lib {

platform::webview::Context generate_context() {
  platform::webview::Config c;
  c.identifier = kIdentifier;
  c.product_name = kProductName;
  c.version = kVersion;
  c.front_end = PLOVIK_FRONT_END;

  platform::webview::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1440;
  main.height = 900;
  main.min_width = 1024;
  main.min_height = 640;
  main.background_color = "#0a0a0b";
  main.visible = false;  // the launch shows it once the page has painted
  c.windows.push_back(std::move(main));

  c.page.windows = {"main", "editor-*", "library-*"};
  c.page.opener_urls = {"https://*"};
  c.page.opener_paths = {"$HOME/**/*.mp4", "$HOME/**/*.mov", "/Volumes/**/*.mp4",
                         "/Volumes/**/*.mov"};

  nlohmann::json endpoints = nlohmann::json::array();
  if (std::string_view endpoint = PLOVIK_UPDATE_ENDPOINT; !endpoint.empty()) {
    endpoints.push_back(endpoint);
  }
  c.plugins["updater"] = {{"endpoints", endpoints}};
  // Without a key in the build there is no "pubkey" at all, and updates are refused.
  if (std::string_view key = PLOVIK_UPDATE_PUBKEY; !key.empty()) {
    c.plugins["updater"]["pubkey"] = key;
  }
  return platform::webview::Context{std::move(c)};
}

}  // namespace app_lib
