// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The launch: the launch window over the hidden main window, leftovers, the first server start,
// then a thread that waits for the server's answer, shows the editor page and supervises.
#include "app_lib/supervisor/prod_server.hpp"

#include <fmt/format.h>

#include "app_lib/shell/paint.hpp"
#include "app_lib/supervisor/install.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"

namespace app_lib::prod_server {
namespace {

namespace wv = platform::webview;
using namespace std::chrono_literals;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("app_lib::prod_server");
  return log;
}

constexpr const char* kLaunchUrl = "splash://localhost/launch";
constexpr auto kPaintWait = 1500ms;

// The launch window: the main window's configuration on the launch page, exactly over the main
// window. GTK reports window geometry in logical pixels already (its scale factor applies below
// us), so position and size are taken as they are.
std::optional<wv::WindowConfig> launch_window_config(const wv::App& app) {
  if (app.config().windows.empty()) return std::nullopt;
  wv::WindowConfig config = app.config().windows.front();
  config.label = "splash";
  config.url = kLaunchUrl;
  config.focus = true;
  config.visible = false;
  if (auto main = app.get_window("main")) {
    auto position = main->outer_position();
    auto size = main->inner_size();
    if (position && size) {
      config.center = false;
      config.x = position->x;
      config.y = position->y;
      config.width = size->width;
      config.height = size->height;
    }
    config.maximized = main->is_maximized().value_or(false);
  }
  return config;
}

void open_launch_window(const wv::App& app) {
  auto config = launch_window_config(app);
  if (!config) return;
  auto splash = app.create_window(std::move(*config));
  if (!splash) {
    logger()->error("could not build the launch window: {}", splash.error());
    return;
  }
  // X11 has no open animation to turn off.
  (void)splash->show();
  (void)splash->set_focus();
}

std::string page_url(const std::optional<std::string>& project) {
  return fmt::format("http://localhost:{}{}", kPort, project ? "/editor/" + *project : "/");
}

// Maps the main window under the launch window (a window never shown does not paint), in one
// turn of the event loop so it never shows above it.
void map_unseen(const wv::App& app, const wv::Window& main) {
  (void)app.run_on_main_and_wait([&] {
    (void)main.show();
    if (auto splash = app.get_window("splash")) (void)splash->set_focus();
  });
}

void show_page(const wv::App& app) {
  auto main = app.get_window("main");
  if (!main) return;
  auto gate = app.try_state<paint::PaintGate>();
  const auto intent = launch_intent(app);
  map_unseen(app, *main);
  (void)main->navigate(page_url(intent));
  if (gate && !gate->wait(kPaintWait)) {
    logger()->warn("page never reported its first paint; showing anyway");
  }
  if (!intent) {
    if (auto later = launch_intent(app)) {
      if (gate) gate->reset();
      (void)main->navigate(page_url(later));
      if (gate) (void)gate->wait(kPaintWait);
    }
  }
  (void)main->show();
  (void)main->set_focus();
}

void launch_thread(wv::App app, const ServerSpec& spec, const std::shared_ptr<ChildSlot>& slot) {
  const auto outcome = wait_for_server(
      [&] { return is_our_server(spec, *slot); },
      [&] {
        logger()->error("bundled server never listened on :{} — see {}", kPort,
                        common::debug_quoted(spec.log.string()));
        splash_to_error(app, spec.log.string());
      },
      [&](std::string_view label) { return spec.spawn(label); }, *slot, real_clock());
  if (outcome == LaunchWait::GaveUp || outcome == LaunchWait::Stopped) return;
  if (outcome == LaunchWait::AnsweredLate) {
    logger()->warn("bundled server answered late; carrying on");
  }
  show_page(app);
  if (auto splash = app.get_window("splash")) (void)splash->close();
  if (slot->stop) return;  // the shell is ending: no worker to start
  start_worker(app);
  supervise_server(spec, *slot);
}

}  // namespace

std::optional<std::string> intent_from_url(std::string_view url) {
  const std::size_t hash = url.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view fragment = url.substr(hash + 1);
  if (!fragment.starts_with("open=")) return std::nullopt;
  const std::string_view id = fragment.substr(5);
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

std::optional<std::string> launch_intent(const wv::App& app) {
  auto splash = app.get_window("splash");
  if (!splash) return std::nullopt;
  auto url = splash->url();
  if (!url) return std::nullopt;
  return intent_from_url(*url);
}

std::string error_page_url(std::string_view log_path) {
  std::string encoded;
  for (unsigned char c : common::lossy_utf8(log_path)) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
    encoded += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return "splash://localhost/error?log=" + encoded;
}

void splash_to_error(const wv::App& app, std::string_view log_path) {
  auto splash = app.get_window("splash");
  if (!splash) return;
  (void)splash->navigate(error_page_url(log_path));
  (void)splash->set_focus();
}

common::Status start(wv::App& app) {
  open_launch_window(app);

  PLOVIK_ASSIGN_OR_RETURN(const fs::path resources, app.path().resource_dir());
  ServerSpec spec;
  spec.runtime = resources / "node";
  spec.working_dir = resources / "server";
  spec.script = spec.working_dir / "server.js";
  spec.env_file = env_pairs(resources / "env");
  spec.tools = bundled_ffmpeg_env(resources);
  spec.version = app.config().version;
  const std::vector<std::string> worker_argv = {(resources / "framekiln").string(), "--watch"};

  clean_up_leftovers(spec, worker_argv);

  PLOVIK_ASSIGN_OR_RETURN(const fs::path cache, app.path().app_cache_dir());
  spec.media_cache = cache / "media-cache";
  std::error_code ignored;  // the children report a missing folder themselves
  fs::create_directories(spec.media_cache, ignored);
  if (auto data = app.path().app_data_dir()) {
    spec.install_id = install::settle(*data);
    spec.unsynced_media = *data / "unsynced-media";
  }
  spec.log = cache / "sidecar.log";

  auto child = spec.spawn("launch");
  if (!child) {
    logger()->error("could not spawn the bundled server ({}): {}",
                    common::debug_quoted(spec.runtime.string()), child.error());
    splash_to_error(app, spec.log.string());
    return {};
  }
  auto slot = std::make_shared<ChildSlot>();
  slot->child = std::move(*child);
  app.manage(std::make_shared<ServerProcess>(slot));
  try {
    common::spawn_named("launch", [app, spec = std::move(spec), slot] {
      launch_thread(app, spec, slot);
    }).detach();
  } catch (const std::system_error&) {
    throw common::Panic("failed to spawn thread");
  }
  return {};
}

void stop(wv::App& app) {
  if (auto server = app.try_state<ServerProcess>()) server->kill();
  if (auto worker = app.try_state<WorkerSupervisor>()) worker->kill();
}

}  // namespace app_lib::prod_server
