// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The application configuration compiled into a program: identifier, product, front end, the
// configured windows, what pages may do, and plugin settings. A program builds one `Context`
// at start-up and hands it to Builder::build.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform::webview {

struct WindowConfig {
  std::string label;
  // Relative URLs ("index.html") resolve against Config::front_end; absolute ones
  // ("splash://localhost/launch") load as they are.
  std::string url;
  std::string title;
  int width = 800;  // logical pixels
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> x, y;  // placed by the system when absent
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool maximized = false;
  std::optional<std::string> background_color;  // "#rrggbb"
};

// What pages may do. A window whose label matches one of `windows` ("main", "editor-*") may
// call commands; every other window's calls are refused.
struct PagePermissions {
  std::vector<std::string> windows;
  // The opener may open these URLs ("https://*") and files ("$HOME/**/*.mp4"); `*` matches
  // within one path segment, `**` across segments, `$HOME` is the home folder.
  std::vector<std::string> opener_urls;
  std::vector<std::string> opener_paths;
};

struct Config {
  std::string identifier;  // "com.plovik.editor": the single-instance name and the folders
  std::string product_name;
  std::string version;
  std::string front_end;  // "http://localhost:3874/"
  std::vector<WindowConfig> windows;
  PagePermissions page;
  // Settings by plugin name: {"updater": {"endpoints": [...], "pubkey": "..."}}.
  nlohmann::json plugins = nlohmann::json::object();
};

// The generated application context: the configuration plus what was derived from it.
struct Context {
  Config config;
};

}  // namespace platform::webview
