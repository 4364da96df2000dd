// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The menu bar: submenus of items that carry an id (choosing one raises the menu event with
// that id), standard items that act on their own, and separators.
//
//   auto save = MenuItem::create("save", "Save Project", true, "CmdOrCtrl+S");
//   if (!save) return fail(save.error());
//   Menu menu;
//   menu.append(Submenu{"File", {MenuEntry{*save}, MenuEntry{Standard::Separator},
//                                MenuEntry{Standard::Quit}}});
//   app.set_menu(menu);
//   save->set_enabled(false);  // later, from any thread
//
// Accelerators are written "CmdOrCtrl+Shift+S" ("CmdOrCtrl" is Ctrl here, also "Alt", "Shift",
// "Super"; keys are letters, digits, F1-F24, and names such as "Comma" or a punctuation
// character). Each item is the GAction "app.menu.{id}" of the application (ids that are not
// valid action names get "app.menu-item-{n}").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace platform::webview {

namespace detail {
struct MenuItemState;
}

// Items whose behaviour is the system's. Items with no counterpart here (Services, Hide, Hide
// Others, Bring All to Front) are left out of the menu.
enum class Standard {
  Separator,
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  Maximize,
  Fullscreen,
  BringAllToFront,
  CloseWindow,
};

class MenuItem {
 public:
  // Fails for an empty id, an accelerator that cannot be read, or text that is not UTF-8.
  static common::Result<MenuItem> create(std::string id, std::string text, bool enabled,
                                         std::optional<std::string> accelerator);

  const std::string& id() const;
  std::string text() const;
  bool is_enabled() const;
  std::optional<std::string> accelerator() const;
  // Take effect at once when the menu is installed; any thread.
  common::Status set_text(std::string text) const;
  common::Status set_enabled(bool enabled) const;
  common::Status set_accelerator(std::optional<std::string> accelerator) const;

  const std::shared_ptr<detail::MenuItemState>& state() const { return state_; }

 private:
  explicit MenuItem(std::shared_ptr<detail::MenuItemState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::MenuItemState> state_;
};

struct MenuEntry;

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

struct MenuEntry {
  std::variant<MenuItem, Standard, Submenu> value;
};

class Menu {
 public:
  void append(Submenu submenu) { submenus_.push_back(std::move(submenu)); }
  const std::vector<Submenu>& submenus() const { return submenus_; }

 private:
  std::vector<Submenu> submenus_;
};

// "CmdOrCtrl+Shift+N" in GTK's accelerator syntax ("<Primary><Shift>n"); fails when it cannot be
// read.
common::Result<std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace platform::webview
