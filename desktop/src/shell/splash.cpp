// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/splash.hpp"

#include <charconv>
#include <chrono>

#include "common/atomic_file.hpp"

namespace app_lib::splash {
namespace {

// The launch snapshot must begin with exactly these bytes, case included; its length, 15, is also
// the smallest size acceptable_snapshot allows.
constexpr std::string_view kDoctype = "<!doctype html>";
// A snapshot is accepted only if this marker appears somewhere in it. The tag does not have to be
// closed.
constexpr std::string_view kSnapshotMeta = "<meta name=\"plovik-launch-snapshot\"";
// The offset is the text from the end of this marker up to the next double quote, in minutes.
constexpr std::string_view kOffsetMarker = "<meta name=\"plovik-utc-offset\" content=\"";
// Only the first occurrence is replaced by the greeting; any later ones are served as they are.
constexpr std::string_view kGreetingMarker = "<!--plovik:greeting-->";
// 1080 minutes is 18 hours. A larger magnitude is treated as no offset at all.
constexpr std::int64_t kMaxOffsetMinutes = 1080;

constexpr const char* kLaunchPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Plovik</title>
<style>
html, body { margin: 0; height: 100%; overflow: hidden; background: #0a0a0b; }
body { font: 12px system-ui, -apple-system, "Segoe UI", "Cantarell", sans-serif;
  -webkit-user-select: none; user-select: none; cursor: default; }
.bar { height: 38px; background: #2a2a2c; border-bottom: 1px solid rgba(0, 0, 0, 0.5);
  display: flex; align-items: center; justify-content: center;
  color: #b9b9c0; font-size: 12px; font-weight: 500; -webkit-app-region: drag; }
</style>
</head>
<body><div class="bar">Plovik</div></body>
</html>
)HTML";

// The log path and the port's holder arrive in the query and are shown as text, never as
// markup.
constexpr const char* kErrorPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Plovik couldn't start</title>
<style>
html, body { margin: 0; height: 100%; background: #0a0a0b; color: #f0f0f2; }
body { font: 12px system-ui, -apple-system, "Segoe UI", "Cantarell", sans-serif;
  -webkit-app-region: drag; cursor: default; }
main { box-sizing: border-box; min-height: 100%; max-width: 560px; margin: 0 auto; padding: 28px;
  display: flex; flex-direction: column; justify-content: center; gap: 12px; }
h1 { margin: 0; font-size: 15px; font-weight: 600; }
p { margin: 0; line-height: 1.5; color: #b9b9c0; }
.faint { color: #86868e; }
.box { background: #0d0d0f; border: 1px solid #ffffff1f; border-radius: 5px; padding: 8px 10px;
  font-family: ui-monospace, "DejaVu Sans Mono", Menlo, monospace; color: #f0f0f2;
  word-break: break-all; -webkit-user-select: text; user-select: text; cursor: text;
  -webkit-app-region: no-drag; }
.select { -webkit-user-select: text; user-select: text; -webkit-app-region: no-drag; }
</style>
</head>
<body>
<main>
<h1>Plovik couldn't start</h1>
<p>The part of Plovik that does the work did not come up in time. It is still trying, and this
window turns into Plovik if it gets going. If nothing happens, quit Plovik (Ctrl+Q) and open it
again: another application using port 3874 is the usual cause.</p>
<p class="faint">The log says why:</p>
<div class="box" id="log">~/.cache/com.plovik.editor/sidecar.log</div>
<p class="faint" id="holder-note" hidden>Another program holds the port Plovik's server needs,
so Plovik stays away from it until it is gone:</p>
<div class="box" id="holder" hidden></div>
<p class="faint">Still stuck? Write to <span class="select">support@plovik.app</span>.</p>
</main>
<script>
(function () {
  var query = new URLSearchParams(window.location.search);
  var log = query.get("log");
  if (log !== null) document.getElementById("log").textContent = log;
  var holder = query.get("holder");
  if (holder !== null) {
    document.getElementById("holder").textContent = holder;
    document.getElementById("holder").hidden = false;
    document.getElementById("holder-note").hidden = false;
  }
})();
</script>
</body>
</html>
)HTML";

// The name must be non-empty and not start with a dot. Every character must be a letter, digit,
// '-', '.' or '_', so a '/' can never appear and the name stays inside the fonts folder. It must
// also end in a known font extension: "Inter.woff2" passes, while ".ttf", "a/b.ttf" and "x.svg"
// fail.
bool font_name_ok(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return (name.size() >= 4 && (name.ends_with(".ttf") || name.ends_with(".otf"))) ||
         (name.size() >= 5 && name.ends_with(".woff")) ||
         (name.size() >= 6 && name.ends_with(".woff2"));
}

// Only A–Z are changed; bytes above 0x7F stay as they are. This makes the banned-tag search in
// acceptable_snapshot case-insensitive for ASCII.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A clock set before the epoch gives 0 rather than a wrapped unsigned value.
std::uint64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Only names that passed font_name_ok get here, so the final fallback is reached by ".ttf" names.
std::string_view font_type(std::string_view name) {
  if (name.ends_with(".woff2")) return "font/woff2";
  if (name.ends_with(".woff")) return "font/woff";
  if (name.ends_with(".otf")) return "font/otf";
  return "font/ttf";
}

}  // namespace

// Any path beginning "/error" gets the error page, for example "/error" or "/error?log=x".
// "/fonts/" followed by a valid name gets a font. Everything else, "/" and "/launch" included,
// gets the launch page, and so does a bad font name.
Page page_for(std::string_view path) {
  if (path.size() > 5 && path.starts_with("/error")) return ErrorPage{};
  if (path.size() > 7 && path.starts_with("/fonts/")) {
    std::string_view name = path.substr(7);
    if (font_name_ok(name)) return Font{std::string(name)};
  }
  return LaunchPage{};
}

// The same check runs when a snapshot is saved and again each time one is served. A file changed
// on disk in between is therefore still filtered. Because the search uses the lowered copy,
// "<SCRIPT" or "JavaScript:" also rejects the snapshot.
bool acceptable_snapshot(std::string_view text) {
  if (text.size() < 15 || text.size() > kMaxSnapshotBytes) return false;
  if (!text.starts_with(kDoctype)) return false;
  if (text.find(kSnapshotMeta) == std::string_view::npos) return false;
  std::string lower = ascii_lower(text);
  for (std::string_view banned : {"<script", "<iframe", "<object", "<embed", "javascript:"}) {
    if (lower.find(banned) != std::string::npos) return false;
  }
  return true;
}

// Any malformed value gives 0. For example, content="+120" gives 7200, "-300" gives -18000, and
// "", "+", " 60", "1.5" and "1200" all give 0. The digit check rejects spaces that from_chars
// would also reject. A number too large for int64 makes from_chars report an error and also gives
// 0.
std::int64_t utc_offset_seconds(std::string_view snapshot) {
  std::size_t at = snapshot.find(kOffsetMarker);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = snapshot.substr(at + kOffsetMarker.size());
  std::size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return 0;
  std::string_view text = rest.substr(0, quote);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::int64_t minutes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (minutes > kMaxOffsetMinutes) return 0;
  return (negative ? -minutes : minutes) * 60;
}

// local_second is in [0, 86400). The cut-offs are 05:00, 12:00 and 18:00 local time.
std::string_view greeting(std::uint32_t local_second) {
  if (local_second < 18000) return "Working late";
  if (local_second < 43200) return "Good morning";
  if (local_second < 64800) return "Good afternoon";
  return "Good evening";
}

// now % 86400 is the UTC second of the day. Adding the offset can push it below 0 or past a day,
// and the double modulo wraps it back. For example, 3600 (01:00 UTC) plus -18000 gives -14400. In
// C++, -14400 % 86400 is -14400; adding 86400 gives 72000, which is 20:00, so the greeting is
// "Good evening".
std::string launch_page(const std::optional<std::string>& snapshot, std::uint64_t now) {
  if (!snapshot || !acceptable_snapshot(*snapshot)) return builtin_launch_page();
  std::int64_t day = static_cast<std::int64_t>(now % 86400) + utc_offset_seconds(*snapshot);
  auto local = static_cast<std::uint32_t>(((day % 86400) + 86400) % 86400);
  std::string page = *snapshot;
  if (std::size_t at = page.find(kGreetingMarker); at != std::string::npos) {
    page.replace(at, kGreetingMarker.size(), greeting(local));
  }
  return page;
}

// The name has already passed font_name_ok in page_for, so joining it cannot climb out of the
// fonts folder.
std::filesystem::path font_file(const std::filesystem::path& resources, std::string_view name) {
  return resources / "server" / "public" / "fonts" / std::string(name);
}

std::string builtin_launch_page() { return kLaunchPage; }
std::string error_page() { return kErrorPage; }

// Missing directories never fail the request. With no resources a font answers 404, and with no
// cache dir the built-in launch page is served.
platform::webview::SchemeResponse respond(std::string_view path,
                                          const std::optional<std::filesystem::path>& cache_dir,
                                          const std::optional<std::filesystem::path>& resources,
                                          std::uint64_t now) {
  platform::webview::SchemeResponse res;
  // An empty path is treated as "/", so it gets the launch page.
  Page page = page_for(path.empty() ? "/" : path);
  if (std::holds_alternative<ErrorPage>(page)) {
    res.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    res.body = error_page();
    return res;
  }
  if (const Font* font = std::get_if<Font>(&page)) {
    std::optional<std::string> bytes;
    if (resources) {
      // Fonts are small; anything beyond this is not one of ours.
      if (auto read = common::read_file(font_file(*resources, font->name), 64u << 20)) {
        bytes = std::move(*read);
      }
    }
    if (!bytes) {
      res.status = 404;
      return res;
    }
    res.headers = {{"Content-Type", std::string(font_type(font->name))}};
    res.body = std::move(*bytes);
    return res;
  }
  // If there is no snapshot or it cannot be read, launch_page falls back to the built-in page.
  std::optional<std::string> snapshot;
  if (cache_dir) {
    if (auto read = common::read_file(*cache_dir / kSnapshotFile, kMaxSnapshotBytes)) {
      snapshot = std::move(*read);
    }
  }
  // Only the launch page, snapshot or built-in, carries kLaunchCsp.
  res.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy", kLaunchCsp}};
  res.body = launch_page(snapshot, now);
  return res;
}

}  // namespace app_lib::splash

namespace app_lib {

platform::webview::SchemeResponse serve_splash(platform::webview::App& app,
                                               const platform::webview::SchemeRequest& request) {
  // A failed path lookup becomes nullopt below, so respond still serves something.
  auto cache = app.path().app_cache_dir();
  auto resources = app.path().resource_dir();
  return splash::respond(request.path, cache ? std::optional(*cache) : std::nullopt,
                         resources ? std::optional(*resources) : std::nullopt,
                         splash::now_seconds());
}

common::Status save_launch_snapshot(const platform::webview::App& app, const std::string& html) {
  // Rejected HTML never reaches disk, so a stored snapshot has passed the same check that serving
  // applies.
  if (!splash::acceptable_snapshot(html)) return common::fail("not a launch snapshot");
  auto dir = app.path().app_cache_dir();
  if (!dir) return common::fail(dir.error());
  std::error_code ec;
  // The error is ignored: if the folder is missing, the write below reports the failure.
  std::filesystem::create_directories(*dir, ec);
  // Through a temporary file and a rename: the scheme reads the old or the new snapshot,
  // never half of one.
  return common::write_file_atomic(*dir / splash::kSnapshotFile, html);
}

// Best effort: a missing cache dir or file, or a failed remove, is silently ignored.
void forget_launch_snapshot(const platform::webview::App& app) {
  auto dir = app.path().app_cache_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::remove(*dir / splash::kSnapshotFile, ec);
}

}  // namespace app_lib
