// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Child processes started from an argument list (never through a shell), with pipes that no
// other child inherits, waits that poll so a cancel is seen, and a kill plus wait on every path:
// a `Child` that is dropped while its process may still run kills it and collects it, with what
// it started. Every child leads a process group of its own, made before it runs, so that its
// whole family ends in one signal. Every child is also known to the process as a whole, so that
// an exit can end and collect the children that threads still own (end_all_children).
//
//   common::Command cmd("ffmpeg");
//   cmd.args({"-v", "error", "-i", "-", out}).set_stdin(common::Stdio::pipe())
//       .set_stderr(common::Stdio::pipe());
//   PLOVIK_ASSIGN_OR_RETURN(common::Child child, cmd.spawn());
//   auto lines = common::LineReader::start(child.take_stderr(), on_line);
//   PLOVIK_RETURN_IF_ERROR(common::write_all(child.stdin_fd(), bytes));
//   child.close_stdin();
//   auto end = child.wait_polling(std::chrono::milliseconds(5), std::nullopt, keep_going);
//
// A `Child` belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace common {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An error of this program's own beside the errno values, which os_error_text words too: a folder
// of the program's own cannot be kept private there, as its file system ignores permission changes
// and others may write in it (common::OwnedDir::make).
inline constexpr int kErrorFolderOpenToOthers = 0x10000;
// The other errors of OwnedDir::make: a new folder showed another user as its owner each time (a
// network folder that maps every user to one, as NFS with all_squash or sshfs without idmap), and
// another user's folder took the place of a new one.
inline constexpr int kErrorFolderNotShownOurs = 0x10001;
inline constexpr int kErrorFolderTakenOver = 0x10002;

// "No such file or directory (os error 2)": the system's words for an errno value and its number.
std::string os_error_text(int err);
// The words of os_error_text alone, without the number: "No such file or directory".
std::string os_error_words(int err);

// Writes every byte (partial writes continue, interrupted writes are retried). The error is the
// os_error_text of the failing write; a closed reader gives EPIPE because SIGPIPE is ignored
// once any child has been started.
Status write_all(int fd, std::string_view bytes);

// Ignores SIGPIPE for the whole process (idempotent). Command::spawn calls it.
void ignore_sigpipe();

// Sets `name` in this process's environment for this process alone (a library it loads reads
// it there): a child started by Command does not get it unless its command sets it itself. Only
// for a variable the user did not set, whose value is the children's as much as ours. Like
// setenv: call it before other threads read the environment, or to swap the value of a variable
// set so before.
void set_env_for_this_process(const std::string& name, const std::string& value);

// How a child ended.
struct ExitStatus {
  enum class Kind : std::uint8_t { Exited, Signaled, Other };
  Kind kind = Kind::Other;
  int number = 0;  // the exit code or the signal number

  static ExitStatus from_wait_status(int wait_status);
  bool success() const { return kind == Kind::Exited && number == 0; }
  // "exit status 1", "signal 9", "unknown status".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// Where one standard stream of a child goes.
struct Stdio {
  enum class Kind : std::uint8_t { Inherit, Null, Pipe, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // with Fd: a descriptor of the caller, borrowed for the start only

  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio null() { return {Kind::Null, -1}; }
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio borrow_fd(int fd) { return {Kind::Fd, fd}; }
};

class Child;

// A program and its arguments, with the standard streams and environment of the child. The
// streams are inherited unless set. The program is looked up in PATH when it has no slash. The
// child holds no descriptor of ours above 2 but those handed to it with pass_fd: only its
// standard streams (and the pipes wired to them) cross, whether or not the other descriptors were
// opened close-on-exec. It leads a process group of its own (a terminal's signals no longer reach
// it; what it starts is signalled with it, Child::signal_group, and ends with it, Child::kill).
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a);
  Command& args(std::initializer_list<std::string_view> list);
  Command& args(const std::vector<std::string>& list);
  Command& set_stdin(Stdio s);
  Command& set_stdout(Stdio s);
  Command& set_stderr(Stdio s);
  // Sets (or replaces) one variable in the child's environment, which is otherwise ours less
  // what set_env_for_this_process set.
  Command& env(std::string key, std::string value);
  Command& env_remove(std::string key);
  Command& current_dir(std::filesystem::path dir);
  // The child's group is signalled after the child's own exit too: the child is then held
  // uncollected, its number still its group's, until nothing of its group runs
  // (Child::signal_group), or until it is dropped, which kills what is left of the group.
  Command& own_process_group();
  // The child holds our descriptor `fd` (above 2) at the same number, so that a path
  // "/proc/self/fd/{fd}/name" reaches the same folder in the child as here, whatever becomes of
  // the folder's name meanwhile. Borrowed for the start only.
  Command& pass_fd(int fd);
  // pass_fd for the folder a path names through "/proc/self/fd/{fd}/..." (as
  // OwnedDir::through_fd gives it); any other path hands nothing.
  Command& pass_folder_of(const std::filesystem::path& path);
  // The child starts with `signals` blocked (else with none blocked), so that none of them
  // reaches it before it has set how it takes them.
  Command& block_signals(std::span<const int> signals);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }

  // Starts the child. The error is the os_error_text of the failure (a missing program gives
  // "No such file or directory (os error 2)").
  Result<Child> spawn() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  Stdio stdin_, stdout_, stderr_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
  std::optional<std::filesystem::path> dir_;
  bool hold_group_ = false;
  std::vector<int> passed_;  // ascending
  std::vector<int> blocked_;
};

// How a polled wait ended. On every end other than Exited the child has been killed and
// collected; its exit was not seen.
struct WaitOutcome {
  enum class End : std::uint8_t { Exited, Canceled, TimedOut, Failed };
  End end = End::Failed;
  std::optional<ExitStatus> status;  // with Exited
  std::string error;                 // with Failed: why the exit could not be checked
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and collects the process with its group unless its exit has been seen (a child started
  // with own_process_group() held after its exit: kills what is left of its group, then collects
  // it).
  ~Child();

  pid_t id() const { return pid_; }

  // The parent's ends of the pipes asked for with Stdio::pipe() (-1 when none or taken).
  int stdin_fd() const { return stdin_.get(); }
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  void close_stdin() { stdin_.reset(); }

  // The exit status when the process has ended, nothing while it runs. Once seen, the status is
  // kept and returned again. Fails only when the process cannot be waited for (then nothing is
  // left to kill).
  Result<std::optional<ExitStatus>> try_wait();
  // Closes our end of its standard input, then waits without a limit.
  Result<ExitStatus> wait();
  // Sends SIGKILL, unless the child's exit has been seen, to its whole group in one signal (also
  // after the exit of a child started with own_process_group(), while it is held: see
  // signal_group), and to what the group's members
  // started that left the group (a daemon in a session of its own), each of those killed before
  // its children are read. No process is ever stopped on the way, so nothing is left stopped
  // whatever ends the caller meanwhile. Another user's program (a set-user-ID one our user
  // started, which a signal to the group would reach) is not signalled where it is another's when
  // the group is looked at: such a group is ended member by member, ours only. Errors are
  // ignored: the processes may be gone.
  void kill();
  // Sends `signal` to the process alone (not its group) unless it has been collected; whether it
  // was sent.
  bool signal(int signal);
  // kill() then wait(); the status is dropped.
  void kill_and_wait();

  // For a child started with own_process_group(): sends `signal` to every process of its group,
  // the child's own exit notwithstanding (what it started may outlive it). Whether a process of
  // the group other than the ended child was still there to receive it; false for any other
  // child. Such a child is not collected when its exit is seen, only once this finds nothing of
  // its group left (or by kill_and_wait and the drop): until then its number stays the group's,
  // so that the signal can never reach a stranger's group that was given the number again; after
  // that the group is never signalled again.
  bool signal_group(int signal);

  // Closes our end of its standard input (as wait() does), then checks the exit every
  // `period`. Before each sleep, `keep_going` (when given) is asked whether
  // to go on, and the optional `limit` (from the call) is checked; a `false` answer, the limit or
  // a failed check kills and collects the child.
  WaitOutcome wait_polling(std::chrono::milliseconds period,
                           std::optional<std::chrono::milliseconds> limit,
                           const std::function<bool()>& keep_going = {});

 private:
  friend class Command;
  Child() = default;
  void release_process();
  // Under the lock of the process's table of children.
  Result<std::optional<ExitStatus>> look_locked();
  void collect_locked();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  bool gone_ = true;  // collected, or nothing to wait for (a held leader: after its group)
  bool hold_group_ = false;
  UniqueFd stdin_, stdout_, stderr_;
};

// Ends every child started here that has not been collected (SIGKILL, with its group and what
// left it, as Child::kill does)
// and collects those that end within a few seconds (one stuck in the kernel, on a mount that
// stopped answering, ends only when answered: the way out does not wait for it); from then on
// Command::spawn starts no more ("the program is ending"). For the exits of a program whose
// threads may still own children: those threads see their children end (signal 9) and start no
// others. Safe from any thread; never from a signal handler.
void end_all_children() noexcept;

// Makes this process the subreaper of what its children start (PR_SET_CHILD_SUBREAPER): a
// descendant whose parent ended comes back to it as a child, a daemon that left its family's
// process group among them. Such a process is ended, with what it started, whenever the exit of
// a child started here is seen or a child is ended, unless it runs in the group of a child that
// still runs; once ended it is collected there too. Call once, in main, before any child
// starts; only in a program that collects no child by other means.
void adopt_orphans() noexcept;

// Has every child started here from then on end with this process, however this process ends
// (killed, by the OOM killer, in a crash): the kernel then sends SIGKILL to the child's whole
// process group in one step, whichever thread started it. What left the group (a daemon in a
// session of its own) is not reached. Call once, in main, before any child starts.
void tie_children_to_this_process() noexcept;

// Whether end_all_children has run: what a child said since may be only that it was ended.
bool all_children_ended() noexcept;

// The last way out of a process that must end whatever its threads and children do: sends
// SIGKILL to every child started here and not collected, with its group,
// without collecting any and without waiting for the lock under which children start and are
// collected (a thread may hold it in a start or a collection that does not return). From then on
// no child starts and none is collected; the caller ends the process right after (_exit). Safe
// from any thread, also from a signal handler.
void kill_all_children_now() noexcept;

namespace detail {
// Tests: holds the lock of the table of children, as a thread stuck in a start or a collection
// would, until the returned lock goes.
std::unique_lock<std::mutex> hold_children_table_for_testing();
}  // namespace detail

// Reads a descriptor to its end on a thread of its own and calls `on_line` there for every line
// (split at '\n', which is not passed; a line longer than 64 KiB is passed in pieces). The
// descriptor is closed when the input ends. An exception from `on_line` is logged and ends the
// reading.
class LineReader {
 public:
  using OnLine = std::function<void(std::string_view line)>;

  LineReader() = default;
  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&& other) noexcept;
  ~LineReader() { join(); }

  static LineReader start(UniqueFd fd, OnLine on_line);
  bool running() const { return thread_.joinable(); }
  // Waits for the end of the input (the writer closed it or died).
  void join();
  // Lets the thread finish on its own (it owns the descriptor and the callback).
  void detach();

 private:
  std::thread thread_;
};

}  // namespace common
