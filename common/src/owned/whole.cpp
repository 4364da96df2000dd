// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Whole copies: the second hidden name that says a copy is a finished film, how such a copy takes
// its name, and how a sweep finishes what a kill cut short.
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/utf8.hpp"
#include "owned/internal.hpp"

namespace common::detail {

namespace fs = std::filesystem;

namespace {

// The fields of a whole name before its target, each ended by a dash.
constexpr int kWholeFields = 7;
// A whole copy's time as shown later may be rounded (drives keep 10 ms or 2 s) or come from
// another clock than the one that read it first.
constexpr std::int64_t kWholeTimeSlack = 2;
// The empty file that holds a name: made this long after the second read just before at most
// (a slow drive), or rounded down to an even second.
constexpr std::int64_t kHeldBefore = 2;
constexpr std::int64_t kHeldAfter = 5;

bool hex16(std::string_view text) { return lowercase_hex(text, 16); }

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t v = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// `text` cut to at most `room` bytes, never within a UTF-8 sequence.
std::string_view cut_to(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text;
  text = text.substr(0, room);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) {
    text.remove_suffix(1);
  }
  if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.remove_suffix(1);
  return text;
}

// `target` cut so that `fixed` bytes and it fit one name of at most `limit` bytes: its stem loses
// whole characters from its end, its extension stays while it fits.
std::string fitting(std::string_view target, std::size_t fixed, std::size_t limit) {
  if (fixed + target.size() <= limit) return std::string(target);
  const std::size_t dot = target.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos || dot == 0 ? std::string_view() : target.substr(dot);
  const std::string_view stem = target.substr(0, target.size() - ext.size());
  const std::size_t room = limit > fixed ? limit - fixed : 0;
  if (ext.size() < room) return std::string(cut_to(stem, room - ext.size())) + std::string(ext);
  return std::string(cut_to(target, room));
}

std::string quoted(const fs::path& p) { return debug_quoted(p.string()); }

// "clip (2).mp4" for "clip.mp4" and 2.
std::string numbered(std::string_view target, int n) {
  const std::size_t dot = target.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", target, n);
  return fmt::format("{} ({}){}", target.substr(0, dot), n, target.substr(dot));
}

// Whether `st`, at the name a whole copy was for, is the empty file the program made there.
bool held_by_us(const struct stat& st, const WholeName& w, bool owners) {
  if (w.held == 0 || !S_ISREG(st.st_mode) || st.st_size != 0 || !owned_by_me(st, owners)) {
    return false;
  }
  if (same_file_time(st.st_mtim, {static_cast<time_t>(w.held), 0})) return true;
  // Cut before it was given its time: it shows when it was made, just after `before`.
  const std::int64_t made = st.st_mtim.tv_sec;
  return w.before > 0 && made >= w.before - kHeldBefore && made <= w.before + kHeldAfter;
}

}  // namespace

std::size_t name_max_of(int dir) {
  if (const auto& forced = name_max_for_testing()) return static_cast<std::size_t>(*forced);
  const long most = ::fpathconf(dir, _PC_NAME_MAX);
  return most > 0 ? static_cast<std::size_t>(most) : NAME_MAX;
}

std::string whole_name(std::string_view prefix, const WholeName& w, std::size_t limit) {
  const auto fixed_with = [&](std::string_view boot) {
    return fmt::format("{}{}{}-{}-{}-{}-{}-{}-{}-", prefix, kWholeTag, boot, w.random, w.size,
                       static_cast<std::int64_t>(w.time.tv_sec),
                       static_cast<std::int64_t>(w.time.tv_nsec), w.held, w.before);
  };
  std::string fixed = fixed_with(w.boot);
  // Where not even a byte of the name it is for would fit, the boot id gives way: the journal
  // still knows the copy where a sweep of a network folder asks for its boot.
  if (fixed.size() >= limit) fixed = fixed_with("");
  return fixed + fitting(w.target, fixed.size(), limit);
}

std::optional<WholeName> parse_whole_name(std::string_view rest) {
  if (!rest.starts_with(kWholeTag)) return std::nullopt;
  rest.remove_prefix(kWholeTag.size());
  std::string_view fields[kWholeFields];
  for (auto& field : fields) {
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    field = rest.substr(0, dash);
    rest.remove_prefix(dash + 1);
  }
  WholeName w;
  if (!(fields[0].empty() || lowercase_hex(fields[0], 32)) || !hex16(fields[1]) || rest.empty() ||
      rest == "." || rest == "..") {
    return std::nullopt;
  }
  w.boot = std::string(fields[0]);
  w.random = std::string(fields[1]);
  const auto size = number(fields[2]), sec = number(fields[3]), nsec = number(fields[4]),
             held = number(fields[5]), before = number(fields[6]);
  if (!size || !sec || !nsec || !held || !before || *nsec >= 1000000000) return std::nullopt;
  w.size = *size;
  w.time = {static_cast<time_t>(*sec), static_cast<long>(*nsec)};
  w.held = *held;
  w.before = *before;
  w.target = std::string(rest);
  return w;
}

std::optional<std::pair<std::string, std::string>> split_hidden_name(std::string_view name) {
  if (name.size() < 17 || name[name.size() - 17] != '-') return std::nullopt;
  const std::string_view random = name.substr(name.size() - 16);
  if (!hex16(random)) return std::nullopt;
  std::string_view head = name.substr(0, name.size() - 17);  // "{prefix}{pid}[-{boot}]"
  if (head.size() > 33 && head[head.size() - 33] == '-' &&
      lowercase_hex(head.substr(head.size() - 32), 32)) {
    head.remove_suffix(33);
  }
  std::size_t digits = 0;
  while (digits < head.size() && head[head.size() - 1 - digits] >= '0' &&
         head[head.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits == head.size()) return std::nullopt;
  return std::pair{std::string(head.substr(0, head.size() - digits)), std::string(random)};
}

bool still_whole(const struct stat& st, const WholeName& w) {
  if (!S_ISREG(st.st_mode) || st.st_size != w.size) return false;
  const std::int64_t d = static_cast<std::int64_t>(st.st_mtim.tv_sec) - w.time.tv_sec;
  return d >= -kWholeTimeSlack && d <= kWholeTimeSlack;
}

int place_copy_at(int dir, std::string_view prefix, std::string& name, WholeName& w,
                  const std::string& target, bool by_reservation) {
  if (!by_reservation && ::linkat(dir, name.c_str(), dir, target.c_str(), 0) == 0) {
    // The film has its name: a kill before the hidden one goes leaves a copy of two links,
    // which a sweep only unlinks.
    ::unlinkat(dir, name.c_str(), 0);
    return 0;
  }
  int err = by_reservation ? EPERM : errno;
  if (err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) {
    // A file system without hard links.
    if (!by_reservation) {
      if (::renameat2(dir, name.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
      err = errno;
      if (err != EINVAL) return err;
    }
    // Neither links nor a rename that never replaces (FUSE drives, exFAT's among them): the
    // name is held first by an empty file made exclusively. The copy's own name says so first,
    // with the time that file gets and the second just before it is made.
    WholeName held = w;
    held.held = distinctive_time().tv_sec;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    held.before = now.tv_sec;
    held.target = target;
    const std::string renamed = whole_name(prefix, held, name_max_of(dir));
    if (renamed != name) {
      if (::renameat(dir, name.c_str(), dir, renamed.c_str()) != 0) return errno;
      name = renamed;
      w = held;
    }
    if (const auto hook = after_reservation_record()) hook();
    struct stat made {};
    {
      // Closed before the rename: FUSE keeps a replaced open file under a hidden name.
      const UniqueFd fd(::openat(dir, target.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return errno;
      const struct timespec times[2] = {{static_cast<time_t>(held.held), 0},
                                        {static_cast<time_t>(held.held), 0}};
      (void)::futimens(fd.get(), times);
      if (::fstat(fd.get(), &made) != 0) made = {};
    }
    if (const auto hook = before_reserved_rename()) hook();
    if (::renameat(dir, name.c_str(), dir, target.c_str()) != 0) {
      err = errno;
      struct stat now_there {};
      if (made.st_ino != 0 && ::fstatat(dir, target.c_str(), &now_there, AT_SYMLINK_NOFOLLOW) == 0 &&
          matches(now_there, identity_of(made)) && now_there.st_size == 0) {
        ::unlinkat(dir, target.c_str(), 0);
      }
      return err;
    }
    return 0;
  }
  return err;
}

bool settle_whole_copy(int dir, const fs::path& folder, std::string_view prefix,
                       const std::string& name, const WholeName& w, bool owners) {
  const UniqueFd copy(
      ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!copy || ::fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !owned_by_me(st, owners) || !lock_if_unheld(copy.get())) {
    return false;  // not a file of ours, or its owner is still at work
  }
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !matches(named, identity_of(st))) {
    return false;
  }
  struct stat there {};
  const bool target_there =
      ::fstatat(dir, w.target.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
  const bool held = target_there && held_by_us(there, w, owners);
  if (!still_whole(st, w)) {
    // Changed since it was whole: not the film it was, and never given a name. The empty file
    // that held its name goes; nothing of anyone's is in it.
    if (held && ::unlinkat(dir, w.target.c_str(), 0) == 0) {
      logger()->info("removed the empty {}, left by a process that ended", quoted(folder / w.target));
    }
    logger()->warn("{} was changed after it was saved in full — left as is", quoted(folder / name));
    return false;
  }
  if (st.st_nlink > 1 && target_there && matches(there, identity_of(st))) {
    // A link gave the film its name before the kill: only the hidden name is left to go. A link
    // elsewhere (a snapshot of the folder) is no name of the film's.
    if (::unlinkat(dir, name.c_str(), 0) != 0) return false;
    logger()->info("removed {}, left by a process that ended", quoted(folder / name));
    return true;
  }
  if (held && ::renameat(dir, name.c_str(), dir, w.target.c_str()) == 0) {
    ::fsync(dir);  // the name survives a power loss
    logger()->info("finished saving {}, left half done by a process that ended",
                   quoted(folder / w.target));
    return true;
  }
  std::string at = name;
  WholeName now = w;
  int err = target_there ? EEXIST : place_copy_at(dir, prefix, at, now, w.target);
  std::string placed = w.target;
  for (int n = 2; err == EEXIST && n <= 999; ++n) {
    placed = numbered(w.target, n);
    struct stat taken {};
    if (::fstatat(dir, placed.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    err = place_copy_at(dir, prefix, at, now, placed);
  }
  if (err != 0) {
    logger()->warn("{} was saved in full but could not be given a name: {}", quoted(folder / at),
                   os_error_text(err));
    return false;
  }
  ::fsync(dir);
  if (placed == w.target) {
    logger()->info("finished saving {}, left half done by a process that ended",
                   quoted(folder / placed));
  } else {
    logger()->warn("{} was taken: the film saved in full for it, left by a process that ended, "
                   "is now {}",
                   quoted(folder / w.target), quoted(folder / placed));
  }
  return true;
}

}  // namespace common::detail
