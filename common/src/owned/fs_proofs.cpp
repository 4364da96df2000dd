// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What a folder's file system proves (owners, locks, who reaches it), and the boot and the
// mount a file is on.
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
std::optional<long>& name_max_for_testing() {
  static std::optional<long> most;
  return most;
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

// Whether owners on the file system of the open file tell this user's files from anyone else's.
bool owners_matter(int fd) { return what_the_file_system_proves(fd).owners; }

// Whether `st` is owned by this user, or by nobody in particular (see owners_matter).
bool owned_by_me(const struct stat& st, bool owners) { return !owners || st.st_uid == ::geteuid(); }

void set_filesystem_for_testing(std::optional<mode_t> fixed_mode, std::optional<bool> owners_matter,
                                std::optional<bool> locks_everywhere, std::optional<long> name_max) {
  fixed_mode_for_testing() = fixed_mode;
  owners_matter_for_testing() = owners_matter;
  locks_everywhere_for_testing() = locks_everywhere;
  name_max_for_testing() = name_max;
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

}  // namespace common
