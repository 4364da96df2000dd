// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Owned files: hidden files written under a name of their own, then placed.
#include "common/owned_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "common/cfree.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "owned/internal.hpp"

namespace common {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

// The test seam run between a reservation and its rename (none: nothing).
void (*&before_reserved_rename())() {
  static void (*hook)() = nullptr;
  return hook;
}

// The test seam run right after a reservation's record is made (none: nothing).
void (*&after_reservation_record())() {
  static void (*hook)() = nullptr;
  return hook;
}

void set_before_reserved_rename_for_testing(void (*hook)()) { before_reserved_rename() = hook; }

void set_after_reservation_record_for_testing(void (*hook)()) { after_reservation_record() = hook; }

}  // namespace detail

std::expected<OwnedFile, int> OwnedFile::create(const fs::path& folder, std::string_view prefix,
                                                mode_t mode) {
  // The boot id in the name: where locks are each machine's own, a sweep takes only hidden
  // files of its own boot (see name_proves_ended).
  const std::string boot = boot_id_in_names();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    const std::string name = fmt::format("{}{}-{}{}{:016x}", prefix, static_cast<long>(::getpid()),
                                         boot, boot.empty() ? "" : "-", detail::noise());
    const fs::path path = folder / name;
    // Written down before it is made: a kill from here on leaves the next start what it needs.
    std::optional<JournalEntry> entry = JournalEntry::begin(folder, name);
    UniqueFd fd(::openat(dir.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    // A time of its own while it is empty tells it where a remount changes its numbers.
    const struct timespec given[2] = {distinctive_time(), distinctive_time()};
    const bool time_given = ::futimens(fd.get(), given) == 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      ::unlinkat(dir.get(), name.c_str(), 0);
      return std::unexpected(err);
    }
    const Identity id = identity_of(st);
    if (const int err = lock_blocking(fd.get()); err != 0) {
      remove_owned_file(path, id);
      return std::unexpected(err);
    }
    if (!still_linked(fd.get())) continue;
    if (entry) {
      (void)entry->made(st, time_given && same_file_time(st.st_mtim, given[1]));
    }
    OwnedFile owned;
    owned.path_ = path;
    owned.prefix_ = std::string(prefix);
    owned.dev_ = id.dev;
    owned.ino_ = id.ino;
    owned.dir_ = std::move(dir);
    owned.fd_ = std::move(fd);
    owned.entry_ = std::move(entry);
    enlist_file(owned.path_, id);
    return owned;
  }
  return std::unexpected(EAGAIN);
}

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      prefix_(std::move(other.prefix_)),
      dev_(other.dev_),
      ino_(other.ino_),
      dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      whole_(other.whole_),
      entry_(std::exchange(other.entry_, std::nullopt)) {}

int OwnedFile::close() noexcept {
  // The lock goes with the descriptor; the file stays until remove().
  if (!fd_) return 0;
  const int fd = fd_.release();
  return ::close(fd) == 0 ? 0 : errno;
}

void OwnedFile::remove() noexcept {
  if (path_.empty()) return;
  remove_owned_file(path_, {dev_, ino_});
  delist_file(path_);
  fd_.reset();
  dir_.reset();
  path_.clear();
  entry_.reset();
}

void OwnedFile::keep() noexcept {
  if (path_.empty()) return;
  delist_file(path_);
  fd_.reset();
  dir_.reset();
  path_.clear();
  entry_.reset();
}

int OwnedFile::whole(const fs::path& target) noexcept {
  if (!entry_) return 0;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return errno;
  try {
    return entry_->whole(st, target.filename().string());
  } catch (...) {
    return ENOMEM;
  }
}

int OwnedFile::made_whole(const fs::path& target) noexcept {
  if (path_.empty()) return EBADF;
  try {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return errno;
    const auto parts = split_hidden_name(path_.filename().string());
    if (!parts) return EINVAL;
    const WholeName w{.boot = boot_id_in_names(),
                      .random = parts->second,
                      .size = st.st_size,
                      .time = st.st_mtim,
                      .target = target.filename().string()};
    const std::string name = whole_name(prefix_, w, name_max_of(dir_.get()));
    // Between two hidden names of this program's: nothing of anyone's is replaced. A folder
    // whose names are too short for any second name keeps the first, the journal knowing it
    // whole: the save goes on.
    if (::renameat(dir_.get(), path_.filename().c_str(), dir_.get(), name.c_str()) != 0) {
      return errno == ENAMETOOLONG ? 0 : errno;
    }
    delist_file(path_);
    path_ = path_.parent_path() / name;
    enlist_file(path_, {dev_, ino_});
    whole_ = true;
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int OwnedFile::place(const fs::path& target) noexcept { return place(target, false); }

int OwnedFile::place_by_reservation(const fs::path& target) noexcept { return place(target, true); }

int OwnedFile::place(const fs::path& target, bool by_reservation) noexcept {
  if (path_.empty()) return EBADF;
  try {
    if (!whole_) {
      if (const int err = made_whole(target); err != 0) return err;
    }
    std::string name = path_.filename().string();
    std::optional<WholeName> w;
    if (whole_) {
      w = parse_whole_name(std::string_view(name).substr(prefix_.size()));
    } else if (const auto parts = split_hidden_name(name)) {
      // Under its first name still (see made_whole).
      struct stat st {};
      if (::fstat(fd_.get(), &st) != 0) return errno;
      w = WholeName{.random = parts->second, .size = st.st_size, .time = st.st_mtim};
    }
    if (!w) return EINVAL;
    const std::string to = target.filename().string();
    const int err = place_copy_at(dir_.get(), prefix_, name, *w, to, by_reservation);
    if (name != path_.filename().string()) {
      delist_file(path_);
      path_ = path_.parent_path() / name;
      enlist_file(path_, {dev_, ino_});
    }
    if (err != 0) return err;
    keep();
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

}  // namespace common
