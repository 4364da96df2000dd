// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The shell's page commands and the one dispatcher of every page command.
#include "app_lib/shell/commands.hpp"

#include <array>

#include "app_lib/shell/crash.hpp"
#include "app_lib/shell/fullscreen_bar.hpp"
#include "app_lib/shell/lib.hpp"
#include "app_lib/shell/menu_context.hpp"
#include "app_lib/shell/native.hpp"
#include "app_lib/shell/paint.hpp"
#include "app_lib/shell/quit.hpp"
#include "app_lib/shell/splash.hpp"

namespace app_lib {
namespace {

namespace wv = platform::webview;
using Json = nlohmann::ordered_json;

// A failed status becomes the command's error; success answers JSON null.
Answer null_or(const common::Status& status) {
  if (!status) return common::fail(status.error());
  return Json();
}

// An error passes through; a present text answers as a JSON string and an absent one as null.
Answer optional_text(const common::Result<std::optional<std::string>>& r) {
  if (!r) return common::fail(r.error());
  return *r ? Json(**r) : Json();
}

Answer flushed_cmd(wv::Invoke& call) {
  // The argument is read before the managed gate is looked up; either failing returns that error
  // at once.
  PLOVIK_ASSIGN_OR_RETURN(bool stay, call.arg<bool>("stay"));
  PLOVIK_ASSIGN_OR_RETURN(auto gate, state<quit::QuitGate>(call));
  return null_or(flushed(call.window(), *gate, stay));
}

Answer painted_cmd(wv::Invoke& call) {
  // Marks the managed paint gate as painted; the answer is null unless the gate cannot be found.
  PLOVIK_ASSIGN_OR_RETURN(auto gate, state<paint::PaintGate>(call));
  gate->painted();
  return Json();
}

Answer quit_app_cmd(wv::Invoke& call) { return null_or(quit::quit_app(call.app())); }

Answer hold_quit_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(std::uint64_t secs, call.arg<std::uint64_t>("secs"));
  PLOVIK_ASSIGN_OR_RETURN(auto gate, state<quit::QuitGate>(call));
  return null_or(quit::hold_quit(*gate, secs));
}

Answer haptic_tick_cmd(wv::Invoke&) { return null_or(haptic_tick()); }

Answer cancel_quit_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(auto gate, state<quit::QuitGate>(call));
  return null_or(quit::cancel_quit(*gate));
}

Answer bundle_path_cmd(wv::Invoke&) { return optional_text(bundle_path()); }

Answer save_text_file_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(std::string name, call.arg<std::string>("name"));
  PLOVIK_ASSIGN_OR_RETURN(std::string contents, call.arg<std::string>("contents"));
  return optional_text(save_via_panel(call.window(), name, contents));
}

Answer update_channel_cmd(wv::Invoke& call) {
  // A string or null, never an error: the endpoints setting is optional.
  auto channel = update_channel(call.app().config());
  return channel ? Json(*channel) : Json();
}

Answer set_menu_labels_cmd(wv::Invoke& call) {
  // The parentheses keep the comma inside the map's template arguments from splitting the macro's
  // arguments.
  PLOVIK_ASSIGN_OR_RETURN(auto labels, (call.arg<std::map<std::string, std::string>>("labels")));
  PLOVIK_ASSIGN_OR_RETURN(auto context, state<menu_context::MenuContext>(call));
  return null_or(set_menu_labels(call.window(), *context, labels));
}

Answer save_binary_file_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(std::string name, call.arg<std::string>("name"));
  // The page's byte array is copied into a std::string byte for byte, so binary and text saves
  // share save_via_panel.
  PLOVIK_ASSIGN_OR_RETURN(auto bytes, call.arg<std::vector<std::uint8_t>>("contents"));
  return optional_text(
      save_via_panel(call.window(), name, std::string(bytes.begin(), bytes.end())));
}

Answer set_menu_context_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(bool project, call.arg<bool>("project"));
  PLOVIK_ASSIGN_OR_RETURN(auto context, state<menu_context::MenuContext>(call));
  return null_or(set_menu_context(call.window(), *context, project));
}

Answer flush_all_windows_cmd(wv::Invoke& call) {
  return null_or(quit::flush_all_windows(call.app()));
}

Answer take_crash_report_cmd(wv::Invoke& call) {
  auto report = take_crash_report(call.app());
  // No report answers null; otherwise an object with "message", "location" and "at".
  if (!report) return Json();
  Json j;
  j["message"] = report->message;
  j["location"] = report->location;
  j["at"] = report->at;
  return j;
}

Answer fullscreen_titlebar_cmd(wv::Invoke& call) {
  return fullscreen_bar::to_json(fullscreen_bar::fullscreen_titlebar(call.window()));
}

Answer save_launch_snapshot_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(std::string html, call.arg<std::string>("html"));
  return null_or(save_launch_snapshot(call.app(), html));
}

Answer ensure_folder_access_cmd(wv::Invoke& call) {
  // "path" may be absent or null; the answer is a boolean.
  PLOVIK_ASSIGN_OR_RETURN(auto path, call.arg<std::optional<std::string>>("path"));
  PLOVIK_ASSIGN_OR_RETURN(bool ok, ensure_folder_access(path));
  return Json(ok);
}

Answer forget_launch_snapshot_cmd(wv::Invoke& call) {
  // Answers null whatever the removal did.
  forget_launch_snapshot(call.app());
  return Json();
}

// The update keeper's three commands (check, download, install) join these in the dispatcher.
constexpr std::array<PageCommand, 18> kCommands = {{
    {"flushed", Runs::Now, flushed_cmd},
    {"painted", Runs::Now, painted_cmd},
    {"quit_app", Runs::Now, quit_app_cmd},
    {"hold_quit", Runs::Now, hold_quit_cmd},
    {"haptic_tick", Runs::Now, haptic_tick_cmd},
    {"cancel_quit", Runs::Now, cancel_quit_cmd},
    {"bundle_path", Runs::Now, bundle_path_cmd},
    {"save_text_file", Runs::Background, save_text_file_cmd},
    {"update_channel", Runs::Now, update_channel_cmd},
    {"set_menu_labels", Runs::Now, set_menu_labels_cmd},
    {"save_binary_file", Runs::Background, save_binary_file_cmd},
    {"set_menu_context", Runs::Now, set_menu_context_cmd},
    {"flush_all_windows", Runs::Blocking, flush_all_windows_cmd},
    {"take_crash_report", Runs::Now, take_crash_report_cmd},
    {"fullscreen_titlebar", Runs::Background, fullscreen_titlebar_cmd},
    {"save_launch_snapshot", Runs::Now, save_launch_snapshot_cmd},
    {"ensure_folder_access", Runs::Now, ensure_folder_access_cmd},
    {"forget_launch_snapshot", Runs::Now, forget_launch_snapshot_cmd},
}};

}  // namespace

// Reads plugins -> updater -> endpoints and returns its first entry. Only that entry is checked:
// ["x", "y"] gives "x", while [3, "y"] gives nothing. A missing or non-object updater, a missing,
// non-array or empty endpoints list, or a non-string first entry also gives nothing.
std::optional<std::string> update_channel(const platform::webview::Config& config) {
  auto updater = config.plugins.find("updater");
  if (updater == config.plugins.end() || !updater->is_object()) return std::nullopt;
  auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array() || endpoints->empty() ||
      !(*endpoints)[0].is_string()) {
    return std::nullopt;
  }
  return (*endpoints)[0].get<std::string>();
}

bool dispatch(wv::Invoke& call, std::span<const PageCommand> more) {
  const PageCommand* command = nullptr;
  // The shell's own rows are searched first, then the rows passed in.
  for (std::span<const PageCommand> table : {std::span<const PageCommand>(kCommands), more}) {
    for (const PageCommand& c : table) {
      // The null check keeps the first match, so when a name appears in both tables the shell's
      // own row runs.
      if (command == nullptr && c.name == call.command()) command = &c;
    }
  }
  // Unknown names are left for the caller to handle.
  if (command == nullptr) return false;
  auto body = command->body;
  // The app is taken out first: once `call` has been moved into a task, it must not be read here.
  wv::App app = call.app();  // a copy: the call itself moves into the task
  switch (command->runs) {
    case Runs::Now:
      // Runs and answers on the dispatching thread.
      call.answer(body(call));
      break;
    case Runs::Background:
      // The call moves into the task, which answers it when the body returns.
      app.spawn([call = std::move(call), body]() mutable { call.answer(body(call)); });
      break;
    case Runs::Blocking:
      app.spawn_blocking([call = std::move(call), body]() mutable { call.answer(body(call)); });
      break;
  }
  // True only means the name was found; the answer may come later and may be an error.
  return true;
}

// Only the shell's own rows.
bool invoke_handler(wv::Invoke& call) { return dispatch(call, {}); }

wv::InvokeHandler invoke_handler_with(std::span<const PageCommand> more) {
  // The span is captured, not its rows: the table it views must outlive the handler.
  return [more](wv::Invoke& call) { return dispatch(call, more); };
}

}  // namespace app_lib
