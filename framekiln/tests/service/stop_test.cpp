// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// How the real `framekiln` program ends whatever a disk does, against the fake application
// server in this process: a stop is heard during a slow copy, and while a thread waits on a mount
// that stopped answering (a bindfs view whose server the test stopped); and an encoder's whole
// family ends with it, also when that family waits on such a mount and the worker is ended by
// its watchdog or killed while it ends, or when the worker is killed outright, and a daemon that
// left the family's process group goes too. The test is the subreaper of what the worker leaves:
// nothing of it may be left there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "common/testing/bindfs_view.hpp"
#include "common/testing/children.hpp"
#include "service/held_replies.hpp"
#include "service/service_test_util.hpp"
#include "service/worker_program.hpp"

namespace framekiln {
namespace {

namespace fs = std::filesystem;
using common::testing::BindfsView;
using fake_app::FakeAppServer;
using fake_app::Reply;
using fake_app::Request;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Env = testing::WorkerEnv;
using Worker = testing::RunningWorker;
using namespace std::chrono_literals;

const std::string kToken = "stop-token";
const common::ExitStatus kBySigterm{common::ExitStatus::Kind::Signaled, SIGTERM};
const common::ExitStatus kByWatchdog{common::ExitStatus::Kind::Exited, 70};
// The encoder calls: its raw frames come on standard input.
constexpr const char* kEncoder = "*rawvideo*+faststart*";

// A title over `frames` frames at 64x36 (no media to fetch).
nlohmann::json titled(int frames) {
  return nlohmann::json::parse(R"({"project": {"schema_version": 1, "fps": 30, "width": 64,
    "height": 36, "tracks": [{"id": "t", "kind": "Video", "clips": [
      {"id": "title", "src_url": "", "src_in_frame": 0, "src_out_frame": )" +
                               std::to_string(frames) + R"(, "timeline_start_frame": 0,
       "text": {"content": "Plovik", "font_size": 22}}], "transitions": []}]}})");
}

// The start time of the process `pid` (field 22 of its stat) and its state; none when there is no
// such process.
std::optional<std::pair<std::string, char>> start_and_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string field, start;
  char state = '?';
  for (int at = 3; at <= 22 && rest >> field; ++at) {
    if (at == 3) state = field[0];
    if (at == 22) start = field;
  }
  return std::pair{start, state};
}

class StopTest : public testing::DemoMediaTest<StopTest> {
 public:
  static constexpr const char* kFolder = "framekiln-stop";

 protected:
  void SetUp() override {
    DemoMediaTest::SetUp();
    common::testing::become_subreaper();
    for (const char* sub : {"bin", "cache", "home", "Movies", "store"}) {
      fs::create_directories(dir_ / sub);
    }
  }
  void TearDown() override {
    view_.reset();
    // Whatever a worker left comes here; it goes, so that a failure stays this test's own.
    for (const auto& left : common::testing::children()) {
      ::kill(left.pid, SIGKILL);
      ::waitpid(left.pid, nullptr, 0);
    }
    DemoMediaTest::TearDown();
  }

  // The store seen through a view at dir_/view; false (with the reason in `why_`) where it
  // cannot be made.
  bool mount_view(BindfsView::Options options = {}) {
    view_ = BindfsView::mount(dir_ / "store", dir_ / "view", options, why_);
    return view_ != nullptr;
  }

  // The calls of the `ffmpeg` first in PATH that match `pattern` run `body`; every other call is
  // the real ffmpeg.
  void wrap_ffmpeg(const std::string& pattern, const std::string& body) {
    testing::write_ffmpeg_wrapper(dir_ / "bin" / "ffmpeg", "", {{pattern, body}});
  }

  Env env(const FakeAppServer& fake, Env extra = {}) const {
    Env e = worker_env(fake.base(), kToken, "stop");
    testing::use_ffmpeg_wrapper(e, dir_ / "bin", dir_ / "cache", dir_ / "home",
                                fs::exists(dir_ / "bin" / "ffmpeg"));
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // The numbers in the file `file`, one a line, as far as it has been written.
  static std::vector<pid_t> pids_in(const fs::path& file) {
    std::vector<pid_t> out;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }

  std::unique_ptr<BindfsView> view_;
  std::string why_;
};

// The film's bytes are padded to this size by the encoder's wrapper once it has written them: a
// film that takes long to copy onto a slow folder.
std::string padded_by(std::size_t bytes) {
  return "for a in \"$@\"; do out=$a; done; out=${out#file:}; '" + testing::real_ffmpeg() +
         "' \"$@\" || exit $?; head -c " + std::to_string(bytes) + " /dev/zero >> \"$out\"; exit 0";
}

// SIGTERM while the film is copied onto a folder that takes 40 KB a second (4 MB: minutes of
// copy) is heard between the copy's pieces: the worker ends by the signal at once, its hidden copy
// gone and nothing at the user's name.
TEST_F(StopTest, AStopDuringASlowCopyIsHeard) {
  if (!mount_view({.write_rate = "40k"})) GTEST_SKIP() << why_;
  wrap_ffmpeg(kEncoder, padded_by(4000000));
  FakeAppServer fake({.token = kToken});
  fake.enqueue({.id = "e1",
                .params = {{"output_dir", (dir_ / "view" / "Movies").string()}},
                .doc = titled(6)});
  Worker worker({"--watch"}, env(fake));
  const fs::path movies = dir_ / "store" / "Movies";
  // The copy is under way: its hidden file has its first bytes.
  const auto copying = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(movies, ec)) {
      if (e.path().filename().string().starts_with(".plovik-save-") && e.file_size(ec) > 0) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(worker.wait_until(copying, 300s)) << worker.log();
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  // Well under the copy's minutes: before, the stop was heard only after 8 MiB.
  const auto status = worker.finish(60s);
  ASSERT_TRUE(status) << "the copy did not hear the stop\n" << worker.log();
  EXPECT_EQ(*status, kBySigterm) << worker.log();
  EXPECT_THAT(worker.err(), HasSubstr("export e1: stopped — the worker is ending"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(movies)) left.push_back(e.path().filename());
  EXPECT_THAT(left, IsEmpty());
  EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
}

// A thread that waits on a mount that stopped answering (its server stopped before the worker
// went there) neither keeps a signal from being heard nor the worker from ending: the worker says
// it was asked at once and ends by the signal within its bounds without that thread, in a claimed
// export saving into such a folder and in a local render writing into one. Nothing holds the
// user's name.
TEST_F(StopTest, AStopEndsAWorkerWaitingOnAMountThatStoppedAnswering) {
  if (!mount_view()) GTEST_SKIP() << why_;
  const struct {
    const char* name;
    bool local;
  } cases[] = {{"a claimed export's save", false}, {"a local render", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake({.token = kToken});
    fake.enqueue({.id = "e1",
                  .params = {{"output_dir", (dir_ / "view" / "Movies").string()}},
                  .doc = titled(6)});
    const fs::path project = dir_ / "project.json";
    std::ofstream(project) << titled(6).dump();
    ASSERT_TRUE(view_->stop());
    const std::vector<std::string> args =
        c.local ? std::vector<std::string>{"--timeline", project.string(), "--out",
                                           (dir_ / "view" / "clip.mp4").string()}
                : std::vector<std::string>{"--export-id", "e1"};
    Worker worker(args, env(fake));
    ASSERT_TRUE(
        worker.wait_until([&] { return common::testing::waits_on_fuse(worker.pid()); }, 300s))
        << worker.log();
    ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    // Generous: the stop takes 5 s, the grace 5 s and the last steps at most 5 s more. Before,
    // the signal waited for the thread for good.
    ASSERT_TRUE(worker.wait_for("SIGTERM received — stopping worker", 30s)) << worker.log();
    const auto status = worker.finish(90s);
    ASSERT_TRUE(status) << "the worker waited for the mount\n" << worker.log();
    EXPECT_EQ(*status, kBySigterm) << worker.log();
    view_->resume();
    EXPECT_FALSE(fs::exists(dir_ / "store" / "Movies" / "export-e1.mp4"));
    EXPECT_FALSE(fs::exists(dir_ / "store" / "clip.mp4"));
    EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
  }
}

// An export whose lease lapses while its thread waits on a mount that stopped answering (the
// output folder's server stopped before the worker went there) ends within the bounds of a stop
// all the same: the worker ends with 1 and says the lease lapsed, without that thread, whether it
// ran one export or watched the queue. The lease is shortened to 20 s.
TEST_F(StopTest, ALapseEndsAWorkerWaitingOnAMountThatStoppedAnswering) {
  if (!mount_view()) GTEST_SKIP() << why_;
  ASSERT_TRUE(view_->stop());
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {{"one export", {"--export-id", "e1"}}, {"watching", {"--watch"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake({.token = kToken});
    fake.enqueue({.id = "e1",
                  .params = {{"output_dir", (dir_ / "view" / "Movies").string()}},
                  .doc = titled(6)});
    Worker worker(c.args, env(fake, {{"PLOVIK_TEST_TICK_FRESH_MS", "5000"},
                                     {"PLOVIK_TEST_LEASE_MS", "20000"}}));
    ASSERT_TRUE(
        worker.wait_until([&] { return common::testing::waits_on_fuse(worker.pid()); }, 300s))
        << worker.log();
    ASSERT_TRUE(worker.wait_for("the lease has lapsed, stopping", 120s)) << worker.log();
    // Generous: the stop takes 5 s, the grace 5 s and the last steps at most 5 s more. Before,
    // the worker waited for the mount for good.
    const auto status = worker.finish(90s);
    ASSERT_TRUE(status) << "the lapsed export waited for the mount\n" << worker.log();
    EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1})) << worker.log();
    EXPECT_THAT(worker.err(),
                HasSubstr("framekiln: export e1: the lease lapsed after nothing moved for "));
    EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
    EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  }
  view_->resume();
  EXPECT_FALSE(fs::exists(dir_ / "store" / "Movies" / "export-e1.mp4"));
}

// The folder's flush after the film took its name hangs (held: a folder on a mount that stopped
// answering): SIGTERM ends the worker within its bounds all the same, and the film stays whole
// under its name.
TEST_F(StopTest, AStopEndsAWorkerWhoseFolderFlushHangs) {
  FakeAppServer fake({.token = kToken});
  fake.enqueue(
      {.id = "e1", .params = {{"output_dir", (dir_ / "Movies").string()}}, .doc = titled(6)});
  const fs::path film = dir_ / "Movies" / "export-e1.mp4";
  Worker worker({"--watch"},
                env(fake, {{"PLOVIK_TEST_HOLD_FLUSH_UNTIL", (dir_ / "never").string()}}));
  ASSERT_TRUE(worker.wait_until([&] { return fs::exists(film); }, 300s)) << worker.log();
  const auto size = fs::file_size(film);
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  // Before, the worker waited for the flush for good.
  const auto status = worker.finish(90s);
  ASSERT_TRUE(status) << "the worker waited for the held flush\n" << worker.log();
  EXPECT_EQ(*status, kBySigterm) << worker.log();
  EXPECT_EQ(fs::file_size(film), size);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "Movies"))
    names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("export-e1.mp4"));
}

// An encoder whose 30 children wait on a mount that stopped answering (their requests unread):
// the worker ends, by its watchdog (hosted, its failure report held by a server that went silent
// too) or killed the moment it ends the family after a SIGTERM, and nothing of the family is
// left in any state, once the mount answers again or before: none stopped, none running.
TEST_F(StopTest, AFamilyWaitingOnAMountThatStoppedAnsweringEndsWhole) {
  if (!mount_view()) GTEST_SKIP() << why_;
  std::ofstream(dir_ / "store" / "f") << "answer";
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env extra;
    bool hosted;  // else SIGTERM, then SIGKILL as the children are ended
  } cases[] = {
      {"the watchdog", {"--watch", "--idle-exit", "600"}, {{"PLOVIK_JOB_STALL_SECS", "20"}}, true},
      {"a kill as it ends them", {"--watch"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pids = dir_ / "family";
    fs::remove(pids);
    // Takes every frame, then starts the children and waits for them.
    wrap_ffmpeg(kEncoder, "echo $$ >> '" + pids.string() +
                              "'; cat > /dev/null; i=0; while [ $i -lt 30 ]; do sh -c 'echo $$ >> "
                              "\"$1\"; exec cat \"$2\"' sh '" +
                              pids.string() + "' '" + (dir_ / "view" / "f").string() +
                              "' & i=$((i + 1)); done; wait");
    FakeAppServer fake({.token = kToken});
    const testing::Gate failures;
    fake.enqueue(
        {.id = "e1",
         .params = {{"output_dir", (dir_ / "Movies").string()}},
         .doc = titled(6),
         .intercept = [holder = failures.holder()](const Request& r) -> std::optional<Reply> {
           if (r.body.find(R"("op":"fail")") == std::string::npos) return std::nullopt;
           return holder.hold();
         }});
    ASSERT_TRUE(view_->stop());
    Worker worker(c.args, env(fake, c.extra));
    // The wrapper and its 30 children, each waiting on the mount.
    const auto all_waiting = [&] {
      const auto family = pids_in(pids);
      if (family.size() < 31) return false;
      for (std::size_t i = 1; i < family.size(); ++i) {
        if (!common::testing::waits_on_fuse(family[i])) return false;
      }
      return true;
    };
    ASSERT_TRUE(worker.wait_until(all_waiting, 300s)) << worker.log();
    const auto family = pids_in(pids);
    std::vector<std::pair<pid_t, std::string>> started;
    for (const pid_t pid : family) {
      if (const auto seen = start_and_state(pid)) started.emplace_back(pid, seen->first);
    }
    if (c.hosted) {
      const auto status = worker.finish(240s);
      ASSERT_TRUE(status) << worker.log();
      EXPECT_EQ(*status, kByWatchdog) << worker.log();
    } else {
      // The end has begun once the wrapper is stopped (to read its children) or killed.
      ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
      const auto ending = [&] {
        const auto now = start_and_state(family[0]);
        return !now || now->second == 'T' || now->second == 'Z' || now->second == 'X';
      };
      ASSERT_TRUE(worker.wait_until(ending, 120s)) << worker.log();
      ::kill(worker.pid(), SIGKILL);
      ASSERT_TRUE(worker.finish(60s)) << worker.log();
    }
    failures.let_go();
    // What is left of the family, collected here as it ends: running, stopped, or not yet
    // ended.
    const auto left = [&] {
      for (const auto& p : common::testing::children()) {
        if (p.state == 'Z') ::waitpid(p.pid, nullptr, WNOHANG);
      }
      std::vector<std::string> out;
      for (const auto& [pid, start] : started) {
        const auto now = start_and_state(pid);
        if (now && now->first == start && now->second != 'Z' && now->second != 'X') {
          out.push_back(std::to_string(pid) + " in state " + now->second);
        }
      }
      return out;
    };
    // Killed while its request was unread, a process ends with the mount still stopped; the
    // mount answers again in the middle of the wait, for anything still waiting on it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool resumed = false;
    while (!left().empty() && std::chrono::steady_clock::now() < deadline) {
      if (!resumed && std::chrono::steady_clock::now() > deadline - 50s) {
        view_->resume();
        resumed = true;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_THAT(left(), IsEmpty()) << "of the family of " << started.size() << "\n" << worker.log();
    view_->resume();
    for (const auto& [pid, start] : started) ::kill(pid, SIGKILL);
  }
}

// A worker that ends abruptly (SIGKILL, as the OOM killer or a crash ends it) takes its hung
// encoder along at once, with what the encoder left in its group: a child it still has, and one
// orphaned at once, which had come back to the worker.
TEST_F(StopTest, AKilledWorkersHungEncoderEndsWithIt) {
  const fs::path pids = dir_ / "family";
  const std::string to = " >> '" + pids.string() + "'";
  wrap_ffmpeg(kEncoder, "sleep 3600 >/dev/null 2>&1 & echo $!" + to +
                            "; (sleep 3600 >/dev/null 2>&1 & echo $!" + to + "); echo $$" + to +
                            "; exec sleep 3600");
  FakeAppServer fake({.token = kToken});
  fake.enqueue(
      {.id = "e1", .params = {{"output_dir", (dir_ / "Movies").string()}}, .doc = titled(6)});
  Worker worker({"--watch"}, env(fake));
  ASSERT_TRUE(worker.wait_until([&] { return pids_in(pids).size() == 3; }, 300s)) << worker.log();
  const auto family = common::testing::watch(pids_in(pids));
  ASSERT_EQ(::kill(worker.pid(), SIGKILL), 0);
  ASSERT_TRUE(worker.finish(60s)) << worker.log();
  EXPECT_THAT(common::testing::still_running(family, 60s), IsEmpty())
      << "outlived the worker\n"
      << worker.log();
}

// A daemon the encoder leaves behind (a process in a session of its own, whose parent ended at
// once) does not outlive the export: it ends with the encoder's family, while the worker goes on;
// one that holds the encoder's standard error does not hold the export's end either.
TEST_F(StopTest, ADaemonTheEncoderLeftEndsWithItsFamily) {
  const struct {
    const char* name;
    const char* output;  // where the daemon's output goes
  } cases[] = {{"its output elsewhere", ">/dev/null 2>&1"},
               {"holding the encoder's standard error", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path daemon = dir_ / "daemon";
    fs::remove(daemon);
    wrap_ffmpeg(kEncoder, "setsid sh -c 'sleep 3600 " + std::string(c.output) +
                              " & echo $! > \"$1\"' sh '" + daemon.string() + "'");
    FakeAppServer fake({.token = kToken});
    fake.enqueue(
        {.id = "e1", .params = {{"output_dir", (dir_ / "Movies").string()}}, .doc = titled(6)});
    Worker worker({"--watch"}, env(fake));
    EXPECT_TRUE(fake.wait_for_status("e1", "succeeded", 300s)) << worker.log();
    const auto pids = pids_in(daemon);
    ASSERT_EQ(pids.size(), 1u) << worker.log();
    // The worker goes on; the daemon has gone (its zombie collected by the worker).
    const auto gone = [&] {
      const auto now = start_and_state(pids[0]);
      return !now || now->second == 'Z' || now->second == 'X';
    };
    EXPECT_TRUE(worker.wait_until(gone, 60s)) << "the daemon outlived its family\n"
                                              << worker.log();
    EXPECT_FALSE(worker.ended());
    ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    ASSERT_TRUE(worker.finish(60s)) << worker.log();
    fs::remove_all(dir_ / "Movies");
    fs::create_directories(dir_ / "Movies");
  }
}

}  // namespace
}  // namespace framekiln
