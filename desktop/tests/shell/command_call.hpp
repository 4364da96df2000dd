// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// One page command through a dispatcher on an application without windows, answered from
// whichever thread the command runs on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "platform/webview/app.hpp"
#include "platform/webview/invoke.hpp"

namespace app_lib::testing {

struct Reply : platform::webview::detail::Reply {
  std::promise<std::pair<bool, std::string>> answer;
  void send(bool ok, std::string text) override { answer.set_value({ok, std::move(text)}); }
};

// (ok, answer text) of one call; nothing when the dispatcher does not know the command.
inline std::optional<std::pair<bool, std::string>> call_with(
    const platform::webview::InvokeHandler& handler, platform::webview::App app,
    const std::string& command, const char* args) {
  auto reply = std::make_shared<Reply>();
  auto answer = reply->answer.get_future();
  {
    platform::webview::Invoke invoke(app, command, nlohmann::json::parse(args), "main", reply);
    if (!handler(invoke)) {
      invoke.reject("unhandled");
      return std::nullopt;
    }
  }
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command;
  return answer.get();
}

}  // namespace app_lib::testing
