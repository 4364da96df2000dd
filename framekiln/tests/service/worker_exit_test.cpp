// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Every way out of a local render ends and collects the children it started (the encoder
// probes, `ffmpeg -version`, the encoder) and leaves no temporary folder: a failure, and SIGTERM
// or SIGINT while it sets up or while it encodes. Through the real program, whose `ffmpeg` is a
// wrapper that reports each start on a pipe the test reads and hangs where a case says, so that
// the test knows the children are there when it acts. The test is the subreaper of the worker's
// descendants: whatever the worker leaves running or unreaped comes to it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/children.hpp"
#include "common/testing/exfat_drive.hpp"
#include "common/testing/loopback_http.hpp"
#include "service/worker_program.hpp"

namespace framekiln {
namespace {

namespace fs = std::filesystem;
using common::ExitStatus;
using common::testing::LoopbackServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// 128x72, one frame of a title (less than a pipe holds: a hung encoder never blocks the render
// that feeds it) unless `frames` and `size` say otherwise; `sound` adds a music track whose file
// only the application server has.
std::string document(bool sound, int frames = 1, std::pair<int, int> size = {128, 72}) {
  std::string tracks = R"({"id": "t", "kind": "Video", "clips": [
      {"id": "title", "src_url": "", "src_in_frame": 0, "src_out_frame": )" +
                       std::to_string(frames) + R"(,
       "timeline_start_frame": 0, "text": {"content": "Plovik", "font_size": 22}}],
      "transitions": []})";
  if (sound) {
    tracks += R"(, {"id": "music", "kind": "Audio", "clips": [
      {"id": "bed", "src_url": "/media/gate.wav", "src_in_frame": 0, "src_out_frame": 1,
       "timeline_start_frame": 0}], "transitions": []})";
  }
  return R"({"project": {"schema_version": 1, "fps": 30, "width": )" + std::to_string(size.first) +
         R"(, "height": )" + std::to_string(size.second) + R"(, "tracks": [)" + tracks + "]}}";
}

// The ffmpeg calls a wrapper is told apart by.
constexpr const char* kVideoProbe = "-frames:v 1 -f null -";
constexpr const char* kAacProbe = "sine=f=440";
constexpr const char* kVersion = "-version";
constexpr const char* kEncoder = "+faststart";

// The ffmpeg starts the wrappers report, one line each: "{pid} {arguments}".
class Starts {
 public:
  explicit Starts(const fs::path& fifo) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    // Held open for writing by the test too, so that the reader sees the end of the input only
    // once the test lets go (and no wrapper ever blocks in its open).
    common::UniqueFd read_end(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    write_end_ = common::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    if (!read_end || !write_end_) throw std::runtime_error("open fifo");
    ::fcntl(read_end.get(), F_SETFL, 0);
    reader_ = common::LineReader::start(std::move(read_end), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      grew_.notify_all();
    });
  }
  ~Starts() {
    write_end_.reset();
    reader_.join();
  }

  // Whether a start whose arguments hold `text` was reported within `limit`.
  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  common::UniqueFd write_end_;
  common::LineReader reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::vector<std::string> lines_;
};

// The application server, whose answer for the music is held until opened, then "not found": a
// render that asks for it waits there, in the middle of its setting up.
class AppServer {
 public:
  AppServer() {
    server_.handle("/media/gate.wav", [this](const LoopbackServer::Request&) {
      return LoopbackServer::Reply{.hold = [this] {
        std::unique_lock lock(mu_);
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        return LoopbackServer::Reply{.status = 404};
      }};
    });
  }
  ~AppServer() { open(); }

  std::string base() const { return server_.base(); }
  bool wait_until_asked(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [this] { return asked_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool asked_ = false, open_ = false;
  LoopbackServer server_;  // last: its connections end before what they wait on goes
};

class WorkerExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::testing::become_subreaper();
    dir_ = fs::temp_directory_path() /
           ("framekiln-exit-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    end_leftovers();
    fs::remove_all(dir_);
  }

  // Whatever a worker left behind is ended here, so that a failure stays its case's own.
  static void end_leftovers() {
    for (const auto& left : common::testing::children()) {
      ::kill(left.pid, SIGKILL);
      ::waitpid(left.pid, nullptr, 0);
    }
  }

  // A case's folders, its `ffmpeg` (found first in PATH) hanging on the calls that hold one of
  // `hang` ("" hangs on every call), and its starts. The calls that hold one of `stall` read
  // 300 KB of their input, report "{pid} stalled", then hang without reading any more.
  void prepare(const std::string& name, const std::vector<std::string>& hang,
               const std::vector<std::string>& stall = {}) {
    case_ = dir_ / name;
    for (const char* sub : {"bin", "cache", "out", "public", "tmp"}) {
      fs::create_directories(case_ / sub);
    }
    starts_.reset();
    starts_.emplace(case_ / "starts");
    const auto arms_of = [](const std::vector<std::string>& calls) {
      std::string arms;
      for (const auto& h : calls) arms += (arms.empty() ? "" : "|") + ("*'" + h + "'*");
      return arms;
    };
    const std::string starts = (case_ / "starts").string();
    std::vector<testing::WrapperArm> arms;
    if (!hang.empty()) arms.push_back({arms_of(hang), "exec sleep 3600"});
    if (!stall.empty()) {
      arms.push_back(
          {arms_of(stall), "head -c 300000 > /dev/null; printf '%s stalled\\n' \"$$\" >> '" +
                               starts + "'; exec sleep 3600"});
    }
    testing::write_ffmpeg_wrapper(case_ / "bin" / "ffmpeg",
                                  "printf '%s %s\\n' \"$$\" \"$*\" >> '" + starts + "'", arms);
  }

  testing::WorkerEnv env(const std::string& app_base, bool gpu) const {
    testing::WorkerEnv e = testing::worker_env_in(case_, app_base, "", "exit");
    testing::use_ffmpeg_wrapper(e, case_ / "bin", case_ / "cache", dir_ / "home", false);
    e["VK_ICD_FILENAMES"] = std::nullopt;
    e["VK_ADD_DRIVER_FILES"] = std::nullopt;
    e["VK_DRIVER_FILES"] = gpu ? std::nullopt : std::optional<std::string>("/nonexistent.json");
    return e;
  }

  std::string write_document(bool sound, int frames = 1,
                             std::pair<int, int> size = {128, 72}) const {
    const fs::path path = case_ / "project.json";
    std::ofstream(path) << document(sound, frames, size);
    return path.string();
  }

  // What a worker that has ended left: processes that are still this test's children (running
  // or unreaped) and anything in its temporary and output folders.
  void expect_nothing_left(const std::string& output_folder) {
    EXPECT_THAT(common::testing::children(), IsEmpty())
        << "ffmpeg starts seen:\n"
        << ::testing::PrintToString(starts_->lines());
    std::vector<std::string> files;
    for (const fs::path& folder : {case_ / "tmp", fs::path(output_folder)}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) files.push_back(e.path().string());
    }
    EXPECT_THAT(files, IsEmpty());
    end_leftovers();
  }

  fs::path dir_, case_;
  std::optional<Starts> starts_;
};

// A render that fails while its encoder probes and its search for ffmpeg still run (hung here)
// ends them and collects them before it exits with 1.
TEST_F(WorkerExitTest, AFailedRenderEndsTheProbesItStarted) {
  const struct {
    const char* name;
    bool output_folder_exists;
    std::string error;
  } cases[] = {
      {"no GPU adapter", true, "no GPU adapter"},
      {"no output folder", false, "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.name, {""});
    AppServer server;
    const fs::path out = c.output_folder_exists ? case_ / "out" : case_ / "missing";
    testing::RunningWorker worker(
        {"--timeline", write_document(true), "--out", (out / "film.mp4").string()},
        env(server.base(), false));
    // The probes and the search for ffmpeg have started while the render waits for its music.
    ASSERT_TRUE(server.wait_until_asked(60s)) << worker.err();
    for (const char* call : {kVideoProbe, kAacProbe, kVersion}) {
      ASSERT_TRUE(starts_->wait_for(call, 60s)) << call << "\n" << worker.err();
    }
    server.open();
    const auto status = worker.finish(120s);
    ASSERT_TRUE(status.has_value()) << worker.err();
    EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Exited, 1})) << worker.err();
    EXPECT_THAT(worker.err(), HasSubstr(c.error));
    expect_nothing_left((case_ / "out").string());
  }
}

// SIGTERM or SIGINT ends a render by that signal, also while it sets up (no export to cancel
// yet) and while it encodes: its encoder, its probes (hung here: the AAC check while encoding,
// every ffmpeg while setting up) and its temporary folders go first.
TEST_F(WorkerExitTest, ASignalEndsTheRenderWithEverythingItStarted) {
  const struct {
    const char* name;
    int signal;
    bool encoding;  // else setting up, waiting for its music
  } cases[] = {
      {"SIGTERM while setting up", SIGTERM, false},
      {"SIGINT while setting up", SIGINT, false},
      {"SIGTERM while encoding", SIGTERM, true},
      {"SIGINT while encoding", SIGINT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // While encoding, the video probes and the search for ffmpeg run for real: the encoder is
    // chosen by them.
    prepare(c.name, c.encoding ? std::vector<std::string>{kAacProbe, kEncoder}
                               : std::vector<std::string>{""});
    AppServer server;
    testing::RunningWorker worker(
        {"--timeline", write_document(!c.encoding), "--out", (case_ / "out" / "film.mp4").string()},
        env(server.base(), c.encoding));
    if (c.encoding) {
      ASSERT_TRUE(starts_->wait_for(kEncoder, 120s)) << worker.err();
      ASSERT_TRUE(starts_->wait_for(kAacProbe, 60s)) << worker.err();
    } else {
      ASSERT_TRUE(server.wait_until_asked(60s)) << worker.err();
      for (const char* call : {kVideoProbe, kAacProbe, kVersion}) {
        ASSERT_TRUE(starts_->wait_for(call, 60s)) << call << "\n" << worker.err();
      }
    }
    ASSERT_EQ(::kill(worker.pid(), c.signal), 0);
    const auto status = worker.finish(120s);
    server.open();
    ASSERT_TRUE(status.has_value()) << worker.err();
    EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Signaled, c.signal})) << worker.err();
    expect_nothing_left((case_ / "out").string());
  }
}

// An ffmpeg hung on "-version" is stopped at the probes' limit and counts as not working, with a
// warning that says so: the search takes the next ffmpeg, the render goes on with it and leaves
// nothing running.
TEST_F(WorkerExitTest, AnFfmpegHungOnVersionIsPassedOverAndTheRenderGoesOn) {
  prepare("hung -version", {kVersion});
  testing::RunningWorker worker(
      {"--timeline", write_document(false), "--out", (case_ / "out" / "film.mp4").string()},
      env("http://127.0.0.1:9", true));
  // Generous: it only fails the test (the render waited on the hung ffmpeg for good before).
  const auto status = worker.finish(180s);
  ASSERT_TRUE(status.has_value()) << "the render waited on the hung ffmpeg\n" << worker.err();
  EXPECT_TRUE(status->success()) << worker.err();
  EXPECT_TRUE(fs::exists(case_ / "out" / "film.mp4"));
  EXPECT_THAT(worker.err(), HasSubstr("ffmpeg -version did not end within 10 s and was stopped — "
                                      "taken as not working"));
  EXPECT_THAT(worker.err(), HasSubstr("using ffmpeg at "));
  EXPECT_THAT(common::testing::children(), IsEmpty());
}

// An encoder that stops reading (without exiting) leaves the frame pump waiting on it with no
// progress report due: SIGTERM or SIGINT still ends the render by that signal, with its encoder.
TEST_F(WorkerExitTest, ASignalEndsARenderWhoseEncoderStoppedReading) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    prepare(std::string("stalled-") + std::to_string(signal), {}, {kEncoder});
    // Frames of 640x360, each larger than what the encoder reads: the pump, at most a pipe, a
    // queue and a ring ahead of it, stops short of its next report (frame 30).
    testing::RunningWorker worker({"--timeline", write_document(false, 60, {640, 360}), "--out",
                                   (case_ / "out" / "film.mp4").string()},
                                  env("http://127.0.0.1:9", true));
    ASSERT_TRUE(starts_->wait_for(" stalled", 120s)) << worker.err();
    ASSERT_EQ(::kill(worker.pid(), signal), 0);
    // Generous: it only fails the test (the render waited for the encoder for good before).
    const auto status = worker.finish(120s);
    ASSERT_TRUE(status.has_value()) << "the signal did not reach the render\n" << worker.err();
    EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Signaled, signal})) << worker.err();
    expect_nothing_left((case_ / "out").string());
  }
}

// A worker whose shell went away (its standard input closed) mid-export ends with 0 and leaves
// nothing on an exFAT drive either, where FUSE keeps a file unlinked while open under a hidden
// name: the work folder's mark is closed before it goes.
TEST_F(WorkerExitTest, AWorkerWhoseShellLeftMidExportLeavesNothingOnAnExfatDrive) {
  prepare("exfat", {kEncoder});
  std::string why;
  const auto drive = common::testing::ExfatDrive::mount(case_ / "usb", why);
  if (!drive) GTEST_SKIP() << why;
  const fs::path exports = drive->root() / "Exports";
  fs::create_directories(exports);
  auto environment = env("http://127.0.0.1:9", true);
  environment["PLOVIK_EXIT_ON_STDIN_CLOSE"] = "1";
  testing::RunningWorker worker(
      {"--timeline", write_document(false), "--out", (exports / "film.mp4").string()}, environment);
  ASSERT_TRUE(starts_->wait_for(kEncoder, 120s)) << worker.err();
  worker.close_stdin();
  const auto status = worker.finish(120s);
  ASSERT_TRUE(status.has_value()) << worker.err();
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Exited, 0})) << worker.err();
  EXPECT_THAT(worker.err(), HasSubstr("parent pipe closed"));
  // The drive's own FUSE daemon is this test's child too (the test is the subreaper).
  for (const auto& left : common::testing::children()) {
    EXPECT_EQ(left.name.rfind("mount.exfat", 0), 0u) << left.pid << " " << left.name;
  }
  std::vector<std::string> files;
  for (const fs::path& folder : {case_ / "tmp", exports}) {
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().string());
  }
  EXPECT_THAT(files, IsEmpty());
}

}  // namespace
}  // namespace framekiln
