// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The health answer and the identity verdict, the install id, and the launch's small texts:
// the launch intent, the error page address, the children's PATH.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app_lib/supervisor/install.hpp"
#include "app_lib/supervisor/prod_server.hpp"
#include "app_lib/supervisor/server_identity.hpp"
#include "common/log.hpp"
#include "supervisor/supervisor_support.hpp"

namespace {

namespace fs = std::filesystem;
using app_lib::server_identity::Health;
using supervisor_test::fresh_dir;
using supervisor_test::LogCapture;
using supervisor_test::read;
using app_lib::server_identity::Verdict;

TEST(HealthAnswer, ReadsOnlyOurKindWithAnIntegerPid) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const struct {
    const char* name;
    std::string raw;
    std::optional<Health> want;
  } cases[] = {
      {"whole answer", head + R"({"app":"plovik","version":"0.1.71","pid":4242})",
       Health{"0.1.71", 4242}},
      {"no separator: the whole text is the body", R"(  {"app":"plovik","pid":7}  )",
       Health{std::nullopt, 7}},
      {"another app", head + R"({"app":"other","version":"1","pid":1})", std::nullopt},
      {"app not a string", head + R"({"app":1})", std::nullopt},
      {"not json", head + "<html>plovik</html>", std::nullopt},
      {"pid -1", head + R"({"app":"plovik","pid":-1})", Health{}},
      {"pid 1.5", head + R"({"app":"plovik","pid":1.5})", Health{}},
      {"pid 2^32", head + R"({"app":"plovik","pid":4294967296})", Health{}},
      {"pid 2^32-1", head + R"({"app":"plovik","pid":4294967295})",
       Health{std::nullopt, 4294967295u}},
      {"pid a text", head + R"({"app":"plovik","pid":"12","version":3})", Health{}},
      {"body after the first separator only", "H\r\n\r\n" R"({"app":"plovik"})" "\r\n\r\nx",
       std::nullopt},
  };
  // SCOPED_TRACE puts the case name in any failure message, so a failing entry in the table can be
  // told apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // parse_health reads the body after the first blank line (CRLF CRLF), or the whole trimmed
    // text when there is none. An answer whose app is another name or not a string, or whose body
    // is not JSON, gives nullopt. Health{} is a recognised answer with neither version nor pid: a
    // negative, fractional or string pid is dropped, as is one above 2^32-1 = 4294967295, and so
    // is a non-string version.
    EXPECT_EQ(app_lib::server_identity::parse_health(c.raw), c.want);
  }
}

TEST(HealthAnswer, VerdictNamesOursOnlyForTheChildsPid) {
  // Captures the named logger's output so the version warning can be checked once the loop has run
  // every case.
  LogCapture log("app_lib::server_identity");
  const struct {
    const char* name;
    std::optional<Health> health;
    std::optional<std::uint32_t> child;
    Verdict want;
  } cases[] = {
      {"nothing answered", std::nullopt, 10, {}},
      {"our child", Health{"0.1.71", 10}, 10, {Verdict::Kind::Ours, std::nullopt}},
      {"version mismatch is still ours", Health{"0.0.9", 10}, 10,
       {Verdict::Kind::Ours, std::nullopt}},
      {"another pid", Health{"0.1.71", 11}, 10, {Verdict::Kind::Orphan, 11}},
      {"no child", Health{"0.1.71", 10}, std::nullopt, {Verdict::Kind::Orphan, 10}},
      {"no pid is never ours", Health{"0.1.71", std::nullopt}, 10,
       {Verdict::Kind::Orphan, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // judge gives the default Verdict when nothing answered. The answer is Ours only when its pid
    // equals the child's pid, whatever its version. Every other answer is an Orphan carrying the
    // answer's pid: 11 against child 10, 10 when there is no child, and nullopt when the answer
    // has no pid.
    EXPECT_EQ(app_lib::server_identity::judge(c.health, c.child, "0.1.71"), c.want);
  }
  // Only the "0.0.9" case differs from the shell's "0.1.71", so that case alone produces this
  // warning, quoting the reported version and then naming the shell's.
  EXPECT_NE(log.text().find("warning our server reports version \"0.0.9\", the shell is 0.1.71"),
            std::string::npos)
      << log.text();
}

TEST(LaunchIntent, OpensOnlyAnIdOfHexDigitsAndDashes) {
  const std::string uuid = "0d1e2f3a-4b5c-6d7e-8f90-a1b2c3d4e5f6";
  const struct {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"splash://localhost/launch#open=" + uuid, uuid},
      {"splash://localhost/launch#open=ABCdef-09", "ABCdef-09"},
      {"splash://localhost/launch#open=" + std::string(64, 'a'), std::string(64, 'a')},
      {"splash://localhost/launch#open=" + std::string(65, 'a'), std::nullopt},
      {"splash://localhost/launch#open=", std::nullopt},
      {"splash://localhost/launch#open=ab_cd", std::nullopt},
      {"splash://localhost/launch#open=ab/cd", std::nullopt},
      {"splash://localhost/launch#open=abg", std::nullopt},
      {"splash://localhost/launch#ope", std::nullopt},
      {"splash://localhost/launch#close=ab", std::nullopt},
      {"splash://localhost/launch", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // intent_from_url accepts only the value after "#open=", and only 1 to 64 characters of 0-9,
    // a-f, A-F and '-'. So 64 'a' pass but 65 do not. An empty value, '_', '/', 'g', a truncated
    // or different key, or no fragment at all each give nullopt.
    EXPECT_EQ(app_lib::prod_server::intent_from_url(c.url), c.want);
  }
}

TEST(ErrorPage, PercentEncodesEveryByteButTheUnreservedAndSlash) {
  const struct {
    std::string path, want;
  } cases[] = {
      {"/home/ann/.cache/com.plovik.editor/sidecar.log",
       "/home/ann/.cache/com.plovik.editor/sidecar.log"},
      {"/home/a b/x.log", "/home/a%20b/x.log"},
      {"/home/\xc3\xa9/x.log", "/home/%C3%A9/x.log"},  // é
      {"/a_b~c-d", "/a_b~c-d"},
      {"/a&b=c?d#e%f", "/a%26b%3Dc%3Fd%23e%25f"},
      {"/bad\xff", "/bad%EF%BF%BD"},  // an invalid byte becomes U+FFFD first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // error_page_url keeps letters, digits, '-', '.', '_', '~' and '/'. Every other byte becomes
    // upper-case %XX of its UTF-8 encoding, so a space is %20 and é's two bytes are %C3%A9. The
    // byte 0xFF is first replaced by U+FFFD, whose three UTF-8 bytes give %EF%BF%BD.
    EXPECT_EQ(app_lib::prod_server::error_page_url(c.path),
              "splash://localhost/error?log=" + c.want);
  }
}

TEST(ExtendedPath, AddsTheTwoFoldersUnlessAnEntryIsExactlyThem) {
  const struct {
    std::optional<std::string> path;
    std::string want;
  } cases[] = {
      {std::nullopt, "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin"},
      {"/usr/bin", "/usr/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"/usr/local/bin:/opt/homebrew/bin", "/usr/local/bin:/opt/homebrew/bin"},
      {"/usr/local/bin/:/bin", "/usr/local/bin/:/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"/opt/homebrew/bin:/x", "/opt/homebrew/bin:/x:/usr/local/bin"},
      {"", ":/opt/homebrew/bin:/usr/local/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    // extended_path_from appends /opt/homebrew/bin and then /usr/local/bin, skipping either one
    // already present as an exact entry. An unset PATH starts from /usr/bin:/bin:/usr/sbin:/sbin.
    // "/usr/local/bin/" with its trailing slash is not an exact match, so /usr/local/bin is still
    // added. An empty PATH stays as an empty first entry before the two folders.
    EXPECT_EQ(app_lib::prod_server::extended_path_from(c.path), c.want);
  }
}

TEST(InstallId, KeepsAGoodIdAndReplacesAMalformedOne) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  const struct {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    bool kept;                        // the same id comes back and the file is untouched
    bool malformed_warning;
  } cases[] = {
      {"no file", std::nullopt, false, false},
      {"exact", good, true, false},
      {"trailing newline", good + "\n", true, false},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF", false, true},
      {"31 characters", good.substr(1), false, true},
      {"33 characters", good + "0", false, true},
      {"too large", std::string(5000, 'a'), false, true},
      {"not text", std::string("\xff\xfe", 2), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("app_lib::install");
    // The data folder is created only when a file is written, so in the "no file" case settle
    // itself must create the missing folder.
    const auto dir = fresh_dir("install") / "data";
    const auto file = dir / app_lib::install::kFileName;
    if (c.file) {
      fs::create_directories(dir);
      std::ofstream(file, std::ios::binary) << *c.file;
    }
    // settle keeps a file holding exactly 32 lower-case hex digits, optionally followed by one
    // newline, and leaves it untouched. Otherwise it writes a freshly minted id with no line end.
    // Only upper case, a wrong length or an oversized file draw the malformed warning; a missing
    // file or non-text bytes are replaced without it.
    const auto id = app_lib::install::settle(dir);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(app_lib::install::valid_id(*id)) << *id;
    if (c.kept) {
      EXPECT_EQ(*id, good);
      EXPECT_EQ(read(file), *c.file);
    } else {
      EXPECT_NE(*id, good);
      EXPECT_EQ(read(file), *id);  // no line end
    }
    EXPECT_EQ(log.text().find("is malformed — minting a new one") != std::string::npos,
              c.malformed_warning)
        << log.text();
    // Exactly one entry, the id file, may remain, so any file used while writing must be gone when
    // settle returns.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "a temporary file was left";
  }
  // Two settles of a fresh folder mint once.
  const auto dir = fresh_dir("install-twice");
  // The second settle reads back the id the first one wrote instead of minting another, so both
  // calls return the same value.
  EXPECT_EQ(app_lib::install::settle(dir), app_lib::install::settle(dir));
}

TEST(InstallId, AReadOnlyDataFolderGivesNoIdAndSaysWhy) {
  // Root writes anywhere: the check runs as another user in a child process.
  const auto dir = fresh_dir("install-ro");
  // The parent gets all permissions so the unprivileged child can still pass through it to reach
  // data.
  fs::permissions(dir, fs::perms::all);
  const auto data = dir / "data";
  fs::create_directories(data);
  // data allows reading and entering for everyone but writing for nobody, so creating the id file
  // inside it must fail.
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // Root would write despite the permissions, so a root child first drops to uid and gid 65534.
    // The gid is set first because a process that is no longer root cannot change it afterwards.
    // Exit code 2 marks a failed drop, distinct from 0 (no id) and 1 (an id).
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::ostringstream captured;
    // The logger's sinks are replaced with an in-memory stream using the pattern "level message",
    // which is why the parent can match a line beginning "error could not persist".
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    sink->set_pattern("%l %v");
    common::log::get("app_lib::install")->sinks() = {sink};
    const auto id = app_lib::install::settle(data);
    // Flushed before the stream is read, so every message is in captured before it goes down the
    // pipe.
    common::log::get("app_lib::install")->flush();
    const std::string text = captured.str();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(id ? 1 : 0);
  }
  ::close(out[1]);
  std::string said;
  char buf[1024];
  // Reads until end of file. That comes only once the child's write end closes when it exits; the
  // parent closed its own copy beforehand, or the loop would never end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an id was handed out\n" << said;
  // rfind with position 0 only matches at the start, so this checks that the captured text begins
  // with the error prefix, the quoted path and "cannot create ".
  EXPECT_EQ(said.rfind("error could not persist the install id at \"" +
                           (data / "install-id").string() + "\": cannot create ",
                       0),
            0u)
      << said;
  // A failed write leaves no id file behind.
  EXPECT_FALSE(fs::exists(data / "install-id"));
}

TEST(Token, IsSixtyFourLowercaseHexDigitsAndTheSameEveryTime) {
  const std::string& token = app_lib::prod_server::session_worker_token::TOKEN.get();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Comparing addresses shows each get() call returns the same string object, not merely an equal
  // value.
  EXPECT_EQ(&app_lib::prod_server::session_worker_token::TOKEN.get(), &token);
}

}  // namespace
