// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/owned_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace common {
namespace {

namespace fs = std::filesystem;

// A creator whose mark was swept between its making and its lock tries again with a new name.
constexpr int kMakeAttempts = 8;
// A folder without an owner mark is left alone this long after its last change.
constexpr time_t kUnmarkedAgeSecs = 3600;

const auto& logger() {
  static const auto log = log::get("common::owned_dir");
  return log;
}

// Everything this process owns, for the exits that skip destructors. Never destroyed: an exit
// may run while other threads still make and drop folders.
struct Registry {
  std::mutex mutex;
  std::set<std::string> dirs;
  std::set<std::string> files;
};
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

void enlist(std::set<std::string> Registry::*set, const fs::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  (r.*set).insert(path.string());
}

void delist(std::set<std::string> Registry::*set, const fs::path& path) {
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

// Takes the mark of a folder found by a sweep and removes the folder when nobody holds it. A
// folder without a mark is a creator's that has not made it yet, or one of a program that made
// none: it goes only when it has not changed for an hour, after the sweep has made a mark of its
// own and locked it (so a creator that comes late fails on its O_EXCL and starts anew).
bool sweep_dir(const fs::path& dir, const struct stat& st) {
  const fs::path mark = dir / kOwnerMark;
  UniqueFd fd(::open(mark.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT) return false;
    if (::time(nullptr) - st.st_mtime < kUnmarkedAgeSecs) return false;
    fd.reset(::open(mark.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return false;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its owner lives
  std::error_code ec;
  fs::remove_all(dir, ec);
  return !ec;
}

bool sweep_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // being written
  struct stat held {}, named {};
  // Only the file that was locked goes, not one that took its name meanwhile.
  if (::fstat(fd.get(), &held) != 0 || ::lstat(file.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return false;
  }
  return ::unlink(file.c_str()) == 0;
}

}  // namespace

std::expected<OwnedDir, int> OwnedDir::make(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string pattern = (parent / fmt::format("{}XXXXXX", prefix)).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
    const fs::path dir = pattern;
    UniqueFd mark(::open((dir / kOwnerMark).c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark) {
      const int err = errno;
      if (err == ENOENT || err == EEXIST) continue;  // swept before the mark was made
      ::rmdir(dir.c_str());
      return std::unexpected(err);
    }
    if (const int err = lock_blocking(mark.get()); err != 0) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      return std::unexpected(err);
    }
    if (!still_linked(mark.get())) continue;  // swept before the lock was taken
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::write(mark.get(), pid.data(), pid.size());
    OwnedDir owned;
    owned.path_ = dir;
    owned.mark_ = std::move(mark);
    enlist(&Registry::dirs, owned.path_);
    return owned;
  }
  return std::unexpected(EAGAIN);
}

OwnedDir::OwnedDir(OwnedDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), mark_(std::move(other.mark_)) {}

OwnedDir& OwnedDir::operator=(OwnedDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    mark_ = std::move(other.mark_);
  }
  return *this;
}

void OwnedDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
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
    if (const int err = lock_blocking(fd.get()); err != 0) {
      ::unlink(path.c_str());
      return std::unexpected(err);
    }
    if (!still_linked(fd.get())) continue;
    OwnedFile owned;
    owned.path_ = path;
    owned.fd_ = std::move(fd);
    enlist(&Registry::files, owned.path_);
    return owned;
  }
  return std::unexpected(EAGAIN);
}

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

int OwnedFile::close() noexcept {
  // The lock goes with the descriptor; the file stays until remove().
  if (!fd_) return 0;
  const int fd = fd_.release();
  return ::close(fd) == 0 ? 0 : errno;
}

void OwnedFile::remove() noexcept {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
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
  std::error_code ec;
  fs::directory_iterator it(parent, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  const uid_t me = ::geteuid();
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const bool dir_name = has_prefix(name, prefixes);
    const bool file_name = has_prefix(name, file_prefixes);
    if (!dir_name && !file_name) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != me) continue;
    bool gone = false;
    if (dir_name && S_ISDIR(st.st_mode)) {
      gone = sweep_dir(path, st);
    } else if (file_name && S_ISREG(st.st_mode)) {
      gone = sweep_file(path);
    }
    if (gone) {
      ++removed;
      logger()->info("removed {}, left by a process that ended", debug_quoted(path.string()));
    }
  }
  return removed;
}

void remove_owned_now() noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& dir : r.dirs) {
    // A child still writing may add a file while the folder goes: try again a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (!fs::exists(fs::symlink_status(dir, ec))) break;
    }
  }
  for (const auto& file : r.files) ::unlink(file.c_str());
}

}  // namespace common
