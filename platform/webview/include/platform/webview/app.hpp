// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A desktop application whose windows show web pages: GTK3 and WebKitGTK 4.1 behind a small
// interface of our own.
//
//   platform::webview::Builder builder;
//   builder.plugin(plugins::single_instance(on_second_launch))
//       .register_uri_scheme("splash", serve_splash)
//       .invoke_handler(dispatch)
//       .setup([](App& app) -> common::Status { ...; return {}; });
//   auto app = std::move(builder).build(context);
//   if (!app) return fail(app.error());
//   std::move(*app).run(on_run_event);  // never returns
//
// Threads. GTK and WebKit live on the main thread (the one that calls build and run); every
// handler given to the Builder runs there and must not block. `App` and `Window` are handles
// that may be copied to and used from any thread: their operations run on the main thread and
// wait for it when they return something. The main thread never waits for another thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/config.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace platform::webview {

namespace detail {
struct Core;
}

class App;
class Invoke;
class Menu;
struct Plugin;
struct SchemeRequest;
struct SchemeResponse;

struct Position {
  int x = 0, y = 0;
};
struct Size {
  int width = 0, height = 0;
};

// A window with its web view, named by its label. Operations fail with "no window labelled
// {label}" once the window is gone.
class Window {
 public:
  Window(std::shared_ptr<detail::Core> core, std::string label);

  const std::string& label() const { return label_; }
  App app() const;

  common::Status show() const;
  common::Status hide() const;
  // Asks the window to close: the close-requested window event may keep it open.
  common::Status close() const;
  // Closes the window without asking.
  common::Status destroy() const;
  common::Status set_focus() const;
  common::Status minimize() const;
  common::Status unminimize() const;
  common::Status maximize() const;
  common::Status unmaximize() const;
  common::Status set_title(std::string title) const;
  common::Status set_position(Position p) const;
  common::Status set_size(Size s) const;
  common::Result<bool> is_visible() const;
  common::Result<bool> is_focused() const;
  common::Result<bool> is_minimized() const;
  common::Result<bool> is_maximized() const;
  common::Result<double> scale_factor() const;
  common::Result<Position> outer_position() const;
  common::Result<Size> inner_size() const;

  // Loads another page; relative URLs resolve against the front end.
  common::Status navigate(std::string url) const;
  common::Result<std::string> url() const;
  // Runs a script in the page's top frame; its result is not awaited.
  common::Status eval(std::string script) const;
  // Delivers an event to the page's listeners, only while the window shows a page of the front
  // end (the pages that have the command bridge); other pages never see it.
  common::Status emit(std::string_view event, const nlohmann::json& payload) const;

  // Main thread only; null once the window is gone.
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

 private:
  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

class RunEvent {
 public:
  enum class Kind {
    Ready,          // setup finished, the event loop runs
    ExitRequested,  // an exit was asked for: by App::exit (with a status), by the system, by
                    // App::request_quit or by the last window closing (without)
    Exit,           // the process is about to end
    Reopen,         // the user asked to bring the application back (no Linux source yet)
  };
  explicit RunEvent(Kind k, std::optional<int> status = std::nullopt) : kind(k), code(status) {}

  Kind kind;
  std::optional<int> code;
  bool has_visible_windows = false;
  // ExitRequested only: asked for by App::restart (with status 0); let through, the program
  // starts again.
  bool restart = false;
  // ExitRequested only: keeps the application running.
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed, Focused, Moved, Resized };
  explicit WindowEvent(Kind k, bool is_focused = false) : kind(k), focused(is_focused) {}

  Kind kind;
  bool focused;  // Focused: gained (true) or lost (false)
  // CloseRequested only: keeps the window open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// Work handed to another thread; may own move-only values (an Invoke).
using Task = std::move_only_function<void()>;

using SetupFn = std::function<common::Status(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using MenuEventHandler = std::function<void(App&, const std::string& id)>;
// Answers a page command. Returns false when it does not know the command (the page then gets
// "command {name} not found").
using InvokeHandler = std::function<bool(Invoke&)>;
// Serves one request of a custom URI scheme, on the main thread.
using SchemeHandler = std::function<SchemeResponse(App&, const SchemeRequest&)>;

// The running program's path, read once, when the application is built. An update swaps the
// install folder under the running program, after which /proc/self/exe names the removed old
// copy; this path names the new program, which a restart runs.
common::Result<std::filesystem::path> program_path();

// A program built on this framework runs this from its own `.preinit_array`, before any library's
// initialiser: the end signals (SIGTERM, SIGINT, SIGHUP) are blocked from then on, so that a
// thread an initialiser starts (the web engine's script library starts one) blocks them too and
// never takes one meant for the main loop. Those that came in ignored stay ignored.
void hold_end_signals_from_start(int argc, char** argv, char** envp);

// A program built on this framework calls this first, before it does anything of its own. The
// restart in place starts the program once more as the keeper of the application's bus name
// (see App::restart): in that process this does the keeper's work and ends it; in any other it
// returns at once.
void keep_name_if_asked();

// The application's folders (XDG base folders joined with the identifier).
class Paths {
 public:
  explicit Paths(std::string identifier) : identifier_(std::move(identifier)) {}
  common::Result<std::filesystem::path> app_cache_dir() const;
  common::Result<std::filesystem::path> app_data_dir() const;
  common::Result<std::filesystem::path> app_config_dir() const;
  // Bundled resources: the `resources` folder beside the program (program_path()).
  common::Result<std::filesystem::path> resource_dir() const;
  common::Result<std::filesystem::path> home_dir() const;
  common::Result<std::filesystem::path> download_dir() const;

 private:
  std::string identifier_;
};

struct FileFilter {
  std::string title;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
  std::string title;  // the dialog's window title; the application's name when empty
  std::string suggested_name;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> folder;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  const Config& config() const;
  Paths path() const { return Paths(config().identifier); }

  // Managed state: one shared instance per type, reachable from every handler and thread. The
  // first registration of a type wins; later ones return false.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  std::optional<Window> get_window(std::string_view label) const;
  // Every open window, oldest first.
  std::vector<Window> windows() const;
  common::Result<Window> create_window(WindowConfig config) const;
  // Sends an event to every window.
  void emit(std::string_view event, const nlohmann::json& payload) const;

  // Asks to end the process with `code`: the ExitRequested run event may keep it running.
  void exit(int code) const;
  // Asks to end the process as the user does, without a status, like a termination signal or
  // the standard Quit item: the ExitRequested run event decides.
  void request_quit() const;
  // Asks to end the process and start the program at program_path() again, with the same
  // arguments: the ExitRequested run event (with `restart` set) may keep it running. The new
  // program collects the children the old one leaves. A keeper process holds the bus name
  // meanwhile: a launch or a call made during the hand-over waits for the new program and
  // reaches it.
  void restart() const;
  // From now on no window is shown, brought forward or opened visible, and a file dialog asked
  // for is answered as cancelled: the program is ending.
  void keep_hidden() const;

  // Installs the menu bar of every window.
  common::Status set_menu(const Menu& menu) const;

  // Opens a URL or a file with the system's default handler, detached; a failure is logged.
  common::Status open_url(std::string url) const;
  common::Status open_path(std::filesystem::path path) const;
  // Shows a file in the file manager (or opens its folder when no file manager answers).
  common::Status reveal_path(std::filesystem::path path) const;
  // Shows a save dialog and waits for the user. Never call it on the main thread. Returns the
  // chosen path, or nothing when the user cancelled.
  common::Result<std::optional<std::filesystem::path>> save_dialog(
      const std::optional<Window>& parent, SaveDialogOptions options) const;

  bool is_main_thread() const;
  // Runs `fn` on the main thread (at once when called there).
  void run_on_main(Task fn) const;
  // Runs `fn` on the main thread and waits for it. Fails when the event loop has ended.
  common::Status run_on_main_and_wait(std::function<void()> fn) const;
  // Runs a task on the small worker pool of background commands.
  void spawn(Task task) const;
  // Runs a task that may block for long on a thread of its own.
  void spawn_blocking(Task task) const;

  // Hands the main thread to the event loop; ends the process when the loop ends.
  [[noreturn]] void run(RunEventHandler handler) &&;

  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> state_any(std::type_index type) const;

  std::shared_ptr<detail::Core> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  template <typename T>
  Builder& manage(std::shared_ptr<T> state) {
    manage_any(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_menu_event(MenuEventHandler handler);
  // Runs once on the main thread when the event loop is ready and the configured windows
  // exist. An error is fatal: the process panics with its text.
  Builder& setup(SetupFn fn);

  // Prepares GTK and WebKit. Fails when no display can be opened.
  common::Result<App> build(Context context) &&;

 private:
  void manage_any(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace platform::webview
