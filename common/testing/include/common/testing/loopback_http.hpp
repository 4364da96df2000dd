// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A tiny HTTP/1.1 server on a loopback address (127.0.0.1 and an ephemeral port unless told
// otherwise) for tests: one request per connection, each connection on a thread of its own,
// answers from a table of routes, and a record of every request it saw (head, body, arrival
// time).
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
//   server.handle("/poll", [&](const Request&) {                       // a long poll
//     return Reply{.hold = [&] { return wait_for_work(); }};           // blocks outside the lock
//   });
//   LoopbackServer remote({.address = "127.0.0.2"});                   // another "host"
//
// Request bodies are read by their Content-Length: kept in memory, except PUT bodies, which are
// written to a file of the server's own folder (removed with the server) and recorded as their
// length and that file. Chunked request bodies are not read.
//
// Pauses and stalls end early when the server is destroyed, and open connections are cut, so a
// test never waits for a slow answer it no longer wants. A `hold` function must end by itself:
// whoever blocks in it wakes it before the server goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/loopback_listener.hpp"

namespace common::testing {

// How the body of a route's requests is read.
struct BodyReading {
  // Answer as soon as the head has arrived; the body is read (and recorded) afterwards.
  bool answer_first = false;
  std::size_t chunk = 0;              // read the body in pieces of this size...
  std::chrono::milliseconds pause{0};  // ...with this pause after each: a slow reader
};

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
    // The connection is closed without any answer: cleanly (FIN), or with a reset (RST).
    bool close_without_answer = false;
    bool reset = false;
    // When set, called on the connection's thread outside the lock that keeps handlers one at a
    // time (so it may block, as a long poll does); the reply it returns is sent instead.
    std::function<Reply()> hold;
  };
  struct Request {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // the body of any method but PUT
    std::uint64_t body_length = 0;               // bytes of body received
    std::filesystem::path body_file;             // PUT: the file holding the body
    std::chrono::steady_clock::time_point at;    // when the head had arrived
    std::string path() const { return target.substr(0, target.find('?')); }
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

  LoopbackServer() : LoopbackServer(ListenOn{}) {}

  // Where it listens: see ListenOn.
  explicit LoopbackServer(const ListenOn& on) : address_(on.address) {
    listener_.emplace([this](int conn) { serve_connection(conn); }, on);
  }

  ~LoopbackServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Cuts the open connections and joins their threads before the PUT folder goes.
    listener_.reset();
    if (!put_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(put_dir_, ec);
    }
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string base() const { return "http://" + address_ + ":" + std::to_string(port()); }
  std::string url(const std::string& target) const { return base() + target; }
  int port() const { return listener_->port(); }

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
  // as its route. A handler must not block (see Reply::hold).
  void handle(const std::string& path, Handler handler) { handle(path, std::move(handler), {}); }
  void handle(const std::string& path, Handler handler, BodyReading reading) {
    std::lock_guard lock(mu_);
    routes_[path] = std::make_shared<Route>(Route{std::move(handler), reading});
  }

  // Every request so far, in order of arrival.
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
      case 100:
        return "Continue";
      case 200:
        return "OK";
      case 204:
        return "No Content";
      case 206:
        return "Partial Content";
      case 302:
        return "Found";
      case 400:
        return "Bad Request";
      case 401:
        return "Unauthorized";
      case 403:
        return "Forbidden";
      case 404:
        return "Not Found";
      case 408:
        return "Request Timeout";
      case 409:
        return "Conflict";
      case 416:
        return "Range Not Satisfiable";
      case 429:
        return "Too Many Requests";
      case 500:
        return "Internal Server Error";
      case 501:
        return "Not Implemented";
      case 503:
        return "Service Unavailable";
      default:
        return "X";
    }
  }

 private:
  struct Route {
    Handler handler;
    BodyReading reading;
  };

  // Waits up to `d`; false when the server stops meanwhile.
  bool wait(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lock(mu_);
    return !wake_.wait_for(lock, d, [this] { return stopping_; });
  }

  // The file for the next PUT body, in a folder of the server's own made on first use.
  std::filesystem::path next_put_file() {
    std::lock_guard lock(mu_);
    if (put_dir_.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "loopback-put-XXXXXX");
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("loopback server: mkdtemp");
      put_dir_ = pattern;
    }
    return put_dir_ / ("put-" + std::to_string(++put_count_));
  }

  // Reads `length` body bytes that follow the head (`pending` holds those already received).
  // Records them into the request at `index`; false when the connection broke off.
  bool read_body(int conn, std::string pending, std::uint64_t length, const BodyReading& reading,
                 std::size_t index, const std::string& method) {
    int file = -1;
    std::filesystem::path file_path;
    if (method == "PUT") {
      file_path = next_put_file();
      file = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (file < 0) return false;
    }
    std::string kept;
    std::uint64_t got = 0;
    const auto take = [&](std::string_view bytes) {
      if (file >= 0) {
        for (std::size_t done = 0; done < bytes.size();) {
          const ssize_t w = ::write(file, bytes.data() + done, bytes.size() - done);
          if (w <= 0) return;
          done += static_cast<std::size_t>(w);
        }
      } else {
        kept.append(bytes);
      }
      got += bytes.size();
    };
    if (pending.size() > length) pending.resize(static_cast<std::size_t>(length));
    bool whole = true;
    // Bytes that came with the head are taken at the same pace as the rest.
    const std::size_t step = reading.chunk == 0 ? std::max<std::size_t>(pending.size(), 1) : reading.chunk;
    for (std::size_t pos = 0; pos < pending.size() && whole; pos += step) {
      take(std::string_view(pending).substr(pos, step));
      whole = wait(reading.pause);
    }
    std::vector<char> buf(reading.chunk == 0 ? 65536 : reading.chunk);
    while (whole && got < length) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - got));
      const ssize_t n = ::recv(conn, buf.data(), want, 0);
      if (n <= 0) {
        whole = false;
        break;
      }
      take(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!wait(reading.pause)) {
        whole = false;
        break;
      }
    }
    if (file >= 0) ::close(file);
    std::lock_guard lock(mu_);
    Request& recorded = requests_[index];
    recorded.body = std::move(kept);
    recorded.body_length = got;
    recorded.body_file = file_path;
    return whole;
  }

  // Serves one connection; the listener closes it after.
  void serve_connection(int conn) {
    std::string head;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string pending = head.substr(head_end + 4);
    head.resize(head_end + 2);
    Request req;
    req.at = std::chrono::steady_clock::now();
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
    std::uint64_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      std::from_chars(it->second.data(), it->second.data() + it->second.size(), length);
    }

    std::shared_ptr<Route> route;
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      index = requests_.size() - 1;
      auto it = routes_.find(req.path());
      if (it != routes_.end()) route = it->second;
    }
    const BodyReading reading = route ? route->reading : BodyReading{};
    if (!reading.answer_first && length > 0) {
      if (auto it = req.headers.find("expect"); it != req.headers.end() &&
                                                it->second == "100-continue" && pending.empty()) {
        if (!LoopbackListener::send_all(conn, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
      if (!read_body(conn, std::move(pending), length, reading, index, req.method)) return;
      std::lock_guard lock(mu_);
      req.body = requests_[index].body;
      req.body_length = requests_[index].body_length;
      req.body_file = requests_[index].body_file;
    }

    Reply reply;
    if (route) {
      std::lock_guard lock(handler_mu_);
      reply = route->handler(req);
    } else {
      reply.status = 404;
      reply.body = "not found";
    }
    if (reply.hold) reply = reply.hold();
    if (reply.reset) {
      // SO_LINGER {1, 0}: the listener's close() sends RST instead of FIN.
      const linger hard{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;
    }
    if (reply.close_without_answer) {
      ::shutdown(conn, SHUT_WR);
      drain(conn);
      return;
    }
    if (!wait(reply.stall)) return;
    if (!send_reply(conn, reply)) return;
    if (reading.answer_first && length > 0) {
      read_body(conn, std::move(pending), length, reading, index, req.method);
    }
    ::shutdown(conn, SHUT_WR);
    drain(conn);
  }

  bool send_reply(int conn, const Reply& reply) {
    std::string_view body = reply.body;
    if (reply.shared_body) body = std::string_view(*reply.shared_body).substr(reply.shared_from);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nConnection: close\r\n";
    if (reply.send_length) {
      out += "Content-Length: " + std::to_string(reply.announced.value_or(body.size())) + "\r\n";
    }
    for (const auto& h : reply.headers) out += h + "\r\n";
    out += "\r\n";
    if (!LoopbackListener::send_all(conn, out)) return false;
    const std::size_t limit = std::min(body.size(), reply.drop_after.value_or(body.size()));
    const std::size_t chunk = reply.chunk == 0 ? std::max<std::size_t>(limit, 1) : reply.chunk;
    for (std::size_t pos = 0; pos < limit; pos += chunk) {
      if (!LoopbackListener::send_all(conn, body.substr(pos, std::min(chunk, limit - pos)))) {
        return false;
      }
      if (!wait(reply.pause)) return false;
    }
    return true;
  }

  // Let the client see the end before the socket goes (no reset of unread bytes).
  static void drain(int conn) {
    char buf[4096];
    while (::recv(conn, buf, sizeof buf, 0) > 0) {
    }
  }

  std::string address_;
  mutable std::mutex mu_;
  std::mutex handler_mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<Route>> routes_;
  std::vector<Request> requests_;
  std::filesystem::path put_dir_;
  std::uint64_t put_count_ = 0;
  // Last member: made when everything that serving uses exists.
  std::optional<LoopbackListener> listener_;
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
