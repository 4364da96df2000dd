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
#include <map>
#include <mutex>
#include <sstream>

#include "common/cfree.hpp"
#include "common/fs_proofs.hpp"
#include "common/log.hpp"

namespace common {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHead = "plovik-journal 1";
constexpr std::string_view kEntrySuffix = ".entry";
constexpr std::string_view kNextSuffix = ".next";
constexpr std::size_t kMaxEntryBytes = 3 * PATH_MAX + 1024;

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
    // Every folder made on the way is private (XDG_STATE_HOME itself among them): what the
    // program keeps there is nobody else's to read, whatever the umask.
    fs::path at;
    for (const auto& part : *folder) {
      at /= part;
      if (at == at.root_path()) continue;
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return {};
    }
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

// The journal's names, each with the inode number its listing shows.
std::vector<std::pair<std::string, ino_t>> entry_names(int dir) {
  std::vector<std::pair<std::string, ino_t>> names;
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  CUnique<DIR, ::closedir> d(::fdopendir(listing));
  if (!d) {
    ::close(listing);
    return names;
  }
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name, e->d_ino);
  }
  return names;
}

// Whether the text of an entry was cut short: empty, or this version's head without the end
// that every entry of it is written with (whole, then renamed into place). No program reads it.
bool cut_short(std::string_view text) {
  const std::string head = std::string(kHead) + "\n";
  if (text.size() < head.size()) return std::string_view(head).starts_with(text);
  return text.starts_with(head) && !text.ends_with("\nend\n") &&
         text.find("\nend\n") == std::string_view::npos;
}

// The ended entries a settling of this process read and left, by name: their inode then, and
// the folder they are about ("" when not understood). A start's settling reads each entry once;
// the sweeps that follow it, and the live names each sweep asks for, pass over them.
struct Unsettled {
  ino_t ino = 0;
  std::string folder;
};
std::mutex unsettled_mutex;
std::map<std::string, Unsettled>& unsettled() {
  static auto* known = new std::map<std::string, Unsettled>();  // never destroyed: any exit
  return *known;
}

void note(const std::string& file, int held, const std::string& folder) {
  struct stat st {};
  if (::fstat(held, &st) != 0) return;
  const std::lock_guard lock(unsettled_mutex);
  unsettled()[file] = {st.st_ino, folder};
}

void unnote(const std::string& file) {
  const std::lock_guard lock(unsettled_mutex);
  unsettled().erase(file);
}

// Whether the entry `file`, listed as `ino`, was read and left already and need not be read for
// a reading of `only` ("" every folder's live names, none: a start that reads all).
bool passed_over(const std::string& file, ino_t ino, const std::optional<std::string>& only) {
  if (!only) return false;
  const std::lock_guard lock(unsettled_mutex);
  const auto found = unsettled().find(file);
  return found != unsettled().end() && found->second.ino == ino &&
         (only->empty() || found->second.folder != *only);
}

void forget_file(const std::string& file, int held) noexcept {
  const UniqueFd dir = open_journal(false);
  struct stat now {}, named {};
  if (dir && ::fstat(held, &now) == 0 &&
      ::fstatat(dir.get(), file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      matches(now, named)) {
    ::unlinkat(dir.get(), file.c_str(), 0);
  }
  try {
    unnote(file);
  } catch (...) {
  }
}

}  // namespace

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
  // A folder reached through a descriptor ("/proc/self/fd/N/...", OwnedDir::through_fd) is
  // named by nothing another process can follow; it lies in an owned folder, which goes whole.
  std::error_code ec;
  if (fs::absolute(folder, ec).lexically_normal().native().starts_with("/proc/")) {
    return std::nullopt;
  }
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

int JournalEntry::whole(const struct stat& st, std::string_view target) {
  record_.whole = true;
  record_.size = st.st_size;
  record_.whole_time = st.st_mtim;
  if (!target.empty()) record_.target = std::string(target);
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

JournalRead read_journal(bool take_ended, const fs::path* only_folder) {
  JournalRead read;
  const UniqueFd dir = open_journal(false);
  if (!dir) return read;
  // What may be passed over: for live names, every entry read and left; for a sweep of one
  // folder, those about other folders.
  std::optional<std::string> only;
  if (!take_ended) {
    only = std::string();
  } else if (only_folder != nullptr) {
    only = only_folder->string();
  }
  const bool locks_everywhere = what_the_file_system_proves(dir.get()).locks_everywhere;
  const uid_t me = ::geteuid();
  std::vector<char> buffer(kMaxEntryBytes);
  for (const auto& [name, ino] : entry_names(dir.get())) {
    if (name.ends_with(kNextSuffix)) {
      // Half an entry of an owner that ended before it took its name: it announced nothing.
      if (!take_ended) continue;
      const UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir.get(), name.c_str(), 0);
      continue;
    }
    if (!name.ends_with(kEntrySuffix) || passed_over(name, ino, only)) continue;
    UniqueFd fd(::openat(dir.get(), name.c_str(),
                         (take_ended ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    // Locked first, read once: an entry is rewritten only by its owner, under its lock.
    bool live = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) continue;
    const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    auto record = detail::parse_journal(text);
    if (!live && record && !locks_everywhere && record->machine != machine_id()) {
      // Another machine's entry in a home folder over the network: its lock is not seen here.
      live = true;
    }
    if (live) {
      if (record && !record->sweep) {
        read.live_names.push_back(record->name);
      } else if (record && !record->work_folder.empty()) {
        read.live_names.push_back(record->work_folder);
      }
      continue;
    }
    if (!take_ended) {
      ::flock(fd.get(), LOCK_UN);
      continue;
    }
    struct stat named {};
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !matches(named, st)) {
      continue;  // rewritten or settled meanwhile
    }
    if (!record) {
      read.not_understood.push_back({.file = name,
                                     .written = st.st_mtim,
                                     .cut = static_cast<std::size_t>(n) < buffer.size() &&
                                            cut_short(text),
                                     .held = std::move(fd)});
      continue;
    }
    read.ended.push_back({.file = name, .record = std::move(*record), .written = st.st_mtim,
                          .held = std::move(fd)});
  }
  return read;
}

void note_unsettled(const JournalRead::Ended& entry) {
  note(entry.file, entry.held.get(), entry.record.folder.string());
}

void note_unsettled(const JournalRead::NotUnderstood& entry) {
  note(entry.file, entry.held.get(), {});
}

void forget_entry(const JournalRead::Ended& entry) noexcept {
  forget_file(entry.file, entry.held.get());
}

void forget_entry(const JournalRead::NotUnderstood& entry) noexcept {
  forget_file(entry.file, entry.held.get());
}

std::vector<std::string> live_journal_names() { return read_journal(false).live_names; }

}  // namespace common
