// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Folders, the opener, the save dialog, notifications, the built-in plugins and their page
// commands.
#include <unistd.h>

#include <future>

#include "core.hpp"

namespace platform::webview {
namespace {

// Fails when GLib reports no folder or an empty one; otherwise appends the application identifier
// to that base.
common::Result<std::filesystem::path> joined(const char* base, const std::string& identifier) {
  if (base == nullptr || *base == '\0') return common::fail("no user folder");
  return std::filesystem::path(base) / identifier;
}

// Completion of the async launch. It takes ownership of the URL copy made by `launch_default` and
// frees it on return. A failed launch is only logged, because `open_url` has already reported
// success to its caller.
void log_launch_result(GObject*, GAsyncResult* result, gpointer data) {
  detail::guarded([&] {
    GUnique<char> url(static_cast<char*>(data));
    GErrorOut error;
    if (!g_app_info_launch_default_for_uri_finish(result, error.out())) {
      detail::log()->warn("could not open {}: {}", url.get(), error.message());
    }
  });
}

// Uses the display's launch context when a display exists, and launches without one otherwise. The
// context reference is released right after the call has been started.
void launch_default(detail::Core& core, const std::string& uri) {
  GdkDisplay* display = gdk_display_get_default();
  GAppLaunchContext* context =
      display != nullptr ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
                         : nullptr;
  (void)core;
  g_app_info_launch_default_for_uri_async(uri.c_str(), context, nullptr, log_launch_result,
                                          g_strdup(uri.c_str()));
  if (context != nullptr) g_object_unref(context);
}

// Turns a missing home folder into an empty string, which callers treat as "no home".
std::string home_dir_text() {
  const char* home = g_get_home_dir();
  return home != nullptr ? home : "";
}

}  // namespace

bool scope_matches(std::string_view pattern, std::string_view text, bool star_crosses_slash) {
  // Dynamic programming over (pattern position, text position): fine for the short patterns
  // and texts of permissions, and never exponential. Overlong texts match nothing.
  if (text.size() > 4096) return false;
  const std::size_t n = text.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (std::size_t p = 0; p < pattern.size();) {
    std::fill(next.begin(), next.end(), 0);
    if (pattern.substr(p, 3) == "**/") {
      // Zero or more whole folders.
      for (std::size_t t = 0; t <= n; ++t) {
        if (!reach[t]) continue;
        next[t] = 1;
        for (std::size_t u = t; u < n; ++u) {
          if (text[u] == '/') next[u + 1] = 1;
        }
      }
      p += 3;
    } else if (pattern[p] == '*') {
      // A star crosses '/' when the caller allows it or when it is written "**". In the "**" case
      // both characters are consumed.
      bool any = star_crosses_slash || (p + 1 < pattern.size() && pattern[p + 1] == '*');
      std::size_t width = (p + 1 < pattern.size() && pattern[p + 1] == '*') ? 2 : 1;
      for (std::size_t t = 0; t <= n; ++t) {
        if (!reach[t]) continue;
        next[t] = 1;
        for (std::size_t u = t; u < n && (any || text[u] != '/'); ++u) next[u + 1] = 1;
      }
      p += width;
    } else {
      // Any other pattern character must equal the text character exactly. There is no escape
      // syntax.
      for (std::size_t t = 0; t < n; ++t) {
        if (reach[t] && text[t] == pattern[p]) next[t + 1] = 1;
      }
      p += 1;
    }
    std::swap(reach, next);
  }
  return reach[n] != 0;
}

common::Result<std::filesystem::path> Paths::app_cache_dir() const {
  return joined(g_get_user_cache_dir(), identifier_);
}

common::Result<std::filesystem::path> Paths::app_data_dir() const {
  return joined(g_get_user_data_dir(), identifier_);
}

common::Result<std::filesystem::path> Paths::app_config_dir() const {
  return joined(g_get_user_config_dir(), identifier_);
}

// The resources folder is expected to sit beside the program file, and the call fails when
// `program_path` does.
common::Result<std::filesystem::path> Paths::resource_dir() const {
  PLOVIK_ASSIGN_OR_RETURN(std::filesystem::path program, program_path());
  return program.parent_path() / "resources";
}

common::Result<std::filesystem::path> Paths::home_dir() const {
  std::string home = home_dir_text();
  if (home.empty()) return common::fail("no home folder");
  return std::filesystem::path(home);
}

// Prefers the desktop's configured download folder. Without one it falls back to "Downloads" under
// home, and it fails only when home is unknown too.
common::Result<std::filesystem::path> Paths::download_dir() const {
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d != nullptr && *d) {
    return std::filesystem::path(d);
  }
  auto home = home_dir();
  if (!home) return common::fail(home.error());
  return *home / "Downloads";
}

// The launch is posted to the Core and the call returns success at once. Launch errors surface
// only in the log.
common::Status App::open_url(std::string url) const {
  core_->post([core = core_, url = std::move(url)] { launch_default(*core, url); });
  return {};
}

// Fails for a path GLib cannot turn into a file URI; otherwise it behaves like `open_url`.
common::Status App::open_path(std::filesystem::path path) const {
  GUnique<char> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return common::fail("not a usable path: " + path.string());
  return open_url(uri.get());
}

// Asks a FileManager1 service over the application's D-Bus connection to show the item, with a
// 5000 ms timeout. With no bus, or when the call fails, it opens the parent folder instead.
common::Status App::reveal_path(std::filesystem::path path) const {
  GUnique<char> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return common::fail("not a usable path: " + path.string());
  std::string folder = path.parent_path().string();
  core_->post([core = core_, uri = std::string(uri.get()), folder] {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(core->gtk_app));
    if (bus == nullptr) {
      (void)App(core).open_path(folder);
      return;
    }
    const char* uris[] = {uri.c_str(), nullptr};
    // Heap-allocated for the reply callback, which deletes it. Its shared pointer keeps the Core
    // alive until the reply arrives.
    struct Pending {
      std::shared_ptr<detail::Core> core;
      std::string folder;
    };
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          detail::guarded([&] {
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            GErrorOut error;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
            if (reply != nullptr) {
              g_variant_unref(reply);
              return;
            }
            // No file manager answers: open the folder instead.
            (void)App(p->core).open_path(p->folder);
          });
        },
        new Pending{core, folder});
  });
  return {};
}

// Blocks the calling thread until the posted task's dialog answers, which is why it refuses the
// main thread. Cancelling, or a program that is ending, yields an empty optional. Accepting a
// non-local file yields an error.
common::Result<std::optional<std::filesystem::path>> App::save_dialog(
    const std::optional<Window>& parent, SaveDialogOptions options) const {
  if (is_main_thread()) return common::fail("the save dialog cannot wait on the main thread");
  using Answer = common::Result<std::optional<std::filesystem::path>>;
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  std::string parent_label = parent ? parent->label() : "";
  core_->post([core = core_, parent_label, options = std::move(options), answer] {
    if (core->kept_hidden.load()) {
      detail::log()->info("dialog: not shown, the program is ending");
      answer->set_value(std::optional<std::filesystem::path>());
      return;
    }
    detail::WindowImpl* w = parent_label.empty() ? nullptr : core->find(parent_label);
    GtkWindow* owner = w != nullptr && w->window != nullptr ? GTK_WINDOW(w->window) : nullptr;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(), owner,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (options.folder) gtk_file_chooser_set_current_folder(fc, options.folder->c_str());
    if (!options.suggested_name.empty()) {
      gtk_file_chooser_set_current_name(fc, options.suggested_name.c_str());
    }
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.title.c_str());
      for (const std::string& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      }
      gtk_file_chooser_add_filter(fc, filter);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    struct Pending {
      std::shared_ptr<std::promise<Answer>> answer;
    };
    // The closure's destroy callback deletes Pending. The handler drops the reference created by
    // `gtk_file_chooser_native_new`, once the promise is fulfilled.
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          detail::guarded([&] {
            auto* p = static_cast<Pending*>(data);
            Answer result = std::optional<std::filesystem::path>();
            if (response == GTK_RESPONSE_ACCEPT) {
              GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
              GUnique<char> path(file != nullptr ? g_file_get_path(file) : nullptr);
              GUnique<char> uri(file != nullptr ? g_file_get_uri(file) : nullptr);
              if (path) {
                result = std::optional<std::filesystem::path>(path.get());
              } else {
                result = common::fail(std::string("not a local file: ") +
                                      (uri ? uri.get() : "(nothing chosen)"));
              }
              if (file != nullptr) g_object_unref(file);
            }
            p->answer->set_value(std::move(result));
            g_object_unref(dialog);
          });
        }),
        new Pending{answer}, [](gpointer d, GClosure*) { delete static_cast<Pending*>(d); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // The promise is set exactly once: either on the ending path or from the dialog's response.
  return future.get();
}

// A name must be non-empty and made only of letters, digits and '-'. For example, "my_plugin" is
// rejected because of its '_'.
common::Result<Plugin> PluginBuilder::build() && {
  if (plugin_.name.empty()) return common::fail("a plugin needs a name");
  for (char c : plugin_.name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
      return common::fail("invalid plugin name \"" + plugin_.name + "\"");
    }
  }
  return std::move(plugin_);
}

namespace plugins {

Plugin single_instance(SecondLaunchFn on_second_launch) {
  Plugin p;
  p.name = "single-instance";
  p.second_launch = std::move(on_second_launch);
  return p;
}

Plugin window_state(WindowStateOptions options) {
  Plugin p;
  p.name = "window-state";
  p.window_state = std::move(options);
  return p;
}

// These built-ins carry only a name; their commands are served by `handle_plugin_command`.
Plugin dialog() { return Plugin{.name = "dialog"}; }
Plugin opener() { return Plugin{.name = "opener"}; }
Plugin notification() { return Plugin{.name = "notification"}; }
Plugin updater() { return Plugin{.name = "updater"}; }
Plugin process() { return Plugin{.name = "process"}; }

}  // namespace plugins

namespace detail {
namespace {

// The window a window command acts on: `label` when given, else the caller's.
std::string target_label(Invoke& call) {
  // A `label` argument that fails to parse is treated the same as one left out.
  auto label = call.arg<std::optional<std::string>>("label");
  return label && *label ? **label : call.window_label();
}

// Success resolves with JSON null; failure rejects with the status's error.
void answer_status(Invoke& call, const common::Status& status) {
  if (status) {
    call.resolve(nullptr);
  } else {
    call.reject(status.error());
  }
}

// Returns true whenever the command was answered, and false only for a command it does not know.
// For "create", every argument is parsed first, and the first failure, in argument order, is the
// rejection sent.
bool window_command(Core& core, const std::string& command, Invoke& call) {
  if (command == "create") {
    auto label = call.arg<std::string>("label");
    auto url = call.arg<std::string>("url");
    auto title = call.arg<std::optional<std::string>>("title");
    auto width = call.arg<std::optional<std::uint64_t>>("width");
    auto height = call.arg<std::optional<std::uint64_t>>("height");
    for (const common::Status& s : {label ? common::Status() : common::fail(label.error()),
                                    url ? common::Status() : common::fail(url.error()),
                                    title ? common::Status() : common::fail(title.error()),
                                    width ? common::Status() : common::fail(width.error()),
                                    height ? common::Status() : common::fail(height.error())}) {
      if (!s) {
        call.reject(s.error());
        return true;
      }
    }
    if (!core.label_permitted(*label)) {
      call.reject("pages may not create a window labelled " + *label);
      return true;
    }
    WindowConfig wc;
    wc.label = *label;
    wc.url = *url;
    wc.title = title->value_or(core.config.product_name);
    // The default size is 1024×768, and each side is capped at 16384. A requested width of 100000
    // becomes 16384.
    wc.width = static_cast<int>(std::min<std::uint64_t>(width->value_or(1024), 16384));
    wc.height = static_cast<int>(std::min<std::uint64_t>(height->value_or(768), 16384));
    auto made = core.create_window(std::move(wc));
    if (made) {
      call.resolve({{"label", (*made)->label}});
    } else {
      call.reject(made.error());
    }
    return true;
  }
  // All remaining commands act on the `label` argument's window, or the caller's, through the
  // public Window API.
  Window w(core.shared_from_this(), target_label(call));
  if (command == "close") {
    answer_status(call, w.close());
  } else if (command == "show") {
    answer_status(call, w.show());
  } else if (command == "hide") {
    answer_status(call, w.hide());
  } else if (command == "set_focus") {
    answer_status(call, w.set_focus());
  } else if (command == "minimize") {
    answer_status(call, w.minimize());
  } else if (command == "maximize") {
    answer_status(call, w.maximize());
  } else if (command == "unmaximize") {
    answer_status(call, w.unmaximize());
  } else if (command == "set_title") {
    auto title = call.arg<std::string>("title");
    if (!title) {
      call.reject(title.error());
    } else {
      answer_status(call, w.set_title(*title));
    }
  } else {
    return false;
  }
  return true;
}

// Paths must stay within the permitted patterns: ".." could climb out of "$HOME/**".
std::optional<std::string> scoped_path(const Core& core, const std::string& text) {
  // Relative paths are refused. Any ".." part is refused before normalizing, because normalizing
  // would fold it away and hide the climb.
  std::filesystem::path p(text);
  if (!p.is_absolute()) return std::nullopt;
  for (const auto& part : p) {
    if (part == "..") return std::nullopt;
  }
  std::string normal = p.lexically_normal().string();
  std::string home = home_dir_text();
  for (std::string pattern : core.config.page.opener_paths) {
    if (pattern.starts_with("$HOME")) {
      if (home.empty()) continue;
      pattern = home + pattern.substr(5);
    }
    // Matching uses the default star behaviour, and the normalized path is the one passed on to
    // open.
    if (scope_matches(pattern, normal)) return normal;
  }
  return std::nullopt;
}

bool opener_command(Core& core, const std::string& command, Invoke& call) {
  App app = core.app();
  if (command == "open_url") {
    auto url = call.arg<std::string>("url");
    if (!url) return call.reject(url.error()), true;
    bool allowed = false;
    for (const std::string& pattern : core.config.page.opener_urls) {
      allowed = allowed || scope_matches(pattern, *url, true);
    }
    if (!allowed) return call.reject("not allowed to open " + *url), true;
    answer_status(call, app.open_url(*url));
    return true;
  }
  if (command == "open_path" || command == "reveal_item_in_dir") {
    auto path = call.arg<std::string>("path");
    if (!path) return call.reject(path.error()), true;
    auto scoped = scoped_path(core, *path);
    if (!scoped) return call.reject("not allowed to open " + *path), true;
    answer_status(call, command == "open_path" ? app.open_path(*scoped) : app.reveal_path(*scoped));
    return true;
  }
  return false;
}

bool dialog_command(Core& core, const std::string& command, Invoke& call) {
  // Only "save" is handled. The `defaultPath` argument is used as the suggested file name.
  if (command != "save") return false;
  auto name = call.arg<std::optional<std::string>>("defaultPath");
  if (!name) return call.reject(name.error()), true;
  SaveDialogOptions options;
  options.suggested_name = name->value_or("");
  if (const nlohmann::json* filters =
          call.args().contains("filters") ? &call.args()["filters"] : nullptr;
      filters != nullptr && filters->is_array()) {
    // Filter entries that are not objects, or lack a string name, are skipped. Non-string
    // extensions are dropped from an otherwise valid filter.
    for (const auto& f : *filters) {
      if (!f.is_object() || !f.value("name", nlohmann::json()).is_string()) continue;
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& e : f.value("extensions", nlohmann::json::array())) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  App app = core.app();  // a copy: the call itself moves into the task
  // The dialog blocks and refuses the main thread, so it runs in a spawned task that answers the
  // moved call later.
  app.spawn([call = std::move(call), options = std::move(options)]() mutable {
    auto chosen = call.app().save_dialog(call.window(), std::move(options));
    if (!chosen) return call.reject(chosen.error());
    // A chosen file resolves to its path string; a cancelled dialog resolves to JSON null.
    call.resolve(*chosen ? nlohmann::json((*chosen)->string()) : nlohmann::json());
  });
  return true;
}

bool notification_command(Core& core, const std::string& command, Invoke& call) {
  // Both permission queries answer "granted" without asking the system.
  if (command == "is_permission_granted") return call.resolve(true), true;
  if (command == "request_permission") return call.resolve("granted"), true;
  if (command != "notify") return false;
  auto title = call.arg<std::string>("title");
  auto body = call.arg<std::optional<std::string>>("body");
  if (!title) return call.reject(title.error()), true;
  if (!body) return call.reject(body.error()), true;
  GNotification* n = g_notification_new(title->c_str());
  if (*body) g_notification_set_body(n, (*body)->c_str());
  // Passing no identifier means the notification has no ID to replace or withdraw it by.
  g_application_send_notification(G_APPLICATION(core.gtk_app), nullptr, n);
  g_object_unref(n);
  call.resolve(nullptr);
  return true;
}

bool process_command(Core& core, const std::string& command, Invoke& call) {
  App app = core.app();
  if (command == "exit") {
    auto code = call.arg<std::optional<std::uint64_t>>("code");
    if (!code) return call.reject(code.error()), true;
    call.resolve(nullptr);
    // The code keeps only its low 8 bits, so 257 exits with 1. The call is resolved before exit is
    // requested.
    app.exit(static_cast<int>(code->value_or(0) & 0xff));
    return true;
  }
  if (command == "restart") {
    call.resolve(nullptr);
    app.restart();
    return true;
  }
  return false;
}

}  // namespace

// A plugin's own registered command takes precedence over a built-in command of the same name. The
// result is false when neither handles the command.
bool handle_plugin_command(Core& core, const Plugin& plugin, const std::string& command,
                           Invoke& call) {
  if (auto it = plugin.commands.find(command); it != plugin.commands.end()) {
    it->second(call);
    return true;
  }
  if (plugin.name == "window") return window_command(core, command, call);
  if (plugin.name == "opener") return opener_command(core, command, call);
  if (plugin.name == "dialog") return dialog_command(core, command, call);
  if (plugin.name == "notification") return notification_command(core, command, call);
  if (plugin.name == "process") return process_command(core, command, call);
  return false;
}

}  // namespace detail
}  // namespace platform::webview
