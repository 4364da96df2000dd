// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A tiny HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for download tests: one request per
// connection, each connection on a thread of its own, answers from a table of routes, and a
// record of every request it saw.
//
//   common::testing::LoopbackServer server;
//   server.route("/a.mp4", {.body = "bytes"});                        // the same answer always
//   server.script("/m.json", {{.status = 503}, {.body = "{}"}});       // one answer per request
//   auto file = std::make_shared<const std::string>(archive);
//   server.serve("/u.tar.gz", {.body = file, .etag = "\"v1\""});      // Range and If-Range
//   server.handle("/u.tar.gz", [&](const Request& r) {                 // anything else
//     auto reply = LoopbackServer::range_reply({.body = file, .etag = "\"v1\""}, r);
//     reply.drop_after = 1000;  // the connection ends after 1000 body bytes
//     return reply;
//   });
//
// Pauses and stalls end early when the server is destroyed, and open connections are cut, so a
// test never waits for a slow answer it no longer wants.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/testing/loopback_listener.hpp"

namespace common::testing {

class LoopbackServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool send_length = true;               // Content-Length header
    std::optional<std::size_t> announced;  // a Content-Length other than the body's
    std::vector<std::string> headers;      // extra "Name: value" lines
    std::size_t chunk = 0;                 // send the body in pieces of this size...
    std::chrono::milliseconds pause{0};    // ...with this pause between them
    // The connection ends (cleanly, FIN) after this many body bytes.
    std::optional<std::size_t> drop_after;
    std::chrono::milliseconds stall{0};  // silence before the status line
    // When set, the body is this text from `shared_from` on (no copy of a large body).
    std::shared_ptr<const std::string> shared_body;
    std::size_t shared_from = 0;
  };
  struct Request {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case
  };
  // A file that answers range requests: "Range: bytes=N-" gives 206 from N (416 with
  // "bytes */size" from the end on), unless "If-Range" carries a tag other than `etag`, which
  // gives the whole file with 200.
  struct Resource {
    std::shared_ptr<const std::string> body;
    std::string etag;  // sent as ETag when not empty
    bool ranges = true;
    std::optional<std::size_t> drop_after;
    std::size_t chunk = 0;
    std::chrono::milliseconds pause{0};
  };
  using Handler = std::function<Reply(const Request&)>;

  LoopbackServer() = default;

  ~LoopbackServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The listener (the last member) then cuts the connections and joins their threads.
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string url(const std::string& target) const { return base() + target; }
  int port() const { return listener_.port(); }

  // Answers requests for `path` (the target without its query) with `reply`.
  void route(const std::string& path, Reply reply) {
    handle(path, [reply = std::move(reply)](const Request&) { return reply; });
  }

  // Answers the requests for `path` with `replies` in turn; the last one repeats.
  void script(const std::string& path, std::vector<Reply> replies) {
    auto state =
        std::make_shared<std::pair<std::vector<Reply>, std::size_t>>(std::move(replies), 0);
    handle(path, [state](const Request&) {
      auto& [list, next] = *state;
      if (list.empty()) return Reply{.status = 404, .body = "not found"};
      const Reply& r = list[std::min(next, list.size() - 1)];
      ++next;
      return r;
    });
  }

  void serve(const std::string& path, Resource resource) {
    handle(path,
           [resource = std::move(resource)](const Request& r) { return range_reply(resource, r); });
  }

  // Handlers run on the connection's thread, one at a time; a handler's state lives as long
  // as its route.
  void handle(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_[path] = std::make_shared<Handler>(std::move(handler));
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // The answer `resource` gives to `request`.
  static Reply range_reply(const Resource& resource, const Request& request) {
    Reply reply;
    reply.shared_body = resource.body;
    reply.drop_after = resource.drop_after;
    reply.chunk = resource.chunk;
    reply.pause = resource.pause;
    const std::size_t size = resource.body ? resource.body->size() : 0;
    if (!resource.etag.empty()) reply.headers.push_back("ETag: " + resource.etag);
    reply.headers.push_back("Accept-Ranges: bytes");
    auto range = request.headers.find("range");
    if (!resource.ranges || range == request.headers.end()) return reply;
    auto if_range = request.headers.find("if-range");
    if (if_range != request.headers.end() && if_range->second != resource.etag) return reply;
    std::string_view spec = range->second;
    std::size_t from = 0;
    if (!spec.starts_with("bytes=") || !spec.ends_with("-")) return reply;
    spec = spec.substr(6, spec.size() - 7);
    auto [end, ec] = std::from_chars(spec.data(), spec.data() + spec.size(), from);
    if (ec != std::errc() || end != spec.data() + spec.size()) return reply;
    if (from >= size) {
      reply = Reply{.status = 416, .headers = {"Content-Range: bytes */" + std::to_string(size)}};
      return reply;
    }
    reply.status = 206;
    reply.shared_from = from;
    reply.headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" +
                            std::to_string(size - 1) + "/" + std::to_string(size));
    return reply;
  }

  static const char* reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 204:
        return "No Content";
      case 206:
        return "Partial Content";
      case 302:
        return "Found";
      case 404:
        return "Not Found";
      case 408:
        return "Request Timeout";
      case 416:
        return "Range Not Satisfiable";
      case 429:
        return "Too Many Requests";
      case 500:
        return "Internal Server Error";
      case 503:
        return "Service Unavailable";
      default:
        return "X";
    }
  }

 private:
  // Waits up to `d`; false when the server stops meanwhile.
  bool wait(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lock(mu_);
    return !wake_.wait_for(lock, d, [this] { return stopping_; });
  }

  void serve_connection(int conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t pos = line_end + 2; pos < head.size();) {
      const std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      const std::string line = head.substr(pos, end - pos);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t value = line.find_first_not_of(' ', colon + 1);
      req.headers[name] = value == std::string::npos ? "" : line.substr(value);
      pos = end + 2;
    }
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      auto it = routes_.find(req.target.substr(0, req.target.find('?')));
      if (it != routes_.end()) handler = it->second;
    }
    Reply reply;
    if (handler) {
      std::lock_guard lock(handler_mu_);
      reply = (*handler)(req);
    } else {
      reply.status = 404;
      reply.body = "not found";
    }
    if (!wait(reply.stall)) return;
    std::string_view body = reply.body;
    if (reply.shared_body) body = std::string_view(*reply.shared_body).substr(reply.shared_from);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nConnection: close\r\n";
    if (reply.send_length) {
      out += "Content-Length: " + std::to_string(reply.announced.value_or(body.size())) + "\r\n";
    }
    for (const auto& h : reply.headers) out += h + "\r\n";
    out += "\r\n";
    if (!send_all(conn, out)) return;
    const std::size_t limit = std::min(body.size(), reply.drop_after.value_or(body.size()));
    const std::size_t chunk = reply.chunk == 0 ? std::max<std::size_t>(limit, 1) : reply.chunk;
    for (std::size_t pos = 0; pos < limit; pos += chunk) {
      if (!send_all(conn, body.substr(pos, std::min(chunk, limit - pos)))) return;
      if (!wait(reply.pause)) return;
    }
    ::shutdown(conn, SHUT_WR);
    // Let the client see the end before the socket goes (no reset of unread bytes).
    while (::recv(conn, buf, sizeof buf, 0) > 0) {
    }
  }

  static bool send_all(int conn, std::string_view bytes) {
    return LoopbackListener::send_all(conn, bytes);
  }

  mutable std::mutex mu_;
  std::mutex handler_mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<Handler>> routes_;
  std::vector<Request> requests_;
  // Last: destroyed first, while what serve_connection() uses still exists.
  LoopbackListener listener_{[this](int conn) { serve_connection(conn); }};
};

// A port on 127.0.0.1 where nothing listens: connections to it are refused.
inline int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace common::testing
