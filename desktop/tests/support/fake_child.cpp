// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stands in for the shell's two children in tests: installed as resources/node it is the
// application server, as resources/framekiln the render worker (the role is the name it was
// started by). Either way it records how it was started, then reads its standard input to the
// end and exits 0. Its settings come from the environment (the shell hands them on from
// resources/env):
//
//   FAKE_RECORD_DIR       writes <dir>/<role>-<pid>.json: {"pid", "at_ms" (Unix time), "argv",
//                         "cwd", "env" (in order), "fds" (descriptor -> link),
//                         "stdin_is_pipe"}; counts runs in
//                         <dir>/<role>.runs
// As the server (node):
//   PORT, HOSTNAME        where it listens (as the shell sets them)
//   FAKE_LISTEN_AFTER_MS  waits this long before it listens
//   FAKE_SILENT=1         never listens
//   FAKE_FIRST_EXIT_MS    on its first run (needs FAKE_RECORD_DIR) exits with status 3 after
//                         this many milliseconds
//   FAKE_FIRST_EXIT_AFTER on its first run (needs FAKE_RECORD_DIR) exits with status 3 once it
//                         has relayed the answer to a request for this path (a page's report
//                         that it loaded: an exit on a timer races the page on a slow machine).
//                         Either first exit writes <dir>/node-<pid>.ended, its Unix time in ms.
//   FAKE_HEALTH_PID       the pid its health answer names (default: its own)
//   FAKE_IGNORE_TERM=1    ignores SIGTERM (a stale server that only SIGKILL ends)
//   FAKE_START_SLEEP=1    starts `sleep 600` as a child of its own, as a server starts ffmpeg
//                         (with FAKE_RECORD_DIR: its pid goes to <dir>/node-<pid>.sleep)
//   FAKE_RELAY_PORT       every request but GET /api/health goes to 127.0.0.1 on this port
//                         (a line per request on standard error: how it was answered)
//   FAKE_TERM_RECORD=N    on SIGTERM writes <dir>/node-<pid>.term (needs FAKE_RECORD_DIR):
//                         {"at_ms", "workers_alive": the recorded workers not yet collected,
//                         "count": how many SIGTERMs came}; exits 0 at the N-th (a server that
//                         outlives a SIGTERM meant for every process, and ends at the shell's)
// As the worker (framekiln):
//   FAKE_TERM_HOLD        a fifo: on SIGTERM it writes <dir>/framekiln-<pid>.term (its Unix time
//                         in ms; needs FAKE_RECORD_DIR), then waits for a byte on the fifo and
//                         exits 0, as a worker that finishes a saved export before it ends
// The health answer is {"app": "plovik", "pid": <pid>, "version": $PLOVIK_APP_VERSION}. A port
// it cannot bind ends it with status 4, as a real server would end.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Set on a first run that ends after relaying a request for this path.
std::string exit_after;

long long unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first run's exit: the time it ended goes beside its record.
[[noreturn]] void end_first_run() {
  if (const char* dir = std::getenv("FAKE_RECORD_DIR"); dir != nullptr) {
    const auto file = fs::path(dir) / ("node-" + std::to_string(::getpid()) + ".ended");
    std::ofstream(file) << unix_ms();
  }
  ::_exit(3);
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// This run's number for `role`, counted in the record folder (1 for the first).
long count_run(const fs::path& dir, const std::string& role) {
  const auto file = dir / (role + ".runs");
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  (void)!::write(fd, "x", 1);
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  return static_cast<long>(st.st_size);
}

void record(const fs::path& dir, const std::string& role, int argc, char** argv) {
  nlohmann::json out;
  out["pid"] = ::getpid();
  out["at_ms"] = unix_ms();
  out["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) out["argv"].push_back(argv[i]);
  std::error_code ec;
  out["cwd"] = fs::current_path(ec).string();
  out["env"] = nlohmann::json::array();
  for (char** e = environ; *e != nullptr; ++e) out["env"].push_back(*e);
  out["fds"] = nlohmann::json::object();
  if (DIR* d = ::opendir("/proc/self/fd"); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || std::atoi(e->d_name) == ::dirfd(d)) continue;
      std::error_code link_ec;
      out["fds"][name] = fs::read_symlink(fs::path("/proc/self/fd") / name, link_ec).string();
    }
    ::closedir(d);
  }
  struct stat st {};
  out["stdin_is_pipe"] = ::fstat(0, &st) == 0 && S_ISFIFO(st.st_mode);
  const auto file = dir / (role + "-" + std::to_string(::getpid()) + ".json");
  const auto tmp = fs::path(file.string() + ".tmp");
  std::ofstream(tmp) << out.dump();
  fs::rename(tmp, file, ec);
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Copies bytes both ways until the upstream side ends; the first line of the answer, or why
// there was none.
std::string pump(int client, int upstream) {
  std::string answer;
  char buf[65536];
  bool client_open = true;
  for (;;) {
    pollfd p[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                   {upstream, POLLIN, 0}};
    if (::poll(p, 2, 60000) <= 0) return answer.empty() ? "no answer within 60 s" : answer;
    if (client_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        client_open = false;
        ::shutdown(upstream, SHUT_WR);
      } else if (!send_all(upstream, std::string(buf, static_cast<std::size_t>(n)))) {
        return "cannot send upstream";
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0) return answer.empty() ? "upstream closed without an answer" : answer;
      if (answer.empty()) {
        const std::string got(buf, static_cast<std::size_t>(n));
        answer = got.substr(0, got.find("\r\n"));
      }
      if (!send_all(client, std::string(buf, static_cast<std::size_t>(n)))) {
        return answer + " (the client left)";
      }
    }
  }
}

void serve(int conn) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  if (line.starts_with("GET /api/health ")) {
    nlohmann::json body = {{"app", "plovik"},
                           {"pid", std::stoll(env_or("FAKE_HEALTH_PID",
                                                     std::to_string(::getpid())))},
                           {"version", env_or("PLOVIK_APP_VERSION", "")}};
    const std::string text = body.dump();
    send_all(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
  } else if (const char* relay = std::getenv("FAKE_RELAY_PORT"); relay != nullptr) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(relay)));
    std::string outcome = "cannot reach 127.0.0.1:" + std::string(relay);
    if (up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send_all(up, head)) {
      outcome = pump(conn, up);
    }
    if (up >= 0) ::close(up);
    // One line per request in the server's log, for a test that waits for its page in vain.
    std::fprintf(stderr, "fake server: relayed %s: %s\n", line.c_str(), outcome.c_str());
  } else {
    send_all(conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  ::close(conn);
  // "METHOD TARGET HTTP/1.1": the target's path.
  const std::size_t start = line.find(' ') + 1;
  const std::string target = line.substr(start, line.find(' ', start) - start);
  if (!exit_after.empty() && target.substr(0, target.find('?')) == exit_after) end_first_run();
}

void run_server() {
  const auto after = std::chrono::milliseconds(std::atol(env_or("FAKE_LISTEN_AFTER_MS", "0").c_str()));
  std::this_thread::sleep_for(after);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(env_or("PORT", "3874").c_str())));
  ::inet_pton(AF_INET, env_or("HOSTNAME", "127.0.0.1").c_str(), &addr.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "fake server: cannot listen\n");
    std::fflush(stderr);
    ::_exit(4);
  }
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) std::thread(serve, conn).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = fs::path(argv[0]).filename().string();
  const char* dir = std::getenv("FAKE_RECORD_DIR");
  long run = 0;
  if (dir != nullptr) {
    run = count_run(dir, role);
    record(dir, role, argc, argv);
  }
  if (const char* hold = std::getenv("FAKE_TERM_HOLD"); hold != nullptr && role == "framekiln") {
    // Blocked before any thread starts, so that only the waiting thread takes it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::thread([term, fifo = std::string(hold), dir] {
      int sig = 0;
      sigwait(&term, &sig);
      // Open before it says so: a writer may come as soon as the test sees the record.
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (dir != nullptr) {
        std::ofstream(fs::path(dir) / ("framekiln-" + std::to_string(::getpid()) + ".term"))
            << unix_ms();
      }
      // A fifo that never had a writer does not read as ended: this waits for the byte.
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }).detach();
  }
  if (role == "node") {
    if (env_or("FAKE_IGNORE_TERM", "") == "1") ::signal(SIGTERM, SIG_IGN);
    if (const int ends_at = std::atoi(env_or("FAKE_TERM_RECORD", "0").c_str());
        ends_at > 0 && dir != nullptr) {
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &term, nullptr);
      std::thread([term, dir, ends_at] {
        for (int count = 1;; ++count) {
          int sig = 0;
          sigwait(&term, &sig);
          nlohmann::json out = {
              {"at_ms", unix_ms()}, {"workers_alive", nlohmann::json::array()}, {"count", count}};
          for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (!name.starts_with("framekiln-") || !name.ends_with(".json")) continue;
            const pid_t pid = std::atoi(name.c_str() + 10);
            // A zombie still answers: the shell collects the worker before it stops the server.
            if (::kill(pid, 0) == 0) out["workers_alive"].push_back(pid);
          }
          const auto file = fs::path(dir) / ("node-" + std::to_string(::getpid()) + ".term");
          std::ofstream(file.string() + ".tmp") << out.dump();
          std::error_code ec;
          fs::rename(file.string() + ".tmp", file, ec);
          if (count >= ends_at) ::_exit(0);
        }
      }).detach();
    }
    if (env_or("FAKE_START_SLEEP", "") == "1") {
      pid_t sleeper = 0;
      char sleep_name[] = "sleep", seconds[] = "600";
      char* sleep_argv[] = {sleep_name, seconds, nullptr};
      if (::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, sleep_argv, environ) == 0 &&
          dir != nullptr) {
        std::ofstream(fs::path(dir) / ("node-" + std::to_string(::getpid()) + ".sleep")) << sleeper;
      }
    }
    if (const char* ms = std::getenv("FAKE_FIRST_EXIT_MS"); ms != nullptr && run == 1) {
      std::thread([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
        end_first_run();
      }).detach();
    }
    if (run == 1) exit_after = env_or("FAKE_FIRST_EXIT_AFTER", "");
    if (env_or("FAKE_SILENT", "") != "1") std::thread(run_server).detach();
  }
  char buf[4096];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  ::_exit(0);
}
