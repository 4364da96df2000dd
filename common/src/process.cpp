// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"

extern char** environ;

namespace common {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string os_error_words(int err) {
  if (err == kErrorFolderOpenToOthers) {
    return "others may write in it, and its file system ignores permission changes, so a folder "
           "of the program's own there could be taken over";
  }
  if (err == kErrorFolderNotShownOurs) {
    return "its file system shows the program's new folders as another user's, so none of them "
           "can be proven the program's own";
  }
  if (err == kErrorFolderTakenOver) {
    return "another user's folder took the place of the folder the program made there";
  }
  std::array<char, 256> buf{};
  // GNU strerror_r returns the message (maybe a static string, not buf).
  return ::strerror_r(err, buf.data(), buf.size());
}

std::string os_error_text(int err) {
  const bool ours = err == kErrorFolderOpenToOthers || err == kErrorFolderNotShownOurs ||
                    err == kErrorFolderTakenOver;
  return ours ? os_error_words(err)
              : os_error_words(err) + " (os error " + std::to_string(err) + ")";
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ExitStatus ExitStatus::from_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return {Kind::Exited, WEXITSTATUS(wait_status)};
  if (WIFSIGNALED(wait_status)) return {Kind::Signaled, WTERMSIG(wait_status)};
  return {Kind::Other, 0};
}

std::string ExitStatus::describe() const {
  switch (kind) {
    case Kind::Exited:
      return "exit status " + std::to_string(number);
    case Kind::Signaled:
      return "signal " + std::to_string(number);
    case Kind::Other:
      break;
  }
  return "unknown status";
}

// ---- The children of the process ----

namespace {

// Both ends of a pipe that only this process holds, each of them set, by the child before its
// program runs, to send SIGKILL to the child's process group when its other end goes: when this
// process ends, however it ends (killed, by the OOM killer, in a crash), the kernel closes its
// descriptors one after the other, and the end left open signals the whole group in one step. A
// child that starts while this process ends holds copies until its exec, so the last one goes
// after they were set. The signal reaches only the group the child led (the kernel holds that
// group's own identity, not its number), and the pipe never carries a byte: nothing else fires
// it. Unset before its ends close, once the child has been collected.
class GroupTie {
 public:
  GroupTie() = default;
  GroupTie(UniqueFd a, UniqueFd b) : ends_{std::move(a), std::move(b)} {}
  GroupTie(GroupTie&&) noexcept = default;
  GroupTie& operator=(GroupTie&& other) noexcept {
    if (this != &other) {
      reset();
      ends_ = std::move(other.ends_);
    }
    return *this;
  }
  ~GroupTie() { reset(); }

  int end(std::size_t i) const { return ends_[i].get(); }
  void reset() {
    for (const UniqueFd& fd : ends_) {
      if (fd) (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_ASYNC);
    }
    for (UniqueFd& fd : ends_) fd.reset();
  }

 private:
  std::array<UniqueFd, 2> ends_;
};

// Every child started here and not yet collected, so that an exit of the process can end and
// collect the children its threads still own. A child is collected only under the lock, and its
// entry goes with its collection: a pid in the table is never one the kernel may have given to
// another process, and signalling it cannot reach a stranger.
struct ChildTable {
  struct Entry {
    std::optional<ExitStatus> ended;  // collected by end_all_children; kept for the owner
    GroupTie tie;                     // with tie_children_to_this_process, until collected
  };
  std::mutex mu;
  std::map<pid_t, Entry> live;  // mu
  bool closed = false;          // mu: end_all_children ran; no child starts any more
};

ChildTable& child_table() {
  // Never destroyed: threads may still look at their children while the process exits.
  static auto* table = new ChildTable;
  return *table;
}

// The same children once more, for kill_all_children_now, which must not wait for the table's
// lock (a thread may hold it in a start or a collection that does not return): a pid per slot,
// negated (each child leads its group, which is signalled), 0 when free. Written under the lock
// only. A child enters as it starts and leaves before it is collected; a collection then checks
// `g_killing`, and a start checks it after the child entered. Those orders, against
// kill_all_children_now's (the flag first, then the slots), mean that a pid it reads was not
// collected before its signal, and that no child starts unseen.
constexpr std::size_t kMirrorSlots = 1024;
std::array<std::atomic<pid_t>, kMirrorSlots> g_mirror{};
std::atomic<bool> g_killing{false};
// adopt_orphans ran: this process is the subreaper of what its children start.
std::atomic<bool> g_adopting{false};
// tie_children_to_this_process ran: each child's group ends with this process (GroupTie).
std::atomic<bool> g_tying{false};
// How long end_all_children waits for the children it killed to end.
constexpr auto kCollectBound = std::chrono::seconds(5);
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void mirror_add(pid_t pid) {
  for (auto& slot : g_mirror) {
    if (slot.load(std::memory_order_relaxed) == 0) {
      slot.store(-pid);
      return;
    }
  }
  // Full: more children at once than any run starts; the last way out misses this one.
}

void mirror_remove(pid_t pid) {
  for (auto& slot : g_mirror) {
    if (const pid_t v = slot.load(std::memory_order_relaxed); v == pid || v == -pid) {
      slot.store(0);
      return;
    }
  }
}

void end_adopted_locked(const ChildTable& table, pid_t collected = 0);

// Collects `pid`, whose exit has been seen, and what came back from its family (adopt_orphans).
// Once kill_all_children_now has begun, nothing is collected: the process ends that instant, and
// its children's zombies with it.
void reap_locked(pid_t pid) {
  mirror_remove(pid);
  if (g_killing.load()) return;
  if (const auto it = child_table().live.find(pid); it != child_table().live.end()) {
    it->second.tie.reset();
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
  }
  end_adopted_locked(child_table(), pid);
}

ExitStatus exit_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return {ExitStatus::Kind::Exited, info.si_status};
    case CLD_KILLED:
    case CLD_DUMPED:
      return {ExitStatus::Kind::Signaled, info.si_status};
    default:
      return {ExitStatus::Kind::Other, 0};
  }
}

// Waits for the exit of `pid` without collecting it; nothing when it cannot be waited for.
std::optional<ExitStatus> await_exit(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
      return exit_status_of(info);
    }
    if (errno != EINTR) return std::nullopt;
  }
}

// What /proc shows of a process now: its state, its parent and its process group; none when it
// has gone (or /proc cannot be read).
struct StatFields {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

std::optional<StatFields> stat_fields(const std::string& proc_dir) {
  std::ifstream in(proc_dir + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  StatFields f;
  if (!(rest >> f.state >> f.ppid >> f.pgrp)) return std::nullopt;
  return f;
}

std::optional<StatFields> stat_fields(pid_t pid) {
  return stat_fields("/proc/" + std::to_string(pid));
}

bool ended_state(char state) { return state == 'Z' || state == 'X'; }

// The processes of the process group `group` that have not ended, its leader aside, as /proc
// shows them now; none when /proc cannot be read (`readable` then says so).
std::vector<pid_t> members_of(pid_t group, bool& readable) {
  std::vector<pid_t> out;
  readable = true;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) {
    readable = false;
    return out;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      readable = false;
      return out;
    }
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto f = stat_fields(it->path().string());
    if (!f || f->pgrp != group || ended_state(f->state)) continue;  // ended meanwhile, or another's
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid != group) out.push_back(pid);
  }
  return out;
}

// Whether a running process other than the leader belongs to the process group `group`. The
// zombies of members do not count: they keep the number taken but receive nothing. When /proc
// cannot be read, the answer is yes (the leader then stays held).
bool group_has_other_member(pid_t group) {
  bool readable = true;
  const bool any = !members_of(group, readable).empty();
  return any || !readable;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

bool pidfd_signal(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U) == 0;
}

// The children of every thread of `pid`, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// Whether every user id of `pid` (real, effective, saved, file system) is this process's own: a
// set-user-ID program among the descendants is another user's and is never signalled.
bool runs_as_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const uid_t ours = ::getuid();
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    int count = 0;
    for (uid_t id = 0; ids >> id; ++count) {
      if (id != ours) return false;
    }
    return count == 4;
  }
  return false;
}

// More than any child of ours starts: a bound on a walk that a fork loop could keep busy.
constexpr std::size_t kMaxDescendants = 4096;

// A process found below one of ours, and a handle to it taken while it was that one's child:
// signalled through the handle, a number given again meanwhile reaches no stranger.
struct Found {
  pid_t pid;
  UniqueFd handle;
};

// Adds the children of `parent` that run in no process group `skip` (none: any group) and are not
// in `seen` to `out` (and `seen`).
void add_children(pid_t parent, std::optional<pid_t> skip, std::set<pid_t>& seen,
                  std::vector<Found>& out) {
  for (const pid_t child : children_of(parent)) {
    if (seen.contains(child) || seen.size() >= kMaxDescendants) continue;
    UniqueFd handle(open_pidfd(child));
    if (!handle) continue;  // ended and collected meanwhile
    // Still the same process (the handle holds it) and still the child of that one.
    const auto f = stat_fields(child);
    if (!f || f->ppid != parent || (skip && f->pgrp == *skip) || ended_state(f->state) ||
        !pidfd_signal(handle.get(), 0)) {
      continue;
    }
    seen.insert(child);
    out.push_back({child, std::move(handle)});
  }
}

// Ends `root` and everything below it, without ever stopping one: each process is killed, and
// its children are read before and after (a fork of its own completes before the kill, and is
// listed then, or fails; one that dies at once has handed its children to a subreaper by the
// second look, but they were listed at the first). Another user's process (a set-user-ID program)
// is left running, but what it started that is ours ends; what it starts after the look is its
// own. Which user a process is, in an exec under way as it is signalled, the kernel decides: our
// signal reaches a set-user-ID program our user started.
// Whether the orphans of a child's family come back to this process: it adopts them, or it is a
// subreaper for any other reason.
bool orphans_come_back() {
  if (g_adopting.load()) return true;
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on) == 0 && on != 0;
}

void end_tree(Found root) {
  std::vector<Found> next;
  std::set<pid_t> seen{root.pid};
  next.push_back(std::move(root));
  while (!next.empty()) {
    const Found at = std::move(next.back());
    next.pop_back();
    add_children(at.pid, std::nullopt, seen, next);
    if (runs_as_us(at.pid)) (void)pidfd_signal(at.handle.get(), SIGKILL);
    add_children(at.pid, std::nullopt, seen, next);
  }
}

// What is below the leader `group` as the lists of children show it: the processes of its group
// (`members`) and those that left the group below them (`left`); where orphans come back to this
// process, the group's orphans among them too. Those already `seen` are not added again, but
// the members' children are looked at afresh.
void look_below(pid_t group, const ChildTable& table, std::set<pid_t>& seen,
                std::vector<Found>& members, std::vector<Found>& left) {
  std::vector<pid_t> parents{group};
  for (const Found& m : members) parents.push_back(m.pid);
  if (orphans_come_back()) {
    for (const pid_t pid : children_of(::getpid())) {
      if (seen.contains(pid) || table.live.contains(pid)) continue;
      UniqueFd handle(open_pidfd(pid));
      const auto f = stat_fields(pid);
      // A child of ours until collected: its number is not another's meanwhile.
      if (!handle || !f || f->pgrp != group || ended_state(f->state)) continue;
      seen.insert(pid);
      members.push_back({pid, std::move(handle)});
      parents.push_back(pid);
    }
  }
  for (std::size_t i = 0; i < parents.size() && seen.size() < kMaxDescendants; ++i) {
    std::vector<Found> found;
    add_children(parents[i], std::nullopt, seen, found);
    for (Found& f : found) {
      const auto fields = stat_fields(f.pid);
      if (fields && fields->pgrp == group) {
        parents.push_back(f.pid);
        members.push_back(std::move(f));
      } else {
        left.push_back(std::move(f));
      }
    }
  }
}

// Ends the process group `group`, whose leader is a child of ours not yet collected (its number
// is then the group's for sure), with what its members started that left it. A group of our
// user's processes dies in one signal: no fork can outrun it, and nothing is ever left half
// ended. A group holding another user's program (a set-user-ID one our user started, which a
// signal to the group would reach) is ended member by member instead, ours only: where the
// lists of children show it as such. What left the group (a daemon in a session of its own) is
// found below the members, before the signal and after it (killed, they fork no more), or comes
// back to this process once its parent has ended (adopt_orphans).
void end_group(pid_t group, const ChildTable& table) {
  std::set<pid_t> seen{group};
  std::vector<Found> members, left;
  look_below(group, table, seen, members, left);
  const auto leader = stat_fields(group);
  bool others = leader && !ended_state(leader->state) && !runs_as_us(group);
  for (const Found& m : members) others = others || !runs_as_us(m.pid);
  if (!others) {
    ::kill(-group, SIGKILL);
  } else {
    // Each round kills the members of ours not killed yet; one that a member started before it
    // was killed is in the next round's look.
    if (leader && !ended_state(leader->state) && runs_as_us(group)) ::kill(group, SIGKILL);
    std::size_t killed = 0;
    for (int round = 0; round < 8 && killed < members.size(); ++round) {
      for (; killed < members.size(); ++killed) {
        if (runs_as_us(members[killed].pid)) {
          (void)pidfd_signal(members[killed].handle.get(), SIGKILL);
        }
      }
      look_below(group, table, seen, members, left);
    }
  }
  // Killed, the members fork no more: what they started since the first look.
  look_below(group, table, seen, members, left);
  for (Found& f : left) end_tree(std::move(f));
}

// Processes that came back to this process as orphans (adopt_orphans): those that are no child
// it started, which run in no group of a child of its that is still there (`collected` has just
// been collected), are ended, with what they started; those that have ended are collected.
// Under the table's lock: a child that is starting or being collected is never taken for one.
void end_adopted_locked(const ChildTable& table, pid_t collected) {
  if (!g_adopting.load() || g_killing.load()) return;
  for (const pid_t pid : children_of(::getpid())) {
    if (table.live.contains(pid)) continue;
    // A child of ours until collected here: its number is not another's meanwhile.
    UniqueFd handle(open_pidfd(pid));
    const auto f = stat_fields(pid);
    if (!handle || !f) continue;
    const auto family = table.live.find(f->pgrp);
    const bool in_a_family =
        family != table.live.end() && !family->second.ended && f->pgrp != collected;
    if (!in_a_family && !ended_state(f->state)) end_tree({pid, std::move(handle)});
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 &&
           errno == EINTR) {
    }
  }
}

}  // namespace

bool all_children_ended() noexcept {
  ChildTable& table = child_table();
  std::lock_guard lock(table.mu);
  return table.closed;
}

void end_all_children() noexcept {
  ChildTable& table = child_table();
  std::lock_guard lock(table.mu);
  table.closed = true;
  // All at once, then collected: they end together rather than one after another.
  for (const auto& [pid, entry] : table.live) {
    if (!entry.ended) end_group(pid, table);
  }
  end_adopted_locked(table);
  // A killed child stuck in the kernel (a request to a mount that stopped answering) ends only
  // once it is answered: the way out does not wait for it, its owner's wait goes on.
  const auto deadline = std::chrono::steady_clock::now() + kCollectBound;
  for (;;) {
    bool waiting = false;
    for (auto& [pid, entry] : table.live) {
      if (entry.ended) continue;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) {
          waiting = true;
          continue;
        }
        entry.ended = ExitStatus{};  // collected elsewhere: nothing is left of it
        mirror_remove(pid);
        continue;
      }
      if (info.si_pid == 0) {
        waiting = true;
        continue;
      }
      reap_locked(pid);
      entry.ended = exit_status_of(info);
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(2000);
  }
  end_adopted_locked(table);
}

void adopt_orphans() noexcept {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) g_adopting.store(true);
}

void tie_children_to_this_process() noexcept { g_tying.store(true); }

void kill_all_children_now() noexcept {
  g_killing.store(true);
  for (const auto& slot : g_mirror) {
    if (const pid_t v = slot.load(); v != 0) ::kill(v, SIGKILL);
  }
}

namespace detail {

std::unique_lock<std::mutex> hold_children_table_for_testing() {
  return std::unique_lock(child_table().mu);
}

}  // namespace detail

// ---- Command ----

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::args(std::initializer_list<std::string_view> list) {
  for (auto a : list) args_.emplace_back(a);
  return *this;
}

Command& Command::args(const std::vector<std::string>& list) {
  args_.insert(args_.end(), list.begin(), list.end());
  return *this;
}

Command& Command::set_stdin(Stdio s) {
  stdin_ = s;
  return *this;
}

Command& Command::set_stdout(Stdio s) {
  stdout_ = s;
  return *this;
}

Command& Command::set_stderr(Stdio s) {
  stderr_ = s;
  return *this;
}

Command& Command::env(std::string key, std::string value) {
  env_changes_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string key) {
  env_changes_.emplace_back(std::move(key), std::nullopt);
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  dir_ = std::move(dir);
  return *this;
}

Command& Command::own_process_group() {
  hold_group_ = true;
  return *this;
}

Command& Command::pass_folder_of(const std::filesystem::path& path) {
  constexpr std::string_view kHead = "/proc/self/fd/";
  const std::string_view text = path.native();
  if (!text.starts_with(kHead)) return *this;
  int fd = -1;
  const char* digits = text.data() + kHead.size();
  const auto [end, ec] = std::from_chars(digits, text.data() + text.size(), fd);
  if (ec == std::errc() && end != digits && (end == text.data() + text.size() || *end == '/')) {
    pass_fd(fd);
  }
  return *this;
}

Command& Command::pass_fd(int fd) {
  if (fd > 2 && std::ranges::find(passed_, fd) == passed_.end()) {
    passed_.insert(std::ranges::upper_bound(passed_, fd), fd);
  }
  return *this;
}

Command& Command::block_signals(std::span<const int> signals) {
  blocked_.assign(signals.begin(), signals.end());
  return *this;
}

namespace {

// What a child does between its start and its program's, all of it prepared before: until its
// exec it shares this process's memory and stack (vfork), so it allocates nothing, takes no lock
// and calls only what is safe in a signal handler.
struct StartPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Per standard stream: /dev/null opened with these flags, or the descriptor put in its place
  // (-1 for both: inherited).
  std::array<int, 3> null_flags{-1, -1, -1};
  std::array<int, 3> from{-1, -1, -1};
  const char* dir = nullptr;
  std::array<int, 2> tie{-1, -1};  // the ends of a GroupTie to set, or none
  int report = -1;                 // where a failure's errno is written (close-on-exec)
  sigset_t mask{};                 // blocked as the program starts
  const int* passed = nullptr;     // descriptors kept at their numbers, ascending
  std::size_t passed_count = 0;
  unsigned fd_limit = 0;  // no descriptor at or above it (where close_range is missing)
  // Written by the child where vfork shares memory: it ran, and how it failed.
  volatile bool* ran_here = nullptr;
  volatile int* failure = nullptr;
};

// Closes the descriptors from `first` to `last`, both included; where the kernel has no
// close_range, one by one up to `limit`.
bool close_from_to(unsigned first, unsigned last, unsigned limit) {
  if (::close_range(first, last, 0) == 0) return true;
  if (errno != ENOSYS) return false;
  for (unsigned fd = first; fd <= last && fd < limit; ++fd) (void)::close(static_cast<int>(fd));
  return true;
}

[[noreturn]] void fail_start(const StartPlan& plan, int err) {
  *plan.failure = err;
  (void)!::write(plan.report, &err, sizeof err);
  ::_exit(127);
}

// Puts `fd` at `target`, where it stays open across the exec.
bool put_at(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// The child's way from this process's copy to its program, in this order: default handling for
// every signal (with all of them still blocked, none runs a handler of ours here); a process
// group of its own; the group's tie, when asked for; its standard streams; its folder; no
// descriptor of ours above 2 but those passed (a library's socket opened without close-on-exec
// among them); only the signals it asked for blocked; the program.
// Out of line: its locals must not share slots with what the parent keeps in its own frame.
[[noreturn, gnu::noinline]] void start_program(const StartPlan& plan) {
  *plan.ran_here = true;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  if (::setpgid(0, 0) != 0) fail_start(plan, errno);
  for (const int end : plan.tie) {
    if (end < 0) continue;
    if (::fcntl(end, F_SETOWN, -::getpid()) != 0 || ::fcntl(end, F_SETSIG, SIGKILL) != 0 ||
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_ASYNC) != 0) {
      fail_start(plan, errno);
    }
  }
  for (int target = 0; target < 3; ++target) {
    const auto at = static_cast<std::size_t>(target);
    if (plan.null_flags[at] >= 0) {
      const int fd = ::open("/dev/null", plan.null_flags[at]);
      if (fd < 0) fail_start(plan, errno);
      if (fd != target && (::dup2(fd, target) != target || ::close(fd) != 0)) {
        fail_start(plan, errno);
      }
    } else if (plan.from[at] >= 0 && !put_at(plan.from[at], target)) {
      fail_start(plan, errno);
    }
  }
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) fail_start(plan, errno);
  // Marked rather than closed: the report's descriptor stays open until the exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Before Linux 5.11 (before 5.9 one by one): closed around the report's descriptor and the
    // passed ones.
    unsigned from = 3;
    const auto close_below = [&](int kept) {
      const auto k = static_cast<unsigned>(kept);
      if (k > from && !close_from_to(from, k - 1, plan.fd_limit)) fail_start(plan, errno);
      if (k + 1 > from) from = k + 1;
    };
    bool report_done = false;
    for (std::size_t i = 0; i < plan.passed_count; ++i) {
      if (!report_done && plan.report < plan.passed[i]) {
        close_below(plan.report);
        report_done = true;
      }
      close_below(plan.passed[i]);
    }
    if (!report_done) close_below(plan.report);
    if (!close_from_to(from, ~0U, plan.fd_limit)) fail_start(plan, errno);
  }
  for (std::size_t i = 0; i < plan.passed_count; ++i) {
    if (::fcntl(plan.passed[i], F_SETFD, 0) != 0) fail_start(plan, errno);
  }
  ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
  // The path was found before: a file that is no program fails here, never run by a shell.
  ::execve(plan.program, plan.argv, plan.envp);
  fail_start(plan, errno);
}

// Sets up one standard stream of the child in `plan`; `parent_end` receives our end of a pipe,
// `child_end` the child's, which this process closes once the child has started. An errno value
// on failure.
int wire_stream(const Stdio& s, int target, StartPlan& plan, UniqueFd& child_end,
                UniqueFd& parent_end) {
  const auto at = static_cast<std::size_t>(target);
  switch (s.kind) {
    case Stdio::Kind::Inherit:
      return 0;
    case Stdio::Kind::Null:
      plan.null_flags[at] = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      return 0;
    case Stdio::Kind::Fd:
      plan.from[at] = s.fd;
      return 0;
    case Stdio::Kind::Pipe: {
      // O_CLOEXEC on both ends: a child started by another thread meanwhile must not keep our
      // pipe open (the reader would never see the end of the input). dup2 in the child clears it.
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      bool child_reads = target == STDIN_FILENO;
      child_end = child_reads ? std::move(read_end) : std::move(write_end);
      parent_end = child_reads ? std::move(write_end) : std::move(read_end);
      plan.from[at] = child_end.get();
      return 0;
    }
  }
  return 0;
}

// The variables set_env_for_this_process set.
struct OwnEnv {
  std::mutex mu;
  std::vector<std::string> names;  // mu
};

OwnEnv& own_env() {
  static auto* own = new OwnEnv;  // never destroyed: children may be started while main returns
  return *own;
}

bool has_own_env() {
  OwnEnv& own = own_env();
  std::lock_guard lock(own.mu);
  return !own.names.empty();
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  OwnEnv& own = own_env();
  std::lock_guard lock(own.mu);
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& [k, v] : changes) changed = changed || k == key;
    for (const auto& name : own.names) changed = changed || name == key;
    if (!changed) out.emplace_back(entry);
  }
  // The last change of a key wins.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < changes.size(); ++j)
      later = later || changes[j].first == changes[i].first;
    if (!later && changes[i].second) out.push_back(changes[i].first + "=" + *changes[i].second);
  }
  return out;
}

}  // namespace

void set_env_for_this_process(const std::string& name, const std::string& value) {
  OwnEnv& own = own_env();
  std::lock_guard lock(own.mu);
  bool known = false;
  for (const auto& n : own.names) known = known || n == name;
  if (!known) own.names.push_back(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

namespace {

// The file a program's name runs: the name itself when it holds a slash, else the first
// executable file of that name in PATH, as a shell finds it. An errno value when there is none.
std::expected<std::string, int> find_program(const std::string& name) {
  if (name.empty()) return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  int err = ENOENT;
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string_view dir = dirs.substr(at, end - at);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    at = end + 1;
  }
  return std::unexpected(err);
}

// Starts the child as `plan` says: its pid, or the errno value of the failure (a child that ran
// and failed collected). Under the table's lock: nothing else collects a child that is no entry.
std::expected<pid_t, int> start_child(StartPlan plan) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(fds[0]), report_write(fds[1]);
  volatile bool ran_here = false;
  volatile int failure = 0;
  plan.report = report_write.get();
  plan.ran_here = &ran_here;
  plan.failure = &failure;
  // No handler of ours may run in the child while it shares our memory: every signal stays
  // blocked there until it has set them all to default.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // This thread goes on once the child has run its program or failed.
  const pid_t pid = ::vfork();
  if (pid == 0) start_program(plan);
  const int vfork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_write.reset();
  if (pid < 0) return std::unexpected(vfork_error);
  int err = failure;
  if (!ran_here) {
    // A vfork that copied our memory (as a thread sanitizer makes it): the child tells on the
    // pipe, whose end it holds until its exec.
    int told = 0;
    ssize_t n = 0;
    while ((n = ::read(report_read.get(), &told, sizeof told)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof told)) err = told;
  }
  if (err != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return pid;
}

}  // namespace

Result<Child> Command::spawn() const {
  ignore_sigpipe();
  StartPlan plan;
  // The child starts with default signal handling and only what it asked for blocked, whatever
  // this process ignores (SIGPIPE) or a calling thread blocks.
  sigemptyset(&plan.mask);
  for (int sig : blocked_) sigaddset(&plan.mask, sig);
  // Beside its three standard streams the child keeps only the descriptors it was passed:
  // descriptors that libraries (or code of ours) opened without close-on-exec, sockets among
  // them, must not reach an `ffmpeg` or a server child.
  plan.passed = passed_.data();
  plan.passed_count = passed_.size();
  for (const int fd : passed_) {
    // Checked before this start opens descriptors of its own, one of which could take the number.
    if (::fcntl(fd, F_GETFD) < 0) return fail(os_error_text(errno));
  }
  struct rlimit files {};
  plan.fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 0x100000
                      ? static_cast<unsigned>(files.rlim_cur)
                      : 0x100000U;
  const auto found = find_program(program_);
  if (!found) return fail(os_error_text(found.error()));
  Child child;
  std::array<UniqueFd, 3> child_ends;
  const std::array<std::pair<const Stdio*, UniqueFd*>, 3> streams = {
      std::pair{&stdin_, &child.stdin_}, {&stdout_, &child.stdout_}, {&stderr_, &child.stderr_}};
  for (int target = 0; target < 3; ++target) {
    auto [stdio, parent_end] = streams[static_cast<std::size_t>(target)];
    if (int err = wire_stream(*stdio, target, plan, child_ends[static_cast<std::size_t>(target)],
                              *parent_end)) {
      return fail(os_error_text(err));
    }
  }
  if (dir_) plan.dir = dir_->c_str();
  GroupTie tie;
  if (g_tying.load()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    tie = GroupTie(UniqueFd(fds[0]), UniqueFd(fds[1]));
    plan.tie = {tie.end(0), tie.end(1)};
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  plan.program = found->c_str();
  plan.argv = argv.data();

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  plan.envp = environ;
  if (!env_changes_.empty() || has_own_env()) {
    env_strings = child_environment(env_changes_);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    plan.envp = envp.data();
  }

  pid_t pid = -1;
  {
    // Started and entered in the table at once: an end of the process meanwhile either sees
    // this child or keeps it from starting.
    ChildTable& table = child_table();
    std::lock_guard lock(table.mu);
    if (table.closed || g_killing.load()) {
      return fail("the program is ending: no process is started any more");
    }
    const auto started = start_child(plan);
    if (!started) return fail(os_error_text(started.error()));
    pid = *started;
    table.live.emplace(pid, ChildTable::Entry{.ended = std::nullopt, .tie = std::move(tie)});
    mirror_add(pid);
    // kill_all_children_now may have read the slots just before this child entered them.
    if (g_killing.load()) ::kill(-pid, SIGKILL);
  }
  child.pid_ = pid;
  child.gone_ = false;
  child.hold_group_ = hold_group_;
  return child;  // the child's pipe ends close here, in this process
}

// ---- Child ----

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      gone_(std::exchange(other.gone_, true)),
      hold_group_(std::exchange(other.hold_group_, false)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release_process();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    gone_ = std::exchange(other.gone_, true);
    hold_group_ = std::exchange(other.hold_group_, false);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { release_process(); }

void Child::release_process() {
  stdin_.reset();
  if (!gone_) kill_and_wait();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (gone_) return fail(os_error_text(ECHILD));
  ChildTable& table = child_table();
  std::lock_guard lock(table.mu);
  return look_locked();
}

Result<std::optional<ExitStatus>> Child::look_locked() {
  ChildTable& table = child_table();
  if (const auto it = table.live.find(pid_); it != table.live.end() && it->second.ended) {
    // end_all_children collected it.
    status_ = *it->second.ended;
    gone_ = true;
    table.live.erase(it);
    return status_;
  }
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::optional<ExitStatus>{};
      status_ = exit_status_of(info);
      if (hold_group_) {
        // Only looked at: collected, its number (its group's) could go to another group. What
        // left its group and came back here goes now: a daemon it left may hold its pipes.
        end_adopted_locked(table, pid_);
      } else {
        reap_locked(pid_);
        gone_ = true;
        table.live.erase(pid_);
      }
      return status_;
    }
    if (errno == EINTR) continue;
    const int e = errno;
    // ECHILD: someone else collected it; there is nothing left to kill or wait for.
    gone_ = true;
    mirror_remove(pid_);
    table.live.erase(pid_);
    return fail(os_error_text(e));
  }
}

void Child::collect_locked() {
  if (gone_) return;
  ChildTable& table = child_table();
  if (const auto it = table.live.find(pid_); it == table.live.end() || !it->second.ended) {
    (void)await_exit(pid_);
    reap_locked(pid_);
  }
  gone_ = true;
  table.live.erase(pid_);
}

Result<ExitStatus> Child::wait() {
  stdin_.reset();
  for (;;) {
    auto seen = try_wait();
    if (!seen) return std::unexpected(std::move(seen).error());
    if (*seen) return **seen;
    // Sleeps until the exit without collecting: only a look under the lock collects, so that
    // end_all_children never collects the same process meanwhile. ECHILD here means it did; the
    // next look finds what it kept.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }
}

void Child::kill() {
  // Never signal a collected process: its id may already belong to another one. A group's leader
  // is held uncollected after its exit, so the group's number is still its own: what it started
  // goes with it, also once it has ended.
  if (gone_ || (status_ && !hold_group_)) return;
  ChildTable& table = child_table();
  std::lock_guard lock(table.mu);
  if (const auto it = table.live.find(pid_); it != table.live.end() && !it->second.ended) {
    end_group(pid_, table);
  }
}

bool Child::signal(int signal) {
  if (gone_) return false;
  ChildTable& table = child_table();
  std::lock_guard lock(table.mu);
  const auto it = table.live.find(pid_);
  return it != table.live.end() && !it->second.ended && ::kill(pid_, signal) == 0;
}

void Child::kill_and_wait() {
  kill();
  (void)wait();
  // A group's leader held for signal_group goes too.
  ChildTable& table = child_table();
  std::lock_guard lock(table.mu);
  collect_locked();
}

bool Child::signal_group(int signal) {
  if (!hold_group_ || gone_) return false;
  ChildTable& table = child_table();
  std::lock_guard lock(table.mu);
  // The leader, running or ended and uncollected, keeps the group's number ours.
  if (auto seen = look_locked(); !seen || gone_) return false;
  if (!status_) return ::kill(-pid_, signal) == 0;
  if (group_has_other_member(pid_)) {
    (void)::kill(-pid_, signal);
    return true;
  }
  // Nothing of the group runs: its leader is collected and its number never used again.
  collect_locked();
  return false;
}

WaitOutcome Child::wait_polling(std::chrono::milliseconds period,
                                std::optional<std::chrono::milliseconds> limit,
                                const std::function<bool()>& keep_going) {
  // As wait() does: a child that reads its input to the end would otherwise never exit.
  stdin_.reset();
  const auto start = std::chrono::steady_clock::now();
  auto stop = [this](WaitOutcome::End end, std::string error = {}) {
    kill_and_wait();
    return WaitOutcome{end, std::nullopt, std::move(error)};
  };
  for (;;) {
    auto checked = try_wait();
    if (!checked) return stop(WaitOutcome::End::Failed, checked.error());
    if (*checked) return WaitOutcome{WaitOutcome::End::Exited, *checked, {}};
    if (limit && std::chrono::steady_clock::now() - start >= *limit) {
      return stop(WaitOutcome::End::TimedOut);
    }
    if (keep_going && !keep_going()) return stop(WaitOutcome::End::Canceled);
    std::this_thread::sleep_for(period);
  }
}

// ---- LineReader ----

LineReader& LineReader::operator=(LineReader&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void LineReader::join() {
  if (thread_.joinable()) thread_.join();
}

void LineReader::detach() {
  if (thread_.joinable()) thread_.detach();
}

LineReader LineReader::start(UniqueFd fd, OnLine on_line) {
  constexpr std::size_t kMaxLine = 64 * 1024;
  LineReader reader;
  reader.thread_ = std::thread([fd = std::move(fd),
                                on_line = std::move(on_line)]() mutable noexcept {
    try {
      std::string pending;
      std::array<char, 4096> buf{};
      for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
          on_line(std::string_view(pending).substr(from, nl - from));
        }
        pending.erase(0, from);
        // A child that never ends its line must not grow our memory without bound.
        while (pending.size() >= kMaxLine) {
          on_line(std::string_view(pending).substr(0, kMaxLine));
          pending.erase(0, kMaxLine);
        }
      }
      if (!pending.empty()) on_line(pending);
    } catch (const std::exception& e) {
      log::get("common::process")->error("line reader stopped: {}", e.what());
    } catch (...) {
      log::get("common::process")->error("line reader stopped");
    }
  });
  return reader;
}

}  // namespace common
