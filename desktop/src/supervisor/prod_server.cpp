// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stand-in until the supervisor is built: the front end is shown in the main window at once.
#include "app_lib/supervisor/prod_server.hpp"

namespace app_lib::prod_server {

common::Status start(platform::webview::App& app) {
  auto main = app.get_window("main");
  if (!main) return {};
  (void)main->navigate(app.config().front_end);
  (void)main->show();
  (void)main->set_focus();
  return {};
}

void stop(platform::webview::App& app) {
  if (auto server = app.try_state<ServerProcess>()) server->kill();
  if (auto worker = app.try_state<WorkerSupervisor>()) worker->kill();
}

}  // namespace app_lib::prod_server
