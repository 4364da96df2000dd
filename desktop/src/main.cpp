// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// plovik-desktop: the desktop shell, with the server supervisor and the update keeper built on it.
#include <curl/curl.h>

#include <memory>

#include "app_lib/shell/lib.hpp"
#include "app_lib/supervisor/prod_server.hpp"
#include "app_lib/updates/update_keep.hpp"
#include "platform/webview/app.hpp"

namespace {
// Before any library's initialiser starts a thread.
[[gnu::used, gnu::section(".preinit_array")]] void (*const hold_end_signals_early)(
    int, char**, char**) = platform::webview::hold_end_signals_from_start;
}  // namespace

int main() {
  // libcurl's global set-up is not thread-safe: it runs before any thread starts.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  app_lib::run({
      .manage =
          [](platform::webview::Builder& builder) {
            auto kept = std::make_shared<app_lib::update_keep::KeptUpdate>();
            // What an install that a crash interrupted left beside the install folder.
            app_lib::update_keep::start_sweeping_install_leftovers(*kept);
            builder.manage(std::move(kept));
          },
      .commands = app_lib::update_keep::page_commands(),
      .launch = app_lib::prod_server::start,
      .stop = app_lib::prod_server::stop,
      .cut_stop = app_lib::prod_server::cut_stop,
  });
}
