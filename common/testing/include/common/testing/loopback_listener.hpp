// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What every loopback server of the tests shares: a listening socket on a loopback address
// (127.0.0.1 and an ephemeral port unless told otherwise), a thread for each accepted connection,
// and an end that cuts every open socket and joins every thread, so a test never waits for a
// connection it no longer wants.
//
//   class MyServer {
//     ...
//     // Last member: destroyed first, while what `serve` uses still exists.
//     LoopbackListener listener_{[this](int conn) { serve(conn); }};
//   };
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace common::testing {

// Where a listener listens: `address` (any loopback address; 127.0.0.2 names a "remote" host
// for code that tells local from remote by the name) and `port` (0: an ephemeral one).
struct ListenOn {
  std::string address = "127.0.0.1";
  int port = 0;
};

class LoopbackListener {
 public:
  // `serve` runs on the connection's own thread; the connection is closed when it returns (set
  // SO_LINGER {1, 0} on it first to have that close reset the connection).
  explicit LoopbackListener(std::function<void(int conn)> serve, const ListenOn& on = {})
      : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(static_cast<std::uint16_t>(on.port));
    const int one = 1;
    socklen_t len = sizeof addr;
    // A fixed port is taken again at once after an earlier listener let it go.
    if (fd_ < 0 || ::inet_pton(AF_INET, on.address.c_str(), &addr.sin_addr) != 1 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("loopback listener: cannot listen on " + on.address + ":" +
                               std::to_string(on.port));
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackListener() {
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

  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

  // A connection to 127.0.0.1:`port` that the end cuts like the accepted ones; -1 when it
  // cannot be made or the end has begun. Close it with `close_connection`.
  int connect_to(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(s);
        return -1;
      }
      open_.insert(s);
    }
    sockaddr_in addr = loopback(static_cast<std::uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close_connection(s);
      return -1;
    }
    return s;
  }

  void close_connection(int s) {
    std::lock_guard lock(mu_);
    open_.erase(s);
    ::close(s);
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

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  void accept_loop() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;  // shut down
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(conn);
        return;
      }
      open_.insert(conn);
      workers_.emplace_back([this, conn] {
        serve_(conn);
        close_connection(conn);
      });
    }
  }

  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<int> open_;
  std::list<std::thread> workers_;
};

}  // namespace common::testing
