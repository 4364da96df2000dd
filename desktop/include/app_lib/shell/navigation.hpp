// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The navigation guard of every shell window: the editor page, the shell's own "splash" pages
// and inline content load; web links go to the system browser instead of replacing the editor;
// everything else is stopped.
#pragma once

#include <string>
#include <string_view>

#include "platform/webview/plugins.hpp"

namespace app_lib {

// The host of the outside bot-check challenge service whose pages load inside the view (a
// build setting).
std::string_view challenge_host();

// blob:, data:, about:, splash: always; http only to localhost or 127.0.0.1 with the port 3874
// written out; https only to the challenge host.
bool allowed_navigation(std::string_view url);

// The "nav-guard" hook. A refused http or https navigation that a person started (a click, not
// a frame loaded by its page) is handed to the system browser; every refusal is logged.
bool guard_navigation(const platform::webview::Window& window,
                      const platform::webview::Navigation& navigation);

}  // namespace app_lib
