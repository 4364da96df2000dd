// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Reads the full-screen title strip of a real window the way the page command does, from a
// worker: with the main thread free, in full screen, and while the main thread is held busy.
// Prints one line per reading ("free {...}", "fullscreen {...}", "busy {...} held=yes") and
// exits.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app_lib/shell/fullscreen_bar.hpp"
#include "common/thread.hpp"
#include "platform/webview/app.hpp"

namespace wv = platform::webview;
namespace fb = app_lib::fullscreen_bar;

int main() {
  wv::Context context;
  context.config.identifier = "com.plovik.stripprobe";
  context.config.product_name = "Strip Probe";
  context.config.front_end = "about:blank";
  context.config.windows.push_back(wv::WindowConfig{.label = "main", .url = "", .title = "Probe"});
  wv::Builder builder;
  builder.setup([](wv::App& app) -> common::Status {
    common::spawn_named("probe", [app]() mutable {
      wv::Window window = *app.get_window("main");
      auto print = [](const char* what, const fb::Strip& s, const char* extra = "") {
        std::printf("%s %s%s\n", what, fb::to_json(s).dump().c_str(), extra);
        std::fflush(stdout);
      };
      print("free", fb::fullscreen_titlebar(window));

      (void)app.run_on_main_and_wait([&] { gtk_window_fullscreen(window.gtk_window()); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      print("fullscreen", fb::fullscreen_titlebar(window));

      std::atomic<bool> busy{false}, release{false};
      app.run_on_main([&] {
        busy = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        busy = false;
      });
      while (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      fb::Strip strip = fb::fullscreen_titlebar(window);
      print("busy", strip, busy ? " held=yes" : " held=no");
      release = true;
      while (busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      app.exit(0);
    }).detach();
    return {};
  });
  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "strip probe: %s\n", app.error().c_str());
    return 1;
  }
  std::move(*app).run([](wv::App&, wv::RunEvent&) {});
}
