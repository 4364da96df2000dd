// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test support: a listener of another user of this machine (uid and gid 65534, "nobody") on a
// loopback address, to show that nothing of ours reaches it. A forked child drops to that user,
// binds (or keeps trying until the port is free, as a process lying in wait would), listens,
// records every connection's request and sends each the same answer. Needs root (to become the
// other user); `possible()` says whether it can run.
//
//   ForeignListener foreign({.address = "::1", .port = 3874, .answer = http_page(html)});
//   ASSERT_TRUE(foreign.wait_listening(10s)) << foreign.error();
//   ... run the code under test ...
//   EXPECT_THAT(foreign.requests(), IsEmpty());
//
// The child makes only system calls after the fork (this process has other threads); it closes
// every descriptor it inherited but its report pipe, and dies with the thread that made it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common::testing {

class ForeignListener {
 public:
  static constexpr uid_t kUid = 65534;

  struct Options {
    std::string address = "127.0.0.1";  // or "::1" (bound IPv6-only)
    std::uint16_t port = 0;             // 0: a free port
    bool wait_for_port = false;         // try to bind every 2 ms until it succeeds
    std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  };

  static bool possible() { return ::geteuid() == 0; }

  // An HTTP answer carrying an HTML page.
  static std::string http_page(const std::string& html) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
  }

  explicit ForeignListener(Options options) : options_(std::move(options)) {
    const bool v6 = options_.address.find(':') != std::string::npos;
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(options_.port);
      if (::inet_pton(AF_INET6, options_.address.c_str(), &a->sin6_addr) != 1) {
        error_ = "not an address: " + options_.address;
        return;
      }
      addr_len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(options_.port);
      if (::inet_pton(AF_INET, options_.address.c_str(), &a->sin_addr) != 1) {
        error_ = "not an address: " + options_.address;
        return;
      }
      addr_len = sizeof *a;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe: " + std::string(std::strerror(errno));
      return;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      error_ = "fork: " + std::string(std::strerror(errno));
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (pid == 0) {
      ::close(fds[0]);
      serve(fds[1], v6, addr, addr_len, options_.wait_for_port, options_.answer.data(),
            options_.answer.size());
    }
    ::close(fds[1]);
    pid_ = pid;
    reader_ = std::thread([this, fd = fds[0]] { read_reports(fd); });
  }

  ~ForeignListener() { stop(); }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Ends the listener (its port is free afterwards) and keeps what it recorded.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits until it listens (false after `limit`, or when it could not start: see error()).
  bool wait_listening(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return port_ != 0 || ended_; }) && port_ != 0;
  }
  std::uint16_t port() const {
    std::lock_guard lock(mu_);
    return port_;
  }
  std::string error() const {
    std::lock_guard lock(mu_);
    return error_;
  }
  // Every connection's bytes as received, in the order they ended.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until some request holds `part`.
  bool wait_for_request(const std::string& part, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& r : requests_) {
        if (r.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  // ---- In the child: system calls only ----

  static void put(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, bytes, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ::_exit(3);
      bytes += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  // "<tag><decimal>\n"
  static void put_number(int fd, char tag, std::uint64_t value) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    *--p = '\n';
    do {
      *--p = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    *--p = tag;
    put(fd, p, static_cast<std::size_t>(end - p));
  }
  static bool ieq(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
  // Whether a request (head and, by its Content-Length, body) has arrived whole.
  static bool whole(const char* data, std::size_t n) {
    std::size_t head = 0;
    for (std::size_t i = 0; i + 3 < n; ++i) {
      if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
        head = i + 4;
        break;
      }
    }
    if (head == 0) return false;
    static constexpr char kLength[] = "\ncontent-length:";
    std::size_t length = 0;
    for (std::size_t i = 0; i + sizeof kLength - 1 < head; ++i) {
      if (!ieq(data + i, kLength, sizeof kLength - 1)) continue;
      for (std::size_t j = i + sizeof kLength - 1; j < head; ++j) {
        if (data[j] == ' ') continue;
        if (data[j] < '0' || data[j] > '9') break;
        length = length * 10 + static_cast<std::size_t>(data[j] - '0');
      }
      break;
    }
    return n >= head + length;
  }

  [[noreturn]] static void serve(int report, bool v6, const sockaddr_storage& addr,
                                 socklen_t addr_len, bool wait_for_port, const char* answer,
                                 std::size_t answer_len) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only the report pipe stays; no socket or file of the test lives on in this process.
    if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0) {
      put_number(report, 'E', static_cast<std::uint64_t>(errno));
      ::_exit(1);
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    while (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
      if (!wait_for_port || errno != EADDRINUSE) {
        put_number(report, 'E', static_cast<std::uint64_t>(errno));
        ::_exit(1);
      }
      const timespec pause{0, 2'000'000};
      ::nanosleep(&pause, nullptr);
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
      put_number(report, 'E', static_cast<std::uint64_t>(errno));
      ::_exit(1);
    }
    const std::uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    put_number(report, 'P', port);

    constexpr int kConns = 32;
    constexpr std::size_t kMax = 1 << 16;
    static char buffers[kConns][kMax];
    static std::size_t sizes[kConns];
    static int conns[kConns];
    static int idle[kConns];  // polls of 100 ms without a byte
    for (int& c : conns) c = -1;
    for (;;) {
      pollfd p[kConns + 1];
      p[0] = {fd, POLLIN, 0};
      for (int i = 0; i < kConns; ++i) p[i + 1] = {conns[i], POLLIN, 0};
      ::poll(p, kConns + 1, 100);
      if (p[0].revents & POLLIN) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        for (int i = 0; c >= 0 && i < kConns; ++i) {
          if (conns[i] < 0) {
            conns[i] = c;
            sizes[i] = 0;
            idle[i] = 0;
            break;
          }
        }
      }
      for (int i = 0; i < kConns; ++i) {
        if (conns[i] < 0) continue;
        bool done = false;
        if (p[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::read(conns[i], buffers[i] + sizes[i], kMax - sizes[i]);
          if (n <= 0) {
            done = true;
          } else {
            sizes[i] += static_cast<std::size_t>(n);
            idle[i] = 0;
            done = sizes[i] == kMax || whole(buffers[i], sizes[i]);
          }
        } else if (++idle[i] > 20) {
          done = true;  // two seconds without a byte
        }
        if (!done) continue;
        put_number(report, 'C', sizes[i]);
        put(report, buffers[i], sizes[i]);
        if (sizes[i] > 0) {
          std::size_t sent = 0;
          while (sent < answer_len) {
            const ssize_t w = ::send(conns[i], answer + sent, answer_len - sent, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<std::size_t>(w);
          }
        }
        ::close(conns[i]);
        conns[i] = -1;
      }
    }
  }

  // ---- In this process ----

  void read_reports(int fd) {
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (;;) {
        const std::size_t nl = pending.find('\n');
        if (nl == std::string::npos) break;
        const char tag = pending[0];
        const std::uint64_t value = std::stoull(pending.substr(1, nl - 1));
        if (tag == 'C' && pending.size() < nl + 1 + value) break;
        std::lock_guard lock(mu_);
        if (tag == 'P') port_ = static_cast<std::uint16_t>(value);
        if (tag == 'E') error_ = "the listener could not start: " + std::string(std::strerror(static_cast<int>(value)));
        if (tag == 'C') requests_.push_back(pending.substr(nl + 1, value));
        pending.erase(0, nl + 1 + (tag == 'C' ? value : 0));
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  Options options_;
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::uint16_t port_ = 0;
  bool ended_ = false;
  std::string error_;
  std::vector<std::string> requests_;
};

}  // namespace common::testing
