// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The desktop shell: start-up, the handlers of the application's events, and the page commands.
//
// Start-up (`run`), in order: crash hook (with HOME), carry-over of a former install, the cache
// folder, then the application with its plugins (single instance, the "splash" scheme, window
// state, dialogs, opener, notifications, updater, process, the "nav-guard"), managed state
// (quit gate, kept update, paint gate), the command dispatcher, the window and menu handlers
// and the setup step; the configuration is generated on a thread with a large stack.
//
// The subsystems built on the shell, the server supervisor and the update keeper, join it through
// `Additions`; the program's `main` hands them in, so the shell includes neither.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "app_lib/shell/commands.hpp"
#include "common/result.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/config.hpp"
#include "platform/webview/invoke.hpp"

namespace app_lib {

inline constexpr const char* kIdentifier = "com.plovik.editor";
inline constexpr const char* kProductName = "Plovik";
inline constexpr const char* kVersion = "0.1.71";

// What the program adds to the shell.
struct Additions {
  // Managed state, added before the application is built (the kept update).
  std::function<void(platform::webview::Builder&)> manage;
  // Page commands beyond the shell's own; they must outlive the application.
  std::span<const PageCommand> commands;
  // The last step of the setup (the launch sequence).
  std::function<common::Status(platform::webview::App&)> launch;
  // At exit: stops the children for good. It may take a while (the worker finishes what it
  // saved): the shell calls it on a thread of its own, with the windows hidden.
  std::function<void(platform::webview::App&)> stop;
  // A second quit while `stop` runs: cuts its wait short. Any thread.
  std::function<void(platform::webview::App&)> cut_stop;
};

// The children's stop at exit (every exit, the update's restart too), which runs off the main
// thread so that the main loop turns on meanwhile: a second quit is heard and cuts the stop
// short, a second launch is answered. Main thread only.
class ExitStop {
 public:
  enum class Phase { Idle, Stopping, Stopped };
  Phase phase = Phase::Idle;
  // A launch or the update's restart came while the children stopped: the shell starts again
  // once they have.
  bool reopen = false;
  std::thread thread;  // joined before the exit
};

// Never returns; the process ends through an exit.
[[noreturn]] void run(Additions additions);

// The configuration compiled into the program.
platform::webview::Context generate_context();

// Runs once the event loop is ready: menu bar, menu context, the fallback crash hook (when
// `run` could not install it), then the launch.
common::Status setup_shell(platform::webview::App& app, bool crash_hook_installed,
                           const Additions& additions);
void on_run_event(platform::webview::App& app, platform::webview::RunEvent& event,
                  const Additions& additions);
void on_window_event(platform::webview::Window& window, platform::webview::WindowEvent& event);
// Brings the launch window, or else the main window, to the front.
void reveal_main(platform::webview::App& app);
// Whether the exit has begun (its stop runs or has run): the windows were hidden then and stay
// hidden to the end. Main thread only.
bool exit_begun(const platform::webview::App& app);
// A second launch: the window to the front, or, while the shell exits, a start again once it has
// stopped its children.
void on_second_launch(platform::webview::App& app);

// The page command dispatcher with the shell's own commands only (`invoke_handler_with` adds
// the others). Returns false for other names.
bool invoke_handler(platform::webview::Invoke& call);
// The first updater endpoint of the configuration, or nothing.
std::optional<std::string> update_channel(const platform::webview::Config& config);

// "Plovik couldn't start: {error}" and the advice, double quotes replaced by single ones.
std::string start_failure_message(std::string_view error);

}  // namespace app_lib
