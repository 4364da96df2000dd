// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Plugins: named parts of the application that may add page commands ("plugin:{name}|{cmd}"),
// a navigation hook, or behaviour of the framework (single instance, window state).
//
//   auto guard = PluginBuilder("nav-guard").on_navigation(guard_navigation).build();
//   builder.plugin(plugins::single_instance(on_second_launch))
//          .plugin(plugins::window_state({.skip_labels = {"splash"}}))
//          .plugin(plugins::opener())
//          .plugin(std::move(*guard));
//
// Built-in page commands (allowed to the windows of PagePermissions::windows):
//   plugin:window|create {label, url, title?, width?, height?}: a new window; the label must
//       match a permitted pattern and be free
//   plugin:window|close, show, hide, set_focus, minimize, maximize, unmaximize {label?},
//       set_title {label?, title}: the calling window unless `label` names another
//   plugin:process|exit {code?}, plugin:process|restart
//   plugin:opener|open_url {url}, open_path {path}, reveal_item_in_dir {path}: within the
//       opener scope of PagePermissions
//   plugin:dialog|save {defaultPath?, filters?}: the chosen path or null
//   plugin:notification|notify {title, body?}, is_permission_granted
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace platform::webview {

// A navigation a page is about to make. WebKitGTK does not say which frame navigates: a frame
// that its parent loads never carries a user gesture, a link a person clicks does.
struct Navigation {
  std::string url;
  bool user_gesture = false;
  bool new_window = false;  // the page asked for a new window (target="_blank", window.open)
};

// Answers whether the navigation may go ahead. Runs on the main thread; must not block.
using NavigationHook = std::function<bool(const Window&, const Navigation&)>;
using PluginCommand = std::function<void(Invoke&)>;
// A second start of the program: its arguments and working folder.
using SecondLaunchFn =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

struct WindowStateOptions {
  std::vector<std::string> skip_labels;  // windows whose geometry is neither saved nor restored
};

struct Plugin {
  std::string name;
  NavigationHook on_navigation;
  std::map<std::string, PluginCommand> commands;
  std::optional<SecondLaunchFn> second_launch;
  std::optional<WindowStateOptions> window_state;
};

class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name) { plugin_.name = std::move(name); }
  PluginBuilder&& on_navigation(NavigationHook hook) && {
    plugin_.on_navigation = std::move(hook);
    return std::move(*this);
  }
  PluginBuilder&& command(std::string name, PluginCommand fn) && {
    plugin_.commands.emplace(std::move(name), std::move(fn));
    return std::move(*this);
  }
  // Fails for an empty name or one with characters other than letters, digits and "-".
  common::Result<Plugin> build() &&;

 private:
  Plugin plugin_;
};

namespace plugins {
// One running instance per user session (through the D-Bus session bus): a second start hands
// its arguments to the first and ends with status 0.
Plugin single_instance(SecondLaunchFn on_second_launch);
// Saves size, position, maximized, decorations and full-screen state of every window (not its
// visibility) and restores them when a window of that label is created again.
Plugin window_state(WindowStateOptions options);
Plugin dialog();
Plugin opener();
Plugin notification();
// Holds the update settings of Config::plugins["updater"]; the update work is the
// application's own.
Plugin updater();
Plugin process();
}  // namespace plugins

// Whether `text` matches `pattern`, where `**` matches any run of characters and `*` any run
// without "/" (or any run at all when `star_crosses_slash`, as in URL patterns). Used for window
// labels, URLs and paths of the page permissions.
bool scope_matches(std::string_view pattern, std::string_view text,
                   bool star_crosses_slash = false);

}  // namespace platform::webview
