// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Temporary folders and files that a process that ends abruptly (a kill, a crash) cannot leave
// behind for good: each carries a mark its owner holds locked (flock) for as long as it lives,
// and a later sweep removes those whose mark nobody holds any more. The lock, not the recorded
// process id, decides: ids are reused, and two workers of one machine (or one process) must never
// remove each other's live folders. The kernel drops the lock with the owner's last descriptor,
// so a killed owner's folders are free to sweep at once. A folder without a mark that proves it
// ours is never removed, whatever its name and age.
//
//   PLOVIK_ASSIGN_OR_RETURN(common::OwnedDir dir, common::OwnedDir::make(tmp, "dwelmor-out-"));
//   ... write into dir.path() ...                 // removed with everything in it when dropped
//   common::sweep_orphans(tmp, {"dwelmor-out-"}); // at start: folders of ended owners go
//
//   // A file being written under a hidden name, locked while it is written:
//   PLOVIK_ASSIGN_OR_RETURN(common::OwnedFile part, common::OwnedFile::create(folder, ".plovik-save-"));
//
// Exits that skip destructors (_exit after the parent went away, the watchdog) first call
// remove_owned_now(), which removes every owned folder and file of the process that still exists.
//
// A mark and a hidden file's name carry the boot id of the machine's kernel: a sweep takes only
// those of its own boot, whose locks are its own kernel's. In a network folder whose locks are
// local to each machine (NFS with local_lock or nolock, SMB with nobrl), another machine's live
// folder is never taken for an ended one. Marks of the older form (a process id alone) and
// hidden files named without a boot id are never swept.
//
// On a file system that ignores chmod (FAT, exFAT, NTFS, SMB drives show fixed modes), a new
// folder is taken only where nobody else can have put or renamed it there: a parent that is
// private or sticky, or a file system that keeps no owners. Elsewhere make() fails with
// kErrorFolderOpenToOthers and leaves nothing behind.
//
// Removal never enters another mount: a folder mounted inside an owned one stays, with
// everything under it (and so does the owned folder holding it). Trees of any depth go.
//
// SECURITY: folders are made with mkdtemp (0700) and files with O_CREAT|O_EXCL|O_NOFOLLOW. Every
// removal of a folder goes through descriptors: the folder is opened with O_NOFOLLOW|O_DIRECTORY
// and checked against the device and inode it had when it was made or chosen, its entries go by
// unlinkat relative to it, and its name goes only while it still names that folder; so another
// user who may rename entries of the parent (a shared folder without the sticky bit) cannot aim a
// removal at another of the user's folders, and no link is ever followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.hpp"
#include "common/result.hpp"

namespace common {

// The mark inside an owned folder: a file holding the owner's process id and the boot id, locked
// by the owner. It proves a folder ours only as this user's regular file of one link, holding a
// process id and this boot's id, in a folder of this user that nobody else may write in (or on a
// file system that keeps no owners).
inline constexpr std::string_view kOwnerMark = ".plovik-owner";

// A folder "{parent}/{prefix}XXXXXX" of its own (mode 0700) with its owner mark held. Removed
// with everything in it when dropped (also through a link planted inside: never followed).
class OwnedDir {
 public:
  // The error is the errno of the failing call (mkdtemp's when the folder could not be made), or
  // kErrorFolderOpenToOthers (see above).
  static std::expected<OwnedDir, int> make(const std::filesystem::path& parent,
                                           std::string_view prefix);
  OwnedDir() = default;  // none
  OwnedDir(OwnedDir&& other) noexcept;
  OwnedDir& operator=(OwnedDir&& other) noexcept;
  OwnedDir(const OwnedDir&) = delete;
  OwnedDir& operator=(const OwnedDir&) = delete;
  ~OwnedDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }
  // Removes the folder and everything in it now (errors ignored).
  void remove() noexcept;

 private:
  std::filesystem::path path_;
  dev_t dev_ = 0;  // the folder made at path_
  ino_t ino_ = 0;
  UniqueFd mark_;
};

// A new file "{folder}/{prefix}{pid}-{boot id}-{random}" (O_CREAT|O_EXCL|O_NOFOLLOW, `mode`), open
// for writing and locked while this lives. Removed when dropped unless kept (after it was renamed
// to where it belongs).
class OwnedFile {
 public:
  // The error is the errno of the failing call.
  static std::expected<OwnedFile, int> create(const std::filesystem::path& folder,
                                              std::string_view prefix, mode_t mode = 0666);
  OwnedFile(OwnedFile&& other) noexcept;
  OwnedFile& operator=(OwnedFile&&) = delete;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Closes the file; the error is the errno of close (a write that failed late).
  int close() noexcept;
  // Unlinks the file, if its name still stands for it (errors ignored), and closes it.
  void remove() noexcept;
  // Closes it and lets its name go without unlinking (after it was renamed where it belongs).
  void keep() noexcept;

 private:
  OwnedFile() = default;
  std::filesystem::path path_;
  dev_t dev_ = 0;  // the file made at path_
  ino_t ino_ = 0;
  UniqueFd fd_;
};

// Removes, in `parent`, the folders whose names begin with one of `prefixes` and whose owner mark
// proves them leftovers of an owner that ended (see kOwnerMark; nobody holds it), and the files
// whose names begin with one of `file_prefixes` that nobody holds locked. Only real folders and
// files of this user count, and files only where nobody else can have given them their names (a
// folder only this user may write in, or one with the sticky bit). Returns how many were
// removed; each is logged at info level.
int sweep_orphans(const std::filesystem::path& parent, std::initializer_list<std::string_view> prefixes,
                  std::initializer_list<std::string_view> file_prefixes = {});

// Removes every owned folder and file of this process that still exists (for exits that skip
// destructors). Safe to call from any thread; never from a signal handler.
void remove_owned_now() noexcept;

namespace detail {

// One folder of sweep_orphans, with its choice apart (for tests that change the folder between
// the two): removes the folder `name` in the folder open as `parent` if it is still the one whose
// lstat is `chosen` and its mark proves it an ended owner's.
bool sweep_folder_at(int parent, const char* name, const struct stat& chosen);

// For tests of file systems this machine may not mount: folders show `fixed_mode` whatever
// chmod does, and owners matter or not as `owners_matter` says (each none: as they are).
void set_filesystem_for_testing(std::optional<mode_t> fixed_mode,
                                std::optional<bool> owners_matter);

}  // namespace detail

}  // namespace common
