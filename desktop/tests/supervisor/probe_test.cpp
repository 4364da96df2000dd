// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The health probe on the wire, its bounds, the owner of a listening socket, and which
// processes the supervisor may stop.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include "app_lib/supervisor/prod_server.hpp"
#include "common/testing/foreign_listener.hpp"
#include "common/testing/loopback_http.hpp"
#include "supervisor/supervisor_support.hpp"

namespace {

namespace ps = app_lib::prod_server;
namespace fs = std::filesystem;
using common::testing::LoopbackServer;
using namespace std::chrono_literals;

// A listening socket on an ephemeral port of 127.0.0.1.
struct Listener {
  // Owns the socket. port is filled in after binding to port 0, since the zeroed sin_port lets the
  // kernel choose an ephemeral port.
  common::UniqueFd fd;
  std::uint16_t port = 0;
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Any failure throws, so a test fails instead of going on with port 0.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port = ntohs(a.sin_port);
  }
};

// The server thread reads until the blank line that ends the request headers, sends a fixed
// HTTP/1.0 answer and closes. The probe must send exactly the expected request and return the
// status line, headers and body unchanged.
TEST(HealthProbe, SendsTheExactRequestAndReturnsTheWholeAnswer) {
  Listener listener;
  std::string seen;
  const std::string answer =
      "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"app\":\"plovik\",\"pid\":9}";
  std::thread server([&] {
    const int conn = ::accept(listener.fd.get(), nullptr, nullptr);
    char buf[256];
    while (seen.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      // A closed or failed connection also ends the loop, so a client that stops early cannot make
      // the thread spin.
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    (void)common::write_all(conn, answer);
    ::close(conn);
  });
  // 3 s and 64 * 1024 bytes are the time and size bounds, as the next test shows.
  auto raw = ps::health_response_on(listener.port, 3s, 64 * 1024);
  // Joined before seen is read, because the thread writes it.
  server.join();
  EXPECT_EQ(seen, "GET /api/health HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // The request is 26 + 17 + 19 + 2 = 64 bytes: the request line, Host, Connection and the closing
  // blank line.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(raw, answer);
}

TEST(HealthProbe, IsBoundedInTimeAndSize) {
  LoopbackServer server;
  // A byte every two seconds never trips a per-read limit.
  server.route("/api/health", {.body = std::string(20, 'x'), .chunk = 1, .pause = 2000ms});
  const auto start = std::chrono::steady_clock::now();
  // Twenty body bytes sent one at a time, two seconds apart, would take about 40 s. With a 3 s
  // bound the probe must return what has arrived so far, well under 6 s.
  auto raw = ps::health_response_on(static_cast<std::uint16_t>(server.port()), 3s, 64 * 1024);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->starts_with("HTTP/1.1 200")) << *raw;
  // Body length is the total size minus the separator's offset and its 4 bytes, so fewer than 20
  // means the wait was cut short.
  EXPECT_LT(raw->size() - raw->find("\r\n\r\n") - 4, 20u) << "the whole trickle was waited for";
  EXPECT_LT(took, 6s);

  LoopbackServer big;
  big.route("/api/health", {.body = std::string(1 << 20, '{')});
  raw = ps::health_response_on(static_cast<std::uint16_t>(big.port()), 3s, 64 * 1024);
  ASSERT_TRUE(raw.has_value());
  // A 1 MiB body is cut so the whole answer, headers included, is exactly 64 * 1024 bytes.
  EXPECT_EQ(raw->size(), 64u * 1024);
}

TEST(HealthProbe, NothingListeningIsNoAnswer) {
  std::uint16_t port;
  {
    // The listener is closed at the end of this scope, leaving a port on which nothing listens, so
    // the connect is refused and the probe gives nullopt.
    Listener closed;
    port = closed.port;
  }
  EXPECT_EQ(ps::health_response_on(port, 3s, 64 * 1024), std::nullopt);
}

// The fake server as resources/node of a scratch folder, listening on `port`.
struct FakeServer {
  fs::path node, script;
  std::optional<common::Child> child;

  FakeServer(const fs::path& dir, std::uint16_t port, bool ignores_term = false)
      : node(dir / "node"), script(dir / "s.js") {
    // A hard link named node lets the fake run under the scratch folder's node path. Its command
    // line is then the node path followed by the script path, which argv() reproduces.
    fs::create_hard_link(FAKE_CHILD, node);
    common::Command cmd(node.string());
    // PORT chooses where the fake listens, and FAKE_IGNORE_TERM whether it ignores SIGTERM.
    cmd.arg(script.string())
        .env("PORT", std::to_string(port))
        .env("FAKE_IGNORE_TERM", ignores_term ? "1" : "0")
        .set_stdin(common::Stdio::pipe())
        .set_stdout(common::Stdio::null())
        .set_stderr(common::Stdio::null());
    auto started = cmd.spawn();
    // When spawning fails, child stays empty, and each test asserts on it before use.
    if (started) child.emplace(std::move(*started));
  }
  std::vector<std::string> argv() const { return {node.string(), script.string()}; }
};

std::uint16_t free_port() {
  // The port is released when l is destroyed on return, so it is only likely, not certain, to stay
  // free.
  Listener l;
  return l.port;
}

// Calls done every 10 ms until it returns true, and returns false once the limit has passed.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ListeningSocket, IsFoundAmongTheNamedProcessesOnly) {
  LoopbackServer own;
  const auto own_port = static_cast<std::uint16_t>(own.port());
  const auto own_listeners = ps::loopback_listeners(own_port);
  ASSERT_EQ(own_listeners.size(), 1u);
  EXPECT_EQ(own_listeners[0].uid, ::geteuid());
  const pid_t self = ::getpid();
  // listener_among returns the pid from the given list that holds a listener on the port, and
  // nullopt for an empty list. holds_listening_socket checks a single pid and port pair.
  EXPECT_EQ(ps::listener_among(std::span(&self, 1), own_listeners), self);
  EXPECT_EQ(ps::listener_among({}, own_listeners), std::nullopt) << "only the named are looked at";
  EXPECT_TRUE(ps::holds_listening_socket(self, own_port));

  const auto port = free_port();
  FakeServer fake(supervisor_test::fresh_dir("listen"), port);
  ASSERT_TRUE(fake.child);
  // The fake needs time to start listening, so the test polls instead of checking once.
  ASSERT_TRUE(wait_for([&] { return !ps::loopback_listeners(port).empty(); }));
  const pid_t both[] = {self, fake.child->id()};
  EXPECT_EQ(ps::listener_among(both, ps::loopback_listeners(port)), fake.child->id());
  EXPECT_TRUE(ps::holds_listening_socket(fake.child->id(), port));
  EXPECT_FALSE(ps::holds_listening_socket(self, port));
  EXPECT_FALSE(ps::holds_listening_socket(fake.child->id(), own_port));
  // A port that was just released has no listeners.
  EXPECT_TRUE(ps::loopback_listeners(free_port()).empty());
}

TEST(StoppingProcesses, OnlyOursRunningTheExactCommandLine) {
  const auto dir = supervisor_test::fresh_dir("stop");
  FakeServer fake(dir, free_port());
  ASSERT_TRUE(fake.child);
  const pid_t pid = fake.child->id();
  // A process whose command line merely holds the same paths.
  common::Command lookalike(FAKE_CHILD);
  lookalike.args({fake.node.string(), fake.script.string()}).set_stdin(common::Stdio::pipe());
  auto other = lookalike.spawn();
  ASSERT_TRUE(other.has_value());
  const std::vector<std::string> argv = fake.argv();
  // Polled because the new child's command line may not be visible right after spawning.
  ASSERT_TRUE(wait_for([&] { return ps::processes_running(argv) == std::vector<pid_t>{pid}; }))
      << "the exact command line is found, the look-alike is not";

  const struct {
    const char* name;
    pid_t pid;
    std::vector<std::string> argv;
  } refused[] = {
      {"this process", ::getpid(), argv},
      {"its parent", ::getppid(), argv},
      {"no pid", 0, argv},
      {"another command line", pid, {fake.node.string(), (dir / "other.js").string()}},
      {"a longer one", pid, {fake.node.string(), fake.script.string(), "--x"}},
      {"a prefix", pid, {fake.node.string()}},
      {"empty", pid, {}},
      {"the look-alike", other->id(), argv},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    bool warned = false;
    // Each refusal must return false without calling the warning callback: this process, its
    // parent, pid 0, and any command line other than exactly argv, whether different, longer, a
    // prefix, empty or the look-alike's.
    EXPECT_FALSE(ps::kill_pid(c.pid, c.argv, [&] { warned = true; }));
    EXPECT_FALSE(warned);
  }
  // try_wait giving nullopt means the process is still running after all the refusals.
  EXPECT_EQ(fake.child->try_wait().value(), std::nullopt) << "still running";
  EXPECT_EQ(other->try_wait().value(), std::nullopt) << "still running";

  bool warned = false;
  EXPECT_TRUE(ps::kill_pid(pid, argv, [&] { warned = true; }));
  EXPECT_TRUE(warned);
  auto end = fake.child->wait_polling(5ms, 10s);
  ASSERT_EQ(end.end, common::WaitOutcome::End::Exited);
  // The fake ends by SIGTERM, reported as Signaled with that signal's number.
  EXPECT_EQ(*end.status, (common::ExitStatus{common::ExitStatus::Kind::Signaled, SIGTERM}));
  // Its pid is collected now: a second attempt finds nobody, whoever has the number next.
  EXPECT_FALSE(ps::kill_pid(pid, argv));
}

// A stale server that ignores SIGTERM is killed after the grace, and said once.
TEST(StoppingProcesses, SigkillFollowsAnIgnoredSigterm) {
  const struct {
    const char* name;
    bool ignores_term;
    int ended_by;
  } cases[] = {{"ends on SIGTERM", false, SIGTERM}, {"ignores SIGTERM", true, SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = free_port();
    FakeServer fake(supervisor_test::fresh_dir(std::string("stale-") + (c.ignores_term ? "1" : "0")),
                    port, c.ignores_term);
    ASSERT_TRUE(fake.child);
    // Listening: its signal disposition is set by then.
    ASSERT_TRUE(wait_for([&] { return !ps::loopback_listeners(port).empty(); }));
    int said = 0;
    // The fourth argument is the grace period. A fake that ignores SIGTERM ends by SIGKILL after
    // 300 ms, and in both cases the callback runs exactly once.
    EXPECT_TRUE(ps::kill_pid(fake.child->id(), fake.argv(), [&] { ++said; }, 300ms));
    EXPECT_EQ(said, 1);
    auto end = fake.child->wait_polling(5ms, 10s);
    ASSERT_EQ(end.end, common::WaitOutcome::End::Exited);
    EXPECT_EQ(*end.status, (common::ExitStatus{common::ExitStatus::Kind::Signaled, c.ended_by}));
  }
}

// Another user's listener where the page or the worker would connect is named by its address
// and uid, from the kernel's table alone.
TEST(PortHolders, AnotherUsersListenerIsNamedByAddressAndUser) {
  using common::testing::ForeignListener;
  if (!ForeignListener::possible()) GTEST_SKIP() << "needs root to be another user";
  const struct {
    const char* address;
    std::optional<ps::Holder> want;
  } cases[] = {
      {"127.0.0.1", ps::Holder{"127.0.0.1", ForeignListener::kUid}},
      {"::1", ps::Holder{"::1", ForeignListener::kUid}},
      {"0.0.0.0", ps::Holder{"0.0.0.0", ForeignListener::kUid}},
      {"127.0.0.2", std::nullopt},  // connections to 127.0.0.1 never reach it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ForeignListener foreign({.address = c.address});
    ASSERT_TRUE(foreign.wait_listening(10s)) << foreign.error();
    EXPECT_EQ(ps::foreign_listener(foreign.port()), c.want);
  }
  LoopbackServer own;
  // A listener owned by this process is not foreign, so nothing is reported.
  EXPECT_EQ(ps::foreign_listener(static_cast<std::uint16_t>(own.port())), std::nullopt);
  // describe writes address:port followed by the user name found for the uid and the uid itself.
  // IPv6 addresses go in brackets, and a missing uid reads "user unknown".
  EXPECT_EQ(ps::describe({"127.0.0.1", 65534}, 3874), "127.0.0.1:3874 (user nobody, uid 65534)");
  EXPECT_EQ(ps::describe({"::1", std::nullopt}, 3874), "[::1]:3874 (user unknown)");
}

// The shell's hold on [::1]:port: nobody else can listen there, a connection there is refused,
// and a client of "localhost" goes on to 127.0.0.1, where the server listens.
TEST(LoopbackHold, KeepsTheIpv6LoopbackFromEveryoneAndLocalhostReachesTheServer) {
  using common::testing::ForeignListener;
  LoopbackServer server;
  server.route("/", {.body = "ours"});
  const auto port = static_cast<std::uint16_t>(server.port());
  ps::LoopbackHold hold(port);
  ASSERT_TRUE(hold.take());
  // A second take() on a hold already taken also succeeds.
  EXPECT_TRUE(hold.take()) << "taken once, held on";

  common::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  six.sin6_port = htons(port);
  // The connection is refused rather than accepted: the address is taken, but nothing answers
  // there.
  EXPECT_NE(::connect(probe.get(), reinterpret_cast<sockaddr*>(&six), sizeof six), 0);
  // errno is read right after connect, before any other call can change it.
  EXPECT_EQ(errno, ECONNREFUSED);

  // libcurl with its defaults (both address families) falls back to 127.0.0.1.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  ASSERT_TRUE(curl_ready);
  CURL* curl = curl_easy_init();
  std::string body;
  const std::string url = "http://localhost:" + std::to_string(port) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // The unary + turns the capture-free lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning size * n tells curl every byte was taken.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t n, void* out) {
                     static_cast<std::string*>(out)->append(data, size * n);
                     return size * n;
                   });
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
  EXPECT_EQ(body, "ours");

  // The remaining checks run only when a listener can be opened as another user.
  if (!ForeignListener::possible()) GTEST_SKIP() << "needs root to be another user";
  ForeignListener foreign({.address = "::1", .port = port});
  // With the hold in place, another user cannot bind [::1] on the same port.
  EXPECT_FALSE(foreign.wait_listening(10s));
  EXPECT_NE(foreign.error().find("Address already in use"), std::string::npos) << foreign.error();

  // Another user who was there first: the hold fails and names them.
  ForeignListener first({.address = "::1"});
  ASSERT_TRUE(first.wait_listening(10s)) << first.error();
  // Here the other user took [::1] first, so take fails and holder names that user's address and
  // uid.
  ps::LoopbackHold late(first.port());
  EXPECT_FALSE(late.take());
  EXPECT_EQ(late.holder(), (ps::Holder{"::1", ForeignListener::kUid}));
}

}  // namespace
