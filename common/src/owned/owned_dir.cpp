// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Owned folders: made with their mark held, removed through descriptors, listed for exits.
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
#include <array>
#include <climits>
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

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log::get("common::owned_dir");
  return log;
}

Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

void enlist_file(const fs::path& path, Identity id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.files.insert_or_assign(path.string(), id);
}

void delist_file(const fs::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.files.erase(path.string());
}

int lock_blocking(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Locks an entry a sweep may take, when nobody holds it: neither by flock (this program's owners)
// nor by a record lock. A local folder also shared over NFS or SMB has its server keep a remote
// client's lock as a record lock, which flock does not see. The record lock is taken too, so that
// none comes while the entry goes. Any failure counts as held.
bool lock_if_unheld(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return true;
  ::flock(fd, LOCK_UN);
  return false;
}

// Whether the open file is still linked: a sweep that took its lock first has removed it.
bool still_linked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The first of `prefixes` that `name` begins with; none when it begins with none.
std::optional<std::string_view> prefix_of(std::string_view name,
                                          std::initializer_list<std::string_view> prefixes) {
  for (const auto p : prefixes) {
    if (!p.empty() && name.starts_with(p)) return p;
  }
  return std::nullopt;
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
  if (!dir || ::fstat(dir.get(), &st) != 0 || !matches(st, id) ||
      !owned_by_me(st, owners_matter(dir.get()))) {
    return {};
  }
  return dir;
}

// Removes everything in the open folder `top` through descriptors: every entry by unlinkat
// relative to its folder, a subfolder opened with O_NOFOLLOW|O_DIRECTORY and emptied first, so a
// link is removed and never followed and nothing renamed meanwhile is reached by a path. Another
// mount met on the way (a folder mounted on a subfolder) is left with everything under it, and
// `mounted` is set. Any depth: the walk keeps its levels on the heap, holds one descriptor below
// the top, and climbs back through "..", which must be the folder it came from. With `keep_mark`
// the top-level mark stays. False when something is left.
bool empty_folder(int top, bool keep_mark, bool& mounted) {
  struct Level {
    std::string name;  // in the level above
    Identity id;
    std::vector<std::string> names;
    std::size_t next = 0;
    bool complete = true;
  };
  struct stat top_st {};
  if (::fstat(top, &top_st) != 0) return false;
  std::vector<Level> levels;
  const auto enter = [&levels](std::string name, int fd, const struct stat& st) {
    int error = 0;
    Level level{std::move(name), identity_of(st), names_in(fd, error)};
    level.complete = error == 0;
    levels.push_back(std::move(level));
  };
  enter("", top, top_st);
  UniqueFd below;  // the folder being emptied when it is not the top
  int at = top;
  for (;;) {
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string name = level.names[level.next++];
      if (levels.size() == 1 && keep_mark && name == mark_name()) continue;
      if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) {
        level.complete = false;
        continue;
      }
      UniqueFd sub(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!sub || ::fstat(sub.get(), &st) != 0) {
        level.complete = false;
        continue;
      }
      if (!on_same_mount(top, top_st, sub.get(), st)) {
        level.complete = false;
        mounted = true;
        continue;
      }
      below = std::move(sub);
      at = below.get();
      enter(name, at, st);
      continue;
    }
    if (levels.size() == 1) return level.complete;
    const Level done = std::move(levels.back());
    levels.pop_back();
    UniqueFd up(::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0 || !matches(st, levels.back().id)) return false;
    if (levels.size() == 1) {
      below.reset();
      at = top;
    } else {
      below = std::move(up);
      at = below.get();
    }
    if (!done.complete ||
        (::unlinkat(at, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)) {
      levels.back().complete = false;
    }
  }
}

// Removes the folder open as `dir`, named `name` in `parent`: its entries through the
// descriptor, the mark last (a removal cut short by a kill leaves a marked folder for the next
// sweep), then the name, only while it still names that folder. A folder that is a mount of its
// own, or holds one, stays. `mark`, the mark held open, is closed just before the mark goes: FUSE
// keeps a file unlinked while open under a hidden name, which would keep the folder.
bool remove_folder_at(int parent, const char* name, int dir, UniqueFd mark) {
  struct stat held {};
  struct stat above {};
  if (::fstat(dir, &held) != 0 || ::fstat(parent, &above) != 0 ||
      !on_same_mount(parent, above, dir, held)) {
    return false;
  }
  for (int round = 0; round < kRemoveRounds; ++round) {
    bool mounted = false;
    if (!empty_folder(dir, true, mounted)) {
      if (mounted) return false;  // no round takes a mount away
      continue;
    }
    mark.reset();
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
void remove_owned_folder(const fs::path& path, Identity id, UniqueFd mark) {
  const fs::path parent_path = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  const std::string name = path.filename().string();
  const UniqueFd dir = open_folder_at(parent.get(), name.c_str(), id);
  if (dir) remove_folder_at(parent.get(), name.c_str(), dir.get(), std::move(mark));
}

// The folder open as `dir` where it is now: its parent, reached through its "..", and its name
// there (the kernel's, else the one it was made with), while that name stands for it. No parent
// when the folder is gone or no name is found.
std::pair<UniqueFd, std::string> where_now(int dir, const fs::path& made_as) {
  struct stat st {};
  if (dir < 0 || ::fstat(dir, &st) != 0 || st.st_nlink == 0) return {};
  UniqueFd parent(::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return {};
  std::vector<std::string> names;
  std::array<char, PATH_MAX> shown {};
  const std::string link = fmt::format("/proc/self/fd/{}", dir);
  if (const ssize_t n = ::readlink(link.c_str(), shown.data(), shown.size());
      n > 0 && static_cast<std::size_t>(n) < shown.size()) {
    names.push_back(fs::path(std::string(shown.data(), static_cast<std::size_t>(n)))
                        .filename()
                        .string());
  }
  names.push_back(made_as.filename().string());
  for (auto& name : names) {
    struct stat named {};
    if (!name.empty() && ::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        matches(named, identity_of(st))) {
      return {std::move(parent), std::move(name)};
    }
  }
  return {};
}

// Unlinks the owned file at `path` if it is still the one made there.
void remove_owned_file(const fs::path& path, Identity id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && matches(st, id)) ::unlink(path.c_str());
}

// The test seam run right after mkdtemp made a folder (none: nothing).
void (*&after_mkdtemp())(const fs::path&) {
  static void (*hook)(const fs::path&) = nullptr;
  return hook;
}

// The test seam that ends the process as an exit does, right after a folder named with `prefix`
// is made (PLOVIK_TEST_EXIT_AFTER_MAKING holding the prefix).
bool exit_after_making_for_testing(std::string_view prefix) {
  const char* wanted = std::getenv("PLOVIK_TEST_EXIT_AFTER_MAKING");
  return wanted != nullptr && *wanted != '\0' && prefix == wanted;
}

void (*&during_removal())() {
  static void (*hook)() = nullptr;
  return hook;
}

void set_during_removal_for_testing(void (*hook)()) { during_removal() = hook; }

void set_after_mkdtemp_for_testing(void (*hook)(const fs::path&)) { after_mkdtemp() = hook; }

// The test seam run once a folder is made and proven (none: nothing).
void (*&after_made())(const fs::path&) {
  static void (*hook)(const fs::path&) = nullptr;
  return hook;
}

void set_after_made_for_testing(void (*hook)(const fs::path&)) { after_made() = hook; }

}  // namespace detail

std::expected<OwnedDir, int> OwnedDir::make(const fs::path& parent, std::string_view prefix,
                                            JournalEntry* journal) {
  // Without a caller's entry, one of its own for as long as the folder lives: a kill before its
  // mark holds the owner's ids, or after the mark went as it is removed, leaves an empty or
  // unmarked folder that only an entry naming it proves ours.
  std::optional<JournalEntry> own;
  if (journal == nullptr) {
    own = JournalEntry::begin_sweep(parent, prefix);
    if (own) journal = &*own;
  }
  const uid_t me = ::geteuid();
  int swapped = 0;      // attempts whose folder something else took the place of
  int other_owner = 0;  // attempts whose fresh, empty folder showed another owner
  Registry& r = registry();
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string pattern = (parent / fmt::format("{}XXXXXX", prefix)).string();
    if (journal != nullptr) {
      // Its name is written down before it is made: a kill at any step after leaves an entry
      // that names it, so the folder goes with the entry.
      static constexpr std::string_view kLetters =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      std::uint64_t bits = noise();
      for (std::size_t i = pattern.size() - 6; i < pattern.size(); ++i) {
        pattern[i] = kLetters[bits % kLetters.size()];
        bits /= kLetters.size();
      }
      (void)journal->made_folder(fs::path(pattern).filename().string());
    }
    // Made and listed under the list's lock: an exit's remove_owned_now() comes before the
    // folder exists or finds it listed, never in between to leave it empty and unmarked.
    std::unique_lock listing(r.mutex);
    if (journal != nullptr) {
      if (::mkdir(pattern.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(errno);
      }
    } else if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(errno);
    }
    const fs::path dir = pattern;
    if (const auto hook = after_mkdtemp()) hook(dir);
    // SECURITY: in a parent where others may rename, the name may stand for another folder by
    // now; only an empty folder of this user that nobody else may enter, as mkdtemp makes it, is
    // taken, or one that nobody else can have put there (below).
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
        ++swapped;
        continue;
      }
      ::rmdir(dir.c_str());
      return std::unexpected(err);
    }
    struct stat st {};
    int error = 0;
    std::vector<std::string> inside = names_in(folder.get(), error);
    if (error == 0 && ::fstat(folder.get(), &st) != 0) error = errno;
    if (error != 0) {
      ::rmdir(dir.c_str());
      return std::unexpected(error);
    }
    // Not the folder mkdtemp made, but something put in its place: never ours to remove.
    if (!inside.empty()) {
      ++swapped;
      continue;
    }
    const Identity id = identity_of(st);
    const bool not_private = st.st_uid != me || (mode_bits(st) & 077) != 0;
    const bool owners = not_private && owners_matter(folder.get());
    if (not_private && !owned_by_me(st, owners)) {
      // Another user's folder put in place of ours, or a file system that shows even a fresh
      // folder as someone else's (NFS with all_squash, sshfs without idmap): either way it
      // cannot be proven ours. An empty folder at that name goes: nothing of anyone's is lost.
      struct stat named {};
      if (::lstat(dir.c_str(), &named) == 0 && matches(named, id)) ::rmdir(dir.c_str());
      ++other_owner;
      continue;
    }
    r.dirs.insert_or_assign(dir.string(), OwnedEntry{id, {}});
    listing.unlock();
    if (exit_after_making_for_testing(prefix)) {
      end_all_children();
      remove_owned_now();
      ::_exit(0);
    }
    // Given up on: unlisted and removed under the list's lock, as OwnedDir::remove() does.
    const auto give_up = [&r, &dir, id] {
      std::lock_guard lock(r.mutex);
      if (r.dirs.erase(dir.string()) > 0) remove_owned_folder(dir, id);
    };
    if (not_private) {
      // Other modes than mkdtemp's 0700 are the file system's own (FAT, exFAT, NTFS and SMB
      // drives show fixed ones): where chmod takes, the folder is private from now on.
      bool private_now = false;
      if (::fchmod(folder.get(), 0700) == 0 && ::fstat(folder.get(), &st) == 0 && st.st_uid == me &&
          (mode_bits(st) & 077) == 0) {
        inside = names_in(folder.get(), error);
        private_now = error == 0 && inside.empty();
      }
      // Where it does not, the folder is taken when nobody else can have put or renamed it
      // there: the parent is private or sticky, or the file system keeps no owners (whoever
      // may write on it may write anything on it). Otherwise it goes, with the reason.
      struct stat above {};
      if (!private_now && owners &&
          (::stat(dir.parent_path().c_str(), &above) != 0 || !names_are_ours(above))) {
        give_up();
        return std::unexpected(kErrorFolderOpenToOthers);
      }
    }
    // Named in the journal before its mark exists: a sweep through another mount of the drive,
    // which does not meet the mark's lock, finds the folder named live once it finds a mark.
    if (journal != nullptr) (void)journal->made_folder(dir.filename().string(), st);
    UniqueFd mark(::openat(folder.get(), mark_name().c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark) {
      const int err = errno;
      give_up();
      return std::unexpected(err);
    }
    // The ids go in under the lock: a sweep takes a mark only once it holds one.
    if (const int err = lock_blocking(mark.get()); err != 0) {
      mark.reset();
      give_up();
      return std::unexpected(err);
    }
    const std::string text = fmt::format("{} {}\n", ::getpid(), boot_id());
    (void)!::write(mark.get(), text.data(), text.size());
    OwnedDir owned;
    owned.path_ = dir;
    owned.fd_ = std::move(folder);
    owned.entry_ = std::move(own);
    {
      std::lock_guard lock(r.mutex);
      const auto listed = r.dirs.find(dir.string());
      // Not listed: an exit's remove_owned_now() has taken the folder meanwhile.
      if (listed == r.dirs.end()) return std::unexpected(ENOENT);
      listed->second.mark = std::move(mark);
    }
    if (const auto hook = after_made()) hook(dir);
    return owned;
  }
  // Every attempt alike: a file system that shows this user's new folders as another's.
  if (other_owner == kMakeAttempts) return std::unexpected(kErrorFolderNotShownOurs);
  if (swapped + other_owner > 0) return std::unexpected(kErrorFolderTakenOver);
  return std::unexpected(EAGAIN);
}

OwnedDir::OwnedDir(OwnedDir&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      entry_(std::exchange(other.entry_, std::nullopt)) {}

OwnedDir& OwnedDir::operator=(OwnedDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
    entry_ = std::exchange(other.entry_, std::nullopt);
  }
  return *this;
}

fs::path OwnedDir::through_fd() const {
  return fmt::format("/proc/self/fd/{}", fd_.get());
}

void OwnedDir::remove() noexcept {
  if (path_.empty()) return;
  bool named = false;
  {
    // Removed under the list's lock: an exit's remove_owned_now() either finds the folder still
    // listed or waits until it is gone, so an exit never ends with the folder half removed.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Not listed: an exit's remove_owned_now() has taken it already.
    if (auto node = r.dirs.extract(path_.string())) {
      if (const auto hook = during_removal()) hook();
      // Where its descriptor shows it now: the user may have renamed the folder it was made in,
      // or another user renamed it aside in a shared folder without the sticky bit.
      if (auto [parent, name] = where_now(fd_.get(), path_); parent) {
        named = true;
        remove_folder_at(parent.get(), name.c_str(), fd_.get(), std::move(node.mapped().mark));
      }
    }
  }
  // No name found for it: what is in it still goes, through the descriptor that names it.
  struct stat st {};
  if (!named && fd_ && ::fstat(fd_.get(), &st) == 0 && st.st_nlink > 0) {
    bool mounted = false;
    (void)empty_folder(fd_.get(), false, mounted);
  }
  path_.clear();
  fd_.reset();
  entry_.reset();
}

void remove_owned_now() noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Each mark is closed just before it goes (remove_folder_at).
  for (auto& [dir, entry] : r.dirs) remove_owned_folder(dir, entry.id, std::move(entry.mark));
  r.dirs.clear();
  for (const auto& [file, id] : r.files) remove_owned_file(file, id);
}

}  // namespace common
