// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The page command dispatcher: one row per command with how it runs and its body. "Now"
// commands answer on the main thread before the dispatcher returns; "background" ones run on
// the worker pool, "blocking" ones on a thread of their own. Arguments are read with their
// types first, so a mistyped call is refused before any body runs.
#include <array>

#include "app_lib/shell/crash.hpp"
#include "app_lib/shell/fullscreen_bar.hpp"
#include "app_lib/shell/lib.hpp"
#include "app_lib/shell/menu_context.hpp"
#include "app_lib/shell/native.hpp"
#include "app_lib/shell/paint.hpp"
#include "app_lib/shell/quit.hpp"
#include "app_lib/shell/splash.hpp"
#include "app_lib/updates/update_keep.hpp"

namespace app_lib {
namespace {

namespace wv = platform::webview;
using Json = nlohmann::ordered_json;
using Answer = common::Result<Json>;

enum class Runs { Now, Background, Blocking };

struct Command {
  std::string_view name;
  Runs runs;
  Answer (*body)(wv::Invoke&);
};

template <typename T>
common::Result<std::shared_ptr<T>> state(wv::Invoke& call) {
  auto s = call.app().try_state<T>();
  if (!s) return common::fail("the shell's state is not ready");
  return s;
}

Answer null_or(const common::Status& status) {
  if (!status) return common::fail(status.error());
  return Json();
}

Answer optional_text(const common::Result<std::optional<std::string>>& r) {
  if (!r) return common::fail(r.error());
  return *r ? Json(**r) : Json();
}

Answer flushed_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(bool stay, call.arg<bool>("stay"));
  PLOVIK_ASSIGN_OR_RETURN(auto gate, state<quit::QuitGate>(call));
  return null_or(flushed(call.window(), *gate, stay));
}

Answer painted_cmd(wv::Invoke& call) {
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

Answer update_check_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(auto timeout, call.arg<std::optional<std::uint64_t>>("timeoutMs"));
  PLOVIK_ASSIGN_OR_RETURN(auto kept, state<update_keep::KeptUpdate>(call));
  return update_keep::update_check(call.app(), *kept, timeout);
}

Answer save_text_file_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(std::string name, call.arg<std::string>("name"));
  PLOVIK_ASSIGN_OR_RETURN(std::string contents, call.arg<std::string>("contents"));
  return optional_text(save_via_panel(call.window(), name, contents));
}

Answer update_channel_cmd(wv::Invoke& call) {
  auto channel = update_channel(call.app().config());
  return channel ? Json(*channel) : Json();
}

Answer update_install_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(auto kept, state<update_keep::KeptUpdate>(call));
  return update_keep::update_install(call.app(), *kept);
}

Answer set_menu_labels_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(auto labels, (call.arg<std::map<std::string, std::string>>("labels")));
  PLOVIK_ASSIGN_OR_RETURN(auto context, state<menu_context::MenuContext>(call));
  return null_or(set_menu_labels(call.window(), *context, labels));
}

Answer update_download_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(wv::Channel channel, call.arg<wv::Channel>("onEvent"));
  PLOVIK_ASSIGN_OR_RETURN(auto timeout, call.arg<std::optional<std::uint64_t>>("timeoutMs"));
  PLOVIK_ASSIGN_OR_RETURN(auto kept, state<update_keep::KeptUpdate>(call));
  return update_keep::update_download(call.app(), *kept, channel, timeout);
}

Answer save_binary_file_cmd(wv::Invoke& call) {
  PLOVIK_ASSIGN_OR_RETURN(std::string name, call.arg<std::string>("name"));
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
  PLOVIK_ASSIGN_OR_RETURN(auto path, call.arg<std::optional<std::string>>("path"));
  PLOVIK_ASSIGN_OR_RETURN(bool ok, ensure_folder_access(path));
  return Json(ok);
}

Answer forget_launch_snapshot_cmd(wv::Invoke& call) {
  forget_launch_snapshot(call.app());
  return Json();
}

// The update download and install hold their thread for as long as the transfer or the
// unpacking takes, so they get a thread of their own instead of one of the pool's few.
constexpr std::array<Command, 21> kCommands = {{
    {"flushed", Runs::Now, flushed_cmd},
    {"painted", Runs::Now, painted_cmd},
    {"quit_app", Runs::Now, quit_app_cmd},
    {"hold_quit", Runs::Now, hold_quit_cmd},
    {"haptic_tick", Runs::Now, haptic_tick_cmd},
    {"cancel_quit", Runs::Now, cancel_quit_cmd},
    {"bundle_path", Runs::Now, bundle_path_cmd},
    {"update_check", Runs::Background, update_check_cmd},
    {"save_text_file", Runs::Background, save_text_file_cmd},
    {"update_channel", Runs::Now, update_channel_cmd},
    {"update_install", Runs::Blocking, update_install_cmd},
    {"set_menu_labels", Runs::Now, set_menu_labels_cmd},
    {"update_download", Runs::Blocking, update_download_cmd},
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

bool invoke_handler(wv::Invoke& call) {
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (c.name == call.command()) command = &c;
  }
  if (command == nullptr) return false;
  auto body = command->body;
  wv::App app = call.app();  // a copy: the call itself moves into the task
  switch (command->runs) {
    case Runs::Now:
      call.answer(body(call));
      break;
    case Runs::Background:
      app.spawn([call = std::move(call), body]() mutable { call.answer(body(call)); });
      break;
    case Runs::Blocking:
      app.spawn_blocking([call = std::move(call), body]() mutable { call.answer(body(call)); });
      break;
  }
  return true;
}

}  // namespace app_lib
