// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The real `framekiln` program as a render fleet runs it, against the fake application server in
// this process (with leases that expire without heartbeats) on the software GPU: three watch-mode
// workers sharing one temporary folder and one output folder, one killed in the middle of a
// render and started again; and how one worker ends when told to (SIGTERM, its parent going
// away, its watchdog) without leaving anything of the export behind, and without taking back a
// file that has just been saved.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "common/owned_dir.hpp"
#include "common/process.hpp"
#include "common/testing/owner_marks.hpp"
#include "service/held_replies.hpp"
#include "service/service_test_util.hpp"
#include "service/worker_program.hpp"
#include "support/command_output.hpp"
#include "support/program_run.hpp"

namespace framekiln {
namespace {

namespace fs = std::filesystem;
using fake_app::ExportRow;
using fake_app::FakeAppServer;
using fake_app::Reply;
using fake_app::Request;
using testing::Gate;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Env = testing::WorkerEnv;
using Worker = testing::RunningWorker;
using testing::file_text;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kProgram = FRAMEKILN_BIN;
const std::string kToken = "fleet-token";

// What ffprobe counts of a video file's frames.
std::string frames_of(const fs::path& file) {
  common::Command probe("ffprobe");
  probe.args({"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
  auto [out, status] = testing::command_output(std::move(probe));
  EXPECT_TRUE(status.success());
  return out;
}

// What is in `dir`, recursively, as paths relative to `folder`. A worker may remove files while
// they are listed: what is gone is left out, never an error (which would end the test while a
// reply is held).
void list_into(const fs::path& folder, const fs::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().lexically_relative(folder).string());
    std::error_code gone;
    if (it->symlink_status(gone).type() == fs::file_type::directory) {
      list_into(folder, it->path(), out);
    }
  }
}

// Everything in a folder, recursively, as paths relative to it.
std::vector<std::string> everything_in(const fs::path& folder) {
  std::vector<std::string> out;
  list_into(folder, folder, out);
  std::ranges::sort(out);
  return out;
}

// The demo's media made once; the fake serves them as the application server's site paths.
class FleetTest : public testing::DemoMediaTest<FleetTest> {
 public:
  static constexpr const char* kFolder = "framekiln-fleet";

 protected:
  void SetUp() override {
    DemoMediaTest::SetUp();
    fs::create_directories(dir_ / "public" / "demo");
    fs::create_directories(dir_ / "Movies");
    // The music is the site's own file; the clips come from the application server.
    fs::copy_file(*root_ / "media/demo/music.wav", dir_ / "public/demo/music.wav");
    dawn_ = demo_file("dawn.mp4");
  }

  // 64x36 at 30 fps: `frames` of "dawn" (downloaded from the server) over the music, and a title
  // on every other export.
  static nlohmann::json project(int frames, bool title) {
    nlohmann::json doc = nlohmann::json::parse(R"({"project": {"schema_version": 1, "fps": 30,
      "width": 64, "height": 36, "tracks": [
      {"id": "v", "kind": "Video", "clips": [{"id": "dawn", "src_url": "/demo/dawn.mp4",
        "src_in_frame": 0, "src_out_frame": )" + std::to_string(frames) + R"(,
        "timeline_start_frame": 0}], "transitions": []},
      {"id": "music", "kind": "Audio", "clips": [{"id": "bed", "src_url": "/demo/music.wav",
        "src_in_frame": 0, "src_out_frame": )" + std::to_string(frames) + R"(,
        "timeline_start_frame": 0}], "transitions": []}]}})");
    if (title) {
      auto& tracks = doc["project"]["tracks"];
      tracks.insert(tracks.begin() + 1, nlohmann::json::parse(R"({"id": "t", "kind": "Video",
        "clips": [{"id": "title", "src_url": "", "src_in_frame": 0, "src_out_frame": )" +
        std::to_string(frames) + R"(, "timeline_start_frame": 0,
        "text": {"content": "Take", "font_size": 12}}], "transitions": []})"));
    }
    return doc;
  }

  Env env(const FakeAppServer& fake, Env extra = {}) const {
    Env e = worker_env(fake.base(), kToken, "fleet");
    e["PLOVIK_EXIT_ON_STDIN_CLOSE"] = "1";
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // The worker with `args`, or what stands in for it.
  std::unique_ptr<Worker> start(const std::vector<std::string>& args, const Env& env) const {
    if (stand_in_.empty()) return std::make_unique<Worker>(args, env);
    std::vector<std::string> all(stand_in_.begin() + 1, stand_in_.end());
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Worker>(stand_in_.front(), all, env);
  }

  // Holds every history upload of `fake` until the gate lets it go.
  static Gate hold_history_uploads(FakeAppServer& fake) {
    Gate gate;
    fake.http().handle("/api/history-upload",
                       [holder = gate.holder()](const Request&) { return holder.hold(); });
    return gate;
  }

  // SIGTERM, then SIGINT once the export has seen the first but is still ending (its first render
  // post held); what the worker must show for it is checked by the caller.
  void first_signal_decides();

  std::shared_ptr<const std::string> dawn_;
  // A program and its first arguments in the worker's place (the harness's own test).
  std::vector<std::string> stand_in_;
};

// Three workers, nine exports, one worker SIGKILLed when the server sees the first frame of the
// export it renders, and started again. The lease of the killed worker runs out and the export is
// rendered again elsewhere: every export is delivered exactly once (one success, one file, with
// all its frames), nothing is failed, and once the workers have ended (their parent went away)
// nothing is left in the shared temporary folder or as a hidden file in the output folder: what
// the killed one left is taken by whichever worker comes to it first and may settle it.
TEST_F(FleetTest, ThreeWorkersDeliverEveryExportOnceThroughAKill) {
  constexpr int kExports = 9;
  constexpr int kFrames = 15;
  const std::string victim = "e5";
  FakeAppServer fake({.token = kToken, .lease_expiry = 8000ms});
  fake.http().route("/demo/dawn.mp4", {.shared_body = dawn_});

  std::mutex mu;
  std::optional<pid_t> killed;
  for (int i = 1; i <= kExports; ++i) {
    const std::string id = "e" + std::to_string(i);
    ExportRow row{.id = id,
                  .params = {{"filename", "clip " + std::to_string(i)},
                             {"output_dir", (dir_ / "Movies").string()}},
                  .doc = project(kFrames, i % 2 == 0),
                  .doc_in_claim = i % 3 != 0};
    if (id == victim) {
      row.intercept = [&](const Request& r) -> std::optional<Reply> {
        if (r.body.find(R"("stage":"render")") == std::string::npos) return std::nullopt;
        std::lock_guard lock(mu);
        if (killed) return std::nullopt;
        const std::string by = fake.claimed_by(victim);
        const pid_t pid = static_cast<pid_t>(std::stol(by.substr(by.find('#') + 1)));
        ::kill(pid, SIGKILL);
        killed = pid;
        return std::nullopt;
      };
    }
    fake.enqueue(std::move(row));
  }

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 3; ++i) workers.push_back(start({"--watch"}, env(fake)));
  // Every worker's log, and which have ended.
  const auto logs = [&] {
    std::string all;
    for (const auto& w : workers)
      all += "--- worker " + std::to_string(w->pid()) + "\n" + w->log() + "\n";
    return all;
  };
  const auto was_killed = [&] {
    std::lock_guard lock(mu);
    return killed.has_value();
  };
  // Until the kill, or until a worker ends on its own.
  const auto one_ended = [&] {
    return std::ranges::any_of(workers, [](const auto& w) { return w->ended(); });
  };
  ASSERT_TRUE(workers[0]->wait_until([&] { return was_killed() || one_ended(); }, 300s) &&
              was_killed())
      << logs();
  const auto slot =
      std::ranges::find_if(workers, [&](const auto& w) { return w->pid() == *killed; });
  ASSERT_NE(slot, workers.end());
  const auto ended = (*slot)->finish(60s);
  ASSERT_TRUE(ended) << logs();
  EXPECT_EQ(*ended, (common::ExitStatus{common::ExitStatus::Kind::Signaled, SIGKILL}));
  // What it left: its temporary output, its downloads.
  const auto left = everything_in(dir_ / "tmp");
  EXPECT_FALSE(left.empty());
  *slot = start({"--watch"}, env(fake));
  Worker& restarted = **slot;

  const auto all_done = [&] {
    for (int i = 1; i <= kExports; ++i) {
      if (fake.status("e" + std::to_string(i)) != "succeeded") return false;
    }
    return true;
  };
  restarted.wait_until([&] { return all_done() || one_ended(); }, 600s);
  ASSERT_TRUE(all_done()) << logs();

  for (auto& w : workers) w->close_stdin();
  for (auto& w : workers) {
    const auto status = w->finish(120s);
    ASSERT_TRUE(status) << w->log();
    EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 0})) << w->log();
  }

  std::vector<std::string> want;
  for (int i = 1; i <= kExports; ++i) {
    const std::string id = "e" + std::to_string(i);
    SCOPED_TRACE(id);
    EXPECT_EQ(fake.ops(id, "succeed").size(), 1u);
    EXPECT_THAT(fake.ops(id, "fail"), IsEmpty());
    want.push_back("clip " + std::to_string(i) + ".mp4");
  }
  EXPECT_GE(fake.claims(victim), 2);
  std::ranges::sort(want);
  EXPECT_EQ(everything_in(dir_ / "Movies"), want);
  for (const auto& name : want) EXPECT_EQ(frames_of(dir_ / "Movies" / name), "15\n") << name;
  EXPECT_THAT(everything_in(dir_ / "tmp"), IsEmpty());
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// A worker asked to end in the middle of a render (SIGTERM, or its parent going away) stops the
// export as a cancel does: no failure is recorded, nothing is saved, nothing of the export is
// left in the temporary folder; SIGTERM still ends it by that signal, the parent's going away
// with 0.
TEST_F(FleetTest, ASignalOrTheParentGoingAwayCancelsTheRunningExport) {
  const struct {
    const char* name;
    bool sigterm;
    common::ExitStatus want;
  } cases[] = {
      {"SIGTERM", true, {common::ExitStatus::Kind::Signaled, SIGTERM}},
      {"parent gone", false, {common::ExitStatus::Kind::Exited, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> rendering{false};
    FakeAppServer fake({.token = kToken});
    fake.http().route("/demo/dawn.mp4", {.shared_body = dawn_});
    fake.enqueue({.id = "e1",
                  .params = {{"output_dir", (dir_ / "Movies").string()}},
                  // Titled, so every frame is drawn: a render of copied frames alone can end
                  // before its first progress post, or before the signal comes.
                  .doc = project(200, true),
                  .intercept = [&](const Request& r) -> std::optional<Reply> {
                    if (r.body.find(R"("stage":"render")") != std::string::npos) rendering = true;
                    return std::nullopt;
                  }});
    const auto started = start({"--watch"}, env(fake));
    Worker& worker = *started;
    ASSERT_TRUE(worker.wait_until([&] { return rendering.load(); }, 300s)) << worker.log();
    EXPECT_FALSE(everything_in(dir_ / "tmp").empty());
    if (c.sigterm) {
      ::kill(worker.pid(), SIGTERM);
    } else {
      worker.close_stdin();
    }
    const auto status = worker.finish(120s);
    ASSERT_TRUE(status) << worker.log();
    EXPECT_EQ(*status, c.want) << worker.log();
    EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
    EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
    EXPECT_THAT(everything_in(dir_ / "Movies"), IsEmpty());
    EXPECT_THAT(everything_in(dir_ / "tmp"), IsEmpty()) << worker.log();
  }
}

// The worker asked to end right after a save (its parent going away, or SIGTERM between
// exports, after the one export of --export-id, or while an idle exit waits for the finish): the
// row is still finished and the history copy, held until the worker has said that it waits for
// it, still uploaded; then the worker ends as asked and leaves no temporary file.
TEST_F(FleetTest, AWorkerAskedToEndAfterASaveLetsTheHistoryCopyFinish) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* before;  // what the worker says before it is asked to end (none: nothing)
    bool sigterm;
    const char* stopping;  // what the worker says once it has begun to end
    common::ExitStatus want;
  } cases[] = {
      {"parent gone", {"--watch"}, nullptr, false, "parent pipe closed",
       {common::ExitStatus::Kind::Exited, 0}},
      {"SIGTERM", {"--watch"}, nullptr, true, "SIGTERM received",
       {common::ExitStatus::Kind::Signaled, SIGTERM}},
      {"one export", {"--export-id", "e1"}, nullptr, true, "SIGTERM received",
       {common::ExitStatus::Kind::Signaled, SIGTERM}},
      {"idle exit", {"--watch", "--idle-exit", "1"}, "nothing rendered for", true,
       "SIGTERM received", {common::ExitStatus::Kind::Signaled, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake({.token = kToken});
    fake.http().route("/demo/dawn.mp4", {.shared_body = dawn_});
    const Gate uploads = hold_history_uploads(fake);
    fake.enqueue({.id = "e1",
                  .params = {{"output_dir", (dir_ / "Movies").string()}},
                  .doc = project(6, false)});
    const auto started = start(c.args, env(fake));
    Worker& worker = *started;
    ASSERT_TRUE(worker.wait_until([&] { return uploads.come() > 0; }, 300s)) << worker.log();
    if (c.before != nullptr) {
      ASSERT_TRUE(worker.wait_for(c.before, 300s)) << worker.log();
    }
    if (c.sigterm) {
      ::kill(worker.pid(), SIGTERM);
    } else {
      worker.close_stdin();
    }
    // It says it stops, then that it waits for the history copy (before it could end).
    const bool said = worker.wait_for(c.stopping, 300s);
    const bool waits =
        said && worker.says_before_exit("waiting up to 30s for a saved export", 300s);
    uploads.let_go();
    ASSERT_TRUE(said) << worker.log();
    EXPECT_TRUE(waits) << worker.log();
    const auto status = worker.finish(120s);
    ASSERT_TRUE(status) << worker.log();
    EXPECT_EQ(*status, c.want) << worker.log();
    EXPECT_GT(uploads.passed(), 0);
    EXPECT_EQ(fake.status("e1"), "succeeded");
    EXPECT_THAT(worker.err(), HasSubstr("export e1 done → \"history/")) << worker.log();
    EXPECT_EQ(everything_in(dir_ / "Movies"), std::vector<std::string>{"export-e1.mp4"});
    EXPECT_THAT(everything_in(dir_ / "tmp"), IsEmpty());
    fs::remove_all(dir_ / "Movies");
    fs::create_directories(dir_ / "Movies");
  }
}

// How often `text` stands in `all`.
int count_of(const std::string& all, const std::string& text) {
  int n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

// A watch-mode worker asked to end while a saved export's history copy is still uploading claims
// nothing more, not even an export queued while it waits (here, while its claim is held open by
// the server), and ends once: the export queued late is never started, e1 is finished.
TEST_F(FleetTest, AWorkerAskedToEndClaimsNothingMore) {
  FakeAppServer fake({.token = kToken});
  fake.http().route("/demo/dawn.mp4", {.shared_body = dawn_});
  const Gate uploads = hold_history_uploads(fake);
  fake.enqueue({.id = "e1",
                .params = {{"output_dir", (dir_ / "Movies").string()}},
                .doc = project(6, false)});
  const auto started = start({"--watch"}, env(fake));
  Worker& worker = *started;
  ASSERT_TRUE(worker.wait_until([&] { return uploads.come() > 0; }, 300s)) << worker.log();
  // The worker's next claim (after the one that took e1) is held open by the server.
  const auto claims_made = [&] {
    return std::ranges::count_if(fake.http().requests(), [](const Request& r) {
      return r.path() == "/api/exports/worker/claim";
    });
  };
  ASSERT_TRUE(worker.wait_until([&] { return claims_made() >= 2; }, 300s)) << worker.log();

  ::kill(worker.pid(), SIGTERM);
  ASSERT_TRUE(worker.wait_for("SIGTERM received", 300s)) << worker.log();
  fake.enqueue({.id = "e2",
                .params = {{"output_dir", (dir_ / "Movies").string()}},
                .doc = project(6, false)});
  const auto next = worker.wait_for_any({"claiming no more exports", "picked up export e2"}, 300s);
  uploads.let_go();
  const auto status = worker.finish(120s);
  ASSERT_TRUE(status) << worker.log();
  EXPECT_EQ(next, "claiming no more exports") << worker.log();
  EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Signaled, SIGTERM}))
      << worker.log();
  EXPECT_THAT(worker.err(), Not(HasSubstr("picked up export e2")));
  EXPECT_EQ(count_of(worker.err(), "SIGTERM received"), 1) << worker.log();
  EXPECT_THAT(fake.ops("e2"), IsEmpty());
  EXPECT_EQ(fake.status("e1"), "succeeded");
  EXPECT_THAT(worker.err(), HasSubstr("export e1 done → \"history/"));
  EXPECT_EQ(everything_in(dir_ / "Movies"), std::vector<std::string>{"export-e1.mp4"});
  EXPECT_THAT(everything_in(dir_ / "tmp"), IsEmpty());
}

// Whether `sig` waits to be delivered to the process `pid` (its shared pending set).
bool pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      const unsigned long long set = std::stoull(line.substr(7), nullptr, 16);
      if ((set >> (sig - 1)) & 1ULL) return true;
    }
  }
  return false;
}

// SIGTERM, then SIGINT once the export has seen the first but is still ending (its last progress
// post held): the first signal decides the log line and the exit status a supervisor expects.
void FleetTest::first_signal_decides() {
  FakeAppServer fake({.token = kToken});
  fake.http().route("/demo/dawn.mp4", {.shared_body = dawn_});
  const Gate first_render;
  fake.enqueue(
      {.id = "e1",
       .params = {{"output_dir", (dir_ / "Movies").string()}},
       .doc = project(200, true),
       .intercept = [post = first_render.holder()](const Request& r) -> std::optional<Reply> {
         if (r.body.find(R"("stage":"render")") == std::string::npos || post.come() > 0) {
           return std::nullopt;
         }
         return post.hold([] {
           return Reply{.body = R"({"status":"running"})",
                        .headers = {"Content-Type: application/json"}};
         });
       }});
  const auto started = start({"--watch"}, env(fake));
  Worker& worker = *started;
  ASSERT_TRUE(worker.wait_until([&] { return first_render.come() > 0; }, 300s)) << worker.log();
  ::kill(worker.pid(), SIGTERM);
  // The two waits between the signals share one bound, so that the test's bounds add up to less
  // than ctest's and a stuck worker still fails here, with its log.
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds{0},
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  // The export has seen it (its temporary files are gone; its last post is still held) before
  // the second signal is sent.
  worker.wait_until([&] { return everything_in(dir_ / "tmp").empty(); }, left());
  EXPECT_THAT(everything_in(dir_ / "tmp"), IsEmpty()) << worker.log();
  ::kill(worker.pid(), SIGINT);
  worker.wait_until([&] { return !pending(worker.pid(), SIGINT); }, left());
  first_render.let_go();
  const auto status = worker.finish(120s);
  ASSERT_TRUE(status) << worker.log();
  EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Signaled, SIGTERM}))
      << worker.log();
  EXPECT_EQ(count_of(worker.err(), "SIGTERM received"), 1) << worker.log();
  EXPECT_THAT(worker.err(), Not(HasSubstr("SIGINT"))) << worker.log();
  EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  EXPECT_THAT(everything_in(dir_ / "tmp"), IsEmpty());
}

TEST_F(FleetTest, TheFirstSignalDecidesHowTheWorkerEnds) { first_signal_decides(); }

// The harness itself: a worker that ends at once (here a stand-in that says why and exits 1) fails
// the test at its first wait, which ends with the worker rather than at its bound, and the failure
// carries what the worker said and how it ended.
TEST_F(FleetTest, AWorkerThatEndsAtOnceFailsTheTestWithItsLog) {
  stand_in_ = {"sh", "-c", "echo 'framekiln: no GPU for this stand-in' >&2; exit 1", "sh"};
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    first_signal_decides();
  }
  ASSERT_EQ(failures.size(), 1);
  const auto& failure = failures.GetTestPartResult(0);
  EXPECT_TRUE(failure.fatally_failed());
  EXPECT_THAT(failure.message(), HasSubstr("framekiln: no GPU for this stand-in"));
  EXPECT_THAT(failure.message(), HasSubstr("[the worker has ended: exit status 1]"));
  EXPECT_THAT(failure.message(), HasSubstr("[a wait ended with the worker]"));
}

// A test that fails while a reply is held (here by an exception, as a listing of a folder the
// worker empties once threw) still ends: unwinding lets the reply go before the fake goes, and
// no waiter is left on anything the test destroys.
TEST_F(FleetTest, ATestThatFailsWhileAReplyIsHeldStillEnds) {
  // Uploads a history copy to the fake and waits for the answer.
  stand_in_ = {"bash", "-c", R"(h=${APP_BASE_URL#http://}; exec 3<>/dev/tcp/${h%:*}/${h##*:}
printf 'PUT /api/history-upload HTTP/1.1\r\nContent-Length: 0\r\n\r\n' >&3
read -r _ <&3)",
               "bash"};
  const auto failing = [&] {
    FakeAppServer fake({.token = kToken});
    const Gate uploads = hold_history_uploads(fake);
    const auto started = start({}, env(fake));
    ASSERT_TRUE(started->wait_until([&] { return uploads.come() > 0; }, 300s)) << started->log();
    throw std::runtime_error("the test failed while the upload was held");
  };
  EXPECT_THROW(failing(), std::runtime_error);
}

// A second signal while the worker waits for a saved export's row and history copy (here the
// upload is held) ends that wait at once: the film keeps its name, the worker ends by the first
// signal and says what it left.
TEST_F(FleetTest, ASecondSignalEndsTheWaitForTheHistoryCopy) {
  const struct {
    const char* name;
    int second;
  } cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake({.token = kToken});
    fake.http().route("/demo/dawn.mp4", {.shared_body = dawn_});
    const Gate uploads = hold_history_uploads(fake);
    fake.enqueue({.id = "e1",
                  .params = {{"filename", "clip"}, {"output_dir", (dir_ / "Movies").string()}},
                  .doc = project(6, false)});
    const auto started = start({"--watch"}, env(fake));
    Worker& worker = *started;
    ASSERT_TRUE(worker.wait_until([&] { return uploads.come() > 0; }, 300s)) << worker.log();
    ::kill(worker.pid(), SIGTERM);
    ASSERT_TRUE(worker.wait_for("SIGTERM received", 300s)) << worker.log();
    ::kill(worker.pid(), c.second);
    // Ended while the upload is still held: only the second signal could have ended the wait
    // before the grace ran out (which says otherwise).
    const auto status = worker.finish(120s);
    uploads.let_go();
    ASSERT_TRUE(status) << worker.log();
    EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Signaled, SIGTERM}))
        << worker.log();
    EXPECT_THAT(worker.err(), HasSubstr("asked again to stop")) << worker.log();
    EXPECT_THAT(worker.err(), Not(HasSubstr("SIGINT")));
    EXPECT_EQ(fake.status("e1"), "succeeded");
    EXPECT_EQ(everything_in(dir_ / "Movies"), std::vector<std::string>{"clip.mp4"});
    EXPECT_THAT(everything_in(dir_ / "tmp"), IsEmpty());
    fs::remove_all(dir_ / "Movies");
    fs::create_directories(dir_ / "Movies");
  }
}

// Where a worker preloaded with the link-stop library waits after giving a file its name: it says
// so on the fifo "at" and goes on once release() writes to the fifo "go".
class LinkHold {
 public:
  explicit LinkHold(const fs::path& folder) : folder_(folder) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    for (const char* name : {"at", "go"}) {
      if (::mkfifo((folder_ / name).c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    }
    at_.reset(::open((folder_ / "at").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!at_) throw std::runtime_error("open at");
  }
  const fs::path& folder() const { return folder_; }
  // Whether `worker` got there within `limit`, and before it ended (a fifo that never had a
  // writer does not read as ended: this waits for the worker's byte).
  bool wait(Worker& worker, std::chrono::seconds limit) {
    return worker.wait_until(
        [&] {
          pollfd p{.fd = at_.get(), .events = POLLIN, .revents = 0};
          return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
        },
        limit);
  }
  void release() {
    common::UniqueFd go(::open((folder_ / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(go) << std::strerror(errno);
    ASSERT_EQ(::write(go.get(), "1", 1), 1);
  }

 private:
  fs::path folder_;
  common::UniqueFd at_;
};

// The worker's sanitizer options, with a preloaded library allowed before the runtime.
std::string asan_options() {
  const char* given = std::getenv("ASAN_OPTIONS");
  const std::string before = given != nullptr ? given : "";
  return before + (before.empty() ? "" : ":") + "verify_asan_link_order=0";
}

// A worker asked to end at the very moment the saved file takes its name (its own SIGTERM right
// after the link, or its parent going away while it is held there): from then on the file is the
// user's. It stays, whole; the row is finished with its path and the history copy is uploaded
// before the worker ends as it was asked to, and nothing temporary is left.
TEST_F(FleetTest, AWorkerAskedToEndAsTheFileTakesItsNameKeepsItAndFinishesTheRow) {
  const struct {
    const char* name;
    const char* stop;  // what the preloaded link does: "sigterm" or "hold"
    common::ExitStatus want;
  } cases[] = {
      {"SIGTERM", "sigterm", {common::ExitStatus::Kind::Signaled, SIGTERM}},
      {"parent gone", "hold", {common::ExitStatus::Kind::Exited, 0}},
  };
  const fs::path movies = dir_ / "Movies";
  const fs::path saved = movies / "clip.mp4";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake({.token = kToken});
    fake.http().route("/demo/dawn.mp4", {.shared_body = dawn_});
    fake.enqueue({.id = "e1",
                  .params = {{"filename", "clip"}, {"output_dir", movies.string()}},
                  .doc = project(6, false)});
    LinkHold hold(dir_ / "fifos");
    const auto started =
        start({"--watch"}, env(fake, {{"LD_PRELOAD", LINK_STOP_LIB},
                                      {"ASAN_OPTIONS", asan_options()},
                                      {"LINK_STOP_AT", saved.string()},
                                      {"LINK_STOP_DO", c.stop},
                                      {"LINK_STOP_FIFOS", hold.folder().string()}}));
    Worker& worker = *started;
    if (std::string_view(c.stop) == "hold") {
      ASSERT_TRUE(hold.wait(worker, 300s)) << worker.log();
      worker.close_stdin();
      ASSERT_TRUE(worker.wait_for("parent pipe closed", 60s)) << worker.log();
      hold.release();
    }
    const auto status = worker.finish(120s);
    ASSERT_TRUE(status) << worker.log();
    EXPECT_EQ(*status, c.want) << worker.log();
    EXPECT_THAT(worker.err(), HasSubstr("export e1 saved to \"" + saved.string() + "\""));
    EXPECT_EQ(everything_in(movies), std::vector<std::string>{"clip.mp4"}) << worker.log();
    if (fs::exists(saved)) {
      EXPECT_EQ(frames_of(saved), "6\n");
    }
    EXPECT_EQ(fake.status("e1"), "succeeded");
    const auto succeeded = fake.ops("e1", "succeed");
    ASSERT_EQ(succeeded.size(), 1u) << worker.log();
    EXPECT_EQ(succeeded[0].body["output_path"], saved.string());
    std::vector<Request> history;
    for (const auto& r : fake.http().requests()) {
      if (r.path() == "/api/history-upload") history.push_back(r);
    }
    ASSERT_EQ(history.size(), 1u) << worker.log();
    EXPECT_EQ(file_text(history[0].body_file), file_text(saved));
    EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
    EXPECT_THAT(everything_in(dir_ / "tmp"), IsEmpty());
    EXPECT_THAT(fake.problems(), IsEmpty());
    fs::remove_all(movies);
  }
}

// The row stops (409) after the film took its name, while the user has already renamed it and
// saved a file of their own under that name: the worker removes nothing, neither the film nor the
// user's file. (The film's name is held at the link; the progress post that brings the 409 is
// held until then.)
TEST_F(FleetTest, ARowStopAfterTheSaveRemovesNothing) {
  const fs::path movies = dir_ / "Movies";
  const fs::path saved = movies / "clip.mp4";
  FakeAppServer fake({.token = kToken});
  fake.http().route("/demo/dawn.mp4", {.shared_body = dawn_});
  const Gate finalize;
  fake.enqueue({.id = "e1",
                .params = {{"filename", "clip"}, {"output_dir", movies.string()}},
                .doc = project(6, false),
                .intercept = [post = finalize.holder()](const Request& r) -> std::optional<Reply> {
                  if (r.body.find(R"("stage":"finalize")") == std::string::npos ||
                      post.come() > 0) {
                    return std::nullopt;
                  }
                  return post.hold([] {
                    return Reply{.status = 409,
                                 .body = R"({"error":"lease expired"})",
                                 .headers = {"Content-Type: application/json"}};
                  });
                }});
  LinkHold hold(dir_ / "fifos");
  const auto started = start({"--watch"}, env(fake, {{"LD_PRELOAD", LINK_STOP_LIB},
                                                     {"ASAN_OPTIONS", asan_options()},
                                                     {"LINK_STOP_AT", saved.string()},
                                                     {"LINK_STOP_DO", "hold"},
                                                     {"LINK_STOP_FIFOS", hold.folder().string()}}));
  Worker& worker = *started;
  ASSERT_TRUE(hold.wait(worker, 300s)) << worker.log();
  const bool posting = worker.wait_until([&] { return finalize.come() > 0; }, 300s);
  if (!posting) hold.release();
  ASSERT_TRUE(posting) << worker.log();
  // The user renames the film and saves a file of their own under its old name.
  fs::rename(saved, movies / "clip (kept).mp4");
  std::ofstream(saved) << "the user's own";
  hold.release();
  finalize.let_go();
  ASSERT_TRUE(worker.wait_for("export e1: saved as the row stopped — the film stays", 300s))
      << worker.log();
  worker.close_stdin();
  const auto status = worker.finish(120s);
  ASSERT_TRUE(status) << worker.log();
  EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 0})) << worker.log();
  ASSERT_TRUE(fs::exists(saved)) << worker.log();
  EXPECT_EQ(file_text(saved), "the user's own");
  EXPECT_EQ(everything_in(movies), (std::vector<std::string>{"clip (kept).mp4", "clip.mp4"}));
  EXPECT_THAT(worker.err(), Not(HasSubstr("export e1: stopped")));
  EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  EXPECT_THAT(everything_in(dir_ / "tmp"), IsEmpty());
}

// The watchdog ends a worker whose export hangs in its download with 70, and the export's folders
// (its temporary output, its download folder) go first.
TEST_F(FleetTest, TheWatchdogsExitLeavesNoFolders) {
  FakeAppServer fake({.token = kToken});
  fake.http().route("/demo/dawn.mp4", {.stall = 120s, .shared_body = dawn_});
  fake.enqueue({.id = "e1", .params = {{"output_dir", (dir_ / "Movies").string()}},
                .doc = project(6, false)});
  const auto started = start(
      {"--watch", "--idle-exit", "600"},
      env(fake, {{"PLOVIK_JOB_STALL_SECS", "0"}, {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt}}));
  Worker& worker = *started;
  ASSERT_TRUE(worker.wait_for("/demo/dawn.mp4", 300s)) << worker.log();
  EXPECT_FALSE(everything_in(dir_ / "tmp").empty());
  const auto status = worker.finish(120s);
  ASSERT_TRUE(status) << worker.log();
  EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 70})) << worker.log();
  EXPECT_THAT(everything_in(dir_ / "tmp"), IsEmpty());
}

// A worker that starts removes what ended workers left in the temporary folder and the copy
// folder (their owner marks nobody holds), and nothing of a live one's (here: this process's)
// nor any folder without a mark, whatever its name and age: a user's own, or one another user
// renamed so.
TEST_F(FleetTest, AStartRemovesWhatEndedWorkersLeft) {
  FakeAppServer fake({.token = kToken});
  const fs::path tmp = dir_ / "tmp";
  const fs::path copies = dir_ / "Downloads";
  const auto ended = [](const fs::path& folder) {
    fs::create_directories(folder / "inner");
    std::ofstream(folder / common::kOwnerMark) << common::testing::mark_of_this_boot();
    std::ofstream(folder / "inner" / "partial.mp4") << "half";
  };
  for (const char* name : {"dwelmor-out-AbC123", "dwelmor-export-4242-0-XyZ789",
                           ".plovik-export-QwE456"}) {
    ended(tmp / name);
  }
  ended(copies / ".plovik-export-RtY012");
  const auto users = [](const fs::path& folder, const char* file) {
    fs::create_directories((folder / file).parent_path());
    std::ofstream(folder / file) << "the user's";
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(2));
  };
  users(tmp / "dwelmor-export-holiday", "cuts/notes.txt");
  users(copies / ".plovik-export-keep", "film.mov");
  auto live = common::OwnedDir::make(tmp, "dwelmor-out-");
  ASSERT_TRUE(live);
  std::ofstream(live->path() / "rendering.mp4") << "live";
  const auto run = testing::run_program(kProgram, {"--export-id", "gone"},
                                        env(fake, {{"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt},
                                                   {"EXPORT_COPY_DIR", copies.string()}}));
  EXPECT_EQ(run.status.number, 0) << run.err;
  EXPECT_EQ(everything_in(tmp),
            (std::vector<std::string>{"dwelmor-export-holiday", "dwelmor-export-holiday/cuts",
                                      "dwelmor-export-holiday/cuts/notes.txt",
                                      live->path().filename().string(),
                                      (live->path().filename() / common::kOwnerMark).string(),
                                      (live->path().filename() / "rendering.mp4").string()}));
  EXPECT_EQ(everything_in(copies),
            (std::vector<std::string>{".plovik-export-keep", ".plovik-export-keep/film.mov"}));
}

}  // namespace
}  // namespace framekiln
