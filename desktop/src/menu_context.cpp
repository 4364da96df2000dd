// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stand-in until the menu bar is built: an empty menu and a context that does nothing.
#include "app_lib/menu_context.hpp"

#include "app_lib/not_yet.hpp"

namespace app_lib::menu_context {
void MenuContext::focus(const std::string&) {}
void MenuContext::forget(const std::string&) {}
}  // namespace app_lib::menu_context

namespace app_lib {

common::Result<BuiltMenu> build_menu(platform::webview::App&) {
  return BuiltMenu{platform::webview::Menu(), std::make_shared<menu_context::MenuContext>()};
}

void on_menu_event(platform::webview::App&, const std::string&) {}

common::Status set_menu_labels(const platform::webview::Window&, menu_context::MenuContext&,
                               const std::map<std::string, std::string>&) {
  return not_available_yet();
}

common::Status set_menu_context(const platform::webview::Window&, menu_context::MenuContext&,
                                bool) {
  return not_available_yet();
}

}  // namespace app_lib
