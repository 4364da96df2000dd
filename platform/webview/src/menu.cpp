// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The menu bar on GMenu and GSimpleAction: an item is the application action "menu.{id}", a
// separator starts a new section, and changes to an installed item reach GTK on the main
// thread. A GMenu item cannot change its label in place, so a relabel replaces it at its index.
#include <cctype>

#include "core.hpp"

namespace platform::webview {
namespace detail {

// Shared through a shared_ptr by a MenuItem and its copies. The setters write the wanted values
// from any thread, and once the item is installed its fields let the main thread apply those
// values to GTK.
struct MenuItemState {
  std::string id;
  std::mutex mu;  // guards the three wanted values below
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  // main, once installed
  std::weak_ptr<Core> core;
  std::string action;  // without "app."
  GRef<GSimpleAction> gaction;
  GRef<GMenu> section;
  // The item's position within section; apply_text removes the item and inserts it again at this
  // index.
  int index = -1;
};

// A per-install record held by the core. actions lists every name added through add_action, so the
// next install_menu can remove them from the application.
struct MenuBinding {
  GRef<GMenu> bar;
  std::vector<std::string> actions;  // installed action names, removed on replacement
};

namespace {

// Uses GIO's own rule for action names. An id that breaks it, such as one with a space, makes fill
// fall back to a numbered name.
bool valid_action_name(const std::string& name) { return g_action_name_is_valid(name.c_str()); }

void apply_text(MenuItemState& s) {
  // Before installation there is nothing to do: fill appends the stored text itself. The text is
  // copied under the lock so no GTK call runs while mu is held.
  if (!s.section) return;
  std::string text;
  {
    std::lock_guard lock(s.mu);
    text = s.text;
  }
  std::string detailed = "app." + s.action;
  GMenuItem* item = g_menu_item_new(text.c_str(), detailed.c_str());
  // The new item uses the same action name, so the enabled state and accelerator attached to the
  // action stay as they were.
  g_menu_remove(s.section.get(), s.index);
  g_menu_insert_item(s.section.get(), s.index, item);
  g_object_unref(item);
}

void apply_enabled(MenuItemState& s) {
  if (!s.gaction) return;
  bool enabled;
  {
    std::lock_guard lock(s.mu);
    enabled = s.enabled;
  }
  g_simple_action_set_enabled(s.gaction.get(), enabled);
}

void apply_accelerator(Core& core, MenuItemState& s) {
  std::optional<std::string> accel;
  {
    std::lock_guard lock(s.mu);
    accel = s.accelerator;
  }
  std::string detailed = "app." + s.action;
  std::string gtk;
  // With no accelerator, or one that converts to nothing, gtk stays empty. The list then starts
  // with null, which clears any accelerator on the action.
  if (accel) gtk = gtk_accelerator(*accel).value_or("");
  const char* list[] = {gtk.empty() ? nullptr : gtk.c_str(), nullptr};
  gtk_application_set_accels_for_action(core.gtk_app, detailed.c_str(), list);
}

// Runs `fn` on the main thread when the item is installed; otherwise the wanted value is used
// at installation.
common::Status update(const std::shared_ptr<MenuItemState>& s,
                      std::function<void(Core&, MenuItemState&)> fn) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(s->mu);
    core = s->core.lock();
  }
  // Not installed: the setter has already stored the wanted value, and fill reads it at
  // installation, so success is returned.
  if (!core) return {};
  // The lambda holds both s and core, which keeps them alive until the main thread runs fn.
  core->post([s, core, fn = std::move(fn)] { fn(*core, *s); });
  return {};
}

WebKitWebView* active_view(Core& core) {
  // Matches the application's active window against the core's windows. It returns null when no
  // window is active or the active one is not among them.
  GtkWindow* active = gtk_application_get_active_window(core.gtk_app);
  for (auto& w : core.windows) {
    if (GTK_WINDOW(w->window) == active) return w->view;
  }
  return nullptr;
}

GtkWindow* active_window(Core& core) { return gtk_application_get_active_window(core.gtk_app); }

struct StandardAction {
  const char* name;
  const char* label;
  const char* accel;
};

// The "std." prefix keeps these names apart from the "menu." names of items. Standard values
// without a case give nullopt, and fill skips them.
std::optional<StandardAction> standard_action(Standard kind) {
  switch (kind) {
    case Standard::About:
      return StandardAction{"std.about", "About", nullptr};
    case Standard::Quit:
      return StandardAction{"std.quit", "Quit", nullptr};
    case Standard::Undo:
      return StandardAction{"std.undo", "Undo", "<Primary>z"};
    case Standard::Redo:
      return StandardAction{"std.redo", "Redo", "<Primary><Shift>z"};
    case Standard::Cut:
      return StandardAction{"std.cut", "Cut", "<Primary>x"};
    case Standard::Copy:
      return StandardAction{"std.copy", "Copy", "<Primary>c"};
    case Standard::Paste:
      return StandardAction{"std.paste", "Paste", "<Primary>v"};
    case Standard::SelectAll:
      return StandardAction{"std.select-all", "Select All", "<Primary>a"};
    case Standard::Minimize:
      return StandardAction{"std.minimize", "Minimize", nullptr};
    case Standard::Maximize:
      return StandardAction{"std.maximize", "Zoom", nullptr};
    case Standard::Fullscreen:
      return StandardAction{"std.fullscreen", "Full Screen", "F11"};
    case Standard::CloseWindow:
      return StandardAction{"std.close", "Close Window", nullptr};
    default:
      return std::nullopt;  // no counterpart here: left out
  }
}

void run_standard(Core& core, const std::string& name) {
  // Text fields of the page do not see these keys once they are application accelerators, so
  // the editing actions go to the focused page explicitly.
  if (name == "std.cut" || name == "std.copy" || name == "std.paste" || name == "std.select-all" ||
      name == "std.undo" || name == "std.redo") {
    // These commands need a page, so nothing happens when the active window has no web view of the
    // core.
    WebKitWebView* view = active_view(core);
    if (view == nullptr) return;
    const char* command = name == "std.cut"     ? WEBKIT_EDITING_COMMAND_CUT
                          : name == "std.copy"  ? WEBKIT_EDITING_COMMAND_COPY
                          : name == "std.paste" ? WEBKIT_EDITING_COMMAND_PASTE
                          : name == "std.undo"  ? WEBKIT_EDITING_COMMAND_UNDO
                          : name == "std.redo"  ? WEBKIT_EDITING_COMMAND_REDO
                                                : WEBKIT_EDITING_COMMAND_SELECT_ALL;
    webkit_web_view_execute_editing_command(view, command);
    return;
  }
  // About and Quit work without a window; the window actions below stop when none is active.
  GtkWindow* win = active_window(core);
  if (name == "std.about") {
    gtk_show_about_dialog(win, "program-name", core.config.product_name.c_str(), "version",
                          core.config.version.c_str(), nullptr);
  } else if (name == "std.quit") {
    core.request_exit(std::nullopt);
  } else if (win == nullptr) {
    return;
  } else if (name == "std.minimize") {
    gtk_window_iconify(win);
  } else if (name == "std.maximize") {
    // Maximize acts as a toggle on the active window's current state.
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (name == "std.fullscreen") {
    // The fullscreen state is read from the GdkWindow. A window not yet realized has none and is
    // made fullscreen.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
    if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
      gtk_window_unfullscreen(win);
    } else {
      gtk_window_fullscreen(win);
    }
  } else if (name == "std.close") {
    gtk_window_close(win);
  }
}

// Owned by one action's activate signal connection and deleted by that connection's destroy
// notify.
struct ActionTarget {
  std::weak_ptr<Core> core;
  std::string id;        // menu item id, empty for standard items
  std::string standard;  // standard action name
};

void on_activate(GSimpleAction*, GVariant*, gpointer data) {
  guarded([&] {
    auto* t = static_cast<ActionTarget*>(data);
    // The core is held weakly, so an action that fires after the core is gone does nothing.
    auto core = t->core.lock();
    if (!core) return;
    // Standard actions run here. Item actions go to the application's menu_event callback with the
    // item id, but only if that callback is set.
    if (!t->standard.empty()) {
      run_standard(*core, t->standard);
      return;
    }
    if (core->menu_event) {
      App app = core->app();
      core->menu_event(app, t->id);
    }
  });
}

// Needs core.menu to exist; install_menu creates it before calling fill. The returned action still
// carries the reference from g_simple_action_new, which the caller adopts or releases, while the
// action map holds its own.
GSimpleAction* add_action(Core& core, const std::string& name, ActionTarget target) {
  GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
  g_signal_connect_data(
      action, "activate", G_CALLBACK(on_activate), new ActionTarget(std::move(target)),
      [](gpointer d, GClosure*) { delete static_cast<ActionTarget*>(d); },
      static_cast<GConnectFlags>(0));
  g_action_map_add_action(G_ACTION_MAP(core.gtk_app), G_ACTION(action));
  core.menu->actions.push_back(name);
  return action;
}

// Builds one menu level. Entries go into the current section, a separator closes it, and submenus
// recurse with the same serial, so fallback names stay distinct across the whole bar.
void fill(Core& core, GMenu* menu, const std::vector<MenuEntry>& entries, int& serial) {
  GMenu* section = g_menu_new();
  auto close_section = [&] {
    // Empty sections are dropped, so a leading separator, or two separators in a row, add nothing.
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    }
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const MenuEntry& entry : entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry.value)) {
      auto s = item->state();
      std::string name = "menu." + s->id;
      // Falls back when the name is invalid or already registered, for example by a second item
      // with the same id. serial counts every item, so a rejected name on the third item overall
      // becomes "menu-item-2".
      if (!valid_action_name(name) ||
          g_action_map_lookup_action(G_ACTION_MAP(core.gtk_app), name.c_str())) {
        name = "menu-item-" + std::to_string(serial);
      }
      ++serial;
      GSimpleAction* action = add_action(core, name, {core.weak_from_this(), s->id, ""});
      {
        std::lock_guard lock(s->mu);
        s->core = core.weak_from_this();
        s->action = name;
        s->gaction = GRef<GSimpleAction>::adopt(action);
        s->section = GRef<GMenu>::borrow(section);
        // Read before the append, so it is the index the item is about to get: with two items
        // already in the section it is 2.
        s->index = g_menu_model_get_n_items(G_MENU_MODEL(section));
      }
      std::string text, detailed = "app." + name;
      {
        std::lock_guard lock(s->mu);
        text = s->text;
      }
      g_menu_append(section, text.c_str(), detailed.c_str());
      // Now that the action exists, applies the stored enabled state and accelerator to it.
      apply_enabled(*s);
      apply_accelerator(core, *s);
    } else if (const auto* kind = std::get_if<Standard>(&entry.value)) {
      if (*kind == Standard::Separator) {
        close_section();
        continue;
      }
      auto std_action = standard_action(*kind);
      if (!std_action) continue;
      std::string name = std_action->name;
      // A standard action is registered once per install. A repeated entry only adds another menu
      // item for the same action, and the default accelerator is set only at first registration.
      if (!g_action_map_lookup_action(G_ACTION_MAP(core.gtk_app), name.c_str())) {
        // The action map holds its own reference, so the one returned by add_action is released.
        g_object_unref(add_action(core, name, {core.weak_from_this(), "", name}));
        if (std_action->accel != nullptr) {
          const char* list[] = {std_action->accel, nullptr};
          gtk_application_set_accels_for_action(core.gtk_app, ("app." + name).c_str(), list);
        }
      }
      // About and Quit carry the product name: "About " or "Quit " followed by
      // config.product_name.
      std::string label = *kind == Standard::About  ? "About " + core.config.product_name
                          : *kind == Standard::Quit ? "Quit " + core.config.product_name
                                                    : std::string(std_action->label);
      g_menu_append(section, label.c_str(), ("app." + name).c_str());
    } else if (const auto* sub = std::get_if<Submenu>(&entry.value)) {
      GMenu* child = g_menu_new();
      // The child is filled completely, appended to the current section, and then the local
      // reference is released.
      fill(core, child, sub->entries, serial);
      g_menu_append_submenu(section, sub->title.c_str(), G_MENU_MODEL(child));
      g_object_unref(child);
    }
  }
  // Appends the last open section. close_section leaves a new, empty section behind, which is
  // released next.
  close_section();
  g_object_unref(section);
}

}  // namespace

void install_menu(Core& core, const Menu& menu) {
  // Removing the previous install's actions first frees their names, so the same ids get "menu."
  // names again rather than fallback names.
  if (core.menu) {
    for (const std::string& name : core.menu->actions) {
      g_action_map_remove_action(G_ACTION_MAP(core.gtk_app), name.c_str());
    }
  }
  core.menu = std::make_shared<MenuBinding>();
  // An empty menu clears the menubar, and the new binding stays empty.
  if (menu.submenus().empty()) {
    gtk_application_set_menubar(core.gtk_app, nullptr);
    return;
  }
  core.menu->bar = GRef<GMenu>::adopt(g_menu_new());
  // serial restarts at 0 for each install, so fallback names begin at "menu-item-0".
  int serial = 0;
  for (const Submenu& sub : menu.submenus()) {
    GMenu* child = g_menu_new();
    fill(core, child, sub.entries, serial);
    g_menu_append_submenu(core.menu->bar.get(), sub.title.c_str(), G_MENU_MODEL(child));
    g_object_unref(child);
  }
  gtk_application_set_menubar(core.gtk_app, G_MENU_MODEL(core.menu->bar.get()));
}

}  // namespace detail

common::Result<std::string> gtk_accelerator(std::string_view accelerator) {
  // The key follows the last "+", except in "...++", which names the plus key.
  std::string_view mods = accelerator;
  std::string k;
  // "Ctrl++" gives key "+" and modifiers "Ctrl". "CmdOrCtrl+Shift+S" splits at its last "+" into
  // key "S" and modifiers "CmdOrCtrl+Shift".
  if (mods.ends_with("++")) {
    k = "+";
    mods.remove_suffix(2);
  } else {
    std::size_t at = mods.rfind('+');
    k = std::string(at == std::string_view::npos ? mods : mods.substr(at + 1));
    mods = at == std::string_view::npos ? std::string_view() : mods.substr(0, at);
  }
  // A lone "+" or a trailing single "+", as in "Ctrl+", leaves no key, so it fails.
  if (k.empty()) return common::fail("unreadable accelerator \"" + std::string(accelerator) + "\"");
  std::string out;
  while (!mods.empty()) {
    std::size_t at = mods.find('+');
    std::string m(mods.substr(0, at));
    mods = at == std::string_view::npos ? std::string_view() : mods.substr(at + 1);
    // Modifiers are case-insensitive, and each one adds its GTK tag in the given order:
    // "CmdOrCtrl+Shift" gives "<Primary><Shift>".
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" ||
        m == "cmd" || m == "command") {
      out += "<Primary>";
    } else if (m == "shift") {
      out += "<Shift>";
    } else if (m == "alt" || m == "option") {
      out += "<Alt>";
    } else if (m == "super" || m == "meta") {
      out += "<Super>";
    } else {
      return common::fail("unknown modifier \"" + m + "\" in \"" + std::string(accelerator) + "\"");
    }
  }
  static const std::pair<const char*, const char*> kNames[] = {{",", "comma"},
                                                               {".", "period"},
                                                               {";", "semicolon"},
                                                               {"'", "apostrophe"},
                                                               {"/", "slash"},
                                                               {"\\", "backslash"},
                                                               {"-", "minus"},
                                                               {"=", "equal"},
                                                               {"+", "plus"},
                                                               {"[", "bracketleft"},
                                                               {"]", "bracketright"},
                                                               {"`", "grave"},
                                                               {"comma", "comma"},
                                                               {"period", "period"},
                                                               {"plus", "plus"},
                                                               {"minus", "minus"},
                                                               {"space", "space"},
                                                               {"tab", "Tab"},
                                                               {"enter", "Return"},
                                                               {"return", "Return"},
                                                               {"escape", "Escape"},
                                                               {"esc", "Escape"},
                                                               {"backspace", "BackSpace"},
                                                               {"delete", "Delete"},
                                                               {"up", "Up"},
                                                               {"down", "Down"},
                                                               {"left", "Left"},
                                                               {"right", "Right"},
                                                               {"home", "Home"},
                                                               {"end", "End"},
                                                               {"pageup", "Page_Up"},
                                                               {"pagedown", "Page_Down"}};
  std::string lower = k;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string name;
  // A single letter or digit is lower-cased, so "S" becomes "s" and "CmdOrCtrl+Shift+S" yields
  // "<Primary><Shift>s".
  if (k.size() == 1 && std::isalnum(static_cast<unsigned char>(k[0]))) {
    name = lower;
  } else if (lower.size() >= 2 && lower[0] == 'f' &&
             lower.find_first_not_of("0123456789", 1) == std::string::npos) {
    int n = std::stoi(lower.substr(1));
    // Function keys run from F1 to F24: "f5" and "F05" both become "F5", while "F25" keeps name
    // empty and fails below.
    if (n >= 1 && n <= 24) name = "F" + std::to_string(n);
  } else {
    // Looks up the lower-cased key, so "Enter" and "RETURN" both give "Return", and "Ctrl++" ends
    // as "<Primary>plus".
    for (const auto& [from, to] : kNames) {
      if (lower == from) name = to;
    }
  }
  if (name.empty()) {
    return common::fail("unknown key \"" + k + "\" in \"" + std::string(accelerator) + "\"");
  }
  return out + name;
}

common::Result<MenuItem> MenuItem::create(std::string id, std::string text, bool enabled,
                                          std::optional<std::string> accelerator) {
  // Checks everything before any state exists, so install and the setters can assume a non-empty
  // id, UTF-8 text and a convertible accelerator.
  if (id.empty()) return common::fail("a menu item needs an id");
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return common::fail("menu item " + id + ": its text is not UTF-8");
  }
  if (accelerator) {
    auto checked = gtk_accelerator(*accelerator);
    if (!checked) return common::fail("menu item " + id + ": " + checked.error());
  }
  auto s = std::make_shared<detail::MenuItemState>();
  s->id = std::move(id);
  s->text = std::move(text);
  s->enabled = enabled;
  s->accelerator = std::move(accelerator);
  return MenuItem(std::move(s));
}

const std::string& MenuItem::id() const { return state_->id; }

std::string MenuItem::text() const {
  // Reads under mu because setters may write from other threads.
  std::lock_guard lock(state_->mu);
  return state_->text;
}

bool MenuItem::is_enabled() const {
  std::lock_guard lock(state_->mu);
  return state_->enabled;
}

std::optional<std::string> MenuItem::accelerator() const {
  std::lock_guard lock(state_->mu);
  return state_->accelerator;
}

common::Status MenuItem::set_text(std::string text) const {
  // Text that is not UTF-8 leaves the stored text unchanged. Valid text is stored first and then
  // applied through update.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return common::fail("menu item " + state_->id + ": its text is not UTF-8");
  }
  {
    std::lock_guard lock(state_->mu);
    state_->text = std::move(text);
  }
  return detail::update(state_,
                        [](detail::Core&, detail::MenuItemState& s) { detail::apply_text(s); });
}

common::Status MenuItem::set_enabled(bool enabled) const {
  {
    std::lock_guard lock(state_->mu);
    state_->enabled = enabled;
  }
  return detail::update(state_,
                        [](detail::Core&, detail::MenuItemState& s) { detail::apply_enabled(s); });
}

common::Status MenuItem::set_accelerator(std::optional<std::string> accelerator) const {
  // nullopt skips the check and clears the accelerator, and apply_accelerator then removes it from
  // the action.
  if (accelerator) {
    auto checked = gtk_accelerator(*accelerator);
    if (!checked) return common::fail("menu item " + state_->id + ": " + checked.error());
  }
  {
    std::lock_guard lock(state_->mu);
    state_->accelerator = std::move(accelerator);
  }
  return detail::update(state_, [](detail::Core& core, detail::MenuItemState& s) {
    detail::apply_accelerator(core, s);
  });
}

common::Status App::set_menu(const Menu& menu) const {
  // Runs install_menu on the core through core_->call and returns that call's status.
  return core_->call([&] { detail::install_menu(*core_, menu); });
}

}  // namespace platform::webview
