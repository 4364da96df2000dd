// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The lease protocol client: every request's wire form as the fake application server saw it,
// and every error text for its scripted fault.
#include "framekiln/service/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/loopback_http.hpp"
#include "framekiln/frames/cancel.hpp"
#include "service/service_test_util.hpp"

namespace framekiln::api {
namespace {

using common::testing::LoopbackServer;
using fake_app::FakeAppServer;
using framekiln::testing::claim_of;
using framekiln::testing::Seen;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Headers = std::map<std::string, std::string>;

// Claims go to one endpoint; every later operation on export e1 goes to a single path, with POSTs
// naming the operation in an "op" field and the document fetched by GET.
const std::string kClaimPath = "/api/exports/worker/claim";
const std::string kOpPath = "/api/exports/worker/e1";

// 5000 two-byte characters: the fail text keeps 3900 characters, not 3900 bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  // The result is piece repeated times times, so "é" (two UTF-8 bytes) five thousand times is
  // 10000 bytes but 5000 characters.
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Drives one full lease through the fake server, then checks each request's method, path, headers
// and exact body in order; body keys come out in alphabetical order.
TEST(ApiWire, EveryRequestGoesOutInThePartsForm) {
  FakeAppServer fake({.token = "t0k"});
  // The document is left out of the claim, so claim.doc stays empty and document() has to fetch it
  // with a GET.
  fake.enqueue({.id = "e1", .doc = {{"project", {{"fps", 30}}}}, .doc_in_claim = false});
  // Trailing slashes of the base URL are dropped.
  const Api server(fake.base() + "//", "t0k");
  // Port 3874 and wait 0 become "port" and "wait_ms" in the claim body; no export id is asked for,
  // so no "export_id" key goes out.
  auto answer = server.poll(3874, "host#7", std::nullopt, 0);
  ASSERT_TRUE(answer) << answer.error();
  const Claim claim = std::get<Claim>(*answer);
  EXPECT_EQ(claim.id, "e1");
  // The enqueue sets no project id, so "p1" comes from the fake's own answer.
  EXPECT_EQ(claim.project_id, "p1");
  EXPECT_FALSE(claim.doc);

  // Progress 150 goes out as 100.0 and -3 as 0.0, so the sent percentage stays within 0 to 100; a
  // missing stage or percentage leaves its key out.
  EXPECT_EQ(claim.lease.progress(150.0, "render"), "running");
  EXPECT_EQ(claim.lease.progress(-3.0, std::nullopt), "running");
  EXPECT_EQ(claim.lease.progress(std::nullopt, std::nullopt), "running");
  // A sign that succeeds without giving a URL yields an empty optional, not an error.
  EXPECT_EQ(claim.lease.sign("projects/p1/exports/e1/a.mp4", "PUT"), std::nullopt);
  // The 5000-character failure text is cut to 3900 characters before sending, which is 7800 bytes
  // of "é".
  EXPECT_EQ(claim.lease.fail(repeated("é", 5000), "host#7", 1.5), "failed");
  auto doc = claim.lease.document();
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["project"]["fps"], 30);
  // This second claim names export e2 and gives no port or wait: the port goes out as null, while
  // the wait key is left out.
  EXPECT_EQ(server.poll(std::nullopt, "host#7", "e2", std::nullopt).has_value(), true);

  // Claims carry only the worker token; lease operations add the lease header with the lease the
  // fake issued for e1.
  const Headers worker = {{"x-plovik-worker", "t0k"}, {"content-type", "application/json"}};
  const std::string lease = "lease-e1-1";
  const Headers op = {{"x-plovik-worker", "t0k"},
                      {"x-plovik-export-lease", lease},
                      {"content-type", "application/json"}};
  // The GET for the document carries no content-type and an empty body, unlike every POST before
  // it.
  EXPECT_THAT(
      framekiln::testing::seen(fake.http().requests()),
      ElementsAre(
          Seen{"POST", kClaimPath, worker, R"({"port":3874,"wait_ms":0,"worker_id":"host#7"})"},
          Seen{"POST", kOpPath, op, R"({"op":"progress","progress_pct":100.0,"stage":"render"})"},
          Seen{"POST", kOpPath, op, R"({"op":"progress","progress_pct":0.0})"},
          Seen{"POST", kOpPath, op, R"({"op":"progress"})"},
          Seen{"POST", kOpPath, op,
               R"({"key":"projects/p1/exports/e1/a.mp4","method":"PUT","op":"sign"})"},
          Seen{"POST", kOpPath, op,
               R"({"error":")" + repeated("é", 3900) +
                   R"(","op":"fail","seconds":1.5,"worker_id":"host#7"})"},
          Seen{"GET", kOpPath, {{"x-plovik-worker", "t0k"}, {"x-plovik-export-lease", lease}}, ""},
          Seen{"POST", kClaimPath, worker, R"({"export_id":"e2","port":null,"worker_id":"host#7"})"}));
  // The fake records anything in the requests it did not accept; an empty list means every request
  // matched its protocol.
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// Without a token the header still goes, empty; a non-finite time goes as null.
TEST(ApiWire, AnEmptyTokenIsSentAndNonFiniteSecondsAreNull) {
  // An empty token still sends the worker header, with an empty value.
  FakeAppServer fake({.token = ""});
  const Claim claim = claim_of(fake, {.id = "e1"});
  // An infinite time cannot be written as a JSON number, so "seconds" is sent as null.
  EXPECT_EQ(claim.lease.fail("x", "w", std::numeric_limits<double>::infinity()), "failed");
  const auto last = fake.http().requests().back();
  EXPECT_EQ(last.headers.at("x-plovik-worker"), "");
  EXPECT_EQ(last.body, R"({"error":"x","op":"fail","seconds":null,"worker_id":"w"})");
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// Invalid UTF-8 in a failure text is replaced, not a reason to lose the report.
TEST(ApiWire, AFailureTextThatIsNotUtf8IsStillReported) {
  FakeAppServer fake;
  const Claim claim = claim_of(fake, {.id = "e1"});
  // The 0xFF byte is not valid UTF-8; the failure is still sent, with that byte replaced by
  // U+FFFD.
  EXPECT_EQ(claim.lease.fail("bad \xFF byte", "w", 0.0), "failed");
  EXPECT_EQ(fake.ops("e1", "fail").at(0).body["error"], "bad \uFFFD byte");
}

struct Outcome {
  std::string text;  // the error, or what a success gave
};

// nlohmann's own words for text that is not JSON.
std::string parse_error(const std::string& text) {
  try {
    (void)nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return "";
}

// Each case routes one scripted reply to one path, makes one call, and compares the error or
// result text it gives.
TEST(ApiErrors, EachScriptedFaultGivesItsText) {
  // 1000 characters of HTML; only its first 300 are quoted back in the error.
  const std::string html = "<html>" + std::string(994, 'h');
  // 9 MiB, used as an error string far past the 300-character cut.
  const std::string huge(9u << 20, 'e');
  // 11 MiB, more than the 10 MiB answer cap, so nothing of the body is quoted after the status.
  const std::string big(11u << 20, 'x');
  // Only the body is set, so the status stays at the Reply default, which the success cases below
  // rely on.
  const auto claim_answer = [](const std::string& json) {
    return LoopbackServer::Reply{.body = json};
  };
  const struct {
    const char* name;
    std::string path;
    LoopbackServer::Reply reply;
    // Each call receives the Api and a lease built from it, and returns the text compared with
    // want.
    std::function<std::string(const Api&, const ExportLease&)> call;
    std::string want;
  } cases[] = {
      {"json error", kOpPath, {.status = 422, .body = R"({"error":"row is not yours"})"},
       [](const Api&, const ExportLease& l) { return l.progress(1, "render").error(); },
       "progress: HTTP 422: row is not yours"},
      // A stale lease or a row that is gone: no longer this worker's, which is the cancel path.
      {"stale lease", kOpPath, {.status = 409, .body = R"({"error":"lease expired"})"},
       [](const Api&, const ExportLease& l) { return l.progress(1, "render").error(); },
       "export canceled by user"},
      {"row gone", kOpPath, {.status = 410, .body = R"({"error":"gone"})"},
       [](const Api&, const ExportLease& l) { return l.sign("k", "GET").error(); },
       "export canceled by user"},
      {"stale lease on the document", kOpPath, {.status = 409, .body = R"({"error":"stale"})"},
       [](const Api&, const ExportLease& l) { return l.document().error(); },
       "export canceled by user"},
      {"html body", kOpPath, {.status = 502, .body = html},
       [](const Api&, const ExportLease& l) { return l.progress(1, "render").error(); },
       "progress: HTTP 502: " + html.substr(0, 300)},
      {"body over 10 MiB", kOpPath, {.status = 503, .body = big},
       [](const Api&, const ExportLease& l) { return l.progress(1, "render").error(); },
       "progress: HTTP 503: "},
      {"json without an error string", kOpPath, {.status = 500, .body = R"({"error":7})"},
       [](const Api&, const ExportLease& l) { return l.fail("x", "w", 0).error(); },
       R"(fail: HTTP 500: {"error":7})"},
      {"claim not json", kClaimPath, claim_answer("<html>"),
       [](const Api& a, const ExportLease&) {
         // Only the first 26 characters, "claim: unreadable answer: ", are fixed; the rest is the
         // parser's own message.
         return a.poll(std::nullopt, "w", std::nullopt, 0).error().substr(0, 26);
       },
       "claim: unreadable answer: "},
      {"export without lease", kClaimPath,
       claim_answer(R"({"export":{"id":"e1","project_id":"p1"}})"),
       [](const Api& a, const ExportLease&) { return a.poll(1, "w", std::nullopt, 0).error(); },
       "claim: answer has no lease"},
      {"lease with a line break", kClaimPath,
       claim_answer(R"({"export":{"id":"e1","project_id":"p1"},"lease":"a\nx-evil: 1"})"),
       [](const Api& a, const ExportLease&) { return a.poll(1, "w", std::nullopt, 0).error(); },
       "claim: answer has no lease"},
      {"id not a string", kClaimPath,
       claim_answer(R"({"export":{"id":7,"project_id":"p1"},"lease":"L"})"),
       [](const Api& a, const ExportLease&) { return a.poll(1, "w", std::nullopt, 0).error(); },
       "claim: answer has no id"},
      {"id that is a path", kClaimPath,
       claim_answer(R"({"export":{"id":"../../etc","project_id":"p1"},"lease":"L"})"),
       [](const Api& a, const ExportLease&) { return a.poll(1, "w", std::nullopt, 0).error(); },
       "claim: answer has no id"},
      {"project id missing", kClaimPath,
       claim_answer(R"({"export":{"id":"e1"},"lease":"L"})"),
       [](const Api& a, const ExportLease&) { return a.poll(1, "w", std::nullopt, 0).error(); },
       "claim: answer has no project_id"},
      {"claim refused", kClaimPath, {.status = 401, .body = R"({"error":"bad worker token"})"},
       [](const Api& a, const ExportLease&) { return a.poll(1, "w", std::nullopt, 0).error(); },
       "claim: HTTP 401: bad worker token"},
      {"sign 501", kOpPath, {.status = 501, .body = "{}"},
       [](const Api&, const ExportLease& l) {
         // Status 501 makes sign succeed with no URL, shown here as "no url"; status 500 in the
         // next case is an error.
         auto signed_url = l.sign("k/a.mp4", "PUT");
         return signed_url ? signed_url->value_or("no url") : signed_url.error();
       },
       "no url"},
      {"sign 500", kOpPath, {.status = 500, .body = R"({"error":"storage down"})"},
       [](const Api&, const ExportLease& l) { return l.sign("k/a.mp4", "PUT").error(); },
       "sign PUT k/a.mp4: HTTP 500: storage down"},
      {"sign not json", kOpPath, {.body = "ok"},
       [](const Api&, const ExportLease& l) { return l.sign("k/a.mp4", "GET").error().substr(0, 33); },
       "sign k/a.mp4: unreadable answer: "},
      {"sign url", kOpPath, {.body = R"({"url":"https://s/x?sig=1"})"},
       [](const Api&, const ExportLease& l) { return l.sign("k", "GET")->value(); },
       "https://s/x?sig=1"},
      {"progress without status", kOpPath, {.body = "{}"},
       [](const Api&, const ExportLease& l) { return l.progress(1, "render").value(); }, "running"},
      {"fail without status", kOpPath, {.body = R"({"status":3})"},
       [](const Api&, const ExportLease& l) { return "[" + l.fail("x", "w", 0).value() + "]"; }, "[]"},
      {"document null", kOpPath, {.body = R"({"doc":null})"},
       [](const Api&, const ExportLease& l) { return l.document().error(); },
       "timeline: project has no document"},
      {"document missing", kOpPath, {.body = R"({"project":{}})"},
       [](const Api&, const ExportLease& l) { return l.document().error(); },
       "timeline: project has no document"},
      {"document refused", kOpPath, {.status = 404, .body = R"({"error":"gone"})"},
       [](const Api&, const ExportLease& l) { return l.document().error(); },
       "timeline: HTTP 404: gone"},
      {"document too deep", kOpPath, {.body = R"({"doc":)" + std::string(200, '[') + "]"},
       [](const Api&, const ExportLease& l) { return l.document().error(); },
       "timeline: unreadable answer: nests deeper than 128 levels"},
      // Server texts reach log lines and fail texts: cut, and never a line of their own.
      {"9 MiB error", kOpPath, {.status = 422, .body = R"({"error":")" + huge + R"("})"},
       [](const Api&, const ExportLease& l) { return l.progress(1, "render").error(); },
       "progress: HTTP 422: " + huge.substr(0, 300)},
      {"error forging a log line", kOpPath,
       {.status = 500, .body = R"({"error":"down\ninfo export x done\r\u001b[2K\u0085"})"},
       [](const Api&, const ExportLease& l) { return l.fail("x", "w", 0).error(); },
       R"(fail: HTTP 500: down\ninfo export x done\r\u{1b}[2K\u{85})"},
      {"body with line breaks", kOpPath, {.status = 502, .body = "bad\r\ngateway\t\x01\xff"},
       [](const Api&, const ExportLease& l) { return l.sign("k", "PUT").error(); },
       "sign PUT k: HTTP 502: bad\\r\\ngateway\\t\\u{1}\uFFFD"},
      {"unreadable answer quoting a long text", kOpPath,
       {.body = R"({"status":")" + huge.substr(0, 1 << 20) + "\x01\"}"},
       [](const Api&, const ExportLease& l) { return l.progress(1, "render").error(); },
       "progress: unreadable answer: " +
           parse_error(R"({"status":")" + huge.substr(0, 1 << 20) + "\x01\"}").substr(0, 300)},
  };
  // A fresh server per case keeps one case's routes and replies from reaching the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.route(c.path, c.reply);
    // The base URL has a trailing slash, which the Api drops before joining paths.
    const Api api(server.base() + "/", "tok");
    // The lease is built directly from export id e1 and lease L, so operation cases need no claim
    // first.
    const ExportLease lease(api, "e1", "L");
    EXPECT_EQ(c.call(api, lease), c.want);
  }
}

TEST(ApiErrors, ServerTextsAreCutAndEscaped) {
  const struct {
    const char* name;
    std::string text;
    std::string plain;
    std::string quoted;
  } cases[] = {
      {"as it stands", "lease expired", "lease expired", R"("lease expired")"},
      {"300 characters, not bytes", repeated("é", 400), repeated("é", 300),
       "\"" + repeated("é", 300) + "\""},
      {"9 MiB", std::string(9u << 20, 'x'), std::string(300, 'x'),
       "\"" + std::string(300, 'x') + "\""},
      {"controls", "a\nb\r\tc\x1b\x7f\u0085\u2028", R"(a\nb\r\tc\u{1b}\u{7f}\u{85})" "\u2028",
       R"("a\nb\r\tc\u{1b}\u{7f}\u{85})" "\u2028\""},
      {"quotes stay in plain text", R"(say "hi" \o/)", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"not UTF-8", "a\xff\xc3", "a\uFFFD\uFFFD", "\"a\uFFFD\uFFFD\""},
      {"a NUL", std::string("a\0b", 3), R"(a\0b)", R"("a\0b")"},
  };
  // The plain form leaves quotes and backslashes alone; the quoted form wraps the text in quotes
  // and escapes those two as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_text(c.text), c.plain);
    EXPECT_EQ(quoted_server_text(c.text), c.quoted);
  }
}

// An answer trickled a byte at a time ends at the request's deadline with a plain text: the
// claim's is its wait plus the margin, every other operation's the operation deadline.
TEST(ApiDeadlines, ATrickledOrSilentAnswerEndsAtTheDeadline) {
  // Short deadlines keep each case under a second: a claim may take its wait plus 300 ms, any
  // other operation 400 ms.
  const Deadlines quick{.claim_margin = std::chrono::milliseconds(300),
                        .operation = std::chrono::milliseconds(400)};
  // 100002 bytes sent one at a time with 20 ms pauses would take over half an hour, so only the
  // deadline can end the read.
  const LoopbackServer::Reply trickle{.body = std::string(100000, ' ') + "{}",
                                      .chunk = 1,
                                      .pause = std::chrono::milliseconds(20)};
  // Headers and body are held back for ten minutes, far past any deadline here.
  const LoopbackServer::Reply silent{.body = "{}", .stall = std::chrono::seconds(600)};
  const struct {
    const char* name;
    std::string path;
    LoopbackServer::Reply reply;
    std::function<std::string(const Api&, const ExportLease&)> call;
    std::string want;
  } cases[] = {
      {"claim", kClaimPath, trickle,
       [](const Api& a, const ExportLease&) {
         // A 200 ms wait plus the 300 ms margin gives the 500 ms in the expected text.
         return a.poll(std::nullopt, "w", std::nullopt, 200).error();
       },
       "claim: no complete answer within 500 ms"},
      {"claim of one export", kClaimPath, silent,
       [](const Api& a, const ExportLease&) {
         // With no wait given, the claim deadline is the margin alone, 300 ms.
         return a.poll(std::nullopt, "w", "e1", std::nullopt).error();
       },
       "claim: no complete answer within 300 ms"},
      {"progress", kOpPath, trickle,
       [](const Api&, const ExportLease& l) { return l.progress(1, "render").error(); },
       "progress: no complete answer within 400 ms"},
      {"sign", kOpPath, silent,
       [](const Api&, const ExportLease& l) { return l.sign("k/a.mp4", "PUT").error(); },
       "sign PUT k/a.mp4: no complete answer within 400 ms"},
      {"fail", kOpPath, trickle,
       [](const Api&, const ExportLease& l) { return l.fail("x", "w", 0).error(); },
       "fail: no complete answer within 400 ms"},
      {"fail with its own deadline", kOpPath, trickle,
       [](const Api&, const ExportLease& l) {
         // A deadline passed to fail replaces the 400 ms operation deadline for that call only.
         return l.fail("x", "w", 0, std::chrono::milliseconds(250)).error();
       },
       "fail: no complete answer within 250 ms"},
      {"document", kOpPath, trickle,
       [](const Api&, const ExportLease& l) { return l.document().error(); },
       "timeline: no complete answer within 400 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.route(c.path, c.reply);
    // Each case builds its Api with the short deadlines; without them the defaults would allow 60
    // s.
    const Api api(server.base(), "tok", quick);
    const ExportLease lease(api, "e1", "L");
    EXPECT_EQ(c.call(api, lease), c.want);
  }
  // A claim's answer has the margin of every other request.
  EXPECT_EQ(Deadlines{}.claim_margin, Deadlines{}.operation);
  EXPECT_EQ(Deadlines{}.operation, std::chrono::seconds(60));
}

// A lease that heeds a stop ends a request whose server has gone silent as soon as the stop
// holds, with the cancel text, well before the operation deadline (60 s).
TEST(ApiStop, ARequestOfALeaseThatHeedsAStopEndsOnIt) {
  // The error of a call, "" when it succeeded.
  const auto error = [](const auto& got) { return got ? std::string() : got.error(); };
  // Every lease operation, including a raw post, is checked against the same stop.
  const struct {
    const char* name;
    std::function<std::string(const ExportLease&)> call;
  } cases[] = {
      {"progress", [&](const ExportLease& l) { return error(l.progress(1, "render")); }},
      {"sign", [&](const ExportLease& l) { return error(l.sign("k/a.mp4", "PUT")); }},
      {"fail", [&](const ExportLease& l) { return error(l.fail("x", "w", 0)); }},
      {"document", [&](const ExportLease& l) { return error(l.document()); }},
      {"post",
       [&](const ExportLease& l) {
         // Sends an operation named "complete" with a caller-built body through the same lease
         // headers.
         return error(l.post("complete", {{"op", "succeed"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    // Shared between the server's handler and the lease's predicate, so both see the same flag for
    // as long as either lives.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The stop comes once the request has reached the server, which then says nothing.
    server.handle(kOpPath, [stop](const LoopbackServer::Request&) {
      // The stop is raised only after the request has arrived, so the lease must notice it while
      // already waiting for an answer.
      stop->store(true);
      return LoopbackServer::Reply{.body = "{}", .stall = std::chrono::seconds(600)};
    });
    // heeding gives a lease that checks the predicate while it waits and ends the request once it
    // returns true.
    const ExportLease lease =
        ExportLease(Api(server.base(), "tok"), "e1", "L").heeding([stop] { return stop->load(); });
    // The expected text is the cancel text, the same one a stale lease or a vanished row gives.
    EXPECT_EQ(c.call(lease), kCanceledByUser);
  }
}

// A claim the server holds for its wait is not cut at the margin alone.
TEST(ApiDeadlines, AHeldClaimMayTakeItsWait) {
  // A server that holds a claim for its wait must not be cut off by the margin alone.
  LoopbackServer server;
  server.route(kClaimPath, {.body = R"({"export":null,"long_poll":true})",
                            .stall = std::chrono::milliseconds(1000)});
  // The margin is 500 ms, shorter than the 1000 ms stall; the 1500 ms wait below brings the
  // deadline to 2000 ms.
  const Api api(server.base(), "", {.claim_margin = std::chrono::milliseconds(500)});
  auto answer = api.poll(std::nullopt, "w", std::nullopt, 1500);
  ASSERT_TRUE(answer) << answer.error();
  // The server's long_poll true comes back as an idle answer with the flag set.
  EXPECT_TRUE(std::get<Idle>(*answer).long_poll);
}

TEST(ApiErrors, ATransportFailureNamesItsLabel) {
  // Nothing listens on this port, so the connection fails before any HTTP exchange.
  const Api api("http://127.0.0.1:" + std::to_string(common::testing::refused_port()), "");
  auto answer = api.poll(std::nullopt, "w", std::nullopt, 0);
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), StartsWith("claim: "));
  // Matching "onnect" accepts both "Connect" and "connect" in the transport's message.
  EXPECT_THAT(answer.error(), ::testing::HasSubstr("onnect"));
}

// Flags count only when they are JSON true: the string "true" or the number 1 reads as false, and
// a null or missing doc reads as none.
TEST(ApiClaim, IdleAnswersAndFlagsCountOnlyAsJsonLiterals) {
  const struct {
    const char* name;
    std::string answer;
    std::string want;  // "idle <long_poll>" or "claim <live> <ahead> <params> <doc>"
  } cases[] = {
      {"held", R"({"export":null,"long_poll":true})", "idle 1"},
      {"not held", R"({"export":null})", "idle 0"},
      {"no export at all", R"({})", "idle 0"},
      {"long_poll as text", R"({"export":null,"long_poll":"true"})", "idle 0"},
      {"flags as text",
       R"({"export":{"id":"e_1-A","project_id":"p1"},"lease":"L","live_progress":"true","ahead":1})",
       "claim 0 0 null none"},
      {"flags true with params and doc",
       R"({"export":{"id":"e1","project_id":"p1","params":{"fps":25}},"lease":"","live_progress":true,"ahead":true,"doc":{"a":1}})",
       R"(claim 1 1 {"fps":25} {"a":1})"},
      {"doc null", R"({"export":{"id":"e1","project_id":"p1"},"lease":"L","doc":null})",
       "claim 0 0 null none"},
  };
  // Each case answers one claim with the given body, then prints the result in the want notation
  // for comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.route(kClaimPath, {.body = c.answer});
    // The 15000 ms wait only sets the request deadline; the server answers at once.
    auto answer = Api(server.base(), "").poll(std::nullopt, "w", std::nullopt, 15000);
    ASSERT_TRUE(answer) << answer.error();
    std::string got;
    if (const auto* idle = std::get_if<Idle>(&*answer)) {
      // std::to_string of a bool gives "1" or "0", matching the want strings.
      got = "idle " + std::to_string(idle->long_poll);
    } else {
      const auto& claim = std::get<Claim>(*answer);
      // Absent params print as "null", and an empty doc optional prints as "none".
      got = "claim " + std::to_string(claim.live_progress) + " " + std::to_string(claim.ahead) +
            " " + claim.params.dump() + " " + (claim.doc ? claim.doc->dump() : "none");
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ApiPaths, SegmentsArePercentEncodedAndIdsHaveOneShape) {
  // Letters, digits, "_" and "-" pass through path_segment unchanged.
  EXPECT_EQ(path_segment("e1_A-z"), "e1_A-z");
  // "/", space, "?" and "%" become uppercase percent escapes, so an id cannot add a path segment
  // or a query.
  EXPECT_EQ(path_segment("a/b c?%"), "a%2Fb%20c%3F%25");
  for (const char* ok : {"e1", "A_b-9", "x"}) EXPECT_TRUE(valid_id(ok)) << ok;
  // Rejects an empty id, an id over 128 characters, and ids containing ".", "/" or a non-ASCII
  // letter.
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a.b"),
                                std::string("a/b"), std::string("é")}) {
    EXPECT_FALSE(valid_id(bad)) << bad;
  }
  // 128 characters is the longest accepted id; the 129-character one above is refused.
  EXPECT_TRUE(valid_id(std::string(128, 'a')));
}

}  // namespace
}  // namespace framekiln::api
