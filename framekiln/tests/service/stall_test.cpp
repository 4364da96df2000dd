// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A claimed export that stops moving, through the real `framekiln` program in watch mode against
// the fake application server in this process: an encoder that stops reading (an `ffmpeg` first
// in PATH that reads a little, says so on a pipe the test reads, then hangs) lets the export's
// heartbeats stop, so that its lease can lapse, while a cancel or a signal still ends it; and an
// upload whose server has gone silent still hears a signal or a cancel.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/testing/bindfs_view.hpp"
#include "service/held_replies.hpp"
#include "service/service_test_util.hpp"
#include "service/worker_program.hpp"

namespace framekiln {
namespace {

namespace fs = std::filesystem;
using fake_app::FakeAppServer;
using fake_app::Reply;
using fake_app::Request;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Env = testing::WorkerEnv;
using Worker = testing::RunningWorker;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken = "stall-token";
const common::ExitStatus kBySigterm{common::ExitStatus::Kind::Signaled, SIGTERM};

// A title over `frames` frames at `width`x`height` (no media to fetch).
nlohmann::json titled(int frames, int width, int height) {
  return nlohmann::json::parse(R"({"project": {"schema_version": 1, "fps": 30, "width": )" +
                               std::to_string(width) + R"(, "height": )" + std::to_string(height) +
                               R"(, "tracks": [{"id": "t", "kind": "Video", "clips": [
      {"id": "title", "src_url": "", "src_in_frame": 0, "src_out_frame": )" +
                               std::to_string(frames) + R"(, "timeline_start_frame": 0,
       "text": {"content": "Plovik", "font_size": 22}}], "transitions": []}]}})");
}

using testing::real_ffmpeg;

class StallTest : public testing::DemoMediaTest<StallTest> {
 public:
  static constexpr const char* kFolder = "framekiln-stall";

 protected:
  void SetUp() override {
    DemoMediaTest::SetUp();
    for (const char* sub : {"bin", "cache", "home", "Movies"}) fs::create_directories(dir_ / sub);
    // Held open both ways by the test: the wrappers never block in their open, and a read
    // waits for a line.
    const fs::path fifo = dir_ / "stalls";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    stalls_ = common::UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    stalls_write_ = common::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  }

  // The encoder (the call with "+faststart") reads 300 KB of frames, reports, then hangs
  // without reading any more.
  void stall_encoder() { hang_ffmpeg("*+faststart*", "head -c 300000 > /dev/null; "); }

  // The `ffmpeg` first in PATH: the calls matching `pattern` (a shell pattern of the arguments)
  // run `first`, report on the pipe and hang; every other call is the real ffmpeg.
  void hang_ffmpeg(const std::string& pattern, const std::string& first = "") {
    wrap_ffmpeg(pattern,
                first + "echo hung >> '" + (dir_ / "stalls").string() + "'; exec sleep 3600");
  }

  // The `ffmpeg` first in PATH: the calls matching `pattern` run `body` (a shell command list);
  // the poster's remux ("attached_pic"), unless named, and every other call is the real ffmpeg.
  void wrap_ffmpeg(const std::string& pattern, const std::string& body) {
    std::vector<testing::WrapperArm> arms;
    if (pattern.find("attached_pic") == std::string::npos) arms.push_back({"*attached_pic*", ""});
    arms.push_back({pattern, body});
    testing::write_ffmpeg_wrapper(dir_ / "bin" / "ffmpeg", "", arms);
  }

  // Says on the pipe that the call got there.
  std::string report(const std::string& word) const {
    return "echo " + word + " >> '" + (dir_ / "stalls").string() + "'; ";
  }

  // Whether a hanging call reported within `limit`.
  bool ffmpeg_hung(std::chrono::seconds limit) {
    pollfd p{.fd = stalls_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(limit / 1ms)) != 1) return false;
    char line[64];
    return ::read(stalls_.get(), line, sizeof line) > 0;
  }

  Env env(const FakeAppServer& fake, Env extra = {}) const {
    Env e = worker_env(fake.base(), kToken, "stall");
    testing::use_ffmpeg_wrapper(e, dir_ / "bin", dir_ / "cache", dir_ / "home",
                                fs::exists(dir_ / "bin" / "ffmpeg"));
    e["PLOVIK_TEST_TICK_FRESH_MS"] = std::nullopt;
    e["PLOVIK_TEST_LEASE_MS"] = std::nullopt;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // An export whose frames (640x360, each larger than what the encoder reads) stop short of the
  // end, and the encoder that stops reading them.
  fake_app::ExportRow stalling_export() {
    stall_encoder();
    return {.id = "e1",
            .params = {{"output_dir", (dir_ / "Movies").string()}},
            .doc = titled(60, 640, 360)};
  }

  // The size in bytes of one raw frame of the encoder's input, from its arguments, in $frame.
  static std::string frame_size() {
    return "prev=; fmt=; size=; for a in \"$@\"; do [ \"$prev\" = -s ] && size=$a; "
           "[ \"$prev\" = -pix_fmt ] && [ -z \"$fmt\" ] && fmt=$a; prev=$a; done; "
           "w=${size%x*}; h=${size#*x}; "
           "if [ \"$fmt\" = nv12 ]; then frame=$((w * h * 3 / 2)); else frame=$((w * h * 4)); fi; ";
  }

  // An encoder that takes every frame into $raw, then runs `finish` (a shell command list that
  // writes to $log for longer than the lease and then encodes $raw): the export is saved with
  // one claim and no lapse, against a server whose lease expires after 60 s.
  void expect_a_slow_finish_saved(const std::string& finish) {
    FakeAppServer fake({.token = kToken, .lease_expiry = 60s});
    wrap_ffmpeg("*rawvideo*+faststart*", "raw='" + (dir_ / "raw").string() + "'; log='" +
                                             (dir_ / "work.log").string() + "'; cat > \"$raw\"; " +
                                             report("finishing") + finish);
    fake.enqueue({.id = "e1",
                  .params = {{"output_dir", (dir_ / "Movies").string()}},
                  .doc = titled(6, 64, 36)});
    // The bounds of a test add up within its 900 s; each only fails the test.
    Worker worker({"--watch"}, env(fake));
    ASSERT_TRUE(ffmpeg_hung(240s)) << worker.log();
    const bool ended = worker.wait_until(
        [&] {
          return fake.status("e1") == "succeeded" ||
                 worker.err().find("the lease has lapsed") != std::string::npos;
        },
        540s);
    EXPECT_TRUE(ended) << worker.log();
    EXPECT_EQ(fake.status("e1"), "succeeded") << worker.log();
    EXPECT_THAT(worker.err(), Not(HasSubstr("the lease has lapsed")));
    EXPECT_EQ(fake.claims("e1"), 1);
    ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    ASSERT_TRUE(worker.finish(60s)) << worker.log();
  }

  common::UniqueFd stalls_, stalls_write_;
};

// Writes to the disk under `file`'s folder, each write flushed, for its lifetime: another
// program busy on the worker's disk.
class DiskWriter {
 public:
  explicit DiskWriter(const fs::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_) throw std::runtime_error("open " + file.string());
    thread_ = std::thread([this] {
      const std::string block(std::size_t{256} << 10, 'w');
      while (!done_.load()) {
        if (::pwrite(fd_.get(), block.data(), block.size(), 0) < 0 || ::fdatasync(fd_.get()) != 0) {
          return;
        }
      }
    });
  }
  ~DiskWriter() {
    done_.store(true);
    thread_.join();
  }
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

 private:
  common::UniqueFd fd_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Makes the file that lets the worker's held flush go on, at the latest when it goes.
class Release {
 public:
  explicit Release(fs::path file) : file_(std::move(file)) {}
  ~Release() { now(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  void now() const { std::ofstream(file_).put('\n'); }

 private:
  fs::path file_;
};

// The encoder calls: its raw frames come on standard input; the poster's remux is left out by
// wrap_ffmpeg.
constexpr const char* kEncoder = "*rawvideo*+faststart*";
const common::ExitStatus kByWatchdog{common::ExitStatus::Kind::Exited, 70};

// The frame writer keeps asking whether to go on while the encoder takes nothing; those questions
// are no progress. The heartbeats stop once the last real tick is stale (shortened here to 10 s),
// the server lets the lease lapse and queues the row again; SIGTERM still ends the worker.
TEST_F(StallTest, AStalledEncodersHeartbeatsStopAndItsLeaseLapses) {
  FakeAppServer fake({.token = kToken, .lease_expiry = 30s});
  fake.enqueue(stalling_export());
  Worker worker({"--watch"}, env(fake, {{"PLOVIK_TEST_TICK_FRESH_MS", "10000"}}));
  ASSERT_TRUE(ffmpeg_hung(300s)) << worker.err();
  const auto stalled = Clock::now();
  // Generous: it only fails the test (the heartbeats went on for good before).
  EXPECT_TRUE(fake.wait_for_status("e1", "queued", 180s)) << "the stalled export kept its lease\n"
                                                          << worker.err();
  std::size_t after = 0;
  for (const auto& op : fake.ops("e1", "progress")) after += op.at >= stalled ? 1 : 0;
  // The heartbeats while the last tick was fresh, at 5 s: two, and one more for a late tick.
  EXPECT_LE(after, 3u);

  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  const auto status = worker.finish(120s);
  ASSERT_TRUE(status) << worker.err();
  EXPECT_EQ(*status, kBySigterm) << worker.err();
  EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// Once a stalled export has posted nothing for its lease (shortened here to 20 s; the server's is
// 15 s) the row is no longer the worker's: without a job watchdog (the desktop's watch mode) it
// lets the export go and claims again. The encoder stalls only the first time; the user
// cancels the re-queued row and queues another, which the worker renders.
TEST_F(StallTest, AfterTheLeaseLapsesTheWorkerLetsGo) {
  FakeAppServer fake({.token = kToken, .lease_expiry = 15s});
  hang_ffmpeg("*+faststart*", "if mkdir '" + (dir_ / "once").string() +
                                  "' 2>/dev/null; then head -c 300000 > /dev/null; else exec '" +
                                  real_ffmpeg() + "' \"$@\"; fi; ");
  fake.enqueue({.id = "e1",
                .params = {{"output_dir", (dir_ / "Movies").string()}},
                .doc = titled(60, 640, 360)});
  Worker worker({"--watch"}, env(fake, {{"PLOVIK_TEST_TICK_FRESH_MS", "5000"},
                                        {"PLOVIK_TEST_LEASE_MS", "20000"}}));
  ASSERT_TRUE(ffmpeg_hung(300s)) << worker.err();
  ASSERT_TRUE(fake.wait_for_status("e1", "queued", 120s)) << worker.err();
  fake.set_status("e1", "canceled");
  fake.enqueue({.id = "e2",
                .params = {{"output_dir", (dir_ / "Movies").string()}},
                .doc = titled(6, 64, 36)});
  EXPECT_TRUE(fake.wait_for_status("e2", "succeeded", 300s))
      << "the worker still holds the lapsed export\n"
      << worker.err();
  EXPECT_THAT(worker.err(), HasSubstr("export e1: the lease lapsed after nothing moved for "));
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  ASSERT_TRUE(worker.finish(120s)) << worker.err();
  EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
}

// While the last real tick is fresh the heartbeats go on, and the user's cancel, heard on one of
// them, ends the export whose encoder stalled; the worker goes on to claim again.
TEST_F(StallTest, ACancelStillEndsAnExportWhoseEncoderStalled) {
  FakeAppServer fake({.token = kToken});
  fake.enqueue(stalling_export());
  Worker worker({"--watch"}, env(fake));
  ASSERT_TRUE(ffmpeg_hung(300s)) << worker.err();
  fake.set_status("e1", "canceled");
  EXPECT_TRUE(worker.wait_for("export e1: stopped — the row is no longer ours", 120s))
      << worker.err();
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  const auto status = worker.finish(120s);
  ASSERT_TRUE(status) << worker.err();
  EXPECT_EQ(*status, kBySigterm) << worker.err();
  EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// An upload of the export itself whose server has gone silent (the whole body sent, no answer):
// SIGTERM, or the user's cancel heard on a heartbeat, ends it without waiting for the server or
// the transfer's stall limit. Both ways the export delivers the film itself: into object storage
// through a signed URL (hosted), or as the history copy when no folder takes the file.
TEST_F(StallTest, AStopOrACancelEndsAStalledUpload) {
  const struct {
    const char* name;
    bool hosted;
    bool sigterm;  // else a cancel
  } cases[] = {
      {"storage, SIGTERM", true, true},
      {"storage, cancel", true, false},
      {"history as delivery, SIGTERM", false, true},
      {"history as delivery, cancel", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake({.token = kToken,
                        .listen = {.address = c.hosted ? "127.0.0.2" : "127.0.0.1"},
                        .storage = c.hosted});
    // Short: delivered soon after the claim.
    fake.enqueue(
        {.id = "e1",
         .params = {{"output_dir", c.hosted ? (dir_ / "Movies").string() : "/dev/null/out"}},
         .doc = titled(6, 64, 36)});
    // Shared with the server's thread, which may still be waking from its hold when the fake
    // goes.
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      bool held = false, released = false;
    };
    const auto gate = std::make_shared<Gate>();
    const auto hold = [gate](const Request&) {
      return Reply{.hold = [gate] {
        std::unique_lock lock(gate->mu);
        gate->held = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->released; });
        return Reply{};
      }};
    };
    if (c.hosted) {
      fake.storage().handle("/storage/e1", hold);
    } else {
      fake.http().handle("/api/history-upload", hold);
    }
    const auto release = [&] {
      std::lock_guard lock(gate->mu);
      gate->released = true;
      gate->cv.notify_all();
    };
    Env extra{{"PLOVIK_DIRECT_STORAGE", c.hosted ? "1" : "0"}};
    if (c.hosted) extra["PLOVIK_CLAIM_PORT"] = "hosted";
    Worker worker({"--watch"}, env(fake, extra));
    {
      std::unique_lock lock(gate->mu);
      const bool stalled = gate->cv.wait_for(lock, 300s, [&] { return gate->held; });
      if (!stalled) gate->released = true;
      gate->cv.notify_all();
      ASSERT_TRUE(stalled) << worker.err();
    }
    if (c.sigterm) {
      ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    } else {
      fake.set_status("e1", "canceled");
    }
    // Well under the transfer's 90 s stall limit: before, only that limit ended the upload.
    const bool ended = c.sigterm
                           ? worker.finish(60s).has_value()
                           : worker.wait_for("export e1: stopped — the row is no longer ours", 60s);
    release();
    ASSERT_TRUE(ended) << "the stalled upload did not hear the stop\n" << worker.err();
    if (!c.sigterm) {
      ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
      ASSERT_TRUE(worker.finish(120s)) << worker.err();
    }
    EXPECT_THAT(worker.err(),
                HasSubstr(c.sigterm ? "export e1: stopped — the worker is ending"
                                    : "export e1: stopped — the row is no longer ours"));
    EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
    EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
    EXPECT_THAT(fake.problems(), IsEmpty());
  }
}

// SIGTERM while a check of ffmpeg (`ffmpeg -version`, the aac_at check or the video encoders'
// probes, hung here) holds the export is heard by the check itself: it says it was cut short,
// no check gives a verdict, the export stops and the worker ends by the signal.
TEST_F(StallTest, ASignalReachesAHungCheckOfFfmpeg) {
  const struct {
    const char* pattern;  // of the hung call's arguments
    const char* cut;      // what the check says
  } cases[] = {
      {"*-version*", "-version was cut short — the worker is ending"},
      {"*aac_at*", "-c:a aac_at -b:a 192k -f null - was cut short — the worker is ending"},
      {"*rawvideo*", "video encoder check for 64x36 cut short — the worker is ending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    hang_ffmpeg(c.pattern);
    FakeAppServer fake({.token = kToken});
    fake.enqueue({.id = "e1",
                  .params = {{"output_dir", (dir_ / "Movies").string()}},
                  .doc = titled(6, 64, 36)});
    // Answers of an earlier case are not kept for this one: each check runs. Only the search
    // for ffmpeg runs -version; the other checks run the wrapper by name.
    const fs::path cache = dir_ / "cache" / c.pattern;
    fs::create_directories(cache);
    Env extra{{"XDG_CACHE_HOME", cache.string()}};
    if (std::string_view(c.pattern) == "*-version*") extra["FFMPEG_BIN"] = std::nullopt;
    Worker worker({"--watch"}, env(fake, extra));
    ASSERT_TRUE(ffmpeg_hung(300s)) << worker.err();
    // The export is on its way to the encoder, which waits for the check.
    ASSERT_TRUE(worker.wait_for("T sources_ready", 300s)) << worker.err();
    ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    const auto status = worker.finish(120s);
    ASSERT_TRUE(status) << worker.err();
    EXPECT_EQ(*status, kBySigterm) << worker.err();
    EXPECT_THAT(worker.err(), HasSubstr(c.cut));
    EXPECT_THAT(worker.err(), HasSubstr("export e1: stopped — the worker is ending"));
    EXPECT_THAT(worker.err(), Not(HasSubstr("not available")));
    EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  }
}

// SIGTERM while an upload waits before its next attempt (object storage answered 500 four times:
// the wait is 16 s) ends the worker at once, without another attempt.
TEST_F(StallTest, ASignalEndsTheWaitBeforeAnUploadsNextAttempt) {
  FakeAppServer fake({.token = kToken, .listen = {.address = "127.0.0.2"}, .storage = true});
  fake.enqueue({.id = "e1",
                .params = {{"output_dir", (dir_ / "Movies").string()}},
                .doc = titled(6, 64, 36)});
  fake.storage().handle("/storage/e1",
                        [](const Request&) { return Reply{.status = 500, .body = "down"}; });
  Worker worker({"--watch"},
                env(fake, {{"PLOVIK_DIRECT_STORAGE", "1"}, {"PLOVIK_CLAIM_PORT", "hosted"}}));
  ASSERT_TRUE(worker.wait_for("upload attempt 4 failed", 300s)) << worker.log();
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  // Well under the wait: before, the worker slept it out.
  const auto status = worker.finish(10s);
  ASSERT_TRUE(status) << "the wait before the next attempt did not hear the stop\n" << worker.log();
  EXPECT_EQ(*status, kBySigterm) << worker.log();
  EXPECT_THAT(worker.err(), HasSubstr("export e1: stopped — the worker is ending"));
  EXPECT_THAT(worker.err(), Not(HasSubstr("upload attempt 5")));
  EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
}

// SIGTERM while a request of the worker waits for a server that has gone silent (its reply
// held) ends the worker without waiting for the answer or the request's deadline (60 s), in
// every queue mode: a heartbeat post, the document fetch, the claim's confirmation, the storage
// URL's signature, the success report, the failure report, and the claim itself.
TEST_F(StallTest, ASignalReachesARequestWhoseServerWentSilent) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool hosted;
    const char* op;      // the operation held ("GET": the document; "claim": the claim)
    const char* ffmpeg;  // the encoder: "stall" (stops reading), "fail", or "" (the real one)
    const char* said;    // what the worker says of the export as it ends; "" for none
  } cases[] = {
      {"a heartbeat",
       {"--watch"},
       false,
       "progress",
       "stall",
       "export e1: stopped — the worker is ending"},
      {"the document",
       {"--export-id", "e1"},
       false,
       "GET",
       "",
       "export e1: stopped — the worker is ending"},
      {"the confirmation",
       {"--watch", "--idle-exit", "300"},
       false,
       "confirm",
       "",
       "export e1: stopped — the worker is ending"},
      {"the signature",
       {"--watch", "--idle-exit", "300"},
       true,
       "sign",
       "",
       "export e1: stopped — the worker is ending"},
      {"the success report",
       {"--export-id", "e1"},
       true,
       "succeed",
       "",
       "export e1: stopped — the worker is ending"},
      {"the failure report",
       {"--watch"},
       false,
       "fail",
       "fail",
       "export e1: its failure is not recorded — the worker is ending"},
      {"the claim, watching", {"--watch", "--idle-exit", "300"}, false, "claim", "", ""},
      {"the claim of one export", {"--export-id", "e1"}, false, "claim", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "bin" / "ffmpeg");
    if (std::string_view(c.ffmpeg) == "stall") stall_encoder();
    if (std::string_view(c.ffmpeg) == "fail") {
      wrap_ffmpeg("*+faststart*", "echo 'Conversion failed!' >&2; exit 1");
    }
    FakeAppServer fake({.token = kToken,
                        .listen = {.address = c.hosted ? "127.0.0.2" : "127.0.0.1"},
                        .storage = c.hosted});
    const testing::Gate gate;
    const std::string op = c.op;
    const auto held = [op](const Request& r) {
      if (op == "GET") return r.method == "GET";
      if (op == "confirm") return r.body == R"({"op":"progress"})";
      return r.body.find(R"("op":")" + op + R"(")") != std::string::npos &&
             (op != "progress" || r.body.find(R"("stage")") != std::string::npos);
    };
    fake.enqueue(
        {.id = "e1",
         .params = {{"output_dir", (dir_ / "Movies").string()}},
         .doc = titled(std::string_view(c.ffmpeg) == "stall" ? 60 : 6,
                       std::string_view(c.ffmpeg) == "stall" ? 640 : 64,
                       std::string_view(c.ffmpeg) == "stall" ? 360 : 36),
         .doc_in_claim = op != "GET",
         .intercept = [held, holder = gate.holder()](const Request& r) -> std::optional<Reply> {
           if (!held(r)) return std::nullopt;
           return holder.hold();
         }});
    if (op == "claim") {
      fake.http().handle("/api/exports/worker/claim",
                         [holder = gate.holder()](const Request&) { return holder.hold(); });
    }
    Env extra;
    if (c.hosted) {
      extra["PLOVIK_DIRECT_STORAGE"] = "1";
      extra["PLOVIK_CLAIM_PORT"] = "hosted";
    }
    Worker worker(c.args, env(fake, extra));
    ASSERT_TRUE(worker.wait_until([&] { return gate.come() > 0; }, 300s)) << worker.log();
    // A heartbeat held while the encoder still takes frames could be answered by the export's
    // own end; held once it stopped reading, only the stop can end it.
    if (std::string_view(c.ffmpeg) == "stall") {
      ASSERT_TRUE(ffmpeg_hung(300s)) << worker.log();
    }
    ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    // Generous; before, a held request ended only at its deadline (and some were tried again).
    const auto status = worker.finish(120s);
    if (!status) {
      ADD_FAILURE() << "the held request did not hear the stop\n" << worker.log();
      continue;
    }
    EXPECT_EQ(*status, kBySigterm) << worker.log();
    EXPECT_THAT(worker.err(), Not(HasSubstr("no complete answer within")));
    if (*c.said != '\0') {
      EXPECT_THAT(worker.err(), HasSubstr(c.said));
    }
    EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
    EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  }
}

// An encoder that takes one frame every 5 s (a heavy codec on a busy machine) is slow, not
// stalled: every frame it takes is progress, so at the default timings and against a server
// whose lease expires after 60 s the export keeps its lease for the two minutes and more it takes,
// and is saved once.
TEST_F(StallTest, AnEncoderTakingAFrameEveryFiveSecondsKeepsItsLease) {
  FakeAppServer fake({.token = kToken, .lease_expiry = 60s});
  const std::string part = (dir_ / "part").string();
  wrap_ffmpeg(kEncoder, frame_size() + report("slow") +
                            "while :; do dd bs=$frame count=1 iflag=fullblock status=none of='" +
                            part + "'; [ -s '" + part + "' ] || break; cat '" + part +
                            "'; sleep 5; done | '" + real_ffmpeg() + "' \"$@\"; exit $?");
  // Frames far larger than a pipe holds, so that the worker's writer waits on each one; past 120
  // s (60 s of heartbeats after the last tick, then 60 s more) before the last frame.
  fake.enqueue({.id = "e1",
                .params = {{"output_dir", (dir_ / "Movies").string()}},
                .doc = titled(28, 640, 360)});
  // The bounds of a test add up within its 900 s; each only fails the test.
  Worker worker({"--watch"}, env(fake));
  ASSERT_TRUE(ffmpeg_hung(240s)) << worker.log();
  const bool ended = worker.wait_until(
      [&] {
        return fake.status("e1") == "succeeded" ||
               worker.err().find("the lease has lapsed") != std::string::npos;
      },
      540s);
  EXPECT_TRUE(ended) << worker.log();
  EXPECT_EQ(fake.status("e1"), "succeeded") << worker.log();
  EXPECT_THAT(worker.err(), Not(HasSubstr("the lease has lapsed")));
  EXPECT_EQ(fake.claims("e1"), 1);
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  ASSERT_TRUE(worker.finish(60s)) << worker.log();
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// An encoder that takes every frame and then neither ends nor answers (its trailer on a hung
// mount) is stalled: its wait asks without ticking. Under the shell the heartbeats stop, the
// lease lapses and the worker claims again (the encoder hangs only once, so the second claim
// saves the export).
TEST_F(StallTest, AnEncoderHungAfterItsLastFrameLetsTheLeaseLapse) {
  FakeAppServer fake({.token = kToken, .lease_expiry = 60s});
  hang_ffmpeg(kEncoder, "if mkdir '" + (dir_ / "once").string() +
                            "' 2>/dev/null; then cat > /dev/null; else exec '" + real_ffmpeg() +
                            "' \"$@\"; fi; ");
  fake.enqueue({.id = "e1",
                .params = {{"output_dir", (dir_ / "Movies").string()}},
                .doc = titled(6, 64, 36)});
  Worker worker({"--watch"}, env(fake));
  // Generous: it only fails the test (the heartbeats went on for good before); the bounds add
  // up within the test's 900 s.
  ASSERT_TRUE(ffmpeg_hung(240s)) << worker.log();
  EXPECT_TRUE(worker.wait_for("export e1: the lease lapsed after nothing moved for ", 360s))
      << worker.log();
  EXPECT_TRUE(fake.wait_for_status("e1", "succeeded", 180s)) << worker.log();
  EXPECT_EQ(fake.claims("e1"), 2);
  EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  ASSERT_TRUE(worker.finish(60s)) << worker.log();
}

// Hosted (a job watchdog), a child that only finishes the file and hangs there trips the
// watchdog at its stall limit: the encoder after its last frame, the poster's encoder.
TEST_F(StallTest, AChildHungWhileItFinishesTheFileTripsTheWatchdog) {
  const struct {
    const char* name;
    std::string pattern;
    std::string first;
    nlohmann::json params;
  } cases[] = {
      {"the encoder after its last frame", kEncoder, "cat > /dev/null; ", {}},
      {"the poster's encoder", "*poster.jpg*", "", {{"poster_frame", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hang_ffmpeg(c.pattern, c.first);
    FakeAppServer fake({.token = kToken});
    nlohmann::json params = c.params;
    params["output_dir"] = (dir_ / "Movies").string();
    fake.enqueue({.id = "e1", .params = params, .doc = titled(6, 64, 36)});
    Worker worker({"--watch", "--idle-exit", "600"}, env(fake, {{"PLOVIK_JOB_STALL_SECS", "20"}}));
    // Generous: it only fails the test (before, the wait's ticks kept the watchdog away); the
    // bounds of both cases add up within the test's 900 s.
    ASSERT_TRUE(ffmpeg_hung(150s)) << worker.log();
    const auto status = worker.finish(240s);
    ASSERT_TRUE(status) << worker.log();
    EXPECT_EQ(*status, kByWatchdog) << worker.log();
  }
}

// `--export-id` whose export stalls until its lease lapses ends with 1 and says so.
TEST_F(StallTest, ALapsedExportIdEndsWithOne) {
  FakeAppServer fake({.token = kToken, .lease_expiry = 60s});
  fake.enqueue(stalling_export());
  Worker worker({"--export-id", "e1"}, env(fake));
  // Generous: it only fails the test; the bounds add up within its 900 s.
  ASSERT_TRUE(ffmpeg_hung(240s)) << worker.log();
  const auto status = worker.finish(540s);
  ASSERT_TRUE(status) << worker.log();
  EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1})) << worker.log();
  EXPECT_THAT(worker.err(),
              HasSubstr("framekiln: export e1: the lease lapsed after nothing moved for "));
  EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
}

// An encoder that drains its input slowly (a few KB now and then, never a whole frame for long)
// keeps the frame writer busy without a pause: a cancel or a stop is still heard at once, not at
// the next frame.
TEST_F(StallTest, ACancelOrAStopReachesARenderWhoseEncoderDrainsSlowly) {
  for (const bool sigterm : {false, true}) {
    SCOPED_TRACE(sigterm ? "SIGTERM" : "cancel");
    wrap_ffmpeg(kEncoder, report("draining") +
                              "while :; do dd bs=4096 count=1 status=none of=/dev/null; "
                              "sleep 0.5; done");
    FakeAppServer fake({.token = kToken});
    // A frame takes the encoder close to a minute at that pace.
    fake.enqueue({.id = "e1",
                  .params = {{"output_dir", (dir_ / "Movies").string()}},
                  .doc = titled(60, 640, 360)});
    Worker worker({"--watch"}, env(fake));
    ASSERT_TRUE(ffmpeg_hung(180s)) << worker.log();
    if (sigterm) {
      ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    } else {
      fake.set_status("e1", "canceled");
    }
    // Well under the next frame (before, the writer asked only while the encoder took nothing).
    const bool ended = sigterm
                           ? worker.finish(60s).has_value()
                           : worker.wait_for("export e1: stopped — the row is no longer ours", 60s);
    ASSERT_TRUE(ended) << "the render did not hear the stop\n" << worker.log();
    if (!sigterm) {
      ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
      ASSERT_TRUE(worker.finish(120s)) << worker.log();
    }
    EXPECT_THAT(fake.ops("e1", "succeed"), IsEmpty());
    EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  }
}

// A child that only finishes its file but works at it for longer than the lease (a faststart
// rewrite of a large film on a slow disk: its writes go on) is no stall: the heartbeats go on
// and the export is saved, against a server whose lease expires after 60 s.
TEST_F(StallTest, AFinishThatWorksSlowlyIsNoStall) {
  expect_a_slow_finish_saved("i=0; while [ $i -lt 130 ]; do echo $i >> \"$log\"; sleep 1; "
                             "i=$((i + 1)); done; exec '" + real_ffmpeg() + "' \"$@\" < \"$raw\"");
}

// The same work done by a process the encoder started (a script that runs ffmpeg as its child,
// not by exec) counts as the encoder's: no lapse.
TEST_F(StallTest, AFinishWorkedByTheEncodersChildIsNoStall) {
  expect_a_slow_finish_saved(
      "sh -c 'i=0; while [ $i -lt 130 ]; do echo $i >> \"$1\"; sleep 1; i=$((i + 1)); done' "
      "sh \"$log\"; '" + real_ffmpeg() + "' \"$@\" < \"$raw\"; exit $?");
}

// The start time of the process `pid` (field 22 of its stat) and whether it runs (a zombie does
// not); none when there is no such process.
std::optional<std::pair<std::string, bool>> started_and_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string field, state, start;
  for (int at = 3; at <= 22 && rest >> field; ++at) {
    if (at == 3) state = field;
    if (at == 22) start = field;
  }
  return std::pair{start, state != "Z" && state != "X"};
}

// An encoder that is a script running ffmpeg as its child (not by exec) and hangs there: when the
// stall ends the export, hosted by the watchdog or under the shell by the lapse, the child goes
// with the script.
TEST_F(StallTest, AStallEndsTheEncodersWholeFamily) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env extra;
    std::optional<std::chrono::milliseconds> lease;  // none: hosted, the watchdog ends it
  } cases[] = {
      {"the watchdog", {"--watch", "--idle-exit", "600"}, {{"PLOVIK_JOB_STALL_SECS", "20"}}, {}},
      {"the lapse", {"--watch"}, {}, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pidfile = dir_ / "encoder.pid";
    fs::remove(pidfile);
    fs::remove(dir_ / "once");
    // Hangs once; the claim after a lapse saves the export.
    wrap_ffmpeg(kEncoder, "if mkdir '" + (dir_ / "once").string() +
                              "' 2>/dev/null; then cat > /dev/null; sh -c 'echo $$ > \"$1\"; "
                              "echo hung >> \"$2\"; exec sleep 3600' sh '" + pidfile.string() +
                              "' '" + (dir_ / "stalls").string() + "'; exit 1; fi; exec '" +
                              real_ffmpeg() + "' \"$@\"");
    FakeAppServer fake({.token = kToken, .lease_expiry = c.lease});
    fake.enqueue({.id = "e1",
                  .params = {{"output_dir", (dir_ / "Movies").string()}},
                  .doc = titled(6, 64, 36)});
    Worker worker(c.args, env(fake, c.extra));
    // Generous: the bounds of both cases add up within the test's 900 s.
    ASSERT_TRUE(ffmpeg_hung(150s)) << worker.log();
    pid_t child = 0;
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    const auto first = started_and_running(child);
    ASSERT_TRUE(first && first->second);
    if (!c.lease) {
      const auto status = worker.finish(240s);
      ASSERT_TRUE(status) << worker.log();
      EXPECT_EQ(*status, kByWatchdog) << worker.log();
    } else {
      ASSERT_TRUE(worker.wait_for("the lease has lapsed", 360s)) << worker.log();
    }
    const auto gone = [&] {
      const auto now = started_and_running(child);
      return !now || now->first != first->first || !now->second;
    };
    const auto deadline = Clock::now() + 60s;
    while (!gone() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone()) << "the encoder's child was left running\n" << worker.log();
    if (!gone()) ::kill(child, SIGKILL);
    if (c.lease) {
      EXPECT_TRUE(fake.wait_for_status("e1", "succeeded", 180s)) << worker.log();
      ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
      ASSERT_TRUE(worker.finish(60s)) << worker.log();
    }
  }
}

// The film's flush takes longer than the lease and the ticks' freshness (a large film on a slow
// disk: made slow, chunk by chunk, by the test), while it goes out: a flush that is moving is no
// stall. The heartbeats go on against a server whose lease expires after 20 s, the export is
// saved once, and the row is succeeded.
TEST_F(StallTest, AFlushThatIsMovingKeepsTheLease) {
  FakeAppServer fake({.token = kToken, .lease_expiry = 20s});
  fake.enqueue({.id = "e1",
                .params = {{"output_dir", (dir_ / "Movies").string()}},
                .doc = titled(6, 64, 36)});
  const fs::path film = dir_ / "Movies" / "export-e1.mp4";
  const auto started = Clock::now();
  Worker worker({"--watch"}, env(fake, {{"PLOVIK_TEST_TICK_FRESH_MS", "5000"},
                                        {"PLOVIK_TEST_LEASE_MS", "20000"},
                                        {"PLOVIK_TEST_SLOW_FLUSH_MS", "40000"}}));
  // The bounds add up within the test's 900 s; each only fails the test.
  const bool ended = worker.wait_until(
      [&] {
        return fake.status("e1") == "succeeded" ||
               worker.err().find("the lease has lapsed") != std::string::npos;
      },
      480s);
  ASSERT_TRUE(ended) << worker.log();
  EXPECT_GT(Clock::now() - started, 40s) << "the flush was not slowed";
  EXPECT_EQ(fake.status("e1"), "succeeded") << worker.log();
  EXPECT_TRUE(fs::exists(film));
  EXPECT_EQ(fake.claims("e1"), 1);
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  ASSERT_TRUE(worker.finish(60s)) << worker.log();
  EXPECT_THAT(worker.err(), Not(HasSubstr("the lease has lapsed")));
  EXPECT_FALSE(fs::exists(dir_ / "Movies" / "export-e1 (2).mp4"));
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// The folder's flush after the film took its name hangs (held: nothing of the worker's goes
// out) while another program writes to another folder of the same disk. A hung flush is a stall
// whatever else the disk does: the lease lapses under --watch, the job watchdog ends a hosted
// worker.
TEST_F(StallTest, AFlushThatHangsIsAStallWhateverElseTheDiskWrites) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env extra;
  } cases[] = {
      {"watch",
       {"--watch"},
       {{"PLOVIK_TEST_TICK_FRESH_MS", "5000"}, {"PLOVIK_TEST_LEASE_MS", "20000"}}},
      {"hosted", {"--watch", "--idle-exit", "600"}, {{"PLOVIK_JOB_STALL_SECS", "20"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake({.token = kToken, .lease_expiry = 20s});
    fake.enqueue({.id = "e1",
                  .params = {{"output_dir", (dir_ / "Movies").string()}},
                  .doc = titled(6, 64, 36)});
    fs::create_directories(dir_ / "elsewhere");
    const fs::path film = dir_ / "Movies" / "export-e1.mp4";
    auto extra = c.extra;
    extra["PLOVIK_TEST_HOLD_FLUSH_UNTIL"] = (dir_ / "go").string();
    fs::remove(dir_ / "go");
    Worker worker(c.args, env(fake, extra));
    const Release release(dir_ / "go");
    // The bounds add up within the test's 900 s; each only fails the test.
    ASSERT_TRUE(worker.wait_until([&] { return fs::exists(film); }, 240s)) << worker.log();
    const DiskWriter writer(dir_ / "elsewhere" / "writes");  // neither the worker's nor its folder
    if (c.args.size() == 1) {
      EXPECT_TRUE(worker.wait_until(
          [&] { return worker.err().find("the lease has lapsed") != std::string::npos; }, 120s))
          << worker.log();
      release.now();
      ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
      ASSERT_TRUE(worker.finish(60s)) << worker.log();
    } else {
      const auto status = worker.finish(120s);
      release.now();
      ASSERT_TRUE(status) << worker.log();
      EXPECT_EQ(*status, kByWatchdog) << worker.log();
    }
    fs::remove(film);
  }
}

// A film that holds the user's name stays whatever becomes of its row: canceled while the
// folder's flush was held (within the ticks' freshness, so the heartbeats hear it), the film is
// left whole under its name, the row stays canceled, and no copy goes to the export history.
TEST_F(StallTest, AFilmThatTookItsNameStaysWhenItsRowStops) {
  FakeAppServer fake({.token = kToken});
  fake.enqueue({.id = "e1",
                .params = {{"output_dir", (dir_ / "Movies").string()}},
                .doc = titled(6, 64, 36)});
  const fs::path film = dir_ / "Movies" / "export-e1.mp4";
  Worker worker({"--watch"},
                env(fake, {{"PLOVIK_TEST_HOLD_FLUSH_UNTIL", (dir_ / "go").string()}}));
  const Release release(dir_ / "go");
  // The bounds add up within the test's 900 s; each only fails the test.
  ASSERT_TRUE(worker.wait_until([&] { return fs::exists(film); }, 240s)) << worker.log();
  const auto size = fs::file_size(film);
  EXPECT_GT(size, 0u);
  {
    fake.set_status("e1", "canceled");
    const auto canceled_at = Clock::now();
    // A heartbeat answered "canceled": the worker knows.
    ASSERT_TRUE(worker.wait_until(
        [&] {
          const auto posts = fake.ops("e1", "progress");
          return !posts.empty() && posts.back().at > canceled_at;
        },
        120s))
        << worker.log();
  }
  release.now();
  // The export's end: the row told and left as the user set it, or the export given up.
  ASSERT_TRUE(worker.wait_for_any({"— left as is", "export e1: stopped"}, 120s)) << worker.log();
  ASSERT_TRUE(fs::exists(film)) << worker.log();
  EXPECT_EQ(fs::file_size(film), size);
  EXPECT_THAT(worker.err(), HasSubstr("export e1: saved as the row stopped — the film stays"));
  // An exit waits for the export's finishing work: whatever it would send has been sent.
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  ASSERT_TRUE(worker.finish(60s)) << worker.log();
  EXPECT_EQ(fake.status("e1"), "canceled");
  EXPECT_EQ(fake.claims("e1"), 1);
  for (const auto& r : fake.http().requests()) {
    EXPECT_NE(r.path(), "/api/history-upload") << worker.log();
  }
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// A stop or a cancel that comes while the film goes out to a slow disk (ten minutes of flush
// here) is heard between its chunks: the export ends at once, nothing at the user's name.
TEST_F(StallTest, AStopOrACancelDuringTheFilmsFlushIsHeard) {
  const struct {
    const char* name;
    bool cancel;
  } cases[] = {{"a stop", false}, {"a cancel", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path movies = dir_ / (std::string("Movies-") + (c.cancel ? "cancel" : "stop"));
    FakeAppServer fake({.token = kToken});
    fake.enqueue(
        {.id = "e1", .params = {{"output_dir", movies.string()}}, .doc = titled(6, 64, 36)});
    Worker worker({"--watch"}, env(fake, {{"PLOVIK_TEST_SLOW_FLUSH_MS", "600000"}}));
    // The film's flush starts right after the confirmation.
    ASSERT_TRUE(worker.wait_for_any({"T claim_confirmed"}, 240s)) << worker.log();
    if (c.cancel) {
      fake.set_status("e1", "canceled");
      ASSERT_TRUE(worker.wait_for_any({"export e1: stopped"}, 120s)) << worker.log();
    }
    ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    ASSERT_TRUE(worker.finish(120s)) << worker.log();
    EXPECT_FALSE(fs::exists(movies / "export-e1.mp4")) << worker.log();
    EXPECT_THAT(worker.err(), Not(HasSubstr("saved to"))) << worker.log();
    EXPECT_THAT(fake.problems(), IsEmpty());
  }
}

// An encoder that never takes its first frame (a hardware encoder whose driver hangs at init):
// nothing moves from the claim on, so nothing is posted, and the lease lapses counted from the
// claim, at the default timings against a server whose lease expires after 60 s: `--export-id`
// ends with 1 and says so, `--watch` lets the export go and claims it again (the encoder hangs
// only the first time, so the second claim saves it).
TEST_F(StallTest, AnEncoderThatNeverTakesItsFirstFrameLetsTheLeaseLapse) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {{"one export", {"--export-id", "e1"}}, {"watching", {"--watch"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "once");
    hang_ffmpeg(kEncoder, "if ! mkdir '" + (dir_ / "once").string() + "' 2>/dev/null; then exec '" +
                              real_ffmpeg() + "' \"$@\"; fi; ");
    FakeAppServer fake({.token = kToken, .lease_expiry = 60s});
    // Each frame is larger than a pipe holds: the writer waits on the first one.
    fake.enqueue({.id = "e1",
                  .params = {{"output_dir", (dir_ / "Movies").string()}},
                  .doc = titled(6, 640, 360)});
    Worker worker(c.args, env(fake));
    // The bounds of both cases add up within the test's 900 s; each only fails the test.
    ASSERT_TRUE(ffmpeg_hung(150s)) << worker.log();
    ASSERT_TRUE(worker.wait_for("export e1: the lease lapsed after nothing moved for ", 240s))
        << "the export where nothing moved held its row\n"
        << worker.log();
    EXPECT_THAT(fake.ops("e1", "progress"), IsEmpty());
    if (c.args.front() == "--export-id") {
      const auto status = worker.finish(60s);
      ASSERT_TRUE(status) << worker.log();
      EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1})) << worker.log();
    } else {
      EXPECT_TRUE(fake.wait_for_status("e1", "succeeded", 120s)) << worker.log();
      EXPECT_EQ(fake.claims("e1"), 2);
      ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
      ASSERT_TRUE(worker.finish(60s)) << worker.log();
    }
    EXPECT_THAT(fake.ops("e1", "fail"), IsEmpty());
  }
}

// The encoder's output (its call's last argument, after "file:"), made this many bytes larger
// once it is written: a film that takes long to copy onto a slow folder.
std::string padded_by(std::size_t bytes) {
  return "for a in \"$@\"; do out=$a; done; out=${out#file:}; '" + real_ffmpeg() +
         "' \"$@\" || exit $?; head -c " + std::to_string(bytes) + " /dev/zero >> \"$out\"; exit 0";
}

// A copy into a folder that takes 40 KB a second (a USB stick, a share over a weak link) moves,
// however slowly: a film of 6 MB takes two and a half minutes to reach it, longer than the ticks'
// freshness and the lease together, and is saved at the default timings with one claim and no
// lapse, against a server whose lease expires after 60 s.
TEST_F(StallTest, ACopyThatMovesSlowlyIsNoStall) {
  std::string why;
  fs::create_directories(dir_ / "store");
  const auto view =
      common::testing::BindfsView::mount(dir_ / "store", dir_ / "view", {.write_rate = "40k"}, why);
  if (!view) GTEST_SKIP() << why;
  wrap_ffmpeg(kEncoder, padded_by(6000000));
  FakeAppServer fake({.token = kToken, .lease_expiry = 60s});
  fake.enqueue({.id = "e1",
                .params = {{"output_dir", (dir_ / "view" / "Movies").string()}},
                .doc = titled(6, 64, 36)});
  Worker worker({"--export-id", "e1"}, env(fake));
  // The bounds add up within the test's 900 s; each only fails the test.
  const auto status = worker.finish(600s);
  ASSERT_TRUE(status) << worker.log();
  EXPECT_TRUE(status->success()) << worker.log();
  EXPECT_EQ(fake.status("e1"), "succeeded") << worker.log();
  EXPECT_EQ(fake.claims("e1"), 1);
  EXPECT_THAT(worker.err(), Not(HasSubstr("the lease lapsed")));
  EXPECT_GE(fs::file_size(dir_ / "store" / "Movies" / "export-e1.mp4"), 6000000u);
  EXPECT_THAT(fake.problems(), IsEmpty());
}

// An encoder that takes every frame, then spins without writing a byte (its trailer never
// comes) is stalled once its CPU time alone has counted for a while, whether it spins on nothing
// or on reads that bring nothing: hosted, the watchdog ends the worker at its stall limit after
// that.
TEST_F(StallTest, AnEncoderThatSpinsAfterItsLastFrameTripsTheWatchdog) {
  const struct {
    const char* name;
    const char* spin;
  } cases[] = {
      {"on nothing", "while :; do :; done"},
      {"on empty reads", "while :; do read x </dev/null; done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wrap_ffmpeg(kEncoder, "cat > /dev/null; " + report("spinning") + c.spin);
    FakeAppServer fake({.token = kToken});
    fake.enqueue({.id = "e1",
                  .params = {{"output_dir", (dir_ / "Movies").string()}},
                  .doc = titled(6, 64, 36)});
    Worker worker({"--watch", "--idle-exit", "600"}, env(fake, {{"PLOVIK_JOB_STALL_SECS", "20"}}));
    ASSERT_TRUE(ffmpeg_hung(150s)) << worker.log();
    // Generous: it only fails the test (before, the spin was progress for ever); the bounds of
    // both cases add up within the test's 900 s.
    const auto status = worker.finish(240s);
    ASSERT_TRUE(status) << "the spinning encoder kept the export alive\n" << worker.log();
    EXPECT_EQ(*status, kByWatchdog) << worker.log();
  }
}

// A server (or a proxy before it) that holds every claim's answer 20 s: the claim waits for it
// as every other request waits for its answer, and the export is rendered and saved.
TEST_F(StallTest, AClaimAnsweredLateIsTaken) {
  FakeAppServer fake({.token = kToken, .claim_stall = 20s});
  fake.enqueue({.id = "e1",
                .params = {{"output_dir", (dir_ / "Movies").string()}},
                .doc = titled(6, 64, 36)});
  Worker worker({"--export-id", "e1"}, env(fake));
  const auto status = worker.finish(300s);
  ASSERT_TRUE(status) << worker.log();
  EXPECT_TRUE(status->success()) << worker.log();
  EXPECT_THAT(worker.err(), Not(HasSubstr("no complete answer")));
  EXPECT_EQ(fake.status("e1"), "succeeded") << worker.log();
  EXPECT_TRUE(fs::exists(dir_ / "Movies" / "export-e1.mp4"));
}

}  // namespace
}  // namespace framekiln
