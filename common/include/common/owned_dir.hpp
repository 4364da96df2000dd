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
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs_proofs.hpp"
#include "common/journal.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace common {

// Beside a hidden file while it took a name held by an empty file, in earlier versions: a sweep
// still settles those it finds.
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
  // The folder open (O_DIRECTORY, close-on-exec) while this lives.
  int fd() const { return fd_.get(); }
  // "/proc/self/fd/{fd}": a path under it reaches this very folder through its descriptor,
  // whatever becomes of the folder's name (in a shared folder without the sticky bit another user
  // may rename it aside and put a folder of theirs at its name). A child handed the descriptor
  // (Command::pass_fd) reaches the folder by the same path.
  std::filesystem::path through_fd() const;
  // Removes the folder and everything in it now (errors ignored), from where its descriptor
  // shows it: renamed, or its own folder renamed, it still goes whole.
  void remove() noexcept;
  // Records `file`, made outside this folder, so that a sweep that takes this folder after its
  // owner ended also removes the file while it is still the one recorded: the same device and
  // inode, and once recorded `whole`, the same size and modification time. For a file in a folder
  // that cannot show it ours (one that shows every file as another user's): this folder can.
  // Recorded when made; once whole the file takes its second name (OwnedFile::made_whole), which
  // the record no longer names, so that no sweep removes a finished film. 0, or the errno.
  int record_beside(const OwnedFile& file, bool whole) const noexcept;

 private:
  // Its identity and its held mark are in the process's list of owned folders.
  std::filesystem::path path_;
  UniqueFd fd_;
  // The entry make() wrote for a folder without its caller's, kept until the folder is gone: a
  // kill at any step, also between the mark and the name as the folder goes, leaves the next
  // start an entry that names it.
  std::optional<JournalEntry> entry_;
};

// A new file "{folder}/{prefix}{pid}-{boot id}-{random}" (O_CREAT|O_EXCL|O_NOFOLLOW, `mode`), open
// for writing and locked while this lives. Removed when dropped unless kept (after it was renamed
// to where it belongs). Written down in the journal (common/journal.hpp) before it is made, with
// its identity once made, so that the next start removes it after a kill, in whatever folder.
// Under that first name it is never more than a partial copy, which a sweep removes once its
// owner ended. Once whole and flushed it takes a second hidden name that says so (made_whole), and
// no sweep removes it then: one finishes what its owner began, giving it the name it was for, or
// the first free name beside it ("clip (2).mp4") where that is taken.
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

  // Its name now (the second one once whole).
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Closes the file; the error is the errno of close (a write that failed late).
  int close() noexcept;
  // Unlinks the file, if its name still stands for it (errors ignored), and closes it.
  void remove() noexcept;
  // Closes it and lets its name go without unlinking (after it was renamed where it belongs).
  void keep() noexcept;
  // Notes in the journal that the file is written in full, before it is flushed, and the name
  // `target` it is for: its size and time then tell it even where a remount gives it other
  // numbers, and a kill before it takes its second name leaves the film to be placed. 0, or the
  // errno.
  int whole(const std::filesystem::path& target) noexcept;
  // The file is written in full and flushed: it takes its second hidden name, which carries its
  // size and time and the name it is for (`target`'s). 0, or the errno.
  int made_whole(const std::filesystem::path& target) noexcept;
  // Gives the whole file the name `target` (in its folder) unless something holds that name: a
  // hard link, else a rename that never replaces, else (exFAT drives through FUSE, which have
  // neither) by reservation, as place_by_reservation. Made whole first if it is not yet.
  // 0 once placed (the file is then let go), EEXIST when the name is taken, else the errno.
  int place(const std::filesystem::path& target) noexcept;
  // Renames the file to `target` over an empty file made there exclusively first, which holds
  // the name meanwhile. The copy's own name first says which name it takes, the time that empty
  // file gets and the second just before it is made: after a kill, a sweep or the next start
  // proves the empty file the program's by them alone and finishes the rename; never an empty
  // file left at the name, and never a file at the name replaced that is not proven that one.
  // 0 once placed (the file is then let go), EEXIST when the name is taken, else the errno.
  int place_by_reservation(const std::filesystem::path& target) noexcept;

 private:
  OwnedFile() = default;
  int place(const std::filesystem::path& target, bool by_reservation) noexcept;
  std::filesystem::path path_;
  std::string prefix_;
  dev_t dev_ = 0;  // the file made at path_
  ino_t ino_ = 0;
  UniqueFd dir_;   // its folder
  UniqueFd fd_;
  bool whole_ = false;  // path_ is its second name
  std::optional<JournalEntry> entry_;  // none without a journal
};

// Removes, in `parent`, the folders whose names begin with one of `prefixes` and whose owner mark
// proves them leftovers of an owner that ended (see kOwnerMark; nobody holds it), and the files
// whose names begin with one of `file_prefixes` that nobody holds locked while they are partial
// copies (under their first name). A whole copy (see OwnedFile) is never removed: it takes the name
// it was for, or the first free one beside it. Only real folders and
// files of this user count, and files only where nobody else can have given them their names (a
// folder only this user may write in, or one with the sticky bit). Returns how many were
// removed; each is logged at info level. Entries of the journal for `parent` whose owner ended are
// settled first, and nothing a live entry names is taken, whatever mount it was made through.
int sweep_orphans(const std::filesystem::path& parent,
                  std::initializer_list<std::string_view> prefixes,
                  std::initializer_list<std::string_view> file_prefixes = {});

// Finishes or undoes every step of the journal (common/journal.hpp) whose owner ended; with
// `only_folder`, those of that folder alone. `entering` (when given) is told each folder before
// it is looked at: one that does not answer (a hung network or FUSE mount) holds the call there.
// An entry that no program can read (empty, or cut short) goes at once; one that cannot be
// settled, or is not understood (a newer version's), is kept for 30 days after its owner ended,
// then forgotten. Nothing such an entry may name is touched. Each step done is logged at info
// level; what a call forgets, and at a start (no `only_folder`) what it leaves, is said in one
// line however many entries it concerns. Returns how many entries were settled; each entry is
// read once in a process until it changes (sweeps after a start pass over those it left).
int settle_journal(const std::filesystem::path* only_folder = nullptr,
                   const std::function<void(const std::filesystem::path&)>& entering = {});

// Removes every owned folder and file of this process that still exists (for exits that skip
// destructors). Safe to call from any thread; never from a signal handler.
void remove_owned_now() noexcept;


namespace detail {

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

// For tests that change a folder once make() has made and proven it (another user renaming it
// aside in a shared folder): `hook` runs with its path just before make() returns (none:
// nothing).
void set_after_made_for_testing(void (*hook)(const std::filesystem::path&));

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
// chmod does, owners matter or not as `owners_matter` says, locks are seen everywhere or not
// as `locks_everywhere` says, and names hold at most `name_max` bytes (each none: as they are).
void set_filesystem_for_testing(std::optional<mode_t> fixed_mode, std::optional<bool> owners_matter,
                                std::optional<bool> locks_everywhere = std::nullopt,
                                std::optional<long> name_max = std::nullopt);

}  // namespace detail

}  // namespace common
