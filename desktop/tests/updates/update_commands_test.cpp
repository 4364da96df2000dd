// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The three update commands on an application without windows: the check against a manifest
// on a loopback server, the download with its events, and the install into a temporary
// install folder; then the install on its own with hostile archives and foreign folders, and
// the sweep of what interrupted installs left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "app_lib/shell/lib.hpp"
#include "common/testing/loopback_http.hpp"
#include "common/testing/scoped_env.hpp"
#include "common/testing/tls_front.hpp"
#include "platform/webview/headless.hpp"
#include "shell/command_call.hpp"
#include "updates/update_support.hpp"

namespace app_lib::update_keep {
namespace {

using namespace testing;
using common::testing::LoopbackServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace wv = platform::webview;

// An install folder of the application's own, with `files` in it.
void make_install(const fs::path& folder,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  // The marker is written empty. Only its presence counts: the install and sweep tests treat a
  // folder holding it as one the update keeper may replace.
  fs::create_directories(folder);
  write_all(folder / kInstallMarker, "");
  for (const auto& [name, bytes] : files) {
    // Parent folders are made for each file, so nested names such as resources/old.html or
    // lib/a.so can be written in one call.
    fs::create_directories((folder / name).parent_path());
    write_all(folder / name, bytes);
  }
}

// The install folder an update replaces, as a test makes it.
std::string new_install() {
  // The archive holds an executable program at its top, a page, and two symbolic links that stay
  // inside the folder: current.html points to a sibling, and up points back to the program one
  // level higher. CheckDownloadAndInstall reads current.html through its link to see the new page.
  return make_tar_gz({{"./", TarEntry::Kind::Dir, "", 0755},
                      {"plovik-desktop", TarEntry::Kind::File, "#!new program", 0755},
                      {"resources", TarEntry::Kind::Dir, "", 0755},
                      {"resources/page.html", TarEntry::Kind::File, "<p>new</p>"},
                      {"resources/current.html", TarEntry::Kind::Link, "page.html"},
                      {"resources/up", TarEntry::Kind::Link, "../plovik-desktop"}});
}

// The update keeper's rows in the shell's dispatcher, as the program joins them.
std::optional<std::pair<bool, std::string>> call(wv::App app, const std::string& command,
                                                 const char* args) {
  // Runs a command through the dispatcher built from page_commands(), so argument parsing and
  // refusals are seen as the page sees them. Results are compared as a pair: the success flag,
  // then the answer or the error text.
  return app_lib::testing::call_with(invoke_handler_with(page_commands()), std::move(app), command,
                                     args);
}

TEST(Commands, UpdateCommandsReachTheUpdateKeeper) {
  // The default build has no update endpoint and no key; the download and the install need a
  // check that offered an update first. Mistyped arguments are refused before the body.
  wv::App app = wv::headless_app(generate_context().config);
  // This fresh KeptUpdate has never run a check. That is why the download and install cases below
  // refuse with "check first".
  app.manage(std::make_shared<KeptUpdate>());
  // A string of the form __CHANNEL__:n is accepted as a channel, so that case gets past the
  // arguments to the body's refusal. The bare number 5 and the negative timeout are refused during
  // argument parsing, and the refusal text names the argument and the command.
  const struct {
    const char* command;
    const char* args;
    const char* want;
  } cases[] = {
      {"update_check", "{}", "no update endpoint in this build"},
      {"update_check", R"({"timeoutMs":500})", "no update endpoint in this build"},
      {"update_install", "{}", "no update to install — check first"},
      {"update_download", R"({"onEvent":"__CHANNEL__:3"})", "no update to download — check first"},
      {"update_download", R"({"onEvent":5})",
       "invalid args `onEvent` for command `update_download`: expected a channel, got 5"},
      {"update_check", R"({"timeoutMs":-5})",
       "invalid args `timeoutMs` for command `update_check`: expected a whole number from 0, got "
       "-5"},
  };
  for (const auto& c : cases) {
    // The same command appears in several cases, so the trace names both the command and its
    // arguments.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(call(app, c.command, c.args), std::make_pair(false, std::string(c.want)));
  }
  // The shell's own commands answer through the same dispatcher.
  EXPECT_EQ(call(app, "update_channel", "{}"), std::make_pair(true, std::string("null")));
}

// Each test gets a temporary tree with an update folder and an old install under opt/plovik. It
// also gets a signing key, a loopback server that serves the signed archive and a manifest, and a
// shared fake clock.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old install holds a page that the update lacks. Its absence after an install shows the
    // folder was replaced, not merged.
    make_install(install_, {{"plovik-desktop", "#!old program"}, {"resources/old.html", "old"}});
    archive_ = new_install();
    // The signature is made once over these exact archive bytes. Tests that flip one byte of a
    // copy rely on the copy no longer matching it.
    sig_ = key_.sign(archive_);
    // downloads() counts the requests made to this path.
    server_.serve("/u.tar.gz",
                  {.body = std::make_shared<const std::string>(archive_), .etag = "\"a\""});
    // Every test starts with v0.2.0 on offer, which is newer than the app's default running
    // version 0.1.71.
    manifest("v0.2.0");
  }

  // Builds a manifest with one platform entry, keyed by manifest_platform(), that points at the
  // served archive and its signature.
  void manifest(const std::string& version, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json m = {{"version", version},
                        {"notes", "Faster exports"},
                        {"pub_date", "2026-01-02T03:04:05Z"},
                        {"platforms",
                         {{std::string(manifest_platform()),
                           {{"url", server_.url("/u.tar.gz")}, {"signature", sig_}}}}}};
    // update() replaces each top-level key of `extra` whole, without merging. Passing "platforms"
    // therefore swaps out the generated entry, and a null pub_date overwrites the string.
    m.update(extra);
    server_.route("/latest.json", {.body = m.dump()});
  }

  // With with_key false, the updater config has endpoints but no pubkey, so a check refuses for
  // want of a key.
  wv::App app(const std::string& running = "0.1.71", bool with_key = true) {
    wv::Config config = generate_context().config;
    config.version = running;
    config.plugins["updater"] = {{"endpoints", {server_.url("/latest.json")}}};
    if (with_key) config.plugins["updater"]["pubkey"] = key_.public_key();
    return wv::headless_app(std::move(config));
  }

  // A new KeptUpdate stands for a new run of the program. It shares with earlier ones only the
  // update folder, the install folder and the fake clock, so anything carried over must come from
  // disk.
  std::shared_ptr<KeptUpdate> state() {
    auto s = std::make_shared<KeptUpdate>();
    s->folder_override = dir_;
    s->install_folder_override = install_;
    s->clock = clock_;
    return s;
  }

  // Turns both outcomes into one comparable string. A leading "{" means an offer, "null" means
  // nothing newer, and failures read "error: " plus the message.
  std::string check(wv::App& a, KeptUpdate& s, std::optional<std::uint64_t> timeout = {}) {
    auto r = update_check(a, s, timeout);
    return r ? r->dump() : "error: " + r.error();
  }

  std::size_t downloads() const {
    std::size_t n = 0;
    // The comparison adds 1 for each request whose target is the archive and 0 for any other
    // request.
    for (const auto& r : server_.requests()) n += r.target == "/u.tar.gz";
    return n;
  }

  // Members are built in declaration order. dir_, install_ and key_ all use tmp_, so tmp_ must
  // stay first.
  TempDir tmp_;
  fs::path dir_ = tmp_.path() / "updates";
  fs::path install_ = tmp_.path() / "opt" / "plovik";
  Signer key_{tmp_.path()};
  std::string archive_, sig_;
  LoopbackServer server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(UpdateCommandsTest, CheckOffersOnlyStrictlyNewerVersions) {
  const std::string offer =
      R"({"version":"v0.2.0","currentVersion":"0.1.71","notes":"Faster exports",)"
      R"("date":"2026-01-02T03:04:05Z","kept":false})";
  // Only v0.2.0 against 0.1.71 gives an offer. Equal and older versions, a pre-release against its
  // own release, a path-like string, a two-part version and one with a leading space all give
  // null. The offer echoes the manifest's text "v0.2.0" unchanged.
  const struct {
    const char* offered;
    const char* running;
    std::string want;
  } cases[] = {
      {"v0.2.0", "0.1.71", offer},       {"0.1.71", "0.1.71", "null"}, {"0.1.70", "0.1.71", "null"},
      {"0.2.0-beta.1", "0.2.0", "null"}, {"../x", "0.1.71", "null"},   {"0.2", "0.1.71", "null"},
      {" 0.3.0", "0.1.71", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    // The previous round's check swept the update folder, so the two files below are written again
    // and each round starts alike.
    fs::create_directories(dir_);
    write_all(dir_ / "Plovik-0.1.60.app.tar.gz", "an old update");
    write_all(dir_ / "leftover.txt", "x");
    manifest(c.offered);
    auto a = app(c.running);
    auto s = state();
    write_all(tmp_.path() / "held.tar.gz", "an older download");
    // A fetched 0.1.60 archive is also held in memory. It lives outside the update folder, so the
    // sweep cannot remove it; only the check dropping it empties take_fetched().
    s->put_fetched(Fetched{"0.1.60", "s", Archive::open(tmp_.path() / "held.tar.gz").value()});
    EXPECT_EQ(check(a, *s), c.want);
    // Other versions' files are swept either way, and with nothing newer nothing is pending.
    EXPECT_THAT(names_in(dir_), IsEmpty());
    // An offer sets pending, and a null answer leaves nothing pending.
    EXPECT_EQ(s->pending().has_value(), c.want != "null");
    EXPECT_FALSE(s->take_fetched().has_value());
  }
}

// The date is pub_date's text as published, never parsed. A null or a number gives null, and a
// null "notes" does not stop the check from answering.
TEST_F(UpdateCommandsTest, TheDateIsThePublishedTextOrNull) {
  const struct {
    nlohmann::json extra;
    std::string want;
  } cases[] = {
      {{{"pub_date", nullptr}}, "null"},
      {{{"pub_date", 20260102}}, "null"},
      {{{"pub_date", "not a date, kept as it is"}}, "\"not a date, kept as it is\""},
      {{{"notes", nullptr}, {"pub_date", "d"}}, "\"d\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    manifest("0.2.0", c.extra);
    auto a = app();
    auto s = state();
    auto r = update_check(a, *s, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["date"].dump(), c.want);
  }
}

TEST_F(UpdateCommandsTest, KeptFollowsTheFilesOnDisk) {
  manifest("0.2.0");
  auto a = app();
  fs::create_directories(dir_);
  // A kept update is an archive and its .sig, named after the manifest's version text. "0.2.0"
  // gives Plovik-0.2.0.*, while "v0.2.0" elsewhere gives Plovik-v0.2.0.*.
  write_all(dir_ / "Plovik-0.2.0.app.tar.gz", archive_);
  write_all(dir_ / "Plovik-0.2.0.sig", sig_);
  auto s = state();
  auto r = update_check(a, *s, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["kept"], true);

  // A .sig whose text differs by one trailing space makes kept false. Only the archive's check
  // against the signature, below, decides whether the files are removed.
  write_all(dir_ / "Plovik-0.2.0.sig", sig_ + " ");
  r = update_check(a, *s, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["kept"], false);
  EXPECT_EQ(names_in(dir_).size(), 2u);  // not kept, but not broken either

  // An archive that fails its check is dropped.
  std::string changed = archive_;
  // Flipping the low bit of byte 20 makes the archive fail its check against the true signature.
  changed[20] ^= 1;
  write_all(dir_ / "Plovik-0.2.0.app.tar.gz", changed);
  write_all(dir_ / "Plovik-0.2.0.sig", sig_);
  r = update_check(a, *s, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["kept"], false);
  EXPECT_THAT(names_in(dir_), IsEmpty());
}

TEST_F(UpdateCommandsTest, ACheckTimesOutAsAsked) {
  // The manifest stalls for 30 s. The 1500 ms limit must end the check with a timed-out error
  // after about 1.4 s at least and long before the stall ends.
  server_.route("/latest.json", {.body = "{}", .stall = std::chrono::seconds(30)});
  auto a = app();
  auto s = state();
  const auto start = std::chrono::steady_clock::now();
  auto r = update_check(a, *s, 1500);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("timed out"));
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(UpdateCommandsTest, RefusalsInTheirOwnWords) {
  auto a = app();
  auto s = state();
  EXPECT_EQ(update_download(a, *s, EventSink{}, std::nullopt).error(),
            "no update to download — check first");
  EXPECT_EQ(update_install(a, *s).error(), "no update to install — check first");

  auto keyless = app("0.1.71", false);
  EXPECT_EQ(check(keyless, *s), "error: no updater public key in this build");

  ASSERT_EQ(check(a, *s).substr(0, 1), "{");
  // Setting the flag by hand stands for a download in progress, and a second download is refused
  // while it is true.
  s->downloading = true;
  EXPECT_EQ(update_download(a, *s, EventSink{}, std::nullopt).error(),
            "the update is already downloading");
  s->downloading = false;

  // The pending offer is replaced with 0.1.0, so the install must compare the version against the
  // running 0.1.71 itself.
  auto old = *s->pending();
  old.version = "0.1.0";
  s->set_pending(old);
  EXPECT_EQ(update_install(a, *s).error(), "0.1.0 is not newer than the running version");

  const std::string platform(manifest_platform());
  // An empty platforms object leaves no entry for this build's platform.
  manifest("0.2.0", {{"platforms", nlohmann::json::object()}});
  EXPECT_EQ(check(a, *s), "error: update check: the manifest has no entry for " + platform);
  manifest(
      "0.2.0",
      {{"platforms",
        {{platform, {{"url", server_.url("/u.tar.gz")}, {"signature", sig_}, {"size", "big"}}}}}});
  EXPECT_EQ(check(a, *s), "error: update check: the manifest's \"size\" for " + platform +
                              " is not a whole number");
  // A size in the manifest bounds the download.
  manifest(
      "0.2.0",
      {{"platforms",
        {{platform, {{"url", server_.url("/u.tar.gz")}, {"signature", sig_}, {"size", 10}}}}}});
  // A size of 10 still lets the check offer. The download then refuses once the server announces
  // more bytes, before storing anything.
  ASSERT_EQ(check(a, *s).substr(0, 1), "{");
  EXPECT_EQ(update_download(a, *s, EventSink{}, std::nullopt).error(),
            "the server offers " + std::to_string(archive_.size()) +
                " bytes, more than the update can be (10 bytes) — nothing was downloaded");

  // The first request gets 500, which becomes an error. The second gets 204, which reads as no
  // update and gives null.
  server_.script("/latest.json", {{.status = 500, .body = "oops"}, {.status = 204}});
  EXPECT_EQ(check(a, *s), "error: update check: the server answered 500");
  EXPECT_EQ(check(a, *s), "null");
}

TEST_F(UpdateCommandsTest, CheckDownloadAndInstall) {
  auto a = app();
  auto s = state();
  ASSERT_EQ(check(a, *s).substr(0, 1), "{");

  EventLog log;
  auto done = update_download(a, *s, log.sink(), std::nullopt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->dump(), "null");
  const std::uint64_t n = archive_.size();
  // A fresh download of n bytes reports started(n, 0), one progress(n) and finished. The repeat
  // below reports started(n, n) and finished, with no progress.
  EXPECT_THAT(log.texts(), ElementsAre(started(n, 0), progress(n), finished()));
  EXPECT_FALSE(s->downloading);
  EXPECT_THAT(names_in(dir_), ElementsAre("Plovik-v0.2.0.app.tar.gz", "Plovik-v0.2.0.sig"));
  EXPECT_EQ(read_all(dir_ / "Plovik-v0.2.0.sig"), sig_);

  // Already here: no network at all.
  EventLog again;
  ASSERT_TRUE(update_download(a, *s, again.sink(), std::nullopt));
  EXPECT_THAT(again.texts(), ElementsAre(started(n, n), finished()));
  // Still one request for the archive: the repeat was served from the update folder.
  EXPECT_EQ(downloads(), 1u);

  auto installed = update_install(a, *s);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->dump(), "null");
  EXPECT_EQ(read_all(install_ / "plovik-desktop"), "#!new program");
  // The program keeps its 0755 mode from the archive, so the owner can still run it.
  EXPECT_EQ(fs::status(install_ / "plovik-desktop").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(read_all(install_ / "resources/current.html"), "<p>new</p>");
  EXPECT_FALSE(fs::exists(install_ / "resources/old.html"));
  EXPECT_THAT(names_in(install_.parent_path()), ElementsAre("plovik"));  // no staging left
  // The new folder is one of our own for the next update, though the archive had no marker.
  EXPECT_TRUE(fs::is_regular_file(install_ / kInstallMarker));
  // A successful install empties the update folder.
  EXPECT_THAT(names_in(dir_), IsEmpty());
}

// The folder `cmake --install` makes of this build is one the update keeper replaces: the shell,
// its marker, the worker and the folders the worker reads, then the update in their place.
TEST_F(UpdateCommandsTest, AFolderTheBuildInstalledTakesAnUpdate) {
  // The fixture's install is removed, so cmake --install makes the folder from nothing at the same
  // path.
  fs::remove_all(install_);
  auto [installed_ok, install_errors] =
      run(CMAKE_COMMAND, {"--install", PLOVIK_BUILD_DIR, "--prefix", install_.string()});
  ASSERT_TRUE(installed_ok) << install_errors;
  EXPECT_TRUE(fs::is_regular_file(install_ / kInstallMarker));
  // A path counts as executable only if it is a regular file with the owner's execute bit set.
  const auto executable = [](const fs::path& p) {
    return fs::is_regular_file(p) &&
           (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
  };
  EXPECT_TRUE(executable(install_ / kProgramName));
  EXPECT_TRUE(executable(install_ / "resources" / "framekiln"));
  EXPECT_TRUE(fs::is_directory(install_ / "resources" / "server" / "public" / "fonts"));

  auto a = app();
  auto s = state();
  ASSERT_EQ(check(a, *s).substr(0, 1), "{");
  ASSERT_TRUE(update_download(a, *s, EventSink{}, std::nullopt));
  auto updated = update_install(a, *s);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(read_all(install_ / "plovik-desktop"), "#!new program");
  // The worker that the build installed is gone because the update archive has none. The folder is
  // replaced, not overlaid.
  EXPECT_FALSE(fs::exists(install_ / "resources" / "framekiln"));
  EXPECT_TRUE(fs::is_regular_file(install_ / kInstallMarker));
  EXPECT_THAT(names_in(install_.parent_path()), ElementsAre("plovik"));
}

TEST_F(UpdateCommandsTest, AFailedInstallKeepsTheArchiveForAnotherTry) {
  auto a = app();
  auto s = state();
  ASSERT_EQ(check(a, *s).substr(0, 1), "{");
  ASSERT_TRUE(update_download(a, *s, EventSink{}, std::nullopt));

  // Pointing at a missing folder makes the install fail. The downloaded archive must stay, so the
  // retry below installs with no second download.
  s->install_folder_override = tmp_.path() / "missing";
  auto failed = update_install(a, *s);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("is not there"));

  s->install_folder_override = install_;
  auto installed = update_install(a, *s);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_all(install_ / "plovik-desktop"), "#!new program");
  EXPECT_EQ(downloads(), 1u);
}
TEST_F(UpdateCommandsTest, ALaterRunInstallsTheVerifiedArchiveFromDisk) {
  auto a = app();
  {
    auto first = state();
    ASSERT_EQ(check(a, *first).substr(0, 1), "{");
    // `first` goes out of scope after this block, so `later` sees the download only through the
    // files on disk.
    ASSERT_TRUE(update_download(a, *first, EventSink{}, std::nullopt));
  }
  auto later = state();
  auto offer = update_check(a, *later, std::nullopt);
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ((*offer)["kept"], true);

  // Spoilt on disk between the check and the install: refused, and forgotten.
  std::string changed = archive_;
  // The archive on disk is spoilt after `later`'s check found it kept. The install must verify it
  // again instead of trusting that check.
  changed[30] ^= 1;
  write_all(dir_ / "Plovik-v0.2.0.app.tar.gz", changed);
  auto refused = update_install(a, *later);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "signature: the archive does not match its signature");
  // On the mismatch, both files are removed and the old program stays. The pending download is
  // forgotten too, which the next call's refusal shows.
  EXPECT_THAT(names_in(dir_), IsEmpty());
  EXPECT_EQ(read_all(install_ / "plovik-desktop"), "#!old program");
  EXPECT_EQ(update_install(a, *later).error(), "the update isn't downloaded");

  // Downloaded again, installed by yet another run.
  ASSERT_TRUE(update_download(a, *later, EventSink{}, std::nullopt));
  // `third` finds the re-downloaded files in its own check and installs them without downloading
  // in its own run.
  auto third = state();
  ASSERT_EQ(check(a, *third).substr(0, 1), "{");
  auto installed = update_install(a, *third);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_all(install_ / "plovik-desktop"), "#!new program");
}
TEST_F(UpdateCommandsTest, AFailedDownloadClearsTheDownloadingFlag) {
  // The check still succeeds, since only the archive's path answers 404. The failure appears in
  // the download, which must still clear the downloading flag.
  server_.route("/u.tar.gz", {.status = 404, .body = "gone"});
  auto a = app();
  auto s = state();
  ASSERT_EQ(check(a, *s).substr(0, 1), "{");
  auto r = update_download(a, *s, EventSink{}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download request failed with status: 404 Not Found");
  EXPECT_FALSE(s->downloading);
}
TEST_F(UpdateCommandsTest, ATimeLimitOfZeroOrBeyondTheClockIsNoLimit) {
  // 9'300'000'000'000 ms is 9.3e18 ns, just past the largest signed 64-bit nanosecond count (about
  // 9.22e18). Like 0 and the largest uint64, it must mean no limit.
  for (const std::uint64_t ms : {std::uint64_t{0}, std::uint64_t{9'300'000'000'000},
                                 std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(ms);
    // The update folder is cleared each round, so every download fetches again instead of finding
    // a kept archive.
    fs::remove_all(dir_);
    auto a = app();
    auto s = state();
    ASSERT_EQ(check(a, *s, ms).substr(0, 1), "{");
    auto done = update_download(a, *s, EventSink{}, ms);
    ASSERT_TRUE(done) << done.error();
  }
}

TEST_F(UpdateCommandsTest, ACheckThatStartsOnHttpsStaysOnHttps) {
  // TlsFront puts TLS in front of the loopback server's port. SSL_CERT_FILE points the client at
  // its roots for the scope of this test.
  common::testing::TlsFront https(server_.port());
  common::testing::ScopedEnv roots("SSL_CERT_FILE", https.roots().string());
  auto a = [&](const std::string& endpoint) {
    wv::Config config = generate_context().config;
    config.version = "0.1.71";
    config.plugins["updater"] = {{"endpoints", {endpoint}}, {"pubkey", key_.public_key()}};
    return wv::headless_app(std::move(config));
  };
  const struct {
    std::string location;
    std::optional<std::string> error;
  } cases[] = {
      {server_.url("/latest.json"),
       "error: update check: the server redirected from https to plain http, which is not "
       "followed"},
      {https.url("/latest.json"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // The endpoint is /moved.json reached over https, and it answers 302 to the case's location.
    // The plain-http target is refused; the https target is followed and gives an offer.
    server_.route("/moved.json", {.status = 302, .headers = {"Location: " + c.location}});
    auto on_https = a(https.url("/moved.json"));
    auto s = state();
    const std::string answer = check(on_https, *s);
    if (c.error) {
      EXPECT_EQ(answer, *c.error);
    } else {
      EXPECT_EQ(answer.substr(0, 1), "{") << answer;
    }
  }
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Besides the marked install with one library, an empty "elsewhere" folder outside it is made
    // for hostile archives to aim at.
    make_install(install_, {{"lib/a.so", "old"}});
    fs::create_directories(tmp_.path() / "elsewhere");
  }
  std::vector<std::string> tree(const fs::path& root) const {
    std::vector<std::string> out;
    // The listing is relative and sorted and includes folders and the marker. The iterator does
    // not follow directory links by default, so a link appears as a single entry.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      out.push_back(e.path().lexically_relative(root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
  fs::path install_ = tmp_.path() / "opt" / "plovik";
};

TEST_F(InstallTest, HostileArchivesLeaveTheInstallUntouched) {
  using K = TarEntry::Kind;
  const TarEntry file{"bin/app", K::File, "new"};
  // Each archive pairs a good file with one bad entry: parent steps, an absolute path, a link
  // pointing out directly or through another link, a write through an inside link, a hard link or
  // a FIFO. "through a link" shows that even a link to "." may not be written through.
  const struct {
    const char* name;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"dot-dot", {file, {"../evil", K::File, "x"}}},
      {"dot-dot inside", {file, {"lib/../../evil", K::File, "x"}}},
      {"absolute", {file, {(tmp_.path() / "elsewhere/evil").string(), K::File, "x"}}},
      {"link out", {file, {"lib/out", K::Link, "../../elsewhere"}}},
      {"absolute link", {file, {"out", K::Link, (tmp_.path() / "elsewhere").string()}}},
      {"through a link",
       {{"lib", K::Dir, "", 0755}, {"lib/in", K::Link, "."}, {"lib/in/evil", K::File, "x"}}},
      {"up through another link",
       {file, {"lib/up", K::Link, ".."}, {"lib/out", K::Link, "up/../elsewhere"}}},
      {"hard link", {file, {"lib/h", K::Hardlink, "bin/app"}}},
      {"fifo", {file, {"lib/f", K::Fifo}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install_archive(make_tar_gz(c.entries), install_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("install: "));
    // A refusal changes nothing: the install, "elsewhere" and the parent (no staging folder left)
    // stay as they were, and no "evil" file appears.
    EXPECT_THAT(tree(install_), ElementsAre(".plovik-install", "lib", "lib/a.so"));
    EXPECT_THAT(tree(tmp_.path() / "elsewhere"), IsEmpty());
    EXPECT_THAT(names_in(install_.parent_path()), ElementsAre("plovik"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "opt" / "evil"));
  }
  // Bytes that are not a gzipped tar also fail and leave the tree as it was.
  EXPECT_FALSE(install_archive("not an archive", install_));
  EXPECT_THAT(tree(install_), ElementsAre(".plovik-install", "lib", "lib/a.so"));
}

TEST_F(InstallTest, LinksThatStayInsideAreKept) {
  using K = TarEntry::Kind;
  // Both links resolve inside the folder: share/deep/../../bin/app is bin/app, and ./app stays in
  // bin. The 04755 mode carries a set-uid bit.
  ASSERT_TRUE(install_archive(make_tar_gz({{"plovik-desktop", K::File, "#!new"},
                                           {"bin/app", K::File, "new", 04755},
                                           {"bin/same", K::Link, "./app"},
                                           {"share/deep/up", K::Link, "../../bin/app"}}),
                              install_));
  EXPECT_THAT(tree(install_),
              ElementsAre(".plovik-install", "bin", "bin/app", "bin/same", "plovik-desktop",
                          "share", "share/deep", "share/deep/up"));
  // Reading through the nested link gives the installed file's content.
  EXPECT_EQ(read_all(install_ / "share/deep/up"), "new");
  // Set-id bits are never installed.
  EXPECT_EQ(fs::status(install_ / "bin/app").permissions() & fs::perms::set_uid, fs::perms::none);
}

}  // namespace
}  // namespace app_lib::update_keep

namespace app_lib::update_keep {
namespace {

TEST_F(InstallTest, OnlyAFolderOfOurOwnIsReplacedAndOnlyByThePlovikProgram) {
  using K = TarEntry::Kind;
  const std::string good = make_tar_gz({{"plovik-desktop", K::File, "#!new", 0755}});
  // A program among others in a shared folder, as in ~/.local/bin.
  const fs::path shared = tmp_.path() / "home" / ".local" / "bin";
  fs::create_directories(shared);
  write_all(shared / "plovik-desktop", "#!old");
  write_all(shared / "someone-elses-tool", "keep me");
  const fs::path linked = tmp_.path() / "linked";
  fs::create_directories(linked);
  // A marker that is a symbolic link, even one to a real marker, does not make the folder one of
  // Plovik's own.
  fs::create_symlink(install_ / kInstallMarker, linked / kInstallMarker);
  const struct {
    const char* name;
    fs::path folder;
    std::string archive;
    std::string error;
  } cases[] = {
      {"a folder without the marker", shared, good,
       "install: " + shared.string() +
           " is not a folder of Plovik's own (it has no .plovik-install), so nothing was "
           "installed there"},
      {"a marker that is a link", linked, good,
       "install: " + linked.string() +
           " is not a folder of Plovik's own (it has no .plovik-install), so nothing was "
           "installed there"},
      {"no program at the archive's top", install_,
       make_tar_gz({{"bin/plovik-desktop", K::File, "#!new", 0755}}),
       "install: the archive has no plovik-desktop at its top, so it is not Plovik — nothing "
       "was installed"},
      {"the program is a folder", install_,
       make_tar_gz({{"plovik-desktop", K::Dir, "", 0755}, {"plovik-desktop/x", K::File, "x"}}),
       "install: the archive has no plovik-desktop at its top, so it is not Plovik — nothing "
       "was installed"},
      {"the program is a link", install_,
       make_tar_gz({{"real", K::File, "#!new", 0755}, {"plovik-desktop", K::Link, "real"}}),
       "install: the archive has no plovik-desktop at its top, so it is not Plovik — nothing "
       "was installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder and its parent are listed before each try. Both must be unchanged after it, so a
    // refusal leaves no trace, not even a staging folder.
    const auto before = tree(c.folder);
    const auto beside = names_in(c.folder.parent_path());
    auto r = install_archive(c.archive, c.folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(tree(c.folder), before);
    EXPECT_EQ(names_in(c.folder.parent_path()), beside);  // no staging folder left
  }
  EXPECT_EQ(read_all(shared / "someone-elses-tool"), "keep me");
}

TEST_F(InstallTest, WhatAnInterruptedInstallLeftIsSwept) {
  const fs::path opt = install_.parent_path();
  const auto leftover = [&](const std::string& name) {
    fs::create_directories(opt / name / "resources");
    write_all(opt / name / "plovik-desktop", "#!a copy");
  };
  // As these cases show, only folders named "." plus the install folder's name, ".update-" and six
  // characters count as leftovers. A five-character suffix, another folder's prefix, a plain file
  // and a link of the right name are all left.
  leftover(".plovik.update-Ab12Cd");  // a staging folder
  leftover(".plovik.update-x9Y8z7");  // an old copy
  leftover(".plovik.update-Ab12C");   // not a name an install makes
  leftover(".other.update-Ab12Cd");   // another folder's
  write_all(opt / ".plovik.update-File01", "a file of that name");
  fs::create_symlink(tmp_.path() / "elsewhere", opt / ".plovik.update-Link01");
  write_all(tmp_.path() / "elsewhere" / "kept", "x");

  // Two folders are removed. The link is not followed, so "elsewhere" keeps its file, and the
  // install itself is untouched.
  EXPECT_EQ(sweep_install_leftovers(install_), 2u);
  EXPECT_THAT(names_in(opt),
              ElementsAre(".other.update-Ab12Cd", ".plovik.update-Ab12C", ".plovik.update-File01",
                          ".plovik.update-Link01", "plovik"));
  EXPECT_EQ(read_all(tmp_.path() / "elsewhere" / "kept"), "x");
  EXPECT_THAT(tree(install_), ElementsAre(".plovik-install", "lib", "lib/a.so"));

  // Beside a folder that is not our own, nothing is touched.
  fs::remove(install_ / kInstallMarker);
  leftover(".plovik.update-Ab12Cd");
  EXPECT_EQ(sweep_install_leftovers(install_), 0u);
  EXPECT_TRUE(fs::exists(opt / ".plovik.update-Ab12Cd"));
}

}  // namespace
}  // namespace app_lib::update_keep
