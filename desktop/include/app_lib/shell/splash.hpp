// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The "splash" URI scheme of the launch window: the launch page (a saved launch snapshot with a
// greeting for the user's local time, or a built-in page), the error page that names the
// server's log, and font files from the resources.
//
//   splash://localhost/launch         the launch page (any path that is not one of the below)
//   splash://localhost/error?log=...[&holder=...]  the error page, showing the log path given
//                                     (and the program that holds the server's port)
//   splash://localhost/fonts/Inter-Regular.woff2
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/scheme.hpp"

namespace app_lib::splash {

inline constexpr std::size_t kMaxSnapshotBytes = 6 * 1024 * 1024;
inline constexpr const char* kSnapshotFile = "launch-snapshot.html";
inline constexpr const char* kLaunchCsp =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src 'self' splash:; "
    "script-src 'none'; base-uri 'none'; form-action 'none'";

struct LaunchPage {
  bool operator==(const LaunchPage&) const = default;
};
struct ErrorPage {
  bool operator==(const ErrorPage&) const = default;
};
struct Font {
  std::string name;
  bool operator==(const Font&) const = default;
};
using Page = std::variant<LaunchPage, ErrorPage, Font>;

// Which page a request path (without its query) asks for.
Page page_for(std::string_view path);
// The launch page for a snapshot (or none) at `now` (seconds since the Unix epoch).
std::string launch_page(const std::optional<std::string>& snapshot, std::uint64_t now);
bool acceptable_snapshot(std::string_view text);
// "Good morning" and the like for a local second of the day (0 to 86399).
std::string_view greeting(std::uint32_t local_second);
// The user's offset from UTC in seconds, read from the snapshot's marker; 0 when absent or bad.
std::int64_t utc_offset_seconds(std::string_view snapshot);
// resources/server/public/fonts/{name}
std::filesystem::path font_file(const std::filesystem::path& resources, std::string_view name);
std::string builtin_launch_page();
std::string error_page();

// What the scheme answers for `path`, given the folders it reads from (absent when they cannot
// be resolved) and the time.
platform::webview::SchemeResponse respond(std::string_view path,
                                          const std::optional<std::filesystem::path>& cache_dir,
                                          const std::optional<std::filesystem::path>& resources,
                                          std::uint64_t now);

}  // namespace app_lib::splash

namespace app_lib {

// The scheme handler registered as "splash".
platform::webview::SchemeResponse serve_splash(platform::webview::App& app,
                                               const platform::webview::SchemeRequest& request);
// Command bodies.
common::Status save_launch_snapshot(const platform::webview::App& app, const std::string& html);
void forget_launch_snapshot(const platform::webview::App& app);

}  // namespace app_lib
