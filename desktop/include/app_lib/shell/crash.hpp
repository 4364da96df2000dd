// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Crash reports: a panic anywhere in the shell leaves `crash.json` in the cache folder before
// the process ends; the page collects it once with the command "take_crash_report".
//
// File contents (compact, keys in this order):
//   {"message":"index out of range","location":"desktop/src/x.cpp:12","at":1700000000}
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/webview/app.hpp"

namespace app_lib {

struct CrashReport {
  std::string message;   // the panic's text, "panic" when it has none
  std::string location;  // "file:line"
  std::uint64_t at = 0;  // seconds since the Unix epoch
  bool operator==(const CrashReport&) const = default;
};

// The report as stored and as the page receives it.
std::string crash_report_json(const CrashReport& report);
// Reads a stored report: the three keys, each once, with their types; other keys are ignored.
std::optional<CrashReport> parse_crash_report(std::string_view text);

// Installs the process-wide panic hook: it writes the report to `crash_file` (atomically,
// creating the folder), runs the hook that was installed before, and ends the process with
// status 101. Also routes std::terminate through it.
void install_panic_hook(std::filesystem::path crash_file);
// `crash.json` in the application's cache folder, when the folder can be resolved.
std::optional<std::filesystem::path> crash_file(const platform::webview::App& app);
// Hands over the last report and removes the file; nothing when there is none.
std::optional<CrashReport> take_crash_report(const platform::webview::App& app);
std::optional<CrashReport> take_crash_report_at(const std::filesystem::path& file);

}  // namespace app_lib
