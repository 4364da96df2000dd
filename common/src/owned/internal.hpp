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
void remove_owned_file(const std::filesystem::path& path, Identity id);
void (*&after_mkdtemp())(const std::filesystem::path&);
bool exit_after_making_for_testing(std::string_view prefix);
void (*&during_removal())();

// fs_proofs.cpp
std::optional<mode_t>& fixed_mode_for_testing();
std::optional<bool>& owners_matter_for_testing();
std::optional<bool>& locks_everywhere_for_testing();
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

// sweep.cpp
bool all_digits(std::string_view text);
bool boot_shaped(std::string_view text);
bool mark_proves_ended(std::string_view text, bool locks_everywhere);
UniqueFd ended_owners_mark(int dir);
bool lowercase_hex(std::string_view text, std::size_t size);
bool name_proves_ended(std::string_view rest, bool locks_everywhere);
bool sweep_file_at(int parent, const char* name, bool owners);
bool names_are_ours(const struct stat& folder);

}  // namespace common::detail
