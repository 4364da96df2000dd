// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Settling the journal: what a kill cut short is finished or undone at the next start, by the
// rules of the owned files and folders. The journal (common/journal.hpp) only keeps the records.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "common/journal.hpp"
#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/utf8.hpp"
#include "owned/internal.hpp"

namespace common {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// An ended entry that cannot be settled (its folder gone, or holding what nothing proves ours)
// is kept this long after its owner ended, then forgotten: the files it names are left as they
// are, and a whole copy among them is still finished by a sweep of its folder.
constexpr auto kForgetAfter = std::chrono::hours(24 * 30);

const auto& settle_logger() {
  static const auto log = log::get("common::journal");
  return log;
}

std::string quoted(const fs::path& p) { return debug_quoted(p.string()); }

std::uint32_t fs_type_of(int fd) {
  struct statfs st {};
  return ::fstatfs(fd, &st) == 0 ? static_cast<std::uint32_t>(st.f_type) : 0;
}

bool matches(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The proofs asked once per device while a settling runs: a journal of many entries in one
// folder reads the table of mounts once, not once an entry.
struct ProofCache {
  bool on = false;
  std::map<dev_t, FileSystemProofs> by_device;
};
thread_local ProofCache proof_cache;

// Whether the name `name` in `folder` shows the hidden file the record identifies.
bool is_recorded_file(const struct stat& st, const JournalRecord& r) {
  if (!S_ISREG(st.st_mode) || !r.made) return false;
  if (st.st_dev == r.dev && st.st_ino == r.ino) return true;
  // A remount may give other device and inode numbers: a time of the program's own on a still
  // empty file, or the size and time it had once whole, tell it then.
  if (r.time_given && st.st_size == 0 && same_file_time(st.st_mtim, r.made_time)) return true;
  return r.whole && st.st_size == r.size && same_file_time(st.st_mtim, r.whole_time);
}

// The empty file the record's target name was held by, still there (entries of earlier
// versions, which held names through the journal).
bool is_held_name(const struct stat& st, const JournalRecord& r) {
  return r.held && S_ISREG(st.st_mode) && st.st_size == 0 && same_file_time(st.st_mtim, r.held_time);
}

// The name for a whole film whose entry never said which (an earlier version's): "film", with
// the extension its first box tells.
std::string unnamed_film(int fd) {
  char head[12] = {};
  const bool mov = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                   std::string_view(head + 4, 4) == "ftyp" && std::string_view(head + 8, 4) == "qt  ";
  return mov ? "film.mov" : "film.mp4";
}

// What a settling found and left, said once at its end.
struct Notes {
  std::vector<fs::path> unproven;                    // files and folders left as they are
  std::set<std::pair<fs::path, std::string>> swept;  // folders and prefixes swept already
};

// The work folder the ended sweep entry `r` names, in `parent`, goes when the entry proves it
// its own: its random name was written down before it was made, so empty it is the entry's
// (another live entry's name aside), whoever the file system shows as its owner; otherwise it
// must be this user's and hold a mark nobody locks: empty, or naming the entry's process. A
// drive mounted again may number its folders anew (FUSE and FAT drivers do), so the mark alone
// proves a folder the identity no longer finds. Whatever boot the mark names: the entry's own
// lock, on this machine's disk, has proven the owner ended. False while a folder stays at that
// name that nothing proves the entry's.
bool settle_work_folder(int parent, const JournalRecord& r, const std::vector<std::string>& live,
                        Notes& notes) {
  const char* name = r.work_folder.c_str();
  const fs::path path = r.folder / r.work_folder;
  const auto unproven = [&] {
    notes.unproven.push_back(path);
    return false;
  };
  // A name taken by another's folder before this owner chose anew: a live entry names it too.
  if (std::ranges::find(live, r.work_folder) != live.end()) return unproven();
  const UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir && errno == ENOENT) return true;  // never made, or gone
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return unproven();
  UniqueFd mark(::openat(dir.get(), mark_name().c_str(),
                         O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!mark) {
    if (errno != ENOENT) return unproven();
    int error = 0;
    const std::vector<std::string> inside = names_in(dir.get(), error);
    if (error != 0) return false;
    if (!inside.empty()) return unproven();
    // Nothing of anyone's is in it, and its name is the entry's.
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return errno == ENOENT;
    settle_logger()->info("removed the empty {}, left by a process that ended", quoted(path));
    return true;
  }
  if (!owned_by_me(st, proofs_of(dir.get(), st.st_dev).owners)) return unproven();
  struct stat mark_st {};
  if (::fstat(mark.get(), &mark_st) != 0 || !S_ISREG(mark_st.st_mode) || mark_st.st_nlink != 1 ||
      !lock_if_unheld(mark.get())) {
    return unproven();
  }
  char text[kMaxMarkBytes + 1];
  const ssize_t n = ::pread(mark.get(), text, sizeof text, 0);
  if (n < 0 || static_cast<std::size_t>(n) > kMaxMarkBytes) return unproven();
  if (n == 0) {
    // Cut before its mark was written: the mark alone, under the entry's name, is the entry's
    // whatever number a mount gave the folder; anything more needs the identity written down.
    constexpr std::uint32_t kFuse = 0x65735546u;
    const bool identified = r.folder_made && st.st_ino == r.folder_ino &&
                            (st.st_dev == r.folder_dev || r.fs_type == kFuse);
    int error = 0;
    if (!identified && names_in(dir.get(), error).size() != 1) return unproven();
    if (error != 0) return false;
  }
  if (n > 0) {
    const std::string_view mark_text(text, static_cast<std::size_t>(n));
    const std::string_view pid = mark_text.substr(0, mark_text.find_first_of(" \n"));
    if (pid != std::to_string(r.pid)) return unproven();
  }
  remove_recorded_beside(dir.get());
  if (!remove_folder_at(parent, name, dir.get(), std::move(mark))) return false;
  settle_logger()->info("removed {}, left by a process that ended", quoted(path));
  return true;
}

// The whole copies in the folder open as `dir` that the save entry `r` made: they carry the
// random digits of its first name, and are identified by the entry.
std::vector<std::pair<std::string, WholeName>> whole_copies_of(int dir, const JournalRecord& r,
                                                               const std::string& prefix,
                                                               const std::string& random) {
  std::vector<std::pair<std::string, WholeName>> found;
  int error = 0;
  const std::string head = prefix + std::string(kWholeTag);
  for (const auto& name : names_in(dir, error)) {
    if (!name.starts_with(head)) continue;
    auto w = parse_whole_name(std::string_view(name).substr(prefix.size()));
    if (!w || w->random != random) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const bool same_file = st.st_dev == r.dev && st.st_ino == r.ino;
    const bool same_film = r.whole && st.st_size == r.size &&
                           same_file_time(st.st_mtim, r.whole_time);
    if (r.made && (same_file || same_film)) found.emplace_back(name, std::move(*w));
  }
  return found;
}

// Settles the ended entry `r`. False when it must wait (its folder is not there now, or holds
// what nothing proves the entry's).
// An entry's folder, opened once in a settling however many entries name it, with the kind of
// its file system.
struct OpenFolder {
  UniqueFd fd;
  std::uint32_t fs_type = 0;
  int get() const { return fd.get(); }
};

bool settle_entry(const JournalRecord& r, const struct timespec& written,
                  const std::vector<std::string>& live, const OpenFolder& folder, Notes& notes) {
  if (!folder.fd) return false;
  // A drive that is not mounted now shows the folder it is mounted on, or nothing.
  if (folder.fs_type != r.fs_type) return false;
  if (r.sweep) {
    if (!r.work_folder.empty()) return settle_work_folder(folder.get(), r, live, notes);
    // Each work folder's mark proves it; the entry only says where to look, and one look at a
    // folder serves every such entry of it.
    if (notes.swept.emplace(r.folder, r.name).second) {
      sweep_folder_names(r.folder, {r.name}, {r.name}, live);
    }
    return true;
  }
  struct stat copy {};
  const bool copy_there =
      ::fstatat(folder.get(), r.name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0;
  const bool copy_ours = copy_there && is_recorded_file(copy, r);
  struct stat target {};
  const bool target_there = !r.target.empty() &&
                      ::fstatat(folder.get(), r.target.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  const bool target_held = target_there && is_held_name(target, r);
  if (copy_ours) {
    // Nobody may be writing it: a lock on it, in whatever mount, keeps it.
    UniqueFd held(::openat(folder.get(), r.name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat now {};
    if (!held || ::fstat(held.get(), &now) != 0 || !matches(now, copy) ||
        ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      return false;
    }
    const bool whole =
        r.whole && now.st_size == r.size && same_file_time(now.st_mtim, r.whole_time);
    if (whole) {
      // Written in full when it was cut, as the entry shows: a finished film is never thrown
      // away. It takes its second name, then the name it was for (the one an empty file of the
      // program's holds, else that name when free, else the first free one beside it).
      const auto parts = split_hidden_name(r.name);
      if (!parts) return false;
      WholeName w{.boot = boot_id_in_names(),
                  .random = parts->second,
                  .size = now.st_size,
                  .time = now.st_mtim,
                  .target = r.target.empty() ? unnamed_film(held.get()) : r.target};
      if (r.held) {
        // An earlier version wrote the time down last just before it made the empty file: cut
        // before that file got its time, it shows when it was made, just after.
        w.held = r.held_time.tv_sec;
        w.before = written.tv_sec;
      }
      held.reset();  // the copy is locked anew as it is placed
      const std::string renamed = whole_name(parts->first, w, name_max_of(folder.get()));
      if (::renameat(folder.get(), r.name.c_str(), folder.get(), renamed.c_str()) != 0) {
        return false;
      }
      return settle_whole_copy(folder.get(), r.folder, parts->first, renamed, w, false);
    }
    // Under its first name and not whole: it goes.
    if (::unlinkat(folder.get(), r.name.c_str(), 0) == 0) {
      settle_logger()->info("removed {}, left by a process that ended", quoted(r.folder / r.name));
    }
    return true;
  }
  if (!copy_there && target_held) {
    // The empty file that held the name, its copy gone: nothing of anyone's is in it.
    if (::unlinkat(folder.get(), r.target.c_str(), 0) == 0) {
      settle_logger()->info("removed the empty {}, left by a process that ended",
                            quoted(r.folder / r.target));
    }
    return true;
  }
  if (copy_there && !r.made && S_ISREG(copy.st_mode) && copy.st_size == 0) {
    // Its random name was written down before it was made: empty there, it is ours.
    const UniqueFd held(::openat(folder.get(), r.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat now {};
    if (!held || ::fstat(held.get(), &now) != 0 || !matches(now, copy) || now.st_size != 0 ||
        ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      return false;
    }
    if (::unlinkat(folder.get(), r.name.c_str(), 0) == 0) {
      settle_logger()->info("removed the empty {}, left by a process that ended",
                            quoted(r.folder / r.name));
    }
    return true;
  }
  if (copy_there) {
    // Kept for a later start rather than forgotten: nothing here may go on a guess.
    notes.unproven.push_back(r.folder / r.name);
    return false;
  }
  // Gone from its first name: made whole, it took its second, which this entry identifies.
  const auto parts = split_hidden_name(r.name);
  if (!parts) return true;
  bool settled = true;
  for (auto& [name, w] : whole_copies_of(folder.get(), r, parts->first, parts->second)) {
    // The entry proves it the program's, whatever owner a view shows; it also holds the name it
    // is for in full, where the copy's own name had to cut it.
    if (!r.target.empty()) w.target = r.target;
    settled = settle_whole_copy(folder.get(), r.folder, parts->first, name, w, false) && settled;
  }
  return settled;
}

// What an entry was about, for the line that forgets it.
fs::path what_it_named(const JournalRecord& r) {
  if (r.sweep) return r.work_folder.empty() ? r.folder : r.folder / r.work_folder;
  return r.folder / r.name;
}

}  // namespace

namespace detail {

FileSystemProofs proofs_of(int fd) {
  struct stat st {};
  if (!proof_cache.on || ::fstat(fd, &st) != 0) return what_the_file_system_proves(fd);
  return proofs_of(fd, st.st_dev);
}

FileSystemProofs proofs_of(int fd, dev_t device) {
  if (!proof_cache.on) return what_the_file_system_proves(fd);
  const auto found = proof_cache.by_device.find(device);
  if (found != proof_cache.by_device.end()) return found->second;
  const FileSystemProofs proofs = what_the_file_system_proves(fd);
  proof_cache.by_device.emplace(device, proofs);
  return proofs;
}

}  // namespace detail

int settle_journal(const fs::path* only_folder,
                   const std::function<void(const fs::path&)>& entering) {
  std::optional<fs::path> only;
  if (only_folder != nullptr) {
    std::error_code ec;
    only = fs::absolute(*only_folder, ec).lexically_normal();
    if (!only->has_filename() && *only != "/") only = only->parent_path();
  }
  JournalRead read = read_journal(true, only ? &*only : nullptr);
  // Every ended entry is known to this process from here on: the live names its sweeps ask for,
  // and the sweeps of other folders, pass over it (settled ones go from that list as they go).
  for (const auto& entry : read.ended) note_unsettled(entry);
  for (const auto& entry : read.not_understood) note_unsettled(entry);
  const bool outer = !proof_cache.on;
  proof_cache.on = true;
  const auto now = std::chrono::system_clock::now();
  const auto too_old = [&now](const struct timespec& written) {
    return now - std::chrono::system_clock::time_point(
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::seconds(written.tv_sec))) >
           kForgetAfter;
  };
  int settled = 0;
  Notes notes;
  std::vector<fs::path> forgotten, dropped, kept;
  // An entry no program reads goes now; one of a newer version's, or damaged, after the time
  // any entry is kept. Neither is acted on: nothing it may name is touched.
  for (const auto& entry : read.not_understood) {
    const fs::path path = *journal_folder() / entry.file;
    if (entry.cut || too_old(entry.written)) {
      (entry.cut ? dropped : forgotten).push_back(path);
      forget_entry(entry);
    } else {
      kept.push_back(path);
    }
  }
  std::map<fs::path, OpenFolder> folders;
  for (const auto& entry : read.ended) {
    const JournalRecord& r = entry.record;
    if (only && r.folder != *only) continue;
    if (entering) entering(r.folder);
    auto [at, fresh] = folders.try_emplace(r.folder);
    if (fresh) {
      at->second.fd.reset(::open(r.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (at->second.fd) at->second.fs_type = fs_type_of(at->second.fd.get());
    }
    if (settle_entry(r, entry.written, read.live_names, at->second, notes)) {
      forget_entry(entry);
      ++settled;
      continue;
    }
    if (too_old(entry.written)) {
      forgotten.push_back(what_it_named(r));
      forget_entry(entry);
    }
  }
  if (outer) {
    proof_cache.on = false;
    proof_cache.by_device.clear();
  }
  // One line for all that is left, however many entries: what stays is said at a start, not at
  // each sweep; what goes, whenever it goes.
  const auto some = [](const std::vector<fs::path>& paths) {
    return paths.size() == 1 ? quoted(paths.front())
                             : fmt::format("{} and {} more", quoted(paths.front()),
                                           paths.size() - 1);
  };
  std::vector<std::string> said;
  if (!dropped.empty()) {
    said.push_back(fmt::format("dropped the journal {} {}: empty or cut short, {} can never be "
                               "settled — nothing {} named was touched",
                               dropped.size() == 1 ? "entry" : "entries", some(dropped),
                               dropped.size() == 1 ? "it" : "they",
                               dropped.size() == 1 ? "it" : "they"));
  }
  if (!forgotten.empty()) {
    said.push_back(fmt::format(
        "forgot {} cut short more than {} days ago: {} could not be settled — left as is",
        forgotten.size() == 1 ? "a step" : fmt::format("{} steps", forgotten.size()),
        std::chrono::duration_cast<std::chrono::hours>(kForgetAfter).count() / 24,
        some(forgotten)));
  }
  if (!only && !kept.empty()) {
    said.push_back(fmt::format("the journal {} {} {} not understood (a newer version's, or "
                               "damaged) — left as is",
                               kept.size() == 1 ? "entry" : "entries", some(kept),
                               kept.size() == 1 ? "is" : "are"));
  }
  if (!only && !notes.unproven.empty()) {
    said.push_back(fmt::format("{} cannot be proven left by this program — left as is for now",
                               some(notes.unproven)));
  }
  if (!said.empty()) {
    const std::string line = fmt::format("{}", fmt::join(said, "; "));
    if (dropped.empty() && forgotten.empty() && kept.empty()) {
      settle_logger()->info("{}", line);
    } else {
      settle_logger()->warn("{}", line);
    }
  }
  return settled;
}

}  // namespace common
