// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The real `framekiln` program in its queue modes against the fake application server (in this
// process) on the software GPU: a claimed export from claim to delivery, into the user's folder
// and into object storage, where the worker token goes and where it does not, the poll loop's
// waits, the idle exit (after the last history upload), nothing to claim, the parent going
// away, and the watchdog ending a stalled worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "common/process.hpp"
#include "service/service_test_util.hpp"
#include "service/worker_program.hpp"
#include "support/command_output.hpp"
#include "support/program_run.hpp"

namespace framekiln {
namespace {

namespace fs = std::filesystem;
using common::testing::ListenOn;
using common::testing::LoopbackServer;
using fake_app::ExportRow;
using fake_app::FakeAppServer;
using fake_app::Reply;
using fake_app::Request;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Env = testing::WorkerEnv;
using Running = testing::RunningWorker;
using testing::file_text;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kProgram = FRAMEKILN_BIN;
const std::string kToken = "e2e-token";

// The demo's media made once; served by the fake as the application server's site paths, and
// one clip by a second server on 127.0.0.2 (a remote media host).
class ServiceE2eTest : public testing::DemoMediaTest<ServiceE2eTest> {
 public:
  static constexpr const char* kFolder = "framekiln-service-e2e";

 protected:
  void SetUp() override {
    DemoMediaTest::SetUp();
    for (const char* name : {"dawn.mp4", "colony.mp4", "music.wav"}) media_[name] = demo_file(name);
    fake_.http().route("/demo/dawn.mp4", {.shared_body = media_["dawn.mp4"]});
    fake_.http().route("/demo/music.wav", {.shared_body = media_["music.wav"]});
    remote_.route("/colony.mp4", {.shared_body = media_["colony.mp4"]});
  }

  // 64x36, 12 frames: "dawn" from the application server, then "colony" from the remote host,
  // with the music under both.
  nlohmann::json project() const {
    return nlohmann::json::parse(R"({"project": {"schema_version": 1, "fps": 30, "width": 64,
      "height": 36, "tracks": [
      {"id": "v", "kind": "Video", "clips": [
        {"id": "dawn", "src_url": "/demo/dawn.mp4", "src_in_frame": 0, "src_out_frame": 6,
         "timeline_start_frame": 0},
        {"id": "colony", "src_url": ")" + remote_.url("/colony.mp4") + R"(", "src_in_frame": 0,
         "src_out_frame": 6, "timeline_start_frame": 6}], "transitions": []},
      {"id": "music", "kind": "Audio", "clips": [{"id": "bed", "src_url": "/demo/music.wav",
        "src_in_frame": 0, "src_out_frame": 12, "timeline_start_frame": 0}], "transitions": []}]}})");
  }

  Env env(Env extra = {}) const {
    Env e = worker_env(fake_.base(), kToken, "e2e");
    e["SUPABASE_SERVICE_ROLE_KEY"] = "db-key";
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  std::vector<Request> claims() {
    std::vector<Request> out;
    for (const auto& r : fake_.http().requests()) {
      if (r.path() == "/api/exports/worker/claim") out.push_back(r);
    }
    return out;
  }

  std::map<std::string, std::shared_ptr<const std::string>> media_;
  FakeAppServer fake_{{.token = kToken}};
  LoopbackServer remote_{ListenOn{.address = "127.0.0.2"}};
};

// What ffprobe sees of a video file: "width,height,frames".
std::string probed(const fs::path& file) {
  common::Command probe("ffprobe");
  probe.args({"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=nb_read_frames,width,height", "-of", "csv=p=0", file.string()});
  auto [out, status] = testing::command_output(std::move(probe));
  EXPECT_TRUE(status.success());
  return out;
}

// The temporary outputs left in `tmp`.
std::vector<fs::path> outputs_in(const fs::path& tmp) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("dwelmor-")) out.push_back(e.path());
  }
  return out;
}

// One claimed export from the claim to the user's folder: the document fetched once, progress by
// stage with whole percents, the marks, the claim made ahead confirmed by a bare progress before
// delivery, the file saved where it plays, the row succeeded with its path, the history copy
// uploaded to an upload URL on another port (without the token), and nothing temporary left. The
// token goes to the application server only, and never into an ffmpeg child.
TEST_F(ServiceE2eTest, AClaimedExportIsSavedIntoTheUsersFolder) {
  const fs::path env_dump = dir_ / "ffmpeg-env";
  fs::create_directories(env_dump);
  const fs::path wrapper = dir_ / "ffmpeg-wrapper";
  testing::write_ffmpeg_wrapper(wrapper, "env > \"" + env_dump.string() + "/$$\"", {});
  LoopbackServer history;
  history.route("/api/history-upload", {});
  FakeAppServer fake({.token = kToken, .upload_url_base = history.base()});
  fake.http().route("/demo/dawn.mp4", {.shared_body = media_["dawn.mp4"]});
  fake.http().route("/demo/music.wav", {.shared_body = media_["music.wav"]});
  const fs::path movies = dir_ / "Movies";
  fake.enqueue({.id = "e1",
                .params = {{"width", 64}, {"height", 36}, {"filename", "Dawn: the cut"},
                           {"output_dir", movies.string()}},
                .doc = project(),
                .doc_in_claim = false,
                .ahead = true});

  const auto run = testing::run_program(
      kProgram, {"--export-id", "e1"},
      env({{"FFMPEG_BIN", wrapper.string()}, {"APP_BASE_URL", fake.base()}}));
  EXPECT_EQ(run.status.number, 0) << run.err;

  int document_gets = 0;
  for (const auto& r : fake.http().requests()) {
    if (r.method == "GET" && r.path() == "/api/exports/worker/e1") ++document_gets;
    EXPECT_EQ(r.headers.at("x-plovik-worker"), kToken) << r.target;
  }
  EXPECT_EQ(document_gets, 1);

  // Posts with a stage, in order; the one bare post is the confirmation before the save (the
  // save's flush may post progress after it).
  const auto posts = fake.ops("e1", "progress");
  ASSERT_GE(posts.size(), 4u);
  std::vector<std::string> stages;
  int bare = 0;
  for (const auto& post : posts) {
    const auto& body = post.body;
    if (body.dump() == R"({"op":"progress"})") {
      ++bare;
      continue;
    }
    ASSERT_TRUE(body.contains("stage")) << body.dump();
    const double pct = body["progress_pct"];
    EXPECT_EQ(pct, std::round(pct)) << body.dump();
    if (stages.empty() || stages.back() != body["stage"]) stages.push_back(body["stage"]);
  }
  // The sound is mixed on its own thread while the frames render ("finalize" at 0 while waiting
  // for it); "audio" comes only when it is mixed on the export's thread.
  // "save" comes only from the save's flush, after the confirmation.
  EXPECT_THAT(stages,
              ::testing::Each(::testing::AnyOf("fetch", "audio", "render", "finalize", "save")));
  EXPECT_EQ(stages.front(), "fetch");
  EXPECT_THAT(stages, ::testing::Contains("render"));
  EXPECT_THAT(stages, ::testing::Contains("finalize"));
  EXPECT_THAT(stages.back(), ::testing::AnyOf("finalize", "save"));
  EXPECT_EQ(bare, 1);

  for (const char* mark : {"doc_ready", "job_ready", "sources_ready", "first_frame", "frames_done",
                           "file_closed", "claim_confirmed", "delivered", "succeeded",
                           "upload_done"}) {
    EXPECT_THAT(run.err, ::testing::ContainsRegex(std::string("T ") + mark + " \\+[0-9]+ms export e1"));
  }
  const fs::path saved = movies / "Dawn_ the cut.mp4";
  EXPECT_EQ(probed(saved), "64,36,12\n");
  EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  EXPECT_EQ(fake.status("e1"), "succeeded");
  const auto succeeded = fake.ops("e1", "succeed");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].body["output_path"], saved.string());
  EXPECT_EQ(succeeded[0].body["output_key"], "history/p1/1/Dawn_ the cut.mp4");
  EXPECT_THAT(succeeded[0].body["worker_id"].get<std::string>(), ::testing::MatchesRegex("e2e#[0-9]+"));
  // The history copy went to the other port, without the token.
  ASSERT_EQ(history.requests().size(), 1u);
  EXPECT_EQ(history.requests()[0].headers.count("x-plovik-worker"), 0u);
  EXPECT_EQ(file_text(history.requests()[0].body_file), file_text(saved));
  EXPECT_THAT(outputs_in(dir_ / "tmp"), IsEmpty());

  // The remote host got its download, without the token.
  ASSERT_EQ(remote_.requests().size(), 1u);
  EXPECT_EQ(remote_.requests()[0].headers.count("x-plovik-worker"), 0u);
  // Every ffmpeg child ran without the worker's secrets.
  int children = 0;
  for (const auto& e : fs::directory_iterator(env_dump)) {
    ++children;
    const std::string seen = file_text(e.path());
    EXPECT_THAT(seen, Not(HasSubstr("PLOVIK_WORKER_TOKEN")));
    EXPECT_THAT(seen, Not(HasSubstr("SUPABASE_SERVICE_ROLE_KEY")));
    EXPECT_THAT(seen, HasSubstr("TMPDIR="));
  }
  EXPECT_GE(children, 2);
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// A hosted worker (the application server on 127.0.0.2 counts as remote) uploads the export to
// the URL the server signs, without the token, and succeeds with the storage key.
TEST_F(ServiceE2eTest, AHostedWorkerDeliversIntoObjectStorage) {
  FakeAppServer hosted({.token = kToken, .listen = {.address = "127.0.0.2"}, .storage = true});
  hosted.http().route("/demo/dawn.mp4", {.shared_body = media_["dawn.mp4"]});
  hosted.http().route("/demo/music.wav", {.shared_body = media_["music.wav"]});
  hosted.enqueue({.id = "e2",
                  .project_id = "proj-9",
                  .params = {{"filename", "Colony"}, {"output_dir", (dir_ / "Movies").string()}},
                  .doc = project()});
  const auto run = testing::run_program(
      kProgram, {"--export-id", "e2"},
      env({{"APP_BASE_URL", hosted.base()}, {"PLOVIK_CLAIM_PORT", "hosted"}}));
  EXPECT_EQ(run.status.number, 0) << run.err;
  EXPECT_EQ(hosted.status("e2"), "succeeded");
  const auto signs = hosted.ops("e2", "sign");
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(signs[0].body["key"], "projects/proj-9/exports/e2/Colony.mp4");
  const auto succeeded = hosted.ops("e2", "succeed");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].body["output_key"], "projects/proj-9/exports/e2/Colony.mp4");
  EXPECT_TRUE(succeeded[0].body["output_path"].is_null());
  const auto stored = hosted.storage().requests();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].headers.count("x-plovik-worker"), 0u);
  EXPECT_EQ(probed(stored[0].body_file), "64,36,12\n");
  // No folder is used, no history copy is asked for, and the signature stays out of the log.
  EXPECT_FALSE(fs::exists(dir_ / "Movies"));
  for (const auto& r : hosted.http().requests()) EXPECT_NE(r.path(), "/api/upload-url");
  EXPECT_THAT(run.err, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(run.err, HasSubstr("export e2 done → \"projects/proj-9/exports/e2/Colony.mp4\" (\"succeeded\")"));
  EXPECT_THAT(outputs_in(dir_ / "tmp"), IsEmpty());
  EXPECT_THAT(hosted.problems(), IsEmpty());
}

// The idle exit waits for an export's history upload that is still going.
TEST_F(ServiceE2eTest, TheIdleExitWaitsForAHistoryUpload) {
  constexpr auto kSlow = 5s;
  fake_.http().handle("/api/history-upload", [&](const Request&) {
    return Reply{.hold = [&] {
      std::this_thread::sleep_for(kSlow);
      return Reply{};
    }};
  });
  fake_.enqueue({.id = "e1", .params = {{"output_dir", (dir_ / "Movies").string()}}, .doc = project()});
  const auto start = Clock::now();
  const auto run = testing::run_program(kProgram, {"--watch", "--idle-exit", "2"}, env());
  const auto ended = Clock::now();
  EXPECT_EQ(run.status.number, 0) << run.err;
  std::optional<Clock::time_point> uploaded;
  for (const auto& r : fake_.http().requests()) {
    if (r.path() == "/api/history-upload") uploaded = r.at;
  }
  ASSERT_TRUE(uploaded) << run.err;
  EXPECT_GE(ended - *uploaded, kSlow);
  // At least the 2 s asked for; a loaded machine may see the idle time pass later.
  const auto stopping = run.err.find("nothing rendered for ");
  EXPECT_NE(run.err.find("s — stopping", stopping), std::string::npos) << run.err;
  const auto done = run.err.find("export e1 done → ");
  ASSERT_NE(stopping, std::string::npos) << run.err;
  ASSERT_NE(done, std::string::npos) << run.err;
  EXPECT_LT(stopping, done);
  EXPECT_EQ(fake_.status("e1"), "succeeded");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "Movies" / "export-e1.mp4"));
  EXPECT_LT(ended - start, 60s);
}

TEST_F(ServiceE2eTest, NothingToClaimIsASuccess) {
  const auto run = testing::run_program(kProgram, {"--export-id", "gone"}, env());
  EXPECT_EQ(run.status.number, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("framekiln::claimed: export gone: not claimable (taken, canceled, or gone)"));
  ASSERT_EQ(claims().size(), 1u);
  EXPECT_THAT(claims()[0].body,
              ::testing::MatchesRegex(R"(\{"export_id":"gone","port":)" +
                                      std::to_string(fake_.port()) + R"(,"worker_id":"e2e#[0-9]+"\})"));
}

TEST_F(ServiceE2eTest, WatchModeEndsAfterItsIdleTime) {
  const auto run = testing::run_program(kProgram, {"--watch", "--idle-exit", "2"}, env());
  EXPECT_EQ(run.status.number, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("nothing rendered for 2s — stopping"));
  EXPECT_THAT(run.err, HasSubstr("(held claims up to 15s; exiting after 2s idle)"));
  ASSERT_FALSE(claims().empty());
  EXPECT_THAT(claims()[0].body, HasSubstr(R"("wait_ms":2000)"));
}

// The server may hold a claim 15 s; the next poll follows the held answer at once.
TEST_F(ServiceE2eTest, WatchModeLetsTheServerHoldAClaimFifteenSeconds) {
  const auto run = testing::run_program(kProgram, {"--watch", "--idle-exit", "16"}, env());
  EXPECT_EQ(run.status.number, 0) << run.err;
  const auto polls = claims();
  ASSERT_EQ(polls.size(), 2u) << run.err;
  EXPECT_THAT(polls[0].body, HasSubstr(R"("wait_ms":15000)"));
  EXPECT_THAT(polls[1].body, HasSubstr(R"("wait_ms":1000)"));
  EXPECT_GE(polls[1].at - polls[0].at, 15s);
  EXPECT_LT(polls[1].at - polls[0].at, 17s);
}

// An idle answer without a long poll is followed by the next poll 3 s later; a failed poll by one
// 5 s later.
TEST_F(ServiceE2eTest, WatchModePausesAfterAnIdleAnswerAndAfterAFailure) {
  fake_.http().script("/api/exports/worker/claim",
                      {{.body = R"({"export":null})"},
                       {.status = 503, .body = R"({"error":"restarting"})"},
                       {.body = R"({"export":null})"}});
  const auto run = testing::run_program(kProgram, {"--watch", "--idle-exit", "7"}, env());
  EXPECT_EQ(run.status.number, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("poll failed (claim: HTTP 503: restarting)"));
  const auto polls = claims();
  ASSERT_EQ(polls.size(), 3u) << run.err;
  EXPECT_GE(polls[1].at - polls[0].at, 3s);
  EXPECT_LT(polls[1].at - polls[0].at, 5s);
  EXPECT_GE(polls[2].at - polls[1].at, 5s);
  EXPECT_LT(polls[2].at - polls[1].at, 7s);
}

// With the watcher on, the parent going away ends the worker with 0 in the middle of an export.
TEST_F(ServiceE2eTest, ClosedStandardInputEndsTheWorkerMidExport) {
  fake_.enqueue({.id = "e1",
                 .doc = project(),
                 .doc_in_claim = false,
                 .intercept = [](const Request& r) -> std::optional<Reply> {
                   if (r.method != "GET") return std::nullopt;
                   return Reply{.body = "{}", .stall = 60s};
                 }});
  Running worker({"--watch"}, env({{"PLOVIK_EXIT_ON_STDIN_CLOSE", "1"}}));
  ASSERT_TRUE(worker.wait_for("picked up export e1", 60s)) << worker.err();
  worker.close_stdin();
  const auto status = worker.finish(30s);
  ASSERT_TRUE(status) << worker.err();
  EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 0}));
  EXPECT_THAT(worker.err(), HasSubstr("parent pipe closed — shell exited; stopping worker"));
}

// A stalled export (its document never comes) with no stall allowed: the first check fails it
// and ends the worker with 70, even when the server trickles its answer to that failure.
TEST_F(ServiceE2eTest, TheWatchdogEndsAStalledWorkerWithSeventy) {
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickled answer" : "plain answer");
    FakeAppServer fake({.token = kToken});
    fake.enqueue({.id = "e1",
                  .doc = project(),
                  .doc_in_claim = false,
                  .intercept = [trickle](const Request& r) -> std::optional<Reply> {
                    if (r.method == "GET") return Reply{.body = "{}", .stall = 60s};
                    if (trickle && r.body.find(R"("op":"fail")") != std::string::npos) {
                      return Reply{.body = std::string(600, ' '), .chunk = 1, .pause = 1s};
                    }
                    return std::nullopt;
                  }});
    Running worker({"--watch", "--idle-exit", "120"},
                   env({{"APP_BASE_URL", fake.base()}, {"PLOVIK_JOB_STALL_SECS", "0"}}));
    ASSERT_TRUE(worker.wait_for("picked up export e1", 60s)) << worker.err();
    const auto picked = Clock::now();
    const auto status = worker.finish(60s);
    ASSERT_TRUE(status) << worker.err();
    EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 70}));
    // One check period, plus the fail request's deadline when it trickles.
    EXPECT_LT(Clock::now() - picked, trickle ? 40s : 20s);
    EXPECT_THAT(worker.err(),
                ::testing::ContainsRegex("export e1: no progress for [0-9]+s — ending the worker so "
                                         "the pod can stop"));
    std::optional<nlohmann::json> failed;
    for (const auto& r : fake.http().requests()) {
      if (r.body.find(R"("op":"fail")") != std::string::npos) failed = nlohmann::json::parse(r.body);
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["error"],
              "The export server got stuck partway through. Press Retry to render it again.");
    EXPECT_EQ((*failed)["seconds"], 0.0);
  }
}

}  // namespace
}  // namespace framekiln
