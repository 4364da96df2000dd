// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "platform/webview/testing/shell_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <sstream>
#include <thread>

namespace platform::webview::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads from `fd` until end of input (or one line when `line` is set) or the deadline.
common::Result<std::string> read_until(int fd, Clock::time_point deadline, bool line) {
  std::string out;
  char buf[65536];
  for (;;) {
    // The newline is checked before the deadline, so a line that has already arrived is returned
    // even at the deadline. Bytes after the first newline are discarded.
    if (line && out.find('\n') != std::string::npos) return out.substr(0, out.find('\n'));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return common::fail("timed out reading a child's output");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout loops back, and the deadline check then ends the read with an error.
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of input, or a read error, ends the read. In line mode that is an error; otherwise the
    // text gathered so far is returned.
    if (n <= 0) {
      if (line) return common::fail("the child ended before it wrote a line");
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

common::Status enter_private_network() {
  // In a new network namespace the loopback interface starts down. It is brought up by reading its
  // flags and setting them again with IFF_UP added.
  if (::unshare(CLONE_NEWNET) != 0) {
    return common::fail("no network namespace: " + common::os_error_text(errno));
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return common::fail("socket: " + common::os_error_text(errno));
  ifreq ifr{};
  // The zero-initialised ifreq keeps the name NUL-terminated, because at most IFNAMSIZ-1 bytes are
  // copied.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  // errno is saved before close so the error reported is the one from the failing ioctl.
  int err = errno;
  ::close(s);
  if (!ok) return common::fail("cannot bring up lo: " + common::os_error_text(err));
  return {};
}

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  char text[8];
  // "#rrggbb" is seven characters plus NUL, which fits in eight. For example, Rgb{0x13,0x57,0x9b}
  // prints as "#13579b".
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return os << text;
}

bool near(Rgb a, Rgb b, int tolerance) {
  // The channels are promoted to int, so the differences can be negative before abs. For example,
  // (10,20,30) and (12,18,33) fail at tolerance 2 on the blue channel.
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

Rgb Image::at(int x, int y) const {
  // Coordinates outside the image give black. The index is (y*width+x)*3; for example, (10,10) in
  // a 1920-wide image starts at byte 57630.
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(x)) *
                  3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

common::Result<Image> parse_ppm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  if (magic != "P6" || w <= 0 || h <= 0 || max != 255) return common::fail("not an 8-bit PPM");
  // This consumes the single whitespace byte that separates the maximum value from the pixel data.
  in.get();
  Image img{w, h, {}};
  img.rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  in.read(reinterpret_cast<char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
  // Fewer pixel bytes than width*height*3 is an error. Bytes beyond that count are ignored.
  if (in.gcount() != static_cast<std::streamsize>(img.rgb.size())) {
    return common::fail("short PPM");
  }
  return img;
}

common::Result<ShellSession> ShellSession::start() {
  ShellSession s;
  char tmpl[] = "/tmp/plovik-shell-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return common::fail("mkdtemp: " + common::os_error_text(errno));
  s.root_ = tmpl;
  s.home_ = s.root_ / "home";
  for (auto dir : {s.cache_home(), s.data_home(), s.config_home(), s.root_ / "run"}) {
    std::filesystem::create_directories(dir);
  }
  // Only the owner may use the runtime directory, which XDG_RUNTIME_DIR requires.
  std::filesystem::permissions(s.root_ / "run", std::filesystem::perms::owner_all);

  // One 20-second deadline covers both starting Xvfb and starting the bus.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Servers started at the same moment in other sessions share the lock files in /tmp; one
  // that loses that race ends before it names its display, and a second try gets one.
  std::string number;
  // There are at most three tries, sleeping 200 ms and then 400 ms between them. -displayfd 1
  // makes Xvfb write its display number as a line on standard output.
  for (int attempt = 1;; ++attempt) {
    common::Command xvfb("Xvfb");
    xvfb.args({"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"})
        .set_stdin(common::Stdio::null())
        .set_stdout(common::Stdio::pipe())
        .set_stderr(common::Stdio::null());
    PLOVIK_ASSIGN_OR_RETURN(common::Child x, xvfb.spawn());
    common::UniqueFd x_out = x.take_stdout();
    s.xvfb_.emplace(std::move(x));
    auto got = read_until(x_out.get(), deadline, true);
    if (got) {
      number = std::move(*got);
      break;
    }
    // The failed server is dropped before the next try.
    s.xvfb_.reset();
    if (attempt == 3 || Clock::now() >= deadline) return common::fail("Xvfb: " + got.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
  }
  s.display_ = ":" + number;

  // The bus lives as long as the helper's standard input stays open.
  common::Command bus("dbus-run-session");
  // The shell prints the bus address, then becomes cat, which reads standard input until it is
  // closed. Closing that pipe ends cat, and with it dbus-run-session.
  bus.args({"--", "sh", "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"})
      .set_stdin(common::Stdio::pipe())
      .set_stdout(common::Stdio::pipe())
      .set_stderr(common::Stdio::null())
      .env("XDG_RUNTIME_DIR", (s.root_ / "run").string());
  PLOVIK_ASSIGN_OR_RETURN(common::Child b, bus.spawn());
  common::UniqueFd b_out = b.take_stdout();
  s.bus_child_.emplace(std::move(b));
  PLOVIK_ASSIGN_OR_RETURN(s.bus_, read_until(b_out.get(), deadline, true));
  // An empty line means the variable was not set in the session.
  if (s.bus_.empty()) return common::fail("dbus-run-session gave no bus address");
  return s;
}

ShellSession::~ShellSession() {
  // The bus is ended first by closing its input, with up to 5 s allowed for it to exit. The root
  // directory, HOME included, is removed afterwards, and errors are ignored.
  if (bus_child_) {
    bus_child_->close_stdin();
    bus_child_->wait_polling(std::chrono::milliseconds(10), std::chrono::seconds(5));
  }
  xvfb_.reset();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::vector<std::pair<std::string, std::string>> ShellSession::env() const {
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_},
          {"HOME", home_.string()},
          {"XDG_CACHE_HOME", cache_home().string()},
          {"XDG_DATA_HOME", data_home().string()},
          {"XDG_CONFIG_HOME", config_home().string()},
          {"XDG_RUNTIME_DIR", (root_ / "run").string()},
          {"GDK_BACKEND", "x11"},
          {"GTK_USE_PORTAL", "0"},
          {"NO_AT_BRIDGE", "1"},
          {"GSETTINGS_BACKEND", "memory"}};
}

void ShellSession::apply_env(common::Command& cmd) const {
  for (const auto& [k, v] : env()) cmd.env(k, v);
  // WAYLAND_DISPLAY is removed so that, together with GDK_BACKEND=x11, the child uses the
  // session's X display.
  cmd.env_remove("WAYLAND_DISPLAY");
}

common::Result<std::string> ShellSession::run(const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit) const {
  common::Command cmd(program);
  cmd.args(args).set_stdin(common::Stdio::null()).set_stdout(common::Stdio::pipe());
  cmd.set_stderr(common::Stdio::null());
  apply_env(cmd);
  PLOVIK_ASSIGN_OR_RETURN(common::Child child, cmd.spawn());
  common::UniqueFd out = child.take_stdout();
  // The output is read to end of input first, then the exit is awaited. Each step gets its own
  // limit, so a call can take up to twice limit.
  PLOVIK_ASSIGN_OR_RETURN(std::string text, read_until(out.get(), Clock::now() + limit, false));
  auto end = child.wait_polling(std::chrono::milliseconds(5), limit);
  // A child that has not exited within the limit counts as a failure, as does a non-zero status.
  if (end.end != common::WaitOutcome::End::Exited) return common::fail(program + " did not end");
  if (!end.status->success()) return common::fail(program + " failed: " + end.status->describe());
  return text;
}

common::Result<std::string> ShellSession::xdotool(const std::vector<std::string>& args) const {
  return run("xdotool", args);
}

common::Result<Image> ShellSession::screenshot() const {
  PLOVIK_ASSIGN_OR_RETURN(std::string ppm,
                          run("import", {"-window", "root", "-depth", "8", "ppm:-"}));
  return parse_ppm(ppm);
}

common::Result<std::string> ShellSession::find_window(const std::string& name,
                                                      std::chrono::milliseconds limit,
                                                      bool only_visible) const {
  std::string found;
  std::vector<std::string> args = {"search"};
  if (only_visible) args.push_back("--onlyvisible");
  args.insert(args.end(), {"--name", name});
  wait_until(
      [&] {
        auto out = xdotool(args);
        // A failing or empty search counts as not found yet, and polling continues. Only the first
        // window id in the output is kept.
        if (!out || out->empty()) return false;
        found = out->substr(0, out->find('\n'));
        return true;
      },
      limit);
  // found stays empty only if no search succeeded before the limit.
  if (found.empty()) return common::fail("no window named " + name);
  return found;
}

common::Result<Geometry> ShellSession::geometry(const std::string& window) const {
  PLOVIK_ASSIGN_OR_RETURN(std::string text, xdotool({"getwindowgeometry", "--shell", window}));
  Geometry g;
  std::istringstream in(text);
  std::string line;
  // Lines of the form KEY=value are read. Unknown keys are ignored, and missing ones leave their
  // fields at 0.
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    int v = std::atoi(line.c_str() + eq + 1);
    std::string key = line.substr(0, eq);
    if (key == "X") g.x = v;
    if (key == "Y") g.y = v;
    if (key == "WIDTH") g.width = v;
    if (key == "HEIGHT") g.height = v;
  }
  return g;
}

common::Status ShellSession::click(int x, int y) const {
  auto r = xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  if (!r) return common::fail(r.error());
  return {};
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // done runs at least once, even with a zero limit.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PageServer::PageServer(int port) {
  auto listen_on = [&](int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Only an IPv4 failure is recorded in error_. A failure on IPv6 just leaves the server without
    // an IPv6 socket.
    if (rc != 0 || ::listen(fd, 64) != 0) {
      if (family == AF_INET)
        error_ =
            "cannot listen on port " + std::to_string(port) + ": " + common::os_error_text(errno);
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
  };
  listen_on(AF_INET);
  if (fds_.empty()) return;  // the IPv4 address is the one that matters
  listen_on(AF_INET6);
  // The pipe wakes the serve thread when the server stops. If it cannot be made, listening() still
  // answers true, but no thread is started.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = "pipe: " + common::os_error_text(errno);
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  // Stopping the accept thread first ensures no connection is added after this point.
  if (thread_.joinable()) {
    char c = 'x';
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  // No new connection comes now; the open ones are cut so that their threads end.
  std::map<int, std::thread> open;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(conns_mu_);
    // shutdown makes each handler's blocked recv return so its thread can end. The threads are
    // joined outside the lock, because each one takes conns_mu_ as it finishes and finds its entry
    // already gone.
    for (auto& [conn, thread] : conns_) ::shutdown(conn, SHUT_RDWR);
    open.swap(conns_);
    ended.swap(ended_);
  }
  for (auto& [conn, thread] : open) thread.join();
  for (auto& thread : ended) thread.join();
  for (int fd : fds_) ::close(fd);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void PageServer::route(const std::string& path, std::string content_type, std::string body) {
  std::lock_guard lock(mu_);
  routes_[path] = {std::move(content_type), std::move(body)};
}

std::vector<std::string> PageServer::gets() const {
  std::lock_guard lock(mu_);
  return gets_;
}

std::optional<std::string> PageServer::wait_for_post(const std::string& path,
                                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is checked under mu_, so a POST recorded before the wait began is found at once.
  if (!posted_.wait_for(lock, limit, [&] { return posts_.count(path) > 0; })) return std::nullopt;
  // For equal keys the multimap keeps insertion order, so the earliest body is returned. Erasing
  // it means each POST is handed out once.
  auto it = posts_.find(path);
  std::string body = std::move(it->second);
  posts_.erase(it);
  return body;
}

void PageServer::serve() {
  for (;;) {
    std::vector<pollfd> p;
    p.push_back({wake_[0], POLLIN, 0});
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the loop, even while connections are pending.
    if (p[0].revents != 0) return;
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(conns_mu_);
      ended.swap(ended_);
    }
    // Threads of closed connections are joined on each wake-up, before new ones are accepted.
    for (auto& thread : ended) thread.join();
    for (std::size_t i = 1; i < p.size(); ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      int conn = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // A client that never finishes its request costs its own thread this long at most.
      timeval tv{30, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // The lock is held while the thread is created, so the thread's own lock waits until its
      // entry is in conns_. Because closing and erasing also happen under this lock, a reused
      // descriptor number is emplaced only after its old entry is gone.
      std::lock_guard lock(conns_mu_);
      conns_.emplace(conn, std::thread([this, conn] {
                       handle(conn);
                       std::lock_guard done(conns_mu_);
                       ::close(conn);
                       // The destructor has taken the thread when it is stopping.
                       if (auto it = conns_.find(conn); it != conns_.end()) {
                         // A thread cannot join itself, so it is moved to ended_ for serve or the
                         // destructor to join.
                         ended_.push_back(std::move(it->second));
                         conns_.erase(it);
                       }
                     }));
    }
  }
}

void PageServer::handle(int conn) {
  std::string data;
  char buf[65536];
  std::size_t head_end;
  // A connection that closes or times out before the blank line ends without a reply, and nothing
  // is recorded.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  std::string method = head.substr(0, head.find(' '));
  std::size_t t0 = head.find(' ') + 1;
  // For "POST /result?x=1 HTTP/1.1", the method is POST, the target is "/result?x=1", and the path
  // used below is "/result".
  std::string target = head.substr(t0, head.find(' ', t0) - t0);
  std::size_t length = 0;
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The header name is matched case-insensitively. stoul reads the value after the 15-character
    // prefix and skips leading spaces.
    if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
  }
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    // A body shorter than the declared length is dropped when the connection ends, and the partial
    // request is never recorded.
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  std::string path = target.substr(0, target.find('?'));
  int status = 200;
  std::string type = "text/plain", reply;
  {
    std::lock_guard lock(mu_);
    // Any method other than POST is answered as a GET. A POST is recorded whether or not a route
    // exists, and gets an empty 200 reply.
    if (method == "POST") {
      posts_.emplace(path, body);
    } else {
      gets_.push_back(target);
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        status = 404;
        reply = "not found";
      } else {
        type = it->second.first;
        reply = it->second.second;
      }
    }
  }
  // Waiters are woken after the lock is released. This happens for every request, and each waiter
  // checks its own path.
  posted_.notify_all();
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                    "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(reply.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + reply;
  std::size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(conn, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace platform::webview::testing
