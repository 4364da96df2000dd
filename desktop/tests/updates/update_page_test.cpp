// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The update commands from a real page under Xvfb: the channel, a check against a manifest on
// a loopback server, a download whose events reach the page's channel in order, a second
// download that finds the archive kept, and the install into a temporary install folder; then
// the whole road over https through a tunnelling proxy, ending in a restart into the new
// version.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/testing/loopback_http.hpp"
#include "common/testing/tls_front.hpp"
#include "common/testing/tunnel_proxy.hpp"
#include "shell/shell_support.hpp"
#include "updates/update_support.hpp"

namespace app_lib::update_keep {
namespace {

using namespace testing;
using common::testing::LoopbackServer;
using platform::webview::testing::PageServer;
using shell_test::Program;
using namespace std::chrono_literals;

// The page runs every update command in a fixed order. Each goes through attempt, so a rejected
// command becomes {err: ...} and the script carries on. It gathers all the answers into one object
// and posts it to /result for the test to read. It then asks the process plugin to exit with code
// 0, which is why the test can expect a successful exit status at the end.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
const I = (c, a) => window.__PLOVIK__.invoke(c, a);
async function attempt(c, a) { try { return {ok: await I(c, a)}; } catch (e) { return {err: e}; } }
function channel(into) { return new window.__PLOVIK__.Channel(m => into.push(m)); }
async function main() {
  const out = {};
  out.channel = await attempt("update_channel", {});
  out.check = await attempt("update_check", {timeoutMs: 20000});
  out.events = [];
  out.download = await attempt("update_download", {onEvent: channel(out.events)});
  out.again = [];
  out.downloadAgain = await attempt("update_download", {onEvent: channel(out.again)});
  out.install = await attempt("update_install", {});
  out.installAgain = await attempt("update_install", {});
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
  await attempt("plugin:process|exit", {code: 0});
}
main();
</script></body></html>)HTML";

// Runs of Progress joined, as the event log of the unit tests does.
std::vector<std::string> joined(const nlohmann::ordered_json& events) {
  // Progress events are summed into one text, while every other event is kept as its own JSON
  // dump. Example: Started, Progress 4096, Progress 904, Finished becomes started, progress(5000),
  // finished.
  std::vector<std::string> out;
  std::uint64_t progress = 0;
  bool in_progress = false;
  for (const auto& e : events) {
    if (e["event"] == "Progress") {
      // chunkLength must be present and fit a std::uint64_t, otherwise get throws and the test
      // fails.
      progress += e["data"]["chunkLength"].get<std::uint64_t>();
      in_progress = true;
      continue;
    }
    // A non-Progress event closes the current run. Its total is emitted before the event itself,
    // and the counter restarts at zero.
    if (in_progress) out.push_back(testing::progress(progress));
    progress = 0;
    in_progress = false;
    out.push_back(e.dump());
  }
  // A run of Progress events that ends the list has no closing event, so its total is emitted
  // here.
  if (in_progress) out.push_back(testing::progress(progress));
  return out;
}

TEST(UpdatePage, ChecksDownloadsWithEventsAndInstalls) {
  auto session = shell_test::begin_session();
  ASSERT_TRUE(session);
  // The key pair is made by the minisign program inside the session root. The public key text goes
  // to the shell, and the signature goes into the manifest.
  Signer key(session->root());
  const std::string archive =
      make_tar_gz({{"plovik-desktop", TarEntry::Kind::File, "#!new", 0755},
                   {"resources/page.html", TarEntry::Kind::File, "<p>new</p>"}});
  // sign returns base64 of the whole .minisig file, which is the form the manifest's signature
  // field carries.
  const std::string sig = key.sign(archive);
  const fs::path install = session->root() / "opt" / "plovik";
  // The install folder starts out holding the old program text and the install marker. The checks
  // after the install expect the archive's contents in their place.
  fs::create_directories(install);
  write_all(install / "plovik-desktop", "#!old");
  write_all(install / kInstallMarker, "");

  // The archive is served with an ETag and sent in pieces of 4096 bytes. Because joined merges
  // Progress runs, the number of pieces does not affect the expected events.
  LoopbackServer updates;
  updates.serve(
      "/u.tar.gz",
      {.body = std::make_shared<const std::string>(archive), .etag = "\"a\"", .chunk = 4096});
  // The platform key comes from manifest_platform(), so the shell finds its own entry. The url
  // points back at this loopback server.
  const nlohmann::json manifest = {{"version", "0.2.0"},
                                   {"notes", "Faster exports"},
                                   {"pub_date", "2026-01-02T03:04:05Z"},
                                   {"platforms",
                                    {{std::string(manifest_platform()),
                                      {{"url", updates.url("/u.tar.gz")}, {"signature", sig}}}}}};
  updates.route("/latest.json", {.body = manifest.dump()});

  PageServer page(3874);
  ASSERT_TRUE(page.listening()) << page.error();
  page.route("/", "text/html", kPage);
  page.route("/index.html", "text/html", kPage);
  // update_shell reads these three variables: the manifest URL, the public key text and the folder
  // an update replaces.
  auto shell = Program::start(*session, UPDATE_SHELL,
                              {{"UPDATE_ENDPOINT", updates.url("/latest.json")},
                               {"UPDATE_PUBKEY", key.public_key()},
                               {"INSTALL_FOLDER", install.string()}});
  ASSERT_TRUE(shell.has_value()) << shell.error();
  // Waits up to 120 s for the page's POST. On failure the shell's output is printed to explain
  // why.
  auto posted = page.wait_for_post("/result", 120s);
  ASSERT_TRUE(posted.has_value()) << shell->all_lines();
  // Parsing as ordered_json keeps the keys in the order they were posted. This lets the dump
  // comparisons below match exact texts.
  const auto out = nlohmann::ordered_json::parse(*posted);

  // update_channel answers with the configured endpoint URL.
  EXPECT_EQ(out["channel"].dump(), nlohmann::json({{"ok", updates.url("/latest.json")}}).dump());
  // currentVersion is the shell's own version. kept is false because nothing has been downloaded
  // yet.
  EXPECT_EQ(out["check"].dump(),
            R"({"ok":{"version":"0.2.0","currentVersion":"0.1.71","notes":"Faster exports",)"
            R"("date":"2026-01-02T03:04:05Z","kept":false}})");
  EXPECT_EQ(out["download"].dump(), R"({"ok":null})");
  // The first download reports the full length n starting from 0, then progress totalling n, then
  // finished.
  const std::uint64_t n = archive.size();
  EXPECT_EQ(joined(out["events"]),
            (std::vector<std::string>{started(n, 0), progress(n), finished()}));
  EXPECT_EQ(out["downloadAgain"].dump(), R"({"ok":null})");
  // The second download starts at n with no progress, because the archive is already kept. The
  // request count below confirms that the archive was fetched only once.
  EXPECT_EQ(joined(out["again"]), (std::vector<std::string>{started(n, n), finished()}));
  EXPECT_EQ(out["install"].dump(), R"({"ok":null})");
  // The installed update is no longer kept; the check that offered it is still pending.
  EXPECT_EQ(out["installAgain"].dump(), R"({"err":"the update isn't downloaded"})");

  // The install has replaced the old program and added the archive's other file.
  EXPECT_EQ(read_all(install / "plovik-desktop"), "#!new");
  EXPECT_EQ(read_all(install / "resources/page.html"), "<p>new</p>");
  // After the install the updates cache folder under the app's id is empty, so the archive is no
  // longer kept.
  EXPECT_TRUE(names_in(session->cache_home() / "com.plovik.editor" / "updates").empty());
  std::size_t downloads = 0;
  // Each request for the archive adds one, because the bool comparison converts to 0 or 1.
  for (const auto& r : updates.requests()) downloads += r.target == "/u.tar.gz";
  EXPECT_EQ(downloads, 1u);

  // The shell exits because the page called plugin:process|exit after posting.
  auto status = shell->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << shell->all_lines();
}

// This page is the same as the first, but with a single check, download and install. It ends with
// a restart instead of an exit.
constexpr const char* kRestartPage = R"HTML(<!doctype html><html><body><script>
const I = (c, a) => window.__PLOVIK__.invoke(c, a);
async function attempt(c, a) { try { return {ok: await I(c, a)}; } catch (e) { return {err: e}; } }
async function main() {
  const out = {};
  out.check = await attempt("update_check", {});
  out.events = [];
  out.download = await attempt("update_download", {onEvent: new window.__PLOVIK__.Channel(m => out.events.push(m))});
  out.install = await attempt("update_install", {});
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
  await attempt("plugin:process|restart", {});
}
main();
</script></body></html>)HTML";

TEST(UpdatePage, ThroughATunnellingProxyTheUpdateIsInstalledAndTheRestartRunsIt) {
  auto session = shell_test::begin_session();
  ASSERT_TRUE(session);
  Signer key(session->root());
  // The program of the update says which it is; the folder's program is this test's shell.
  const std::string archive =
      make_tar_gz({{"plovik-desktop", TarEntry::Kind::File,
                    "#!/bin/sh\necho \"plovik-desktop 0.2.0 started from $0\" >&2\n", 0755},
                   {"resources/page.html", TarEntry::Kind::File, "<p>new</p>"}});
  const std::string sig = key.sign(archive);
  const fs::path install = session->root() / "opt" / "plovik";
  fs::create_directories(install);
  // The test's shell is copied into the install folder. The first start therefore prints
  // "update_shell ...", and after the install the restart runs the archive's script instead.
  fs::copy_file(UPDATE_SHELL, install / "plovik-desktop");
  write_all(install / kInstallMarker, "");

  LoopbackServer updates;
  const auto body = std::make_shared<const std::string>(archive);
  // The first answer stops after two fifths of the archive. Example: with 1000 bytes, cut is 400.
  const std::size_t cut = archive.size() * 2 / 5;
  int calls = 0;
  // range_reply honours Range requests, so the second attempt can resume from cut. calls counts
  // attempts across the handler's invocations.
  updates.handle("/u.tar.gz", [&](const LoopbackServer::Request& r) {
    auto reply = LoopbackServer::range_reply({.body = body, .etag = "\"a\""}, r);
    if (calls++ == 0) reply.drop_after = cut;  // the first answer breaks off
    return reply;
  });
  // TlsFront serves the loopback server over https, and its roots file is passed as SSL_CERT_FILE
  // so the certificate is accepted.
  common::testing::TlsFront https(updates.port());
  common::testing::TunnelProxy proxy;
  // The manifest also gives the size, and every URL in it uses the https front.
  const nlohmann::json manifest = {
      {"version", "0.2.0"},
      {"platforms",
       {{std::string(manifest_platform()),
         {{"url", https.url("/u.tar.gz")}, {"signature", sig}, {"size", archive.size()}}}}}};
  updates.route("/latest.json", {.body = manifest.dump()});

  PageServer page(3874);
  ASSERT_TRUE(page.listening()) << page.error();
  page.route("/", "text/html", kRestartPage);
  page.route("/index.html", "text/html", kRestartPage);
  // INSTALL_FOLDER is not set here, so the shell replaces its own folder, which is install.
  // https_proxy routes its requests through the tunnel proxy.
  auto shell = Program::start(*session, (install / "plovik-desktop").string(),
                              {{"UPDATE_ENDPOINT", https.url("/latest.json")},
                               {"UPDATE_PUBKEY", key.public_key()},
                               {"https_proxy", proxy.url()},
                               {"SSL_CERT_FILE", https.roots().string()}},
                              {"INSTALL_FOLDER", "HTTPS_PROXY", "no_proxy", "NO_PROXY"});
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto posted = page.wait_for_post("/result", 120s);
  ASSERT_TRUE(posted.has_value()) << shell->all_lines();
  const auto out = nlohmann::ordered_json::parse(*posted);
  EXPECT_EQ(out["check"]["ok"]["version"], "0.2.0") << out.dump();
  EXPECT_EQ(out["download"].dump(), R"({"ok":null})");
  const std::uint64_t n = archive.size();
  // With n = 1000 and cut = 400, the events are: started(1000, 0), progress(400), retrying(1,
  // 1000, 400, ...), started(1000, 400), progress(600), finished. The retry resumes instead of
  // starting over.
  EXPECT_EQ(joined(out["events"]),
            (std::vector<std::string>{started(n, 0), progress(cut),
                                      retrying(1, 1000, cut, "the connection closed early"),
                                      started(n, cut), progress(n - cut), finished()}))
      << out["events"].dump();
  EXPECT_EQ(out["install"].dump(), R"({"ok":null})");

  // The restart runs the program now in the install folder: the new version.
  auto status = shell->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << shell->all_lines();
  EXPECT_TRUE(status->success()) << shell->all_lines();
  // The new script prints $0, which has to be the program path inside the install folder.
  EXPECT_TRUE(
      shell->said("plovik-desktop 0.2.0 started from " + (install / "plovik-desktop").string()))
      << shell->all_lines();
  // Exactly one line from the old shell is expected, from the first start, so the restart did not
  // run the old program again.
  std::size_t old_starts = 0;
  for (const auto& line : shell->lines()) old_starts += line.starts_with("update_shell ");
  EXPECT_EQ(old_starts, 1u) << shell->all_lines();
  EXPECT_EQ(read_all(install / "resources/page.html"), "<p>new</p>");
  // Every request went through the proxy: the check and two download attempts.
  const std::string target = "127.0.0.1:" + std::to_string(https.port());
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{target, target, target}));
}

}  // namespace
}  // namespace app_lib::update_keep
