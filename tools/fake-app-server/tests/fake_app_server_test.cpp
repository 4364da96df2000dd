// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The fake application server: its body checks, and the program as the desktop shell starts it
// (the runtime's command line and environment, the raw health probe, the ways it ends).
#include "fake_app/fake_app_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "common/process.hpp"

namespace fake_app {
namespace {

using ::testing::HasSubstr;

// Sorted keys at any depth, with spaces only inside strings, pass. Swapped keys at top or nested
// level, a space after a colon, a trailing newline, a top-level array and truncated JSON all fail.
TEST(FakeAppServer, BodyProblemsAreUnsortedKeysWhiteSpaceAndNonObjects) {
  const struct {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":{"c":[{"d":1,"e":" spaced string "}]}})", true},
      {R"({"b":1,"a":2})", false},
      {R"({"a":{"z":1,"y":2}})", false},
      {R"({"a": 1})", false},
      {"{\"a\":1}\n", false},
      {R"([1,2])", false},
      {R"({"a":)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(!body_problem(c.body).has_value(), c.ok);
  }
}

struct Started {
  common::Child child;
  std::string first_line;
};

// Starts the program and reads its "listening" line (it is ready then).
Started start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              common::Stdio in = common::Stdio::null()) {
  // Standard error is discarded; stdout is piped only to read the listening line.
  common::Command cmd(FAKE_APP_SERVER_BIN);
  cmd.args(args).set_stdin(in).set_stdout(common::Stdio::pipe()).set_stderr(common::Stdio::null());
  for (const auto& [k, v] : env) cmd.env(k, v);
  auto child = cmd.spawn();
  if (!child) throw std::runtime_error(child.error());
  common::UniqueFd out = child->take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return {std::move(*child), line};
}

// The shell's probe: 64 bytes of HTTP/1.0, then everything until the server closes.
std::string probe(int port) {
  // A failed connect returns "", which the standard-input test uses to show nothing listens any
  // more.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // HTTP/1.0 with Connection: close makes the server close after answering, which ends the recv
  // loop below.
  const std::string request = "GET /api/health HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

nlohmann::json health_of(const std::string& answer) {
  // The JSON body starts after the blank line that ends the headers.
  return nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
}

TEST(FakeAppServerProgram, AnswersTheHealthProbeWithItsOwnPidAndVersion) {
  const struct {
    const char* name;
    bool flags;  // the port and version on the command line, else in the environment
  } cases[] = {{"flags", true}, {"environment", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = common::testing::refused_port();
    // In the flags case PORT=1 is set too, so --port must take precedence; the first argument
    // stands for the script path and is ignored.
    auto started =
        c.flags ? start({"server/server.js", "--port", std::to_string(port), "--version", "1.2.3"},
                        {{"PORT", "1"}})
                : start({"server/server.js"}, {{"PORT", std::to_string(port)},
                                               {"HOSTNAME", "127.0.0.1"},
                                               {"PLOVIK_APP_VERSION", "1.2.3"}});
    EXPECT_EQ(started.first_line, "fake-app-server listening on http://127.0.0.1:" + std::to_string(port));
    const auto health = health_of(probe(port));
    EXPECT_EQ(health["app"], "plovik");
    // The pid in the answer must be the spawned child's own.
    EXPECT_EQ(health["pid"], started.child.id());
    EXPECT_EQ(health["version"], "1.2.3");
    ::kill(started.child.id(), SIGTERM);
    auto status = started.child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
  }
}

TEST(FakeAppServerProgram, EndsWhenItsStandardInputCloses) {
  int pipe_fds[2];
  // O_CLOEXEC keeps the write end out of the child; if the child held it, its standard input would
  // never reach end of file.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int port = common::testing::refused_port();
  auto started = start({"--port", std::to_string(port)}, {{"PLOVIK_EXIT_ON_STDIN_CLOSE", "1"}},
                       common::Stdio::borrow_fd(pipe_fds[0]));
  ::close(pipe_fds[0]);
  EXPECT_THAT(probe(port), HasSubstr("plovik"));
  ::close(pipe_fds[1]);
  auto status = started.child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  // An empty answer means the port no longer accepts connections.
  EXPECT_EQ(probe(port), "");
}

TEST(FakeAppServerProgram, RefusesABadCommandLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port", "70000"}, {"--bogus"}, {"--bind", "example.com"}}) {
    common::Command cmd(FAKE_APP_SERVER_BIN);
    cmd.args(args).set_stdin(common::Stdio::null()).set_stdout(common::Stdio::null()).set_stderr(
        common::Stdio::null());
    auto child = cmd.spawn();
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->number, 2);
  }
}

}  // namespace
}  // namespace fake_app
