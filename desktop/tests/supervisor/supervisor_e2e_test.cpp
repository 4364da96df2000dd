// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The supervisor with real children: the real render worker installed as `framekiln` and the
// fake application server program as `node` (exec'd, so its pid is the one the shell started),
// in the real shell under Xvfb in the test's own network namespace. The worker token is read
// from the children's own environments and never printed: every text a failure shows has it
// blotted out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "common/testing/children.hpp"
#include "common/testing/foreign_listener.hpp"
#include "shell/shell_support.hpp"
#include "supervisor/supervisor_support.hpp"
#include "support/installed_shell.hpp"

namespace {

namespace fs = std::filesystem;
using platform::webview::testing::ShellSession;
using platform::webview::testing::wait_until;
using shell_test::Program;
using supervisor_test::Json;
using supervisor_test::read;
using namespace std::chrono_literals;

constexpr const char* kClaim = "fake-app-server: POST /api/exports/worker/claim";

// The pid of the process `parent` started from `program`, if it runs.
std::optional<pid_t> child_running(pid_t parent, const fs::path& program) {
  for (const auto& child : common::testing::children_of(parent)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(child.pid) + "/exe", ec) == program) {
      return child.pid;
    }
  }
  return std::nullopt;
}

// One variable of a process's environment as it was started ("" when absent).
std::string environ_value(pid_t pid, const std::string& name) {
  const std::string all = read("/proc/" + std::to_string(pid) + "/environ");
  const std::string prefix = name + "=";
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    if (all.compare(at, prefix.size(), prefix) == 0) {
      return all.substr(at + prefix.size(), end - at - prefix.size());
    }
    at = end + 1;
  }
  return "";
}

// `text` with every copy of the secret blotted out, fit for a failure message.
std::string blotted(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at; (at = text.find(secret)) != std::string::npos;) {
    text.replace(at, secret.size(), "<token>");
  }
  return text;
}

// The first line of `text` that holds `part` ("" when none does).
std::string first_line_with(const std::string& text, const std::string& part) {
  const std::size_t at = text.find(part);
  if (at == std::string::npos) return "";
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// The shell with both real-world children, run until the worker's first claim has reached the
// server.
struct Launched {
  ShellSession session;
  shell_test::Installed app;
  std::optional<Program> shell;
  pid_t server = 0, worker = 0;
  std::string token;  // the server's, from its own environment

  fs::path log(const std::string& name) const {
    return session.cache_home() / "com.plovik.editor" / name;
  }
  // The shell's output and both logs, token blotted out.
  std::string said() const {
    return blotted("shell:\n" + shell->all_lines() + "sidecar.log:\n" + read(log("sidecar.log")) +
                       "framekiln.log:\n" + read(log("framekiln.log")),
                   token);
  }
  std::string first_claim() const { return first_line_with(read(log("sidecar.log")), kClaim); }

  static std::unique_ptr<Launched> start() {
    auto session = shell_test::begin_session();
    if (!session) return nullptr;
    auto app = shell_test::install_shell(session->root() / "app",
                                         {.env = {{"PLOVIK_ALLOW_SOFTWARE_GPU", "1"}},
                                          .worker = true,
                                          .node_program = FAKE_APP_SERVER_BIN,
                                          .worker_program = FRAMEKILN_BIN});
    EXPECT_TRUE(app.has_value()) << app.error();
    if (!app) return nullptr;
    auto l = std::unique_ptr<Launched>(new Launched{std::move(*session), std::move(*app)});
    auto shell = Program::start(l->session, l->app.program.string());
    EXPECT_TRUE(shell.has_value()) << shell.error();
    if (!shell) return nullptr;
    l->shell.emplace(std::move(*shell));
    const pid_t shell_pid = l->shell->child().id();

    std::optional<pid_t> server;
    EXPECT_TRUE(wait_until(
        [&] { return (server = child_running(shell_pid, l->app.resources / "node")).has_value(); },
        30s))
        << l->said();
    if (!server) return nullptr;
    l->server = *server;
    // Its program is named a moment before the kernel has laid out its environment.
    EXPECT_TRUE(wait_until(
        [&] { return !(l->token = environ_value(l->server, "PLOVIK_WORKER_TOKEN")).empty(); },
        30s))
        << l->said();

    // The worker comes up on the software GPU first, which takes a while on a busy machine;
    // its first poll follows at once.
    EXPECT_TRUE(wait_until([&] { return !l->first_claim().empty(); }, 180s)) << l->said();
    if (l->first_claim().empty()) return nullptr;
    std::optional<pid_t> worker = child_running(shell_pid, l->app.resources / "framekiln");
    EXPECT_TRUE(worker.has_value()) << l->said();
    if (!worker) return nullptr;
    l->worker = *worker;
    return l;
  }
};

TEST(SupervisorEndToEnd, TheWorkersFirstClaimReachesTheServerWithItsPortAndToken) {
  auto launched = Launched::start();
  ASSERT_TRUE(launched);
  const std::string& token = launched->token;
  // Sizes and positions only: the token itself is never printed.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(environ_value(launched->worker, "PLOVIK_WORKER_TOKEN") == token)
      << "the worker was given another token than the server";

  // The fake compares the worker's header with the token of its own environment; the line
  // carries its verdict and the claim's body, never the token.
  const std::string claim = launched->first_claim();
  EXPECT_NE(claim.find("(worker token: matches)"), std::string::npos)
      << blotted(claim, token) << "\n"
      << launched->said();
  const auto body = Json::parse(claim.substr(claim.find('{')), nullptr, false);
  EXPECT_EQ(body.value("port", Json()), 3874) << blotted(claim, token);

  for (const auto& [what, text] :
       {std::pair<std::string, std::string>{"sidecar.log", read(launched->log("sidecar.log"))},
        {"framekiln.log", read(launched->log("framekiln.log"))},
        {"the shell's output", launched->shell->all_lines()}}) {
    EXPECT_EQ(text.find(token), std::string::npos) << "the token is in " << what;
  }
}

TEST(SupervisorEndToEnd, AKilledShellsWorkerAndServerEndOnTheirClosedInput) {
  // Orphaned, the children come to this process, which collects them.
  common::testing::become_subreaper();
  auto launched = Launched::start();
  ASSERT_TRUE(launched);
  // The shell alone, as a crash ends it (a kill of the child would end its family too).
  ::kill(launched->shell->child().id(), SIGKILL);
  ASSERT_TRUE(launched->shell->wait_exit(30s).has_value());
  for (const auto& [role, pid] :
       {std::pair{"server", launched->server}, std::pair{"worker", launched->worker}}) {
    SCOPED_TRACE(role);
    int ws = 0;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(pid, &ws, WNOHANG) == pid; }, 30s))
        << launched->said();
    EXPECT_EQ(common::ExitStatus::from_wait_status(ws),
              (common::ExitStatus{common::ExitStatus::Kind::Exited, 0}))
        << launched->said();
  }
  // Ended by its watcher of standard input, not by a failure that happens to exit 0.
  EXPECT_NE(read(launched->log("framekiln.log"))
                .find("parent pipe closed — shell exited; stopping worker"),
            std::string::npos)
      << launched->said();
}

// After a crash of the server, another user lying in wait takes 127.0.0.1:3874. The worker's
// next claims find it there and send it nothing, its token least of all; the shell names it.
TEST(SupervisorEndToEnd, AnotherUserWhoTakesThePortAfterACrashGetsNoClaimAndNoToken) {
  using common::testing::ForeignListener;
  if (!ForeignListener::possible()) GTEST_SKIP() << "needs root to be another user";
  auto launched = Launched::start();
  ASSERT_TRUE(launched);
  ForeignListener foreign({.address = "127.0.0.1",
                           .port = 3874,
                           .wait_for_port = true,
                           .answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 2\r\nConnection: close\r\n\r\n{}"});
  ASSERT_EQ(::kill(launched->server, SIGKILL), 0);
  ASSERT_TRUE(foreign.wait_listening(30s)) << foreign.error();
  EXPECT_TRUE(wait_until(
      [&] {
        return read(launched->log("framekiln.log"))
                   .find("127.0.0.1:3874 is another user's (uid 65534), not this worker's server") !=
               std::string::npos;
      },
      90s))
      << launched->said();
  EXPECT_TRUE(launched->shell->said("127.0.0.1:3874 (user nobody, uid 65534) is held by another program"))
      << launched->said();
  foreign.stop();
  for (const std::string& request : foreign.requests()) {
    std::string lower = request;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("x-plovik-worker"), std::string::npos)
        << blotted(request.substr(0, request.find("\r\n")), launched->token);
    EXPECT_EQ(request.find("/api/exports/worker/claim"), std::string::npos)
        << blotted(request.substr(0, request.find("\r\n")), launched->token);
  }
}

}  // namespace
