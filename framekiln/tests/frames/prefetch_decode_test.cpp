// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The decode-ahead loop in single-decoder mode and the decode-convert thread, each on its own
// thread between channels the test holds, without a GPU.
//
// The loop's stage channel holds one picture here, so the loop can run ahead of the test by at
// most one send. Where a test checks that nothing more comes, it pauses, then sends a Seek as a
// marker: the first message after the pause must be the marker's picture. (A pause can only hide
// a fault, never invent one.)
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/testing/threads.hpp"
#include "common/thread.hpp"
#include "framekiln/frames/prefetch.hpp"
#include "frames/media_test_util.hpp"
#include "support/gpu_fixture.hpp"

namespace framekiln::prefetch {
namespace {
using namespace std::chrono_literals;
using media_test::fixture;

struct Seen {
  bool end = false;
  std::uint64_t gen = 0;
  std::uint64_t number = 0;  // the picture's number, or End's upto
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << (s.end ? "End(" : "Frame(") << s.gen << ", " << s.number << ")";
}

Seen frame(std::uint64_t gen, std::uint64_t n) { return {false, gen, n}; }
Seen end(std::uint64_t gen, std::uint64_t upto) { return {true, gen, upto}; }

// decode_single on a thread of its own, over a real file.
class DecodeLoop {
 public:
  explicit DecodeLoop(const std::string& name) {
    auto source = media_ffmpeg::FfmpegSource::open_sharing(fixture(name), 1);
    if (!source) throw std::runtime_error(source.error());
    const bool still = source->is_still();
    auto [cmd_tx, cmd_rx] = common::unbounded_channel<Cmd>();
    auto [stage_tx, stage_rx] = common::channel<Stage>(1);
    cmd_tx_ = std::move(cmd_tx);
    stage_rx_ = std::move(stage_rx);
    thread_ = std::jthread([source = std::move(*source), still, cmd_rx = std::move(cmd_rx),
                            stage_tx = std::move(stage_tx)]() mutable {
      detail::decode_single(source, still, cmd_rx, stage_tx);
    });
  }

  void send(Cmd cmd) { ASSERT_TRUE(cmd_tx_.send(std::move(cmd))); }

  Seen next() {
    auto stage = stage_rx_.recv();
    if (!stage) throw std::runtime_error("the decode loop ended");
    if (const auto* e = std::get_if<Stage::End>(&*stage)) return end(e->gen, e->upto);
    const auto& f = std::get<Stage::Frame>(*stage);
    EXPECT_TRUE(f.picture);
    return frame(f.gen, f.number);
  }

  std::vector<Seen> next(std::size_t n) {
    std::vector<Seen> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(next());
    return out;
  }

  // Whether nothing but the marker's first picture comes after a pause.
  Seen after_pause_and_marker(std::uint64_t gen, std::uint64_t frame) {
    std::this_thread::sleep_for(50ms);
    send(Cmd::Seek{gen, frame});
    return next();
  }

  common::Sender<Cmd>& commands() { return cmd_tx_; }
  common::Receiver<Stage>& stage() { return stage_rx_; }
  std::jthread& thread() { return thread_; }

 private:
  std::jthread thread_;  // declared first: joined after the channel ends below are closed
  common::Sender<Cmd> cmd_tx_;
  common::Receiver<Stage> stage_rx_;
};

std::vector<Seen> frames(std::uint64_t gen, std::uint64_t from, std::uint64_t to) {
  std::vector<Seen> out;
  for (std::uint64_t n = from; n <= to; ++n) out.push_back(frame(gen, n));
  return out;
}

TEST(DecodeLoop, ASeekDeliversItsFrameAndSixMoreThenWaits) {
  DecodeLoop loop("h264_closed_gop.mp4");
  loop.send(Cmd::Seek{1, 10});
  EXPECT_EQ(loop.next(7), frames(1, 10, 16));
  EXPECT_EQ(loop.after_pause_and_marker(2, 40), frame(2, 40));
}

TEST(DecodeLoop, AnExtendRaisesTheTargetWithinItsGeneration) {
  DecodeLoop loop("h264_closed_gop.mp4");
  loop.send(Cmd::Seek{1, 0});
  EXPECT_EQ(loop.next(7), frames(1, 0, 6));
  loop.send(Cmd::Extend{1, 20});
  EXPECT_EQ(loop.next(20), frames(1, 7, 26));
  EXPECT_EQ(loop.after_pause_and_marker(2, 40), frame(2, 40));
}

TEST(DecodeLoop, AnExtendOfAnOlderGenerationChangesNothing) {
  DecodeLoop loop("h264_closed_gop.mp4");
  loop.send(Cmd::Seek{1, 0});
  loop.send(Cmd::Seek{2, 10});
  Seen s;
  do s = loop.next();
  while (s.gen == 1);
  EXPECT_EQ(s, frame(2, 10));
  EXPECT_EQ(loop.next(6), frames(2, 11, 16));
  loop.send(Cmd::Extend{1, 40});
  EXPECT_EQ(loop.after_pause_and_marker(3, 50), frame(3, 50));
}

// 60 frames. Past the last picture the loop sends End once; an Extend it has already answered
// sends nothing more, a later one is answered with the last picture numbered as asked.
TEST(DecodeLoop, AfterTheEndOnlyAFurtherExtendResumes) {
  DecodeLoop loop("h264_closed_gop.mp4");
  loop.send(Cmd::Seek{1, 55});
  auto got = loop.next(6);
  auto want = frames(1, 55, 59);
  want.push_back(end(1, 55));
  EXPECT_EQ(got, want);

  loop.send(Cmd::Extend{1, 58});
  std::this_thread::sleep_for(50ms);
  loop.send(Cmd::Extend{1, 62});
  EXPECT_EQ(loop.next(2), (std::vector<Seen>{frame(1, 62), end(1, 62)}));
  EXPECT_EQ(loop.after_pause_and_marker(2, 0), frame(2, 0));
}

// A request past the end of the file is answered with pictures, never with End.
TEST(DecodeLoop, ASeekPastTheEndHoldsTheLastPicture) {
  DecodeLoop loop("h264_closed_gop.mp4");
  loop.send(Cmd::Seek{1, 70});
  EXPECT_EQ(loop.next(2), (std::vector<Seen>{frame(1, 70), end(1, 70)}));
}

TEST(DecodeLoop, AStillNeverReadsAhead) {
  DecodeLoop loop("still.jpg");
  loop.send(Cmd::Seek{1, 5});
  EXPECT_EQ(loop.next(), frame(1, 5));
  EXPECT_EQ(loop.after_pause_and_marker(2, 9), frame(2, 9));
  EXPECT_EQ(loop.after_pause_and_marker(3, 9), frame(3, 9));
}

TEST(DecodeLoop, EndsWhenTheConverterIsGoneWhileItWaitsToSend) {
  DecodeLoop loop("h264_closed_gop.mp4");
  loop.send(Cmd::Seek{1, 0});
  EXPECT_EQ(loop.next(), frame(1, 0));
  loop.stage().close();  // the loop is (or soon is) blocked sending frame 2
  loop.thread().join();
}

TEST(DecodeLoop, EndsWhenTheCommandChannelCloses) {
  DecodeLoop loop("h264_closed_gop.mp4");
  loop.commands().close();
  loop.thread().join();
}

// ---- decode-convert -------------------------------------------------------------------------

// The converter on a thread; no GPU: only pictures that fail before reaching one are given.
class ConvertThread {
 public:
  explicit ConvertThread(std::uint64_t shared_gen)
      : shared_gen_(std::make_shared<std::atomic<std::uint64_t>>(shared_gen)) {
    auto [stage_tx, stage_rx] = common::channel<Stage>(kStageCapacity);
    auto [msg_tx, msg_rx] = common::channel<Msg>(kMessageCapacity);
    stage_tx_ = std::move(stage_tx);
    msg_rx_ = std::move(msg_rx);
    thread_ = std::jthread(
        [stage_rx = std::move(stage_rx), msg_tx = std::move(msg_tx), gen = shared_gen_]() mutable {
          worker(std::move(stage_rx), std::move(msg_tx), gen, media_ffmpeg::Upload{});
        });
  }

  void send(Stage s) { ASSERT_TRUE(stage_tx_.send(std::move(s))); }
  std::optional<Msg> next() { return msg_rx_.recv(); }

  std::jthread thread_;
  SharedGen shared_gen_;
  common::Sender<Stage> stage_tx_;
  common::Receiver<Msg> msg_rx_;
};

// Wider than the worker accepts: the conversion fails before any GPU work.
av::FramePtr too_wide_picture() {
  av::FramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = 8200;
  f->height = 16;
  return f;
}

std::optional<EndMsg> as_end(const std::optional<Msg>& m) {
  if (!m) return std::nullopt;
  if (const auto* e = std::get_if<Msg::End>(&*m)) return *e;
  return std::nullopt;
}

TEST(ConvertThread, APictureThatCannotBeConvertedIsAnsweredWithTheEndOfThatFrame) {
  testing::LogCapture log("framekiln::prefetch");
  ConvertThread t(1);
  t.send(Stage::Frame{1, 5, too_wide_picture()});
  const auto got = as_end(t.next());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->gen, 1u);
  EXPECT_EQ(got->upto, 5u);
  EXPECT_TRUE(log.contains("error frame 5: picture 8200x16 is larger than 8192 a side"))
      << log.text();
}

TEST(ConvertThread, StalePicturesAreDroppedUnconvertedAndEndPassesUnchanged) {
  testing::LogCapture log("framekiln::prefetch");
  ConvertThread t(3);
  t.send(Stage::Frame{2, 5, too_wide_picture()});  // older than generation 3
  t.send(Stage::End{1, 9});                        // passed on whatever its generation
  const auto got = as_end(t.next());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->gen, 1u);
  EXPECT_EQ(got->upto, 9u);
  EXPECT_FALSE(log.contains("frame 5")) << log.text();
}

TEST(ConvertThread, EndsWhenTheJobIsGoneOrTheStageCloses) {
  {
    ConvertThread t(0);
    t.msg_rx_.close();
    t.send(Stage::End{1, 1});
    t.thread_.join();
  }
  {
    ConvertThread t(0);
    t.stage_tx_.close();
    t.thread_.join();
    EXPECT_EQ(t.next(), std::nullopt);
  }
}

}  // namespace
}  // namespace framekiln::prefetch
