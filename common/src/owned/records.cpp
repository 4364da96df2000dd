// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The records beside the files, the way in where no state folder is usable: a reservation's
// record beside its copy, and a work folder's record of the file it vouches for.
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

std::string record_text(const ReservationRecord& r) {
  if (!r.identified) return r.name + "\n";
  return fmt::format("{}\n{} {} {} {}{}\n", r.name, static_cast<std::uint64_t>(r.id.dev),
                     static_cast<std::uint64_t>(r.id.ino),
                     static_cast<std::int64_t>(r.mtime.tv_sec),
                     static_cast<std::int64_t>(r.mtime.tv_nsec), r.time_given ? " given" : "");
}

// None when the text is no record: the name must be one entry of the folder.
std::optional<ReservationRecord> parse_record(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  ReservationRecord r{.name = std::string(text.substr(0, end))};
  if (r.name.empty() || r.name == "." || r.name == ".." ||
      r.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  std::istringstream rest{std::string(text.substr(end + 1))};
  std::uint64_t dev = 0, ino = 0;
  std::int64_t sec = 0, nsec = 0;
  if (rest >> dev >> ino >> sec >> nsec) {
    r.identified = true;
    r.id = {static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    r.mtime = {static_cast<time_t>(sec), static_cast<long>(nsec)};
    std::string given;
    r.time_given = (rest >> given) && given == "given";
  }
  return r;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `held`, what the reserved name shows now, is still the empty file the record names.
// Inode numbers of a FUSE drive may change once the kernel forgets the file, so a time the
// program gave it identifies it too. A time it was merely made at does not (a drive that keeps
// whole seconds shows the user's next file with it), nor does anything a record cut short before
// its identity holds: the name may be the user's file by now.
bool still_reserved(const struct stat& held, const ReservationRecord& r, bool owners) {
  if (!S_ISREG(held.st_mode) || held.st_size != 0 || !owned_by_me(held, owners)) return false;
  if (!r.identified) return false;
  if (r.time_given) return same_file_time(held.st_mtim, r.mtime);
  return matches(held, r.id) && same_time(held.st_mtim, r.mtime);
}

// A reservation whose owner ended, in the folder open as `parent`: the full hidden copy
// `copy_name` (recorded only once it was on the disk) is renamed over the empty file that still
// holds the recorded name, or, when the name holds anything else or nothing, the copy goes; the
// record goes either way. `placed` is the name the copy took ("" when none). False when the
// record proves nothing (not this user's, or its owner lives).
bool settle_reservation_at(int parent, const std::string& record_name, const std::string& copy_name,
                           bool owners, std::string& placed) {
  // The copy first: its owner holds it from its making until it has its name, also while the
  // record is being made and not yet locked. A record without its copy is of a rename done.
  const UniqueFd copy(
      ::openat(parent, copy_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!copy && errno != ENOENT) return false;
  struct stat held {};
  if (copy && (::fstat(copy.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
               !owned_by_me(held, owners) || !lock_if_unheld(copy.get()))) {
    return false;
  }
  const UniqueFd record(::openat(parent, record_name.c_str(),
                                 O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat rec {};
  if (!record || ::fstat(record.get(), &rec) != 0 || !S_ISREG(rec.st_mode) ||
      !owned_by_me(rec, owners) || !lock_if_unheld(record.get())) {
    return false;
  }
  char text[NAME_MAX + 128];
  const ssize_t n = ::pread(record.get(), text, sizeof text, 0);
  const auto r = n > 0 ? parse_record({text, static_cast<std::size_t>(n)}) : std::nullopt;
  struct stat named {};
  if (r && copy && ::fstatat(parent, copy_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      matches(named, identity_of(held))) {
    struct stat target {};
    if (::fstatat(parent, r->name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
        still_reserved(target, *r, owners) &&
        ::renameat(parent, copy_name.c_str(), parent, r->name.c_str()) == 0) {
      placed = r->name;
      ::fsync(parent);  // the name survives a power loss
    } else {
      ::unlinkat(parent, copy_name.c_str(), 0);
    }
  }
  if (::fstatat(parent, record_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      matches(named, identity_of(rec))) {
    ::unlinkat(parent, record_name.c_str(), 0);
  }
  return true;
}

// "{dev} {ino} {size} {sec} {nsec}\n{path}"; the size -1 while the file is being written.
std::string beside_text(const fs::path& path, const struct stat& st, bool whole) {
  return fmt::format("{} {} {} {} {}\n{}", static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino),
                     whole ? static_cast<std::int64_t>(st.st_size) : -1,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec), path.string());
}

// The file recorded beside the open folder `dir` of an ended owner goes, while the name shows
// that file still (its device and inode, and once it was whole its size and time: a freed inode
// number is given to the next new file) and nobody holds it.
void remove_recorded_beside(int dir) {
  const UniqueFd rec(::openat(dir, std::string(kBesideRecord).c_str(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!rec || ::fstat(rec.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  char text[PATH_MAX + 128];
  const ssize_t n = ::pread(rec.get(), text, sizeof text, 0);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof text) return;
  const std::string_view all(text, static_cast<std::size_t>(n));
  const std::size_t end = all.find('\n');
  if (end == std::string_view::npos) return;
  const fs::path path(std::string(all.substr(end + 1)));
  std::istringstream head{std::string(all.substr(0, end))};
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, sec = 0, nsec = 0;
  if (!(head >> dev >> ino >> size >> sec >> nsec) || !path.is_absolute() || !path.has_filename()) {
    return;
  }
  const UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  const std::string name = path.filename().string();
  const UniqueFd file(::openat(folder.get(), name.c_str(),
                               O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat held {};
  if (!file || ::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
      !matches(held, {static_cast<dev_t>(dev), static_cast<ino_t>(ino)}) ||
      (size >= 0 &&
       (held.st_size != size || held.st_mtim.tv_sec != sec || held.st_mtim.tv_nsec != nsec)) ||
      !lock_if_unheld(file.get())) {
    return;
  }
  struct stat named {};
  if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      matches(named, identity_of(held)) && ::unlinkat(folder.get(), name.c_str(), 0) == 0) {
    logger()->info("removed {}, left by a process that ended", debug_quoted(path.string()));
  }
}

}  // namespace detail

int OwnedDir::record_beside(const OwnedFile& file, bool whole) const noexcept {
  // Through the folder's own descriptor: its name may stand for another folder by now.
  if (!fd_) return ENOENT;
  const int dir = fd_.get();
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return errno;
  // Written whole under another name, then renamed: a kill never leaves half a record.
  const std::string next = std::string(kBesideRecord) + ".next";
  const UniqueFd out(::openat(dir, next.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno;
  errno = 0;
  if (!write_all(out.get(), beside_text(fs::absolute(file.path()), st, whole)) ||
      ::renameat(dir, next.c_str(), dir, std::string(kBesideRecord).c_str()) != 0) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace common
