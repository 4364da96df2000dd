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
//   PLOVIK_ASSIGN_OR_RETURN(common::OwnedFile part, common::OwnedFile::create(folder,
//   ".plovik-save-"));
//
// Exits that skip destructors (_exit after the parent went away, the watchdog) first call
// remove_owned_now(), which removes every owned folder and file of the process that still exists.
//
// A mark and a hidden file's name carry the boot id of the machine's kernel. Where every
// machine that can write in a folder sees its locks (local disks and drives), the lock alone
// decides: leftovers of any boot, and of the older form (a process id alone, hidden names
// without a boot id), go once nobody holds them. In a network folder whose locks each machine
// keeps to itself (NFS, SMB, network FUSE mounts), only those of this boot go: another
// machine's live folder is never taken for an ended one. See what_the_file_system_proves.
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

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/journal.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace common {

// Errors of OwnedDir::make beside kErrorFolderOpenToOthers (os_error_text words them):
// a new folder showed another user as its owner each time (a network folder that maps every
// user to one, as NFS with all_squash or sshfs without idmap), and another user's folder took
// the place of a new one.
inline constexpr int kErrorFolderNotShownOurs = 0x10001;
inline constexpr int kErrorFolderTakenOver = 0x10002;

// Beside a hidden file while it takes a name held by an empty file
// (OwnedFile::place_by_reservation).
inline constexpr std::string_view kReservationSuffix = ".reserving";

// The mark inside an owned folder: a file holding the owner's process id and the boot id, locked
// by the owner. It proves a folder ours only as this user's regular file of one link, holding a
// process id and a boot id (this boot's where locks are each machine's own), in a folder of this
// user that nobody else may write in (or on a file system that keeps no owners).
inline constexpr std::string_view kOwnerMark = ".plovik-owner";

class OwnedFile;

// In an owned folder: the file it vouches for outside (OwnedDir::record_beside).
inline constexpr std::string_view kBesideRecord = ".plovik-beside";

// A folder "{parent}/{prefix}XXXXXX" of its own (mode 0700) with its owner mark held. Removed
// with everything in it when dropped (also through a link planted inside: never followed).
class OwnedDir {
 public:
  // The error is the errno of the failing call (mkdtemp's when the folder could not be made),
  // kErrorFolderOpenToOthers (see above), kErrorFolderTakenOver (another user's folder was put
  // in place of a new one; empty ones of another owner are removed), or kErrorFolderNotShownOurs
  // (every new folder showed another owner, and was removed). With `journal` (a sweep's entry,
  // JournalEntry::begin_sweep), the folder's name is written there before its mark is made.
  static std::expected<OwnedDir, int> make(const std::filesystem::path& parent,
                                           std::string_view prefix,
                                           JournalEntry* journal = nullptr);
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
  // Records `file`, made outside this folder, so that a sweep that takes this folder after its
  // owner ended also removes the file while it is still the one recorded: the same device and
  // inode, and once recorded `whole`, the same size and modification time. For a file in a folder
  // that cannot show it ours (one that shows every file as another user's): this folder can.
  // Recorded when made, then again once whole. 0, or the errno.
  int record_beside(const OwnedFile& file, bool whole) const noexcept;

 private:
  // Its identity and its held mark are in the process's list of owned folders.
  std::filesystem::path path_;
};

// A new file "{folder}/{prefix}{pid}-{boot id}-{random}" (O_CREAT|O_EXCL|O_NOFOLLOW, `mode`), open
// for writing and locked while this lives. Removed when dropped unless kept (after it was renamed
// to where it belongs). Written down in the journal (common/journal.hpp) before it is made, with
// its identity once made, so that the next start removes it after a kill, in whatever folder.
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
  // Notes in the journal that the file is written in full, before it is flushed: its size and
  // time then tell it even where a remount gives it other numbers. 0, or the errno.
  int whole() noexcept;
  // Renames the file to `target` where the file system can neither link it there nor rename
  // without replacing (exFAT drives through FUSE): the name is held first by an empty file made
  // exclusively, then replaced. Meanwhile the journal (or, without one, a record
  // "{path}{kReservationSuffix}", locked) holds the name and the empty file's identity: a time
  // given to it that nobody's file has. After a kill the next start, or a sweep, finishes the
  // rename while the name still shows that empty file, or removes the copy: never an empty file
  // at the name, and never a file at the name that is not proven to be that empty one.
  // 0 once placed (the file is then kept), EEXIST when the name is taken, else the errno.
  int place_by_reservation(const std::filesystem::path& target) noexcept;

 private:
  OwnedFile() = default;
  std::filesystem::path path_;
  dev_t dev_ = 0;  // the file made at path_
  ino_t ino_ = 0;
  UniqueFd fd_;
  std::optional<JournalEntry> entry_;  // none without a journal
};

// Removes, in `parent`, the folders whose names begin with one of `prefixes` and whose owner mark
// proves them leftovers of an owner that ended (see kOwnerMark; nobody holds it), and the files
// whose names begin with one of `file_prefixes` that nobody holds locked. Only real folders and
// files of this user count, and files only where nobody else can have given them their names (a
// folder only this user may write in, or one with the sticky bit). Returns how many were
// removed; each is logged at info level. Entries of the journal for `parent` whose owner ended are
// settled first, and nothing a live entry names is taken, whatever mount it was made through.
int sweep_orphans(const std::filesystem::path& parent,
                  std::initializer_list<std::string_view> prefixes,
                  std::initializer_list<std::string_view> file_prefixes = {});

// Removes every owned folder and file of this process that still exists (for exits that skip
// destructors). Safe to call from any thread; never from a signal handler.
void remove_owned_now() noexcept;

// What a folder's file system can prove, the one question every rule here asks of it.
struct FileSystemProofs {
  // Owners and modes tell this user's entries from anyone else's. Not on FAT, exFAT and NTFS
  // drives (kernel or FUSE over a block device), nor on SMB mounts without the Unix or POSIX
  // extensions, which show every entry as one user's.
  bool owners = true;
  // A lock taken here is seen by every machine that can write there. Not on NFS, SMB and other
  // network file systems, nor on FUSE mounts other than drives over a block device (sshfs and
  // rclone keep their locks in this kernel while others write to the store directly).
  bool locks_everywhere = true;
  // Other users of this machine may reach entries here. Not through a FUSE mount without
  // allow_other: the kernel lets only the user who mounted it in.
  bool others_reach = true;
};

// Asked of the file system of the open file `fd` (its kind and, for FUSE and SMB, its mount's
// type and options). A file system that cannot be told proves owners and no lock.
FileSystemProofs what_the_file_system_proves(int fd);

namespace detail {

// 64 random bits for the names of the program's own files (a clock and a counter where the
// kernel gives none).
std::uint64_t noise();

// One folder of sweep_orphans, with its choice apart (for tests that change the folder between
// the two): removes the folder `name` in the folder open as `parent` if it is still the one whose
// lstat is `chosen` and its mark proves it an ended owner's.
bool sweep_folder_at(int parent, const char* name, const struct stat& chosen);

// The answer for a kind of file system: its statfs magic number and, from the table of mounts,
// its type ("fuseblk", "fuse.sshfs", "cifs") and its file system options.
FileSystemProofs proofs_of_kind(std::uint32_t magic, std::string_view mount_type,
                                std::string_view options);

// For tests that change a new folder before make() looks at it: `hook` runs right after mkdtemp
// with the folder's path (none: nothing), under the lock of the process's owned folders, so it
// makes and removes none itself.
void set_after_mkdtemp_for_testing(void (*hook)(const std::filesystem::path&));

// For tests that end a process between a reservation and its rename: `hook` runs there (none:
// nothing).
void set_before_reserved_rename_for_testing(void (*hook)());

// For tests that sweep right after a reservation is written down (in the journal, or in its
// record beside the copy): `hook` runs there (none: nothing).
void set_after_reservation_record_for_testing(void (*hook)());

// For tests of an exit that comes while a folder is being removed: `hook` runs as the removal
// begins (none: nothing).
void set_during_removal_for_testing(void (*hook)());

// For tests of file systems this machine may not mount: folders show `fixed_mode` whatever
// chmod does, owners matter or not as `owners_matter` says, and locks are seen everywhere or not
// as `locks_everywhere` says (each none: as they are).
void set_filesystem_for_testing(std::optional<mode_t> fixed_mode, std::optional<bool> owners_matter,
                                std::optional<bool> locks_everywhere = std::nullopt);

}  // namespace detail

}  // namespace common
