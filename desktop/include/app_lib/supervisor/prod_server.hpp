// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The supervisor of the application server and the render worker. Until it is built, the
// launch shows the main window with the front end at once, and no child is started.
#pragma once

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace app_lib::prod_server {

// A child slot with its stop flag (managed state, one for the server and one for the worker).
class ServerProcess {
 public:
  // Stops the child for good.
  void kill() {}
};
class WorkerSupervisor : public ServerProcess {};

// The launch sequence, started by the setup.
common::Status start(platform::webview::App& app);

// At exit: stops both children for good (the managed slots that exist).
void stop(platform::webview::App& app);

}  // namespace app_lib::prod_server
