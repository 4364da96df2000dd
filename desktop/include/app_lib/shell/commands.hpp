// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The page commands: one row per command with how it runs and its body. The shell has its own
// rows; a subsystem built on the shell (the update keeper) hands in its rows, and one dispatcher
// serves them all. "Now" commands answer on the main thread before the dispatcher returns;
// "background" ones run on the worker pool, "blocking" ones on a thread of their own. Arguments
// are read with their types first, so a mistyped call is refused before any body runs.
//
//   builder.invoke_handler(app_lib::invoke_handler_with(update_keep::page_commands()));
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/invoke.hpp"

namespace app_lib {

using Answer = common::Result<nlohmann::ordered_json>;

enum class Runs { Now, Background, Blocking };

struct PageCommand {
  std::string_view name;
  Runs runs;
  Answer (*body)(platform::webview::Invoke&);
};

// A managed state of the calling application, or "the shell's state is not ready".
template <typename T>
common::Result<std::shared_ptr<T>> state(platform::webview::Invoke& call) {
  auto s = call.app().try_state<T>();
  if (!s) return common::fail("the shell's state is not ready");
  return s;
}

// The shell's own commands, then `more`. False for any other name (names are compared byte for
// byte); the call is then still the caller's to answer.
bool dispatch(platform::webview::Invoke& call, std::span<const PageCommand> more);

// The application's command handler: the shell's commands and `more`, which must outlive it.
platform::webview::InvokeHandler invoke_handler_with(std::span<const PageCommand> more);

}  // namespace app_lib
