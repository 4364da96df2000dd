// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The native menu bar and the menu context that keeps it in step with the focused window.
//
// Every item other than the system's standard ones only carries an id: choosing it sends
// "plovik://menu" with the id to the focused window (or every window when none has the focus),
// except "quit", which starts the quit protocol. The menu context enables the 60 project-only
// items while the focused window shows a project, moves Ctrl+N between "New Chat" and "New
// Project…", and puts each window's own labels on the relabellable items.
//
//   auto built = build_menu(app);          // setup: the bar and its context
//   app.set_menu(built->menu);
//   app.manage(built->context);
//   context.note(label, project, focused);  // "set_menu_context"
//   context.focus(label);                   // a window gained the focus
//
// All of it runs on the main thread; the two window maps have locks of their own, held for one
// copy, insert or removal.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/menu.hpp"

namespace app_lib::menu_context {

// One row of the menu tables: id, label, accelerator ("CmdOrCtrl+N") or none.
struct Row {
  std::string_view id;
  std::string_view label;
  std::optional<std::string_view> accelerator;
};
// A row of a menu: an item, a separator, or a system item.
using Entry = std::variant<Row, platform::webview::Standard>;
struct MenuTable {
  std::string_view title;  // empty: the application menu, titled with the product name
  std::vector<Entry> entries;
};

// The menu bar, left to right, as tables (the application menu's custom rows included).
const std::vector<MenuTable>& menu_tables();
// The 60 ids enabled only while the focused window shows a project, in their order.
std::span<const std::string_view> project_only_ids();
bool is_project_only(std::string_view id);

// Whether an item may be relabelled by the page: "undo", "redo", or a default label with a
// key hint (" — ").
bool relabellable(std::string_view id, std::string_view default_label);
// A page's label made fit for a menu: control characters become spaces, white space runs
// become single spaces, no white space at the ends, and at most 48 characters (47 and "…").
std::string menu_label(std::string_view label);

class MenuContext {
 public:
  using Items = std::map<std::string, platform::webview::MenuItem>;
  using Defaults = std::map<std::string, std::pair<platform::webview::MenuItem, std::string>>;

  // `items`: the project-only items plus "chat-new" and "new-project"; `relabel_defaults`: the
  // relabellable items with their default labels.
  MenuContext(Items items, Defaults relabel_defaults)
      : items_(std::move(items)), relabel_defaults_(std::move(relabel_defaults)) {}

  // Records the window's project flag; applies it when `apply_now`.
  void note(const std::string& label, bool project, bool apply_now);
  // Records the window's labels (only relabellable ids, cleaned), replacing earlier ones;
  // applies them when `apply_now`.
  void note_labels(const std::string& label, const std::map<std::string, std::string>& labels,
                   bool apply_now);
  // Enables or disables the project-only items and gives Ctrl+N to "New Chat" (project) or to
  // "New Project…" (none).
  void apply(bool project);
  // Puts the window's labels, or the defaults where it gave none, on the relabellable items.
  void apply_labels(const std::string& label);
  // The window gained the focus: its flag (true when it never reported one), then its labels.
  void focus(const std::string& label);
  // The window was destroyed.
  void forget(const std::string& label);

  const Items& items() const { return items_; }
  const Defaults& relabel_defaults() const { return relabel_defaults_; }

 private:
  const Items items_;
  const Defaults relabel_defaults_;
  std::mutex projects_mu_, labels_mu_;
  std::map<std::string, bool> projects_;
  std::map<std::string, std::map<std::string, std::string>> labels_;
};

}  // namespace app_lib::menu_context

namespace app_lib {

struct BuiltMenu {
  platform::webview::Menu menu;
  std::shared_ptr<menu_context::MenuContext> context;
};

// The menu bar from the tables and its context; the first item that cannot be made ends it.
common::Result<BuiltMenu> build_menu(platform::webview::App& app);
// Routes a menu activation (menu event handler, main thread).
void on_menu_event(platform::webview::App& app, const std::string& id);

// Command bodies: what the calling window reports, applied at once when it has the focus.
common::Status set_menu_labels(const platform::webview::Window& window,
                               menu_context::MenuContext& context,
                               const std::map<std::string, std::string>& labels);
common::Status set_menu_context(const platform::webview::Window& window,
                                menu_context::MenuContext& context, bool project);

}  // namespace app_lib
