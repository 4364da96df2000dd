// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test program: the shell's page commands in one visible main window on the front end, with
// the update settings a test gives it (the real program has them compiled in):
//   UPDATE_ENDPOINT  the manifest URL
//   UPDATE_PUBKEY    the updater's public key text
//   INSTALL_FOLDER   the folder an update replaces (without it: the program's own folder)
// It says "update_shell {version} started" on standard error when it starts.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include "app_lib/shell/lib.hpp"
#include "app_lib/updates/update_keep.hpp"
#include "common/log.hpp"
#include "platform/webview/plugins.hpp"

int main() {
  namespace wv = platform::webview;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  common::log::init_from_env();
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  wv::Context context = app_lib::generate_context();
  context.config.windows.at(0).visible = true;
  context.config.plugins["updater"] = {{"endpoints", {env("UPDATE_ENDPOINT")}},
                                       {"pubkey", env("UPDATE_PUBKEY")}};
  std::fprintf(stderr, "update_shell %s started\n", context.config.version.c_str());
  auto kept = std::make_shared<app_lib::update_keep::KeptUpdate>();
  if (!env("INSTALL_FOLDER").empty()) kept->install_folder_override = env("INSTALL_FOLDER");
  wv::Builder builder;
  builder.plugin(wv::plugins::process())
      .manage(kept)
      .invoke_handler(app_lib::invoke_handler_with(app_lib::update_keep::page_commands()));
  auto app = std::move(builder).build(std::move(context));
  if (!app) return 1;
  std::move(*app).run([](wv::App&, wv::RunEvent&) {});
}
