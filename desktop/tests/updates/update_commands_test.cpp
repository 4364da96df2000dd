// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The three update commands on an application without windows: the check against a manifest
// on a loopback server, the download with its events, and the install into a temporary
// install folder; then the install on its own with hostile archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_lib/shell/lib.hpp"
#include "common/testing/loopback_http.hpp"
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

// The install folder an update replaces, as a test makes it.
std::string new_install() {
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
  return app_lib::testing::call_with(invoke_handler_with(page_commands()), std::move(app), command,
                                     args);
}

TEST(Commands, UpdateCommandsReachTheUpdateKeeper) {
  // The default build has no update endpoint and no key; the download and the install need a
  // check that offered an update first. Mistyped arguments are refused before the body.
  wv::App app = wv::headless_app(generate_context().config);
  app.manage(std::make_shared<KeptUpdate>());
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
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(call(app, c.command, c.args), std::make_pair(false, std::string(c.want)));
  }
  // The shell's own commands answer through the same dispatcher.
  EXPECT_EQ(call(app, "update_channel", "{}"), std::make_pair(true, std::string("null")));
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_ / "resources");
    write_all(install_ / "plovik-desktop", "#!old program");
    write_all(install_ / "resources/old.html", "old");
    archive_ = new_install();
    sig_ = key_.sign(archive_);
    server_.serve("/u.tar.gz",
                  {.body = std::make_shared<const std::string>(archive_), .etag = "\"a\""});
    manifest("v0.2.0");
  }

  void manifest(const std::string& version, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json m = {{"version", version},
                        {"notes", "Faster exports"},
                        {"pub_date", "2026-01-02T03:04:05Z"},
                        {"platforms",
                         {{std::string(manifest_platform()),
                           {{"url", server_.url("/u.tar.gz")}, {"signature", sig_}}}}}};
    m.update(extra);
    server_.route("/latest.json", {.body = m.dump()});
  }

  wv::App app(const std::string& running = "0.1.71", bool with_key = true) {
    wv::Config config = generate_context().config;
    config.version = running;
    config.plugins["updater"] = {{"endpoints", {server_.url("/latest.json")}}};
    if (with_key) config.plugins["updater"]["pubkey"] = key_.public_key();
    return wv::headless_app(std::move(config));
  }

  std::shared_ptr<KeptUpdate> state() {
    auto s = std::make_shared<KeptUpdate>();
    s->folder_override = dir_;
    s->install_folder_override = install_;
    s->clock = clock_;
    return s;
  }

  std::string check(wv::App& a, KeptUpdate& s, std::optional<std::uint64_t> timeout = {}) {
    auto r = update_check(a, s, timeout);
    return r ? r->dump() : "error: " + r.error();
  }

  std::size_t downloads() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == "/u.tar.gz";
    return n;
  }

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
    fs::create_directories(dir_);
    write_all(dir_ / "Plovik-0.1.60.app.tar.gz", "an old update");
    write_all(dir_ / "leftover.txt", "x");
    manifest(c.offered);
    auto a = app(c.running);
    auto s = state();
    s->put_fetched(Fetched{"0.1.60", "s", "bytes"});
    EXPECT_EQ(check(a, *s), c.want);
    // Other versions' files are swept either way, and with nothing newer nothing is pending.
    EXPECT_THAT(names_in(dir_), IsEmpty());
    EXPECT_EQ(s->pending().has_value(), c.want != "null");
    EXPECT_FALSE(s->take_fetched().has_value());
  }
}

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
  write_all(dir_ / "Plovik-0.2.0.app.tar.gz", archive_);
  write_all(dir_ / "Plovik-0.2.0.sig", sig_);
  auto s = state();
  auto r = update_check(a, *s, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["kept"], true);

  write_all(dir_ / "Plovik-0.2.0.sig", sig_ + " ");
  r = update_check(a, *s, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["kept"], false);
  EXPECT_EQ(names_in(dir_).size(), 2u);  // not kept, but not broken either

  // An archive that fails its check is dropped.
  std::string changed = archive_;
  changed[20] ^= 1;
  write_all(dir_ / "Plovik-0.2.0.app.tar.gz", changed);
  write_all(dir_ / "Plovik-0.2.0.sig", sig_);
  r = update_check(a, *s, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["kept"], false);
  EXPECT_THAT(names_in(dir_), IsEmpty());
}

TEST_F(UpdateCommandsTest, ACheckTimesOutAsAsked) {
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
  s->downloading = true;
  EXPECT_EQ(update_download(a, *s, EventSink{}, std::nullopt).error(),
            "the update is already downloading");
  s->downloading = false;

  auto old = *s->pending();
  old.version = "0.1.0";
  s->set_pending(old);
  EXPECT_EQ(update_install(a, *s).error(), "0.1.0 is not newer than the running version");

  manifest("0.2.0", {{"platforms", nlohmann::json::object()}});
  EXPECT_EQ(check(a, *s), "error: update check: the manifest has no entry for " +
                              std::string(manifest_platform()));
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
  EXPECT_THAT(log.texts(), ElementsAre(started(n, 0), progress(n), finished()));
  EXPECT_FALSE(s->downloading);
  EXPECT_THAT(names_in(dir_), ElementsAre("Plovik-v0.2.0.app.tar.gz", "Plovik-v0.2.0.sig"));
  EXPECT_EQ(read_all(dir_ / "Plovik-v0.2.0.sig"), sig_);

  // Already here: no network at all.
  EventLog again;
  ASSERT_TRUE(update_download(a, *s, again.sink(), std::nullopt));
  EXPECT_THAT(again.texts(), ElementsAre(started(n, n), finished()));
  EXPECT_EQ(downloads(), 1u);

  auto installed = update_install(a, *s);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->dump(), "null");
  EXPECT_EQ(read_all(install_ / "plovik-desktop"), "#!new program");
  EXPECT_EQ(fs::status(install_ / "plovik-desktop").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(read_all(install_ / "resources/current.html"), "<p>new</p>");
  EXPECT_FALSE(fs::exists(install_ / "resources/old.html"));
  EXPECT_THAT(names_in(install_.parent_path()), ElementsAre("plovik"));  // no staging left
  EXPECT_THAT(names_in(dir_), IsEmpty());
}

TEST_F(UpdateCommandsTest, AFailedInstallKeepsTheBytesForAnotherTry) {
  auto a = app();
  auto s = state();
  ASSERT_EQ(check(a, *s).substr(0, 1), "{");
  ASSERT_TRUE(update_download(a, *s, EventSink{}, std::nullopt));
  fs::remove_all(dir_);  // only the bytes in memory are left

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
    ASSERT_TRUE(update_download(a, *first, EventSink{}, std::nullopt));
  }
  auto later = state();
  auto offer = update_check(a, *later, std::nullopt);
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ((*offer)["kept"], true);

  // Spoilt on disk between the check and the install: refused, and forgotten.
  std::string changed = archive_;
  changed[30] ^= 1;
  write_all(dir_ / "Plovik-v0.2.0.app.tar.gz", changed);
  auto refused = update_install(a, *later);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "signature: the archive does not match its signature");
  EXPECT_THAT(names_in(dir_), IsEmpty());
  EXPECT_EQ(read_all(install_ / "plovik-desktop"), "#!old program");
  EXPECT_EQ(update_install(a, *later).error(), "the update isn't downloaded");

  // Downloaded again, installed by yet another run.
  ASSERT_TRUE(update_download(a, *later, EventSink{}, std::nullopt));
  auto third = state();
  ASSERT_EQ(check(a, *third).substr(0, 1), "{");
  auto installed = update_install(a, *third);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_all(install_ / "plovik-desktop"), "#!new program");
}

TEST_F(UpdateCommandsTest, AFailedDownloadClearsTheDownloadingFlag) {
  server_.route("/u.tar.gz", {.status = 404, .body = "gone"});
  auto a = app();
  auto s = state();
  ASSERT_EQ(check(a, *s).substr(0, 1), "{");
  auto r = update_download(a, *s, EventSink{}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download request failed with status: 404 Not Found");
  EXPECT_FALSE(s->downloading);
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_ / "lib");
    write_all(install_ / "lib/a.so", "old");
    fs::create_directories(tmp_.path() / "elsewhere");
  }
  std::vector<std::string> tree(const fs::path& root) const {
    std::vector<std::string> out;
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
    EXPECT_THAT(tree(install_), ElementsAre("lib", "lib/a.so"));
    EXPECT_THAT(tree(tmp_.path() / "elsewhere"), IsEmpty());
    EXPECT_THAT(names_in(install_.parent_path()), ElementsAre("plovik"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "opt" / "evil"));
  }
  EXPECT_FALSE(install_archive("not an archive", install_));
  EXPECT_THAT(tree(install_), ElementsAre("lib", "lib/a.so"));
}

TEST_F(InstallTest, LinksThatStayInsideAreKept) {
  using K = TarEntry::Kind;
  ASSERT_TRUE(install_archive(make_tar_gz({{"bin/app", K::File, "new", 04755},
                                           {"bin/same", K::Link, "./app"},
                                           {"share/deep/up", K::Link, "../../bin/app"}}),
                              install_));
  EXPECT_THAT(tree(install_),
              ElementsAre("bin", "bin/app", "bin/same", "share", "share/deep", "share/deep/up"));
  EXPECT_EQ(read_all(install_ / "share/deep/up"), "new");
  // Set-id bits are never installed.
  EXPECT_EQ(fs::status(install_ / "bin/app").permissions() & fs::perms::set_uid, fs::perms::none);
}

}  // namespace
}  // namespace app_lib::update_keep
