// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A tunnelling (CONNECT) proxy on 127.0.0.1 for tests, the kind of proxy HTTPS goes through:
// each connection asks "CONNECT host:port", the proxy answers "HTTP/1.1 200 Connection
// established" and then pipes bytes both ways, passing a half-close on, until both sides are
// done. Only loopback targets are served.
//
//   common::testing::TunnelProxy proxy;
//   curl_easy_setopt(c, CURLOPT_PROXY, proxy.url().c_str());   // or https_proxy=proxy.url()
//   ... proxy.targets() == {"127.0.0.1:<server port>", ...}
#pragma once

#include <poll.h>

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/loopback_listener.hpp"

namespace common::testing {

class TunnelProxy {
 public:
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

  // The "host:port" of every CONNECT, in order.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void serve(int client) {
    std::string head;
    char buf[16384];
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    const auto port = connect_port(line);
    if (!port) {
      LoopbackListener::send_all(client,
                                 "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n");
      return;
    }
    {
      std::lock_guard lock(mu_);
      targets_.emplace_back(line.substr(8, line.find(' ', 8) - 8));
    }
    const int upstream = listener_.connect_to(*port);
    if (upstream < 0) {
      LoopbackListener::send_all(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
      return;
    }
    if (LoopbackListener::send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        LoopbackListener::send_all(upstream, std::string_view(head).substr(end + 4))) {
      pipe(client, upstream);
    }
    listener_.close_connection(upstream);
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
        if (!LoopbackListener::send_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) {
          return;
        }
      }
    }
  }

  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  // Last: destroyed first, while what serve() uses still exists.
  LoopbackListener listener_{[this](int conn) { serve(conn); }};
};

}  // namespace common::testing
