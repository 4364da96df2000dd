// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The desktop shell: start-up, the handlers of the application's events, and the page commands.
//
// Start-up (`run`), in order: crash hook (with HOME), carry-over of a former install, the cache
// folder, then the application with its plugins (single instance, the "splash" scheme, window
// state, dialogs, opener, notifications, updater, process, the "nav-guard"), managed state
// (quit gate, kept update, paint gate), the command dispatcher, the window and menu handlers
// and the setup step; the configuration is generated on a thread with a large stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/config.hpp"
#include "platform/webview/invoke.hpp"

namespace app_lib {

inline constexpr const char* kIdentifier = "com.plovik.editor";
inline constexpr const char* kProductName = "Plovik";
inline constexpr const char* kVersion = "0.1.71";

// Never returns; the process ends through an exit.
[[noreturn]] void run();

// The configuration compiled into the program.
platform::webview::Context generate_context();

// Runs once the event loop is ready: menu bar, menu context, the fallback crash hook (when
// `run` could not install it), then the launch.
common::Status setup_shell(platform::webview::App& app, bool crash_hook_installed);
void on_run_event(platform::webview::App& app, platform::webview::RunEvent& event);
void on_window_event(platform::webview::Window& window, platform::webview::WindowEvent& event);
// Brings the launch window, or else the main window, to the front.
void reveal_main(platform::webview::App& app);

// The page command dispatcher: the 21 commands of the page. Returns false for other names.
bool invoke_handler(platform::webview::Invoke& call);
// The first updater endpoint of the configuration, or nothing.
std::optional<std::string> update_channel(const platform::webview::Config& config);

// "Plovik couldn't start: {error}" and the advice, double quotes replaced by single ones.
std::string start_failure_message(std::string_view error);

}  // namespace app_lib
