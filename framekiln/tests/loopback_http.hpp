// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A tiny HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for download tests: one connection at
// a time, answers from a table of routes, and a record of every request it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace media_test {

// The constructor binds the socket and starts one thread running serve(), which accepts and
// answers one connection at a time. routes_ and requests_ are shared between that thread and the
// test, so both are guarded by mu_. The destructor shuts the listening socket down, which ends the
// loop.
class LoopbackServer {
 public:
  // announced replaces the body's size in Content-Length only while send_length is true. A chunk
  // of 0 sends the whole body in one piece.
  struct Reply {
    int status = 200;
    std::string body;
    bool send_length = true;                  // Content-Length header
    std::optional<std::size_t> announced;     // a Content-Length other than the body's
    std::vector<std::string> headers;         // extra "Name: value" lines
    std::size_t chunk = 0;                    // send the body in pieces of this size...
    std::chrono::milliseconds pause{0};       // ...with this pause between them
  };
  struct Request {
    std::string target;                       // path and query
    // A repeated header name keeps only its last value, because each line is assigned into the
    // map.
    std::map<std::string, std::string> headers;  // names in lower case
  };

  LoopbackServer() {
    // Port 0 lets the kernel pick a free port; getsockname then reads the chosen port back into
    // addr.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts only after port_ is set, so serve() never runs on a half-built server.
    thread_ = std::thread([this] { serve(); });
  }

  // Shutting the listening socket down makes the blocked accept4 fail, so serve() returns and
  // join() can finish.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& target) const { return base() + target; }
  int port() const { return port_; }

  // Answers requests for `path` (the target without its query) with `reply`.
  void route(const std::string& path, Reply reply) {
    // The lock is needed because the serving thread reads routes_ concurrently. A second route for
    // the same path replaces the first.
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }

  std::vector<Request> requests() const {
    // A copy is returned, so the caller can inspect it without holding the lock.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      // Each connection is fully answered and closed before the next is accepted, so a paused
      // reply holds up every other client.
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;  // shut down
      handle(conn);
      ::close(conn);
    }
  }

  // Reads only up to the blank line that ends the headers; any request body is never read. Then it
  // parses the request line and headers, records the request, picks a reply and writes it.
  void handle(int conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      // If the peer closes or errors before the headers end, nothing is recorded and nothing is
      // answered.
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    // The target is the text between the first two spaces, so "GET /a?b=1 HTTP/1.1" gives
    // "/a?b=1".
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t pos = line_end + 2; pos < head.size();) {
      const std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      const std::string line = head.substr(pos, end - pos);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Leading spaces of the value are dropped; trailing ones are kept.
      req.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = end + 2;
    }
    Reply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      // The lookup ignores the query, so "/a?x=1" matches route "/a". Every request is recorded
      // with its full target, including those that get the 404.
      auto it = routes_.find(req.target.substr(0, req.target.find('?')));
      if (it != routes_.end()) {
        reply = it->second;
      } else {
        reply.status = 404;
        reply.body = "not found";
      }
    }
    // The reason phrase is always "X". Connection: close matches the server closing each
    // connection after one reply.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    if (reply.send_length) {
      out += "Content-Length: " + std::to_string(reply.announced.value_or(reply.body.size())) + "\r\n";
    }
    for (const auto& h : reply.headers) out += h + "\r\n";
    out += "\r\n";
    if (!send_all(conn, out)) return;
    // With no chunk size the body goes out in one piece. An empty body sends nothing after the
    // head.
    const std::size_t chunk = reply.chunk == 0 ? reply.body.size() : reply.chunk;
    for (std::size_t pos = 0; pos < reply.body.size(); pos += chunk) {
      if (!send_all(conn, reply.body.substr(pos, chunk))) return;
      // The pause also follows the last piece, which delays the close.
      if (reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
    }
  }

  // Loops over partial sends. MSG_NOSIGNAL turns a peer that has gone away into an error return
  // rather than SIGPIPE.
  static bool send_all(int conn, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // The mutex is mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<Request> requests_;
};

}  // namespace media_test
