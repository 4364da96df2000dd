// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stand-in until the quit and close protocol is built: nothing is held back.
#include "app_lib/quit.hpp"

#include "app_lib/not_yet.hpp"

namespace app_lib::quit {

void on_close_requested(platform::webview::Window&, platform::webview::WindowEvent&) {}
void on_exit_requested(platform::webview::App&, platform::webview::RunEvent&) {}
void begin_quit(platform::webview::App& app) { app.exit(0); }

common::Status quit_app(platform::webview::App&) { return not_available_yet(); }
common::Status hold_quit(QuitGate&, std::uint64_t) { return not_available_yet(); }
common::Status cancel_quit(QuitGate&) { return not_available_yet(); }
common::Status flush_all_windows(platform::webview::App&) { return not_available_yet(); }

}  // namespace app_lib::quit

namespace app_lib {
common::Status flushed(const platform::webview::Window&, quit::QuitGate&, bool) {
  return not_available_yet();
}
}  // namespace app_lib
