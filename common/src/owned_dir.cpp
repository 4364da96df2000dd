// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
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
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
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
// A mark holds a process id, a space, the boot id and a newline.
constexpr std::size_t kMaxMarkBytes = 64;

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

// Test seams (detail): the modes a new folder shows whatever chmod does, and what
// owners_matter answers.
std::optional<mode_t>& fixed_mode_for_testing() {
  static std::optional<mode_t> mode;
  return mode;
}
std::optional<bool>& owners_matter_for_testing() {
  static std::optional<bool> matter;
  return matter;
}

// The permission bits of `st` as this code goes by them.
mode_t mode_bits(const struct stat& st) {
  return S_ISDIR(st.st_mode) && fixed_mode_for_testing() ? *fixed_mode_for_testing()
                                                         : st.st_mode & 07777;
}

// This boot of this machine's kernel, whose locks a mark's lock is: "" when it cannot be read.
const std::string& boot_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(in, text);
    if (text.size() != 36) return std::string();
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return std::string();
      }
    }
    return text;
  }();
  return id;
}

// The boot id without its dashes, as it goes into a file name.
std::string boot_id_in_names() {
  std::string out;
  for (const char c : boot_id()) {
    if (c != '-') out += c;
  }
  return out;
}

// The mount the open file is on; none where the kernel does not tell (before Linux 5.8).
std::optional<std::uint64_t> mount_id_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  // glibc 2.36 names the field only as padding: stx_mnt_id follows stx_dev_minor.
  static_assert(sizeof(struct statx) >= 0x98);
  std::uint64_t id = 0;
  std::memcpy(&id, reinterpret_cast<const char*>(&sx) + 0x90, sizeof id);
  return id;
}

// Whether the open folder `inner` is on the mount of the open folder `outer`. A bind mount may be
// of the same file system, so the device alone tells only where the kernel gives no mount ids.
bool on_same_mount(int outer, const struct stat& outer_st, int inner, const struct stat& inner_st) {
  if (outer_st.st_dev != inner_st.st_dev) return false;
  const auto a = mount_id_of(outer);
  const auto b = mount_id_of(inner);
  return !a || !b || *a == *b;
}

// The type and the options of the mount `id` from /proc/self/mountinfo ("" when not found).
std::pair<std::string, std::string> mount_type_and_options(std::uint64_t id) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string head = std::to_string(id) + " ";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(head)) continue;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) break;
    std::istringstream rest(line.substr(dash + 3));
    std::string type, source, options;
    rest >> type >> source >> options;
    return {type, options};
  }
  return {};
}

bool has_option(const std::string& options, std::string_view name) {
  std::istringstream in(options);
  for (std::string o; std::getline(in, o, ',');) {
    if (o == name) return true;
  }
  return false;
}

// Whether owners on the file system of the open file tell this user's files from anyone
// else's. Not on file systems that keep no owners and show every entry as their mounter's (FAT,
// exFAT, NTFS, SMB without its Unix extensions, FUSE over a block device as exFAT and NTFS
// drives are mounted), nor on a FUSE mount that nobody else may reach at all (no allow_other).
bool owners_matter(int fd) {
  if (const auto& forced = owners_matter_for_testing()) return *forced;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0x4d44u:      // FAT (msdos, vfat)
    case 0x2011bab0u:  // exFAT
    case 0x5346544eu:  // NTFS
    case 0x7366746eu:  // ntfs3
    case 0xff534d42u:  // CIFS
    case 0xfe534d42u:  // SMB2
    case 0x517bu:      // SMB
      return false;
    case 0x65735546u: {  // FUSE
      const auto id = mount_id_of(fd);
      if (!id) return true;
      const auto [type, options] = mount_type_and_options(*id);
      if (type == "fuseblk") return false;
      return type.empty() || has_option(options, "allow_other");
    }
    default:
      return true;
  }
}

// Whether `st` is owned by this user, or by nobody in particular (see owners_matter).
bool owned_by_me(const struct stat& st, bool owners) { return !owners || st.st_uid == ::geteuid(); }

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
bool remove_folder_at(int parent, const char* name, int dir, UniqueFd mark = {}) {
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
void remove_owned_folder(const fs::path& path, Identity id, UniqueFd mark = {}) {
  const fs::path parent_path = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  const std::string name = path.filename().string();
  const UniqueFd dir = open_folder_at(parent.get(), name.c_str(), id);
  if (dir) remove_folder_at(parent.get(), name.c_str(), dir.get(), std::move(mark));
}

// Unlinks the owned file at `path` if it is still the one made there.
void remove_owned_file(const fs::path& path, Identity id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && matches(st, id)) ::unlink(path.c_str());
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether the mark's text is "{pid} {boot id}\n" of this boot. A mark of another boot is another
// machine's (a network folder) or from before a restart: its lock may be another kernel's, so it
// proves nothing here. A mark of the older form, a process id alone, carries no boot: it is left.
bool marks_this_boot(std::string_view text) {
  if (boot_id().empty() || text.size() > kMaxMarkBytes || !text.ends_with('\n')) return false;
  text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  return space != std::string_view::npos && all_digits(text.substr(0, space)) &&
         text.substr(space + 1) == boot_id();
}

// The mark of the open folder, locked, when it proves the folder a leftover of an owner of this
// boot that ended: only this user may write in the folder (mkdtemp makes it 0700, so nobody else
// can have put a mark in it) unless owners mean nothing there, the mark is this user's regular
// file of one link, and it holds a process id and this boot's id (an owner writes them only once
// it holds the lock). None otherwise, or when the owner lives. The mark is opened for writing:
// NFS takes an exclusive lock only on such a file.
UniqueFd ended_owners_mark(int dir) {
  const bool owners = owners_matter(dir);
  struct stat st {};
  if (::fstat(dir, &st) != 0 ||
      (owners && (st.st_uid != ::geteuid() || (mode_bits(st) & (S_IWGRP | S_IWOTH)) != 0))) {
    return {};
  }
  UniqueFd mark(
      ::openat(dir, mark_name().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!mark || ::fstat(mark.get(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_by_me(st, owners) ||
      st.st_nlink != 1) {
    return {};
  }
  if (::flock(mark.get(), LOCK_EX | LOCK_NB) != 0) return {};  // its owner lives
  char text[kMaxMarkBytes + 1];
  const ssize_t n = ::pread(mark.get(), text, sizeof text, 0);
  if (n < 0 || !marks_this_boot({text, static_cast<std::size_t>(n)})) return {};
  return mark;
}

// Whether `rest`, a hidden file's name after its prefix, is "{pid}-{boot id}-{random}" of this
// boot (see OwnedFile::create): a file of another boot, or of the older form, is left.
bool names_this_boot(std::string_view rest) {
  const std::string boot = boot_id_in_names();
  const std::size_t dash = rest.find('-');
  if (boot.empty() || dash == std::string_view::npos || !all_digits(rest.substr(0, dash))) {
    return false;
  }
  rest.remove_prefix(dash + 1);
  if (!rest.starts_with(boot) || rest.size() != boot.size() + 17 || rest[boot.size()] != '-') {
    return false;
  }
  for (const char c : rest.substr(boot.size() + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Unlinks the file `name` in `parent` when nobody holds it locked, if the name still stands for
// the file that was locked. Opened for writing, as NFS takes an exclusive lock only so.
bool sweep_file_at(int parent, const char* name, bool owners) {
  const UniqueFd fd(
      ::openat(parent, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || !owned_by_me(held, owners)) {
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
  return (mode_bits(folder) & (S_IWGRP | S_IWOTH)) == 0 || (mode_bits(folder) & S_ISVTX) != 0;
}

}  // namespace

namespace detail {

bool sweep_folder_at(int parent, const char* name, const struct stat& chosen) {
  const UniqueFd dir = open_folder_at(parent, name, identity_of(chosen));
  if (!dir) return false;
  UniqueFd mark = ended_owners_mark(dir.get());
  return mark && remove_folder_at(parent, name, dir.get(), std::move(mark));
}

void set_filesystem_for_testing(std::optional<mode_t> fixed_mode,
                                std::optional<bool> owners_matter) {
  fixed_mode_for_testing() = fixed_mode;
  owners_matter_for_testing() = owners_matter;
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
    // taken, or one that nobody else can have put there (below).
    const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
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
    if (!inside.empty()) continue;
    const Identity id = identity_of(st);
    if (st.st_uid != me || (mode_bits(st) & 077) != 0) {
      const bool owners = owners_matter(folder.get());
      if (!owned_by_me(st, owners)) continue;  // another user's, put in place of ours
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
        remove_owned_folder(dir, id);
        return std::unexpected(kErrorFolderOpenToOthers);
      }
    }
    UniqueFd mark(::openat(folder.get(), mark_name().c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark) {
      const int err = errno;
      remove_owned_folder(dir, id);
      return std::unexpected(err);
    }
    // The ids go in under the lock: a sweep takes a mark only once it holds one.
    if (const int err = lock_blocking(mark.get()); err != 0) {
      mark.reset();
      remove_owned_folder(dir, id);
      return std::unexpected(err);
    }
    const std::string text = fmt::format("{} {}\n", ::getpid(), boot_id());
    (void)!::write(mark.get(), text.data(), text.size());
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
  remove_owned_folder(path_, {dev_, ino_}, std::move(mark_));
  delist(&Registry::dirs, path_);
  mark_.reset();
  path_.clear();
}

std::expected<OwnedFile, int> OwnedFile::create(const fs::path& folder, std::string_view prefix,
                                                mode_t mode) {
  // The boot id in the name: a sweep takes only hidden files of its own boot (see
  // names_this_boot).
  const std::string boot = boot_id_in_names();
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    const fs::path path =
        folder / fmt::format("{}{}-{}{}{:016x}", prefix, static_cast<long>(::getpid()), boot,
                             boot.empty() ? "" : "-", noise());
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
  // Where owners mean nothing, whoever may write there may also remove anything there.
  const bool owners = owners_matter(folder.get());
  const bool files_by_name = !owners || names_are_ours(held);
  int error = 0;
  int removed = 0;
  for (const auto& name : names_in(folder.get(), error)) {
    const bool dir_name = prefix_of(name, prefixes).has_value();
    const auto file_prefix = files_by_name ? prefix_of(name, file_prefixes) : std::nullopt;
    const bool file_name =
        file_prefix && names_this_boot(std::string_view(name).substr(file_prefix->size()));
    if (!dir_name && !file_name) continue;
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !owned_by_me(st, owners)) {
      continue;
    }
    bool gone = false;
    if (dir_name && S_ISDIR(st.st_mode)) {
      gone = detail::sweep_folder_at(folder.get(), name.c_str(), st);
    } else if (file_name && S_ISREG(st.st_mode)) {
      gone = sweep_file_at(folder.get(), name.c_str(), owners);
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
