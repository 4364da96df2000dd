// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/cfree.hpp"
#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/utf8.hpp"
#include "owned/internal.hpp"

namespace common {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHead = "plovik-journal 1";
constexpr std::string_view kEntrySuffix = ".entry";
constexpr std::string_view kNextSuffix = ".next";
constexpr std::size_t kMaxEntryBytes = 3 * PATH_MAX + 1024;

const auto& logger() {
  static const auto log = log::get("common::journal");
  return log;
}

const std::string& machine_id() {
  static const std::string id = [] {
    std::ifstream in("/etc/machine-id");
    std::string text;
    std::getline(in, text);
    return text.size() <= 64 && text.find(' ') == std::string::npos ? text : std::string();
  }();
  return id;
}

std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    for (const char c : text.substr(i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    out += static_cast<char>(v);
  }
  return out;
}

// A name that may stand alone in a folder.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::uint32_t fs_type_of(int fd) {
  struct statfs st {};
  return ::fstatfs(fd, &st) == 0 ? static_cast<std::uint32_t>(st.f_type) : 0;
}

bool matches(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The journal's folder, open; made (0700) when `make`. Never through a link at its last step.
UniqueFd open_journal(bool make) {
  const auto folder = journal_folder();
  if (!folder) return {};
  if (make) {
    std::error_code ec;
    fs::create_directories(folder->parent_path(), ec);
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return {};
  }
  UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Only this user's folder that nobody else may write in holds entries worth acting on.
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  return dir;
}

std::vector<std::string> entry_names(int dir) {
  std::vector<std::string> names;
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  CUnique<DIR, ::closedir> d(::fdopendir(listing));
  if (!d) {
    ::close(listing);
    return names;
  }
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// An entry of the journal open as `dir`, locked, when its owner ended: nobody holds its lock,
// and where the journal's locks are not every machine's (a home folder over the network), it is
// this machine's. `text` is what it holds. `not_understood` is set for an ended entry that
// cannot be read (a newer version's, or damaged): it is left as it is.
UniqueFd ended_entry(int dir, const std::string& name, bool locks_everywhere,
                     detail::JournalRecord& record, bool& not_understood) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return {};
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};  // its owner lives
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !matches(named, st)) {
    return {};  // rewritten or settled meanwhile
  }
  std::string text(kMaxEntryBytes, '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
  if (n <= 0) return {};
  text.resize(static_cast<std::size_t>(n));
  auto parsed = detail::parse_journal(text);
  if (!parsed) {
    not_understood = true;
    return {};
  }
  if (!locks_everywhere && parsed->machine != machine_id()) return {};
  record = std::move(*parsed);
  return fd;
}

// Whether the name `name` in `folder` shows the hidden file the record identifies.
bool is_recorded_file(const struct stat& st, const detail::JournalRecord& r) {
  if (!S_ISREG(st.st_mode) || !r.made) return false;
  if (st.st_dev == r.dev && st.st_ino == r.ino) return true;
  // A remount may give other device and inode numbers: a time of the program's own on a still
  // empty file, or the size and time it had once whole, tell it then.
  if (r.time_given && st.st_size == 0 && same_file_time(st.st_mtim, r.made_time)) return true;
  return r.whole && st.st_size == r.size && same_file_time(st.st_mtim, r.whole_time);
}

// The empty file the record's target name was held by, still there.
bool is_held_name(const struct stat& st, const detail::JournalRecord& r) {
  return r.held && S_ISREG(st.st_mode) && st.st_size == 0 && same_file_time(st.st_mtim, r.held_time);
}

std::string quoted(const fs::path& p) { return debug_quoted(p.string()); }

// The entries this thread is settling (a sweep settles its folder's entries in turn), locked by
// it: no live owner's, or their sweeps would keep the very folders they name.
thread_local std::vector<std::string> settling;

// The work folder the ended sweep entry `r` names, in `parent`, goes when the entry proves it
// its own: its random name was written down before it was made, so empty it is the entry's
// (another live entry's name aside); otherwise it must hold a mark nobody locks, empty in
// the folder the entry identifies, or naming the entry's process. A drive mounted again may
// number its folders anew (FUSE and FAT drivers do), so the mark alone proves a folder the
// identity no longer finds. Whatever boot the mark names: the entry's own lock, on this
// machine's disk, has proven the owner ended. False while a folder stays at that name that
// nothing proves the entry's.
bool settle_work_folder(int parent, const detail::JournalRecord& r) {
  const char* name = r.work_folder.c_str();
  const fs::path path = r.folder / r.work_folder;
  const auto unproven = [&path] {
    logger()->info("{} cannot be proven left by this program — left as is for now", quoted(path));
    return false;
  };
  struct stat named {};
  if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;  // never made, or gone
  }
  const UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!S_ISDIR(named.st_mode) || !dir || ::fstat(dir.get(), &st) != 0 || !matches(st, named) ||
      !detail::owned_by_me(st, detail::owners_matter(dir.get()))) {
    return unproven();
  }
  // A FUSE mount made again (after a reboot) numbers its device anew; name, inode and mark
  // still tell the folder.
  constexpr std::uint32_t kFuse = 0x65735546u;
  const bool identified = r.folder_made && st.st_ino == r.folder_ino &&
                          (st.st_dev == r.folder_dev || r.fs_type == kFuse);
  // A name taken by another's folder before this owner chose anew: a live entry names it too.
  const std::vector<std::string> live = live_journal_names();
  if (std::ranges::find(live, r.work_folder) != live.end()) return unproven();
  int error = 0;
  const std::vector<std::string> inside = detail::names_in(dir.get(), error);
  if (error != 0) return false;
  if (inside.empty()) {
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return errno == ENOENT;
    logger()->info("removed the empty {}, left by a process that ended", quoted(path));
    return true;
  }
  UniqueFd mark(::openat(dir.get(), detail::mark_name().c_str(),
                         O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat mark_st {};
  if (!mark || ::fstat(mark.get(), &mark_st) != 0 || !S_ISREG(mark_st.st_mode) ||
      mark_st.st_nlink != 1 || !detail::lock_if_unheld(mark.get())) {
    return unproven();
  }
  char text[detail::kMaxMarkBytes + 1];
  const ssize_t n = ::pread(mark.get(), text, sizeof text, 0);
  if (n < 0 || static_cast<std::size_t>(n) > detail::kMaxMarkBytes) return unproven();
  if (n == 0 && !identified) return unproven();
  if (n > 0) {
    const std::string_view mark_text(text, static_cast<std::size_t>(n));
    const std::string_view pid = mark_text.substr(0, mark_text.find_first_of(" \n"));
    if (pid != std::to_string(r.pid)) return unproven();
  }
  detail::remove_recorded_beside(dir.get());
  if (!detail::remove_folder_at(parent, name, dir.get(), std::move(mark))) return false;
  logger()->info("removed {}, left by a process that ended", quoted(path));
  return true;
}

// Settles the ended entry `r`. False when it must wait (its folder is not there now).
bool settle_entry(const detail::JournalRecord& r) {
  const UniqueFd folder(::open(r.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  // A drive that is not mounted now shows the folder it is mounted on, or nothing.
  if (fs_type_of(folder.get()) != r.fs_type) return false;
  if (r.sweep) {
    if (!r.work_folder.empty()) return settle_work_folder(folder.get(), r);
    // Each work folder's mark proves it; the entry only says where to look.
    sweep_orphans(r.folder, {r.name}, {r.name});
    return true;
  }
  struct stat copy {};
  const bool copy_there =
      ::fstatat(folder.get(), r.name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0;
  const bool copy_ours = copy_there && is_recorded_file(copy, r);
  struct stat target {};
  bool target_there = !r.target.empty() &&
                      ::fstatat(folder.get(), r.target.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  bool target_held = target_there && is_held_name(target, r);
  if (copy_ours) {
    // Nobody may be writing it: a lock on it, in whatever mount, keeps it.
    const UniqueFd held(::openat(folder.get(), r.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat now {};
    if (!held || ::fstat(held.get(), &now) != 0 || !matches(now, copy) ||
        ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      return false;
    }
    const bool whole =
        r.whole && now.st_size == r.size && same_file_time(now.st_mtim, r.whole_time);
    if (!target_held && whole && r.held && !target_there) {
      // Cut before the empty file took the name: it takes it now, with the time written down,
      // so that a kill here too leaves the next start the same proof.
      const UniqueFd fd(::openat(folder.get(), r.target.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      const struct timespec times[2] = {r.held_time, r.held_time};
      struct stat made {};
      target_held = fd && ::futimens(fd.get(), times) == 0 && ::fstat(fd.get(), &made) == 0 &&
                    is_held_name(made, r);
      target_there = static_cast<bool>(fd) || errno == EEXIST;
      if (fd && !target_held) {
        ::unlinkat(folder.get(), r.target.c_str(), 0);
        target_there = false;
      }
    }
    if (target_held && ::renameat(folder.get(), r.name.c_str(), folder.get(), r.target.c_str()) == 0) {
      ::fsync(folder.get());  // the name survives a power loss
      logger()->info("finished saving {}, left half done by a process that ended",
                     quoted(r.folder / r.target));
      return true;
    }
    if (whole && r.held && target_there && !target_held) {
      struct stat taken {};
      if (::fstatat(folder.get(), r.target.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(taken.st_mode) && taken.st_size == 0) {
        // An empty file there that nothing proves ours: neither it nor the only whole film goes.
        logger()->warn("{} was saved in full as {}: the empty {} cannot be proven this program's",
                       quoted(r.folder / r.target), quoted(r.folder / r.name),
                       quoted(r.folder / r.target));
        return true;
      }
    }
    if (::unlinkat(folder.get(), r.name.c_str(), 0) == 0) {
      logger()->info("removed {}, left by a process that ended", quoted(r.folder / r.name));
    }
    return true;
  }
  if (!copy_there && target_held) {
    // The empty file that held the name, its copy gone: nothing of anyone's is in it.
    if (::unlinkat(folder.get(), r.target.c_str(), 0) == 0) {
      logger()->info("removed the empty {}, left by a process that ended",
                     quoted(r.folder / r.target));
    }
    return true;
  }
  if (copy_there && !r.made && S_ISREG(copy.st_mode) && copy.st_size == 0) {
    // Its random name was written down before it was made: empty there, it is ours.
    const UniqueFd held(::openat(folder.get(), r.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat now {};
    if (!held || ::fstat(held.get(), &now) != 0 || !matches(now, copy) || now.st_size != 0 ||
        ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      return false;
    }
    if (::unlinkat(folder.get(), r.name.c_str(), 0) == 0) {
      logger()->info("removed the empty {}, left by a process that ended",
                     quoted(r.folder / r.name));
    }
    return true;
  }
  if (copy_there) {
    // Kept for a later start rather than forgotten: nothing here may go on a guess.
    logger()->info("{} cannot be proven left by this program — left as is for now",
                   quoted(r.folder / r.name));
    return false;
  }
  return true;
}

}  // namespace

namespace detail {

std::string journal_text(const JournalRecord& r) {
  std::string text = fmt::format("{}\npid {}\nmachine {}\nfolder {}\nname {}\nfs {:x}\n", kHead,
                                 r.pid, r.machine.empty() ? "-" : r.machine,
                                 hex_of(r.folder.string()), hex_of(r.name), r.fs_type);
  if (r.sweep) text += "kind sweep\n";
  if (!r.work_folder.empty()) {
    text += fmt::format("dir {}", hex_of(r.work_folder));
    if (r.folder_made) {
      text += fmt::format(" {} {}", static_cast<std::uint64_t>(r.folder_dev),
                          static_cast<std::uint64_t>(r.folder_ino));
    }
    text += "\n";
  }
  if (r.made) {
    text += fmt::format("made {} {} {} {} {}\n", static_cast<std::uint64_t>(r.dev),
                        static_cast<std::uint64_t>(r.ino),
                        static_cast<std::int64_t>(r.made_time.tv_sec),
                        static_cast<std::int64_t>(r.made_time.tv_nsec), r.time_given ? 1 : 0);
  }
  if (r.whole) {
    text += fmt::format("whole {} {} {}\n", r.size, static_cast<std::int64_t>(r.whole_time.tv_sec),
                        static_cast<std::int64_t>(r.whole_time.tv_nsec));
  }
  if (!r.target.empty()) text += fmt::format("target {}\n", hex_of(r.target));
  if (r.held) {
    text += fmt::format("held {} {}\n", static_cast<std::int64_t>(r.held_time.tv_sec),
                        static_cast<std::int64_t>(r.held_time.tv_nsec));
  }
  text += "end\n";
  return text;
}

std::optional<JournalRecord> parse_journal(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kHead) return std::nullopt;
  JournalRecord r;
  bool ended = false, has_folder = false, has_name = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "end") {
      ended = true;
      break;
    }
    std::string hex;
    if (key == "pid") {
      if (!(words >> r.pid)) return std::nullopt;
    } else if (key == "machine") {
      words >> r.machine;
      if (r.machine == "-") r.machine.clear();
    } else if (key == "folder" || key == "name" || key == "target" || key == "dir") {
      if (!(words >> hex)) return std::nullopt;
      const auto value = unhex(hex);
      if (!value) return std::nullopt;
      if (key == "folder") {
        r.folder = *value;
        has_folder = r.folder.is_absolute();
      } else if (key == "name") {
        if (!plain_name(*value)) return std::nullopt;
        r.name = *value;
        has_name = true;
      } else if (key == "dir") {
        if (!plain_name(*value)) return std::nullopt;
        r.work_folder = *value;
        std::uint64_t dev = 0, ino = 0;
        if (words >> dev >> ino) {
          r.folder_made = true;
          r.folder_dev = static_cast<dev_t>(dev);
          r.folder_ino = static_cast<ino_t>(ino);
        }
      } else {
        if (!plain_name(*value)) return std::nullopt;
        r.target = *value;
      }
    } else if (key == "kind") {
      std::string kind;
      if (!(words >> kind) || kind != "sweep") return std::nullopt;
      r.sweep = true;
    } else if (key == "fs") {
      if (!(words >> std::hex >> r.fs_type)) return std::nullopt;
    } else if (key == "made") {
      std::uint64_t dev = 0, ino = 0;
      std::int64_t sec = 0, nsec = 0;
      int given = 0;
      if (!(words >> dev >> ino >> sec >> nsec >> given)) return std::nullopt;
      r.made = true;
      r.dev = static_cast<dev_t>(dev);
      r.ino = static_cast<ino_t>(ino);
      r.made_time = {static_cast<time_t>(sec), static_cast<long>(nsec)};
      r.time_given = given == 1;
    } else if (key == "whole") {
      std::int64_t sec = 0, nsec = 0;
      if (!(words >> r.size >> sec >> nsec)) return std::nullopt;
      r.whole = true;
      r.whole_time = {static_cast<time_t>(sec), static_cast<long>(nsec)};
    } else if (key == "held") {
      std::int64_t sec = 0, nsec = 0;
      if (!(words >> sec >> nsec)) return std::nullopt;
      r.held = true;
      r.held_time = {static_cast<time_t>(sec), static_cast<long>(nsec)};
    } else {
      return std::nullopt;
    }
  }
  if (!ended || !has_folder || !has_name || (r.held && r.target.empty()) ||
      (r.sweep && (r.made || !r.target.empty())) || (!r.sweep && !r.work_folder.empty())) {
    return std::nullopt;
  }
  return r;
}

}  // namespace detail

struct timespec distinctive_time() {
  constexpr std::uint64_t kFrom = 978307200;     // 2001-01-01, an even second
  constexpr std::uint64_t kSpan = 365 * 86400;   // times two: two years
  return {static_cast<time_t>(kFrom + 2 * (detail::noise() % kSpan)), 0};
}

bool same_file_time(const struct timespec& a, const struct timespec& b) {
  const std::int64_t d = static_cast<std::int64_t>(a.tv_sec) - static_cast<std::int64_t>(b.tv_sec);
  if (d == 0) return a.tv_nsec == b.tv_nsec || a.tv_nsec == 0 || b.tv_nsec == 0;
  // A drive keeping only even seconds rounds an odd one either way.
  return (d == 1 || d == -1) && (a.tv_nsec == 0 || b.tv_nsec == 0);
}

std::optional<fs::path> journal_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && fs::path(state).is_absolute()) {
    return fs::path(state) / "com.plovik.editor" / "journal";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && fs::path(home).is_absolute()) {
    return fs::path(home) / ".local" / "state" / "com.plovik.editor" / "journal";
  }
  return std::nullopt;
}

std::optional<JournalEntry> JournalEntry::begin_sweep(const fs::path& folder,
                                                     std::string_view prefix) {
  return begin(folder, prefix, true);
}

std::optional<JournalEntry> JournalEntry::begin(const fs::path& folder, std::string_view name) {
  return begin(folder, name, false);
}

std::optional<JournalEntry> JournalEntry::begin(const fs::path& folder, std::string_view name,
                                                bool sweep) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  JournalEntry e;
  e.record_.pid = static_cast<long>(::getpid());
  e.record_.machine = machine_id();
  e.record_.folder = fs::absolute(folder).lexically_normal();
  if (e.record_.folder.has_filename() == false && e.record_.folder != "/") {
    e.record_.folder = e.record_.folder.parent_path();
  }
  e.record_.name = std::string(name);
  e.record_.sweep = sweep;
  e.record_.fs_type = fs_type_of(dir.get());
  e.file_ = fmt::format("{}-{:016x}{}", static_cast<long>(::getpid()), detail::noise(),
                        kEntrySuffix);
  if (e.write() != 0) {
    e.file_.clear();
    return std::nullopt;
  }
  return e;
}

JournalEntry::JournalEntry(JournalEntry&& other) noexcept
    : record_(std::move(other.record_)),
      file_(std::exchange(other.file_, {})),
      fd_(std::move(other.fd_)) {}

JournalEntry& JournalEntry::operator=(JournalEntry&& other) noexcept {
  if (this != &other) {
    drop();
    record_ = std::move(other.record_);
    file_ = std::exchange(other.file_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

int JournalEntry::write() noexcept {
  try {
    const UniqueFd dir = open_journal(true);
    if (!dir) return errno != 0 ? errno : EACCES;
    // Whole under another name, locked before it takes the entry's: a kill never leaves half an
    // entry, and the entry is never seen unlocked while its owner lives.
    const std::string next = file_ + std::string(kNextSuffix);
    UniqueFd fd(::openat(dir.get(), next.c_str(),
                         O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno;
    errno = 0;
    // renameat2 without flags is a plain rename; its own system call (glibc's wrapper turns it
    // into renameat) keeps the journal's renames apart from those of the files it is about.
    if (::flock(fd.get(), LOCK_EX) != 0 || !write_all(fd.get(), detail::journal_text(record_)) ||
        ::fsync(fd.get()) != 0 ||
        ::syscall(SYS_renameat2, dir.get(), next.c_str(), dir.get(), file_.c_str(), 0) != 0 ||
        ::fsync(dir.get()) != 0) {
      const int err = errno != 0 ? errno : EIO;
      ::unlinkat(dir.get(), next.c_str(), 0);
      return err;
    }
    fd_ = std::move(fd);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int JournalEntry::made(const struct stat& st, bool time_given) {
  record_.made = true;
  record_.dev = st.st_dev;
  record_.ino = st.st_ino;
  record_.made_time = st.st_mtim;
  record_.time_given = time_given;
  return write();
}

int JournalEntry::whole(const struct stat& st) {
  record_.whole = true;
  record_.size = st.st_size;
  record_.whole_time = st.st_mtim;
  return write();
}

int JournalEntry::made_folder(std::string_view name) {
  record_.work_folder = std::string(name);
  record_.folder_made = false;
  return write();
}

int JournalEntry::made_folder(std::string_view name, const struct stat& st) {
  record_.work_folder = std::string(name);
  record_.folder_made = true;
  record_.folder_dev = st.st_dev;
  record_.folder_ino = st.st_ino;
  return write();
}

int JournalEntry::holding(std::string_view target, const struct timespec& time) {
  record_.target = std::string(target);
  record_.held = true;
  record_.held_time = time;
  return write();
}

void JournalEntry::drop() noexcept {
  if (file_.empty()) return;
  if (const UniqueFd dir = open_journal(false)) {
    struct stat named {}, held {};
    if (fd_ && ::fstat(fd_.get(), &held) == 0 &&
        ::fstatat(dir.get(), file_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        matches(named, held)) {
      ::unlinkat(dir.get(), file_.c_str(), 0);
    }
  }
  fd_.reset();
  file_.clear();
}

int settle_journal(const fs::path* only_folder) {
  const UniqueFd dir = open_journal(false);
  if (!dir) return 0;
  const bool locks_everywhere = what_the_file_system_proves(dir.get()).locks_everywhere;
  std::optional<fs::path> only;
  if (only_folder != nullptr) {
    std::error_code ec;
    only = fs::absolute(*only_folder, ec).lexically_normal();
    if (!only->has_filename() && *only != "/") only = only->parent_path();
  }
  int settled = 0;
  for (const auto& name : entry_names(dir.get())) {
    if (name.ends_with(kNextSuffix)) {
      // Half an entry of an owner that ended before it took its name: it announced nothing.
      if (only) continue;
      const UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir.get(), name.c_str(), 0);
      continue;
    }
    if (!name.ends_with(kEntrySuffix)) continue;
    detail::JournalRecord r;
    bool not_understood = false;
    const UniqueFd held = ended_entry(dir.get(), name, locks_everywhere, r, not_understood);
    if (!held) {
      // Said at a start, not at each sweep; never acted on, nor removed: an older program must
      // not undo what a newer one wrote down.
      if (not_understood && !only) {
        logger()->warn("the journal entry {} is not understood (a newer version's, or damaged) "
                       "— left as is", quoted(*journal_folder() / name));
      }
      continue;
    }
    if (only && r.folder != *only) continue;
    settling.push_back(name);
    const bool settled_now = settle_entry(r);
    settling.pop_back();
    if (!settled_now) continue;
    struct stat now {}, named {};
    if (::fstat(held.get(), &now) == 0 &&
        ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        matches(now, named)) {
      ::unlinkat(dir.get(), name.c_str(), 0);
    }
    ++settled;
  }
  return settled;
}

std::vector<std::string> live_journal_names() {
  std::vector<std::string> names;
  const UniqueFd dir = open_journal(false);
  if (!dir) return names;
  const bool locks_everywhere = what_the_file_system_proves(dir.get()).locks_everywhere;
  for (const auto& name : entry_names(dir.get())) {
    if (!name.ends_with(kEntrySuffix) || std::ranges::find(settling, name) != settling.end()) {
      continue;
    }
    const UniqueFd fd(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) continue;
    std::string text(kMaxEntryBytes, '\0');
    const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
    if (n <= 0) continue;
    text.resize(static_cast<std::size_t>(n));
    const auto r = detail::parse_journal(text);
    if (!r) continue;
    bool live = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    if (!live) {
      ::flock(fd.get(), LOCK_UN);
      live = !locks_everywhere && r->machine != machine_id();
    }
    if (!live) continue;
    if (!r->sweep) {
      names.push_back(r->name);
    } else if (!r->work_folder.empty()) {
      names.push_back(r->work_folder);
    }
  }
  return names;
}

}  // namespace common
