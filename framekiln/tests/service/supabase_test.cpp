// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The developer mode's project source against the fake's projects table: the environment's
// rules, the request's two headers, every answer's outcome, and the refusals that keep the key
// safe.
#include "framekiln/service/supabase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service_test_util.hpp"
#include "support/scoped_env.hpp"

namespace framekiln::supabase {
namespace {

using common::testing::LoopbackServer;
using fake_app::FakeAppServer;
using framekiln::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kId = "0b6f7e9c-3c1a-4f0e-9d2b-5a8e1c2d3f40";
// The exact path and query the client must request after "/rest/v1/": an id filter on the projects
// table that selects only the timeline_doc column.
const std::string kQuery = "projects?id=eq." + kId + "&select=timeline_doc";
// The whole error expected when the URL passes but the key variable is unset; the cases below
// match it as a substring.
const std::string kMissingKey =
    "SUPABASE_SERVICE_ROLE_KEY missing — --project is a developer mode; render a queued export "
    "with --export-id or --watch instead";

TEST(Supabase, TheEnvironmentDecidesInOrder) {
  const struct {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> key;
    // When want is empty, from_env must give a client; otherwise its error must contain want.
    std::string want;  // the error; "" for a client
  } cases[] = {
      {"both unset", std::nullopt, std::nullopt, "NEXT_PUBLIC_SUPABASE_URL missing"},
      {"url not utf-8", "https://x\xFF", "k", "NEXT_PUBLIC_SUPABASE_URL missing"},
      {"key unset", "https://db.example", std::nullopt, kMissingKey},
      {"empty key counts", "https://db.example", "", ""},
      {"a scheme in capitals", "HTTPS://db.example", "k", ""},
      {"loopback over http", "http://127.0.0.1:5/", "k", ""},
      {"localhost over http", "http://localhost:5", "k", ""},
      {"http to another host",
       "http://db.example",
       "k",
       "NEXT_PUBLIC_SUPABASE_URL \"http://db.example\" is not an https URL — the service key would "
       "travel in clear"},
      {"a user part naming loopback", "http://127.0.0.1@db.example", "k", "not an https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv url("NEXT_PUBLIC_SUPABASE_URL", c.url);
    ScopedEnv key("SUPABASE_SERVICE_ROLE_KEY", c.key);
    auto client = Supabase::from_env();
    if (c.want.empty()) {
      EXPECT_TRUE(client) << client.error();
    } else {
      ASSERT_FALSE(client);
      EXPECT_THAT(client.error(), HasSubstr(c.want));
    }
  }
}

// The fake checks the same key it is given, so one GET must reach it. The header map is compared
// whole, so any header beyond the two named would fail the test.
TEST(Supabase, ReadsTheFirstRowsDocumentWithExactlyTwoHeaders) {
  FakeAppServer fake({.database_key = "s3cret"});
  fake.add_project(kId, {{"project", {{"fps", 24}}}});
  ScopedEnv url("NEXT_PUBLIC_SUPABASE_URL", fake.base());
  ScopedEnv key("SUPABASE_SERVICE_ROLE_KEY", "s3cret");
  auto doc = Supabase::from_env()->project_doc(kId);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["project"]["fps"], 24);
  const auto seen = framekiln::testing::seen(fake.http().requests());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/rest/v1/" + kQuery);
  EXPECT_EQ(seen[0].headers, (std::map<std::string, std::string>{
                                 {"apikey", "s3cret"}, {"authorization", "Bearer s3cret"}}));
}

// An empty key is still sent, as an empty apikey and "Bearer " with its trailing space. The "[]"
// answer makes project_doc fail, but only after the request went out.
TEST(Supabase, AnEmptyKeyIsSentEmpty) {
  LoopbackServer server;
  server.route("/rest/v1/projects", {.body = "[]"});
  ScopedEnv url("NEXT_PUBLIC_SUPABASE_URL", server.base());
  ScopedEnv key("SUPABASE_SERVICE_ROLE_KEY", "");
  EXPECT_FALSE(Supabase::from_env()->project_doc(kId));
  const auto headers = server.requests().at(0).headers;
  EXPECT_EQ(headers.at("apikey"), "");
  EXPECT_EQ(headers.at("authorization"), "Bearer ");
}

// An object instead of an array, or a row without timeline_doc, reads as not found. Of two rows
// the first is taken. A null document comes back as JSON null. A refusal reports the status and
// the query, not the server's message.
TEST(Supabase, EachAnswerGivesItsOutcome) {
  const struct {
    const char* name;
    LoopbackServer::Reply reply;
    std::string want;  // the document's JSON, or the error
  } cases[] = {
      {"no rows", {.body = "[]"}, "project " + kId + " not found"},
      {"an object", {.body = R"({"timeline_doc":{}})"}, "project " + kId + " not found"},
      {"a row without the column", {.body = R"([{"id":1}])"}, "project " + kId + " not found"},
      {"two rows", {.body = R"([{"timeline_doc":{"n":1}},{"timeline_doc":{"n":2}}])"},
       R"({"n":1})"},
      {"a null document", {.body = R"([{"timeline_doc":null}])"}, "null"},
      {"refused", {.status = 401, .body = R"({"message":"Invalid API key"})"},
       "supabase GET " + kQuery + ": status code 401"},
      {"not json", {.body = "<html>"}, "supabase parse " + kQuery + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.route("/rest/v1/projects", c.reply);
    ScopedEnv url("NEXT_PUBLIC_SUPABASE_URL", server.base());
    ScopedEnv key("SUPABASE_SERVICE_ROLE_KEY", "s3cret");
    auto doc = Supabase::from_env()->project_doc(kId);
    // Folding success and failure into one string lets a single prefix check cover both kinds of
    // case.
    const std::string got = doc ? doc->dump() : doc.error();
    EXPECT_THAT(got, ::testing::StartsWith(c.want));
    // No outcome, an error included, may carry the key's text.
    EXPECT_THAT(got, Not(HasSubstr("s3cret")));
  }
}

// The id goes into the query's filter as it stands: only a UUID is sent.
TEST(Supabase, AnIdThatIsNoUuidIsNeverSent) {
  // The server has no routes; only the check at the end, that it saw no request, matters.
  LoopbackServer server;
  ScopedEnv url("NEXT_PUBLIC_SUPABASE_URL", server.base());
  ScopedEnv key("SUPABASE_SERVICE_ROLE_KEY", "k");
  // Too short, a UUID with an extra query part, a filter expression, and 36 characters ending in
  // the non-hex "g".
  for (const std::string& bad : {std::string("p1"), kId + "&select=*", std::string("or=(id.gt.0)"),
                                kId.substr(0, 35) + "g"}) {
    auto doc = Supabase::from_env()->project_doc(bad);
    ASSERT_FALSE(doc);
    EXPECT_THAT(doc.error(), HasSubstr("is not a project id (a UUID)"));
  }
  EXPECT_TRUE(server.requests().empty());
  // Upper-case hex digits still count as a UUID.
  EXPECT_TRUE(is_uuid("0B6F7E9C-3C1A-4F0E-9D2B-5A8E1C2D3F40"));
}

}  // namespace
}  // namespace framekiln::supabase
