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
// A folder's mark is held here, not by its OwnedDir, so that an exit that skips destructors can
// close it before the mark goes (FUSE keeps an unlinked open file under a hidden name, which
// would keep the folder).
struct OwnedEntry {
  Identity id;
  UniqueFd mark;
};
struct Registry {
  std::mutex mutex;
  std::map<std::string, OwnedEntry> dirs;
  std::map<std::string, Identity> files;
};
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
std::optional<bool>& locks_everywhere_for_testing() {
  static std::optional<bool> everywhere;
  return everywhere;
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


FileSystemProofs proofs_of_kind(std::uint32_t magic, std::string_view mount_type,
                                std::string_view options) {
  const auto has = [options](std::string_view name) {
    for (std::size_t at = 0; at <= options.size();) {
      const std::size_t comma = std::min(options.find(',', at), options.size());
      if (options.substr(at, comma - at) == name) return true;
      at = comma + 1;
    }
    return false;
  };
  switch (magic) {
    case 0x4d44u:      // FAT (msdos, vfat)
    case 0x2011bab0u:  // exFAT
    case 0x5346544eu:  // NTFS
    case 0x7366746eu:  // ntfs3
      // Drives of this machine that keep no owners: every entry shows the mounter's.
      return {.owners = false, .locks_everywhere = true};
    case 0xff534d42u:  // CIFS
    case 0xfe534d42u:  // SMB2
    case 0x517bu:      // SMB
      // Without the Unix or POSIX extensions every file shows as the one user the share was
      // mounted for; with them, owners are the server's. Other machines write there too.
      return {.owners = has("unix") || has("posix"), .locks_everywhere = false};
    case 0x65735546u:  // FUSE
      // A drive over a block device (exFAT, NTFS) is a local drive without owners. Any other
      // FUSE mount may be a network folder (sshfs, rclone) whose store others write to
      // directly, whoever may reach this mount: owners count, and its locks are this kernel's.
      // Without allow_other only the user who mounted it may enter (a mount not told: anyone).
      if (mount_type == "fuseblk") {
        return {.owners = false, .locks_everywhere = true, .others_reach = has("allow_other")};
      }
      return {.owners = true,
              .locks_everywhere = false,
              .others_reach = mount_type.empty() || has("allow_other")};
    case 0x6969u:      // NFS
    case 0x01021997u:  // 9p
    case 0x00c36400u:  // Ceph
    case 0x5346414fu:  // AFS
    case 0x6b414653u:  // kAFS
    case 0x73757245u:  // Coda
    case 0x47504653u:  // GPFS
    case 0x0bd00bd0u:  // Lustre
      return {.owners = true, .locks_everywhere = false};
    default:
      return {};
  }
}

}  // namespace detail

FileSystemProofs what_the_file_system_proves(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return {.owners = true, .locks_everywhere = false};
  const auto magic = static_cast<std::uint32_t>(fs.f_type);
  std::pair<std::string, std::string> kind;
  if (const auto id = mount_id_of(fd)) kind = mount_type_and_options(*id);
  FileSystemProofs proofs = detail::proofs_of_kind(magic, kind.first, kind.second);
  // A FUSE or SMB mount not found in the table of mounts: nothing is taken for granted.
  if (kind.first.empty() &&
      (magic == 0x65735546u || magic == 0xff534d42u || magic == 0xfe534d42u || magic == 0x517bu)) {
    proofs = {.owners = true, .locks_everywhere = false};
  }
  if (const auto& forced = owners_matter_for_testing()) proofs.owners = *forced;
  if (const auto& forced = locks_everywhere_for_testing()) proofs.locks_everywhere = *forced;
  return proofs;
}

namespace {

// Whether owners on the file system of the open file tell this user's files from anyone else's.
bool owners_matter(int fd) { return what_the_file_system_proves(fd).owners; }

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

// Whether `text` has the shape of a boot id: 36 lowercase hexadecimal digits and dashes.
bool boot_shaped(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether the text of a mark nobody holds proves its owner ended. Where every machine that can
// write there sees the lock, the lock has decided: a mark "{pid} {boot id}\n" of any boot, or of
// the older form "{pid}\n", is an ended owner's. Elsewhere (a network folder whose locks each
// machine keeps to itself) only a mark of this boot is: another boot's may be another machine's
// live owner.
bool mark_proves_ended(std::string_view text, bool locks_everywhere) {
  if (text.size() > kMaxMarkBytes || !text.ends_with('\n')) return false;
  text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (!all_digits(text.substr(0, space))) return false;
  if (space == std::string_view::npos) return locks_everywhere;
  const std::string_view boot = text.substr(space + 1);
  if (locks_everywhere) return boot.empty() || boot_shaped(boot);
  return !boot_id().empty() && boot == boot_id();
}

// The mark of the open folder, locked, when it proves the folder a leftover of an owner of this
// boot that ended: only this user may write in the folder (mkdtemp makes it 0700, so nobody else
// can have put a mark in it) unless owners mean nothing there, the mark is this user's regular
// file of one link, and it holds a process id and this boot's id (an owner writes them only once
// it holds the lock). None otherwise, or when the owner lives. The mark is opened for writing:
// NFS takes an exclusive lock only on such a file.
UniqueFd ended_owners_mark(int dir) {
  const FileSystemProofs proofs = what_the_file_system_proves(dir);
  const bool owners = proofs.owners;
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
  if (!lock_if_unheld(mark.get())) return {};  // its owner lives
  char text[kMaxMarkBytes + 1];
  const ssize_t n = ::pread(mark.get(), text, sizeof text, 0);
  if (n < 0 || !mark_proves_ended({text, static_cast<std::size_t>(n)}, proofs.locks_everywhere)) {
    return {};
  }
  return mark;
}

bool lowercase_hex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether `rest`, a hidden file's name after its prefix, names a file that proves its maker
// ended once nobody holds it locked: "{pid}-{boot id}-{random}" (see OwnedFile::create), of any
// boot, or "{pid}-{random}" of the older form, where every machine sees the lock; elsewhere only
// one of this boot.
bool name_proves_ended(std::string_view rest, bool locks_everywhere) {
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash))) return false;
  rest.remove_prefix(dash + 1);
  if (lowercase_hex(rest, 16)) return locks_everywhere;
  const std::size_t second = rest.find('-');
  if (second == std::string_view::npos || !lowercase_hex(rest.substr(second + 1), 16) ||
      !lowercase_hex(rest.substr(0, second), 32)) {
    return false;
  }
  return locks_everywhere || (!boot_id().empty() && rest.substr(0, second) == boot_id_in_names());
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
  if (!lock_if_unheld(fd.get())) return false;  // being written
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

void (*&during_removal())() {
  static void (*hook)() = nullptr;
  return hook;
}

// A reservation's record: the name held, then the empty file's identity once it is made, and
// whether its time is one the program gave it (older records hold the time it was made).
struct ReservationRecord {
  std::string name;
  bool identified = false;
  Identity id;
  struct timespec mtime {};
  bool time_given = false;
};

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

}  // namespace

int OwnedDir::record_beside(const OwnedFile& file, bool whole) const noexcept {
  Identity id;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.dirs.find(path_.string());
    if (found == r.dirs.end()) return ENOENT;
    id = found->second.id;
  }
  const fs::path parent_path = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  const UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return errno;
  const UniqueFd dir = open_folder_at(parent.get(), path_.filename().c_str(), id);
  struct stat st {};
  if (!dir) return ENOENT;
  if (::fstat(file.fd(), &st) != 0) return errno;
  // Written whole under another name, then renamed: a kill never leaves half a record.
  const std::string next = std::string(kBesideRecord) + ".next";
  const UniqueFd out(::openat(dir.get(), next.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno;
  errno = 0;
  if (!write_all(out.get(), beside_text(fs::absolute(file.path()), st, whole)) ||
      ::renameat(dir.get(), next.c_str(), dir.get(), std::string(kBesideRecord).c_str()) != 0) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

namespace detail {

bool sweep_folder_at(int parent, const char* name, const struct stat& chosen) {
  const UniqueFd dir = open_folder_at(parent, name, identity_of(chosen));
  if (!dir) return false;
  UniqueFd mark = ended_owners_mark(dir.get());
  if (!mark) return false;
  // Its lock may be on another mount of the drive; a live entry of the journal names it (read
  // now that the mark is there: the name is written before the mark is made).
  const std::vector<std::string> live = live_journal_names();
  if (std::ranges::find(live, std::string_view(name)) != live.end()) return false;
  remove_recorded_beside(dir.get());
  return remove_folder_at(parent, name, dir.get(), std::move(mark));
}

void set_before_reserved_rename_for_testing(void (*hook)()) { before_reserved_rename() = hook; }

void set_after_reservation_record_for_testing(void (*hook)()) { after_reservation_record() = hook; }
void set_during_removal_for_testing(void (*hook)()) { during_removal() = hook; }

void set_after_mkdtemp_for_testing(void (*hook)(const fs::path&)) { after_mkdtemp() = hook; }

void set_filesystem_for_testing(std::optional<mode_t> fixed_mode, std::optional<bool> owners_matter,
                                std::optional<bool> locks_everywhere) {
  fixed_mode_for_testing() = fixed_mode;
  owners_matter_for_testing() = owners_matter;
  locks_everywhere_for_testing() = locks_everywhere;
}

}  // namespace detail

std::expected<OwnedDir, int> OwnedDir::make(const fs::path& parent, std::string_view prefix,
                                            JournalEntry* journal) {
  const uid_t me = ::geteuid();
  int swapped = 0;      // attempts whose folder something else took the place of
  int other_owner = 0;  // attempts whose fresh, empty folder showed another owner
  Registry& r = registry();
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string pattern = (parent / fmt::format("{}XXXXXX", prefix)).string();
    // Made and listed under the list's lock: an exit's remove_owned_now() comes before the
    // folder exists or finds it listed, never in between to leave it empty and unmarked.
    std::unique_lock listing(r.mutex);
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
    const fs::path dir = pattern;
    if (const auto hook = after_mkdtemp()) hook(dir);
    // SECURITY: in a parent where others may rename, the name may stand for another folder by
    // now; only an empty folder of this user that nobody else may enter, as mkdtemp makes it, is
    // taken, or one that nobody else can have put there (below).
    const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    if (journal != nullptr) (void)journal->made_folder(dir.filename().string());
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
    {
      std::lock_guard lock(r.mutex);
      const auto listed = r.dirs.find(dir.string());
      // Not listed: an exit's remove_owned_now() has taken the folder meanwhile.
      if (listed == r.dirs.end()) return std::unexpected(ENOENT);
      listed->second.mark = std::move(mark);
    }
    return owned;
  }
  // Every attempt alike: a file system that shows this user's new folders as another's.
  if (other_owner == kMakeAttempts) return std::unexpected(kErrorFolderNotShownOurs);
  if (swapped + other_owner > 0) return std::unexpected(kErrorFolderTakenOver);
  return std::unexpected(EAGAIN);
}

OwnedDir::OwnedDir(OwnedDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

OwnedDir& OwnedDir::operator=(OwnedDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void OwnedDir::remove() noexcept {
  if (path_.empty()) return;
  {
    // Removed under the list's lock: an exit's remove_owned_now() either finds the folder still
    // listed or waits until it is gone, so an exit never ends with the folder half removed.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Not listed: an exit's remove_owned_now() has taken it already.
    if (auto node = r.dirs.extract(path_.string())) {
      if (const auto hook = during_removal()) hook();
      remove_owned_folder(path_, node.mapped().id, std::move(node.mapped().mark));
    }
  }
  path_.clear();
}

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

int sweep_orphans(const fs::path& parent, std::initializer_list<std::string_view> prefixes,
                  std::initializer_list<std::string_view> file_prefixes) {
  int removed = settle_journal(&parent);
  const UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat held {};
  if (!folder || ::fstat(folder.get(), &held) != 0) return removed;
  const FileSystemProofs proofs = what_the_file_system_proves(folder.get());
  // Where owners mean nothing, whoever may write there may also remove anything there.
  const bool owners = proofs.owners;
  const bool files_by_name = !owners || names_are_ours(held);
  // The hidden file a name stands for, when it is one whose maker ended once nobody holds it.
  const auto hidden = [&](std::string_view name) {
    const auto prefix = files_by_name ? prefix_of(name, file_prefixes) : std::nullopt;
    return prefix && name_proves_ended(name.substr(prefix->size()), proofs.locks_everywhere);
  };
  int error = 0;
  const std::vector<std::string> names = names_in(folder.get(), error);
  // Read after the folder: an entry is written before its file is made, so every live one of a
  // name listed above is seen. Its lock may be on another mount of the same drive, which a lock
  // taken here does not meet.
  const std::vector<std::string> live = live_journal_names();
  const auto named_live = [&live](const std::string& name) {
    return std::ranges::find(live, name) != live.end();
  };
  // Reservations first: their hidden copies are finished or go with them.
  for (const auto& name : names) {
    if (!name.ends_with(kReservationSuffix)) continue;
    const std::string copy = name.substr(0, name.size() - kReservationSuffix.size());
    if (!hidden(copy) || named_live(copy)) continue;
    std::string placed;
    if (!settle_reservation_at(folder.get(), name, copy, owners, placed)) continue;
    ++removed;
    if (placed.empty()) {
      logger()->info("removed {} and its copy, left by a process that ended",
                     debug_quoted((parent / name).string()));
    } else {
      logger()->info("finished saving {}, left half done by a process that ended",
                     debug_quoted((parent / placed).string()));
    }
  }
  for (const auto& name : names) {
    const bool dir_name = prefix_of(name, prefixes).has_value();
    const bool file_name = hidden(name);
    if ((!dir_name && !file_name) || named_live(name)) continue;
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
  // Each mark is closed just before it goes (remove_folder_at).
  for (auto& [dir, entry] : r.dirs) remove_owned_folder(dir, entry.id, std::move(entry.mark));
  r.dirs.clear();
  for (const auto& [file, id] : r.files) remove_owned_file(file, id);
}

}  // namespace common
