// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include "app_lib/shell/lib.hpp"
#include "app_lib/shell/menu_context.hpp"
#include "app_lib/shell/paint.hpp"
#include "app_lib/shell/quit.hpp"
#include "platform/webview/headless.hpp"
#include "shell/command_call.hpp"

namespace app_lib {
namespace {

namespace wv = platform::webview;

// Headless app holding the state the shell commands reach for; value() throws if the menu cannot
// be built.
wv::App shell_app(wv::Config config = generate_context().config) {
  wv::App app = wv::headless_app(std::move(config));
  app.manage(std::make_shared<quit::QuitGate>());
  app.manage(std::make_shared<paint::PaintGate>());
  app.manage(build_menu(app).value().context);
  return app;
}

// Dispatches one call to the shell's own commands.
std::optional<std::pair<bool, std::string>> call(wv::App app, const std::string& command,
                                                 const char* args) {
  // Empty when invoke_handler does not take the command.
  return testing::call_with(invoke_handler, std::move(app), command, args);
}

// Each command answers ok with its result as JSON text.
TEST(Commands, AnswerTheirTypedResults) {
  wv::App app = shell_app();
  EXPECT_EQ(call(app, "painted", "{}"), std::make_pair(true, std::string("null")));
  // The painted call has opened the paint gate, so a zero wait already succeeds.
  EXPECT_TRUE(app.try_state<paint::PaintGate>()->wait(std::chrono::seconds(0)));
  // null because the generated config has no update endpoint.
  EXPECT_EQ(call(app, "update_channel", "{}"), std::make_pair(true, std::string("null")));

  // The protocol's, the menu's and the native services' bodies (without windows here).
  const struct {
    const char* command;
    const char* args;
    const char* want;
  } answered[] = {
      {"flushed", R"({"stay":true})", "null"},
      {"hold_quit", R"({"secs":1000})", "null"},
      {"haptic_tick", "{}", "null"},
      {"cancel_quit", "{}", "null"},
      {"bundle_path", "{}", "null"},
      {"set_menu_labels", R"({"labels":{"undo":"Undo Cut"}})", "null"},
      {"set_menu_context", R"({"project":false})", "null"},
      {"flush_all_windows", "{}", "null"},
      {"fullscreen_titlebar", "{}", R"({"down":false,"centre":0.0,"menu_bar":0.0})"},
      {"ensure_folder_access", R"({"path":"/"})", "true"},
      {"ensure_folder_access", R"({"path":"/proc/self/exe"})", "false"},
  };
  for (const auto& c : answered) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(call(app, c.command, c.args), std::make_pair(true, std::string(c.want)));
  }
  // The loop's flushed (stay true), cancel_quit and hold_quit calls are checked here through the
  // quit gate; "main" is the window label call_with sends.
  auto gate = app.try_state<quit::QuitGate>();
  EXPECT_TRUE(gate->took_stay("main"));
  EXPECT_TRUE(gate->cancelled());
  EXPECT_TRUE(gate->held_until().has_value());
}

// Argument types are checked before a command runs; the expected text names the argument, the
// command and the offending value.
TEST(Commands, RefuseMistypedArgumentsBeforeTheBody) {
  wv::App app = shell_app();
  const struct {
    const char* command;
    const char* args;
    const char* want;
  } cases[] = {
      {"hold_quit", R"({"secs":-1})",
       "invalid args `secs` for command `hold_quit`: expected a whole number from 0, got -1"},
      {"hold_quit", R"({"secs":1.5})",
       "invalid args `secs` for command `hold_quit`: expected a whole number from 0, got 1.5"},
      {"hold_quit", R"({"secs":"3"})",
       "invalid args `secs` for command `hold_quit`: expected a whole number from 0, got \"3\""},
      {"hold_quit", "{}",
       "invalid args `secs` for command `hold_quit`: command hold_quit missing required key secs"},
      {"save_binary_file", R"({"name":"a","contents":"abc"})",
       "invalid args `contents` for command `save_binary_file`: expected an array of byte "
       "values, got \"abc\""},
      {"save_binary_file", R"({"name":"a","contents":[1,300]})",
       "invalid args `contents` for command `save_binary_file`: expected a byte value from 0 to "
       "255, got 300"},
      {"flushed", R"({"stay":"yes"})",
       "invalid args `stay` for command `flushed`: expected a boolean, got \"yes\""},
      {"set_menu_labels", R"({"labels":["undo"]})",
       "invalid args `labels` for command `set_menu_labels`: expected an object of strings, got "
       "an array"},
      {"save_launch_snapshot", "{}",
       "invalid args `html` for command `save_launch_snapshot`: command save_launch_snapshot "
       "missing required key html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(call(app, c.command, c.args), std::make_pair(false, std::string(c.want)));
  }
  // Names are compared byte for byte; others are not this dispatcher's, and the update keeper's
  // are not the shell's own.
  EXPECT_EQ(call(app, "nope", "{}"), std::nullopt);
  // Names compare byte for byte, so a case difference is unknown to this dispatcher.
  EXPECT_EQ(call(app, "Painted", "{}"), std::nullopt);
  // Handled by another dispatcher, so this one answers nothing.
  EXPECT_EQ(call(app, "update_check", "{}"), std::nullopt);
}

// Only a list made wholly of strings yields a channel, its first entry; the number entry voids the
// list.
TEST(Commands, UpdateChannelIsTheFirstConfiguredEndpoint) {
  const struct {
    const char* plugins;
    std::optional<std::string> want;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"updater":{}})", std::nullopt},
      {R"({"updater":{"endpoints":[]}})", std::nullopt},
      {R"({"updater":{"endpoints":[5,"https://u/b.json"]}})", std::nullopt},
      {R"({"updater":{"endpoints":["https://u/desktop/stable.json","https://u/2"]}})",
       "https://u/desktop/stable.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugins);
    // A default config with only plugins replaced.
    wv::Config config;
    config.plugins = nlohmann::json::parse(c.plugins);
    EXPECT_EQ(update_channel(config), c.want);
  }
  EXPECT_EQ(update_channel(generate_context().config), std::nullopt);  // none by default
}

// Double quotes in the reason come out as single quotes in the message.
TEST(StartFailure, QuotesBecomeSingleQuotes) {
  EXPECT_EQ(start_failure_message("bad \"identifier\""),
            "Plovik couldn't start: bad 'identifier'\n\nTry opening it again. If it keeps "
            "happening, reinstall Plovik or write to support@plovik.app.");
}

}  // namespace
}  // namespace app_lib
