// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test program: one undecorated 800x600 window at (0, 0), labelled "splash", showing the URL in
// SPLASH_URL through the shell's own "splash" scheme and navigation guard.
#include <cstdlib>

#include "app_lib/shell/lib.hpp"
#include "app_lib/shell/navigation.hpp"
#include "app_lib/shell/splash.hpp"
#include "common/log.hpp"
#include "platform/webview/plugins.hpp"

int main() {
  namespace wv = platform::webview;
  common::log::init_from_env();
  const char* url = std::getenv("SPLASH_URL");
  wv::Context context = app_lib::generate_context();
  wv::WindowConfig w;
  w.label = "splash";
  w.url = url != nullptr ? url : "splash://localhost/launch";
  w.title = "Splash viewer";
  w.width = 800;
  w.height = 600;
  w.x = 0;
  w.y = 0;
  w.decorations = false;
  w.background_color = "#0a0a0b";
  context.config.windows = {w};
  wv::Builder builder;
  builder.register_uri_scheme("splash", app_lib::serve_splash);
  builder.plugin(*wv::PluginBuilder("nav-guard").on_navigation(app_lib::guard_navigation).build());
  auto app = std::move(builder).build(std::move(context));
  if (!app) return 1;
  std::move(*app).run([](wv::App&, wv::RunEvent&) {});
}
