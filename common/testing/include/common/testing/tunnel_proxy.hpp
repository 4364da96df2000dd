// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A tunnelling (CONNECT) proxy on 127.0.0.1 for tests, the kind of proxy HTTPS goes through:
// each connection asks "CONNECT host:port", the proxy answers "HTTP/1.1 200 Connection
// established" and then pipes bytes both ways, passing a half-close on, until both sides are
// done. Only loopback targets are served.
//
//   common::testing::LoopbackServer server;
//   common::testing::TunnelProxy proxy;
//   curl_easy_setopt(c, CURLOPT_PROXY, proxy.url().c_str());   // or http_proxy=proxy.url()
//   ... proxy.targets() == {"127.0.0.1:<server port>", ...}
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace common::testing {

class TunnelProxy {
 public:
  TunnelProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("tunnel proxy: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~TunnelProxy() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int s : open_) ::shutdown(s, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }

  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The "host:port" of every CONNECT, in order.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(conn);
        return;
      }
      open_.insert(conn);
      workers_.emplace_back([this, conn] {
        serve(conn);
        forget(conn);
      });
    }
  }

  void forget(int s) {
    std::lock_guard lock(mu_);
    open_.erase(s);
    ::close(s);
  }

  void serve(int client) {
    std::string head;
    char buf[16384];
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string rest = head.substr(end + 4);
    const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    const auto port = connect_port(line);
    if (!port) {
      send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n");
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(*port);
    {
      std::lock_guard lock(mu_);
      targets_.emplace_back(line.substr(8, line.find(' ', 8) - 8));
      if (stopping_) {
        ::close(upstream);
        return;
      }
      open_.insert(upstream);
    }
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      send_all(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
      forget(upstream);
      return;
    }
    if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        send_all(upstream, rest)) {
      pipe(client, upstream);
    }
    forget(upstream);
  }

  // The port of "CONNECT 127.0.0.1:N HTTP/1.1" (or localhost:N); nothing for anything else.
  static std::optional<std::uint16_t> connect_port(std::string_view line) {
    if (!line.starts_with("CONNECT ")) return std::nullopt;
    std::string_view target = line.substr(8, line.find(' ', 8) - 8);
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = target.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
    std::uint16_t port = 0;
    const std::string_view digits = target.substr(colon + 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return port;
  }

  // Copies both ways; the end of one direction is passed on as a half-close.
  static void pipe(int a, int b) {
    bool a_to_b = true, b_to_a = true;
    char buf[65536];
    while (a_to_b || b_to_a) {
      // A direction that has ended is left out (a negative descriptor is not polled).
      pollfd fds[2] = {{a_to_b ? a : -1, POLLIN, 0}, {b_to_a ? b : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const int from = i == 0 ? a : b;
        const int to = i == 0 ? b : a;
        bool& open = i == 0 ? a_to_b : b_to_a;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
          ::shutdown(to, SHUT_WR);
          if (n < 0) return;  // reset: nothing more goes either way
          continue;
        }
        if (!send_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  static bool send_all(int s, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::set<int> open_;
  std::list<std::thread> workers_;
  std::vector<std::string> targets_;
};

}  // namespace common::testing
