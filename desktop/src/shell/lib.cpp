// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Start-up and the handlers of the application's run, window and second-launch events.
#include "app_lib/shell/lib.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app_lib/shell/crash.hpp"
#include "app_lib/shell/menu_context.hpp"
#include "app_lib/shell/migrate.hpp"
#include "app_lib/shell/navigation.hpp"
#include "app_lib/shell/paint.hpp"
#include "app_lib/shell/quit.hpp"
#include "app_lib/shell/splash.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/webview/plugins.hpp"

namespace app_lib {
namespace {

namespace wv = platform::webview;

constexpr std::size_t kContextStack = 8u << 20;

std::shared_ptr<spdlog::logger> log() {
  static auto logger = common::log::get("app_lib");
  return logger;
}

// The cache folder as run() sees it before the framework exists: from HOME (and
// XDG_CACHE_HOME), the same place the framework resolves later.
std::optional<std::filesystem::path> cache_folder_from_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  std::filesystem::path base = xdg != nullptr && xdg[0] == '/'
                                   ? std::filesystem::path(xdg)
                                   : std::filesystem::path(home) / ".cache";
  return base / kIdentifier;
}

// Generating the configuration needs a deep stack; do it on a thread with 8 MiB.
wv::Context context_on_large_stack() {
  struct Job {
    std::optional<wv::Context> out;
    std::optional<std::string> failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->out = generate_context();
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "panic";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw common::Panic("failed to spawn thread");
  pthread_join(thread, nullptr);
  if (job.failure) {
    std::fprintf(stderr, "could not build the application context: %s\n", job.failure->c_str());
    std::fflush(stderr);
    common::log::flush_all();
    ::_exit(101);
  }
  return std::move(*job.out);
}

void show_start_failure(const std::string& message) {
  // Without a display the words go to standard error; with one, to a dialog (the event loop
  // never started, so the dialog's own loop is the only one).
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Plovik couldn't start\n%s\n", message.c_str());
    std::fflush(stderr);
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "Plovik couldn't start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// At exit, while the worker may still finish an export: the windows go at once, as they would
// without the wait; only the process stays a while. Every window: a dialog (the save panel a
// page opened) is a window of its own, which the web views' list does not hold.
void hide_windows(const wv::App& app) {
  for (const wv::Window& window : app.windows()) (void)window.hide();
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) gtk_widget_hide(GTK_WIDGET(l->data));
  g_list_free(toplevels);
}

// Once the children have stopped: the exit, or a start again for a launch that came meanwhile.
void end_exit_stop(wv::App& app, int code) {
  auto exit_stop = app.try_state<ExitStop>();
  if (!exit_stop || exit_stop->phase != ExitStop::Phase::Stopping) return;
  if (exit_stop->thread.joinable()) exit_stop->thread.join();
  exit_stop->phase = ExitStop::Phase::Stopped;
  if (exit_stop->reopen) {
    log()->info("exit: starting again for the launch or restart that came meanwhile");
    app.restart();
    return;
  }
  app.exit(code);
}

// Every exit, a restart's too, stops the children this way. What the user did during the quit's
// save carries over: a second quit cuts the worker's wait, a launch brings the editor back.
void begin_exit_stop(wv::App& app, ExitStop& stopping, const wv::RunEvent& event,
                     const Additions& additions) {
  const int code = event.code.value_or(0);
  auto gate = app.try_state<quit::QuitGate>();
  const bool in_quit = gate && gate->quitting();
  stopping.phase = ExitStop::Phase::Stopping;
  stopping.reopen = event.restart || (in_quit && gate->relaunched());
  app.keep_hidden();
  hide_windows(app);
  if (in_quit && gate->asked_again() && additions.cut_stop) additions.cut_stop(app);
  try {
    stopping.thread =
        common::spawn_named("exit-stop", [app, stop = additions.stop, code]() mutable {
          stop(app);
          app.run_on_main([app, code]() mutable { end_exit_stop(app, code); });
        });
  } catch (const std::system_error&) {
    throw common::Panic("failed to spawn thread");
  }
}

}  // namespace

std::string start_failure_message(std::string_view error) {
  std::string message = "Plovik couldn't start: " + std::string(error) +
                        "\n\nTry opening it again. If it keeps happening, reinstall Plovik or "
                        "write to support@plovik.app.";
  for (char& c : message) {
    if (c == '"') c = '\'';
  }
  return message;
}

bool exit_begun(const wv::App& app) {
  auto exit_stop = app.try_state<ExitStop>();
  return exit_stop && exit_stop->phase != ExitStop::Phase::Idle;
}

void reveal_main(wv::App& app) {
  if (auto splash = app.get_window("splash")) {
    (void)splash->unminimize();
    (void)splash->set_focus();
    return;
  }
  if (auto main = app.get_window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
}

common::Status setup_shell(wv::App& app, bool crash_hook_installed, const Additions& additions) {
  PLOVIK_ASSIGN_OR_RETURN(BuiltMenu built, build_menu(app));
  PLOVIK_RETURN_IF_ERROR(app.set_menu(built.menu));
  app.manage(built.context);
  if (!crash_hook_installed) {
    if (auto file = crash_file(app)) install_panic_hook(*file);
  }
  return additions.launch ? additions.launch(app) : common::Status();
}

void on_second_launch(wv::App& app) {
  auto exit_stop = app.try_state<ExitStop>();
  if (exit_stop && exit_stop->phase == ExitStop::Phase::Stopping) {
    // The windows are gone and the server follows the worker: the editor comes back with a
    // fresh start once they have stopped, rather than from a shell that is ending.
    if (!exit_stop->reopen)
      log()->info("exit: a launch came — starting again once the children end");
    exit_stop->reopen = true;
    return;
  }
  // While the page saves for a quit the editor is still there, but the exit will hide it: the
  // same start again follows, unless the page calls the quit off.
  if (auto gate = app.try_state<quit::QuitGate>(); gate && gate->quitting()) {
    if (!gate->relaunched())
      log()->info("exit: a launch came — starting again once the children end");
    gate->note_launch();
  }
  reveal_main(app);
}

void on_run_event(wv::App& app, wv::RunEvent& event, const Additions& additions) {
  auto exit_stop = app.try_state<ExitStop>();
  const auto phase = exit_stop ? exit_stop->phase : ExitStop::Phase::Idle;
  switch (event.kind) {
    case wv::RunEvent::Kind::Reopen:
      if (!event.has_visible_windows) reveal_main(app);
      break;
    case wv::RunEvent::Kind::ExitRequested: {
      if (phase == ExitStop::Phase::Stopping) {
        event.prevent_exit();
        if (event.restart) {
          // The update's restart while the children stop: it follows once they have.
          if (!exit_stop->reopen)
            log()->info("exit: a restart came — starting again once the children end");
          exit_stop->reopen = true;
        } else if (!event.code) {
          // Asked again while the worker finishes: the user will not wait for it.
          exit_stop->reopen = false;
          log()->info("exit: asked again — the worker is stopped now");
          if (additions.cut_stop) additions.cut_stop(app);
        }
        break;
      }
      if (phase == ExitStop::Phase::Stopped) break;
      if (auto gate = app.try_state<quit::QuitGate>();
          gate && gate->quitting() && !event.code && exit_stop) {
        // Asked again while the page saves: the stop that follows does not wait for the worker.
        log()->info("exit: asked again — the worker will be stopped at once");
        gate->note_asked_again();
      }
      quit::on_exit_requested(app, event);
      if (event.exit_prevented() || !additions.stop) break;
      // run() manages the state: without it there is no stop to run.
      if (!exit_stop) break;
      event.prevent_exit();
      begin_exit_stop(app, *exit_stop, event, additions);
      break;
    }
    case wv::RunEvent::Kind::Exit:
      // Every exit with the state passed ExitRequested, which stopped the children first.
      if (exit_stop) exit_stop->phase = ExitStop::Phase::Stopped;
      break;
    default:
      break;
  }
}

void on_window_event(wv::Window& window, wv::WindowEvent& event) {
  auto context = window.app().try_state<menu_context::MenuContext>();
  switch (event.kind) {
    case wv::WindowEvent::Kind::CloseRequested:
      quit::on_close_requested(window, event);
      break;
    case wv::WindowEvent::Kind::Destroyed:
      if (context) context->forget(window.label());
      break;
    case wv::WindowEvent::Kind::Focused:
      if (context && event.focused) context->focus(window.label());
      break;
    default:
      break;
  }
}

void run(Additions additions) {
  common::log::init_from_env();
  // The restart in place starts this program as the keeper of the bus name: it does only that.
  wv::keep_name_if_asked();
  bool crash_hook_installed = false;
  std::optional<std::filesystem::path> cache = cache_folder_from_home();
  if (cache) {
    install_panic_hook(*cache / "crash.json");
    crash_hook_installed = true;
  }
  migrate::carry_over_previous_install();
  if (cache) {
    std::error_code ignored;
    std::filesystem::create_directories(*cache, ignored);
  }

  wv::Builder builder;
  builder
      .plugin(wv::plugins::single_instance([](wv::App& app, const std::vector<std::string>&,
                                              const std::string&) { on_second_launch(app); }))
      .register_uri_scheme("splash", serve_splash)
      .plugin(wv::plugins::window_state({.skip_labels = {"splash"}}))
      .plugin(wv::plugins::dialog())
      .plugin(wv::plugins::opener())
      .plugin(wv::plugins::notification())
      .plugin(wv::plugins::updater())
      .plugin(wv::plugins::process());
  auto guard = wv::PluginBuilder("nav-guard").on_navigation(guard_navigation).build();
  if (!guard) throw common::Panic("valid plugin");
  builder.plugin(std::move(*guard));
  builder.manage(std::make_shared<quit::QuitGate>());
  builder.manage(std::make_shared<ExitStop>());
  if (additions.manage) additions.manage(builder);
  builder.manage(std::make_shared<paint::PaintGate>());
  // Kept until the process ends: the handlers below read it for the application's whole life.
  const auto kept = std::make_shared<const Additions>(std::move(additions));
  builder.invoke_handler(invoke_handler_with(kept->commands))
      .on_window_event(on_window_event)
      .on_menu_event(on_menu_event)
      .setup([crash_hook_installed, kept](wv::App& app) {
        return setup_shell(app, crash_hook_installed, *kept);
      });

  wv::Context context = context_on_large_stack();
  if (kept->launch) {
    // The launch sequence loads the editor into the main window once it knows that the server
    // on the port is ours. A page loaded before that would get the page commands from whoever
    // listens there, and could report the first paint the launch then waits for.
    for (auto& window : context.config.windows) {
      if (window.label == "main") window.url.clear();
    }
  }
  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    log()->error("error while building the application: {}", app.error());
    show_start_failure(start_failure_message(app.error()));
    common::log::flush_all();
    std::exit(1);
  }
  std::move(*app).run([kept](wv::App& a, wv::RunEvent& event) { on_run_event(a, event, *kept); });
}

}  // namespace app_lib
