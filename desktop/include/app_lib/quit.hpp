// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The quit and close protocol with the page. Until it is built, the shell quits and closes
// windows at once and its page commands answer "not available yet".
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace app_lib::quit {

// Managed state shared by the protocol's commands and threads.
class QuitGate {};

// Window event "close requested": may keep the window open and start the close protocol.
void on_close_requested(platform::webview::Window& window, platform::webview::WindowEvent& event);
// Run event "exit requested": may keep the application running and start the quit.
void on_exit_requested(platform::webview::App& app, platform::webview::RunEvent& event);
void begin_quit(platform::webview::App& app);

// Command bodies.
common::Status quit_app(platform::webview::App& app);
common::Status hold_quit(QuitGate& gate, std::uint64_t secs);
common::Status cancel_quit(QuitGate& gate);
// Runs on a blocking thread.
common::Status flush_all_windows(platform::webview::App& app);

}  // namespace app_lib::quit

namespace app_lib {
// Command body of "flushed": the calling window's answer to a flush request.
common::Status flushed(const platform::webview::Window& window, quit::QuitGate& gate, bool stay);
}  // namespace app_lib
