// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// An App without GTK, for tests of command handlers: the configuration, managed state and the
// worker pool work; window operations fail with "no window labelled ...".
#pragma once

#include "platform/webview/app.hpp"

namespace platform::webview {

App headless_app(Config config);

}  // namespace platform::webview
