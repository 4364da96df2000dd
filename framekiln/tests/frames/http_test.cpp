// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's HTTP agent against a loopback server: what goes on the wire, refused answers and
// their bodies, caps, redirects and protocols, callbacks that stop a transfer, deadlines, and
// several threads at once.
#include "framekiln/frames/http.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/testing/foreign_listener.hpp"
#include "common/testing/loopback_http.hpp"

namespace framekiln::http {
namespace {

using common::testing::LoopbackServer;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// As the program's main does, before any thread: curl's global start is not thread-safe.
[[maybe_unused]] const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HttpAgent, SendsExactlyTheHeadersAsked) {
  LoopbackServer server;
  server.route("/x", {.body = "{}"});
  const std::vector<Header> headers = {{"x-plovik-worker", ""}, {"x-lease", "L1"}};
  ASSERT_TRUE(agent().fetch({.url = server.url("/x"), .headers = headers}, 100));
  const std::string body(2 << 20, 'b');  // large enough that curl would ask for 100-continue
  ASSERT_TRUE(
      agent().fetch({.method = "POST", .url = server.url("/x"), .headers = headers, .body = body},
                    100));
  std::string sent = "put body";
  std::size_t at = 0;
  ASSERT_TRUE(agent().fetch({.method = "PUT",
                             .url = server.url("/x"),
                             .headers = headers,
                             .read = [&](std::span<char> out) -> common::Result<std::size_t> {
                               const std::size_t n = std::min(out.size(), sent.size() - at);
                               std::copy_n(sent.data() + at, n, out.data());
                               at += n;
                               return n;
                             },
                             .length = sent.size()},
                            100));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::vector<std::string> methods = {"GET", "POST", "PUT"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(methods[i]);
    EXPECT_EQ(reqs[i].method, methods[i]);
    std::map<std::string, std::string> custom = reqs[i].headers;
    custom.erase("host");
    custom.erase("content-length");
    EXPECT_EQ(custom, (std::map<std::string, std::string>{{"x-plovik-worker", ""},
                                                          {"x-lease", "L1"}}));
  }
  EXPECT_EQ(reqs[1].body, body);
  EXPECT_EQ(reqs[2].body_length, sent.size());
  EXPECT_EQ(file_text(reqs[2].body_file), sent);
}

TEST(HttpAgent, RefusedAnswersKeepTheirBodyUpToTheCap) {
  LoopbackServer server;
  server.route("/small", {.status = 500, .body = "{\"error\":\"boom\"}"});
  server.route("/large", {.status = 503, .body = std::string(3000, 'x')});
  server.route("/ok-large", {.body = std::string(3000, 'y')});
  server.route("/cut", {.status = 502, .body = "partial", .announced = 100});

  auto small = agent().fetch({.url = server.url("/small")}, 10, 1000);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().refused());
  EXPECT_EQ(small.error().status, 500);
  EXPECT_EQ(small.error().body, "{\"error\":\"boom\"}");
  EXPECT_TRUE(small.error().body_whole);

  auto large = agent().fetch({.url = server.url("/large")}, 10, 1000);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().status, 503);
  EXPECT_EQ(large.error().body, "");
  EXPECT_FALSE(large.error().body_whole);

  auto cut = agent().fetch({.url = server.url("/cut")}, 10, 1000);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().status, 502);
  EXPECT_FALSE(cut.error().body_whole);

  auto ok_large = agent().fetch({.url = server.url("/ok-large")}, 1000);
  ASSERT_FALSE(ok_large);
  EXPECT_FALSE(ok_large.error().refused());
  EXPECT_EQ(ok_large.error().text, "the answer is longer than 1000 bytes");
}

TEST(HttpAgent, FollowsRedirectsOnlyWhenAskedAndSpeaksOnlyHttp) {
  LoopbackServer server;
  server.route("/go", {.status = 302, .body = "", .headers = {"Location: /there"}});
  server.route("/to-file", {.status = 302, .body = "", .headers = {"Location: file:///etc/passwd"}});
  server.route("/there", {.body = "arrived"});

  auto stay = agent().fetch({.url = server.url("/go")}, 100);
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->status, 302);
  auto follow = agent().fetch({.url = server.url("/go"), .follow_redirects = true}, 100);
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->body, "arrived");
  EXPECT_FALSE(agent().fetch({.url = server.url("/to-file"), .follow_redirects = true}, 100));
  EXPECT_FALSE(agent().fetch({.url = "file:///etc/passwd"}, 100));
  EXPECT_FALSE(agent().fetch({.url = "ftp://127.0.0.1/x"}, 100));
}

// A callback's reason is the failure's text, never curl's "callback aborted" words.
TEST(HttpAgent, CallbacksStopATransferWithTheirOwnWords) {
  LoopbackServer server;
  server.route("/body", {.body = std::string(100000, 'z'), .chunk = 1000});
  server.route("/put", {});

  const Receiver stop_at_once{.on_body = [](std::string_view) -> common::Status {
    return common::fail("export canceled by user");
  }};
  auto got = agent().stream({.url = server.url("/body")}, stop_at_once);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().stopped);
  EXPECT_EQ(got.error().text, "export canceled by user");
  EXPECT_EQ(got.error().status, 200);

  const Receiver refuse_head{.on_head = [](const Head& head) -> common::Status {
    return common::fail("status " + std::to_string(head.status));
  }};
  got = agent().stream({.url = server.url("/missing")}, refuse_head);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "status 404");

  got = agent().stream({.method = "PUT",
                        .url = server.url("/put"),
                        .read = [](std::span<char>) -> common::Result<std::size_t> {
                          return common::fail("export canceled by user");
                        },
                        .length = 10},
                       Receiver{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "export canceled by user");

  // A header that would write headers of its own is not sent at all.
  EXPECT_FALSE(agent().fetch({.url = server.url("/put"), .headers = {{"x", "a\r\nInjected: 1"}}},
                             100));
  for (const auto& r : server.requests()) EXPECT_THAT(r.headers, Not(::testing::Contains(
                                                                     ::testing::Key("injected"))));
}

TEST(HttpAgent, ADeadlineEndsATricklingAnswer) {
  LoopbackServer server;
  server.route("/trickle", {.body = std::string(1000, 't'), .chunk = 1, .pause = 50ms});
  auto got = agent().fetch({.url = server.url("/trickle"), .deadline = 300ms}, 10000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "no complete answer within 300 ms");
  // Whole seconds read as seconds.
  got = agent().fetch({.url = server.url("/trickle"), .deadline = 1000ms}, 10000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "no complete answer within 1 s");
}

TEST(HttpAgent, ServesSeveralThreadsAtOnce) {
  LoopbackServer server;
  server.handle("/echo", [](const LoopbackServer::Request& r) {
    return LoopbackServer::Reply{.body = r.target};
  });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async, [&server, i] {
      std::string seen;
      for (int k = 0; k < 20; ++k) {
        const std::string target = "/echo?t=" + std::to_string(i) + "-" + std::to_string(k);
        auto got = agent().fetch({.url = server.url(target)}, 100);
        seen += got && got->body == target ? "" : "x";
      }
      return seen;
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), "");
}

// Another user's listener on the loopback gets nothing: not on the IPv6 loopback that
// "localhost" could also mean, not on 127.0.0.1 itself. Our own user's server is spoken to.
TEST(HttpAgent, SendsNothingToAnotherUsersLoopbackListener) {
  using common::testing::ForeignListener;
  if (!ForeignListener::possible()) GTEST_SKIP() << "needs root to be another user";
  const struct {
    const char* name;
    const char* address;  // where the other user listens
    const char* host;     // what the URL names
    const char* refusal;  // in the failure's text
  } cases[] = {
      // Nothing listens on 127.0.0.1 there: "localhost" must not go on to ::1.
      {"localhost, another user on ::1", "::1", "localhost", "Couldn't connect"},
      {"localhost, another user on 127.0.0.1", "127.0.0.1", "localhost",
       "is another user's (uid 65534), not this worker's server; nothing was sent"},
      {"127.0.0.1, another user there", "127.0.0.1", "127.0.0.1",
       "is another user's (uid 65534), not this worker's server; nothing was sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignListener foreign({.address = c.address,
                             .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
    ASSERT_TRUE(foreign.wait_listening(10s)) << foreign.error();
    const std::string url = "http://" + std::string(c.host) + ":" +
                            std::to_string(foreign.port()) + "/api/exports/worker/claim";
    auto got = agent().fetch({.method = "POST",
                              .url = url,
                              .headers = {{"x-plovik-worker", "the-token"}},
                              .body = "{}"},
                             100);
    ASSERT_FALSE(got) << "answered " << got->body;
    EXPECT_THAT(got.error().text, HasSubstr(c.refusal));
    foreign.stop();
    for (const std::string& request : foreign.requests()) EXPECT_EQ(request, "");
  }
  // The same with our own server: "localhost" reaches it.
  LoopbackServer own;
  own.route("/api/exports/worker/claim", {.body = "{}"});
  auto got = agent().fetch({.method = "POST",
                            .url = "http://localhost:" + std::to_string(own.port()) +
                                   "/api/exports/worker/claim",
                            .headers = {{"x-plovik-worker", "the-token"}},
                            .body = "{}"},
                           100);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(own.requests().size(), 1u);
  EXPECT_EQ(own.requests()[0].headers.at("x-plovik-worker"), "the-token");
}

// Secrets follow the origin: the same scheme, host as spelled and port.
TEST(HttpUrls, SameOriginAndDisplayForm) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:3000/api/upload?n=1", "http://127.0.0.1:3000", true},
      {"HTTP://LocalHost:3000/x", "http://localhost:3000", true},
      {"http://example.com/x", "http://example.com:80", true},
      {"https://example.com/x", "https://example.com:443/", true},
      {"http://user@127.0.0.1:3000/x", "http://127.0.0.1:3000", true},
      {"http://[::1]:3000/x", "http://[::1]:3000", true},
      {"http://127.0.0.1:3001/x", "http://127.0.0.1:3000", false},
      {"https://127.0.0.1:3000/x", "http://127.0.0.1:3000", false},
      {"http://localhost:3000/x", "http://127.0.0.1:3000", false},
      {"http://127.0.0.1:3000@evil.example/x", "http://127.0.0.1:3000", false},
      {"http://127.0.0.1:3000.evil.example/x", "http://127.0.0.1:3000", false},
      {"/api/upload", "http://127.0.0.1:3000", false},
      {"http://:3000/x", "http://:3000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_origin(c.a, c.b), c.same);
    EXPECT_EQ(same_origin(c.b, c.a), c.same);
  }
  EXPECT_EQ(display_form("https://s.example/b/k.mp4?X-Signature=abc&e=1"), "https://s.example/b/k.mp4");
  EXPECT_EQ(display_form("http://h/p"), "http://h/p");
}

}  // namespace
}  // namespace framekiln::http
