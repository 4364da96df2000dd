// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/crash.hpp"

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"

namespace app_lib {
namespace {

// Upper limit on the bytes take_crash_report_at reads from the crash file: 1 << 20, which is
// 1,048,576 bytes.
constexpr std::size_t kMaxReportBytes = 1 << 20;

// A clock set before the epoch gives a negative count; it becomes 0 here instead of wrapping to a
// huge unsigned value.
std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

// Keys keep the fixed order message, location, at. The replace handler substitutes invalid UTF-8
// in the message instead of throwing, so writing a report from the panic hook does not fail on odd
// bytes.
std::string crash_report_json(const CrashReport& report) {
  nlohmann::ordered_json j;
  j["message"] = report.message;
  j["location"] = report.location;
  j["at"] = report.at;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Gives nullopt for text that is not JSON, not an object, repeats a top-level key, lacks a key or
// has a wrong type. For example, "at": -1 or 1.5 fails the unsigned check.
std::optional<CrashReport> parse_crash_report(std::string_view text) {
  // A key given twice makes the report unreadable, as a strict reader would have it.
  int seen_message = 0, seen_location = 0, seen_at = 0;
  bool duplicate = false;
  // Only keys at depth 1 are counted, so a nested object that reuses these names does not make the
  // report unreadable. Returning true keeps every value in the parsed result.
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && value.is_string()) {
      const auto& k = value.get_ref<const std::string&>();
      int* count = k == "message"    ? &seen_message
                   : k == "location" ? &seen_location
                   : k == "at"       ? &seen_at
                                     : nullptr;
      if (count != nullptr && ++*count > 1) duplicate = true;
    }
    return true;
  };
  // With exceptions off, malformed text gives a discarded value, which fails the is_object test
  // below.
  nlohmann::json j = nlohmann::json::parse(text, watch, false);
  if (duplicate || !j.is_object()) return std::nullopt;
  auto message = j.find("message"), location = j.find("location"), at = j.find("at");
  if (message == j.end() || location == j.end() || at == j.end()) return std::nullopt;
  if (!message->is_string() || !location->is_string() || !at->is_number_unsigned()) {
    return std::nullopt;
  }
  return CrashReport{message->get<std::string>(), location->get<std::string>(),
                     at->get<std::uint64_t>()};
}

// Each call wraps whatever hook was set before. The hook writes the report, then runs the earlier
// hook, then flushes the logs and ends with status 101. Errors from creating the folder and from
// the write are ignored.
void install_panic_hook(std::filesystem::path crash_file) {
  common::PanicHook previous = common::take_panic_hook();
  common::set_panic_hook([file = std::move(crash_file), previous](const common::PanicInfo& info) {
    CrashReport report{info.message, info.file + ":" + std::to_string(info.line), now_seconds()};
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // Atomically: a crash while the page reads the file must not leave half a report.
    (void)common::write_file_atomic(file, crash_report_json(report));
    previous(info);
    // A panic ends the shell: its state can no longer be trusted.
    common::log::flush_all();
    ::_exit(101);
  });
  common::install_terminate_handler();
}

std::optional<std::filesystem::path> crash_file(const platform::webview::App& app) {
  auto dir = app.path().app_cache_dir();
  if (!dir) return std::nullopt;
  return *dir / "crash.json";
}

// Removing the file after reading it means a report is taken at most once, even when it then fails
// to parse. When the read gives nothing, the file is left where it is.
std::optional<CrashReport> take_crash_report_at(const std::filesystem::path& file) {
  auto text = common::read_file(file, kMaxReportBytes);
  if (!text) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return parse_crash_report(*text);
}

std::optional<CrashReport> take_crash_report(const platform::webview::App& app) {
  auto file = crash_file(app);
  if (!file) return std::nullopt;
  return take_crash_report_at(*file);
}

}  // namespace app_lib
