// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The launch: the launch window over the hidden main window, leftovers, the first server start,
// then a thread that waits for the server's answer, shows the editor page and supervises.
#include "app_lib/supervisor/prod_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app_lib/shell/lib.hpp"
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
    if (exit_begun(app)) return;
    (void)main.show();
    if (auto splash = app.get_window("splash")) (void)splash->set_focus();
  });
}

// Test seam (PLOVIK_TEST_LAUNCH_PAUSE, a fifo): the launch is held before it shows the editor
// until a byte arrives, so that a test can begin the exit at that moment.
void pause_for_test(std::string_view moment) {
  const char* fifo = std::getenv("PLOVIK_TEST_LAUNCH_PAUSE");
  if (fifo == nullptr || *fifo == '\0') return;
  // Read and write: the open never waits for a writer.
  const int fd = ::open(fifo, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  logger()->info("launch pause: {}", moment);
  common::log::flush_all();
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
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
  pause_for_test("show");
  // An exit that began during the paint wait hid the windows for good: the editor stays hidden.
  (void)app.run_on_main_and_wait([&] {
    if (exit_begun(app)) return;
    (void)main->show();
    (void)main->set_focus();
  });
}

// Whether a window shows something of the server's port (the editor and its pages).
bool on_page_origin(std::string_view url) {
  for (const std::string_view origin : {"http://localhost:3874", "http://127.0.0.1:3874"}) {
    if (url.starts_with(origin) &&
        (url.size() == origin.size() ||
         std::string_view("/?#").find(url[origin.size()]) != std::string_view::npos)) {
      return true;
    }
  }
  return false;
}

// The holder the log and the error pages name; a holder is logged once, when it appears.
class HolderNotice {
 public:
  // True when `holder` is new.
  bool name(const Holder& holder) {
    std::lock_guard lock(mu_);
    if (named_ == holder) return false;
    named_ = holder;
    logger()->error(
        "{} is held by another program — Plovik keeps the editor and the worker "
        "away from it until its own server has it",
        describe(holder));
    return true;
  }
  std::optional<Holder> named() const {
    std::lock_guard lock(mu_);
    return named_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    named_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::optional<Holder> named_;
};

// The page's windows while the server is down or not known to be ours: on the waiting page (or
// the error page naming the port's holder), then back where they were. Launch thread only.
class ParkedWindows {
 public:
  ParkedWindows(wv::App app, std::string log) : app_(std::move(app)), log_(std::move(log)) {}

  void park(const std::optional<Holder>& holder) {
    if (windows_.empty()) {
      for (const wv::Window& window : app_.windows()) {
        auto url = window.url();
        if (url && on_page_origin(*url)) windows_.push_back({window.label(), *url});
      }
    }
    const std::string target = holder ? error_page_url(log_, holder) : kLaunchUrl;
    for (const auto& [label, url] : windows_) {
      if (auto window = app_.get_window(label)) (void)window->navigate(target);
    }
  }

  void unpark() {
    for (const auto& [label, url] : windows_) {
      if (auto window = app_.get_window(label)) (void)window->navigate(url);
    }
    windows_.clear();
  }

 private:
  wv::App app_;
  std::string log_;
  std::vector<std::pair<std::string, std::string>> windows_;  // label, the page it showed
};

void launch_thread(wv::App app, const ServerSpec& spec, const std::shared_ptr<ChildSlot>& slot,
                   const std::shared_ptr<LoopbackHold>& hold) {
  HolderNotice notice;
  ParkedWindows parked(app, spec.log.string());
  // Who held the port at the latest check: what keeps the page away when the wait runs late.
  std::optional<Holder> holding;
  const auto check = [&] {
    PortCheck c = check_port(spec, *slot, *hold);
    holding = c.state == PortState::Foreign ? c.holder : std::nullopt;
    if (c.state == PortState::Foreign && c.holder && notice.name(*c.holder)) {
      splash_to_error(app, spec.log.string(), c.holder);
    }
    return c;
  };
  LaunchSteps steps;
  steps.is_ours = [&] { return check().state == PortState::Ours; };
  steps.on_late = [&] {
    // Our server may well listen on 127.0.0.1 meanwhile: the line says who is in the way.
    if (holding) {
      logger()->error("the editor still waits for :{} — {} is held by another program — see {}",
                      kPort, describe(*holding), common::debug_quoted(spec.log.string()));
    } else {
      logger()->error("bundled server never listened on :{} — see {}", kPort,
                      common::debug_quoted(spec.log.string()));
    }
    splash_to_error(app, spec.log.string(), holding);
  };
  steps.spawn = [&](std::string_view label) { return spec.spawn(label); };
  steps.show_page = [&] {
    notice.clear();
    show_page(app);
    if (auto splash = app.get_window("splash")) (void)splash->close();
  };
  steps.start_worker = [&] { start_worker(app); };
  steps.guard.check = check;
  steps.guard.intruder = [&]() -> std::optional<Holder> {
    auto holder = foreign_listener(kPort);
    if (!holder && !hold->take()) holder = hold->holder();
    if (holder) (void)notice.name(*holder);
    return holder;
  };
  steps.guard.park = [&](const std::optional<Holder>& holder) { parked.park(holder); };
  steps.guard.unpark = [&] {
    notice.clear();
    parked.unpark();
  };
  steps.guard.tick = [&] { (void)trim_running_log(spec.log); };
  launch_and_supervise(steps, *slot, real_clock());
}

// A second copy of Plovik for this user (another session: the single-instance check stops at
// the edge of its bus) says so and ends, before it touches anything.
void say_already_running() {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "Plovik is already running");
  gtk_window_set_title(GTK_WINDOW(dialog), "Plovik is already running");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "Plovik is already open for this user, in another session. Use it there, or quit it "
      "before you open Plovik here.");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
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
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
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

namespace {

// Percent-encoding of every byte but A-Z a-z 0-9 - . / _ ~.
std::string encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : common::lossy_utf8(text)) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
    out += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::string error_page_url(std::string_view log_path, const std::optional<Holder>& holder) {
  std::string url = "splash://localhost/error?log=" + encoded(log_path);
  if (holder) url += "&holder=" + encoded(describe(*holder));
  return url;
}

void splash_to_error(const wv::App& app, std::string_view log_path,
                     const std::optional<Holder>& holder) {
  auto splash = app.get_window("splash");
  if (!splash) return;
  (void)splash->navigate(error_page_url(log_path, holder));
  (void)splash->set_focus();
}

common::Status start(wv::App& app) {
  // One copy per install: a second one must not take the first one's children for leftovers.
  if (auto data = app.path().app_data_dir()) {
    if (take_instance_lock(*data) == InstanceLock::HeldElsewhere) {
      logger()->error("Plovik is already running for this user ({} is held) — ending",
                      common::debug_quoted((*data / kInstanceLock).string()));
      say_already_running();
      app.exit(0);
      return {};
    }
  }
  open_launch_window(app);
  // Before anything can load from the port: "localhost" over IPv6 leads nowhere but here.
  auto hold = std::make_shared<LoopbackHold>();
  (void)hold->take();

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
  slot->held = quit_under_way(app);
  slot->child = std::move(*child);
  app.manage(std::make_shared<ServerProcess>(slot));
  try {
    common::spawn_named("launch", [app, spec = std::move(spec), slot, hold] {
      launch_thread(app, spec, slot, hold);
    }).detach();
  } catch (const std::system_error&) {
    throw common::Panic("failed to spawn thread");
  }
  return {};
}

void stop(wv::App& app) {
  auto server = app.try_state<ServerProcess>();
  auto worker = app.try_state<WorkerSupervisor>();
  // The worker first, while the server still runs: an export it saved into the user's folder is
  // still reported and its history copy uploaded, and both need the server. Its process alone:
  // it ends its encoders itself.
  if (worker) {
    worker->begin_stop(ServerProcess::Reach::Process);
    worker->finish_stop(std::chrono::steady_clock::now() + kWorkerStopGrace);
  }
  if (server) server->kill();
}

void cut_stop(wv::App& app) {
  if (auto worker = app.try_state<WorkerSupervisor>()) worker->cut_stop();
}

}  // namespace app_lib::prod_server
