// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/migrate.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "common/process.hpp"

namespace app_lib::migrate {
namespace {

// The old and new names that every planned move is built from: each move pairs a path under one
// base folder with the matching new-name path under the same folder.
constexpr const char* kOldId = "com.molvek.editor";
constexpr const char* kNewId = "com.plovik.editor";
constexpr const char* kOldProgram = "molvek-desktop";
constexpr const char* kNewProgram = "plovik-desktop";

// True only when stat succeeds; stat follows symbolic links, so a dangling link or a path stat may
// not reach reads as absent.
bool present(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string os_text(int err) { return common::os_error_text(err); }

}  // namespace

std::vector<Move> planned_moves(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  // Without HOME no fallback folder can be formed, so the plan is empty and nothing is moved.
  auto home = getenv("HOME");
  if (!home) return {};
  // An XDG variable counts only when set, non-empty and absolute; for example
  // XDG_CACHE_HOME="cache" falls back to $HOME/.cache.
  auto base = [&](const char* var, const char* fallback) {
    auto v = getenv(var);
    if (v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
    return std::filesystem::path(*home) / fallback;
  };
  const auto caches = base("XDG_CACHE_HOME", ".cache");
  const auto data = base("XDG_DATA_HOME", ".local/share");
  const auto webkit = data / "WebKit";
  const auto storages = data / "HTTPStorages";
  const auto prefs = base("XDG_CONFIG_HOME", ".config");
  auto cookies = [](const char* id) { return std::string(id) + ".binarycookies"; };
  auto plist = [](const char* id) { return std::string(id) + ".plist"; };
  // Seven moves as {from, to} pairs, run in this order by carry_over_previous_install.
  return {
      {caches / kOldId, caches / kNewId},
      {webkit / kOldId, webkit / kNewId},
      {storages / cookies(kOldId), storages / cookies(kNewId)},
      {caches / kOldProgram, caches / kNewProgram},
      {webkit / kOldProgram, webkit / kNewProgram},
      {storages / cookies(kOldProgram), storages / cookies(kNewProgram)},
      {prefs / plist(kOldId), prefs / plist(kNewId)},
  };
}

common::Status rename_no_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  // With RENAME_NOREPLACE the kernel refuses to overwrite an existing target; only the three
  // errors below switch to the fallback, and every other error is returned as it is.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return common::fail(os_text(err));
  // A file system without the flag: claim the name first, so a target that appears meanwhile
  // is never replaced. A file is linked (fails on an existing name); a folder takes the place
  // of an empty folder made for it (fails once anything is put in that folder).
  struct stat st;
  // lstat does not follow a symbolic link, so a link at `from` takes the file route.
  if (::lstat(from.c_str(), &st) != 0) return common::fail(os_text(errno));
  if (S_ISDIR(st.st_mode)) {
    // mkdir fails if anything has taken the name by now, so an existing folder is never replaced.
    if (::mkdir(to.c_str(), 0700) != 0) return common::fail(os_text(errno));
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // errno is saved before rmdir can overwrite it, so the rename's error is the one reported.
      err = errno;
      ::rmdir(to.c_str());
      return common::fail(os_text(err));
    }
    return {};
  }
  // The source name is removed only once the new name exists, so the data always keeps at least
  // one name.
  if (::link(from.c_str(), to.c_str()) != 0) return common::fail(os_text(errno));
  if (::unlink(from.c_str()) != 0) return common::fail(os_text(errno));
  return {};
}

// Nothing to do gives nullopt: the target already exists or the source is missing. Otherwise it
// returns a line reporting success or failure; before_rename, when set, runs just before the
// rename.
std::optional<std::string> carry(const Move& move, const std::function<void()>& before_rename) {
  if (present(move.to) || !present(move.from)) return std::nullopt;
  std::error_code ec;
  // Errors are ignored here; a parent that could not be made makes the rename fail, and that error
  // is reported.
  std::filesystem::create_directories(move.to.parent_path(), ec);
  if (before_rename) before_rename();
  auto moved = rename_no_replace(move.from, move.to);
  if (moved) {
    return "[migrate] carried " + move.from.string() + " \u2192 " + move.to.string() + "\n";
  }
  return "[migrate] could not carry " + move.from.string() + " \u2192 " + move.to.string() + ": " +
         moved.error() +
         ". The previous install's data is still there and nothing has been deleted.\n";
}

// Each attempted move prints one line; skipped moves print nothing.
void carry_over_previous_install() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  };
  for (const Move& move : planned_moves(env)) {
    if (auto line = carry(move)) {
      std::fputs(line->c_str(), stderr);
      std::fflush(stderr);
    }
  }
}

}  // namespace app_lib::migrate
