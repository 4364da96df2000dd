// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The children's contract: command lines, working folders, environments in their order of
// precedence, standard streams, the environment file, the media tools and the logs. The
// children are the fake of fake_child.cpp, which records how it was started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "app_lib/supervisor/install.hpp"
#include "app_lib/supervisor/prod_server.hpp"
#include "supervisor/supervisor_support.hpp"

namespace {

namespace ps = app_lib::prod_server;
using supervisor_test::env_of;
using supervisor_test::fresh_dir;
using supervisor_test::Json;
using supervisor_test::LogCapture;
using supervisor_test::read;
using supervisor_test::record_of;
namespace fs = std::filesystem;

// env_pairs splits each line at its first "=" and trims spaces around the name and the value.
// Comment lines, blank lines, lines without "=" and lines with an empty name give nothing. Quotes
// and "$" references are kept as literal text, and duplicate names are kept in file order. One
// byte that is not UTF-8, even inside a comment, empties the whole result.
TEST(EnvFile, ReadsTrimmedPairsInOrder) {
  const struct {
    const char* name;
    std::string text;
    ps::EnvPairs want;
  } cases[] = {
      {"spaces around the first = and a second = in the value", "  KEY = a=b = c \n",
       {{"KEY", "a=b = c"}}},
      {"comments, blank lines and lines without = give nothing",
       "# A=1\n  # B=2\n\nNOEQUALS\n=nameless\n  =  x\nC=3\n", {{"C", "3"}}},
      {"quotes and references stay as written", "Q=\"x y\"\nR=$HOME\\n\n",
       {{"Q", "\"x y\""}, {"R", "$HOME\\n"}}},
      {"duplicates kept in file order", "A=1\nB=2\nA=3", {{"A", "1"}, {"B", "2"}, {"A", "3"}}},
      {"empty value", "E=\n", {{"E", ""}}},
      {"not UTF-8", "A=1\nB=\xff\n", {}},
      {"not UTF-8 in a comment", "A=1\n# caf\xe9\nB=2\n", {}},
  };
  const auto dir = fresh_dir("env-file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is truncated before each case, so no case sees bytes left by the one before.
    std::ofstream(dir / "env", std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(ps::env_pairs(dir / "env"), c.want);
  }
  // A file that does not exist gives no pairs.
  EXPECT_TRUE(ps::env_pairs(dir / "missing").empty());
  // Carriage returns before the line ends change nothing.
  std::ofstream(dir / "lf", std::ios::binary) << "A = 1\nB=two words\n# c\nD=\n";
  std::ofstream(dir / "crlf", std::ios::binary) << "A = 1\r\nB=two words\r\n# c\r\nD=\r\n";
  EXPECT_EQ(ps::env_pairs(dir / "crlf"), ps::env_pairs(dir / "lf"));
  EXPECT_EQ(ps::env_pairs(dir / "lf").size(), 3u);
}

// The file is ignored whole, as before, but no longer without a word.
TEST(EnvFile, SaysWhyItIgnoresAWholeFile) {
  const auto dir = fresh_dir("env-warn");
  const struct {
    const char* name;
    std::string text;
    std::string warning;  // "" for none
  } cases[] = {
      {"a byte that is not UTF-8 on line 3", "A=1\n\n# caf\xe9\nB=2\n",
       "is not UTF-8 (line 3) — none of its settings are used"},
      {"the last line, without a line end", "A=1\nB=\xff", "is not UTF-8 (line 2)"},
      {"over 1 MiB", "A=1\n# " + std::string(1 << 20, 'x') + "\n",
       "is larger than 1 MiB — none of its settings are used"},
      {"exactly 1 MiB", "A=1\n#" + std::string((1 << 20) - 6, 'x') + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture collects what the app_lib::prod_server target logs while the case runs.
    LogCapture log("app_lib::prod_server");
    std::ofstream(dir / "env", std::ios::binary | std::ios::trunc) << c.text;
    const auto pairs = ps::env_pairs(dir / "env");
    if (c.warning.empty()) {
      // "A=1\n" (4 bytes) plus "#", 1048570 "x" and "\n" is exactly 1048576 bytes. The file is
      // therefore read, and produces no warning.
      EXPECT_EQ(pairs, (ps::EnvPairs{{"A", "1"}}));
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_TRUE(pairs.empty());
      EXPECT_TRUE(log.contains("warning the environment file \"" + (dir / "env").string() + "\" " +
                               c.warning))
          << log.text();
    }
  }
  LogCapture log("app_lib::prod_server");
  // A missing file is both empty and silent, unlike an unreadable one.
  EXPECT_TRUE(ps::env_pairs(dir / "missing").empty());
  EXPECT_EQ(log.text(), "") << "a missing file is the quiet case";
}

// Rotation happens only when the log is larger than 8388608 bytes. The log is then moved over the
// older sidecar.log.1, whose 5 bytes are lost. At exactly the limit, the banner is appended after
// the existing bytes and the old .1 keeps its 5 bytes.
TEST(ChildLog, RotatesOnlyAboveEightMebibytes) {
  const struct {
    std::uint64_t size;
    bool rotated;
  } cases[] = {{8388608, false}, {8388609, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto dir = fresh_dir("log");
    const auto log = dir / "sidecar.log";
    std::ofstream(dir / "sidecar.log.1") << "older";
    { std::ofstream(log) << std::string(c.size, 'x'); }
    // The time is taken before open_log, so the banner's unix seconds must be at least this value.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto fd = ps::open_log(log, "launch");
    ASSERT_TRUE(fd);
    fd.reset();
    const std::string text = read(log);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir / "sidecar.log.1"), c.size);
      ASSERT_TRUE(text.starts_with("\n==== launch (unix ")) << text.substr(0, 40);
    } else {
      EXPECT_EQ(fs::file_size(dir / "sidecar.log.1"), 5u);
      ASSERT_GT(text.size(), c.size);
      EXPECT_EQ(text.find_first_not_of('x'), c.size);
    }
    // The banner is the last "\n==== " section of the log: "\n==== <what> (unix <seconds>)
    // ====\n".
    const std::string banner = text.substr(text.rfind("\n==== "));
    long long unix = 0;
    ASSERT_EQ(std::sscanf(banner.c_str(), "\n==== launch (unix %lld) ====\n", &unix), 1) << banner;
    EXPECT_GE(unix, before);
    EXPECT_EQ(banner, "\n==== launch (unix " + std::to_string(unix) + ") ====\n");
  }
}

// The log ends up readable and writable by its owner only, whether open_log created it or found it
// with group and other read bits. An existing file is appended to, not emptied. A log whose folder
// does not exist is not opened.
TEST(ChildLog, IsForItsUserAloneAlsoWhenItExisted) {
  const auto dir = fresh_dir("log-mode");
  std::ofstream(dir / "sidecar.log") << "older\n";
  fs::permissions(dir / "sidecar.log", fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read);
  // With umask 0, any group or other bits left by open_log would show. The old mask is restored
  // right after.
  const mode_t old = ::umask(0);
  auto created = ps::open_log(dir / "framekiln.log", "worker start");
  auto existing = ps::open_log(dir / "sidecar.log", "launch");
  ::umask(old);
  ASSERT_TRUE(created);
  ASSERT_TRUE(existing);
  for (const char* name : {"framekiln.log", "sidecar.log"}) {
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_TRUE(read(dir / "sidecar.log").starts_with("older\n\n==== launch (unix "));
  EXPECT_FALSE(ps::open_log(dir / "no" / "such" / "x.log", "launch"));
}

// The child keeps its descriptor of the log: the log is copied aside and emptied in place, and
// the child's next lines start it again.
TEST(ChildLog, ARunningChildsLogIsTrimmedInPlaceAboveEightMebibytes) {
  // The file is filled to exactly kLogRotateAbove bytes, counting the opening banner, and is not
  // trimmed at that size. One more byte triggers the trim: the rotated copy is kLogRotateAbove + 1
  // bytes and starts with the banner. The child's next write lands in the emptied log after a
  // "continued" banner.
  const auto dir = fresh_dir("log-trim");
  const auto log = dir / "sidecar.log";
  auto fd = ps::open_log(log, "launch");
  ASSERT_TRUE(fd);
  const std::string before = read(log);
  ASSERT_TRUE(common::write_all(fd.get(), std::string(ps::kLogRotateAbove - before.size(), 'x')));
  EXPECT_FALSE(ps::trim_running_log(log)) << "exactly 8 MiB stays";
  ASSERT_TRUE(common::write_all(fd.get(), "y"));
  EXPECT_TRUE(ps::trim_running_log(log));
  EXPECT_EQ(fs::file_size(dir / "sidecar.log.1"), ps::kLogRotateAbove + 1);
  EXPECT_TRUE(read(dir / "sidecar.log.1").starts_with(before));
  ASSERT_TRUE(common::write_all(fd.get(), "after\n"));
  const std::string now = read(log);
  EXPECT_TRUE(now.starts_with("\n==== continued (unix ")) << now;
  EXPECT_TRUE(now.ends_with(") ====\nafter\n")) << now;
  // A freshly trimmed log is small, and a missing log has nothing to trim; both give false.
  EXPECT_FALSE(ps::trim_running_log(log));
  EXPECT_FALSE(ps::trim_running_log(dir / "missing.log"));
}

// The child goes on writing while its log is copied aside: each of its lines ends up whole and in
// order in the rotated file or in the log, a line longer than a chunk of the copy and a line
// written the moment the log was emptied included.
TEST(ChildLog, WhatTheChildWritesDuringATrimIsKept) {
  const auto dir = fresh_dir("log-trim-busy");
  const auto log = dir / "framekiln.log";
  auto fd = ps::open_log(log, "worker start");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(common::write_all(fd.get(), std::string(ps::kLogRotateAbove, 'x') + "\n"));
  std::string aside = read(log);
  std::string emptied;
  int lines = 0;
  const auto child_writes = [&] {
    if (fs::file_size(log) == 0) {
      emptied = "written as the log was emptied\n";
      ASSERT_TRUE(common::write_all(fd.get(), emptied));
    } else if (++lines <= 200) {
      const std::string line = "line " + std::to_string(lines) +
                               (lines == 150 ? std::string(100000, 'z') : std::string()) + "\n";
      ASSERT_TRUE(common::write_all(fd.get(), line));
      aside += line;
    }
  };
  ASSERT_TRUE(ps::trim_running_log(log, child_writes));
  // More than 200 calls means the copy went on after the child had stopped writing. The test can
  // therefore check that no line was cut short.
  EXPECT_GT(lines, 200) << "the copy ended before the child stopped writing";
  const std::string rotated = read(dir / "framekiln.log.1");
  EXPECT_EQ(rotated.size(), aside.size());
  // The rotated file must equal, byte for byte, everything written before the log was emptied. No
  // leftover .part file may remain.
  EXPECT_TRUE(rotated == aside) << "the rotated log is not all that came before the emptying";
  EXPECT_FALSE(fs::exists(dir / "framekiln.log.1.part"));
  ASSERT_FALSE(emptied.empty()) << "the log was never seen empty";
  const std::string now = read(log);
  // The line written into the empty log comes before the "continued" banner, so it was not lost in
  // the truncation.
  EXPECT_TRUE(now.starts_with(emptied + "\n==== continued (unix ")) << now;
  EXPECT_TRUE(now.ends_with(") ====\n")) << now;
}

// A child that writes faster than its log is copied would keep the copy going for good: the
// trim gives up for this round and the log keeps all of it.
TEST(ChildLog, AChildThatOutwritesTheCopyKeepsItsWholeLogUntrimmed) {
  const auto dir = fresh_dir("log-trim-flood");
  const auto log = dir / "sidecar.log";
  auto fd = ps::open_log(log, "launch");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(common::write_all(fd.get(), std::string(ps::kLogRotateAbove, 'x') + "\n"));
  std::string written = read(log);
  // Each write a little more than the copy reads at a time: the copy never reaches the end.
  const std::string line = std::string(65 * 1024, 'f') + "\n";
  const auto child_floods = [&] {
    ASSERT_TRUE(common::write_all(fd.get(), line));
    written += line;
  };
  EXPECT_FALSE(ps::trim_running_log(log, child_floods));
  EXPECT_TRUE(read(log) == written) << "the log lost or changed bytes";
  EXPECT_FALSE(fs::exists(dir / "sidecar.log.1"));
  EXPECT_FALSE(fs::exists(dir / "sidecar.log.1.part"));
}

// What stands at a path the launch reads or writes may be a named pipe (whose open would wait
// for a writer or reader for good) or a link (which would lead the shell to any file of the
// user): each is the "unreadable" case, and nothing waits or follows.
TEST(ChildFiles, ANamedPipeOrALinkIsNeitherWaitedForNorFollowed) {
  // Each case puts a FIFO or a symlink to `target` where the install id, the env file or the log
  // is expected. The call runs on its own thread so that a blocking open cannot hang the test past
  // 20 seconds.
  const auto dir = fresh_dir("odd-files");
  const auto target = dir / "elsewhere";
  std::ofstream(target) << "A=1\n";
  const struct {
    const char* name;
    const char* file;
    bool pipe;  // else a link to `target`
  } cases[] = {
      {"install id, a pipe", "install-id", true},  {"install id, a link", "install-id", false},
      {"env file, a pipe", "env", true},           {"env file, a link", "env", false},
      {"log, a pipe", "sidecar.log", true},        {"log, a link", "sidecar.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = fresh_dir(std::string("odd-") + c.file + (c.pipe ? "-pipe" : "-link"));
    const auto path = data / c.file;
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_symlink(target, path);
    }
    const std::string name = c.file;
    auto done = std::async(std::launch::async, [&]() -> std::string {
      if (name == "install-id") {
        auto id = app_lib::install::settle(data);
        return id ? "id" : "no id";
      }
      if (name == "env") return std::to_string(ps::env_pairs(path).size()) + " pairs";
      return ps::open_log(path, "launch") ? "opened" : "not opened";
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "waits on the pipe";
      // Let it go: the other end of the pipe comes and leaves at once.
      const int other = ::open(path.c_str(), (name == "sidecar.log" ? O_RDONLY : O_WRONLY) |
                                                 O_NONBLOCK | O_CLOEXEC);
      if (other >= 0) ::close(other);
      done.wait();
      continue;
    }
    const std::string outcome = done.get();
    if (name == "install-id") {
      EXPECT_EQ(outcome, "id");
      // settle replaces the odd entry with a regular file holding a new id. In every case `target`
      // must still read "A=1\n".
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << "a new id is stored";
    } else if (name == "env") {
      EXPECT_EQ(outcome, "0 pairs");
    } else {
      EXPECT_EQ(outcome, "not opened");
    }
    EXPECT_EQ(read(target), "A=1\n") << "the link's target was written";
  }
}

// Resources with the fake child as `node` and `framekiln`, the ffmpeg tool only, and an env
// file; the fakes record into `records` and never listen.
struct Resources {
  // `dir` holds the fake resources; `records` is where the fakes write how they were started.
  fs::path dir, records;

  // node and framekiln are hard links to the fake child. Only an empty ffmpeg is present, so
  // ffprobe and yt-dlp are reported missing. The env file is the test's text, then FAKE_RECORD_DIR
  // and FAKE_SILENT on lines of their own, after a newline in case the text has no final one.
  static Resources make(const std::string& name, const std::string& env_file) {
    Resources r{fresh_dir(name), {}};
    r.records = r.dir / "records";
    fs::create_directories(r.records);
    fs::create_directories(r.dir / "server" / "public" / "fonts");
    fs::create_directories(r.dir / "ffmpeg" / "bin");
    std::ofstream(r.dir / "ffmpeg" / "bin" / "ffmpeg") << "";
    fs::create_hard_link(FAKE_CHILD, r.dir / "node");
    fs::create_hard_link(FAKE_CHILD, r.dir / "framekiln");
    std::ofstream(r.dir / "env", std::ios::binary)
        << env_file << "\nFAKE_RECORD_DIR=" << r.records.string() << "\nFAKE_SILENT=1\n";
    return r;
  }

  // A data folder adds an install id of 32 "a" characters and the unsynced-media folder. The cache
  // folder is created so that spawn can open the log inside it. bundled_ffmpeg_env logs its
  // warnings while this spec is built.
  ps::ServerSpec server(bool data_folder) const {
    ps::ServerSpec spec;
    spec.runtime = dir / "node";
    spec.working_dir = dir / "server";
    spec.script = spec.working_dir / "server.js";
    spec.media_cache = dir / "cache" / "media-cache";
    spec.env_file = ps::env_pairs(dir / "env");
    spec.tools = ps::bundled_ffmpeg_env(dir);
    spec.log = dir / "cache" / "sidecar.log";
    spec.version = "0.1.71";
    if (data_folder) {
      spec.install_id = std::string(32, 'a');
      spec.unsynced_media = dir / "data" / "unsynced-media";
    }
    fs::create_directories(dir / "cache");
    return spec;
  }

  // The same as the server spec, but for the worker. It adds an export copy folder that a case can
  // reset to remove.
  ps::WorkerSettings worker(bool data_folder) const {
    ps::WorkerSettings w;
    w.program = dir / "framekiln";
    w.env_file = ps::env_pairs(dir / "env");
    w.tools = ps::bundled_ffmpeg_env(dir);
    w.public_dir = dir / "server" / "public";
    w.fonts_dir = w.public_dir / "fonts";
    w.export_copy_dir = dir / "Downloads";
    w.log = dir / "cache" / "framekiln.log";
    w.media_cache = dir / "cache" / "media-cache";
    if (data_folder) w.unsynced_media = dir / "data" / "unsynced-media";
    fs::create_directories(dir / "cache");
    return w;
  }
};

// Starts a child, reads its record, then closes its standard input: the fake ends with 0.
Json run_and_record(common::Result<common::Child> child, const fs::path& records,
                    const std::string& role) {
  EXPECT_TRUE(child.has_value()) << child.error();
  if (!child) return Json();
  // The record is read by role and by the child's process id, then the child must exit with status
  // 0 within 10 seconds.
  Json record = record_of(records, role, child->id());
  auto end = child->wait_polling(std::chrono::milliseconds(5), std::chrono::seconds(10));
  EXPECT_EQ(end.end, common::WaitOutcome::End::Exited);
  EXPECT_TRUE(end.status && end.status->success()) << "the child did not end on EOF";
  return record;
}

// What the shell's own environment holds for the children to inherit or lose.
void set_inherited() {
  ::setenv("MEDIA_PENDING_DIR", "/inherited/pending", 1);
  ::setenv("PLOVIK_INSTALL_ID", "inherited-id", 1);
  ::setenv("SUPABASE_SERVICE_ROLE_KEY", "inherited-key", 1);
  ::setenv("PLOVIK_MEDIA_UNSYNCED_DIR", "/inherited/unsynced", 1);
  ::setenv("EXPORT_COPY_DIR", "/inherited/exports", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::setenv("KEEP_ME", "kept", 1);
}

TEST(ServerChild, StartsWithItsCommandLineFolderStreamsAndEnvironment) {
  set_inherited();
  const auto r = Resources::make("server-env", "");
  LogCapture log("app_lib::prod_server");
  const auto spec = r.server(true);
  EXPECT_TRUE(log.contains("warning no bundled ffprobe at \"" +
                           (r.dir / "ffmpeg/bin/ffprobe").string() + "\" — falling back to PATH"))
      << log.text();
  EXPECT_TRUE(log.contains("warning no bundled yt-dlp_linux at"));
  const Json rec = run_and_record(spec.spawn("launch"), r.records, "node");
  ASSERT_FALSE(rec.is_null());
  // The server starts as the runtime followed by the script, working in the server folder.
  EXPECT_EQ(rec["argv"], Json({spec.runtime.string(), spec.script.string()}));
  EXPECT_EQ(rec["cwd"], (r.dir / "server").string());
  EXPECT_TRUE(rec["stdin_is_pipe"].get<bool>());
  // Standard output and error both go to the log; nothing else crosses.
  EXPECT_EQ(rec["fds"], Json({{"0", rec["fds"]["0"]},
                              {"1", spec.log.string()},
                              {"2", spec.log.string()}}));
  EXPECT_TRUE(rec["fds"]["0"].get<std::string>().starts_with("pipe:"));
  const auto env = env_of(rec);
  // Inherited PATH gains /opt/homebrew/bin and /usr/local/bin at its end. MEDIA_PENDING_DIR and
  // PLOVIK_INSTALL_ID are replaced by the data-folder values, while an unrelated inherited
  // variable such as KEEP_ME passes through.
  const std::map<std::string, std::string> want = {
      {"NODE_ENV", "production"},
      {"PORT", "3874"},
      {"HOSTNAME", "127.0.0.1"},
      {"MEDIA_CACHE_DIR", spec.media_cache.string()},
      {"PATH", "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"PLOVIK_APP_VERSION", "0.1.71"},
      {"FFMPEG_BIN", (r.dir / "ffmpeg/bin/ffmpeg").string()},
      {"PLOVIK_EXIT_ON_STDIN_CLOSE", "1"},
      {"PLOVIK_WORKER_TOKEN", ps::session_worker_token::TOKEN.get()},
      {"MEDIA_PENDING_DIR", (r.dir / "data/unsynced-media").string()},
      {"PLOVIK_INSTALL_ID", std::string(32, 'a')},
      {"KEEP_ME", "kept"},
      {"FAKE_SILENT", "1"},
  };
  supervisor_test::expect_env(env, want);
  // Only ffmpeg exists among the bundled tools, so no FFPROBE_BIN or YTDLP_BIN is set.
  EXPECT_EQ(env.count("FFPROBE_BIN"), 0u);
  EXPECT_EQ(env.count("YTDLP_BIN"), 0u);
  EXPECT_TRUE(read(spec.log).starts_with("\n==== launch (unix ")) << read(spec.log);
}

// The file's PORT, NODE_ENV and PATH replace the shell's values. PLOVIK_WORKER_TOKEN,
// PLOVIK_EXIT_ON_STDIN_CLOSE and PLOVIK_INSTALL_ID keep the values spawn sets. Without a data
// folder, MEDIA_PENDING_DIR and PLOVIK_INSTALL_ID are removed even when they are inherited or
// named in the file.
TEST(ServerChild, TheEnvironmentFileReplacesTheFirstSixButNotTheLastFour) {
  set_inherited();
  const struct {
    const char* name;
    std::string file;
    bool data_folder;
    std::map<std::string, std::string> want;  // "(absent)" for a missing name
  } cases[] = {
      {"file settings",
       "PORT=4000\nNODE_ENV=development\nPATH=/only\nPLOVIK_WORKER_TOKEN=from-file\n"
       "PLOVIK_EXIT_ON_STDIN_CLOSE=0\nPLOVIK_INSTALL_ID=from-file\nMEDIA_PENDING_DIR=/file",
       true,
       {{"PORT", "4000"},
        {"NODE_ENV", "development"},
        {"PATH", "/only"},
        {"PLOVIK_WORKER_TOKEN", ps::session_worker_token::TOKEN.get()},
        {"PLOVIK_EXIT_ON_STDIN_CLOSE", "1"},
        {"PLOVIK_INSTALL_ID", std::string(32, 'a')}}},
      {"no data folder removes what was inherited",
       "",
       false,
       {{"MEDIA_PENDING_DIR", "(absent)"}, {"PLOVIK_INSTALL_ID", "(absent)"}}},
      {"not even the file brings them back without a data folder",
       "MEDIA_PENDING_DIR=/file\nPLOVIK_INSTALL_ID=from-file",
       false,
       {{"MEDIA_PENDING_DIR", "(absent)"}, {"PLOVIK_INSTALL_ID", "(absent)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Resources::make("server-file", c.file);
    const auto spec = r.server(c.data_folder);
    const auto env = env_of(run_and_record(spec.spawn("launch"), r.records, "node"));
    supervisor_test::expect_env(env, c.want);
  }
}

TEST(WorkerChild, StartsWatchingWithItsEnvironment) {
  set_inherited();
  const auto r = Resources::make("worker-env", "");
  const auto settings = r.worker(true);
  const Json rec = run_and_record(settings.spawn(), r.records, "framekiln");
  ASSERT_FALSE(rec.is_null());
  // The worker is started with "--watch" in the test's own working folder. It has three
  // descriptors, with stdout and stderr on its log.
  EXPECT_EQ(rec["argv"], Json({settings.program.string(), "--watch"}));
  EXPECT_EQ(rec["cwd"], fs::current_path().string());
  EXPECT_TRUE(rec["stdin_is_pipe"].get<bool>());
  EXPECT_EQ(rec["fds"].size(), 3u) << rec["fds"].dump();
  EXPECT_EQ(rec["fds"]["1"], settings.log.string());
  EXPECT_EQ(rec["fds"]["2"], settings.log.string());
  const auto env = env_of(rec);
  // The inherited SUPABASE_SERVICE_ROLE_KEY is removed and EXPORT_COPY_DIR is replaced by the
  // Downloads folder. PLOVIK_NO_ENV_FILE is set to 1.
  const std::map<std::string, std::string> want = {
      {"APP_BASE_URL", "http://localhost:3874"},
      {"PLOVIK_WORKER_TOKEN", ps::session_worker_token::TOKEN.get()},
      {"PLOVIK_FONTS_DIR", (r.dir / "server/public/fonts").string()},
      {"PLOVIK_PUBLIC_DIR", (r.dir / "server/public").string()},
      {"PLOVIK_MEDIA_DIR", (r.dir / "cache/media-cache").string()},
      {"EXPORT_COPY_DIR", (r.dir / "Downloads").string()},
      {"SPDLOG_LEVEL", "info"},
      {"PATH", "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"PLOVIK_EXIT_ON_STDIN_CLOSE", "1"},
      {"PLOVIK_DIRECT_STORAGE", "0"},
      {"SUPABASE_SERVICE_ROLE_KEY", "(absent)"},
      {"PLOVIK_NO_ENV_FILE", "1"},
      {"PLOVIK_MEDIA_UNSYNCED_DIR", (r.dir / "data/unsynced-media").string()},
      {"FFMPEG_BIN", (r.dir / "ffmpeg/bin/ffmpeg").string()},
      {"KEEP_ME", "kept"},
  };
  supervisor_test::expect_env(env, want);
  EXPECT_TRUE(read(settings.log).starts_with("\n==== worker start (unix ")) << read(settings.log);
}

// For the worker, the file's values win even for the token and the service key. Without a data
// folder, the inherited PLOVIK_MEDIA_UNSYNCED_DIR is left in place. Resetting export_copy_dir
// removes the inherited EXPORT_COPY_DIR.
TEST(WorkerChild, TheEnvironmentFileWinsOverEverySetting) {
  set_inherited();
  const struct {
    const char* name;
    std::string file;
    bool data_folder;
    bool copy_folder;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"file settings",
       "SUPABASE_SERVICE_ROLE_KEY=from-file\nPLOVIK_WORKER_TOKEN=from-file\nSPDLOG_LEVEL=debug\n"
       "APP_BASE_URL=http://elsewhere:1\nPLOVIK_DIRECT_STORAGE=1",
       true,
       true,
       {{"SUPABASE_SERVICE_ROLE_KEY", "from-file"},
        {"PLOVIK_WORKER_TOKEN", "from-file"},
        {"SPDLOG_LEVEL", "debug"},
        {"APP_BASE_URL", "http://elsewhere:1"},
        {"PLOVIK_DIRECT_STORAGE", "1"}}},
      {"no data folder leaves the inherited unsynced folder; no copy folder removes it",
       "",
       false,
       false,
       {{"PLOVIK_MEDIA_UNSYNCED_DIR", "/inherited/unsynced"}, {"EXPORT_COPY_DIR", "(absent)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Resources::make("worker-file", c.file);
    auto settings = r.worker(c.data_folder);
    if (!c.copy_folder) settings.export_copy_dir.reset();
    const auto env = env_of(run_and_record(settings.spawn(), r.records, "framekiln"));
    supervisor_test::expect_env(env, c.want);
  }
}

TEST(ServerChild, WithoutALogItsStreamsAreTheShells) {
  const auto r = Resources::make("server-nolog", "");
  auto spec = r.server(true);
  // The log's folder does not exist, so no log is opened. The child's stdout and stderr are then
  // the test process's own, as read from /proc/self/fd.
  spec.log = r.dir / "missing-folder" / "sidecar.log";
  const Json rec = run_and_record(spec.spawn("launch"), r.records, "node");
  EXPECT_EQ(rec["fds"]["1"], fs::read_symlink("/proc/self/fd/1").string());
  EXPECT_EQ(rec["fds"]["2"], fs::read_symlink("/proc/self/fd/2").string());
}

TEST(ServerChild, AMissingRuntimeIsTheSystemsError) {
  const auto r = Resources::make("server-missing", "");
  auto spec = r.server(true);
  spec.runtime = r.dir / "no-node";
  auto child = spec.spawn("launch");
  ASSERT_FALSE(child.has_value());
  // spawn fails with the system's text for a missing file rather than a message of its own.
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

}  // namespace
