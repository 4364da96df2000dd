// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The health probe, the owner of the server's listening socket, and the stopping of leftovers
// and orphans, read from /proc.
//
// SECURITY: a health answer is any local program's word. A process is stopped only when it is
// of our user, runs exactly our server's (or worker's) command line of these resources, is
// neither the shell nor its parent, and, for an answer on the port, owns the listening socket.
#include <arpa/inet.h>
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

// The inodes of the listening TCP sockets (IPv4 and IPv6, any address) on `port`.
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      unsigned local_port = 0;
      const char* first = local.data() + colon + 1;
      const char* last = local.data() + local.size();
      auto [end, err] = std::from_chars(first, last, local_port, 16);
      if (err == std::errc() && end == last && local_port == port && inode != "0") {
        out.insert("socket:[" + inode + "]");
      }
    }
  }
  return out;
}

bool holds_any(pid_t pid, const std::set<std::string>& sockets) {
  if (sockets.empty()) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc(pid) / "fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec && sockets.contains(target.string())) return true;
  }
  return false;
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
bool pidfd_terminate(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0u) == 0;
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

std::optional<pid_t> listening_process(std::uint16_t port) {
  const auto sockets = listening_inodes(port);
  if (sockets.empty()) return std::nullopt;
  for (pid_t pid : numeric_entries("/proc")) {
    if (holds_any(pid, sockets)) return pid;
  }
  return std::nullopt;
}

bool holds_listening_socket(pid_t pid, std::uint16_t port) {
  return holds_any(pid, listening_inodes(port));
}

std::vector<pid_t> processes_running(std::span<const std::string> argv) {
  std::vector<pid_t> out;
  for (pid_t pid : numeric_entries("/proc")) {
    if (!is_us_or_parent(pid) && runs_exactly(pid, argv)) out.push_back(pid);
  }
  return out;
}

bool kill_pid(pid_t pid, std::span<const std::string> argv, const std::function<void()>& before) {
  if (pid <= 0 || is_us_or_parent(pid)) return false;
  // The pidfd pins the process we check: should it end and its pid be reused meanwhile, the
  // signal below fails instead of reaching the newcomer.
  common::UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd || !runs_exactly(pid, argv)) return false;
  if (before) before();
  return pidfd_terminate(pidfd.get());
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
  // The answer names our child; the socket's owner must say the same.
  if (verdict.kind == server_identity::Verdict::Kind::Ours &&
      holds_listening_socket(static_cast<pid_t>(*child), kPort)) {
    return true;
  }
  const auto owner = listening_process(kPort);
  if (owner && (!child || static_cast<std::uint32_t>(*owner) != *child)) {
    (void)kill_pid(*owner, spec.argv(), [&] {
      logger()->warn("an orphaned Plovik server (pid {}) holds :{} — stopping it", *owner, kPort);
    });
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
  int stopped = 0;
  for (const auto& [argv, needle] : passes) {
    for (pid_t pid : processes_running(argv)) {
      const bool sent = kill_pid(pid, argv, [&, pid] {
        logger()->warn("reaping a leftover process {} from an earlier run ({})", pid,
                       common::debug_quoted(needle));
      });
      stopped += sent ? 1 : 0;
    }
  }
  if (auto raw = health_response()) {
    if (auto health = server_identity::parse_health(*raw)) {
      const auto owner = listening_process(kPort);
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
