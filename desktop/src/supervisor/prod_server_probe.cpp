// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The health probe, the owner of the server's listening socket, and the stopping of leftovers
// and orphans, read from /proc. The listeners come from the kernel's TCP tables with their
// owners' uids; only our own user's are matched to a process, and only the descriptors of the
// processes that may hold them are read (a process with thousands of them costs nothing unless
// it claims to be our server).
//
// SECURITY: a health answer is any local program's word. A process is stopped only when it is
// of our user, runs exactly our server's (or worker's) command line of these resources, is
// neither the shell nor its parent, and, for an answer on the port, owns the listening socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app_lib/supervisor/prod_server.hpp"
#include "app_lib/supervisor/server_identity.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace app_lib::prod_server {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("app_lib::prod_server");
  return log;
}

constexpr std::string_view kHealthRequest =
    "GET /api/health HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr auto kProbeLimit = 3s;
constexpr std::size_t kProbeMaxBytes = 64 * 1024;
constexpr auto kSettle = 200ms;

// Waits until `fd` is ready for `events` or the deadline passes; false on the deadline.
bool wait_ready(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::vector<pid_t> numeric_entries(const char* folder) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err == std::errc() && end == name.data() + name.size() && pid > 0) out.push_back(pid);
  }
  return out;
}

fs::path proc(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// Whether one of `pid`'s descriptors is a socket of `inodes`. The cost grows with the process's
// descriptors, so callers name only processes that may own the port.
bool holds_any(pid_t pid, const std::set<std::uint64_t>& inodes) {
  if (inodes.empty()) return false;
  DIR* dir = ::opendir((proc(pid) / "fd").c_str());
  if (dir == nullptr) return false;
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
    std::uint64_t inode = 0;
    const std::string_view digits = link.substr(8, link.size() - 9);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (err == std::errc() && inodes.contains(inode)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::set<std::uint64_t> inodes_of(std::span<const common::tcp::Socket> sockets) {
  std::set<std::uint64_t> out;
  for (const auto& s : sockets) out.insert(s.inode);
  return out;
}

// The loopback listeners of `port` that belong to our own user: only these can be our server
// or an orphan of ours. Another user's listener is never looked into.
std::vector<common::tcp::Socket> own_listeners(std::uint16_t port) {
  std::vector<common::tcp::Socket> out;
  for (const auto& l : loopback_listeners(port)) {
    if (l.uid == ::geteuid()) out.push_back(l);
  }
  return out;
}

// Whether /proc says `pid` belongs to our user and runs exactly `argv`.
bool runs_exactly(pid_t pid, std::span<const std::string> argv) {
  if (argv.empty() || argv.front().empty()) return false;
  struct stat st{};
  if (::stat(proc(pid).c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  std::string want;
  for (const auto& a : argv) {
    want += a;
    want += '\0';
  }
  std::ifstream in(proc(pid) / "cmdline", std::ios::binary);
  std::string got(want.size() + 1, '\0');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  got.resize(static_cast<std::size_t>(in.gcount()));
  return got == want;
}

bool is_us_or_parent(pid_t pid) { return pid == ::getpid() || pid == ::getppid(); }

// Debian 12's <sys/pidfd.h> declares these without C linkage; the system calls are the same.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
bool pidfd_signal(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u) == 0;
}

// One process to stop, pinned by its pidfd.
struct Target {
  pid_t pid;
  std::span<const std::string> argv;
  common::UniqueFd pidfd;
  bool ended = false;
};

// Waits until every target has ended or the deadline has passed.
void wait_for_ends(std::vector<Target>& targets, Steady::time_point deadline) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Target*> waiting;
    for (auto& t : targets) {
      if (t.ended) continue;
      fds.push_back({t.pidfd.get(), POLLIN, 0});
      waiting.push_back(&t);
    }
    if (fds.empty()) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return;
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) waiting[i]->ended = true;
    }
  }
}

// SIGTERM to each target that is ours to stop, one wait for all, SIGKILL to whoever is left,
// and one more wait. The number signalled.
int stop_all(std::vector<Target> targets, const std::function<void(pid_t)>& before,
             std::chrono::milliseconds grace) {
  std::vector<Target> signalled;
  for (auto& t : targets) {
    if (t.pid <= 0 || is_us_or_parent(t.pid)) continue;
    // The pidfd pins the process we check: should it end and its pid be reused meanwhile, the
    // signals below fail instead of reaching the newcomer.
    t.pidfd = common::UniqueFd(pidfd_open(t.pid));
    if (!t.pidfd || !runs_exactly(t.pid, t.argv)) continue;
    if (before) before(t.pid);
    if (pidfd_signal(t.pidfd.get(), SIGTERM)) signalled.push_back(std::move(t));
  }
  if (signalled.empty()) return 0;
  wait_for_ends(signalled, Steady::now() + grace);
  bool killed = false;
  for (auto& t : signalled) {
    // A process that ignores SIGTERM would hold the port for good.
    if (!t.ended) killed = pidfd_signal(t.pidfd.get(), SIGKILL) || killed;
  }
  if (killed) wait_for_ends(signalled, Steady::now() + grace);
  return static_cast<int>(signalled.size());
}

}  // namespace

std::optional<std::string> health_response_on(std::uint16_t port, std::chrono::milliseconds limit,
                                              std::size_t max_bytes) {
  const auto deadline = Steady::now() + limit;
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait_ready(fd.get(), POLLOUT, deadline)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return std::nullopt;
    }
  }
  std::string_view request = kHealthRequest;
  while (!request.empty()) {
    if (!wait_ready(fd.get(), POLLOUT, deadline)) return std::nullopt;
    const ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  // Whatever arrives before the end, a failure, the deadline or the size limit is the answer.
  std::string raw;
  char buf[4096];
  while (raw.size() < max_bytes && wait_ready(fd.get(), POLLIN, deadline)) {
    const ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, max_bytes - raw.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return common::lossy_utf8(raw);
}

std::optional<std::string> health_response() {
  return health_response_on(kPort, kProbeLimit, kProbeMaxBytes);
}

std::vector<common::tcp::Socket> loopback_listeners(std::uint16_t port) {
  static const common::tcp::Address v4 = *common::tcp::parse_address("127.0.0.1");
  static const common::tcp::Address v6 = *common::tcp::parse_address("::1");
  std::vector<common::tcp::Socket> out;
  for (const auto& address : {v4, v6}) {
    auto listener = common::tcp::listener_for(address, port);
    if (listener && (out.empty() || out.front().inode != listener->inode)) out.push_back(*listener);
  }
  return out;
}

std::optional<pid_t> listener_among(std::span<const pid_t> candidates,
                                    std::span<const common::tcp::Socket> listeners) {
  const auto inodes = inodes_of(listeners);
  for (pid_t pid : candidates) {
    if (holds_any(pid, inodes)) return pid;
  }
  return std::nullopt;
}

bool holds_listening_socket(pid_t pid, std::uint16_t port) {
  return holds_any(pid, inodes_of(loopback_listeners(port)));
}

std::vector<pid_t> processes_running(std::span<const std::string> argv) {
  std::vector<pid_t> out;
  for (pid_t pid : numeric_entries("/proc")) {
    if (!is_us_or_parent(pid) && runs_exactly(pid, argv)) out.push_back(pid);
  }
  return out;
}

int kill_pids(std::span<const pid_t> pids, std::span<const std::string> argv,
              const std::function<void(pid_t)>& before, std::chrono::milliseconds grace) {
  std::vector<Target> targets;
  for (pid_t pid : pids) targets.push_back({pid, argv, {}, false});
  return stop_all(std::move(targets), before, grace);
}

bool kill_pid(pid_t pid, std::span<const std::string> argv, const std::function<void()>& before,
              std::chrono::milliseconds grace) {
  return kill_pids(std::span<const pid_t>(&pid, 1), argv,
                   [&](pid_t) {
                     if (before) before();
                   },
                   grace) > 0;
}

bool is_our_server(const ServerSpec& spec, ChildSlot& slot) {
  std::optional<std::uint32_t> child;
  {
    std::lock_guard lock(slot.mu);
    // A child seen to have ended holds no socket, and its pid may be another's by now.
    if (slot.child) {
      if (auto running = slot.child->try_wait(); running && !running->has_value()) {
        child = static_cast<std::uint32_t>(slot.child->id());
      }
    }
  }
  auto raw = health_response();
  if (!raw) return false;
  const auto verdict =
      server_identity::judge(server_identity::parse_health(*raw), child, spec.version);
  if (verdict.kind == server_identity::Verdict::Kind::None) return false;
  const auto listeners = own_listeners(kPort);
  if (listeners.empty()) return false;
  // The answer names our child; the socket's owner must say the same.
  if (verdict.kind == server_identity::Verdict::Kind::Ours) {
    const pid_t ours = static_cast<pid_t>(*child);
    if (listener_among(std::span<const pid_t>(&ours, 1), listeners)) return true;
  }
  // An orphan of ours holds the port: stop it, once. A listener found not to be one is not
  // looked into again while it stays.
  if (slot.spared_listener == listeners.front().inode) return false;
  std::vector<pid_t> candidates;
  if (verdict.pid) {
    candidates.push_back(static_cast<pid_t>(*verdict.pid));
  } else {
    candidates = processes_running(spec.argv());
  }
  std::erase_if(candidates, [&](pid_t pid) {
    return (child && static_cast<std::uint32_t>(pid) == *child) || !runs_exactly(pid, spec.argv());
  });
  const auto owner = listener_among(candidates, listeners);
  if (!owner || !kill_pid(*owner, spec.argv(), [&] {
        logger()->warn("an orphaned Plovik server (pid {}) holds :{} — stopping it", *owner, kPort);
      })) {
    slot.spared_listener = listeners.front().inode;
  }
  return false;
}

void clean_up_leftovers(const ServerSpec& spec, std::span<const std::string> worker_argv) {
  // Without /proc nothing can be checked, so nothing is stopped.
  std::error_code ec;
  if (!fs::exists("/proc/self/cmdline", ec)) return;
  const auto server_argv = spec.argv();
  const std::pair<std::span<const std::string>, std::string> passes[] = {
      {server_argv, spec.script.string()},
      {worker_argv, worker_argv.empty() ? std::string() : worker_argv.front()},
  };
  // Every leftover at once: one wait for all of them, however many ignore SIGTERM.
  std::vector<Target> targets;
  std::map<pid_t, std::string> needles;
  for (const auto& [argv, needle] : passes) {
    for (pid_t pid : processes_running(argv)) {
      targets.push_back({pid, argv, {}, false});
      needles.emplace(pid, needle);
    }
  }
  const int stopped = stop_all(std::move(targets),
                               [&](pid_t pid) {
                                 logger()->warn(
                                     "reaping a leftover process {} from an earlier run ({})", pid,
                                     common::debug_quoted(needles[pid]));
                               },
                               kStopGrace);
  if (auto raw = health_response()) {
    if (auto health = server_identity::parse_health(*raw)) {
      std::vector<pid_t> candidates;
      if (health->pid) {
        candidates.push_back(static_cast<pid_t>(*health->pid));
      } else {
        candidates = processes_running(server_argv);
      }
      const auto owner = listener_among(candidates, own_listeners(kPort));
      if (owner && kill_pid(*owner, server_argv, [&] {
            logger()->warn("reaping an orphaned Plovik server (pid {}, version {}) on :{}",
                           *owner,
                           health->version ? common::debug_quoted(*health->version) : "none",
                           kPort);
          })) {
        std::this_thread::sleep_for(kSettle);
        return;
      }
    }
  }
  if (stopped > 0) std::this_thread::sleep_for(kSettle);
}

}  // namespace app_lib::prod_server
