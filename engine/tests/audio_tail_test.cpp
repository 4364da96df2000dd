// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "documents.hpp"
#include "dwelmor_engine/sound/mixer.hpp"
#include "dwelmor_engine/sound/reverb.hpp"
#include "dwelmor_engine/timeline/timeline.hpp"
#include "dwelmor_shared/read.hpp"

namespace {

using namespace engine_test;

// Wraps a comma-separated list of effect objects into one 10-frame clip on a single audio track,
// reads the project back and returns that clip's parsed effects. A failed read fails the test and
// returns an empty list, so the table loop still runs.
std::vector<dwelmor_shared::Effect> effects_of(const std::string& list) {
  auto p = dwelmor_shared::read_project(
      doc({track("a", "Audio", {clip("c", 0, 0, 10, ",\"effects\":[" + list + "]")})}));
  EXPECT_TRUE(p.has_value()) << p.error().to_string();
  return p ? p->tracks[0].clips[0].effects : std::vector<dwelmor_shared::Effect>{};
}

// Each row gives an effect list, a frame rate and the expected tail in frames. Worked row: reverb
// at defaults at 30 fps gives 30 × 0.504 = 15.12, rounded up to 16, plus one frame, which is 17.
// When an echo is also present, the larger of 17 and 135 wins.
TEST(AudioTail, FramesAfterTheClipEnd) {
  const struct {
    const char* name;
    const char* effects;
    double fps;
    std::uint64_t want;
  } cases[] = {
      {"no effects", "", 30, 0},
      {"echo at defaults: 9 taps of 15 frames", R"({"type":"echo"})", 30, 135},
      {"echo without feedback", R"({"type":"echo","feedback":0})", 30, 0},
      {"only the first echo counts", R"({"type":"echo","feedback":0},{"type":"echo"})", 30, 0},
      {"feedback clamped to 0.95, taps capped at 24, delay at least half a frame",
       R"({"type":"echo","feedback":2,"delay_frames":0.1})", 30, 12},
      {"huge delay saturates", R"({"type":"echo","delay_frames":1e300})", 30, UINT64_MAX},
      {"reverb at defaults: ceil(30 x 0.504) + 1", R"({"type":"reverb"})", 30, 17},
      {"church at size 2 is capped at 5 s", R"({"type":"reverb","room":"church","size":4})", 30,
       151},
      {"plate at size 0.5", R"({"type":"reverb","room":"plate","size":0.1})", 25, 23},
      {"the longer of echo and reverb", R"({"type":"reverb"},{"type":"echo"})", 30, 135},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dwelmor_engine::audio::audio_tail_frames(effects_of(c.effects), c.fps), c.want);
  }
}

TEST(AudioTail, RoomShapesScaleWithTheClampedSize) {
  using dwelmor_engine::voice::room_shape;
  // Size 1 must return the unscaled shape for room 2 exactly. A NaN size is expected to reach the
  // decay as NaN rather than be clamped away.
  EXPECT_EQ(room_shape(2, 1.0),
            (dwelmor_engine::voice::RoomShape{0.018, 2.2, 0.5, 10, 0.06, 0.02}));
  auto big = room_shape(4, 3.0);  // size clamped to 2
  EXPECT_DOUBLE_EQ(big.pre_delay, 0.14);
  EXPECT_DOUBLE_EQ(big.decay, 6.0);
  EXPECT_DOUBLE_EQ(big.spread, 0.3);
  EXPECT_EQ(big.hf_ratio, 0.35);
  EXPECT_EQ(big.attack, 0.05);
  EXPECT_TRUE(std::isnan(room_shape(0, NAN).decay));
}

TEST(AudioTail, MixEntryEndsAfterTheTail) {
  // s [0,10) crossfades into t over 4 frames: its mix end is the window end plus its echo tail.
  auto p = dwelmor_shared::read_project(doc(
      {track("v1", "Video", {}),
       track(
           "a1", "Audio",
           {clip("s", 0, 0, 10, R"(,"effects":[{"type":"echo","delay_frames":2,"feedback":0.1}])"),
            clip("t", 10, 10, 30)},
           {transition("s", 4)})}));
  // ASSERT rather than EXPECT, because the following lines dereference the project and then the
  // timeline.
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  auto tl = dwelmor_engine::timeline::Timeline::from_project(std::move(*p));
  ASSERT_TRUE(tl.has_value());
  // feedback 0.1: ceil(-3 / -1) = 3 taps of 2 frames.
  EXPECT_EQ(tl->mix[0].end, 12u + 6u);
  // t has no effects and so adds no tail: its entry ends at its own clip end.
  EXPECT_EQ(tl->mix[1].end, 30u);
}

}  // namespace
