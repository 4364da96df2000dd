// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The resumable download against a loopback server: resume with Range and If-Range, stale
// tags, complete files, wrong ranges, drops, refused connections, over-long bodies, statuses,
// the deadline, a killed downloading process, and the signature check at the end; the bounds
// that hostile servers meet; https through a tunnelling proxy and redirects from https. Events
// are compared as their exact JSON texts (runs of Progress joined).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <limits>
#include <regex>
#include <thread>

#include "common/testing/loopback_http.hpp"
#include "common/testing/scoped_env.hpp"
#include "common/testing/tls_front.hpp"
#include "common/testing/tunnel_proxy.hpp"
#include "updates/update_support.hpp"

namespace app_lib::update_keep {
namespace {

using namespace testing;
using common::testing::LoopbackServer;
using common::testing::ScopedEnv;
using common::testing::TlsFront;
using common::testing::TunnelProxy;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// The exact error text expected when the deadline passes; errors are compared whole, so this
// string must match the library's message character for character.
constexpr std::string_view kTimedOut =
    "the download timed out — what arrived is kept and the next try picks up from there";
// The ETag the test server sends, quotes included, so an If-Range header carries it verbatim as
// "v2" with its quotes.
const std::string kTag = "\"v2\"";

// Only the first position and the total are taken. Blanks and tabs around the fields and a leading
// plus sign are tolerated, and a "*" total gives no total. A missing slash, a missing first
// position, an empty or non-numeric total, another unit, or a first position of 2^64 (one past the
// uint64 range) yields no range at all rather than a wrapped number.
TEST(ParseContentRange, ReadsFirstPositionAndTotal) {
  const struct {
    const char* header;
    std::optional<ContentRange> want;
  } cases[] = {
      {"bytes 100-199/1000", ContentRange{100, 1000}},
      {"  bytes 100-199/1000  ", ContentRange{100, 1000}},
      {"bytes 0-0/*", ContentRange{0, std::nullopt}},
      {"bytes\t+7-9/ 10 ", ContentRange{7, 10}},
      {"bytes 5-x/10", ContentRange{5, 10}},  // the last position is not read
      {"bytes 5-9", std::nullopt},
      {"bytes 5/10", std::nullopt},
      {"bytes -9/10", std::nullopt},
      {"bytes 5-9/", std::nullopt},
      {"bytes 5-9/ten", std::nullopt},
      {"bytes", std::nullopt},
      {"items 5-9/10", std::nullopt},
      {"bytes 18446744073709551616-1/2", std::nullopt},
  };
  // SCOPED_TRACE puts the header text into any failure message, so a failing row can be told apart
  // from the others in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_content_range(c.header), c.want);
  }
}

// Other tests compare events as exact JSON texts, so the key order shown here is part of the
// contract; a missing content length is written as null, not left out.
TEST(DownloadEvent, SerialisesInItsMemberOrder) {
  EXPECT_EQ(started(12, 3), R"({"event":"Started","data":{"contentLength":12,"resumedFrom":3}})");
  EXPECT_EQ(started(std::nullopt, 0),
            R"({"event":"Started","data":{"contentLength":null,"resumedFrom":0}})");
  EXPECT_EQ(progress(5), R"({"event":"Progress","data":{"chunkLength":5}})");
  EXPECT_EQ(retrying(2, 2000, 7, "e"),
            R"({"event":"Retrying","data":{"attempt":2,"inMs":2000,"have":7,"error":"e"}})");
  EXPECT_EQ(finished(), R"({"event":"Finished"})");
  // error_chain joins a message and its causes with ": ", so "a" followed by the causes "b" and
  // "c" gives "a: b: c".
  const std::string causes[] = {"b", "c"};
  EXPECT_EQ(error_chain("a", causes), "a: b: c");
}

// Each test gets a fresh temporary folder, signer, loopback server, fake clock and event log.
// SetUp serves a random archive of 1,234,567 bytes unless a test calls use_archive again.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { use_archive(random_bytes(1234567)); }

  // Keeps the archive, its signature and the served body in step. Call it before serving, because
  // resource() and any Resource built from body_ capture the pointer that is current at that
  // moment.
  void use_archive(std::string bytes) {
    archive_ = std::move(bytes);
    sig_ = key_.sign(archive_);
    body_ = std::make_shared<const std::string>(archive_);
  }
  // Serves the current body with the ETag kTag. A server given this resource can answer Range and
  // If-Range requests against that tag.
  LoopbackServer::Resource resource() const { return {.body = body_, .etag = kTag}; }
  // A direct connection with no stated size, version "0.2.0" and the fixture's signature. Tests
  // that need a proxy or a manifest size change those fields on the returned value.
  Source source(const std::string& url) const {
    return {url, {}, std::nullopt, true, "0.2.0", sig_};
  }
  // Uses the fixture's log and fake clock, so events and recorded waits pile up across calls
  // within one test. An empty url falls back to the fixture server's archive path.
  common::Result<Archive> fetch(std::optional<Clock::time_point> deadline = std::nullopt,
                                std::string url = "") {
    if (url.empty()) url = server_.url("/u.tar.gz");
    return fetch_resumable(dir_, source(url), RetryPolicy{}, deadline, key_.public_key(),
                           log_.sink(), clock_);
  }
  // Dereferences without a check; this is sound only because "0.2.0" is a strict version that
  // kept_files accepts.
  KeptFiles files() const { return *kept_files(dir_, "0.2.0"); }
  // What an earlier run left: the first `n` bytes and their record.
  void leave_partial(std::size_t n, std::optional<std::string> etag,
                     std::optional<std::uint64_t> total, std::optional<std::string> sig = {}) {
    // The folder may not exist yet on a test's first call, so it is created before the two files
    // are written.
    fs::create_directories(dir_);
    write_all(files().partial, std::string_view(archive_).substr(0, n));
    // Without an explicit signature the record names the fixture's own, so the next run treats the
    // bytes as part of the same release.
    write_all(files().meta, PartialMeta{sig.value_or(sig_), etag, total}.to_json_text());
  }
  // "Range|If-Range" of each request the server saw.
  static std::vector<std::string> range_headers(const LoopbackServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      auto range = r.headers.find("range");
      auto if_range = r.headers.find("if-range");
      out.push_back((range == r.headers.end() ? "" : range->second) + "|" +
                    (if_range == r.headers.end() ? "" : if_range->second));
    }
    return out;
  }

  // Members are initialised in declaration order, so tmp_ must come before dir_ and key_, which
  // are both built from its path.
  TempDir tmp_;
  fs::path dir_ = tmp_.path() / "updates";
  Signer key_{tmp_.path()};
  std::string archive_, sig_;
  std::shared_ptr<const std::string> body_;
  LoopbackServer server_;
  FakeClock clock_;
  EventLog log_;
};

// A download with nothing left behind earlier makes one request with no Range header and reports
// one Started, one Progress covering the whole length, and Finished.
TEST_F(DownloadTest, AFreshDownloadStartsProgressesAndFinishes) {
  server_.serve("/u.tar.gz", resource());
  auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(bytes_of(*got), archive_);
  const std::uint64_t n = archive_.size();
  EXPECT_THAT(log_.texts(), ElementsAre(started(n, 0), progress(n), finished()));
  // The partial file waits for its promotion; its record is gone.
  EXPECT_THAT(names_in(dir_), ElementsAre("Plovik-0.2.0.app.tar.gz.download"));
  // Only one request may be made. The accept and user-agent values are checked exactly.
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto headers = server_.requests()[0].headers;
  EXPECT_EQ(headers.at("accept"), "application/octet-stream");
  EXPECT_EQ(headers.at("user-agent"), "plovik-desktop/0.1.0");
  EXPECT_FALSE(headers.contains("range"));
}

// cut is 1,234,567 × 2 / 5, which integer division makes 493,826. The same drop is run twice, over
// plain http and over https through a tunnelling proxy.
TEST_F(DownloadTest, ADropAtFortyPercentResumesWithRangeAndIfRange) {
  const std::size_t cut = archive_.size() * 2 / 5;
  const std::uint64_t n = archive_.size();
  for (const bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "https through a tunnelling proxy" : "http");
    LoopbackServer server;
    int calls = 0;
    // The counter makes only the first answer drop, after cut bytes. Every later answer honours
    // the Range and If-Range headers against resource().
    server.handle("/u.tar.gz", [&](const LoopbackServer::Request& r) {
      auto reply = LoopbackServer::range_reply(resource(), r);
      if (calls++ == 0) reply.drop_after = cut;
      return reply;
    });
    // The TLS front forwards to the plain server's port. SSL_CERT_FILE points the client at the
    // front's root certificate, which is what lets the https connection succeed.
    TlsFront https(server.port());
    TunnelProxy proxy;
    ScopedEnv roots("SSL_CERT_FILE", https.roots().string());
    Source s = source(server.url("/u.tar.gz"));
    if (through_proxy) {
      s.url = https.url("/u.tar.gz");
      s.proxy = proxy.url();
      s.no_proxy = false;
    }
    // remove_all is given an error_code so that a missing folder is not an error, and each pass
    // starts with an empty folder.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // Each pass gets its own clock and log so that waits and events from the two passes are not
    // mixed.
    FakeClock clock;
    EventLog log;
    auto got =
        fetch_resumable(dir_, s, RetryPolicy{}, std::nullopt, key_.public_key(), log.sink(), clock);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(bytes_of(*got), archive_);
    // The retry is attempt 1 after 1000 ms with 493,826 bytes kept. The second Started resumes
    // from that offset and receives only the remaining n - cut bytes.
    EXPECT_THAT(log.texts(), ElementsAre(started(n, 0), progress(cut),
                                         retrying(1, 1000, cut, "the connection closed early"),
                                         started(n, cut), progress(n - cut), finished()));
    // The first request carries no headers. The second asks for "bytes=493826-" with If-Range set
    // to the stored tag.
    EXPECT_THAT(range_headers(server),
                ElementsAre("|", "bytes=" + std::to_string(cut) + "-|" + kTag));
    EXPECT_THAT(clock.waits(), ElementsAre(1000));
    // Through the proxy, each of the two requests opens its own tunnel to the TLS front, so the
    // proxy records the same target twice. Over plain http it records none.
    const std::string target = "127.0.0.1:" + std::to_string(https.port());
    const std::vector<std::string> tunnels =
        through_proxy ? std::vector<std::string>{target, target} : std::vector<std::string>{};
    EXPECT_EQ(proxy.targets(), tunnels);
  }
}

TEST_F(DownloadTest, WhatAnEarlierRunLeftIsResumedOrStartedOver) {
  const std::size_t cut = archive_.size() * 2 / 5;
  const std::uint64_t n = archive_.size();
  // This signs bytes other than the archive, so a partial file recorded with this signature
  // belongs to a different release.
  const std::string other_sig = key_.sign("an earlier release of the same version");
  const struct {
    const char* name;
    std::optional<std::string> etag;
    std::optional<std::string> sig;
    std::string want_request;
    std::vector<std::string> want_events;
  } cases[] = {
      {"same tag",
       kTag,
       {},
       "bytes=" + std::to_string(cut) + "-|" + kTag,
       {started(n, cut), progress(n - cut), finished()}},
      {"stale tag: the server answers 200",
       "\"v1\"",
       {},
       "bytes=" + std::to_string(cut) + "-|\"v1\"",
       {started(n, 0), progress(n), finished()}},
      {"no tag",
       std::nullopt,
       {},
       "bytes=" + std::to_string(cut) + "-|",
       {started(n, cut), progress(n - cut), finished()}},
      {"another release's bytes are dropped first",
       kTag,
       other_sig,
       "|",
       {started(n, 0), progress(n), finished()}},
  };
  // Each row leaves 493,826 bytes with a given tag and signature, then resumes against a fresh
  // server that honours ranges.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.serve("/u.tar.gz", resource());
    EventLog log;
    // leave_partial rewrites both files on every pass, so a row never sees the whole archive that
    // the previous row left behind.
    leave_partial(cut, c.etag, n, c.sig);
    auto got = fetch_resumable(dir_, source(server.url("/u.tar.gz")), RetryPolicy{}, std::nullopt,
                               key_.public_key(), log.sink(), clock_);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(bytes_of(*got), archive_);
    // Whichever path was taken, the partial file ends up holding the whole archive.
    EXPECT_EQ(read_all(files().partial), archive_);
    EXPECT_THAT(log.texts(), ElementsAreArray(c.want_events));
    // One request only: a stale tag is settled by the server's full 200 answer, not by a second
    // request.
    ASSERT_EQ(server.requests().size(), 1u);
    const auto h = server.requests()[0].headers;
    EXPECT_EQ((h.contains("range") ? h.at("range") : "") + "|" +
                  (h.contains("if-range") ? h.at("if-range") : ""),
              c.want_request);
  }
}

// The partial file already holds all n bytes. The request asks for bytes from n onward, the server
// refuses it with 416, and the run ends with no Progress because the stored bytes are taken as the
// whole file.
TEST_F(DownloadTest, AComplete416FileFinishesWithoutABody) {
  server_.serve("/u.tar.gz", resource());
  const std::uint64_t n = archive_.size();
  leave_partial(n, kTag, n);
  auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(bytes_of(*got), archive_);
  EXPECT_THAT(log_.texts(), ElementsAre(started(n, n), finished()));
  EXPECT_THAT(range_headers(server_), ElementsAre("bytes=" + std::to_string(n) + "-|" + kTag));
}

// Each row answers the first request with a reply that does not fit the 1000 bytes asked for. The
// run then discards the partial bytes (the retry reports have 0) and asks again without a Range
// header.
TEST_F(DownloadTest, ABadRangeAnswerStartsOverFromZero) {
  const std::size_t cut = 1000;
  const std::uint64_t n = archive_.size();
  const struct {
    const char* name;
    LoopbackServer::Reply first;
    std::string error;
  } cases[] = {
      {"206 at another offset",
       {.status = 206,
        .body = archive_.substr(500),
        .headers = {"Content-Range: bytes 500-" + std::to_string(n - 1) + "/" + std::to_string(n)}},
       "the server sent a different range"},
      {"206 without Content-Range",
       {.status = 206, .body = "x"},
       "the server sent a different range"},
      {"416 on an incomplete file", {.status = 416}, "the server refused the range; starting over"},
  };
  // The handler answers the first request with the row's canned reply and every later request with
  // a normal range reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    int calls = 0;
    server.handle("/u.tar.gz", [&](const LoopbackServer::Request& r) {
      return calls++ == 0 ? c.first : LoopbackServer::range_reply(resource(), r);
    });
    EventLog log;
    leave_partial(cut, kTag, n);
    auto got = fetch_resumable(dir_, source(server.url("/u.tar.gz")), RetryPolicy{}, std::nullopt,
                               key_.public_key(), log.sink(), clock_);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(bytes_of(*got), archive_);
    EXPECT_THAT(log.texts(),
                ElementsAre(retrying(1, 1000, 0, c.error), started(n, 0), progress(n), finished()));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(server.requests()[1].headers.contains("range"));
  }
}

// A "*" total in Content-Range gives no total, so Started reports the total n stored in the record
// instead.
TEST_F(DownloadTest, AStarTotalKeepsTheStoredTotal) {
  const std::size_t cut = 1000;
  const std::uint64_t n = archive_.size();
  server_.route("/u.tar.gz", {.status = 206,
                              .body = archive_.substr(cut),
                              .headers = {"Content-Range: bytes " + std::to_string(cut) + "-" +
                                          std::to_string(n - 1) + "/*"}});
  // No tag is stored, so the request carries Range without If-Range and the server's 206 is
  // accepted as it stands.
  leave_partial(cut, std::nullopt, n);
  auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  EXPECT_THAT(log_.texts(), ElementsAre(started(n, cut), progress(n - cut), finished()));
}

TEST_F(DownloadTest, ABodyLongerThanTheFileStartsOver) {
  const std::size_t cut = 1000;
  const std::uint64_t n = archive_.size();
  int calls = 0;
  server_.handle("/u.tar.gz", [&](const LoopbackServer::Request& r) {
    // Every call after the first gets a correct range reply; only the first one overruns.
    if (calls++ > 0) return LoopbackServer::range_reply(resource(), r);
    // Claims the rest of the file but sends the whole of it.
    return LoopbackServer::Reply{.status = 206,
                                 .body = archive_,
                                 .headers = {"Content-Range: bytes " + std::to_string(cut) + "-" +
                                             std::to_string(n - 1) + "/" + std::to_string(n)}};
  });
  leave_partial(cut, kTag, n);
  auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(bytes_of(*got), archive_);
  // Nothing past the total was taken: the first answer brought at most the rest of the file.
  const auto events = log_.texts();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], started(n, cut));
  const auto first = nlohmann::json::parse(events[1]);
  EXPECT_EQ(first["event"], "Progress");
  EXPECT_LE(first["data"]["chunkLength"].get<std::uint64_t>(), n - cut);
  // The overrun discards the partial bytes, so the retry starts from 0 and fetches the whole
  // archive again.
  EXPECT_THAT(std::vector(events.begin() + 2, events.end()),
              ElementsAre(retrying(1, 1000, 0, "the download came out longer than the file"),
                          started(n, 0), progress(n), finished()));
}

TEST_F(DownloadTest, HostileServersEndWithinTheirBounds) {
  const std::uint64_t n = archive_.size();
  // 3 << 20 is 3,145,728 bytes, which is more than the 2 << 20 cap of 2,097,152 bytes set just
  // below.
  const std::string junk = random_bytes(3 << 20, 5);
  const RetryPolicy small_cap{.largest_archive = 2 << 20};
  const auto partial = "Plovik-0.2.0.app.tar.gz.download";
  const auto meta = "Plovik-0.2.0.download.json";
  // Each row gives a server behaviour, a policy, an optional manifest size, the expected final
  // error, the number of requests made, and the files left in the folder.
  const struct {
    const char* name;
    LoopbackServer::Handler answer;
    RetryPolicy policy;
    std::optional<std::uint64_t> manifest_size;
    std::string error;
    std::size_t requests;
    std::vector<std::string> files;
  } cases[] = {
      {"a body past its stated total, every time",
       [&](const LoopbackServer::Request&) {
         // Claims a total of 1000 but sends all n bytes every time. Each attempt overruns, the run
         // stops after 100 requests, and only the record is left.
         return LoopbackServer::Reply{
             .status = 206,
             .body = archive_,
             .headers = {"Content-Range: bytes 0-" + std::to_string(n - 1) + "/1000"}};
       },
       {},
       std::nullopt,
       "the download came out longer than the file",
       100,
       {meta}},
      {"a body without a total past the largest archive",
       [&](const LoopbackServer::Request&) {
         // With no Content-Length the size can only be judged while reading. The run fails on the
         // first request once the body passes 2,097,152 bytes and keeps nothing.
         return LoopbackServer::Reply{.body = junk, .send_length = false};
       },
       small_cap,
       std::nullopt,
       "the download came out larger than an update can be (2097152 bytes) — nothing of it was "
       "kept",
       1,
       {}},
      {"a total above the largest archive",
       [&](const LoopbackServer::Request&) { return LoopbackServer::Reply{.body = junk}; },
       small_cap,
       std::nullopt,
       "the server offers 3145728 bytes, more than the update can be (2097152 bytes) — nothing "
       "was downloaded",
       1,
       {}},
      {"a total above the manifest's size",
       [&](const LoopbackServer::Request& r) { return LoopbackServer::range_reply(resource(), r); },
       {},
       1000,
       "the server offers 1234567 bytes, more than the update can be (1000 bytes) — nothing was "
       "downloaded",
       1,
       {}},
      {"ranges ignored, every answer dropped at 1,000 bytes",
       [&](const LoopbackServer::Request&) {
         // Ignores Range and drops every answer at 1000 bytes. The partial file and its record
         // survive, and the run stops after 100 requests.
         return LoopbackServer::Reply{.body = archive_, .drop_after = 1000};
       },
       {},
       std::nullopt,
       "the connection closed early",
       100,
       {partial, meta}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.handle("/u.tar.gz", c.answer);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    Source s = source(server.url("/u.tar.gz"));
    s.size = c.manifest_size;
    FakeClock clock;
    // An empty sink records no events. The fake clock means the retry waits cost no real time,
    // even across 100 requests.
    auto got = fetch_resumable(dir_, s, c.policy, std::nullopt, key_.public_key(), {}, clock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(names_in(dir_), c.files);
    // When the partial file survives, it holds exactly the first 1000 bytes: later answers that
    // restart from zero add nothing past them.
    if (fs::exists(files().partial)) {
      EXPECT_EQ(read_all(files().partial), archive_.substr(0, 1000));
    }
  }
}

// The first request goes to /moved on the TLS front. Each row sets where its 302 points.
TEST_F(DownloadTest, ADownloadThatStartsOnHttpsStaysOnHttps) {
  server_.serve("/u.tar.gz", resource());
  TlsFront https(server_.port());
  ScopedEnv roots("SSL_CERT_FILE", https.roots().string());
  const struct {
    const char* name;
    std::string location;
    std::optional<std::string> error;
  } cases[] = {
      {"to plain http", server_.url("/u.tar.gz"),
       "the server redirected the download from https to plain http, which is not followed"},
      {"to plain http, in capitals",
       "HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/u.tar.gz",
       "the server redirected the download from https to plain http, which is not followed"},
      {"to https", https.url("/u.tar.gz"), std::nullopt},
      {"to a path on the same server", "/u.tar.gz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // route replaces the /moved answer on every pass, so each row sees only its own Location.
    server_.route("/moved", {.status = 302, .headers = {"Location: " + c.location}});
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // server_ keeps a count of requests across passes, so the refused rows are checked against the
    // count taken before the call.
    const std::size_t before = server_.requests().size();
    auto got = fetch(std::nullopt, https.url("/moved"));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      // The first answer ended it: the plain address was never asked, and nothing was kept.
      EXPECT_EQ(server_.requests().size(), before + 1);
      EXPECT_THAT(names_in(dir_), ::testing::IsEmpty());
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(bytes_of(*got), archive_);
    }
  }
}

// nullopt and 0 both mean no deadline. A number of milliseconds too large to add to now gives
// time_point::max() instead of wrapping into the past.
TEST(Deadline, ZeroIsNoLimitAndLimitsBeyondTheClockSaturate) {
  const Clock::time_point now = std::chrono::steady_clock::now();
  const struct {
    std::optional<std::uint64_t> ms;
    std::optional<Clock::time_point> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {1500, now + std::chrono::milliseconds(1500)},
      {9'300'000'000'000, Clock::time_point::max()},  // past int64 nanoseconds from now
      {std::numeric_limits<std::uint64_t>::max(), Clock::time_point::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms ? std::to_string(*c.ms) : "none");
    EXPECT_EQ(deadline_after(now, c.ms), c.want);
  }
}

// 503, 429 and 408 are retried once, and the second answer brings the archive. 404 and 403 end the
// run at once with the exact status text.
TEST_F(DownloadTest, StatusesAreRetriedOrFinal) {
  const struct {
    int status;
    bool retried;
    std::string text;
  } cases[] = {
      {503, true, "Download request failed with status: 503 Service Unavailable"},
      {429, true, "Download request failed with status: 429 Too Many Requests"},
      {408, true, "Download request failed with status: 408 Request Timeout"},
      {404, false, "Download request failed with status: 404 Not Found"},
      {403, false, "Download request failed with status: 403 Forbidden"},
  };
  const std::uint64_t n = archive_.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server;
    // The init-capture gives each handler its own counter, so in every row only the first answer
    // carries the error status.
    server.handle("/u.tar.gz", [&, calls = 0](const LoopbackServer::Request&) mutable {
      return calls++ == 0 ? LoopbackServer::Reply{.status = c.status, .body = "an error page"}
                          : LoopbackServer::Reply{.body = archive_};
    });
    EventLog log;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    auto got = fetch_resumable(dir_, source(server.url("/u.tar.gz")), RetryPolicy{}, std::nullopt,
                               key_.public_key(), log.sink(), clock_);
    if (c.retried) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_THAT(log.texts(), ElementsAre(retrying(1, 1000, 0, c.text), started(n, 0), progress(n),
                                           finished()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.text);
      // A final status produces no events at all, not even a Retrying.
      EXPECT_THAT(log.texts(), ::testing::IsEmpty());
      // The error page never reached the disk.
      EXPECT_FALSE(fs::exists(files().partial));
    }
  }
}

// A refused port is tried 9 times in all: 8 retries, whose waits double from 1000 ms to 16,000 ms
// and are then capped at 30,000 ms.
TEST_F(DownloadTest, ARefusedPortFailsAfterTheEighthRetry) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(common::testing::refused_port()) + "/u.tar.gz";
  auto got = fetch(std::nullopt, url);
  ASSERT_FALSE(got);
  // libcurl says how long each connection attempt took.
  const auto same_time = [](std::string text) {
    return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
  };
  const std::string error = same_time(got.error());
  EXPECT_EQ(error,
            "error sending request: Couldn't connect to server: Failed to connect to "
            "127.0.0.1 port " +
                url.substr(17, url.find('/', 17) - 17) + " after N ms: Couldn't connect to server");
  EXPECT_THAT(clock_.waits(), ElementsAre(1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000));
  std::vector<std::string> want, seen;
  const std::uint64_t waits[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  // Every retry reports 0 bytes kept and the same normalised error, with attempt numbers running
  // from 1 to 8.
  for (std::uint32_t i = 0; i < 8; ++i) want.push_back(retrying(i + 1, waits[i], 0, error));
  for (const auto& text : log_.texts()) seen.push_back(same_time(text));
  EXPECT_THAT(seen, ElementsAreArray(want));
}

// A 25,000,000-byte archive is dropped after every 10,000,000 bytes, so it arrives in three
// answers of 10 M, 10 M and 5 M bytes.
TEST_F(DownloadTest, ADropEveryTenMegabytesResumesToTheEnd) {
  use_archive(random_bytes(25'000'000, 11));
  const std::size_t ten = 10'000'000;
  server_.serve("/u.tar.gz", {.body = body_, .etag = kTag, .drop_after = ten});
  auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(bytes_of(*got), archive_);
  const std::uint64_t n = archive_.size();
  // Each retry is attempt 1 with a 1000 ms wait, so progress made between drops starts the retry
  // count over.
  EXPECT_THAT(log_.texts(),
              ElementsAre(started(n, 0), progress(ten),
                          retrying(1, 1000, ten, "the connection closed early"), started(n, ten),
                          progress(ten), retrying(1, 1000, 2 * ten, "the connection closed early"),
                          started(n, 2 * ten), progress(n - 2 * ten), finished()));
  EXPECT_THAT(clock_.waits(), ElementsAre(1000, 1000));
}

TEST_F(DownloadTest, TheDeadlineKeepsWhatArrivedForTheNextCall) {
  // A trickle: 1 KiB every 20 ms, far slower than the deadline allows.
  server_.serve(
      "/u.tar.gz",
      {.body = body_, .etag = kTag, .chunk = 1024, .pause = std::chrono::milliseconds(20)});
  const auto start = std::chrono::steady_clock::now();
  // A real clock with a 1500 ms deadline. At 1 KiB per 20 ms, 1,234,567 bytes would take about
  // 1,206 chunks, roughly 24 seconds, so the deadline is certain to pass first.
  auto timed_out = fetch_resumable(dir_, source(server_.url("/u.tar.gz")), RetryPolicy{},
                                   real_clock().now() + std::chrono::milliseconds(1500),
                                   key_.public_key(), log_.sink(), real_clock());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), kTimedOut);
  // The 20-second bound checks that the run actually stopped at the deadline and did not wait for
  // the whole trickle.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const std::uint64_t have = fs::file_size(files().partial);
  EXPECT_GT(have, 0u);
  // The record that is left names the signature, the tag and the total, which is all the next call
  // needs to resume.
  EXPECT_EQ(PartialMeta::parse(read_all(files().meta)), (PartialMeta{sig_, kTag, archive_.size()}));

  LoopbackServer fast;
  fast.serve("/u.tar.gz", resource());
  EventLog later;
  // A fast server and a new log: the second call resumes from the bytes already kept, and its
  // events show only the rest.
  auto got = fetch_resumable(dir_, source(fast.url("/u.tar.gz")), RetryPolicy{}, std::nullopt,
                             key_.public_key(), later.sink(), clock_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(bytes_of(*got), archive_);
  const std::uint64_t n = archive_.size();
  EXPECT_THAT(later.texts(), ElementsAre(started(n, have), progress(n - have), finished()));
}

TEST_F(DownloadTest, AKilledDownloadingProcessIsResumedByTheNextRun) {
  // 6,000,000 bytes sent at 64 KiB per 20 ms is about 3.2 MB/s, so the whole body takes close to
  // two seconds and the probe can be killed partway through.
  use_archive(random_bytes(6'000'000, 3));
  // Fast enough to pass the 1 MiB write buffer soon, slow enough to be killed mid-body.
  server_.serve(
      "/u.tar.gz",
      {.body = body_, .etag = kTag, .chunk = 64 * 1024, .pause = std::chrono::milliseconds(20)});
  // UPDATE_FETCH_PROBE names the probe executable, which runs fetch_resumable in a separate
  // process on the same folder, URL, version, signature and public key.
  common::Command probe(UPDATE_FETCH_PROBE);
  probe.args({dir_.string(), server_.url("/u.tar.gz"), "0.2.0", sig_, key_.public_key()});
  auto child = probe.spawn();
  ASSERT_TRUE(child) << child.error();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  // Waits until the partial file reaches 1 MiB (1,048,576 bytes). A size error, which happens
  // while the file does not exist yet, also keeps the loop waiting, up to 60 seconds in all.
  while (fs::file_size(files().partial, ec) < (1u << 20) || ec) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the probe wrote nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child->id(), SIGKILL);
  (void)child->wait();
  const std::uint64_t have = fs::file_size(files().partial);
  ASSERT_LT(have, archive_.size());
  // Whatever the killed process had written is an exact prefix of the archive.
  EXPECT_EQ(read_all(files().partial), archive_.substr(0, have));

  LoopbackServer fast;
  fast.serve("/u.tar.gz", resource());
  auto got = fetch_resumable(dir_, source(fast.url("/u.tar.gz")), RetryPolicy{}, std::nullopt,
                             key_.public_key(), log_.sink(), clock_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(bytes_of(*got), archive_);
  const std::uint64_t n = archive_.size();
  EXPECT_THAT(log_.texts(), ElementsAre(started(n, have), progress(n - have), finished()));
  ASSERT_EQ(fast.requests().size(), 1u);
  // The resumed request asks for the range that starts at the kept length.
  EXPECT_EQ(fast.requests()[0].headers.at("range"), "bytes=" + std::to_string(have) + "-");
}

// Byte 100 has one bit flipped, so the served archive never matches its signature. The body is
// fetched a second time, that fails too, and nothing is left in the folder.
TEST_F(DownloadTest, AFailedCheckFetchesOnceMoreThenGivesUp) {
  std::string bad = archive_;
  bad[100] ^= 1;
  server_.serve("/u.tar.gz", {.body = std::make_shared<const std::string>(bad), .etag = kTag});
  auto got = fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "signature: the archive does not match its signature");
  const std::uint64_t n = archive_.size();
  EXPECT_THAT(log_.texts(), ElementsAre(started(n, 0), progress(n), finished(), started(n, 0),
                                        progress(n), finished()));
  EXPECT_THAT(names_in(dir_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace app_lib::update_keep
