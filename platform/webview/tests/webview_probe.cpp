// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test program for the webview layer: two windows on the test pages of port 3874, a few
// commands of its own, a menu, and lines on standard error for what happened.
//
//   main   (640x480 at 0,0, may call commands)   http://localhost:3874/main
//   other  (300x200 at 700,0, may not)           http://localhost:3874/other
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/log.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/invoke.hpp"
#include "platform/webview/menu.hpp"
#include "platform/webview/plugins.hpp"

namespace wv = platform::webview;

namespace {

void say(const std::string& line) {
  std::fprintf(stderr, "probe: %s\n", line.c_str());
  std::fflush(stderr);
}

std::shared_ptr<wv::MenuItem> g_item;
std::optional<wv::Channel> g_held;  // main thread only

bool dispatch(wv::Invoke& call) {
  wv::App app = call.app();
  if (call.command() == "emit") {
    auto event = call.arg<std::string>("event");
    if (!event) return call.reject(event.error()), true;
    app.emit(*event, call.args().value("payload", nlohmann::json()));
    call.resolve(nullptr);
    return true;
  }
  if (call.command() == "channel") {
    auto channel = call.arg<wv::Channel>("onEvent");
    auto count = call.arg<std::uint64_t>("count");
    if (!channel || !count) return call.reject("bad channel arguments"), true;
    app.spawn([call = std::move(call), channel = *channel, count = *count]() mutable {
      for (std::uint64_t i = 0; i < count; ++i) channel.send(i);
      call.resolve("sent");
    });
    return true;
  }
  // Keeps the caller's channel for a later "poke".
  if (call.command() == "hold_channel") {
    auto channel = call.arg<wv::Channel>("onEvent");
    if (!channel) return call.reject(channel.error()), true;
    g_held = *channel;
    call.resolve(nullptr);
    return true;
  }
  // An event to every window and a message on the held channel, then a script in the window
  // `label` that calls its page's report(): the page reports after both had their chance.
  if (call.command() == "poke") {
    auto label = call.arg<std::string>("label");
    if (!label) return call.reject(label.error()), true;
    app.emit("probe://ping", {{"n", 3}});
    if (g_held) g_held->send("for the page");
    auto window = app.get_window(*label);
    if (!window) return call.reject("no window " + *label), true;
    (void)window->eval("window.report && window.report()");
    call.resolve(nullptr);
    return true;
  }
  if (call.command() == "move") {
    auto w = call.window();
    auto ok = w.set_position({100, 120});
    if (ok) ok = w.set_size({500, 400});
    if (!ok) return call.reject(ok.error()), true;
    call.resolve(nullptr);
    return true;
  }
  if (call.command() == "menu_disable") {
    call.answer(g_item->set_enabled(false) ? common::Result<nlohmann::ordered_json>(nullptr)
                                           : common::fail("could not disable"));
    return true;
  }
  return false;
}

wv::WindowConfig window(std::string label, std::string url, int x, int w, int h) {
  wv::WindowConfig c;
  c.label = label;
  c.url = std::move(url);
  c.title = "Probe " + label;
  c.width = w;
  c.height = h;
  c.x = x;
  c.y = 0;
  c.decorations = false;
  return c;
}

}  // namespace

int main() {
  common::log::init_from_env();
  wv::Context context;
  wv::Config& c = context.config;
  c.identifier = "com.plovik.probe";
  c.product_name = "Probe";
  c.version = "1.0";
  c.front_end = "http://localhost:3874/";
  c.windows = {window("main", "main", 0, 640, 480), window("other", "other", 700, 300, 200)};
  c.page.windows = {"main", "editor-*"};
  c.page.opener_urls = {"https://*"};
  c.page.opener_paths = {"$HOME/**/*.mp4"};

  auto item = wv::MenuItem::create("probe-item", "Probe Item", true, "CmdOrCtrl+K");
  if (!item) return 1;
  g_item = std::make_shared<wv::MenuItem>(*item);

  auto probe = wv::PluginBuilder("probe")
                   .command("echo",
                            [](wv::Invoke& call) {
                              nlohmann::ordered_json j;
                              j["window"] = call.window_label();
                              j["args"] = call.args();
                              call.resolve(j);
                            })
                   .build();
  wv::Builder builder;
  // Single instance: the probe then owns its bus name, where tests reach its menu actions.
  builder.plugin(wv::plugins::single_instance([](wv::App&, const auto&, const auto&) {}))
      .plugin(wv::plugins::window_state({.skip_labels = {"other"}}))
      .plugin(wv::plugins::dialog())
      .plugin(wv::plugins::opener())
      .plugin(wv::plugins::process())
      .plugin(std::move(*probe))
      .invoke_handler(dispatch)
      .on_menu_event([](wv::App&, const std::string& id) { say("menu " + id); })
      .on_window_event([](wv::Window& w, wv::WindowEvent& e) {
        if (e.kind == wv::WindowEvent::Kind::Destroyed) say("destroyed " + w.label());
        // The geometry the layer has taken in from the window system, as it would save it.
        if (e.kind == wv::WindowEvent::Kind::Moved || e.kind == wv::WindowEvent::Kind::Resized) {
          auto at = w.outer_position();
          auto size = w.inner_size();
          if (at && size) {
            say("geometry " + w.label() + " " + std::to_string(at->x) + "," +
                std::to_string(at->y) + " " + std::to_string(size->width) + "x" +
                std::to_string(size->height));
          }
        }
      })
      .setup([](wv::App& app) -> common::Status {
        wv::Menu menu;
        menu.append(wv::Submenu{"File",
                                {wv::MenuEntry{*g_item}, wv::MenuEntry{wv::Standard::Separator},
                                 wv::MenuEntry{wv::Standard::Quit}}});
        return app.set_menu(menu);
      });
  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    say("build failed: " + app.error());
    return 1;
  }
  std::move(*app).run([](wv::App&, wv::RunEvent& e) {
    if (e.kind == wv::RunEvent::Kind::ExitRequested) {
      say("exit requested " + (e.code ? std::to_string(*e.code) : std::string("without status")));
    }
  });
}
