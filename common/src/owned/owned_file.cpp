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

std::uint64_t noise() {
  std::uint64_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) != sizeof n) {
    static std::atomic<std::uint64_t> counter{0};
    n = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) << 48);
  }
  return n;
}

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
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    const std::string name = fmt::format("{}{}-{}{}{:016x}", prefix, static_cast<long>(::getpid()),
                                         boot, boot.empty() ? "" : "-", detail::noise());
    const fs::path path = folder / name;
    // Written down before it is made: a kill from here on leaves the next start what it needs.
    std::optional<JournalEntry> entry = JournalEntry::begin(folder, name);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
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
      ::unlink(path.c_str());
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
    owned.dev_ = id.dev;
    owned.ino_ = id.ino;
    owned.fd_ = std::move(fd);
    owned.entry_ = std::move(entry);
    enlist_file(owned.path_, id);
    return owned;
  }
  return std::unexpected(EAGAIN);
}

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      dev_(other.dev_),
      ino_(other.ino_),
      fd_(std::move(other.fd_)),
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
  path_.clear();
  entry_.reset();
}

void OwnedFile::keep() noexcept {
  if (path_.empty()) return;
  delist_file(path_);
  fd_.reset();
  path_.clear();
  entry_.reset();
}

int OwnedFile::whole() noexcept {
  if (!entry_) return 0;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return errno;
  return entry_->whole(st);
}

namespace {

// Makes the empty file that holds `target` (O_EXCL) and gives it `time`, a time of its own,
// which is what identifies it later. `held` is what it shows then, `given` whether the time took.
int hold_name(const fs::path& target, const struct timespec& time, struct stat& held, bool& given) {
  // Closed before the rename: FUSE keeps a replaced open file under a hidden name.
  const UniqueFd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  const struct timespec times[2] = {time, time};
  given = ::futimens(fd.get(), times) == 0;
  if (::fstat(fd.get(), &held) != 0) return errno;
  given = given && same_file_time(held.st_mtim, times[1]);
  return 0;
}

}  // namespace

int OwnedFile::place_by_reservation(const fs::path& target) noexcept {
  if (path_.empty()) return EBADF;
  // The journal first: a kill at any later step leaves the next start what it needs to finish
  // the rename or to take the copy away, and nothing it cannot prove leads it to the name.
  // Where it cannot be written, a record beside the copy stands in.
  const struct timespec time = distinctive_time();
  if (entry_ && entry_->holding(target.filename().string(), time) == 0) {
    if (const auto hook = after_reservation_record()) hook();
    struct stat held {};
    bool given = false;
    if (const int err = hold_name(target, time, held, given); err != 0) {
      if (err != EEXIST) {
        struct stat now {};
        if (::lstat(target.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_size == 0 &&
            held.st_ino != 0 && matches(now, identity_of(held))) {
          ::unlink(target.c_str());
        }
      }
      return err;
    }
    if (const auto hook = before_reserved_rename()) hook();
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      const int err = errno;
      struct stat now {};
      if (::lstat(target.c_str(), &now) == 0 && matches(now, identity_of(held))) {
        ::unlink(target.c_str());
      }
      return err;
    }
    keep();
    return 0;
  }
  // Without a journal: a record beside the copy, locked while this lives.
  const fs::path record_path = path_.string() + std::string(kReservationSuffix);
  UniqueFd record(
      ::open(record_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!record) return errno;
  if (const auto hook = after_reservation_record()) hook();
  struct stat rec {};
  ReservationRecord r{.name = target.filename().string()};
  const auto drop_record = [&] {
    struct stat named {};
    if (::lstat(record_path.c_str(), &named) == 0 && matches(named, identity_of(rec))) {
      ::unlink(record_path.c_str());
    }
  };
  errno = 0;
  if (::fstat(record.get(), &rec) != 0 || lock_blocking(record.get()) != 0 ||
      !write_all(record.get(), record_text(r)) || ::fsync(record.get()) != 0) {
    const int err = errno != 0 ? errno : EIO;
    drop_record();
    return err;
  }
  struct stat held {};
  bool given = false;
  if (const int err = hold_name(target, time, held, given); err != 0) {
    drop_record();
    return err;
  }
  r.identified = true;
  r.id = identity_of(held);
  r.mtime = held.st_mtim;
  r.time_given = given;
  (void)::pwrite(record.get(), record_text(r).data(), record_text(r).size(), 0);
  if (const auto hook = before_reserved_rename()) hook();
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    struct stat now {};
    if (::lstat(target.c_str(), &now) == 0 && matches(now, r.id)) ::unlink(target.c_str());
    drop_record();
    return err;
  }
  drop_record();
  keep();
  return 0;
}

}  // namespace common
