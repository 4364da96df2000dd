// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Parallel decode lanes without a GPU: which sources run in lane mode, how the coordinator cuts
// and hands out jobs and passes pictures on (against lanes the test plays), and real lanes
// decoding a 3840x2160 MP4 picture for picture like one decoder.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "framekiln/frames/prefetch.hpp"
#include "frames/media_test_util.hpp"
#include "support/gpu_fixture.hpp"

namespace framekiln::prefetch {

void PrintTo(const LaneCmd& c, std::ostream* os) {
  *os << "LaneCmd(" << c.id << ", [" << c.start << ", " << c.end << ")" << (c.hold ? ", hold" : "")
      << ")";
}

namespace {
using media_test::fixture;
using testing::ScopedEnv;

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

// ---- Lane decision --------------------------------------------------------------------------

std::optional<std::vector<std::uint64_t>> decide(const std::string& name) {
  auto source = media_ffmpeg::FfmpegSource::open_sharing(fixture(name), 1);
  EXPECT_TRUE(source) << source.error();
  if (!source) return std::nullopt;
  return detail::lane_keyframes(*source, source->is_still(), fixture(name));
}

TEST(LaneDecision, LargeMp4RunsInLaneModeWithItsKeyframesNumberedLikeItsPictures) {
  ScopedEnv lanes("PLOVIK_DECODE_LANES", std::nullopt);
  const auto keyframes = decide("lanes_4k.mp4");
  ASSERT_TRUE(keyframes);
  // A keyframe every 12 frames; the index's decoding times are shifted by the B-frame delay.
  std::vector<std::uint64_t> want;
  for (std::uint64_t k = 0; k < 120; k += 12) want.push_back(k);
  EXPECT_EQ(*keyframes, want);
}

TEST(LaneDecision, OtherSourcesRunOnOneDecoder) {
  ScopedEnv lanes("PLOVIK_DECODE_LANES", std::nullopt);
  for (const char* name : {"lanes_4k.mkv",          // one index entry after opening
                           "lanes_4k.ts",           // no index
                           "lanes_1080p.mp4",       // 2,073,600 pixels
                           "still.jpg",             // a still
                           "h264_closed_gop.mp4"})  // small
  {
    SCOPED_TRACE(name);
    EXPECT_EQ(decide(name), std::nullopt);
  }
}

TEST(LaneDecision, OnlyTheValueOneTurnsLanesOff) {
  for (const char* value : {"0", "2", "", "true"}) {
    ScopedEnv lanes("PLOVIK_DECODE_LANES", value);
    EXPECT_TRUE(decide("lanes_4k.mp4")) << value;
  }
  ScopedEnv lanes("PLOVIK_DECODE_LANES", "1");
  EXPECT_EQ(decide("lanes_4k.mp4"), std::nullopt);
}

// ---- Job cuts -------------------------------------------------------------------------------

TEST(LaneJobs, JobsAreCutAtTheFirstKeyframeThirtySixFramesOn) {
  const std::vector<std::uint64_t> every30 = {0, 30, 60, 90, 120, 150, 180};
  const struct {
    const char* name;
    std::vector<std::uint64_t> keyframes;
    std::uint64_t cursor, frame_count;
    detail::JobCut want;
  } cases[] = {
      {"from 0", every30, 0, 200, {60, false}},
      {"from 60", every30, 60, 200, {120, false}},
      {"from 120", every30, 120, 200, {180, false}},
      {"last job runs to the end", every30, 180, 200, {200, true}},
      {"between keyframes", every30, 25, 200, {90, false}},
      {"keyframe exactly 36 on", {0, 36, 72}, 0, 100, {36, false}},
      {"keyframe at the frame count", {0, 50, 100}, 50, 100, {100, true}},
      {"keyframe beyond the frame count", {0, 50, 150}, 50, 100, {100, true}},
      {"cursor near the largest number", every30, kLargest - 10, 200, {200, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = detail::cut_job(c.keyframes, c.cursor, c.frame_count);
    EXPECT_EQ(got.end, c.want.end);
    EXPECT_EQ(got.hold, c.want.hold);
  }
}

// ---- Coordinator against lanes the test plays ------------------------------------------------

// Keyframes every 30 frames, 200 frames.
class Coordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    floor_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<Lane> lanes;
    for (std::size_t i = 0; i < kLanes; ++i) {
      auto [cmd_tx, cmd_rx] = common::unbounded_channel<LaneCmd>();
      auto [msg_tx, msg_rx] = common::channel<LaneMsg>(kLaneMessageCapacity);
      lanes.push_back(Lane{std::move(cmd_tx), std::move(msg_rx)});
      lane_cmds_.push_back(std::move(cmd_rx));
      lane_msgs_.push_back(std::move(msg_tx));
    }
    auto [cmd_tx, cmd_rx] = common::unbounded_channel<Cmd>();
    auto [stage_tx, stage_rx] = common::channel<Stage>(kStageCapacity);
    cmd_tx_ = std::move(cmd_tx);
    stage_rx_ = std::move(stage_rx);
    thread_ = std::jthread([this, lanes = std::move(lanes), cmd_rx = std::move(cmd_rx),
                            stage_tx = std::move(stage_tx)]() mutable {
      const std::vector<std::uint64_t> keyframes = {0, 30, 60, 90, 120, 150, 180};
      detail::coordinate(200, keyframes, lanes, floor_, cmd_rx, stage_tx);
    });
  }

  void TearDown() override {
    cmd_tx_.close();
    stage_rx_.close();
    lane_msgs_.clear();
    if (thread_.joinable()) thread_.join();
  }

  void send(Cmd c) { ASSERT_TRUE(cmd_tx_.send(std::move(c))); }
  LaneCmd job(std::size_t lane) {
    auto c = lane_cmds_[lane].recv();
    if (!c) throw std::runtime_error("lane command channel closed");
    return *c;
  }
  void picture(std::size_t lane, std::uint64_t id, std::uint64_t number) {
    ASSERT_TRUE(lane_msgs_[lane].send(LaneMsg::Frame{id, number, av::FramePtr(av_frame_alloc())}));
  }
  void done(std::size_t lane, std::uint64_t id) {
    ASSERT_TRUE(lane_msgs_[lane].send(LaneMsg::Done{id}));
  }

  // The next stage message: (false, gen, number) for a picture, (true, gen, upto) for End.
  std::tuple<bool, std::uint64_t, std::uint64_t> stage() {
    auto s = stage_rx_.recv();
    if (!s) throw std::runtime_error("stage channel closed");
    if (const auto* e = std::get_if<Stage::End>(&*s)) return {true, e->gen, e->upto};
    const auto& f = std::get<Stage::Frame>(*s);
    EXPECT_TRUE(f.picture);
    return {false, f.gen, f.number};
  }
  static std::tuple<bool, std::uint64_t, std::uint64_t> frame(std::uint64_t g, std::uint64_t n) {
    return {false, g, n};
  }
  static std::tuple<bool, std::uint64_t, std::uint64_t> end(std::uint64_t g, std::uint64_t n) {
    return {true, g, n};
  }

  JobFloor floor_;
  std::vector<common::Receiver<LaneCmd>> lane_cmds_;
  std::vector<common::Sender<LaneMsg>> lane_msgs_;
  common::Sender<Cmd> cmd_tx_;
  common::Receiver<Stage> stage_rx_;
  std::jthread thread_;
};

TEST_F(Coordinator, ASeekHandsOutKeyframeJobsRoundRobin) {
  send(Cmd::Seek{1, 0});
  EXPECT_EQ(job(0), (LaneCmd{1, 0, 60, false}));
  EXPECT_EQ(job(1), (LaneCmd{2, 60, 120, false}));
  EXPECT_EQ(job(2), (LaneCmd{3, 120, 180, false}));
  EXPECT_EQ(job(0), (LaneCmd{4, 180, 200, true}));
}

// Pictures pass in job order, at most one beyond the highest request until an Extend.
TEST_F(Coordinator, PicturesPassInJobOrderAsFarAsRequested) {
  send(Cmd::Seek{1, 0});
  for (std::size_t lane : {0, 1, 2, 0}) job(lane);
  picture(1, 2, 60);  // the second job's lanes decode ahead into their channels
  picture(0, 1, 0);
  picture(0, 1, 1);
  EXPECT_EQ(stage(), frame(1, 0));
  send(Cmd::Extend{1, 59});
  EXPECT_EQ(stage(), frame(1, 1));
  for (std::uint64_t n = 2; n < 60; ++n) {
    picture(0, 1, n);
    ASSERT_EQ(stage(), frame(1, n));
  }
  done(0, 1);
  send(Cmd::Extend{1, 60});
  EXPECT_EQ(stage(), frame(1, 60));
}

// After a Seek, leftovers of earlier jobs are freed, and the first new job's id is the new floor.
TEST_F(Coordinator, ASeekRaisesTheFloorAndDropsEarlierPictures) {
  send(Cmd::Seek{1, 0});
  for (std::size_t lane : {0, 1, 2, 0}) job(lane);
  picture(0, 1, 0);
  EXPECT_EQ(stage(), frame(1, 0));
  picture(0, 1, 1);  // left in lane 0's channel

  send(Cmd::Seek{2, 100});
  const LaneCmd first = job(1);  // round robin goes on where it was
  EXPECT_EQ(first, (LaneCmd{5, 100, 150, false}));
  EXPECT_EQ(floor_->load(), 5u);
  EXPECT_EQ(job(2), (LaneCmd{6, 150, 200, true}));
  picture(1, 2, 60);  // a leftover of job 2 in lane 1
  done(1, 2);
  picture(1, 5, 100);
  EXPECT_EQ(stage(), frame(2, 100));
}

// A file that ends before a job's end: End once, then nothing until an Extend beyond it, which
// a tail job on lane 0 answers.
TEST_F(Coordinator, AnEarlyEndIsReportedOnceAndATailJobAnswersBeyondIt) {
  send(Cmd::Seek{1, 150});
  EXPECT_EQ(job(0), (LaneCmd{1, 150, 200, true}));
  picture(0, 1, 150);
  EXPECT_EQ(stage(), frame(1, 150));
  send(Cmd::Extend{1, 170});
  picture(0, 1, 151);
  done(0, 1);  // the file had only 152 frames
  EXPECT_EQ(stage(), frame(1, 151));
  EXPECT_EQ(stage(), end(1, 170));

  send(Cmd::Extend{1, 160});  // answered already: nothing
  send(Cmd::Extend{1, 205});
  EXPECT_EQ(job(0), (LaneCmd{2, 200, 206, true}));
  picture(0, 2, 200);
  EXPECT_EQ(stage(), frame(1, 200));
}

TEST_F(Coordinator, ARequestPastTheLastFrameIsATailJobOnLaneZero) {
  send(Cmd::Seek{1, 210});
  EXPECT_EQ(job(0), (LaneCmd{1, 210, 211, true}));
  picture(0, 1, 210);
  EXPECT_EQ(stage(), frame(1, 210));
}

TEST_F(Coordinator, ALaneThatEndedEndsTheCoordinatorWithTheLargestEnd) {
  send(Cmd::Seek{1, 0});
  job(0);
  lane_msgs_[0].close();
  EXPECT_EQ(stage(), end(1, kLargest));
  thread_.join();
}

TEST_F(Coordinator, ALaneThatCannotTakeAJobEndsTheCoordinator) {
  lane_cmds_[1].close();
  send(Cmd::Seek{1, 0});
  thread_.join();
}

// ---- Real lanes -----------------------------------------------------------------------------

// MD5 of every picture of a file decoded by one decoder, by number.
std::map<std::uint64_t, std::string> one_decoder(const std::string& path) {
  auto source = media_ffmpeg::FfmpegSource::open_sharing(path, 1);
  EXPECT_TRUE(source) << source.error();
  std::map<std::uint64_t, std::string> out;
  while (source) {
    auto pic = source->next_raw(false);
    if (!pic) break;
    out[pic->number] = media_test::frame_md5(*pic->frame);
  }
  return out;
}

// The three lanes and the coordinator on lanes_4k.mp4, with the test as the converter.
class RealLanes {
 public:
  RealLanes() {
    const std::string path = fixture("lanes_4k.mp4");
    auto source = media_ffmpeg::FfmpegSource::open_sharing(path, 1);
    if (!source) throw std::runtime_error(source.error());
    auto keyframes = detail::lane_keyframes(*source, false, path);
    if (!keyframes) throw std::runtime_error("not in lane mode");
    auto lanes = detail::start_lanes(path);
    if (!lanes) throw std::runtime_error(lanes.error());
    auto [cmd_tx, cmd_rx] = common::unbounded_channel<Cmd>();
    auto [stage_tx, stage_rx] = common::channel<Stage>(kStageCapacity);
    cmd_tx_ = std::move(cmd_tx);
    stage_rx_ = std::move(stage_rx);
    thread_ = std::jthread([n = *source->frame_count(), keyframes = std::move(*keyframes),
                            lanes = std::move(*lanes), cmd_rx = std::move(cmd_rx),
                            stage_tx = std::move(stage_tx)]() mutable {
      detail::coordinate(n, keyframes, lanes.lanes, lanes.floor, cmd_rx, stage_tx);
    });
  }

  void send(Cmd c) { ASSERT_TRUE(cmd_tx_.send(std::move(c))); }

  // The next `count` pictures of generation `gen` (earlier ones are skipped): number → MD5.
  std::vector<std::pair<std::uint64_t, std::string>> pictures(std::uint64_t gen,
                                                              std::size_t count) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    while (out.size() < count) {
      auto s = stage_rx_.recv();
      if (!s) throw std::runtime_error("stage channel closed");
      auto* f = std::get_if<Stage::Frame>(&*s);
      if (f == nullptr) throw std::runtime_error("unexpected End");
      if (f->gen == gen) out.emplace_back(f->number, media_test::frame_md5(*f->picture));
    }
    return out;
  }

 private:
  std::jthread thread_;
  common::Sender<Cmd> cmd_tx_;
  common::Receiver<Stage> stage_rx_;
};

TEST(RealLanes, ThreeLanesDecodeWhatOneDecoderDoes) {
  const auto want = one_decoder(fixture("lanes_4k.mp4"));
  ASSERT_EQ(want.size(), 120u);
  const auto expect = [&](const auto& got, std::uint64_t first, std::uint64_t last_real) {
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::uint64_t n = first + i;
      ASSERT_EQ(got[i].first, n);
      EXPECT_EQ(got[i].second, want.at(std::min(n, last_real))) << "frame " << n;
    }
  };

  RealLanes lanes;
  lanes.send(Cmd::Seek{1, 0});
  lanes.send(Cmd::Extend{1, 119});
  expect(lanes.pictures(1, 120), 0, 119);

  // A seek into the middle, then a request running past the end: held pictures.
  lanes.send(Cmd::Seek{2, 50});
  lanes.send(Cmd::Extend{2, 70});
  expect(lanes.pictures(2, 21), 50, 119);
  lanes.send(Cmd::Seek{3, 115});
  lanes.send(Cmd::Extend{3, 124});
  expect(lanes.pictures(3, 10), 115, 119);
}

}  // namespace
}  // namespace framekiln::prefetch
