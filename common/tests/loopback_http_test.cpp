// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The loopback test server itself: request bodies, holds outside the handler lock, answers that
// never come, early answers, a slow reader, other addresses and fixed ports. Spoken to over raw
// sockets, so what is on the wire is what the test wrote.
#include "common/testing/loopback_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>

namespace {

using common::testing::BodyReading;
using common::testing::ListenOn;
using common::testing::LoopbackServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Opens a blocking IPv4 TCP socket and connects it; a failed connect closes the socket and gives
// -1, which lets a test check that nothing listens at an address and port.
int connect_to(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, std::string_view text) {
  // The whole text must go in one send. MSG_NOSIGNAL makes a send to a closed peer fail with an
  // error instead of raising SIGPIPE, which would end the test process. A failed ASSERT returns
  // only from this helper.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything until the server closes; `error` gets errno when the read fails instead.
std::string read_to_end(int fd, int* error = nullptr) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A recv interrupted by a signal is retried, so it is not taken for the end of the stream.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && error != nullptr) *error = errno;
    // Zero (an orderly close) and an error both end the read with the bytes received so far. After
    // a reset with nothing sent, this gives "" and `error` is ECONNRESET.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Uses one connection per request and reads until the server closes it, so the answer is complete
// only because the server closes after answering.
std::string round_trip(const LoopbackServer& server, std::string_view request) {
  const int fd = connect_to("127.0.0.1", server.port());
  EXPECT_GE(fd, 0);
  send_text(fd, request);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

std::string file_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as written, so the comparison with the sent body is exact.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoopbackServer, RecordsBodiesInMemoryAndPutBodiesInAFile) {
  LoopbackServer server;
  server.route("/p", {.body = "ok"});
  // The head and the start of the body in one piece, the rest later.
  const int fd = connect_to("127.0.0.1", server.port());
  // Sends the head, declaring 10 body bytes, together with the first 5 body bytes. The other 5
  // follow 20 ms later, so the server must go on reading after its first piece: 5 + 5 = 10.
  send_text(fd, "POST /p?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n{\"a\":");
  std::this_thread::sleep_for(20ms);
  send_text(fd, "\"bc\"}");
  EXPECT_THAT(read_to_end(fd), HasSubstr("\r\n\r\nok"));
  ::close(fd);
  // The PUT's 5-byte body is expected only in a file: reqs[1].body stays empty and body_file holds
  // "bytes".
  EXPECT_THAT(round_trip(server, "PUT /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nbytes"),
              StartsWith("HTTP/1.1 200"));
  // A GET with no Content-Length is recorded with body_length 0.
  EXPECT_THAT(round_trip(server, "GET /p HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 200"));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path(), "/p");
  EXPECT_EQ(reqs[0].body, "{\"a\":\"bc\"}");
  EXPECT_EQ(reqs[0].body_length, 10u);
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].body_length, 5u);
  EXPECT_EQ(file_text(reqs[1].body_file), "bytes");
  EXPECT_EQ(reqs[2].body_length, 0u);
  // Request times do not decrease in the order the requests were sent.
  EXPECT_LE(reqs[0].at, reqs[1].at);
  EXPECT_LE(reqs[1].at, reqs[2].at);
}

// A held answer blocks only its own connection: other requests are answered meanwhile.
TEST(LoopbackServer, AHoldWaitsOutsideTheHandlerLock) {
  LoopbackServer server;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler returns at once with a `hold` callable. Only that callable blocks, on a shared
  // future copied into both lambdas, and it produces the real reply once released.
  server.handle("/poll", [released](const LoopbackServer::Request&) {
    return LoopbackServer::Reply{.hold = [released] {
      released.wait();
      return LoopbackServer::Reply{.body = "late"};
    }};
  });
  server.route("/now", {.body = "now"});
  auto held = std::async(std::launch::async, [&] { return round_trip(server, "GET /poll HTTP/1.1\r\n\r\n"); });
  EXPECT_THAT(round_trip(server, "GET /now HTTP/1.1\r\n\r\n"), HasSubstr("now"));
  // A zero wait that times out shows the held request is still unanswered after /now was answered.
  EXPECT_EQ(held.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  EXPECT_THAT(held.get(), HasSubstr("\r\n\r\nlate"));
}

TEST(LoopbackServer, ClosesWithoutAnswerCleanlyOrWithAReset) {
  LoopbackServer server;
  // The first route closes the connection without an answer; the second resets it.
  server.route("/fin", {.close_without_answer = true});
  server.route("/rst", {.reset = true});
  EXPECT_EQ(round_trip(server, "GET /fin HTTP/1.1\r\n\r\n"), "");

  const int fd = connect_to("127.0.0.1", server.port());
  send_text(fd, "GET /rst HTTP/1.1\r\n\r\n");
  int error = 0;
  EXPECT_EQ(read_to_end(fd, &error), "");
  EXPECT_EQ(error, ECONNRESET);
  ::close(fd);
}

// The answer arrives while the body is still unsent; the body is recorded once it comes.
TEST(LoopbackServer, AnswersBeforeTheBodyWhenTheRouteSaysSo) {
  LoopbackServer server;
  server.handle(
      "/up",
      [](const LoopbackServer::Request& r) {
        // With answer_first, the handler runs after the head only. body_length already reads 4
        // from Content-Length, so the body is "seen 4" while the body itself is unsent.
        return LoopbackServer::Reply{.status = 403, .body = "seen " + std::to_string(r.body_length)};
      },
      BodyReading{.answer_first = true});
  const int fd = connect_to("127.0.0.1", server.port());
  send_text(fd, "PUT /up HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
  pollfd p{fd, POLLIN, 0};
  // One ready descriptor within 10 s means the answer came before any body byte was sent.
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer before the body";
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<std::size_t>(n)), StartsWith("HTTP/1.1 403"));
  send_text(fd, "late");
  // The body is sent after the answer, and reading to the close waits for the server to finish.
  // The server records the late body in a file.
  read_to_end(fd);
  ::close(fd);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body_length, 4u);
  EXPECT_EQ(file_text(reqs[0].body_file), "late");
}

TEST(LoopbackServer, ASlowReaderTakesTheBodyInPiecesWithPauses) {
  LoopbackServer server;
  server.handle("/slow", [](const LoopbackServer::Request&) { return LoopbackServer::Reply{}; },
                BodyReading{.chunk = 10, .pause = 20ms});
  const std::string body(100, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(round_trip(server, "POST /slow HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + body),
              StartsWith("HTTP/1.1 200"));
  // Ten pieces, a pause after each: never faster than the pauses.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(server.requests().at(0).body, body);
}

TEST(LoopbackServer, ListensOnAnotherLoopbackAddressAndAFixedPort) {
  const int port = common::testing::refused_port();
  LoopbackServer server(ListenOn{.address = "127.0.0.2", .port = port});
  server.route("/x", {.body = "remote"});
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.base(), "http://127.0.0.2:" + std::to_string(port));
  EXPECT_EQ(connect_to("127.0.0.1", port), -1);
  const int fd = connect_to("127.0.0.2", port);
  ASSERT_GE(fd, 0);
  send_text(fd, "GET /x HTTP/1.1\r\n\r\n");
  EXPECT_THAT(read_to_end(fd), HasSubstr("remote"));
  ::close(fd);
  // A second server on the same address and port throws while the first one still holds them.
  EXPECT_THROW(LoopbackServer(ListenOn{.address = "127.0.0.2", .port = port}), std::runtime_error);
}

}  // namespace
