// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The media resolver: local folders, path escapes, downloads from a loopback server (progress,
// cancel, short bodies, the worker token, signed URLs) and the job's temporary folder.
#include "framekiln/frames/resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/owned_dir.hpp"
#include "common/progress.hpp"
#include "common/testing/loopback_http.hpp"

namespace framekiln::resolve {
namespace {
namespace fs = std::filesystem;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The download folder is an owned one: its owner's mark stays while the resolver lives.
bool holds_only_its_owner_mark(const fs::path& dir) {
  // Only the top level is walked. Any entry other than the owner mark, such as a partial download
  // left behind, makes the answer false, and an empty folder gives true.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != common::kOwnerMark) return false;
  }
  return true;
}

// Sets (or unsets, with a null value) environment variables for one scope.
class ScopedEnv {
 public:
  // Each name's earlier value, or its absence, is saved before it is changed, in the order given.
  // A null value unsets the name rather than setting it to an empty string.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old text is copied at once into a string, because a later setenv may change what
      // getenv's pointer shows.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  // Each saved name gets its old text back, or is unset if it had none. The fixture's env_ and a
  // test's own ScopedEnv are destroyed in reverse order, so the test's scope restores the
  // fixture's unset state first.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // A name with its value before the change; nullopt means the variable did not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Missing parent folders are made first, so one call can write a nested path such as
// app/public/clips/a.mp4; the file is truncated and written in binary.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string, which the expectations then see as a
// mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Never cancels: returning true lets the download go on.
const ProgressFn kGoOn = [](std::uint64_t, std::optional<std::uint64_t>) { return true; };

// A workspace root with the application's folders, an outside folder, and a media folder.
class ResolverTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and returns null on failure, which ends the test through
  // the ASSERT. The tree gives each lookup a target: the public folder, the media store and cache
  // under app/, a media folder outside the root, and an outside folder that only links reach.
  void SetUp() override {
    char tmpl[] = "/tmp/resolver-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    media_dir_ = dir_ / "media";
    write_file(root_ / "app/public/clips/a.mp4", "public a");
    write_file(root_ / "app/.media-store/k1.mp4", "store k1");
    // dup.mp4 is both in the cache and in the media folder, so a lookup shows which folder is
    // searched first.
    write_file(root_ / "app/.media-cache/dup.mp4", "cache dup");
    write_file(media_dir_ / "dup.mp4", "media dir dup");
    write_file(media_dir_ / "a/b.mp4", "media dir a/b");
    write_file(dir_ / "outside/secret.mp4", "secret");
    // A link from inside the public folder to a file outside the root, which the local lookup must
    // not return.
    fs::create_symlink(dir_ / "outside/secret.mp4", root_ / "app/public/escape.mp4");
    // A link whose target stays inside the public folder; it resolves to its target's canonical
    // path.
    fs::create_symlink(root_ / "app/public/clips/a.mp4", root_ / "app/public/inside.mp4");
    // A folder link, so a path through it leaves the media folder only once the link is followed.
    fs::create_symlink(dir_ / "outside", media_dir_ / "linked");
    // A folder with a clip's name, which the local lookup is expected to reject.
    fs::create_directories(root_ / "app/public/folder.mp4");
  }
  // remove_all deletes the links themselves and does not follow them out of dir_.
  void TearDown() override { fs::remove_all(dir_); }

  // The default base is a loopback address, which is_remote counts as local. A creation error
  // becomes an exception, so the test fails at the call.
  Resolver make(const std::string& base = "http://127.0.0.1:3874/") {
    auto r = Resolver::create(root_, base);
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }

  // dir_ holds everything. root_ is the workspace root handed to the resolver. media_dir_ reaches
  // the resolver only in tests that set PLOVIK_MEDIA_DIR to it.
  fs::path dir_, root_, media_dir_;
  // This member is built with the fixture, before SetUp, and undone after TearDown. It unsets
  // every variable the resolver reads, so the host's environment can't reach a test.
  ScopedEnv env_{{"PLOVIK_MEDIA_DIR", nullptr},
                 {"PLOVIK_MEDIA_UNSYNCED_DIR", nullptr},
                 {"PLOVIK_PUBLIC_DIR", nullptr},
                 {"PLOVIK_WORKER_TOKEN", nullptr},
                 {"PLOVIK_DIRECT_STORAGE", nullptr}};
};

TEST(IsRemote, OnlyTheExactLoopbackNamesAreLocal) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"http://localhost:3874", false},
      {"http://127.0.0.1:3874/", false},
      {"http://[::1]:3874/x", false},
      {"https://localhost", false},
      {"http://LOCALHOST:3874", true},
      {"http://127.0.0.2:3874", true},
      {"https://app.example.com", true},
      {"http://[::2]:80", true},
      {"", false},
      {"http://", false},
      {"localhost:3874", false},
      {"example.com/x", true},
      {"http://:3874/", false},
      {"http://host.example://x", true},
  };
  // The URL is quoted so that a failing empty string shows in the message.
  for (const auto& c : cases) EXPECT_EQ(is_remote(c.url), c.want) << '"' << c.url << '"';
}

TEST(DirectStorage, OnlyExactOneOrZeroOverridesTheBaseUrl) {
  const struct {
    const char* env;
    const char* base;
    bool want;
  } cases[] = {
      {nullptr, "http://127.0.0.1:3874", false}, {nullptr, "https://app.example.com", true},
      {"1", "http://127.0.0.1:3874", true},      {"0", "https://app.example.com", false},
      {"true", "http://127.0.0.1:3874", false},  {"true", "https://app.example.com", true},
      {"", "https://app.example.com", true},
  };
  for (const auto& c : cases) {
    // Each row sets the variable in its own scope, so no value carries over to the next row.
    ScopedEnv env{{"PLOVIK_DIRECT_STORAGE", c.env}};
    EXPECT_EQ(direct_storage(c.base), c.want) << (c.env ? c.env : "unset") << " " << c.base;
  }
}

// The text after /api/media/ is percent-decoded, and a % without two hex digits after it stays as
// written. Bytes that are not valid UTF-8 become the replacement character EF BF BD: %FF gives
// one, and so does the cut-off pair %E2%82. A URL without the full prefix gives nullopt, while the
// bare prefix gives an empty key.
TEST(MediaKey, IsPercentDecodedAndLossyUtf8) {
  const struct {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"/api/media/a%2Fb.mp4", "a/b.mp4"},
      {"/api/media/%zz.mp4", "%zz.mp4"},
      {"/api/media/x%4", "x%4"},
      {"/api/media/x%", "x%"},
      {"/api/media/%41%6a", "Aj"},
      {"/api/media/%FF.mp4", "\xEF\xBF\xBD.mp4"},
      {"/api/media/%C3%A9", "\xC3\xA9"},
      {"/api/media/%E2%82", "\xEF\xBF\xBD"},
      {"/api/media/", ""},
      {"/api/medi", std::nullopt},
      {"/public/clip.mp4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_key(c.url), c.want) << c.url;
}

TEST_F(ResolverTest, LocalFilesComeFromTheConfiguredFoldersOnly) {
  // Set before make(), so the resolver built there sees the media folder.
  ScopedEnv env{{"PLOVIK_MEDIA_DIR", media_dir_.c_str()}};
  Resolver r = make();
  // Expected paths are canonicalised, so the comparison holds whatever links lie above /tmp; the
  // resolver is expected to return canonical paths.
  const auto canon = [](const fs::path& p) { return fs::canonical(p); };
  const struct {
    const char* url;
    std::optional<fs::path> want;
  } cases[] = {
      {"/clips/a.mp4", canon(root_ / "app/public/clips/a.mp4")},
      {"///clips/a.mp4", canon(root_ / "app/public/clips/a.mp4")},
      {"/inside.mp4", canon(root_ / "app/public/clips/a.mp4")},  // a link that stays inside
      {"/api/media/k1.mp4", canon(root_ / "app/.media-store/k1.mp4")},
      {"/api/media/dup.mp4", canon(media_dir_ / "dup.mp4")},  // the media folder comes first
      {"/api/media/a%2Fb.mp4", canon(media_dir_ / "a/b.mp4")},
      // Escapes and odd paths are never local.
      {"/escape.mp4", std::nullopt},                   // symbolic link out of the root
      {"/api/media/linked/secret.mp4", std::nullopt},  // folder link out of the media folder
      {"/clips/../clips/a.mp4", std::nullopt},
      {"/clips//a.mp4", std::nullopt},
      {"/./clips/a.mp4", std::nullopt},
      {"/api/media/..%2Foutside%2Fsecret.mp4", std::nullopt},
      {"/api/media/%2Fetc%2Fpasswd", std::nullopt},
      {"/api/media/k1.mp4%00", std::nullopt},
      {"/clips\\a.mp4", std::nullopt},
      {"/folder.mp4", std::nullopt},
      {"/missing.mp4", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  // local_file returns nullopt for anything that is not a regular file reached inside a configured
  // folder. The table covers ".." and ".", doubled slashes inside the path, backslashes, an
  // encoded NUL, an absolute key and links that leave their folder.
  for (const auto& c : cases) EXPECT_EQ(r.local_file(c.url), c.want) << c.url;
}

TEST_F(ResolverTest, FoldersComeFromTheEnvironmentInSearchOrder) {
  {
    // All three trailing slashes are trimmed from the stored base, as base() shows.
    Resolver r = make("http://127.0.0.1:3874///");
    EXPECT_THAT(r.media_roots(),
                ElementsAre(root_ / "app/.media-store", root_ / "app/.media-cache"));
    EXPECT_EQ(r.public_dir(), root_ / "app/public");
    EXPECT_EQ(r.base(), "http://127.0.0.1:3874");
    EXPECT_FALSE(r.direct());
  }
  ScopedEnv env{
      {"PLOVIK_MEDIA_DIR", "/m"}, {"PLOVIK_MEDIA_UNSYNCED_DIR", ""}, {"PLOVIK_PUBLIC_DIR", "/pub"}};
  Resolver r = make("https://app.example.com/");
  // The search order is PLOVIK_MEDIA_DIR, then the unsynced folder, then the store, then the
  // cache.
  EXPECT_THAT(r.media_roots(), ElementsAre(fs::path("/m"), fs::path(""), root_ / "app/.media-store",
                                           root_ / "app/.media-cache"));
  EXPECT_EQ(r.public_dir(), fs::path("/pub"));
  // A remote base with PLOVIK_DIRECT_STORAGE unset turns direct mode on, as in direct_storage's
  // table.
  EXPECT_TRUE(r.direct());
}

TEST_F(ResolverTest, TheTemporaryFolderIsPrivateAndGoesWithTheResolver) {
  fs::path folder;
  {
    Resolver r = make();
    // temp_dir() is a symbolic link. Reading it gives the real folder, whose mode and removal are
    // checked below.
    folder = fs::read_symlink(r.temp_dir());  // the folder's name, for the looks below
    EXPECT_THAT(folder.filename().string(),
                StartsWith("dwelmor-export-" + std::to_string(getpid()) + "-"));
    struct stat st {};
    // lstat looks at the path itself, so a link standing there would fail S_ISDIR.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Owner read, write and search only; group and others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file is left inside, so the removal is shown to take the contents too.
    write_file(folder / "0-partial.mp4", "x");

    // Moving the resolver hands the folder on; only the last owner removes it.
    Resolver moved = std::move(r);
    EXPECT_TRUE(fs::exists(folder));
  }
  EXPECT_FALSE(fs::exists(folder));

  // Two resolvers of one process never share a folder.
  Resolver a = make();
  Resolver b = make();
  // Both resolvers share one pid in the prefix, so only the suffix keeps their folders apart.
  EXPECT_NE(a.temp_dir(), b.temp_dir());
}

// The failure says what was seen, in words, also for the owned folder's own refusals.
TEST_F(ResolverTest, AnUnusableTemporaryFolderFailsTheBuild) {
  // TMPDIR is pointed once at a regular file and once at a folder where a hook plants a file right
  // after mkdtemp.
  write_file(dir_ / "not-a-folder", "");
  fs::create_directories(dir_ / "taken-over");
  const struct {
    const char* tmpdir;
    // Called with the folder mkdtemp made; null leaves it alone.
    void (*after_mkdtemp)(const fs::path&);
    const char* error;
  } cases[] = {
      {"not-a-folder", nullptr, "tmp dir: Not a directory"},
      // Each new folder is someone else's by the time it is looked at.
      {"taken-over", [](const fs::path& made) { std::ofstream(made / "planted") << "x"; },
       "tmp dir: another user's folder took the place of the folder the program made there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    // TMPDIR picks the parent in which the resolver makes its folder.
    ScopedEnv env{{"TMPDIR", (dir_ / c.tmpdir).c_str()}};
    // The hook is global, so it is cleared right after create, before any ASSERT can leave the
    // loop with it still set.
    common::detail::set_after_mkdtemp_for_testing(c.after_mkdtemp);
    auto r = Resolver::create(root_, "http://127.0.0.1:3874");
    common::detail::set_after_mkdtemp_for_testing(nullptr);
    ASSERT_FALSE(r.has_value());
    // The whole error text is compared, so its wording is part of what is tested.
    EXPECT_EQ(r.error(), c.error);
  }
}

class DownloadTest : public ResolverTest {
 protected:
  // Each download test has its own loopback server for the test's whole life. As a member of the
  // derived class, it is destroyed before the base part's env_ restores the variables.
  common::testing::LoopbackServer server_;
};

TEST_F(DownloadTest, ARemoteUrlIsDownloadedOnceWithProgress) {
  // 700000 bytes in chunks of 100000, so progress can be reported several times; at least two
  // calls are required.
  const std::string body(700000, 'v');
  server_.route("/files/clip%20one.mp4", {.body = body, .chunk = 100000});
  Resolver r = make(server_.base());
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  const ProgressFn record = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    calls.emplace_back(done, total);
    return true;
  };
  // The query is sent but is not part of the file name. "clip%20one.mp4" becomes
  // "0-clip_20one.mp4": 0 is the resolver's first download counter, and the percent sign is
  // replaced by an underscore.
  const std::string url = server_.url("/files/clip%20one.mp4?sig=secret");
  ASSERT_TRUE(r.needs_fetch(url));
  auto got = r.resolve_with(url, record);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->parent_path(), r.temp_dir());
  EXPECT_EQ(got->filename(), "0-clip_20one.mp4");
  EXPECT_EQ(read_file(*got), body);

  ASSERT_GE(calls.size(), 2u);
  // The first call reports zero bytes and no known total. The last reports the whole body with the
  // announced length as its total.
  EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>()));
  EXPECT_EQ(calls.back(),
            std::make_pair(std::uint64_t{body.size()}, std::optional<std::uint64_t>(body.size())));
  // Strictly increasing: no call repeats a count.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);

  // Remembered: the second call neither downloads nor needs to.
  EXPECT_FALSE(r.needs_fetch(url));
  auto again = r.resolve_with(url, kGoOn);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(DownloadTest, BodiesWithoutLengthEndAtTheEndOfTheBody) {
  // send_length false means no Content-Length, so the body ends when the connection closes.
  server_.route("/nolen.mp4", {.body = "seventeen bytes!!", .send_length = false});
  server_.route("/dir/", {.body = "index"});
  Resolver r = make(server_.base());
  // It starts at 42, so a final nullopt shows that the callback ran and reported no total.
  std::optional<std::uint64_t> total = 42;
  auto got =
      r.resolve_with(server_.url("/nolen.mp4"), [&](std::uint64_t, std::optional<std::uint64_t> t) {
        total = t;
        return true;
      });
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(read_file(*got), "seventeen bytes!!");
  EXPECT_EQ(total, std::nullopt);

  // A URL ending in "/" gives a file named by the counter alone.
  auto dir = r.resolve_with(server_.url("/dir/"), kGoOn);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(dir->filename(), "1-");
}

TEST_F(DownloadTest, FailuresAreReportedRemovedAndTriedAgain) {
  // 100 bytes are announced but only 50 are sent, so the read fails at 50 of 100.
  server_.route("/short.mp4", {.body = std::string(50, 's'), .announced = 100});
  server_.route("/gone.mp4", {.status = 404, .body = "no"});
  // The redirect is followed to /gone.mp4, and the 404 is reported under the URL first asked for.
  server_.route("/redirect.mp4", {.status = 302, .body = "", .headers = {"Location: /gone.mp4"}});
  Resolver r = make(server_.base());
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {server_.url("/short.mp4?x=1"),
       "read " + server_.url("/short.mp4") + ": connection closed at 50 of 100 bytes"},
      {server_.url("/gone.mp4"), "GET " + server_.url("/gone.mp4") + ": HTTP status 404"},
      {server_.url("/redirect.mp4"), "GET " + server_.url("/redirect.mp4") + ": HTTP status 404"},
      {"http://127.0.0.1:1/refused.mp4", "GET http://127.0.0.1:1/refused.mp4: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = r.resolve_with(c.url, kGoOn);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith(c.want));
    // The partial file is removed after every failure.
    EXPECT_TRUE(holds_only_its_owner_mark(r.temp_dir()));  // partial file removed
    EXPECT_TRUE(r.needs_fetch(c.url));                     // errors are not remembered
  }
  // A retry after a failure goes back to the server: exactly one more request.
  const auto before = server_.requests().size();
  EXPECT_FALSE(r.resolve_with(server_.url("/short.mp4?x=1"), kGoOn).has_value());
  EXPECT_EQ(server_.requests().size(), before + 1);
}

TEST_F(DownloadTest, ACanceledDownloadStopsAndLeavesNothing) {
  // 4 MiB in 64 KiB chunks is 64 chunks, and a 2 ms pause after each gives roughly 128 ms of flow,
  // time enough for a cancel mid-body.
  server_.route(
      "/big.mp4",
      {.body = std::string(4 << 20, 'b'), .chunk = 65536, .pause = std::chrono::milliseconds(2)});
  Resolver r = make(server_.base());

  // Refused before anything is sent.
  auto early = r.resolve_with(server_.url("/big.mp4"),
                              [](std::uint64_t, std::optional<std::uint64_t>) { return false; });
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), "export canceled by user");
  EXPECT_THAT(server_.requests(), IsEmpty());

  // Refused once data flows.
  std::uint64_t seen = 0;
  // Only the zero-byte call is allowed, and the first call with data is refused. So seen ends
  // above zero and below the body's 4194304 bytes.
  auto late = r.resolve_with(server_.url("/big.mp4"),
                             [&](std::uint64_t done, std::optional<std::uint64_t>) {
                               seen = done;
                               return done == 0;
                             });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "export canceled by user");
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, 4u << 20);
  // A canceled download leaves no partial file either.
  EXPECT_TRUE(holds_only_its_owner_mark(r.temp_dir()));
}

// A stop reaches a download whose server has gone silent, before its answer or in the middle of
// the body, without waiting for a next byte or the stall limit (90 s): it is heard by a question,
// which is no progress (a stalled source must not look alive).
TEST_F(ResolverTest, AStopReachesADownloadWhoseServerWentSilent) {
  using Server = common::testing::LoopbackServer;
  // With head_first false, the server holds the request and never answers. With it true, the
  // server sends the head and 1000 bytes, then pauses for an hour.
  const struct Case {
    const char* name;
    bool head_first;  // the head and 1000 bytes of the body come before the silence
  } cases[] = {{"no answer", false}, {"a body that stalls", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // stop is the cancel flag read by the progress callback. asked records whether any call came
    // as a question. released, guarded by mu, lets the holding server side finish.
    std::atomic<bool> stop = false, asked = false;
    std::mutex mu;
    std::condition_variable changed;
    bool released = false;  // mu
    // Optional, so the resolver can be built once the server exists and still be read after the
    // server is gone.
    std::optional<Resolver> r;
    std::future<common::Result<fs::path>> downloading;
    bool ended = false;
    {
      // The server is destroyed at the end of this block, after released is set, so a held reply
      // can return and the server can shut down.
      Server server;
      if (c.head_first) {
        server.route(
            "/silent.mp4",
            {.body = std::string(1 << 20, 's'), .chunk = 1000, .pause = std::chrono::hours(1)});
      } else {
        // The request has arrived: the stop comes while the server keeps its answer.
        server.handle("/silent.mp4", [&](const Server::Request&) {
          // The hold raises stop and then waits for release. The client therefore has to notice
          // stop on its own, with no byte arriving.
          return Server::Reply{.hold = [&] {
            stop = true;
            std::unique_lock lock(mu);
            changed.wait(lock, [&] { return released; });
            return Server::Reply{.close_without_answer = true};
          }};
        });
      }
      r.emplace(make(server.base()));
      // Once stop is set, the callback returns false. In the stalled-body case it sets stop itself
      // at exactly 1000 bytes but still returns true for that call, so the cancel has to come from
      // a later call made while no bytes flow.
      const ProgressFn progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
        if (common::progress::is_a_question()) asked = true;
        if (c.head_first && done == 1000 && !stop) {
          stop = true;  // the last bytes the server sends before its silence
          return true;
        }
        return !stop.load();
      };
      // The download runs on its own thread so the test can wait with a limit. The lambda copies
      // progress and the URL and takes r by reference; get() below finishes with it before r
      // changes.
      downloading = std::async(std::launch::async, [&r, progress, url = server.url("/silent.mp4")] {
        return r->resolve_with(url, progress);
      });
      // Generous: it only fails the test. Without the stop the server's end cuts the download.
      ended = downloading.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the download did not see the stop";
      {
        // The flag is written under mu, so the waiting hold can't miss it between its check and
        // its wait.
        std::lock_guard lock(mu);
        released = true;
      }
      changed.notify_all();
    }
    auto got = downloading.get();
    ASSERT_FALSE(got.has_value());
    // Only a download that saw the stop in time is held to the cancel text and to having been
    // asked. Otherwise its error comes from the server's end.
    if (ended) {
      EXPECT_EQ(got.error(), "export canceled by user");
      EXPECT_TRUE(asked);
    }
    // Whichever way it ended, no partial file stays.
    EXPECT_TRUE(holds_only_its_owner_mark(r->temp_dir()));
  }
}

TEST_F(DownloadTest, TheWorkerTokenGoesOnlyToTheApplicationServer) {
  ScopedEnv env{{"PLOVIK_WORKER_TOKEN", "tok123"}};
  server_.route("/api/media/remote.mp4", {.body = "from server"});
  server_.route("/elsewhere.mp4", {.body = "from elsewhere"});
  // The trailing slash is trimmed, as shown earlier, so /api/media/ paths join onto the base
  // cleanly.
  Resolver r = make(server_.base() + "/");

  // A media key that is not local comes from the application server, with the token.
  auto key = r.resolve_with("/api/media/remote.mp4", kGoOn);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(read_file(*key), "from server");
  // The same server under another name is another host: no token.
  const std::string other = "http://localhost:" + std::to_string(server_.port()) + "/elsewhere.mp4";
  ASSERT_TRUE(r.resolve_with(other, kGoOn).has_value());

  // A request with the token never follows a redirect (the header would travel along).
  server_.route("/api/media/moved.mp4", {.status = 302, .headers = {"Location: " + other}});
  auto moved = r.resolve_with("/api/media/moved.mp4", kGoOn);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "GET " + server_.url("/api/media/moved.mp4") + ": HTTP status 302");

  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/media/remote.mp4");
  // count guards the lookup, since at() throws on a missing header; the empty string keeps the
  // failure readable.
  EXPECT_EQ(reqs[0].headers.count("x-plovik-worker") ? reqs[0].headers.at("x-plovik-worker") : "",
            "tok123");
  EXPECT_EQ(reqs[1].headers.count("x-plovik-worker"), 0u);
  EXPECT_EQ(reqs[2].target, "/api/media/moved.mp4");
}

TEST_F(DownloadTest, OnlyServerPathsAndHttpUrlsAreFetched) {
  Resolver r = make(server_.base());
  // Text with no scheme and no leading slash is refused by resolve_with, including text that
  // starts with "@" and text that looks like a host.
  for (const char* url : {"@evil.example/x.mp4", "evil.example/x.mp4", "clip.mp4"}) {
    auto got = r.resolve_with(url, kGoOn);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_THAT(got.error(), HasSubstr("only paths beginning with \"/\""));
  }
  // download itself refuses schemes other than http and https before making any request.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://x/"}) {
    auto got = r.download(url, kGoOn);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error(), std::string("GET ") + url + ": only http and https URLs are downloaded");
  }
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(DownloadTest, DirectStorageDownloadsTheSignedUrlWithoutTheToken) {
  // With direct storage on, each media key is first offered to the lease with method GET. A
  // returned URL is fetched without the token; nullopt falls back to the application server with
  // the token; a failure is passed on unchanged.
  ScopedEnv env{{"PLOVIK_DIRECT_STORAGE", "1"}, {"PLOVIK_WORKER_TOKEN", "tok123"}};
  server_.route("/bucket/obj", {.body = "signed bytes"});
  server_.route("/api/media/unsigned.mp4", {.body = "server bytes"});
  Resolver r = make(server_.base());
  std::vector<std::pair<std::string, std::string>> asked;
  r.set_lease([&](const std::string& key,
                  const std::string& method) -> common::Result<std::optional<std::string>> {
    asked.emplace_back(key, method);
    // Storage is another host than the application server.
    if (key == "sub/signed.mp4") {
      return "http://localhost:" + std::to_string(server_.port()) + "/bucket/obj?X-Sig=abc";
    }
    if (key == "broken.mp4") return common::fail("sign GET broken.mp4: HTTP 500: boom");
    return std::nullopt;
  });

  // The key is decoded before it reaches the lease: sub%2Fsigned.mp4 arrives as sub/signed.mp4.
  // The file is named after the signed URL's last segment, with the query dropped, which gives
  // 0-obj.
  auto s = r.resolve_with("/api/media/sub%2Fsigned.mp4", kGoOn);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(read_file(*s), "signed bytes");
  EXPECT_EQ(s->filename(), "0-obj");
  auto u = r.resolve_with("/api/media/unsigned.mp4", kGoOn);  // nothing signed: the server
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(read_file(*u), "server bytes");
  auto b = r.resolve_with("/api/media/broken.mp4", kGoOn);
  ASSERT_FALSE(b.has_value());
  // The lease's error text comes back word for word, and no request is made for this key.
  EXPECT_EQ(b.error(), "sign GET broken.mp4: HTTP 500: boom");

  EXPECT_THAT(asked, ElementsAre(std::make_pair(std::string("sub/signed.mp4"), std::string("GET")),
                                 std::make_pair(std::string("unsigned.mp4"), std::string("GET")),
                                 std::make_pair(std::string("broken.mp4"), std::string("GET"))));
  const auto reqs = server_.requests();
  // Two requests: the signed object and the unsigned key. The broken key reached no server.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.count("x-plovik-worker"), 0u);  // storage never sees the token
  EXPECT_EQ(reqs[1].headers.count("x-plovik-worker"), 1u);
}

TEST_F(DownloadTest, WithALeaseButNoDirectStorageMediaKeysComeFromTheServer) {
  ScopedEnv env{{"PLOVIK_WORKER_TOKEN", "tok123"}};
  server_.route("/api/media/k.mp4", {.body = "server"});
  Resolver r = make(server_.base());
  bool signed_anything = false;
  r.set_lease(
      [&](const std::string&, const std::string&) -> common::Result<std::optional<std::string>> {
        signed_anything = true;
        return std::nullopt;
      });
  // Without direct storage the lease is never consulted, and the key goes to the application
  // server with the token.
  ASSERT_TRUE(r.resolve_with("/api/media/k.mp4", kGoOn).has_value());
  EXPECT_FALSE(signed_anything);
  EXPECT_EQ(server_.requests().at(0).headers.at("x-plovik-worker"), "tok123");
}

TEST_F(DownloadTest, AudioPrefersTheOriginalRecordingAndFallsBackToThePlayableCopy) {
  server_.route("/orig.wav", {.body = "original"});
  server_.route("/copy-a.m4a", {.body = "copy a"});
  server_.route("/copy-b.m4a", {.body = "copy b"});
  Resolver r = make(server_.base());
  // Two entries share /copy-a.m4a; the later one is used. The document also holds a numeric url
  // and a bare string, which must not stop the parse.
  r.use_audio_originals(nlohmann::json::parse(R"({"media": [
      {"url": "/copy-a.m4a", "audioOriginalUrl": "/nowhere.wav"},
      {"url": "/copy-a.m4a", "audioOriginalUrl": "/orig.wav"},
      {"url": "/copy-b.m4a", "audioOriginalUrl": "/missing.wav"},
      {"url": "/copy-c.m4a", "audioOriginalUrl": ""},
      {"url": 7, "audioOriginalUrl": "/orig.wav"},
      "junk"]})"));

  auto a = r.original("/copy-a.m4a");  // the later entry wins
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(read_file(*a), "original");
  // /missing.wav has no route, so fetching the original fails and the playable copy is fetched
  // instead.
  auto b = r.original("/copy-b.m4a");  // original missing: the playable copy
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(read_file(*b), "copy b");
  // copy ignores the original the table lists for this url.
  auto c = r.copy("/copy-a.m4a");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(read_file(*c), "copy a");

  // A cancel while fetching the original is not papered over by the copy.
  Resolver r2 = make(server_.base());
  r2.use_audio_originals(nlohmann::json::parse(
      R"({"media": [{"url": "/copy-b.m4a", "audioOriginalUrl": "/orig.wav"}]})"));
  // A cancel while the original is fetched comes back as the cancel, with no fetch of the copy.
  auto stopped = r2.resolve_audio_with(
      "/copy-b.m4a", [](std::uint64_t, std::optional<std::uint64_t>) { return false; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "export canceled by user");

  // Documents without a media array change nothing.
  r2.use_audio_originals(nlohmann::json::parse(R"({"media": {"url": "/copy-b.m4a"}})"));
  r2.use_audio_originals(nlohmann::json::parse("[]"));
}

// Another user of a temporary folder without the sticky bit renames the resolver's folder aside
// as it is made and puts a folder of theirs at its name, holding a file anyone may write at the
// name the download takes. The download still goes into the resolver's own folder, through its
// descriptor: the other user's file is neither written nor taken for the download.
TEST_F(DownloadTest, AnotherUserSwappingTheFolderChangesNothing) {
  // Acting as another user means changing ids, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  // The hook takes a lambda without captures, so its result travels through a static. The static
  // is cleared first in case the test runs more than once in the process.
  static fs::path theirs;  // the other user's folder, at the name the resolver's had
  theirs.clear();
  // The hook runs once the resolver's folder is made. Only folders with the export prefix are
  // touched, so other folders made meanwhile pass unharmed.
  common::detail::set_after_made_for_testing([](const fs::path& made) {
    if (!made.filename().string().starts_with("dwelmor-export-")) return;
    constexpr uid_t kOther = 64126;  // a user of nobody's
    // The swap is done in a forked child that drops its groups, gid and uid to the other user, so
    // it has only that user's rights. Exit codes 2 and 3 tell which step failed.
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
          ::setresuid(kOther, kOther, kOther) != 0) {
        ::_exit(2);
      }
      const fs::path planted = made / "0-clip.mp4";
      // The resolver's folder is renamed aside within shared. A new folder is then made at its
      // name, holding a file anyone may write at "0-clip.mp4", the name the first download takes.
      if (::rename(made.c_str(), (made.parent_path() / "aside").c_str()) != 0 ||
          ::mkdir(made.c_str(), 0777) != 0 || !(std::ofstream(planted) << "theirs") ||
          ::chmod(planted.c_str(), 0666) != 0) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    // theirs is set only when the child exits 0, so an empty theirs below means the swap never
    // happened.
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      theirs = made;
    }
  });
  // The hook is cleared even when an ASSERT leaves the test early.
  struct Reset {
    ~Reset() { common::detail::set_after_made_for_testing(nullptr); }
  } reset;
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  // dir_ is made searchable by others so the other user can reach shared. shared gets all
  // permission bits and no sticky bit, so any user may rename entries in it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(shared, fs::perms::all);  // no sticky bit
  const ScopedEnv tmp{{"TMPDIR", shared.c_str()}};
  server_.route("/clip.mp4", {.body = "the film's source"});

  Resolver r = make(server_.base());
  // Cleared once the resolver is made, so no later folder is swapped.
  common::detail::set_after_made_for_testing(nullptr);
  ASSERT_FALSE(theirs.empty()) << "the other user never swapped the folder";
  auto got = r.resolve_with(server_.url("/clip.mp4"), kGoOn);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(read_file(*got), "the film's source");
  // The planted file still holds its own text: the download neither wrote to it nor returned it.
  EXPECT_EQ(read_file(theirs / "0-clip.mp4"), "theirs");
}

TEST_F(DownloadTest, TheFolderIsGoneAfterAFailedJobToo) {
  server_.route("/ok.mp4", {.body = "fine"});
  server_.route("/short.mp4", {.body = "abc", .announced = 10});
  fs::path folder;
  {
    Resolver r = make(server_.base());
    folder = fs::read_symlink(r.temp_dir());
    // One download succeeds and the next fails. The folder, with the finished file in it, stays
    // while the resolver lives.
    ASSERT_TRUE(r.resolve_with(server_.url("/ok.mp4"), kGoOn).has_value());
    ASSERT_FALSE(r.resolve_with(server_.url("/short.mp4"), kGoOn).has_value());
    EXPECT_TRUE(fs::exists(folder));
  }
  // It is removed with the resolver all the same.
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace framekiln::resolve
