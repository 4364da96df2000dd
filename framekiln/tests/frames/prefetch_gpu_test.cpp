// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Whole decode-ahead handles on the worker's GPU (lavapipe, validation on): the handshake, how
// requests move the decoder (Extend within reach, Seek otherwise), stills, the end of a file,
// stale generations, lane mode against one decoder, and that dropping handles ends every thread.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/testing/threads.hpp"
#include "framekiln/frames/prefetch.hpp"
#include "frames/media_test_util.hpp"
#include "support/gpu_fixture.hpp"

namespace framekiln::prefetch {
namespace {
using dwelmor_engine::media::DecodedFrame;
using media_test::fixture;

class PrefetchGpuTest : public testing::WorkerGpuTest {
 protected:
  media_ffmpeg::Upload upload() const { return {gpu_.device, gpu_.queue, gpu_.yuv}; }

  Prefetch open(const std::string& name) {
    auto p = Prefetch::open(fixture(name), upload());
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }

  // Asks for source frame `s` and waits for it; the numbers of every frame pushed on the way.
  std::vector<std::uint64_t> fetch(Prefetch& p, std::uint64_t s,
                                   std::vector<DecodedFrame>* frames = nullptr) {
    std::vector<std::uint64_t> numbers;
    EXPECT_TRUE(p.handshake());
    EXPECT_TRUE(p.position(s));
    auto reached = p.wait_for(s, [&](DecodedFrame f) -> common::Status {
      if (!f.validate()) return common::fail("invalid frame");
      numbers.push_back(f.frame);
      if (frames != nullptr) frames->push_back(std::move(f));
      return {};
    });
    EXPECT_TRUE(reached) << reached.error();
    if (reached) {
      EXPECT_EQ(*reached, Prefetch::Reached::kFrame);
    }
    return numbers;
  }

  // Hash of a frame's RGBA bytes as read back from the GPU.
  std::size_t hash_of(const DecodedFrame& f) {
    const auto bytes = read_frame(f);
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

TEST_F(PrefetchGpuTest, AFileThatCannotBeOpenedAnswersTheHandshakeWithItsError) {
  const auto before = common::testing::threads().size();
  {
    auto p = Prefetch::open("/nonexistent/clip.mp4", upload());
    ASSERT_TRUE(p) << p.error();
    const auto opened = p->handshake();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().rfind("open /nonexistent/clip.mp4: ", 0), 0u) << opened.error();
    // The handshake is used once. The thread ends after answering: a request fails when it is
    // sent or, when the thread had not ended yet, while waiting for its answer.
    EXPECT_TRUE(p->handshake());
    if (auto asked = p->position(0); asked) {
      auto reached = p->wait_for(0, [](DecodedFrame) -> common::Status { return {}; });
      ASSERT_FALSE(reached);
      EXPECT_EQ(reached.error(), "decode thread is gone");
    } else {
      EXPECT_EQ(asked.error(), "decode thread is gone");
    }
  }
  EXPECT_EQ(common::testing::threads().size(), before) << common::testing::thread_names();
}

TEST_F(PrefetchGpuTest, ConsecutiveRequestsExtendOneGeneration) {
  auto p = open("h264_closed_gop.mp4");
  for (std::uint64_t s = 0; s < 20; ++s) {
    EXPECT_EQ(fetch(p, s), std::vector<std::uint64_t>{s});
  }
  EXPECT_EQ(p.gen, 1u);
  EXPECT_EQ(p.next_frame, 20u);
  EXPECT_FALSE(p.still);
}

// From next_frame p, a frame up to p + 63 is reached forward (Extend); p + 64 or anything before
// p starts a new generation (Seek). Frames below the wanted one arrive on the way.
TEST_F(PrefetchGpuTest, ForwardReachIsSixtyFourFrames) {
  auto p = open("h264_closed_gop.mp4");  // 60 frames; pictures past the end are the held last one
  fetch(p, 0);
  ASSERT_EQ(p.next_frame, 1u);
  EXPECT_TRUE(p.can_serve(1 + 63));
  EXPECT_FALSE(p.can_serve(1 + 64));
  EXPECT_FALSE(p.can_serve(0));

  const auto forward = fetch(p, 1 + 63);
  EXPECT_EQ(p.gen, 1u);
  ASSERT_EQ(forward.size(), 64u);
  EXPECT_EQ(forward.front(), 1u);
  EXPECT_EQ(forward.back(), 64u);

  EXPECT_EQ(fetch(p, 65 + 64), std::vector<std::uint64_t>{129});
  EXPECT_EQ(p.gen, 2u);
  EXPECT_EQ(fetch(p, 3), std::vector<std::uint64_t>{3});
  EXPECT_EQ(p.gen, 3u);
  EXPECT_EQ(p.requested, 3u);
}

// (The still's full-range JPEG takes the scaler's path, whose textures are not read back.)
TEST_F(PrefetchGpuTest, AStillIsSeekedForEveryNeedAndAnswersUnderAnyNumber) {
  auto p = open("still.jpg");
  std::uint64_t gen = 0;
  for (std::uint64_t s : {0, 7, 7, 3}) {
    EXPECT_EQ(fetch(p, s), std::vector<std::uint64_t>{s});
    EXPECT_EQ(p.gen, ++gen);
  }
  EXPECT_TRUE(p.still);
}

TEST_F(PrefetchGpuTest, FramesPastTheEndAreTheLastPictureNumberedAsAsked) {
  auto p = open("h264_closed_gop.mp4");  // 60 frames
  std::vector<DecodedFrame> last;
  fetch(p, 59, &last);
  std::vector<DecodedFrame> past;
  EXPECT_EQ(fetch(p, 75, &past).back(), 75u);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(hash_of(past.back()), hash_of(last.back()));
}

TEST_F(PrefetchGpuTest, FramesOfAnEarlierGenerationNeverReachTheJob) {
  auto p = open("h264_closed_gop.mp4");
  fetch(p, 30);
  // The decoder has read ahead of frame 30 into the channels; all of that is of generation 1.
  const auto numbers = fetch(p, 5);
  EXPECT_EQ(p.gen, 2u);
  EXPECT_EQ(numbers, std::vector<std::uint64_t>{5});
}

// Three lanes and one decoder give the same frames, whatever the order of requests.
TEST_F(PrefetchGpuTest, LaneModeDeliversTheFramesOfOneDecoder) {
  // Few requests, nearly all seeks: converting a 3840x2160 picture on a software GPU is slow, and
  // an Extend converts every frame up to the one asked for. Every picture of the file is compared
  // in the lane tests without a GPU.
  const std::vector<std::uint64_t> order = {0, 1, 100, 30, 125};
  const auto run = [&](std::optional<std::string> lanes_env) {
    testing::ScopedEnv lanes("PLOVIK_DECODE_LANES", lanes_env);
    testing::LogCapture log("framekiln::prefetch");
    auto p = open("lanes_4k.mp4");
    std::map<std::uint64_t, std::size_t> hashes;
    for (std::uint64_t s : order) {
      std::vector<DecodedFrame> frames;
      EXPECT_EQ(fetch(p, s, &frames).back(), s);
      hashes[s] = hash_of(frames.back());
    }
    const bool lane_mode =
        log.contains("lanes_4k.mp4: 3840x2160 \u2014 decoding across 3 decoders");
    return std::make_pair(lane_mode, hashes);
  };
  const auto [single_mode, single] = run("1");
  const auto [lane_mode, lanes] = run(std::nullopt);
  EXPECT_FALSE(single_mode);
  EXPECT_TRUE(lane_mode);
  EXPECT_EQ(lanes, single);
}

TEST_F(PrefetchGpuTest, DroppingBusyHandlesEndsAllTheirThreads) {
  // Warm up whatever the GPU and FFmpeg start once per process.
  {
    auto p = open("h264_closed_gop.mp4");
    fetch(p, 0);
  }
  const auto before = common::testing::threads().size();
  {
    std::vector<Prefetch> handles;
    // Opened and never asked: dropped while the file may still be opening.
    handles.push_back(open("h264_open_gop.mkv"));
    // Asked once and left alone: the chain reads ahead until the bounded channels are full and
    // then blocks in a send.
    for (const char* name :
         {"h264_closed_gop.mp4", "hevc.mp4", "still.jpg", "lanes_4k.mp4", "lanes_4k.ts"}) {
      handles.push_back(open(name));
      ASSERT_TRUE(handles.back().handshake());
      ASSERT_TRUE(handles.back().position(0));
    }
    // A lane handle asked for far more than the channels hold, so every lane has work queued.
    handles.push_back(open("lanes_4k.mp4"));
    ASSERT_TRUE(handles.back().handshake());
    ASSERT_TRUE(handles.back().position(0));
    (void)handles.back().cmd_tx.send(Cmd::Extend{1, 119});
    fetch(handles.back(), 2);
    EXPECT_GT(common::testing::threads().size(), before + handles.size() * 2);
  }
  EXPECT_EQ(common::testing::threads().size(), before) << common::testing::thread_names();
}

}  // namespace
}  // namespace framekiln::prefetch
