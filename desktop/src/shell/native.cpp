// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Save panels and native services: the save panel and the file it writes, the folder check,
// the bundle path and the haptic tick.
#include "app_lib/shell/native.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/process.hpp"
#include "platform/webview/gref.hpp"

namespace app_lib {
namespace {

namespace wv = platform::webview;

bool is_utf8(std::string_view s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Text for the page: the bytes as they are when they are UTF-8, else with the bad bytes
// replaced.
std::string as_text(const std::string& bytes) {
  if (is_utf8(bytes)) return bytes;
  wv::GUnique<char> valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
  return valid.get();
}

// The last component of `path` when it is a name: empty parts and "." do not count (so a
// trailing "/" does not either); "..", the root and nothing give none.
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = std::min(path.find('/', i), path.size());
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

std::string suggested_name(std::string_view name) {
  auto last = last_component(name);
  if (!last || !is_utf8(*last)) return "untitled";
  return std::string(*last);
}

std::optional<std::string> name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

common::Status write_saved(const std::filesystem::path& path, std::string_view contents) {
  auto failed = [&](int err) {
    return common::fail(as_text(path.string()) + ": " + common::os_error_text(err));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  auto wrote = common::write_all(fd, contents);
  int close_err = ::close(fd) == 0 ? 0 : errno;
  if (!wrote) return common::fail(as_text(path.string()) + ": " + wrote.error());
  if (close_err != 0 && close_err != EINTR) return failed(close_err);
  return {};
}

std::optional<std::string> bundle_path_of(const std::filesystem::path& program) {
  for (std::filesystem::path p = program; !p.empty(); p = p.parent_path()) {
    std::string leaf = p.filename().string();
    if (name_extension(leaf) == "app") return as_text(p.string());
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

common::Result<std::optional<std::string>> save_via_panel(const wv::Window& window,
                                                          const std::string& name,
                                                          const std::string& contents) {
  wv::SaveDialogOptions options;
  options.title = "Save";
  options.suggested_name = suggested_name(name);
  if (auto ext = name_extension(options.suggested_name)) {
    wv::GUnique<char> title(g_utf8_strup(ext->c_str(), -1));
    options.filters.push_back(wv::FileFilter{title.get(), {*ext}});
  }
  PLOVIK_ASSIGN_OR_RETURN(auto chosen, window.app().save_dialog(window, std::move(options)));
  if (!chosen) return std::optional<std::string>();
  PLOVIK_RETURN_IF_ERROR(write_saved(*chosen, contents));
  return std::optional<std::string>(as_text(chosen->string()));
}

common::Result<bool> ensure_folder_access(const std::optional<std::string>& path) {
  std::filesystem::path folder;
  if (path && !path->empty()) {
    folder = *path;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return false;
    // The user's download folder as the desktop names it, else Downloads in the home folder.
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    folder = downloads != nullptr && *downloads != '\0' ? std::filesystem::path(downloads)
                                                        : std::filesystem::path(home) / "Downloads";
  }
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return false;
  ::closedir(listing);
  return true;
}

common::Result<std::optional<std::string>> bundle_path() {
  auto program = wv::program_path();
  if (!program) return std::optional<std::string>();
  return bundle_path_of(*program);
}

// No trackpad feedback service on this system: the tick is accepted and does nothing.
common::Status haptic_tick() { return {}; }

}  // namespace app_lib
