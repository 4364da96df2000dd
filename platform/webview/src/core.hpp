// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The application's shared core behind the App and Window handles. Fields are grouped by the
// thread that may touch them: "fixed" after Builder::build, "main" on the main thread only,
// "any" under `mu` or atomic.
#pragma once

#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/process.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/gref.hpp"
#include "platform/webview/invoke.hpp"
#include "platform/webview/menu.hpp"
#include "platform/webview/plugins.hpp"
#include "platform/webview/scheme.hpp"

namespace platform::webview::detail {

std::shared_ptr<spdlog::logger> log();

// The signals that end the program: each asks for the exit as the user's quit does.
inline constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Runs a callback body that GTK or WebKit called: an exception must not unwind into their C
// frames, so it is a panic that ends the process.
template <typename F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    common::die_of_panic(std::current_exception());
  }
}

// A few threads for background page commands. The threads share the queue's state, so the
// last App handle may even be dropped by a task on one of them.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : state_(std::make_shared<State>()), size_(threads) {}
  ~WorkerPool();
  void submit(Task task);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> tasks;
    bool stopping = false;
  };
  std::shared_ptr<State> state_;
  std::size_t size_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

struct WindowImpl {
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;  // owned by GTK; null once destroyed
  WebKitWebView* view = nullptr;
  GRef<WebKitUserContentManager> content;
  bool permitted = false;  // may call commands
  // Last known geometry in logical pixels, for the window-state file.
  int x = 0, y = 0, width = 0, height = 0;
  bool have_position = false;
  bool maximized = false, fullscreen = false, minimized = false;
};

struct MenuBinding;

struct Core : std::enable_shared_from_this<Core> {
  // fixed
  Config config;
  std::string secret;                     // per run, carried by every command message
  std::vector<std::string> page_origins;  // "http://localhost:3874": where the bridge goes
  std::thread::id main_thread;
  std::vector<Plugin> plugins;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  InvokeHandler invoke;
  WindowEventHandler window_event;
  MenuEventHandler menu_event;
  SetupFn setup;
  RunEventHandler run_event;

  // main
  GtkApplication* gtk_app = nullptr;
  GRef<WebKitWebContext> web_context;
  std::vector<std::unique_ptr<WindowImpl>> windows;
  std::shared_ptr<MenuBinding> menu;
  nlohmann::json saved_geometry = nlohmann::json::object();
  bool started = false;
  bool exiting = false;
  bool restart = false;
  int exit_code = 0;
  // The process that keeps the bus name across the restart in place, and whether it has it.
  std::optional<common::Child> keeper;
  bool name_kept = false;

  // any
  mutable std::mutex mu;
  std::vector<std::string> labels;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::atomic<bool> loop_ended{false};
  // Set once the program has begun to end: no window is shown or brought forward again.
  std::atomic<bool> kept_hidden{false};
  WorkerPool pool{4};

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  void post(Task fn);
  common::Status call(std::function<void()> fn);
  App app() { return App(shared_from_this()); }

  const Plugin* plugin(std::string_view name) const;
  const WindowStateOptions* window_state() const;
  bool label_permitted(std::string_view label) const;

  // any: runs `call` (an expression on window.__PLOVIK_IPC__, named `ipc`) in the window's page
  // only while it shows the front end. Fails when there is no such window.
  common::Status deliver_to_page(const std::string& label, const std::string& call);

  // main
  WindowImpl* find(std::string_view label);
  // Whether the window shows a page of the front end's origins.
  bool shows_front_end(const WindowImpl& w) const;
  common::Result<WindowImpl*> create_window(WindowConfig config);
  void emit_window_event(WindowImpl& w, WindowEvent& event);
  void request_exit(std::optional<int> code, bool restart = false);
  void exit_now(int code);
  // A quit after the restart in place was decided: the program ends instead (`what` came).
  void end_instead_of_restart(std::string_view what);
  void save_window_state();
  void remember_geometry(WindowImpl& w);
};

// The restart in place, before the loop ends: starts the keeper of the application's bus name
// and lets go of the name once the keeper waits in line for it, so that the keeper gets it at
// once; then runs `then` (also when there is no name to keep or no keeper, which is logged).
// Main thread only.
void hand_over_name(Core& core, std::function<void()> then);

// Runs `fn(window)` on the main thread for the window named `label`.
template <typename T>
common::Result<T> with_window(const std::shared_ptr<Core>& core, const std::string& label,
                              std::function<common::Result<T>(WindowImpl&)> fn) {
  std::optional<common::Result<T>> out;
  auto done = core->call([&] {
    WindowImpl* w = core->find(label);
    if (w == nullptr || w->window == nullptr) {
      out = common::fail("no window labelled " + label);
      return;
    }
    out = fn(*w);
  });
  if (!done) return common::fail(done.error());
  return std::move(*out);
}

// URL helpers shared by the bridge, the schemes and the navigation hook.
std::string url_origin(std::string_view url);  // "http://localhost:3874", "" when none
std::string resolve_url(const std::string& base, const std::string& url);

// Installs the command bridge (script and message handler) into a window's content manager.
void install_bridge(Core& core, WindowImpl& w);
// Called by the message handler of a window: checks and dispatches one command message.
void dispatch_message(Core& core, WindowImpl& w, const std::string& text,
                      std::shared_ptr<Reply> reply);
void register_schemes(Core& core);
void install_menu(Core& core, const Menu& menu);
void apply_window_state(Core& core, WindowImpl& w);

// The page commands of a plugin; false when the plugin has no such command.
bool handle_plugin_command(Core& core, const Plugin& plugin, const std::string& command,
                           Invoke& call);

}  // namespace platform::webview::detail
