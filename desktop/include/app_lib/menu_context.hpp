// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The native menu bar and the menu context that keeps it in step with the focused window.
// Until it is built, the shell has no menu bar and its page commands answer "not available yet".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/menu.hpp"

namespace app_lib::menu_context {

class MenuContext {
 public:
  // The window gained the focus: apply its project flag and its labels.
  void focus(const std::string& label);
  // The window was destroyed: drop what it reported.
  void forget(const std::string& label);
};

}  // namespace app_lib::menu_context

namespace app_lib {

struct BuiltMenu {
  platform::webview::Menu menu;
  std::shared_ptr<menu_context::MenuContext> context;
};

common::Result<BuiltMenu> build_menu(platform::webview::App& app);
// Routes a menu activation (menu event handler).
void on_menu_event(platform::webview::App& app, const std::string& id);

// Command bodies.
common::Status set_menu_labels(const platform::webview::Window& window,
                               menu_context::MenuContext& context,
                               const std::map<std::string, std::string>& labels);
common::Status set_menu_context(const platform::webview::Window& window,
                                menu_context::MenuContext& context, bool project);

}  // namespace app_lib
