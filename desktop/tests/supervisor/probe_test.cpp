// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The health probe on the wire, its bounds, the owner of a listening socket, and which
// processes the supervisor may stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include "app_lib/supervisor/prod_server.hpp"
#include "common/testing/loopback_http.hpp"
#include "supervisor/supervisor_support.hpp"

namespace {

namespace ps = app_lib::prod_server;
namespace fs = std::filesystem;
using common::testing::LoopbackServer;
using namespace std::chrono_literals;

// A listening socket on an ephemeral port of 127.0.0.1.
struct Listener {
  common::UniqueFd fd;
  std::uint16_t port = 0;
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port = ntohs(a.sin_port);
  }
};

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
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    (void)common::write_all(conn, answer);
    ::close(conn);
  });
  auto raw = ps::health_response_on(listener.port, 3s, 64 * 1024);
  server.join();
  EXPECT_EQ(seen, "GET /api/health HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(raw, answer);
}

TEST(HealthProbe, IsBoundedInTimeAndSize) {
  LoopbackServer server;
  // A byte every two seconds never trips a per-read limit.
  server.route("/api/health", {.body = std::string(20, 'x'), .chunk = 1, .pause = 2000ms});
  const auto start = std::chrono::steady_clock::now();
  auto raw = ps::health_response_on(static_cast<std::uint16_t>(server.port()), 3s, 64 * 1024);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->starts_with("HTTP/1.1 200")) << *raw;
  EXPECT_LT(raw->size() - raw->find("\r\n\r\n") - 4, 20u) << "the whole trickle was waited for";
  EXPECT_LT(took, 6s);

  LoopbackServer big;
  big.route("/api/health", {.body = std::string(1 << 20, '{')});
  raw = ps::health_response_on(static_cast<std::uint16_t>(big.port()), 3s, 64 * 1024);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 64u * 1024);
}

TEST(HealthProbe, NothingListeningIsNoAnswer) {
  std::uint16_t port;
  {
    Listener closed;
    port = closed.port;
  }
  EXPECT_EQ(ps::health_response_on(port, 3s, 64 * 1024), std::nullopt);
}

// The fake server as resources/node of a scratch folder, listening on `port`.
struct FakeServer {
  fs::path node, script;
  std::optional<common::Child> child;

  FakeServer(const fs::path& dir, std::uint16_t port) : node(dir / "node"), script(dir / "s.js") {
    fs::create_hard_link(FAKE_CHILD, node);
    common::Command cmd(node.string());
    cmd.arg(script.string())
        .env("PORT", std::to_string(port))
        .set_stdin(common::Stdio::pipe())
        .set_stdout(common::Stdio::null())
        .set_stderr(common::Stdio::null());
    auto started = cmd.spawn();
    if (started) child.emplace(std::move(*started));
  }
  std::vector<std::string> argv() const { return {node.string(), script.string()}; }
};

std::uint16_t free_port() {
  Listener l;
  return l.port;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ListeningSocket, IsFoundAtItsOwner) {
  LoopbackServer own;
  const auto own_port = static_cast<std::uint16_t>(own.port());
  EXPECT_EQ(ps::listening_process(own_port), ::getpid());
  EXPECT_TRUE(ps::holds_listening_socket(::getpid(), own_port));

  const auto port = free_port();
  FakeServer fake(supervisor_test::fresh_dir("listen"), port);
  ASSERT_TRUE(fake.child);
  ASSERT_TRUE(wait_for([&] { return ps::listening_process(port).has_value(); }));
  EXPECT_EQ(ps::listening_process(port), fake.child->id());
  EXPECT_TRUE(ps::holds_listening_socket(fake.child->id(), port));
  EXPECT_FALSE(ps::holds_listening_socket(::getpid(), port));
  EXPECT_FALSE(ps::holds_listening_socket(fake.child->id(), own_port));
  EXPECT_EQ(ps::listening_process(free_port()), std::nullopt);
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
    EXPECT_FALSE(ps::kill_pid(c.pid, c.argv, [&] { warned = true; }));
    EXPECT_FALSE(warned);
  }
  EXPECT_EQ(fake.child->try_wait().value(), std::nullopt) << "still running";
  EXPECT_EQ(other->try_wait().value(), std::nullopt) << "still running";

  bool warned = false;
  EXPECT_TRUE(ps::kill_pid(pid, argv, [&] { warned = true; }));
  EXPECT_TRUE(warned);
  auto end = fake.child->wait_polling(5ms, 10s);
  ASSERT_EQ(end.end, common::WaitOutcome::End::Exited);
  EXPECT_EQ(*end.status, (common::ExitStatus{common::ExitStatus::Kind::Signaled, SIGTERM}));
  // Its pid is collected now: a second attempt finds nobody, whoever has the number next.
  EXPECT_FALSE(ps::kill_pid(pid, argv));
}

}  // namespace
