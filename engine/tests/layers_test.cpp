// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents.hpp"
#include "dwelmor_engine/text/key.hpp"
#include "dwelmor_engine/timeline/timeline.hpp"
#include "load_timeline.hpp"

namespace {

using namespace dwelmor_engine::timeline;
using namespace engine_test;

// This track kind is used for every track here.
const std::string kV = "Video";

// Builds the JSON of a Wipe transition after clip `after`, lasting `frames` frames, with softness
// 0.25 and Smooth easing.
std::string smooth(const std::string& after, std::uint64_t frames) {
  return "{\"after_clip_id\":\"" + after +
         "\",\"kind\":\"Wipe\",\"duration_frames\":" + std::to_string(frames) +
         ",\"direction\":\"TopToBottom\",\"softness\":0.25,\"easing\":\"Smooth\"}";
}

// Cut at 100, window [98, 103); b starts its source at 10.
Timeline dissolve(std::uint64_t frames, const std::string& b_extra = "") {
  // Going by the checks below, a plays source 0 to 100 from frame 0, and b plays source 10 to 200
  // from frame 100, which is 190 frames. A five-frame window opens two frames before the cut.
  return load(doc({track("v1", kV, {clip("a", 0, 0, 100), clip("b", 100, 10, 200, b_extra)},
                         {smooth("a", frames)})}));
}

// Inside the window the layer holds side A as its source and side B as its second. Progress runs
// linearly over the five frames, (100 - 98) / 4 = 0.5, while motion is eased and differs from it.
TEST(ResolveLayers, WindowGivesBothSidesWithEasedProgressAndMotion) {
  const Timeline tl = dissolve(5);
  const auto layers = tl.resolve_layers(100);  // the window's third frame
  ASSERT_EQ(layers.size(), 1u);
  const LayerNode& n = layers[0];
  // At frame 100 side A reads one frame past the end of its clip.
  EXPECT_EQ(n.source, (SourceFrame{0, 100}));
  ASSERT_TRUE(n.second);
  // At the cut, B reads its source start, 10.
  EXPECT_EQ(n.second->source, 1u);
  EXPECT_EQ(n.second->frame, 10u);
  EXPECT_EQ(n.second->progress, 0.5f);
  EXPECT_EQ(n.second->motion, 0.3671875f);
  EXPECT_EQ(n.second->softness, 0.25f);
  EXPECT_EQ(n.second->kind, 2u);
  EXPECT_EQ(n.second->direction, 2u);
  EXPECT_EQ(n.local_frame, 0.0f);  // side B's effects from the cut on
  EXPECT_EQ(n.length, 190u);       // side B's clip

  // Before the cut side A's effects are used and B plays its handle.
  const auto before = tl.resolve_layers(98);
  // Two frames before the cut B reads 10 - 2 = 8, and progress starts at 0.
  EXPECT_EQ(before[0].second->frame, 8u);
  EXPECT_EQ(before[0].second->progress, 0.0f);
  EXPECT_EQ(before[0].local_frame, 98.0f);

  // The window's end is no longer inside it.
  const auto after = tl.resolve_layers(103);
  EXPECT_FALSE(after[0].second);
  // After the window only b remains, at source 10 + 3 = 13.
  EXPECT_EQ(after[0].source, (SourceFrame{1, 13}));
  // Frame 97 lies before the window.
  EXPECT_TRUE(tl.resolve_layers(97)[0].second == std::nullopt);
}

// A one-frame window has no frames to spread over, so it is shown half way and with no motion.
TEST(ResolveLayers, OneFrameTransitionIsHalfWayAndStill) {
  const Timeline tl = load(doc(
      {track("v1", kV, {clip("a", 0, 0, 100), clip("b", 100, 10, 200)}, {transition("a", 1)})}));
  const auto n = tl.resolve_layers(100);
  ASSERT_TRUE(n[0].second);
  EXPECT_EQ(n[0].second->progress, 0.5f);
  EXPECT_EQ(n[0].second->motion, 0.0f);
}

// Keys list first the side whose effects apply: A before the cut, B from the cut on. Past every
// clip there are no keys.
TEST(SampleKeys, CurrentSideFirstAndHeadsSkipped) {
  const Timeline tl = dissolve(5);
  EXPECT_EQ(tl.sample_keys(99), (std::vector<SourceFrame>{{0, 99}, {1, 9}}));
  EXPECT_EQ(tl.sample_keys(100), (std::vector<SourceFrame>{{1, 10}, {0, 100}}));
  EXPECT_EQ(tl.sample_keys(500), std::vector<SourceFrame>{});

  // Giving b a sequence makes side B a head, described by HeadInfo (32 by 18) rather than a
  // sampled frame, so its key drops out.
  const Timeline head = dissolve(5, ",\"sequence\":{\"width\":32,\"height\":18}");
  EXPECT_EQ(head.sample_keys(99), (std::vector<SourceFrame>{{0, 99}}));
  const auto n = head.resolve_layers(99);
  // Side A stays an ordinary source.
  EXPECT_FALSE(n[0].head.is_head);
  EXPECT_EQ(n[0].second_head, (HeadInfo{true, 32, 18}));
}

// At half speed, timeline frame 1 falls between source frames 0 and 1. So frame 0 is blended with
// partner frame 1 at weight 0.5 and both are sampled, while frame 2 lands exactly on source 1.
TEST(FrameBlend, HalfSpeedBlendsEveryOtherFrame) {
  const std::string blended = ",\"speed\":0.5,\"frame_blend\":true";
  const Timeline tl = load(doc({track("v1", kV, {clip("c", 0, 0, 10, blended)})}));
  const auto partner = tl.resolve_layers(1)[0].second;
  ASSERT_TRUE(partner);
  EXPECT_EQ(*partner, (SecondSource{0, 1, 0.5f, 0, 0, 0, 0}));
  EXPECT_EQ(tl.sample_keys(1), (std::vector<SourceFrame>{{0, 0}, {0, 1}}));
  EXPECT_FALSE(tl.resolve_layers(2)[0].second);
  EXPECT_EQ(tl.sample_keys(2), (std::vector<SourceFrame>{{0, 1}}));
  // At the end the next frame would be src_out_frame: no partner.
  EXPECT_FALSE(tl.resolve_layers(19)[0].second);

  // A still clip never gets a blend partner.
  const Timeline still =
      load(doc({track("v1", kV, {clip("c", 0, 0, 10, blended + ",\"still\":true")})}));
  EXPECT_FALSE(still.resolve_layers(1)[0].second);
}

// The three tracks hold a title only, a title with a matte, and video with a matte. A title gives
// no source key of its own. A matte's key is kMatteSourceBase plus the clip's flat index, here 1
// and 2, and the video clip keeps source 2.
TEST(SampleKeys, TitlesGiveOnlyTheirMatte) {
  const std::string title = ",\"text\":{\"content\":\"Hi\"}";
  const std::string matte =
      ",\"effects\":[{\"type\":\"magic_mask\",\"matte_url\":\"m.mov\",\"matte_src_start_frame\":5,"
      "\"matte_frames\":3}]";
  const Timeline tl = load(doc({track("v1", kV, {clip("t", 0, 0, 30, title)}),
                                track("v2", kV, {clip("u", 0, 0, 30, title + matte)}),
                                track("v3", kV, {clip("v", 0, 0, 30, matte)})}));
  // The matte here has three frames from source 5, and it reads matte frame 2 at frame 20 and
  // matte frame 1 at frame 6.
  EXPECT_EQ(
      tl.sample_keys(20),
      (std::vector<SourceFrame>{{kMatteSourceBase + 1, 2}, {2, 20}, {kMatteSourceBase + 2, 2}}));
  EXPECT_EQ(tl.sample_keys(6), (std::vector<SourceFrame>{
                                   {kMatteSourceBase + 1, 1}, {2, 6}, {kMatteSourceBase + 2, 1}}));
  const auto layers = tl.resolve_layers(20);
  ASSERT_EQ(layers.size(), 3u);  // first video track first
  EXPECT_TRUE(layers[0].text);
  EXPECT_EQ(layers[0].source, (SourceFrame{0, 0}));  // a still title shares one raster
  EXPECT_FALSE(layers[0].matte);
  // The title's matte is resolved too, and the matte sets matte_mode to 1.
  EXPECT_EQ(layers[1].matte, (SourceFrame{kMatteSourceBase + 1, 2}));
  EXPECT_EQ(layers[1].fx.matte_mode, 1.0f);
  EXPECT_EQ(layers[2].source, (SourceFrame{2, 20}));
}

// Clip c starts at frame 40 with source 100, so frame 45 is source 105 and local frame 5. That is
// half way along the opacity ramp from 0 at frame 0 to 1 at frame 10, giving 0.5.
TEST(ResolveLayers, EffectsGradeLutsAndStabiliserAtTheFrame) {
  const std::string extra =
      ",\"grade\":{\"brightness\":1.1,\"contrast\":1,\"saturation\":0.5,\"temperature\":0.2},"
      "\"blend_mode\":\"Screen\",\"effects\":["
      "{\"type\":\"transform\",\"opacity\":{\"keyframes\":["
      "{\"frame\":0,\"value\":0,\"interp\":{\"kind\":\"linear\"}},"
      "{\"frame\":10,\"value\":1,\"interp\":{\"kind\":\"linear\"}}]}},"
      "{\"type\":\"lut\",\"lut_url\":\"a.cube\"},"
      "{\"type\":\"stabilise\",\"from\":100,\"track\":[0.1,0,0,1,0.2,0,0,1],\"zoom\":1.5}]";
  const Timeline tl = load(doc({track("v1", kV, {clip("c", 40, 100, 200, extra)})}));
  const auto n = tl.resolve_layers(45)[0];
  EXPECT_EQ(n.source, (SourceFrame{0, 105}));
  EXPECT_EQ(n.opacity, 0.5f);
  EXPECT_EQ(n.local_frame, 5.0f);
  // The grade's four values pass through in document order.
  EXPECT_EQ(n.grade, (std::array<float, 4>{1.1f, 1.0f, 0.5f, 0.2f}));
  // Screen is blend mode code 2.
  EXPECT_EQ(n.blend_mode, 2u);
  EXPECT_EQ(n.luts, std::vector<std::string>{"a.cube"});
  ASSERT_EQ(n.color_ops.size(), 1u);
  EXPECT_EQ(n.fx.stab_dx, 0.2f);  // second tracked frame: source 105 is past the track's end
  EXPECT_EQ(n.fx.stab_zoom, 1.5f);
  // Before the clip starts at 40 no layer exists.
  EXPECT_TRUE(tl.resolve_layers(39).empty());
}

// video_clip counts clips across all video tracks in order: a, b and c are 0 to 2, the empty v2
// adds none, d is 3 and e is 4. So 5 is past the end.
TEST(VideoClip, FlatIndexCrossesEmptyTracks) {
  const Timeline tl =
      load(doc({track("v1", kV, {clip("a", 0, 0, 9), clip("b", 9, 0, 9), clip("c", 18, 0, 9)}),
                track("v2", kV, {}), track("v3", kV, {clip("d", 0, 0, 9), clip("e", 9, 0, 9)})}));
  ASSERT_NE(tl.video_clip(3), nullptr);
  EXPECT_EQ(tl.video_clip(3)->id, "d");
  EXPECT_EQ(tl.video_clip(5), nullptr);
}

TEST(TextSourceFrame, KeysRunsOfEqualPictures) {
  dwelmor_shared::TextContent plain;
  // Without animation every frame of a title maps to key 0, so all frames share one raster.
  EXPECT_EQ(dwelmor_engine::text::text_source_frame(plain, 7, 30), 0u);

  dwelmor_shared::TextContent anim;
  anim.animation_in = dwelmor_shared::TextAnimation{"fade", 5};
  anim.animation_out = dwelmor_shared::TextAnimation{"fade", 0};  // counts as 1 frame
  // A 5-frame in-animation and a 1-frame out-animation over 30 frames give this split. Frames 0 to
  // 4 each get their own key, frames 5 to 28 share key 5, and frame 29 onward share key 29.
  const struct {
    std::uint64_t f;
    std::uint64_t want;
  } cases[] = {{0, 0}, {4, 4}, {5, 5}, {20, 5}, {28, 5}, {29, 29}, {100, 29}};
  for (const auto& c : cases) {
    EXPECT_EQ(dwelmor_engine::text::text_source_frame(anim, c.f, 30), c.want) << c.f;
  }

  dwelmor_shared::TextContent words;
  words.words = dwelmor_shared::TextWords{{0.0, 10.0, 20.0}};
  const auto base = dwelmor_engine::text::kWordKeyBase;
  EXPECT_EQ(dwelmor_engine::text::text_source_frame(words, 2, 30), 2u);  // easing in
  // Each word start already passed adds one to the key: at 5 only start 0 has passed, giving base
  // + 1, and at 15 starts 0 and 10 have, giving base + 2.
  EXPECT_EQ(dwelmor_engine::text::text_source_frame(words, 5, 30), base + 1);
  EXPECT_EQ(dwelmor_engine::text::text_source_frame(words, 15, 30), base + 2);
  words.words->starts.clear();
  // With no word starts the key is the base itself.
  EXPECT_EQ(dwelmor_engine::text::text_source_frame(words, 15, 30), base);
}

TEST(ResolveLayers, LutEffectWithoutUrlAppliesNoCube) {
  // The node's cube lands in the first atlas slice; the URL-less lut effect must not apply it.
  const std::string extra =
      ",\"effects\":[{\"type\":\"lut\",\"lut_url\":\"\",\"strength\":{\"static_value\":1}},"
      "{\"type\":\"grade\",\"nodes\":[{\"id\":\"n\",\"lut\":{\"lut_url\":\"n.cube\"}}]}]";
  const Timeline tl = load(doc({track("v1", kV, {clip("c", 0, 0, 10, extra)})}));
  // at(0) throws if no layer resolved, which fails the test instead of reading past the end.
  const auto n = tl.resolve_layers(0).at(0);
  EXPECT_EQ(n.luts, std::vector<std::string>{"n.cube"});
  ASSERT_EQ(n.color_ops.size(), 1u);
  // The lut effect without a URL yields no operation, so only the grade remains.
  EXPECT_EQ(n.color_ops[0].kind, dwelmor_engine::effect::ColorOpKind::Grade);
}

}  // namespace
