// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Sweeps: what proves a folder or a hidden file left by an owner that ended, and its removal.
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

namespace {

// sweep_folder_at with the names live entries held when read after `name` was seen in its
// folder (none: read here).
bool sweep_folder_at(int parent, const char* name, const struct stat& chosen,
                     const std::vector<std::string>* known_live) {
  const UniqueFd dir = open_folder_at(parent, name, identity_of(chosen));
  if (!dir) return false;
  UniqueFd mark = ended_owners_mark(dir.get());
  if (!mark) return false;
  // Its lock may be on another mount of the drive; a live entry of the journal names it (read
  // once the folder was seen: its name is written down before it is made).
  const std::vector<std::string> live = known_live ? *known_live : live_journal_names();
  if (std::ranges::find(live, std::string_view(name)) != live.end()) return false;
  remove_recorded_beside(dir.get());
  return remove_folder_at(parent, name, dir.get(), std::move(mark));
}

}  // namespace

bool sweep_folder_at(int parent, const char* name, const struct stat& chosen) {
  return sweep_folder_at(parent, name, chosen, nullptr);
}

int sweep_folder_names(const fs::path& parent, std::initializer_list<std::string_view> prefixes,
                       std::initializer_list<std::string_view> file_prefixes,
                       const std::vector<std::string>& known_live) {
  int removed = 0;
  const UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat held {};
  if (!folder || ::fstat(folder.get(), &held) != 0) return removed;
  const FileSystemProofs proofs = proofs_of(folder.get());
  // Where owners mean nothing, whoever may write there may also remove anything there.
  const bool owners = proofs.owners;
  const bool files_by_name = !owners || names_are_ours(held);
  // The hidden file a name stands for, when it is one whose maker ended once nobody holds it.
  const auto hidden = [&](std::string_view name) {
    const auto prefix = files_by_name ? prefix_of(name, file_prefixes) : std::nullopt;
    return prefix && name_proves_ended(name.substr(prefix->size()), proofs.locks_everywhere);
  };
  // A whole copy whose maker ended once nobody holds it (of this boot where locks are each
  // machine's own), with the prefix it was named by.
  const auto whole = [&](std::string_view name) -> std::optional<std::pair<std::string_view, WholeName>> {
    const auto prefix = files_by_name ? prefix_of(name, file_prefixes) : std::nullopt;
    if (!prefix) return std::nullopt;
    auto w = parse_whole_name(name.substr(prefix->size()));
    if (!w || (!proofs.locks_everywhere && (boot_id().empty() || w->boot != boot_id_in_names()))) {
      return std::nullopt;
    }
    return std::pair{*prefix, std::move(*w)};
  };
  int error = 0;
  const std::vector<std::string> names = names_in(folder.get(), error);
  // Read after the folder: an entry is written before its file is made, so every live one of a
  // name listed above is seen. Its lock may be on another mount of the same drive, which a lock
  // taken here does not meet.
  std::vector<std::string> live = live_journal_names();
  live.insert(live.end(), known_live.begin(), known_live.end());
  const auto named_live = [&live](const std::string& name) {
    return std::ranges::find(live, name) != live.end();
  };
  // Reservations of earlier versions first: their hidden copies are finished or go with them.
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
    if (auto found = whole(name)) {
      // A finished film: never removed, it takes its name. A live save names it by its first
      // name, whose random digits it keeps.
      const bool live_copy = std::ranges::any_of(live, [&](const std::string& l) {
        const auto parts = split_hidden_name(l);
        return parts && parts->second == found->second.random;
      });
      if (live_copy) continue;
      // Whatever owner it shows: placing a whole copy beside the name takes nothing of anyone's,
      // and a view that shows every file as another user's shows this program's so too.
      if (settle_whole_copy(folder.get(), parent, found->first, name, found->second, false)) {
        ++removed;
      }
      continue;
    }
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
      gone = sweep_folder_at(folder.get(), name.c_str(), st, &live);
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

}  // namespace detail

int sweep_orphans(const fs::path& parent, std::initializer_list<std::string_view> prefixes,
                  std::initializer_list<std::string_view> file_prefixes) {
  const int settled = settle_journal(&parent);
  return settled + sweep_folder_names(parent, prefixes, file_prefixes, {});
}

}  // namespace common
