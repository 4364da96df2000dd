// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What the files of common/src/owned share: identities, the process's list of what it owns, and
// the helpers each role calls on the others. Private to common (common/owned_dir.hpp is the API).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/process.hpp"

namespace common::detail {

// A creator whose new name was taken over before it could open it tries again with a new one.
inline constexpr int kMakeAttempts = 8;
// A child still writing may add a file while its folder goes: that many rounds.
inline constexpr int kRemoveRounds = 5;
// A mark holds a process id, a space, the boot id and a newline.
inline constexpr std::size_t kMaxMarkBytes = 64;

// Which file a name stood for when it was chosen or made.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

inline Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

inline bool matches(const struct stat& st, const Identity& id) {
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

// owned_dir.cpp
const std::shared_ptr<spdlog::logger>& logger();  // of every file here
Registry& registry();
void enlist_file(const std::filesystem::path& path, Identity id);
void delist_file(const std::filesystem::path& path);
int lock_blocking(int fd);
bool lock_if_unheld(int fd);
bool still_linked(int fd);
std::optional<std::string_view> prefix_of(std::string_view name,
                                          std::initializer_list<std::string_view> prefixes);
const std::string& mark_name();
std::vector<std::string> names_in(int dir, int& error);
UniqueFd open_folder_at(int parent, const char* name, Identity id);
bool empty_folder(int top, bool keep_mark, bool& mounted);
bool remove_folder_at(int parent, const char* name, int dir, UniqueFd mark = {});
void remove_owned_folder(const std::filesystem::path& path, Identity id, UniqueFd mark = {});
std::pair<UniqueFd, std::string> where_now(int dir, const std::filesystem::path& made_as);
void remove_owned_file(const std::filesystem::path& path, Identity id);
void (*&after_mkdtemp())(const std::filesystem::path&);
void (*&after_made())(const std::filesystem::path&);
bool exit_after_making_for_testing(std::string_view prefix);
void (*&during_removal())();

// fs_proofs.cpp
std::optional<mode_t>& fixed_mode_for_testing();
std::optional<bool>& owners_matter_for_testing();
std::optional<bool>& locks_everywhere_for_testing();
std::optional<long>& name_max_for_testing();
mode_t mode_bits(const struct stat& st);
const std::string& boot_id();
std::string boot_id_in_names();
std::optional<std::uint64_t> mount_id_of(int fd);
bool on_same_mount(int outer, const struct stat& outer_st, int inner, const struct stat& inner_st);
std::pair<std::string, std::string> mount_type_and_options(std::uint64_t id);
bool owners_matter(int fd);
bool owned_by_me(const struct stat& st, bool owners);

// owned_file.cpp
void (*&before_reserved_rename())();
void (*&after_reservation_record())();

// records.cpp
// A reservation's record: the name held, then the empty file's identity once it is made, and
// whether its time is one the program gave it (older records hold the time it was made).
struct ReservationRecord {
  std::string name;
  bool identified = false;
  Identity id;
  struct timespec mtime {};
  bool time_given = false;
};
std::string record_text(const ReservationRecord& r);
std::optional<ReservationRecord> parse_record(std::string_view text);
bool same_time(const struct timespec& a, const struct timespec& b);
bool still_reserved(const struct stat& held, const ReservationRecord& r, bool owners);
bool settle_reservation_at(int parent, const std::string& record_name,
                           const std::string& copy_name, bool owners, std::string& placed);
std::string beside_text(const std::filesystem::path& path, const struct stat& st, bool whole);
void remove_recorded_beside(int dir);

// whole.cpp
// A hidden copy once it is whole and flushed takes a second hidden name, which says so by itself:
// "{prefix}whole-{boot}-{random}-{size}-{sec}-{nsec}-{held}-{before}-{target}". No sweep needs
// the journal to know such a copy is a finished film: the name carries its size and time when it
// was whole, and the name it is for (cut to fit). On a drive that can neither link nor rename
// without replacing, the name also carries the time given to the empty file that holds the
// target meanwhile and the clock's second just before that file was made, so that the empty file
// is proven the program's even when a kill came before it was given its time.
inline constexpr std::string_view kWholeTag = "whole-";
struct WholeName {
  std::string boot;       // the boot id without dashes ("" none)
  std::string random;     // 16 hex digits: those of the copy's first name
  std::int64_t size = 0;
  struct timespec time {};
  std::int64_t held = 0;    // 0: no empty file made for `target`
  std::int64_t before = 0;
  std::string target;
};
// The most bytes a name in the folder open as `dir` may hold.
std::size_t name_max_of(int dir);
// The whole name, at most `limit` bytes long: the target's stem is cut to fit.
std::string whole_name(std::string_view prefix, const WholeName& w, std::size_t limit);
std::optional<WholeName> parse_whole_name(std::string_view rest);
// The prefix and the 16 random hex digits of a first hidden name "{prefix}{pid}-{boot}-{random}".
std::optional<std::pair<std::string, std::string>> split_hidden_name(std::string_view name);
// Whether the copy `st` is still the one its whole name describes.
bool still_whole(const struct stat& st, const WholeName& w);
// Gives the whole copy `name` in the folder open as `dir` the name `target` unless something
// holds it: a hard link (the hidden name then goes), a rename that never replaces, or (a drive
// that has neither) an empty file made exclusively at `target`, then the copy renamed over it.
// `name` and `w` follow the copy's renames. 0, EEXIST when the name is taken, else the errno.
// `by_reservation` takes the last road whatever the file system can do.
int place_copy_at(int dir, std::string_view prefix, std::string& name, WholeName& w,
                  const std::string& target, bool by_reservation = false);
// A whole copy whose owner ended, found in the folder open as `dir` (`folder` for the log): it
// takes the name it is for when that is free or still held by the program's empty file, else
// the first free name beside it ("clip (2).mp4"). True when it is settled (placed, or gone
// because its film has a name already); false while it is held or is not the copy its name
// describes (changed since: left as is).
bool settle_whole_copy(int dir, const std::filesystem::path& folder, std::string_view prefix,
                       const std::string& name, const WholeName& w, bool owners);

// sweep.cpp
bool all_digits(std::string_view text);
bool boot_shaped(std::string_view text);
bool mark_proves_ended(std::string_view text, bool locks_everywhere);
UniqueFd ended_owners_mark(int dir);
bool lowercase_hex(std::string_view text, std::size_t size);
bool name_proves_ended(std::string_view rest, bool locks_everywhere);
bool sweep_file_at(int parent, const char* name, bool owners);
bool names_are_ours(const struct stat& folder);
// The folder sweep of sweep_orphans with the journal already read: `live` are the names live
// entries hold.
int sweep_folder_names(const std::filesystem::path& parent,
                       std::initializer_list<std::string_view> prefixes,
                       std::initializer_list<std::string_view> file_prefixes,
                       const std::vector<std::string>& live);

// settle.cpp
// The proofs of the file system of the open file `fd`, asked once per device in a settling.
FileSystemProofs proofs_of(int fd);
FileSystemProofs proofs_of(int fd, dev_t device);  // `device`: the file's, known already

}  // namespace common::detail
