// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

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

std::string os_error_text(int err) {
  std::array<char, 256> buf{};
  // GNU strerror_r returns the message (maybe a static string, not buf).
  const char* text = ::strerror_r(err, buf.data(), buf.size());
  return std::string(text) + " (os error " + std::to_string(err) + ")";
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
  own_group_ = true;
  return *this;
}

namespace {

// The posix_spawn objects, destroyed on every path.
struct SpawnParts {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool have_actions = false, have_attr = false;
  ~SpawnParts() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

// Wires one standard stream of the child; `parent_end` receives our end of a pipe.
int wire_stream(const Stdio& s, int target, SpawnParts& parts, UniqueFd& child_end,
                UniqueFd& parent_end) {
  switch (s.kind) {
    case Stdio::Kind::Inherit:
      return 0;
    case Stdio::Kind::Null:
      return posix_spawn_file_actions_addopen(&parts.actions, target, "/dev/null",
                                              target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Kind::Fd:
      return posix_spawn_file_actions_adddup2(&parts.actions, s.fd, target);
    case Stdio::Kind::Pipe: {
      // O_CLOEXEC on both ends: a child started by another thread meanwhile must not keep our
      // pipe open (the reader would never see the end of the input). dup2 in the child clears it.
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      bool child_reads = target == STDIN_FILENO;
      child_end = child_reads ? std::move(read_end) : std::move(write_end);
      parent_end = child_reads ? std::move(write_end) : std::move(read_end);
      return posix_spawn_file_actions_adddup2(&parts.actions, child_end.get(), target);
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

Result<Child> Command::spawn() const {
  ignore_sigpipe();
  SpawnParts parts;
  if (int err = posix_spawn_file_actions_init(&parts.actions)) return fail(os_error_text(err));
  parts.have_actions = true;
  if (int err = posix_spawnattr_init(&parts.attr)) return fail(os_error_text(err));
  parts.have_attr = true;

  // The child starts with default signal handling and nothing blocked, whatever this process
  // ignores (SIGPIPE) or a calling thread blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&parts.attr, &all);
  posix_spawnattr_setsigmask(&parts.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group_) {
    posix_spawnattr_setpgroup(&parts.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&parts.attr, flags);

  Child child;
  std::array<UniqueFd, 3> child_ends;
  const std::array<std::pair<const Stdio*, UniqueFd*>, 3> streams = {
      std::pair{&stdin_, &child.stdin_}, {&stdout_, &child.stdout_}, {&stderr_, &child.stderr_}};
  for (int target = 0; target < 3; ++target) {
    auto [stdio, parent_end] = streams[static_cast<std::size_t>(target)];
    if (int err = wire_stream(*stdio, target, parts, child_ends[static_cast<std::size_t>(target)],
                              *parent_end)) {
      return fail(os_error_text(err));
    }
  }
  if (dir_) {
    if (int err = posix_spawn_file_actions_addchdir_np(&parts.actions, dir_->c_str())) {
      return fail(os_error_text(err));
    }
  }
  // The child keeps only its three standard streams: descriptors that libraries (or code of
  // ours) opened without close-on-exec, sockets among them, must not reach an `ffmpeg` or a
  // server child. The dup2 actions above have already put the pipes on 0-2.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3)) {
    return fail(os_error_text(err));
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (!env_changes_.empty() || has_own_env()) {
    env_strings = child_environment(env_changes_);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // posix_spawnp searches PATH only for a name without a slash.
  int err = posix_spawnp(&pid, program_.c_str(), &parts.actions, &parts.attr, argv.data(), env);
  if (err != 0) return fail(os_error_text(err));
  child.pid_ = pid;
  child.gone_ = false;
  child.own_group_ = own_group_;
  return child;  // the child's pipe ends close here, in this process
}

// ---- Child ----

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      gone_(std::exchange(other.gone_, true)),
      own_group_(std::exchange(other.own_group_, false)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release_process();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    gone_ = std::exchange(other.gone_, true);
    own_group_ = std::exchange(other.own_group_, false);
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
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(ws);
      gone_ = true;
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    int e = errno;
    // ECHILD: someone else collected it; there is nothing left to kill or wait for.
    gone_ = true;
    return fail(os_error_text(e));
  }
}

Result<ExitStatus> Child::wait() {
  stdin_.reset();
  if (status_) return *status_;
  if (gone_) return fail(os_error_text(ECHILD));
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, 0);
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(ws);
      gone_ = true;
      return *status_;
    }
    if (errno == EINTR) continue;
    int e = errno;
    gone_ = true;
    return fail(os_error_text(e));
  }
}

void Child::kill() {
  // Never signal a collected process: its id may already belong to another one.
  if (!gone_) ::kill(pid_, SIGKILL);
}

void Child::kill_and_wait() {
  kill();
  (void)wait();
}

bool Child::signal_group(int signal) {
  // The group keeps the leader's number reserved while any member lives, even once the leader
  // has been collected, so the signal cannot reach a stranger.
  if (!own_group_ || pid_ <= 0) return false;
  return ::kill(-pid_, signal) == 0;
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
