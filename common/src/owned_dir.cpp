// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/owned_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "common/cfree.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace common {
namespace {

namespace fs = std::filesystem;

// A creator whose new name was taken over before it could open it tries again with a new one.
constexpr int kMakeAttempts = 8;
// A child still writing may add a file while its folder goes: that many rounds.
constexpr int kRemoveRounds = 5;
// Owned folders hold what one export writes: a deeper tree is not ours to walk.
constexpr int kMaxDepth = 64;
// A mark holds a process id and a newline.
constexpr std::size_t kMaxMarkBytes = 24;

const auto& logger() {
  static const auto log = log::get("common::owned_dir");
  return log;
}

// Which file a name stood for when it was chosen or made.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool matches(const struct stat& st, const Identity& id) {
  return st.st_dev == id.dev && st.st_ino == id.ino;
}

// Everything this process owns, for the exits that skip destructors. Never destroyed: an exit
// may run while other threads still make and drop folders.
struct Registry {
  std::mutex mutex;
  std::map<std::string, Identity> dirs;
  std::map<std::string, Identity> files;
};
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

void enlist(std::map<std::string, Identity> Registry::*set, const fs::path& path, Identity id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  (r.*set).insert_or_assign(path.string(), id);
}

void delist(std::map<std::string, Identity> Registry::*set, const fs::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  (r.*set).erase(path.string());
}

int lock_blocking(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether the open file is still linked: a sweep that took its lock first has removed it.
bool still_linked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

std::uint64_t noise() {
  std::uint64_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) != sizeof n) {
    static std::atomic<std::uint64_t> counter{0};
    n = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) << 48);
  }
  return n;
}

bool has_prefix(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (const auto p : prefixes) {
    if (!p.empty() && name.starts_with(p)) return true;
  }
  return false;
}

const std::string& mark_name() {
  static const std::string name(kOwnerMark);
  return name;
}

// The names in the open folder but "." and "..", read through a descriptor of its own. `error`
// is the errno of a listing that failed part way, else 0.
std::vector<std::string> names_in(int dir, int& error) {
  std::vector<std::string> names;
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    error = errno;
    return names;
  }
  CUnique<DIR, ::closedir> d(::fdopendir(listing));
  if (!d) {
    error = errno;
    ::close(listing);
    return names;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) {
      error = errno;
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// Opens the folder `name` in `parent` without following a link, when it is still the folder
// `id` and this user's.
UniqueFd open_folder_at(int parent, const char* name, Identity id) {
  UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || !matches(st, id) || st.st_uid != ::geteuid()) {
    return {};
  }
  return dir;
}

// Removes everything in the open folder `dir` through descriptors: every entry by unlinkat
// relative to its folder, a subfolder opened with O_NOFOLLOW|O_DIRECTORY and emptied first, so a
// link is removed and never followed and nothing renamed meanwhile is reached by a path. With
// `keep_mark` the top-level mark stays. False when something is left.
bool empty_folder(int dir, int depth, bool keep_mark) {
  if (depth > kMaxDepth) return false;
  int error = 0;
  const std::vector<std::string> names = names_in(dir, error);
  bool complete = error == 0;
  for (const auto& name : names) {
    if (keep_mark && name == mark_name()) continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      complete = false;
      continue;
    }
    const UniqueFd sub(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub || !empty_folder(sub.get(), depth + 1, false) ||
        (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)) {
      complete = false;
    }
  }
  return complete;
}

// Removes the folder open as `dir`, named `name` in `parent`: its entries through the
// descriptor, the mark last (a removal cut short by a kill leaves a marked folder for the next
// sweep), then the name, only while it still names that folder.
bool remove_folder_at(int parent, const char* name, int dir) {
  struct stat held {};
  if (::fstat(dir, &held) != 0) return false;
  for (int round = 0; round < kRemoveRounds; ++round) {
    if (!empty_folder(dir, 0, true)) continue;
    if (::unlinkat(dir, mark_name().c_str(), 0) != 0 && errno != ENOENT) continue;
    struct stat named {};
    if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !matches(named, identity_of(held))) {
      return false;
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
  }
  return false;
}

// Removes the owned folder at `path` if it is still the one made there (device, inode): another
// user who may rename in its parent cannot point the removal at another folder.
void remove_owned_folder(const fs::path& path, Identity id) {
  const fs::path parent_path = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  const std::string name = path.filename().string();
  const UniqueFd dir = open_folder_at(parent.get(), name.c_str(), id);
  if (dir) remove_folder_at(parent.get(), name.c_str(), dir.get());
}

// Unlinks the owned file at `path` if it is still the one made there.
void remove_owned_file(const fs::path& path, Identity id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && matches(st, id)) ::unlink(path.c_str());
}

bool holds_a_process_id(std::string_view text) {
  if (text.size() < 2 || text.size() > kMaxMarkBytes || text.back() != '\n') return false;
  text.remove_suffix(1);
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The mark of the open folder, locked, when it proves the folder a leftover of an owner that
// ended: only this user may write in the folder (mkdtemp makes it 0700, so nobody else can have
// put a mark in it), the mark is this user's regular file of one link, and it holds a process id
// (an owner writes it only once it holds the lock). None otherwise, or when the owner lives.
UniqueFd ended_owners_mark(int dir) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::fstat(dir, &st) != 0 || st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  UniqueFd mark(::openat(dir, mark_name().c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!mark || ::fstat(mark.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me ||
      st.st_nlink != 1) {
    return {};
  }
  if (::flock(mark.get(), LOCK_EX | LOCK_NB) != 0) return {};  // its owner lives
  char text[kMaxMarkBytes + 1];
  const ssize_t n = ::pread(mark.get(), text, sizeof text, 0);
  if (n < 0 || !holds_a_process_id({text, static_cast<std::size_t>(n)})) return {};
  return mark;
}

// Unlinks the file `name` in `parent` when nobody holds it locked, if the name still stands for
// the file that was locked.
bool sweep_file_at(int parent, const char* name) {
  const UniqueFd fd(::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
    return false;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // being written
  struct stat named {};
  if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !matches(named, identity_of(held))) {
    return false;
  }
  return ::unlinkat(parent, name, 0) == 0;
}

// Whether a name in the folder is this user's to give: nobody else may write in it, or the
// sticky bit keeps others from renaming this user's entries. Elsewhere another user can give any
// of this user's files a hidden copy's name.
bool names_are_ours(const struct stat& folder) {
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0;
}

}  // namespace

namespace detail {

bool sweep_folder_at(int parent, const char* name, const struct stat& chosen) {
  const UniqueFd dir = open_folder_at(parent, name, identity_of(chosen));
  if (!dir) return false;
  const UniqueFd mark = ended_owners_mark(dir.get());
  return mark && remove_folder_at(parent, name, dir.get());
}

}  // namespace detail

std::expected<OwnedDir, int> OwnedDir::make(const fs::path& parent, std::string_view prefix) {
  const uid_t me = ::geteuid();
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string pattern = (parent / fmt::format("{}XXXXXX", prefix)).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
    const fs::path dir = pattern;
    // SECURITY: in a parent where others may rename, the name may stand for another folder by
    // now; only an empty folder of this user that nobody else may enter, as mkdtemp makes it, is
    // taken.
    const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
      ::rmdir(dir.c_str());
      return std::unexpected(err);
    }
    struct stat st {};
    int error = 0;
    const std::vector<std::string> inside = names_in(folder.get(), error);
    if (error == 0 && ::fstat(folder.get(), &st) != 0) error = errno;
    if (error != 0) {
      ::rmdir(dir.c_str());
      return std::unexpected(error);
    }
    if (st.st_uid != me || (st.st_mode & 077) != 0 || !inside.empty()) continue;
    const Identity id = identity_of(st);
    UniqueFd mark(::openat(folder.get(), mark_name().c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark) {
      const int err = errno;
      remove_owned_folder(dir, id);
      return std::unexpected(err);
    }
    // The id goes in under the lock: a sweep takes a mark only once it holds one.
    if (const int err = lock_blocking(mark.get()); err != 0) {
      mark.reset();
      remove_owned_folder(dir, id);
      return std::unexpected(err);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::write(mark.get(), pid.data(), pid.size());
    OwnedDir owned;
    owned.path_ = dir;
    owned.dev_ = id.dev;
    owned.ino_ = id.ino;
    owned.mark_ = std::move(mark);
    enlist(&Registry::dirs, owned.path_, id);
    return owned;
  }
  return std::unexpected(EAGAIN);
}

OwnedDir::OwnedDir(OwnedDir&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      dev_(other.dev_),
      ino_(other.ino_),
      mark_(std::move(other.mark_)) {}

OwnedDir& OwnedDir::operator=(OwnedDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    dev_ = other.dev_;
    ino_ = other.ino_;
    mark_ = std::move(other.mark_);
  }
  return *this;
}

void OwnedDir::remove() noexcept {
  if (path_.empty()) return;
  remove_owned_folder(path_, {dev_, ino_});
  delist(&Registry::dirs, path_);
  mark_.reset();
  path_.clear();
}

std::expected<OwnedFile, int> OwnedFile::create(const fs::path& folder, std::string_view prefix,
                                                mode_t mode) {
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    const fs::path path =
        folder / fmt::format("{}{}-{:016x}", prefix, static_cast<long>(::getpid()), noise());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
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
    OwnedFile owned;
    owned.path_ = path;
    owned.dev_ = id.dev;
    owned.ino_ = id.ino;
    owned.fd_ = std::move(fd);
    enlist(&Registry::files, owned.path_, id);
    return owned;
  }
  return std::unexpected(EAGAIN);
}

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      dev_(other.dev_),
      ino_(other.ino_),
      fd_(std::move(other.fd_)) {}

int OwnedFile::close() noexcept {
  // The lock goes with the descriptor; the file stays until remove().
  if (!fd_) return 0;
  const int fd = fd_.release();
  return ::close(fd) == 0 ? 0 : errno;
}

void OwnedFile::remove() noexcept {
  if (path_.empty()) return;
  remove_owned_file(path_, {dev_, ino_});
  delist(&Registry::files, path_);
  fd_.reset();
  path_.clear();
}

void OwnedFile::keep() noexcept {
  if (path_.empty()) return;
  delist(&Registry::files, path_);
  fd_.reset();
  path_.clear();
}

int sweep_orphans(const fs::path& parent, std::initializer_list<std::string_view> prefixes,
                  std::initializer_list<std::string_view> file_prefixes) {
  const UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat held {};
  if (!folder || ::fstat(folder.get(), &held) != 0) return 0;
  const bool files_by_name = names_are_ours(held);
  const uid_t me = ::geteuid();
  int error = 0;
  int removed = 0;
  for (const auto& name : names_in(folder.get(), error)) {
    const bool dir_name = has_prefix(name, prefixes);
    const bool file_name = files_by_name && has_prefix(name, file_prefixes);
    if (!dir_name && !file_name) continue;
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) {
      continue;
    }
    bool gone = false;
    if (dir_name && S_ISDIR(st.st_mode)) {
      gone = detail::sweep_folder_at(folder.get(), name.c_str(), st);
    } else if (file_name && S_ISREG(st.st_mode)) {
      gone = sweep_file_at(folder.get(), name.c_str());
    }
    if (gone) {
      ++removed;
      logger()->info("removed {}, left by a process that ended",
                     debug_quoted((parent / name).string()));
    }
  }
  return removed;
}

void remove_owned_now() noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [dir, id] : r.dirs) remove_owned_folder(dir, id);
  for (const auto& [file, id] : r.files) remove_owned_file(file, id);
}

}  // namespace common
