// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The two children's command lines, environments, standard streams and logs, and the token
// they share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "app_lib/supervisor/install.hpp"
#include "app_lib/supervisor/prod_server.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace app_lib::prod_server {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("app_lib::prod_server");
  return log;
}

// The environment file is configuration, never this large; a larger one counts as unreadable.
constexpr std::size_t kMaxEnvFile = 1u << 20;

std::string port_text() { return std::to_string(kPort); }

// Standard input a pipe that only the handle holds; output and error to the log, or to ours
// when the log could not be opened.
void wire_streams(common::Command& cmd, const common::UniqueFd& log) {
  cmd.set_stdin(common::Stdio::pipe());
  if (log) {
    cmd.set_stdout(common::Stdio::borrow_fd(log.get()));
    cmd.set_stderr(common::Stdio::borrow_fd(log.get()));
  }
}

void apply(common::Command& cmd, const EnvPairs& pairs) {
  for (const auto& [name, value] : pairs) cmd.env(name, value);
}

void apply(common::Command& cmd, const ToolPaths& tools) {
  for (const auto& [name, path] : tools) cmd.env(name, path.string());
}

}  // namespace

// ---- Token ----

const std::string& session_worker_token::Token::get() const {
  static const std::string token = [] {
    auto hex = install::random_hex(32);
    if (!hex) {
      logger()->error("could not read /dev/urandom — the framekiln will not authenticate");
      return std::string();
    }
    return *hex;
  }();
  return token;
}

// ---- Environment file, tools, PATH ----

common::UniqueFd open_regular(const fs::path& path, int flags, mode_t mode) {
  // SECURITY: a symbolic link in the last component could point the shell at any file of the
  // user; a named pipe would block the open (and with it the main thread) for good.
  common::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return fd;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return {};
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return {};
  return fd;
}

common::Result<std::string> read_regular(const fs::path& path, std::size_t max_bytes) {
  common::UniqueFd fd = open_regular(path, O_RDONLY);
  if (!fd) return common::fail("cannot open " + path.string());
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail("cannot read " + path.string() + ": " + common::os_error_text(errno));
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return common::fail("file too large: " + path.string());
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

EnvPairs env_pairs(const fs::path& file) {
  EnvPairs out;
  auto text = read_regular(file, kMaxEnvFile);
  if (!text) {
    // Missing or unreadable is the quiet case; a file too large to be configuration is said.
    if (text.error().starts_with("file too large")) {
      logger()->warn("the environment file {} is larger than 1 MiB — none of its settings are used",
                     common::debug_quoted(file.string()));
    }
    return out;
  }
  if (!common::valid_utf8(*text)) {
    std::size_t line = 1;
    for (std::string_view rest = *text;;) {
      const std::size_t nl = rest.find('\n');
      if (!common::valid_utf8(rest.substr(0, nl))) break;
      rest.remove_prefix(nl + 1);
      ++line;
    }
    logger()->warn(
        "the environment file {} is not UTF-8 (line {}) — none of its settings are used",
        common::debug_quoted(file.string()), line);
    return out;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = common::trim_white_space(line.substr(0, eq));
    const std::string_view value = common::trim_white_space(line.substr(eq + 1));
    // An environment cannot hold an empty name or a NUL: such a line would set nothing, or
    // something else.
    if (name.empty() || name.find('\0') != std::string_view::npos ||
        value.find('\0') != std::string_view::npos) {
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

ToolPaths bundled_ffmpeg_env(const fs::path& resources) {
  const std::pair<const char*, fs::path> tools[] = {
      {"FFMPEG_BIN", resources / "ffmpeg" / "bin" / "ffmpeg"},
      {"FFPROBE_BIN", resources / "ffmpeg" / "bin" / "ffprobe"},
      {"YTDLP_BIN", resources / "yt-dlp" / "yt-dlp_linux"},
  };
  ToolPaths out;
  for (const auto& [name, path] : tools) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      out.emplace_back(name, path);
      continue;
    }
    const std::string file = path.filename().string();
    logger()->warn("no bundled {} at {} — falling back to PATH",
                   file.empty() || !common::valid_utf8(file) ? "?" : file,
                   common::debug_quoted(path.string()));
  }
  return out;
}

std::string extended_path_from(std::optional<std::string_view> path) {
  std::string out(path ? *path : "/usr/bin:/bin:/usr/sbin:/sbin");
  const std::string start = out;
  auto has_entry = [&](std::string_view entry) {
    std::string_view rest = start;
    for (;;) {
      const std::size_t colon = rest.find(':');
      if (rest.substr(0, colon) == entry) return true;
      if (colon == std::string_view::npos) return false;
      rest.remove_prefix(colon + 1);
    }
  };
  for (const char* entry : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    if (!has_entry(entry)) out += std::string(":") + entry;
  }
  return out;
}

std::string extended_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr || !common::valid_utf8(path)) return extended_path_from(std::nullopt);
  return extended_path_from(std::string_view(path));
}

// ---- Logs ----

namespace {

void write_banner(int fd, std::string_view label) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  (void)common::write_all(fd, "\n==== " + std::string(label) + " (unix " + std::to_string(seconds) +
                                  ") ====\n");
}

fs::path rotated(const fs::path& log) {
  fs::path out = log;
  out.replace_extension("log.1");
  return out;
}

}  // namespace

common::UniqueFd open_log(const fs::path& path, std::string_view label) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > kLogRotateAbove) {
    std::error_code ec;
    fs::rename(path, rotated(path), ec);  // a failed rename leaves the log growing; no harm
  }
  // 0600, also for a log an earlier version made: what the children print may carry secrets.
  common::UniqueFd fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd || ::fchmod(fd.get(), 0600) != 0) return {};
  write_banner(fd.get(), label);
  return fd;
}

bool trim_running_log(const fs::path& path, const std::function<void()>& during) {
  // O_APPEND: the banner goes after whatever the child wrote since the log was emptied.
  common::UniqueFd log = open_regular(path, O_RDWR | O_APPEND);
  struct stat st{};
  if (!log || ::fstat(log.get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) <= kLogRotateAbove) {
    return false;
  }
  // The child keeps its descriptor of this very file: copy it aside, then empty it in place
  // (the child appends, so its next line starts the file again). The copy runs to the end as it
  // is when the copy gets there, so that the child's lines written meanwhile go aside too.
  const fs::path aside = rotated(path);
  const fs::path part = aside.string() + ".part";
  common::UniqueFd out(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  // A child that writes faster than the copy would keep it going for good: past this the trim
  // waits for a later round, and the log loses nothing.
  const off_t limit = st.st_size + static_cast<off_t>(kLogRotateAbove);
  off_t at = 0;
  const auto copy_to_end = [&] {
    std::array<char, 65536> buf{};
    for (;;) {
      const ssize_t n = ::pread(log.get(), buf.data(), buf.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!common::write_all(out.get(),
                             std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        return false;
      }
      at += n;
      if (at > limit) return false;
      if (during) during();
    }
  };
  if (!copy_to_end() || ::rename(part.c_str(), aside.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  // What came during the rename, then at once the emptying: a line the child writes between the
  // last read and the truncation is the only one lost (removing just the copied range works on
  // few file systems, and only in whole blocks). A failed copy here leaves the log whole; the
  // rotated file then repeats its start.
  if (!copy_to_end() || ::ftruncate(log.get(), 0) != 0) return false;
  if (during) during();
  write_banner(log.get(), "continued");
  return true;
}

// ---- Server ----

std::vector<std::string> ServerSpec::argv() const { return {runtime.string(), script.string()}; }

common::Result<common::Child> ServerSpec::spawn(std::string_view label) const {
  const common::UniqueFd log_fd = open_log(log, label);
  common::Command cmd(runtime.string());
  // Its own process group: what it starts (ffmpeg, the downloader) ends with it at exit.
  cmd.arg(script.string()).current_dir(working_dir).own_process_group();
  wire_streams(cmd, log_fd);
  // In this order: the file can replace the first six, never the last four.
  cmd.env("NODE_ENV", "production")
      .env("PORT", port_text())
      .env("HOSTNAME", "127.0.0.1")
      .env("MEDIA_CACHE_DIR", media_cache.string())
      .env("PATH", extended_path())
      .env("PLOVIK_APP_VERSION", version);
  apply(cmd, env_file);
  apply(cmd, tools);
  cmd.env("PLOVIK_EXIT_ON_STDIN_CLOSE", "1")
      .env("PLOVIK_WORKER_TOKEN", session_worker_token::TOKEN.get());
  if (unsynced_media) {
    cmd.env("MEDIA_PENDING_DIR", unsynced_media->string());
  } else {
    cmd.env_remove("MEDIA_PENDING_DIR");
  }
  if (install_id) {
    cmd.env("PLOVIK_INSTALL_ID", *install_id);
  } else {
    cmd.env_remove("PLOVIK_INSTALL_ID");
  }
  return cmd.spawn();
}

// ---- Worker ----

std::vector<std::string> WorkerSettings::argv() const { return {program.string(), "--watch"}; }

common::Result<common::Child> WorkerSettings::spawn() const {
  const common::UniqueFd log_fd = open_log(log, "worker start");
  common::Command cmd(program.string());
  cmd.arg("--watch").own_process_group();
  wire_streams(cmd, log_fd);
  // In this order: the file wins over everything before it, the Supabase removal included.
  cmd.env("APP_BASE_URL", "http://localhost:" + port_text())
      .env("PLOVIK_WORKER_TOKEN", session_worker_token::TOKEN.get())
      .env("PLOVIK_FONTS_DIR", fonts_dir.string())
      .env("PLOVIK_PUBLIC_DIR", public_dir.string())
      .env("PLOVIK_MEDIA_DIR", media_cache.string());
  if (export_copy_dir) {
    cmd.env("EXPORT_COPY_DIR", export_copy_dir->string());
  } else {
    cmd.env_remove("EXPORT_COPY_DIR");
  }
  cmd.env("SPDLOG_LEVEL", "info")
      .env("PATH", extended_path())
      .env("PLOVIK_EXIT_ON_STDIN_CLOSE", "1")
      .env("PLOVIK_DIRECT_STORAGE", "0")
      .env_remove("SUPABASE_SERVICE_ROLE_KEY")
      .env("PLOVIK_NO_ENV_FILE", "1");
  if (unsynced_media) cmd.env("PLOVIK_MEDIA_UNSYNCED_DIR", unsynced_media->string());
  apply(cmd, env_file);
  apply(cmd, tools);
  return cmd.spawn();
}

std::optional<fs::path> export_copy_dir(const platform::webview::App& app) {
  auto dir = app.path().download_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace app_lib::prod_server
