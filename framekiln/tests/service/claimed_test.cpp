// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The claimed-export driver in this process, on the software GPU, against the fake application
// server: a stop from the server in the middle of the render, the confirmation of a claim made
// ahead, delivery into a folder, failures recorded with their text, and the export's options
// from its parameters.
#include "framekiln/service/claimed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/children.hpp"
#include "common/testing/threads.hpp"
#include "framekiln/frames/cancel.hpp"
#include "framekiln/service/delivery.hpp"
#include "service/service_test_util.hpp"
#include "support/command_output.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace framekiln::claimed {
namespace {

namespace fs = std::filesystem;
using fake_app::FakeAppServer;
using fake_app::Reply;
using fake_app::Request;
using framekiln::testing::claim_of;
using framekiln::testing::eventually;
using framekiln::testing::LogCapture;
using framekiln::testing::ScopedEnv;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

Timing quick() {
  Timing t;
  t.confirm_first_retry = 10ms;
  t.confirm_second_retry = 20ms;
  return t;
}

// 64x36 at 30 fps: `frames` of the demo's "dawn" clip over its music.
nlohmann::json project(int frames) {
  return nlohmann::json::parse(R"({"project": {"schema_version": 1, "fps": 30, "width": 64,
    "height": 36, "tracks": [
    {"id": "v", "kind": "Video", "clips": [{"id": "dawn", "src_url": "/demo/dawn.mp4",
      "src_in_frame": 0, "src_out_frame": )" + std::to_string(frames) + R"(, "timeline_start_frame": 0}],
     "transitions": []},
    {"id": "music", "kind": "Audio", "clips": [{"id": "bed", "src_url": "/demo/music.wav",
      "src_in_frame": 0, "src_out_frame": )" + std::to_string(frames) + R"(, "timeline_start_frame": 0}],
     "transitions": []}]}})");
}

// The demo's media made once; each test gets an empty temporary folder of its own.
class ClaimedExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::testing::become_subreaper();
    media_ = new fs::path(fs::temp_directory_path() /
                          ("framekiln-claimed-" + std::to_string(::getpid())));
    fs::remove_all(*media_);
    common::Command make("bash");
    make.args({std::string(PLOVIK_SOURCE_DIR) + "/examples/demo/make-media.sh", media_->string(),
               "64x36"});
    auto [_, made] = framekiln::testing::command_output(std::move(make));
    ASSERT_TRUE(made.success()) << made.describe();
  }
  static void TearDownTestSuite() {
    fs::remove_all(*media_);
    delete media_;
  }

  void SetUp() override {
    tmp_ = *media_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(tmp_);
    env_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", tmp_.string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("APP_BASE_URL", fake_.base()));
    // The sources come from the application server, so the export has a fetch stage.
    fs::create_directories(*media_ / "no-public");
    env_.emplace_back(std::make_unique<ScopedEnv>("PLOVIK_PUBLIC_DIR", (*media_ / "no-public").string()));
    serve_media(fake_);
    env_.emplace_back(std::make_unique<ScopedEnv>("PLOVIK_ALLOW_SOFTWARE_GPU", "1"));
    env_.emplace_back(std::make_unique<ScopedEnv>("PLOVIK_DIRECT_STORAGE", std::nullopt));
    env_.emplace_back(std::make_unique<ScopedEnv>("EXPORT_COPY_DIR", std::nullopt));
    env_.emplace_back(std::make_unique<ScopedEnv>("PLOVIK_WORKER_TOKEN", std::nullopt));
  }
  void TearDown() override {
    join_finishers();
    env_.clear();
    fs::remove_all(tmp_);
  }

  static void serve_media(FakeAppServer& fake) {
    for (const char* name : {"dawn.mp4", "music.wav"}) {
      std::ifstream in(*media_ / "demo" / name, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      fake.http().route(std::string("/demo/") + name,
                        {.shared_body = std::make_shared<const std::string>(bytes.str())});
    }
  }

  std::vector<fs::path> temporaries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }

  static fs::path* media_;
  FakeAppServer fake_;
  fs::path tmp_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};
fs::path* ClaimedExportTest::media_ = nullptr;

// The server turns the row to "canceled" at the first progress post of the render, whatever
// came before it: the next tick stops everything quietly, and nothing of the export is left
// behind. The clip is turned, so that no frame can be copied and every one is rendered.
TEST_F(ClaimedExportTest, ARowCanceledMidRenderStopsQuietlyAndLeavesNothing) {
  nlohmann::json doc = project(200);
  doc["project"]["tracks"][0]["clips"][0]["effects"] =
      nlohmann::json::parse(R"([{"type": "transform", "rotation": {"static_value": 10.0}}])");
  const api::Claim claim = claim_of(
      fake_,
      {.id = "e1", .doc = doc, .intercept = [this](const Request& r) -> std::optional<Reply> {
         const auto body = nlohmann::json::parse(r.body, nullptr, false);
         if (body.is_object() && body.value("op", "") == "progress" &&
             body.value("stage", "") == "render") {
           fake_.set_status("e1", "canceled");
         }
         return std::nullopt;
       }});
  const auto threads_before = common::testing::threads().size();
  LogCapture log("framekiln::claimed");
  EXPECT_TRUE(run_claim(claim, PLOVIK_SOURCE_DIR, std::nullopt));

  EXPECT_THAT(fake_.ops("e1", "fail"), IsEmpty());
  const auto progress = fake_.ops("e1", "progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().body.value("stage", ""), "render")
      << "nothing is posted after the cancel";
  EXPECT_EQ(std::ranges::count_if(
                progress, [](const auto& op) { return op.body.value("stage", "") == "render"; }),
            1);
  EXPECT_TRUE(log.contains("info export e1: row is \"canceled\" — stopping"));
  EXPECT_TRUE(log.contains("info export e1: stopped — the row is no longer ours"));
  EXPECT_FALSE(log.contains("file_closed"));
  EXPECT_THAT(temporaries(), IsEmpty());
  EXPECT_TRUE(eventually([] { return common::testing::children().empty(); }));
  EXPECT_TRUE(eventually([&] { return common::testing::threads().size() <= threads_before; }))
      << common::testing::thread_names();
}

// A claim made ahead is confirmed with a bare progress after the render; failed confirmations
// are retried twice; a lost one stops quietly.
TEST_F(ClaimedExportTest, AClaimMadeAheadIsConfirmedBeforeDelivery) {
  const struct {
    const char* name;
    std::vector<Reply> confirmations;  // the answers to the bare progress posts, in turn
    std::string want_fail;             // the failure recorded, "" for none
    std::vector<std::string> want_log;
  } cases[] = {
      {"confirmed", {{.body = R"({"status":"running"})"}}, "", {"T claim_confirmed"}},
      {"retried",
       {{.status = 503, .body = R"({"error":"busy"})"},
        {.status = 503, .body = R"({"error":"busy"})"},
        {.body = R"({"status":"running"})"}},
       "",
       {"warning export e1: confirming the claim failed (progress: HTTP 503: busy), retrying",
        "T claim_confirmed"}},
      {"three failures",
       {{.status = 503, .body = R"({"error":"busy"})"}},
       "progress: HTTP 503: busy",
       {}},
      {"not won", {{.body = R"({"status":"taken"})"}}, "",
       {"info export e1: the claim made ahead was not won (row is \"taken\")",
        "stopped — the row is no longer ours"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake;
    serve_media(fake);
    ScopedEnv url("APP_BASE_URL", fake.base());
    auto answers = std::make_shared<std::pair<std::vector<Reply>, std::size_t>>(c.confirmations, 0);
    const api::Claim claim = claim_of(
        fake, {.id = "e1",
               .doc = project(6),
               .ahead = true,
               .intercept = [answers](const Request& r) -> std::optional<Reply> {
                 if (r.body != R"({"op":"progress"})") return std::nullopt;
                 auto& [list, next] = *answers;
                 return list[std::min(next++, list.size() - 1)];
               }});
    LogCapture log("framekiln::claimed");
    const auto ran = run_claim(claim, PLOVIK_SOURCE_DIR, std::nullopt, quick());
    const auto fails = fake.ops("e1", "fail");
    // Delivered (or not) only after a confirmation.
    EXPECT_EQ(fake.ops("e1", "succeed").size(), log.contains("T claim_confirmed") ? 1u : 0u);
    if (c.want_fail.empty()) {
      EXPECT_TRUE(ran);
      EXPECT_THAT(fails, IsEmpty());
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error(), c.want_fail);
      ASSERT_EQ(fails.size(), 1u);
      EXPECT_EQ(fails[0].body["error"], c.want_fail);
    }
    for (const auto& line : c.want_log) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    EXPECT_TRUE(log.contains("T file_closed"));
    EXPECT_TRUE(eventually(framekiln::testing::reporters_gone));
  }
}

// The rendered file is saved into the export's folder (a hard link beside the temporary folder,
// a copy from another file system), the row is finished by the export-finish thread with the
// saved path, the history copy holds the same bytes, and nothing temporary is left.
TEST_F(ClaimedExportTest, ARenderedExportIsSavedIntoItsFolderAndFinished) {
  struct stat shm {}, here {};
  const bool other_fs = ::stat("/dev/shm", &shm) == 0 && ::stat(tmp_.c_str(), &here) == 0 &&
                        shm.st_dev != here.st_dev;
  for (const bool copy : {false, true}) {
    if (copy && !other_fs) continue;
    SCOPED_TRACE(copy ? "copied from /dev/shm" : "hard link");
    const fs::path temporary = copy ? fs::path("/dev/shm") / tmp_.filename() : tmp_ / "render";
    fs::create_directories(temporary);
    ScopedEnv tmpdir("TMPDIR", temporary.string());
    const std::string id = copy ? "e2" : "e1";
    const fs::path folder = tmp_ / "Movies";
    const api::Claim claim = claim_of(
        fake_, {.id = id,
                .params = {{"filename", "Dawn: take 1"}, {"output_dir", folder.string()}},
                .doc = project(6)});
    LogCapture log("framekiln::claimed");
    ASSERT_TRUE(run_claim(claim, PLOVIK_SOURCE_DIR, std::nullopt));
    join_finishers();

    const fs::path saved = folder / (copy ? "Dawn_ take 1 (2).mp4" : "Dawn_ take 1.mp4");
    ASSERT_TRUE(fs::is_regular_file(saved)) << log.text();
    EXPECT_TRUE(log.contains("export " + id + " saved to \"" + saved.string() + "\""));
    EXPECT_EQ(fake_.status(id), "succeeded");
    const auto succeeded = fake_.ops(id, "succeed");
    ASSERT_EQ(succeeded.size(), 1u);
    EXPECT_EQ(succeeded[0].body["output_path"], saved.string());
    EXPECT_EQ(succeeded[0].body["output_bytes"], fs::file_size(saved));
    std::vector<Request> history;
    for (const auto& r : fake_.http().requests()) {
      if (r.path() == "/api/history-upload") history.push_back(r);
    }
    ASSERT_FALSE(history.empty());
    std::ifstream a(saved, std::ios::binary), b(history.back().body_file, std::ios::binary);
    std::stringstream sa, sb;
    sa << a.rdbuf();
    sb << b.rdbuf();
    EXPECT_EQ(sa.str(), sb.str());
    for (const char* mark : {"T delivered", "T succeeded", "T upload_done"}) {
      EXPECT_TRUE(log.contains(mark)) << mark;
    }
    // (The fake keeps what it was sent beside them.)
    for (const auto& e : fs::directory_iterator(temporary)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("dwelmor-")) << e.path();
    }
    if (copy) fs::remove_all(temporary);
    EXPECT_TRUE(eventually(framekiln::testing::reporters_gone));
  }
  EXPECT_THAT(fake_.problems(), IsEmpty());
}

// The row stops being this worker's while it renders (the server answers 409 or 410: the lease
// went to another worker, or the row is gone): the export stops quietly at once, nothing is saved
// into the user's folder, no success and no failure is reported. Also when the loss shows only
// on the confirmation right before the save.
TEST_F(ClaimedExportTest, ALostLeaseStopsQuietlyAndSavesNothing) {
  const struct {
    const char* name;
    int status;
    bool bare_only;  // refuse only the bare confirmation post, not the progress posts
  } cases[] = {
      {"409 while rendering", 409, false},
      {"410 while rendering", 410, false},
      {"409 at the confirmation before the save", 409, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake;
    serve_media(fake);
    ScopedEnv url("APP_BASE_URL", fake.base());
    const fs::path folder = tmp_ / "Movies";
    const api::Claim claim = claim_of(
        fake, {.id = "e1",
               .params = {{"output_dir", folder.string()}},
               .doc = project(c.bare_only ? 6 : 60),
               .intercept = [&c](const Request& r) -> std::optional<Reply> {
                 if (r.body.find(R"("op":"progress")") == std::string::npos) return std::nullopt;
                 if (c.bare_only && r.body != R"({"op":"progress"})") return std::nullopt;
                 return Reply{.status = c.status, .body = R"({"error":"lease expired"})"};
               }});
    LogCapture log("framekiln::claimed");
    EXPECT_TRUE(run_claim(claim, PLOVIK_SOURCE_DIR, std::nullopt, quick()));
    join_finishers();
    EXPECT_TRUE(log.contains("stopped — the row is no longer ours")) << log.text();
    EXPECT_FALSE(log.contains("heartbeat:")) << log.text();
    EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
    EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
    EXPECT_THAT(temporaries(), IsEmpty());
    // One refused post is enough: the reporter posts nothing after it, and the confirmation is
    // not tried again.
    int refused = 0;
    for (const auto& r : fake.http().requests()) {
      const bool staged = r.body.find(R"("stage")") != std::string::npos;
      if (c.bare_only ? r.body == R"({"op":"progress"})" : staged) ++refused;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(eventually(framekiln::testing::reporters_gone));
    fs::remove_all(folder);
  }
}

// Every claim is confirmed with one bare progress post right before the save into the user's
// folder, and no progress post is still on its way when the row's success is reported: the last
// stage's post is held by the server, and the success arrives only after it was answered.
TEST_F(ClaimedExportTest, TheLeaseIsConfirmedBeforeTheSaveAndNoPostFollowsTheSuccess) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> answered;  // progress answers sent
  const fs::path folder = tmp_ / "Movies";
  const api::Claim claim = claim_of(
      fake_, {.id = "e1",
              .params = {{"output_dir", folder.string()}},
              .doc = project(6),
              .intercept = [&](const Request& r) -> std::optional<Reply> {
                if (r.body.find(R"("op":"progress")") == std::string::npos) return std::nullopt;
                const bool slow = r.body.find(R"("stage":"finalize")") != std::string::npos;
                return Reply{.hold = [&, slow] {
                  if (slow) std::this_thread::sleep_for(1500ms);
                  std::lock_guard lock(mu);
                  answered.push_back(std::chrono::steady_clock::now());
                  return Reply{.body = R"({"status":"running"})"};
                }};
              }});
  LogCapture log("framekiln::claimed");
  ASSERT_TRUE(run_claim(claim, PLOVIK_SOURCE_DIR, std::nullopt));
  join_finishers();
  EXPECT_TRUE(log.contains("T claim_confirmed")) << log.text();
  EXPECT_TRUE(fs::is_regular_file(folder / "export-e1.mp4"));

  std::optional<Request> succeed;
  std::optional<Request> confirmation;
  for (const auto& r : fake_.http().requests()) {
    if (r.body == R"({"op":"progress"})") confirmation = r;
    if (r.body.find(R"("op":"succeed")") != std::string::npos) succeed = r;
  }
  ASSERT_TRUE(confirmation);
  ASSERT_TRUE(succeed);
  EXPECT_LT(confirmation->at, succeed->at);
  std::lock_guard lock(mu);
  ASSERT_FALSE(answered.empty());
  for (const auto& at : answered) EXPECT_LT(at, succeed->at);
  EXPECT_TRUE(eventually(framekiln::testing::reporters_gone));
}

// Failures before the render are recorded with their own text.
TEST_F(ClaimedExportTest, FailuresAreRecordedWithTheirText) {
  const struct {
    const char* name;
    fake_app::ExportRow row;
    std::string want;
  } cases[] = {
      {"no document", {.id = "e1", .doc = nullptr, .doc_in_claim = false},
       "timeline: project has no document"},
      {"unknown codec",
       {.id = "e2", .params = {{"codec", "vp9"}}, .doc = project(6)},
       "unknown codec vp9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const api::Claim claim = claim_of(fake_, c.row);
    LogCapture log("framekiln::claimed");
    const auto ran = run_claim(claim, PLOVIK_SOURCE_DIR, std::nullopt);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), c.want);
    const auto fails = fake_.ops(c.row.id, "fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].body["error"], c.want);
    EXPECT_EQ(fake_.status(c.row.id), "failed");
    EXPECT_TRUE(eventually(framekiln::testing::reporters_gone));
  }
  EXPECT_THAT(fake_.problems(), IsEmpty());
}

TEST(ClaimedOptions, ParamsBecomeTheExportsOptions) {
  const auto options = [](const char* json) { return options_from_params(nlohmann::json::parse(json)); };
  Args a = options(R"({"width":1920,"height":"1080","fps":29.97,"bitrate":"8M","codec":"hevc",
                       "container":"mov","prores_profile":3,"in_frame":5,"out_frame":50,
                       "normalize_lufs":-14,"poster_frame":7})");
  EXPECT_EQ(a.width, 1920u);
  EXPECT_EQ(a.height, std::nullopt);
  EXPECT_EQ(a.fps, 29.97);
  EXPECT_EQ(a.bitrate, "8M");
  EXPECT_EQ(a.codec, "hevc");
  EXPECT_EQ(a.container, "mov");
  EXPECT_EQ(a.prores_profile, "3");
  EXPECT_EQ(a.in_frame, 5u);
  EXPECT_EQ(a.out_frame, 50u);
  EXPECT_EQ(a.normalize_lufs, -14.0);
  EXPECT_EQ(a.poster_frame, 7u);

  Args b = options(R"({"width":4294967297,"height":-2,"prores_profile":"3","fps":"30",
                       "in_frame":1.5,"codec":7})");
  EXPECT_EQ(b.width, 1u);  // the low 32 bits
  EXPECT_EQ(b.height, std::nullopt);
  EXPECT_EQ(b.prores_profile, std::nullopt);
  EXPECT_EQ(b.fps, std::nullopt);
  EXPECT_EQ(b.in_frame, std::nullopt);
  EXPECT_EQ(b.codec, std::nullopt);

  Args none = options("null");
  EXPECT_EQ(none.width, std::nullopt);
}

TEST(ClaimedWorkerId, IsTheHostAndTheProcess) {
  const std::string pid = std::to_string(::getpid());
  const struct {
    std::optional<std::string> host;
    std::string want;
  } cases[] = {{"render-7", "render-7#" + pid}, {std::nullopt, "worker#" + pid},
               {"bad\xFF", "worker#" + pid}, {"", "#" + pid}};
  for (const auto& c : cases) {
    ScopedEnv host("HOSTNAME", c.host);
    EXPECT_EQ(worker_id(), c.want);
  }
}

TEST(ClaimedCancel, IsTheOneStopText) { EXPECT_EQ(canceled(), kCanceledByUser); }

}  // namespace
}  // namespace framekiln::claimed
