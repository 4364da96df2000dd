// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Windows: creation from a WindowConfig, the GTK and WebKit signals of a window, the Window
// handle's operations, and the window-state file.
#include <cstring>

#include "common/atomic_file.hpp"
#include "core.hpp"

namespace platform::webview {
namespace detail {
namespace {

// Per-connection data given to every signal handler. It holds a weak reference to the core and the
// window's label instead of a WindowImpl pointer, so a handler that runs after the core or the
// window has gone finds nothing rather than reaching freed memory.
struct SignalTarget {
  std::weak_ptr<Core> core;
  std::string label;
};

// Resolves the window of a signal; null when it is gone.
WindowImpl* target(gpointer data, std::shared_ptr<Core>& core) {
  // The locked core goes into the caller's out-parameter, so the core stays alive for the rest of
  // the handler. The window is then looked up again by label.
  auto* t = static_cast<SignalTarget*>(data);
  core = t->core.lock();
  return core ? core->find(t->label) : nullptr;
}

// Destroy-notify for g_signal_connect_data. Each connection owns the one SignalTarget allocated
// for it, and the target is deleted when that connection is dropped.
void free_target(gpointer data, GClosure*) { delete static_cast<SignalTarget*>(data); }

template <typename Fn>
void connect(gpointer instance, const char* signal, Fn fn, Core& core, const std::string& label) {
  // Each call allocates a fresh SignalTarget. G_CALLBACK casts away the handler's type, so Fn's
  // parameters must match the signal's signature.
  g_signal_connect_data(instance, signal, G_CALLBACK(fn),
                        new SignalTarget{core.weak_from_this(), label}, free_target,
                        static_cast<GConnectFlags>(0));
}

// Returning TRUE stops GTK from going on to destroy the window. Returning FALSE lets the close
// proceed, and also lets it proceed when the window is no longer known.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  return guarded([&]() -> gboolean {
    std::shared_ptr<Core> core;
    WindowImpl* w = target(data, core);
    if (w == nullptr) return FALSE;
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    core->emit_window_event(*w, event);
    // A listener that prevented the close leaves the window open, and its geometry is not
    // recorded.
    if (event.close_prevented()) return TRUE;
    // The geometry is read while the widget still exists. After destroy, remember_geometry finds a
    // null window and does nothing.
    core->remember_geometry(*w);
    return FALSE;
  });
}

void on_destroy(GtkWidget*, gpointer data) {
  guarded([&] {
    std::shared_ptr<Core> core;
    WindowImpl* w = target(data, core);
    if (w == nullptr) return;
    // The widgets are being destroyed, so the pointers are cleared first. Later code such as
    // remember_geometry, shows_front_end, gtk_window() and web_view() then sees null and skips its
    // GTK calls.
    w->window = nullptr;
    w->view = nullptr;
    std::string label = w->label;
    // This window is still in windows, but its widget pointer is null. Its saved entry is
    // therefore the geometry last recorded by on_delete, on_configure or hide, and it carries no
    // "decorated" key.
    core->save_window_state();
    {
      // labels is the list that deliver_to_page checks under mu. Removing the label here makes
      // later deliveries to this window fail at once.
      std::lock_guard lock(core->mu);
      std::erase(core->labels, label);
    }
    // The event is emitted while *w is still valid. The erase on the next line frees it, so w must
    // not be used after that.
    WindowEvent event(WindowEvent::Kind::Destroyed);
    core->emit_window_event(*w, event);
    std::erase_if(core->windows, [&](const auto& p) { return p.get() == w; });
    // The exit check is deferred to the main loop. The idle callback runs only after this destroy
    // signal has finished.
    if (core->windows.empty() && !core->exiting) {
      // After the destroy signal has run: the last window closing asks to end, as a system
      // request without a status.
      std::weak_ptr<Core> weak = core;
      // The idle source owns a heap copy of the weak pointer, which its destroy-notify deletes.
      // The callback checks again that windows is still empty, because a window may have been
      // created in the meantime.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer d) -> gboolean {
            guarded([&] {
              auto* wk = static_cast<std::weak_ptr<Core>*>(d);
              if (auto c = wk->lock(); c && c->windows.empty()) c->request_exit(std::nullopt);
            });
            // G_SOURCE_REMOVE makes the callback run once.
            return G_SOURCE_REMOVE;
          },
          new std::weak_ptr<Core>(weak),
          [](gpointer d) { delete static_cast<std::weak_ptr<Core>*>(d); });
    }
  });
}

// notify::is-active fires both when the window gains focus and when it loses it. The event carries
// the state read at that moment.
void on_active(GObject*, GParamSpec*, gpointer data) {
  guarded([&] {
    std::shared_ptr<Core> core;
    WindowImpl* w = target(data, core);
    if (w == nullptr || w->window == nullptr) return;
    WindowEvent event(WindowEvent::Kind::Focused, gtk_window_is_active(GTK_WINDOW(w->window)));
    core->emit_window_event(*w, event);
  });
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  guarded([&] {
    std::shared_ptr<Core> core;
    WindowImpl* w = target(data, core);
    if (w == nullptr || w->window == nullptr) return;
    // Old values are compared with those remember_geometry stores. Because it does nothing while
    // maximized or fullscreen, and reads position only while visible, no Moved or Resized event is
    // sent in those states.
    int old_x = w->x, old_y = w->y, old_w = w->width, old_h = w->height;
    core->remember_geometry(*w);
    if (old_x != w->x || old_y != w->y) {
      WindowEvent moved(WindowEvent::Kind::Moved);
      core->emit_window_event(*w, moved);
    }
    if (old_w != w->width || old_h != w->height) {
      WindowEvent resized(WindowEvent::Kind::Resized);
      core->emit_window_event(*w, resized);
    }
  });
  // FALSE lets GTK continue its own handling of the configure event.
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  guarded([&] {
    std::shared_ptr<Core> core;
    WindowImpl* w = target(data, core);
    if (w == nullptr) return;
    // These flags are what remember_geometry and save_window_state consult, and is_minimized
    // returns the minimized flag as stored here.
    w->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    w->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // TRUE means this handler has made the decision; FALSE leaves it to WebKit.
  return guarded([&]() -> gboolean {
    std::shared_ptr<Core> core;
    WindowImpl* w = target(data, core);
    if (w == nullptr) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Only navigation and new-window decisions reach the cast below, and the cast is valid only
    // for those two types.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own handling
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    Navigation nav;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    nav.url = uri != nullptr ? uri : "";
    nav.user_gesture = webkit_navigation_action_is_user_gesture(action);
    nav.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    Window handle(core, w->label);
    // Plugins are asked in order. The first one that answers false blocks the navigation, and the
    // ones after it are not consulted.
    for (const Plugin& p : core->plugins) {
      if (p.on_navigation && !p.on_navigation(handle, nav)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // New-window requests are refused even when every plugin accepts them.
    if (nav.new_window) {
      // Pages open windows through plugin:window|create, never by themselves.
      log()->info("not opening a new window for {}", nav.url);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  });
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  guarded([&] {
    std::shared_ptr<Core> core;
    WindowImpl* w = target(data, core);
    // Any reason other than a crash is reported as running out of memory. A window that is already
    // gone is logged as "?".
    log()->error("the page process of window {} ended ({})", w != nullptr ? w->label : "?",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  });
}

GdkRGBA parse_colour(const std::string& text) {
  // Starts as opaque black. Text that gdk_rgba_parse rejects, for example "not-a-colour", yields
  // opaque white instead.
  GdkRGBA c{0, 0, 0, 1};
  if (!gdk_rgba_parse(&c, text.c_str())) c = GdkRGBA{1, 1, 1, 1};
  return c;
}

}  // namespace

std::string url_origin(std::string_view url) {
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return "";
  std::string out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    out = std::string(scheme) + "://" + host;
    if (g_uri_get_port(uri) >= 0) out += ":" + std::to_string(g_uri_get_port(uri));
  }
  g_uri_unref(uri);
  return out;
}

std::string resolve_url(const std::string& base, const std::string& url) {
  GUnique<char> resolved(
      g_uri_resolve_relative(base.c_str(), url.c_str(), G_URI_FLAGS_NONE, nullptr));
  return resolved ? std::string(resolved.get()) : url;
}

bool Core::shows_front_end(const WindowImpl& w) const {
  const char* uri = w.view != nullptr ? webkit_web_view_get_uri(w.view) : nullptr;
  const std::string origin = url_origin(uri != nullptr ? uri : "");
  // Only an exact string match with one of page_origins counts, including scheme and explicit
  // port.
  return std::find(page_origins.begin(), page_origins.end(), origin) != page_origins.end();
}

// SECURITY: events and channel messages carry what the application tells its own page (menu
// choices, flush requests, download progress). A foreign page shown in a window could define
// the receiving function, so they are evaluated only while the window shows the front end, and
// the script checks the page's own (unforgeable) location once more.
common::Status Core::deliver_to_page(const std::string& label, const std::string& call) {
  std::string guard;
  for (const std::string& origin : page_origins) {
    // For origins A and B this builds o!=="A"&&o!=="B", so the script returns early unless the
    // page's origin equals one of them. JSON dumping quotes and escapes each origin as a
    // JavaScript string literal.
    guard += (guard.empty() ? "" : "&&") + std::string("o!==") + nlohmann::json(origin).dump();
  }
  if (guard.empty()) return {};  // no front end: no page may receive anything
  // call is expected to use the local ipc variable. It runs only when the page defines
  // window.__PLOVIK_IPC__.
  std::string script = "(function(){var o=window.location.origin;if(" + guard +
                       ")return;var ipc=window.__PLOVIK_IPC__;if(ipc)" + call + ";})()";
  {
    // The label is checked under mu so the caller gets an error at once. The window may still go
    // before the posted work runs, so the check is repeated there.
    std::lock_guard lock(mu);
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
      return common::fail("no window labelled " + label);
    }
  }
  post([core = shared_from_this(), label, script = std::move(script)] {
    WindowImpl* w = core->find(label);
    // This is checked again when the script is about to run, because the page may have navigated
    // to another origin since the call was queued.
    if (w == nullptr || w->view == nullptr || !core->shows_front_end(*w)) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
  // Success means the script was queued, not that the page ran it.
  return {};
}

void Core::remember_geometry(WindowImpl& w) {
  // Maximized and fullscreen sizes are not recorded, so the stored size stays the normal size to
  // restore.
  if (w.window == nullptr || w.maximized || w.fullscreen) return;
  GtkWindow* win = GTK_WINDOW(w.window);
  // The position is read only while the window is visible. have_position marks that x and y hold a
  // real position.
  if (gtk_widget_get_visible(w.window)) {
    gtk_window_get_position(win, &w.x, &w.y);
    w.have_position = true;
  }
  gtk_window_get_size(win, &w.width, &w.height);
}

void Core::save_window_state() {
  const WindowStateOptions* options = window_state();
  if (options == nullptr) return;
  // Entries are merged into saved_geometry. Windows closed earlier keep their last entries, and
  // the whole map is written as one file.
  for (auto& w : windows) {
    if (std::find(options->skip_labels.begin(), options->skip_labels.end(), w->label) !=
        options->skip_labels.end()) {
      continue;
    }
    remember_geometry(*w);
    nlohmann::json entry = {{"width", w->width},
                            {"height", w->height},
                            {"maximized", w->maximized},
                            {"fullscreen", w->fullscreen}};
    if (w->window != nullptr)
      entry["decorated"] = bool(gtk_window_get_decorated(GTK_WINDOW(w->window)));
    if (w->have_position) {
      entry["x"] = w->x;
      entry["y"] = w->y;
    }
    saved_geometry[w->label] = std::move(entry);
  }
  // Without a config directory nothing is written, though saved_geometry has already been updated
  // in memory. A failure to create the directory is ignored, and a failure to write is only
  // logged.
  auto dir = Paths(config.identifier).app_config_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (auto ok = common::write_file_atomic(*dir / "window-state.json", saved_geometry.dump()); !ok) {
    log()->warn("could not save the window state: {}", ok.error());
  }
}

void apply_window_state(Core& core, WindowImpl& w) {
  const WindowStateOptions* options = core.window_state();
  if (options == nullptr) return;
  if (std::find(options->skip_labels.begin(), options->skip_labels.end(), w.label) !=
      options->skip_labels.end()) {
    return;
  }
  auto it = core.saved_geometry.find(w.label);
  // A missing entry, or one that is not an object, leaves the window as WindowConfig set it.
  if (it == core.saved_geometry.end() || !it->is_object()) return;
  const nlohmann::json& s = *it;
  GtkWindow* win = GTK_WINDOW(w.window);
  auto number = [&](const char* key) -> std::optional<int> {
    auto v = s.find(key);
    // Only integer JSON values count. A value such as 800.5 or "800" is ignored, as is a missing
    // key.
    if (v == s.end() || !v->is_number_integer()) return std::nullopt;
    return v->get<int>();
  };
  auto flag = [&](const char* key) {
    auto v = s.find(key);
    return v != s.end() && v->is_boolean() && v->get<bool>();
  };
  if (auto width = number("width"), height = number("height");
      width && height && *width > 0 && *height > 0) {
    gtk_window_set_default_size(win, *width, *height);
  }
  // Both coordinates must be present. The stored values also become the window's remembered
  // position.
  if (auto x = number("x"), y = number("y"); x && y) {
    gtk_window_move(win, *x, *y);
    w.x = *x;
    w.y = *y;
    w.have_position = true;
  }
  // A stored decoration flag overrides the decorations setting from WindowConfig.
  if (s.contains("decorated") && s["decorated"].is_boolean()) {
    gtk_window_set_decorated(win, s["decorated"].get<bool>());
  }
  if (flag("maximized")) gtk_window_maximize(win);
  if (flag("fullscreen")) gtk_window_fullscreen(win);
}

common::Result<WindowImpl*> Core::create_window(WindowConfig wc) {
  // Empty and duplicate labels are rejected before any widget is created.
  if (wc.label.empty()) return common::fail("a window needs a label");
  if (find(wc.label) != nullptr) return common::fail("a window labelled " + wc.label + " exists");
  auto w = std::make_unique<WindowImpl>();
  w->label = wc.label;
  w->permitted = label_permitted(wc.label);
  w->window = gtk_application_window_new(gtk_app);
  GtkWindow* win = GTK_WINDOW(w->window);
  // The menu bar belongs to the page windows, not to helper windows such as a launch window.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w->window), w->permitted);
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, wc.width, wc.height);
  w->width = wc.width;
  w->height = wc.height;
  // A side that is absent passes -1, which GTK treats as unset. For example, min_width 400 alone
  // requests (400, -1).
  if (wc.min_width || wc.min_height) {
    gtk_widget_set_size_request(w->window, wc.min_width.value_or(-1), wc.min_height.value_or(-1));
  }
  gtk_window_set_resizable(win, wc.resizable);
  gtk_window_set_decorated(win, wc.decorations);
  // An explicit position needs both x and y. Centring applies only when no full position is given.
  if (wc.x && wc.y) {
    gtk_window_move(win, *wc.x, *wc.y);
    w->x = *wc.x;
    w->y = *wc.y;
    w->have_position = true;
  } else if (wc.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (wc.maximized) gtk_window_maximize(win);

  // Each window gets its own user-content manager, while all windows share web_context.
  w->content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                         "user-content-manager", w->content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  // Pages cannot open windows by script. New-window navigations are refused in on_decide_policy as
  // well.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (wc.background_color) {
    GdkRGBA colour = parse_colour(*wc.background_color);
    webkit_web_view_set_background_color(w->view, &colour);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + *wc.background_color + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  install_bridge(*this, *w);

  connect(w->window, "delete-event", on_delete, *this, w->label);
  connect(w->window, "destroy", on_destroy, *this, w->label);
  connect(w->window, "notify::is-active", on_active, *this, w->label);
  connect(w->window, "configure-event", on_configure, *this, w->label);
  connect(w->window, "window-state-event", on_window_state, *this, w->label);
  connect(w->view, "decide-policy", on_decide_policy, *this, w->label);
  connect(w->view, "web-process-terminated", on_web_process_terminated, *this, w->label);

  // Saved state is applied after the WindowConfig values, so saved size, position, decoration and
  // maximized or fullscreen state take precedence over them.
  apply_window_state(*this, *w);
  // windows takes ownership of the WindowImpl until on_destroy erases it. raw stays valid until
  // then.
  WindowImpl* raw = w.get();
  windows.push_back(std::move(w));
  {
    std::lock_guard lock(mu);
    labels.push_back(raw->label);
  }
  raw->config = wc;
  gtk_widget_show(GTK_WIDGET(raw->view));
  // An empty url loads nothing. Any other url is resolved against the front end, so relative paths
  // work.
  if (!wc.url.empty()) {
    webkit_web_view_load_uri(raw->view, resolve_url(config.front_end, wc.url).c_str());
  }
  // While kept_hidden is set, the window is created but not shown. focus chooses
  // gtk_window_present, which shows and raises the window, over a plain show.
  if (wc.visible && !kept_hidden.load()) {
    if (wc.focus) {
      gtk_window_present(win);
    } else {
      gtk_widget_show(raw->window);
    }
  }
  return raw;
}

}  // namespace detail

using detail::WindowImpl;

// The handle stores only the core and the label. Each operation looks the window up by label
// through with_window at the time of the call.
Window::Window(std::shared_ptr<detail::Core> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

App Window::app() const { return App(core_); }

namespace {

common::Status window_op(const std::shared_ptr<detail::Core>& core, const std::string& label,
                         std::function<void(WindowImpl&)> fn) {
  // The bool result only satisfies with_window's Result type. A failure is converted into a
  // Status.
  auto r = detail::with_window<bool>(core, label, [&](WindowImpl& w) -> common::Result<bool> {
    fn(w);
    return true;
  });
  if (!r) return common::fail(r.error());
  return {};
}

template <typename T>
common::Result<T> window_read(const std::shared_ptr<detail::Core>& core, const std::string& label,
                              std::function<T(WindowImpl&)> fn) {
  return detail::with_window<T>(core, label,
                                [&](WindowImpl& w) -> common::Result<T> { return fn(w); });
}

}  // namespace

common::Status Window::show() const {
  return window_op(core_, label_, [core = core_](WindowImpl& w) {
    // While kept_hidden is set, show does nothing and still reports success. set_focus and
    // unminimize behave the same way.
    if (!core->kept_hidden.load()) gtk_widget_show(w.window);
  });
}

common::Status Window::hide() const {
  return window_op(core_, label_, [core = core_](WindowImpl& w) {
    // Geometry is recorded before hiding, because remember_geometry reads the position only while
    // the window is visible.
    core->remember_geometry(w);
    gtk_widget_hide(w.window);
  });
}

common::Status Window::close() const {
  // close goes through delete-event, so a CloseRequested listener can prevent it. destroy below
  // skips that step and goes straight to on_destroy.
  return window_op(core_, label_, [](WindowImpl& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

common::Status Window::destroy() const {
  return window_op(core_, label_, [](WindowImpl& w) { gtk_widget_destroy(w.window); });
}

common::Status Window::set_focus() const {
  return window_op(core_, label_, [core = core_](WindowImpl& w) {
    if (!core->kept_hidden.load()) gtk_window_present(GTK_WINDOW(w.window));
  });
}

common::Status Window::minimize() const {
  return window_op(core_, label_, [](WindowImpl& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}

common::Status Window::unminimize() const {
  return window_op(core_, label_,
                   [core = core_](WindowImpl& w) {
                     if (!core->kept_hidden.load()) gtk_window_deiconify(GTK_WINDOW(w.window));
                   });
}

common::Status Window::maximize() const {
  return window_op(core_, label_, [](WindowImpl& w) { gtk_window_maximize(GTK_WINDOW(w.window)); });
}

common::Status Window::unmaximize() const {
  return window_op(core_, label_,
                   [](WindowImpl& w) { gtk_window_unmaximize(GTK_WINDOW(w.window)); });
}

common::Status Window::set_title(std::string title) const {
  return window_op(core_, label_, [&](WindowImpl& w) {
    gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
  });
}

common::Status Window::set_position(Position p) const {
  return window_op(core_, label_,
                   [&](WindowImpl& w) { gtk_window_move(GTK_WINDOW(w.window), p.x, p.y); });
}

common::Status Window::set_size(Size s) const {
  return window_op(core_, label_, [&](WindowImpl& w) {
    gtk_window_resize(GTK_WINDOW(w.window), s.width, s.height);
  });
}

common::Result<bool> Window::is_visible() const {
  return window_read<bool>(core_, label_,
                           [](WindowImpl& w) { return bool(gtk_widget_get_visible(w.window)); });
}

common::Result<bool> Window::is_focused() const {
  return window_read<bool>(core_, label_, [](WindowImpl& w) {
    return bool(gtk_window_is_active(GTK_WINDOW(w.window)));
  });
}

common::Result<bool> Window::is_minimized() const {
  // This reads the flag last set by on_window_state rather than asking GTK.
  return window_read<bool>(core_, label_, [](WindowImpl& w) { return w.minimized; });
}

common::Result<bool> Window::is_maximized() const {
  return window_read<bool>(core_, label_, [](WindowImpl& w) {
    return bool(gtk_window_is_maximized(GTK_WINDOW(w.window)));
  });
}

common::Result<double> Window::scale_factor() const {
  return window_read<double>(core_, label_, [](WindowImpl& w) {
    // GTK reports an integer scale factor, so the result is always a whole number.
    return static_cast<double>(gtk_widget_get_scale_factor(w.window));
  });
}

common::Result<Position> Window::outer_position() const {
  return window_read<Position>(core_, label_, [](WindowImpl& w) {
    Position p;
    gtk_window_get_position(GTK_WINDOW(w.window), &p.x, &p.y);
    return p;
  });
}

common::Result<Size> Window::inner_size() const {
  return window_read<Size>(core_, label_, [](WindowImpl& w) {
    Size s;
    gtk_window_get_size(GTK_WINDOW(w.window), &s.width, &s.height);
    return s;
  });
}

common::Status Window::navigate(std::string url) const {
  return window_op(core_, label_, [&, core = core_](WindowImpl& w) {
    // Relative URLs are resolved against the front end, as in create_window.
    webkit_web_view_load_uri(w.view, detail::resolve_url(core->config.front_end, url).c_str());
  });
}

common::Result<std::string> Window::url() const {
  return window_read<std::string>(core_, label_, [](WindowImpl& w) {
    const char* uri = webkit_web_view_get_uri(w.view);
    return std::string(uri != nullptr ? uri : "");
  });
}

common::Status Window::eval(std::string script) const {
  auto core = core_;
  std::string label = label_;
  // Unlike emit, eval has no origin check: the script runs in whatever page the window shows. It
  // only checks that the window exists now.
  if (!app().get_window(label)) return common::fail("no window labelled " + label);
  core->post([core, label, script = std::move(script)] {
    WindowImpl* w = core->find(label);
    // A window destroyed before the posted work runs drops the script without an error.
    if (w == nullptr || w->view == nullptr) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
  return {};
}

common::Status Window::emit(std::string_view event, const nlohmann::json& payload) const {
  // This builds ipc.event("name",payload) for deliver_to_page's wrapper. The event name is
  // JSON-quoted, and the payload is dumped compactly with invalid UTF-8 replaced rather than
  // throwing.
  return core_->deliver_to_page(
      label_, "ipc.event(" + nlohmann::json(std::string(event)).dump() + "," +
                  payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")");
}

GtkWindow* Window::gtk_window() const {
  // These accessors bypass with_window. They return null once the window or its widgets are gone.
  WindowImpl* w = core_->find(label_);
  return w != nullptr && w->window != nullptr ? GTK_WINDOW(w->window) : nullptr;
}

WebKitWebView* Window::web_view() const {
  WindowImpl* w = core_->find(label_);
  return w != nullptr ? w->view : nullptr;
}

}  // namespace platform::webview
