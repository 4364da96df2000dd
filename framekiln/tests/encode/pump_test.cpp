// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The frame pump and its writer thread, with small shell "encoders" standing in for ffmpeg: one
// that keeps everything, one that stops reading after ten frames, a slow one.
#include "framekiln/encode/pump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/progress.hpp"
#include "common/testing/children.hpp"
#include "common/testing/threads.hpp"
#include "documents.hpp"
#include "framekiln/frames/timing.hpp"
#include "frames/job_test_util.hpp"

namespace {

using engine_test::clip;
using engine_test::doc;
using engine_test::track;
using framekiln::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint32_t kW = 64, kH = 36;
constexpr std::size_t kRgbaBytes = std::size_t{kW} * kH * 4;
constexpr std::size_t kNv12Bytes = std::size_t{kW} * kH * 3 / 2;

// Waits (up to 10 s) for the process to be back to `baseline` threads.
bool threads_back_to(std::size_t baseline) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (common::testing::threads().size() > baseline) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::uint64_t> frames_from(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

class PumpTest : public job_test::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    common::testing::become_subreaper();
    // A picture that changes with the frame number is not needed here: the pump moves bytes.
    auto job =
        framekiln::Job::new_on(root(), doc({track("v", "Video", {})}, "30", kW, kH), std::nullopt);
    ASSERT_TRUE(job) << job.error();
    job_.emplace(std::move(*job));
    // The GPU's own threads start with the first frame drawn.
    ASSERT_TRUE(job_->composite_frame(0));
    baseline_ = common::testing::threads().size();
  }

  void TearDown() override {
    EXPECT_TRUE(threads_back_to(baseline_))
        << baseline_ << " threads before, now: " << common::testing::thread_names();
    job_.reset();
    EXPECT_THAT(common::testing::children(), ::testing::IsEmpty());
    JobTest::TearDown();
  }

  // An encoder: `sh -c script` reading the frames on its standard input.
  common::Child encoder(const std::string& script) {
    auto child =
        common::Command("sh").args({"-c", script}).set_stdin(common::Stdio::pipe()).spawn();
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }

  common::Status pump(
      common::Child& enc, const std::vector<std::uint64_t>& frames,
      const framekiln::encode::ProgressFn& progress = [](std::uint8_t, double) { return true; },
      double top = 88.0) {
    return framekiln::encode::pump_frames(*job_, enc, frames, false, 0, poster_, top, progress);
  }

  std::filesystem::path out_file() const { return root() / "frames.raw"; }

  // Waits until the writer has given back every read-back slot lent to it (it does as it writes,
  // and for what it holds once it fails or ends); then none is lent and only those in flight are
  // taken.
  void expect_every_slot_back() {
    auto& t = job_->target;
    while (t.reclaim() != 0) t.wait_for_return();
    EXPECT_EQ(t.free_slots(), framekiln::gpu::RenderTarget::kSlots - t.in_flight.size());
    for (const auto& slot : t.ring) EXPECT_FALSE(slot.lent);
  }

  std::optional<framekiln::Job> job_;
  std::optional<std::vector<std::uint8_t>> poster_;
  std::size_t baseline_ = 0;
};

TEST_F(PumpTest, EveryFrameReachesTheEncoderAsRgba) {
  auto enc = encoder("cat > '" + out_file().string() + "'");
  auto pumped = pump(enc, frames_from(0, 25));
  ASSERT_TRUE(pumped) << pumped.error();
  ASSERT_TRUE(enc.wait()->success());
  EXPECT_EQ(std::filesystem::file_size(out_file()), 25 * kRgbaBytes);
  EXPECT_TRUE(job_->target.in_flight.empty());
  EXPECT_EQ(job_->target.lent, 0u) << "every slot lent to the writer is back once it ends";
}

TEST_F(PumpTest, Nv12FramesAreAnEighthAndAHalfOfTheBytes) {
  job_->nv12 = true;
  ASSERT_TRUE(job_->sends_nv12());
  auto enc = encoder("cat > '" + out_file().string() + "'");
  auto pumped = pump(enc, frames_from(0, 9));
  ASSERT_TRUE(pumped) << pumped.error();
  ASSERT_TRUE(enc.wait()->success());
  EXPECT_EQ(std::filesystem::file_size(out_file()), 9 * kNv12Bytes);
}

TEST_F(PumpTest, AnEncoderThatStopsReadingEndsThePumpWithAnError) {
  // Reads ten frames, then exits: the next write finds nobody reading.
  auto enc = encoder("exec head -c " + std::to_string(10 * kRgbaBytes) + " > /dev/null");
  auto pumped = pump(enc, frames_from(0, 60));
  ASSERT_FALSE(pumped);
  EXPECT_THAT(pumped.error(), StartsWith("the encoder stopped taking frames at frame "));
  EXPECT_THAT(pumped.error(), HasSubstr("(Broken pipe (os error 32))"));
  EXPECT_TRUE(enc.wait()->success());
  expect_every_slot_back();
}

TEST_F(PumpTest, AnEncoderGoneBeforeTheLastFrameIsWrittenIsNamedSo) {
  // The encoder has already exited: the one frame is handed over, and its write fails.
  auto enc = encoder("exit 0");
  while (!enc.try_wait().value_or(std::nullopt))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto pumped = pump(enc, frames_from(0, 1));
  ASSERT_FALSE(pumped);
  EXPECT_EQ(pumped.error(),
            "the encoder stopped taking frames after the last frame (Broken pipe (os error 32))");
}

TEST_F(PumpTest, ASlowEncoderSlowsThePumpDownButGetsEveryFrame) {
  // One frame every 20 ms, appended to a file.
  const std::string script = "while :; do n=$(dd bs=" + std::to_string(kRgbaBytes) +
                             " count=1 iflag=fullblock status=none | tee -a '" +
                             out_file().string() +
                             "' | wc -c); [ \"$n\" -eq 0 ] && exit 0; sleep 0.02; done";
  auto enc = encoder(script);
  const auto busy_before = framekiln::timing::WRITE_NS.load();
  auto pumped = pump(enc, frames_from(0, 20));
  ASSERT_TRUE(pumped) << pumped.error();
  ASSERT_TRUE(enc.wait()->success());
  EXPECT_EQ(std::filesystem::file_size(out_file()), 20 * kRgbaBytes);
  EXPECT_GT(framekiln::timing::WRITE_NS.load(), busy_before);
}

// Every frame the encoder takes is a tick; its answer is heard at once.
TEST_F(PumpTest, ACancelIsSeenAtTheNextFrameTaken) {
  // The user cancels once 20 frames are done.
  auto enc = encoder("cat > '" + out_file().string() + "'");
  const double n = 100, top = 88;
  std::vector<double> ticks;
  std::mutex mu;
  auto pumped = pump(
      enc, frames_from(0, 100),
      [&](std::uint8_t stage, double percent) {
        EXPECT_EQ(stage, 2);
        std::lock_guard lock(mu);
        if (!common::progress::is_a_question()) ticks.push_back(percent);
        return percent < 8 + (top - 8) * 20 / n;
      },
      top);
  ASSERT_FALSE(pumped);
  EXPECT_EQ(pumped.error(), "export canceled by user");
  std::vector<double> expected;
  for (int i = 0; i <= 20; ++i) expected.push_back(8 + (top - 8) * i / n);
  EXPECT_THAT(ticks, ::testing::Pointwise(::testing::DoubleEq(), expected));
  ASSERT_TRUE(enc.wait()->success());  // the writer closed its input after what was queued
  EXPECT_EQ(std::filesystem::file_size(out_file()), 21 * kRgbaBytes);
  expect_every_slot_back();
}

// An encoder that stops reading without exiting leaves the pump waiting on the writer, and the
// writer on the pipe, with no frame taken: a stop asked for meanwhile still ends the pump (the
// writer asks while it waits) and the writer with it, before anyone stops the encoder.
TEST_F(PumpTest, AStopReachesAPumpWhoseEncoderStoppedReading) {
  const auto fifo = root() / "stalled";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // About 32 frames read, then nothing more. The fifo says when it has stopped reading.
  auto enc = encoder("head -c 300000 > /dev/null; echo stalled > '" + fifo.string() +
                     "'; exec sleep 600");
  std::atomic<bool> stop = false;
  std::vector<double> asked;      // the ticks alone
  std::vector<double> questions;  // the questions, which repeat the last tick
  std::mutex asked_mu;
  auto pumping = std::async(std::launch::async, [&] {
    return pump(enc, frames_from(0, 200), [&](std::uint8_t stage, double percent) {
      EXPECT_EQ(stage, 2);
      std::lock_guard lock(asked_mu);
      (common::progress::is_a_question() ? questions : asked).push_back(percent);
      return !stop.load();
    });
  });
  {
    std::ifstream said(fifo);  // opens once the encoder writes
    std::string line;
    ASSERT_TRUE(std::getline(said, line));
    EXPECT_EQ(line, "stalled");
  }
  stop = true;
  // Generous: it only fails the test. Without the answer the encoder is ended, which frees the
  // pump.
  const bool ended = pumping.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the pump did not see the stop while its encoder read nothing";
  if (!ended) enc.kill();
  auto pumped = pumping.get();
  ASSERT_FALSE(pumped);
  if (ended) {
    EXPECT_EQ(pumped.error(), "export canceled by user");
  }
  // A tick for every frame the encoder took, and none after.
  ASSERT_FALSE(asked.empty());
  ASSERT_LT(asked.size(), 40u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_DOUBLE_EQ(asked[i], 8.0 + 80.0 * static_cast<double>(i) / 200) << i;
  }
  // The questions (the writer's while the encoder takes nothing, the pump's for each frame it
  // renders) are what saw the stop; they are no sign of progress for the watchdog.
  if (ended) EXPECT_FALSE(questions.empty());
  // The writer let go of the encoder's input on its own; the caller ends the encoder.
  enc.kill_and_wait();
  expect_every_slot_back();
}

TEST_F(PumpTest, ACancelAtTheFirstReportLeavesTheFirstFrameInFlight) {
  auto enc = encoder("cat > '" + out_file().string() + "'");
  auto pumped = pump(enc, frames_from(0, 10), [](std::uint8_t, double) { return false; });
  ASSERT_FALSE(pumped);
  EXPECT_EQ(pumped.error(), "export canceled by user");
  EXPECT_EQ(job_->target.in_flight.size(), 1u) << "composited and submitted, never collected";
  ASSERT_TRUE(enc.wait()->success());
  EXPECT_EQ(std::filesystem::file_size(out_file()), 0u);
}

TEST_F(PumpTest, ProgressIsReportedForEveryFrameTakenUpToTop) {
  auto enc = encoder("cat > /dev/null");
  std::vector<double> ticks;
  std::mutex mu;
  auto pumped = pump(enc, frames_from(0, 100), [&](std::uint8_t, double p) {
    std::lock_guard lock(mu);
    if (!common::progress::is_a_question()) ticks.push_back(p);
    return true;
  });
  ASSERT_TRUE(pumped) << pumped.error();
  std::vector<double> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(8.0 + 80.0 * i / 100);
  EXPECT_THAT(ticks, ::testing::Pointwise(::testing::DoubleEq(), expected));
  ASSERT_TRUE(enc.wait()->success());
}

TEST_F(PumpTest, AnEmptyListClosesTheEncodersInputAndReportsNoFrames) {
  auto enc = encoder("cat > '" + out_file().string() + "'");
  LogCapture log("framekiln::encode");
  int calls = 0;
  auto pumped = pump(enc, {}, [&](std::uint8_t, double) { return ++calls, true; });
  ASSERT_TRUE(pumped) << pumped.error();
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(enc.wait()->success());
  EXPECT_EQ(std::filesystem::file_size(out_file()), 0u);
  EXPECT_THAT(log.text(),
              HasSubstr("timing over 0 frames: render 0.0s (0.0 ms/frame, 0%) · encode 0.0s"));
  EXPECT_THAT(log.text(), HasSubstr("inside render, over 0 output frames ("));
}

TEST_F(PumpTest, AJumpInTheListLogsTheSpanBeforeIt) {
  auto enc = encoder("cat > /dev/null");
  LogCapture log("framekiln::encode");
  common::log::get("framekiln::encode")->set_level(spdlog::level::debug);
  std::vector<std::uint64_t> frames = frames_from(10, 11);
  for (std::uint64_t f = 50; f <= 60; ++f) frames.push_back(f);
  auto pumped = pump(enc, frames);
  common::log::get("framekiln::encode")->set_level(spdlog::level::info);
  ASSERT_TRUE(pumped) << pumped.error();
  ASSERT_TRUE(enc.wait()->success());
  EXPECT_THAT(log.text(), HasSubstr("debug rendered 10..21 in "));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("rendered 50..")));
}

TEST_F(PumpTest, ThePosterIsReadOnlyWhenItsFrameIsInTheList) {
  // A title of its own on every frame, so that each frame's picture differs from the next.
  std::vector<std::string> titles;
  for (int f = 0; f < 6; ++f) {
    titles.push_back(R"({"id":"t)" + std::to_string(f) +
                     R"(","src_url":"","src_in_frame":0,"src_out_frame":1,"timeline_start_frame":)" +
                     std::to_string(f) + R"(,"text":{"content":")" + std::string(f + 1, 'W') +
                     R"(","font_size":14}})");
  }
  job_.reset();  // one device at a time
  auto titled = framekiln::Job::new_on(root(), doc({track("v", "Video", titles)}, "30", kW, kH),
                                       std::nullopt);
  ASSERT_TRUE(titled) << titled.error();
  job_.emplace(std::move(*titled));
  auto enc = encoder("cat > '" + out_file().string() + "'");
  auto pumped = framekiln::encode::pump_frames(*job_, enc, frames_from(0, 6), true, 3, poster_, 88,
                                               [](std::uint8_t, double) { return true; });
  ASSERT_TRUE(pumped) << pumped.error();
  ASSERT_TRUE(enc.wait()->success());
  ASSERT_TRUE(poster_);
  const std::string sent = job_test::read_bytes(out_file());
  ASSERT_EQ(sent.size(), 6 * kRgbaBytes);
  const auto frame = [&](std::size_t f) { return sent.substr(f * kRgbaBytes, kRgbaBytes); };
  const std::string poster(poster_->begin(), poster_->end());
  EXPECT_EQ(poster, frame(3));
  EXPECT_NE(poster, frame(2));
  EXPECT_NE(poster, frame(4));

  poster_ = std::vector<std::uint8_t>{1, 2, 3};
  auto again = encoder("cat > /dev/null");
  pumped = framekiln::encode::pump_frames(*job_, again, frames_from(0, 6), true, 99, poster_, 88,
                                          [](std::uint8_t, double) { return true; });
  ASSERT_TRUE(pumped) << pumped.error();
  EXPECT_EQ(*poster_, (std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_TRUE(again.wait()->success());
}

TEST_F(PumpTest, AFrameWithoutItsSourceStopsTheExport) {
  job_->sourceless_frames = {7, 4};
  auto enc = encoder("cat > /dev/null");
  auto pumped = pump(enc, frames_from(0, 10));
  ASSERT_FALSE(pumped);
  EXPECT_EQ(
      pumped.error(),
      "frame 4 rendered without its source — the export would contain black or frozen video. Check "
      "that every clip's media is still available.");
  ASSERT_TRUE(enc.wait()->success());
}

TEST_F(PumpTest, AnEncoderWithoutStandardInputIsRefused) {
  auto child = common::Command("true").spawn();
  ASSERT_TRUE(child) << child.error();
  auto pumped = pump(*child, frames_from(0, 3));
  ASSERT_FALSE(pumped);
  EXPECT_EQ(pumped.error(), "ffmpeg stdin");
  ASSERT_TRUE(child->wait());
}

TEST_F(PumpTest, Nv12AskedOfATargetThatCannotPackItIsABrokenInvariant) {
  auto narrow = job_->gpu.make_target(62, 36);
  ASSERT_TRUE(narrow) << narrow.error();
  ASSERT_FALSE(narrow->nv12.has_value());
  job_->target = std::move(*narrow);
  job_->nv12 = true;
  EXPECT_FALSE(job_->sends_nv12());
  auto enc = encoder("cat > /dev/null");
  EXPECT_THROW((void)pump(enc, frames_from(0, 3)), common::Panic);
  ASSERT_TRUE(enc.wait()->success());
}

}  // namespace
