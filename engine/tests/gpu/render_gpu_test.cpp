// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Engine::render_at against pushed and missing frames: what each layer reports and draws.
#include "../documents.hpp"
#include "compositor_fixture.hpp"
#include "dwelmor_engine/engine.hpp"
#include "dwelmor_engine/text/raster.hpp"

namespace dwelmor_engine::testing {
namespace {

using engine_test::clip;
using engine_test::doc;
using engine_test::track;
using engine_test::transition;

constexpr std::uint32_t W = 64, H = 36;
constexpr Rgba kRed{230, 30, 30, 255};
constexpr Rgba kBlue{30, 30, 230, 255};

class RenderGpuTest : public CompositorTest {
 protected:
  void SetUp() override {
    CompositorTest::SetUp();
    if (HasFatalFailure()) return;
    engine_ = std::make_unique<Engine>(std::move(comp_));
    target_ = make_target(W, H);
  }
  void TearDown() override {
    engine_.reset();
    CompositorTest::TearDown();
  }

  void load(const std::string& text) {
    auto r = engine_->load_timeline_json(text);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void push(std::uint64_t source, std::uint64_t frame, Rgba colour) {
    ASSERT_TRUE(engine_->push_frame(source, flat_frame(W, H, colour, frame)));
  }
  FrameReport render(std::uint64_t frame, std::uint32_t w = W, std::uint32_t h = H) {
    auto r = engine_->render_at(frame, target_.view, w, h);
    EXPECT_TRUE(r) << r.error().to_string();
    return r.value_or(FrameReport{});
  }
  std::vector<LayerReport> layers(std::uint64_t frame) {
    const FrameReport report = render(frame);
    const auto* l = std::get_if<FrameReport::Layers>(&report.value);
    EXPECT_NE(l, nullptr);
    return l ? l->reports : std::vector<LayerReport>{};
  }
  Rgba centre() { return pixel(read(target_), W, W / 2, H / 2); }

  // Cut at 100 with a four-frame dissolve around it; b's source starts at 10.
  void load_dissolve(const std::string& kind = "CrossDissolve") {
    load(doc({track("v1", "Video", {clip("a", 0, 0, 100), clip("b", 100, 10, 200)},
                    {transition("a", 4, kind)})}));
  }
  const timeline::SecondSource& second_at(std::uint64_t f) {
    nodes_ = engine_->timeline->resolve_layers(f);
    return *nodes_.at(0).second;
  }

  std::unique_ptr<Engine> engine_;
  Target target_;
  std::vector<timeline::LayerNode> nodes_;
};

TEST_F(RenderGpuTest, WithoutATimelineDrawsThePlaceholderAtAnyFrame) {
  for (std::uint64_t f : {0ull, 1234ull}) {
    EXPECT_TRUE(std::holds_alternative<FrameReport::Placeholder>(render(f).value));
  }
  const Rgba c = pixel(read(target_), W, 22, 9);  // top-left quarter of the centred picture
  EXPECT_GT(c[0], c[2]);
}

TEST_F(RenderGpuTest, AFrameWithoutClipsIsClearedAndReportsNoLayers) {
  load(doc({track("v1", "Video", {clip("a", 0, 0, 10)})}));
  push(0, 5, kRed);
  EXPECT_TRUE(std::holds_alternative<FrameReport::Layers>(render(5).value));
  EXPECT_TRUE(std::holds_alternative<FrameReport::NoLayers>(render(50).value));
  EXPECT_TRUE(near_rgb(centre(), {0, 0, 0}, 0));
}

TEST_F(RenderGpuTest, ShownThenHeldThenMissing) {
  load(doc({track("v1", "Video", {clip("a", 0, 0, 100)})}));
  EXPECT_EQ(layers(3), (std::vector<LayerReport>{{LayerReport::Missing{0, 3}}}));
  push(0, 5, kRed);
  EXPECT_EQ(layers(5), (std::vector<LayerReport>{{LayerReport::Shown{0, 5}}}));
  EXPECT_TRUE(near_rgb(centre(), {kRed[0], kRed[1], kRed[2]}, 1));
  // Frame 6 never arrived: the slot still shows frame 5.
  const auto held = layers(6);
  EXPECT_EQ(held, (std::vector<LayerReport>{{LayerReport::Held{0, 5}}}));
  EXPECT_EQ(held[0].tag(), 2);
  EXPECT_TRUE(near_rgb(centre(), {kRed[0], kRed[1], kRed[2]}, 1));
}

TEST_F(RenderGpuTest, WidthZeroRendersAtTheTimelineSize) {
  load(doc({track("v1", "Video", {clip("a", 0, 0, 100)})}));
  push(0, 1, kBlue);
  EXPECT_TRUE(std::holds_alternative<FrameReport::Layers>(render(1, 0, 0).value));
  EXPECT_TRUE(near_rgb(centre(), {kBlue[0], kBlue[1], kBlue[2]}, 1));
}

TEST_F(RenderGpuTest, TransitionsReportBothSidesOrTheOneTheyHave) {
  load_dissolve();
  // Find the window's first frame (progress 0) and a frame past its middle.
  std::uint64_t start = 95;
  while (!engine_->timeline->resolve_layers(start).at(0).second) ++start;
  ASSERT_EQ(second_at(start).progress, 0.0f);
  const std::uint64_t a_frame = nodes_[0].source.frame;
  // Progress 0 without side B: B is not needed yet, so the transition is drawn.
  push(0, a_frame, kRed);
  auto r = layers(start);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<LayerReport::Transition>(r[0].value));
  EXPECT_TRUE(near_rgb(centre(), {kRed[0], kRed[1], kRed[2]}, 1));

  // Later in the window with only A: one side.
  const std::uint64_t later = start + 2;
  const timeline::SecondSource b = second_at(later);
  ASSERT_GT(b.progress, 0.0f);
  const auto [a_src, a_at] = nodes_[0].source;
  push(a_src, a_at, kRed);
  EXPECT_EQ(layers(later), (std::vector<LayerReport>{{LayerReport::OneSide{a_src, a_at}}}));
  EXPECT_EQ(layers(later)[0].tag(), 5);

  // With both sides: a transition, drawn between the two colours.
  push(b.source, b.frame, kBlue);
  r = layers(later);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(
      r[0],
      (LayerReport{LayerReport::Transition{true, b.progress, {a_src, a_at}, {b.source, b.frame}}}));
  const Rgba c = centre();
  EXPECT_GT(c[0], 40);
  EXPECT_GT(c[2], 40);
}

TEST_F(RenderGpuTest, DipToBlackNeedsSideBOnlyPastItsMiddle) {
  load_dissolve("DipToBlack");
  std::uint64_t f = 95;
  while (!engine_->timeline->resolve_layers(f).at(0).second || second_at(f).progress <= 0.0f) ++f;
  // Every frame of the window with only side A cached: before the middle a transition, after it
  // side A alone.
  for (; engine_->timeline->resolve_layers(f).at(0).second; ++f) {
    const float p = second_at(f).progress;
    const auto [a_src, a_at] = nodes_[0].source;
    push(a_src, a_at, kRed);
    const auto r = layers(f);
    ASSERT_EQ(r.size(), 1u);
    if (p <= 0.5f) {
      EXPECT_TRUE(std::holds_alternative<LayerReport::Transition>(r[0].value)) << p;
    } else {
      EXPECT_EQ(r[0], (LayerReport{LayerReport::OneSide{a_src, a_at}})) << p;
    }
  }
}

TEST_F(RenderGpuTest, AMissingMatteFrameFallsBackToTheNearestCachedOneWithinTwelve) {
  load(doc({track("v1", "Video",
                  {clip("v", 0, 0, 100,
                        ",\"effects\":[{\"type\":\"magic_mask\",\"matte_url\":\"m.mov\","
                        "\"matte_src_start_frame\":0,\"matte_frames\":100}]")})}));
  const std::uint64_t matte = engine_->timeline->resolve_layers(50).at(0).matte.value().source;
  ASSERT_EQ(engine_->timeline->resolve_layers(50)[0].matte->frame, 50u);
  auto& comp = dynamic_cast<compositor::GpuCompositor&>(engine_->compositor());
  auto matte_slot = [&] {
    return comp.slots().size() > 2 ? comp.slots()[2].content : std::nullopt;
  };
  push(0, 50, kRed);
  push(matte, 37, kBlue);  // 13 away: out of reach
  layers(50);
  EXPECT_EQ(matte_slot(), std::nullopt);
  push(matte, 38, kBlue);  // 12 away
  layers(50);
  EXPECT_EQ(matte_slot(), std::make_pair(matte, std::uint64_t{38}));
  push(matte, 45, kBlue);
  push(matte, 55, kBlue);  // as near as 45: the lower one wins
  layers(50);
  EXPECT_EQ(matte_slot(), std::make_pair(matte, std::uint64_t{45}));
}

// Clip m belongs to sequence h (32x18); h's head clip draws that group onto the 64x36 canvas.
TEST_F(RenderGpuTest, ANestedSequenceIsDrawnThroughItsGroup) {
  load(doc(
      {track("v0", "Video", {clip("m", 0, 0, 10, ",\"group\":[\"h\"]")}),
       track("v1", "Video", {clip("h", 0, 0, 10, ",\"sequence\":{\"width\":32,\"height\":18}")})}));
  ASSERT_TRUE(engine_->push_frame(0, flat_frame(16, 16, {20, 200, 40, 255}, 5)));
  EXPECT_EQ(layers(5),
            (std::vector<LayerReport>{{LayerReport::Shown{0, 5}}, {LayerReport::Shown{1, 5}}}));
  const auto px = read(target_);
  EXPECT_TRUE(
      near_rgb(pixel(px, W, 32, 18), {20, 200, 40}, 2));     // the member, twice its group size
  EXPECT_TRUE(near_rgb(pixel(px, W, 4, 18), {0, 0, 0}, 0));  // the group is clear around it
}

// A title clip `id` of `frames` frames from frame 0 on track "t"; `text` is the title object's
// body and `extra` more clip keys.
std::string title_doc(const std::string& text, std::uint64_t frames = 30,
                      const std::string& extra = "") {
  return doc({track("t", "Video", {clip("t1", 0, 0, frames, ",\"text\":{" + text + "}" + extra)})});
}

// What the title's own raster looks like composited alone: the raster the renderer should have
// made, put into a spare slot and drawn with the layer's transform.
class TitleRenderGpuTest : public RenderGpuTest {
 protected:
  std::vector<std::uint8_t> alone(const media::DecodedFrame& raster, std::uint64_t frame) {
    auto& comp = dynamic_cast<compositor::GpuCompositor&>(engine_->compositor());
    const timeline::LayerNode node = engine_->timeline->resolve_layers(frame).at(0);
    EXPECT_TRUE(comp.upload_layer(40, 999, raster.frame, raster));
    compositor::LayerDesc d;
    d.a_slot = 40;
    d.transform = node.transform;
    d.fx = node.fx;
    d.time = node.local_frame;
    EXPECT_TRUE(comp.composite({&d, 1}, target_.view, W, H, 0));
    return read(target_);
  }
  std::vector<std::uint8_t> rendered(std::uint64_t frame) {
    render(frame);
    return read(target_);
  }
  static bool lit(const std::vector<std::uint8_t>& px) {
    return std::ranges::any_of(px, [](std::uint8_t b) { return b > 200; });
  }
};

TEST_F(TitleRenderGpuTest, ATitleShowsItsRasterCompositedAlone) {
  dwelmor_shared::TextContent content;
  content.content = "Hi";
  content.font_size = 20;
  const struct {
    const char* name;
    std::string text;
    std::string effects;
    std::uint32_t raster_w, raster_h;
    double g;  // the title's lengths grow with its raster
  } cases[] = {
      {"at its canvas", "\"content\":\"Hi\",\"font_size\":20", "", W, H, 1.0},
      {"a font nobody registered", "\"content\":\"Hi\",\"font_size\":20,\"font\":\"no-such\"", "",
       W, H, 1.0},
      {"scaled 2x: drawn twice as large", "\"content\":\"Hi\",\"font_size\":20",
       ",\"effects\":[{\"type\":\"transform\",\"scale\":{\"static_value\":2}}]", 2 * W, 2 * H, 2.0},
      {"scaled 3x: at most twice", "\"content\":\"Hi\",\"font_size\":20",
       ",\"effects\":[{\"type\":\"transform\",\"scale\":{\"static_value\":3}}]", 2 * W, 2 * H, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(title_doc(c.text, 30, c.effects));
    EXPECT_EQ(layers(4), (std::vector<LayerReport>{{LayerReport::Shown{0, 0}}}));
    const auto got = read(target_);
    EXPECT_TRUE(lit(got));
    dwelmor_shared::TextContent want = content;
    want.font_size *= c.g;
    const media::DecodedFrame raster = text::rasterize_at(want, c.raster_w, c.raster_h, 4, 30);
    const media::DecodedFrame* cached = engine_->cache.get(0, 0);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->width, c.raster_w);
    EXPECT_EQ(cached->height, c.raster_h);
    EXPECT_EQ(cached->crop, raster.crop);
    EXPECT_EQ(alone(raster, 4), got);
  }
}

TEST_F(TitleRenderGpuTest, AStillTitleKeepsItsRasterAndAnAnimatedOneIsRedrawn) {
  load(title_doc("\"content\":\"HH\",\"font_size\":16"));
  for (std::uint64_t f : {0u, 1u, 7u}) render(f);
  EXPECT_EQ(engine_->cache.size(), 1u);
  ASSERT_NE(engine_->cache.find({0, 0}), nullptr);
  // Every frame of a still title reads the raster under key 0: a picture put there shows (once
  // the slot forgets that it holds that key already).
  push(0, 0, kRed);
  engine_->compositor().clear_slots();
  render(9);
  EXPECT_TRUE(near_rgb(centre(), {kRed[0], kRed[1], kRed[2]}, 1));
  // A raster narrower than the layer needs is drawn again.
  ASSERT_TRUE(engine_->push_frame(0, flat_frame(W / 2, H / 2, kRed, 0)));
  engine_->compositor().clear_slots();
  const auto again = rendered(10);
  EXPECT_FALSE(near_rgb(pixel(again, W, W / 2, H / 2), {kRed[0], kRed[1], kRed[2]}, 1));
  EXPECT_TRUE(lit(again));
  EXPECT_EQ(engine_->cache.find({0, 0})->frame.width, W);

  // Typing in over 10 frames: every frame of the animation has a key (and a picture) of its own,
  // then the still frames share the first still key.
  load(
      title_doc("\"content\":\"HH\",\"font_size\":16,"
                "\"animation_in\":{\"preset\":\"typewriter\",\"duration_frames\":10}"));
  const auto one = rendered(2);
  const auto two = rendered(6);
  EXPECT_NE(one, two);
  for (std::uint64_t f : {12u, 20u}) {
    EXPECT_EQ(layers(f), (std::vector<LayerReport>{{LayerReport::Shown{0, 10}}}));
  }
  std::vector<std::uint64_t> keys;
  for (const auto& [key, entry] : engine_->cache.entries()) keys.push_back(key.frame);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{2, 6, 10}));
  EXPECT_EQ(
      rendered(12),
      alone(text::rasterize_at(engine_->timeline->resolve_layers(12)[0].text.value(), W, H, 12, 30),
            12));
}

TEST_F(TitleRenderGpuTest, ReloadingKeepsATitlesRasterOnlyWhileItDrawsTheSame) {
  const std::string same = title_doc("\"content\":\"Hi\",\"font_size\":20");
  const struct {
    const char* name;
    std::string next;
    bool kept;
  } cases[] = {
      {"the same title", same, true},
      {"other words", title_doc("\"content\":\"Ho\",\"font_size\":20"), false},
      {"another length", title_doc("\"content\":\"Hi\",\"font_size\":20", 40), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(same);
    render(0);
    push(0, 0, kBlue);  // stands for the raster: shows whether the entry survives the reload
    load(c.next);
    const auto px = rendered(0);
    EXPECT_EQ(bool(near_rgb(pixel(px, W, W / 2, H / 2), {kBlue[0], kBlue[1], kBlue[2]}, 1)),
              c.kept);
    if (!c.kept) {
      EXPECT_TRUE(lit(px));
    }
  }
}

// A nested sequence scaled with the output past the largest texture the device makes (8192 px)
// ends the frame with a GPU error.
TEST_F(RenderGpuTest, AGroupTooLargeForTheDeviceIsAGpuError) {
  load(doc({track("v0", "Video", {clip("m", 0, 0, 10, ",\"group\":[\"h\"]")}),
            track("v1", "Video",
                  {clip("h", 0, 0, 10, ",\"sequence\":{\"width\":5000,\"height\":18}")})}));
  ASSERT_TRUE(engine_->push_frame(0, flat_frame(16, 16, {20, 200, 40, 255}, 5)));
  const Target twice = make_target(2 * W, 2 * H);  // the 5000 px group becomes 10000 px
  auto r = engine_->render_at(5, twice.view, 2 * W, 2 * H);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::EngineError::Kind::Gpu);
  // The engine stays usable.
  load(doc({track("v1", "Video", {clip("a", 0, 0, 100)})}));
  push(0, 1, kBlue);
  EXPECT_EQ(layers(1), (std::vector<LayerReport>{{LayerReport::Shown{0, 1}}}));
}

}  // namespace
}  // namespace dwelmor_engine::testing
