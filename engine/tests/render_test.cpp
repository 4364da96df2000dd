// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Engine::render_at through a compositor without a GPU that records what it is asked to hold and
// draw: what reaches the layer descriptions, whatever the compositor is.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "documents.hpp"
#include "dwelmor_engine/compositor/compositor.hpp"
#include "dwelmor_engine/engine.hpp"

namespace {

namespace compositor = dwelmor_engine::compositor;
namespace media = dwelmor_engine::media;
using dwelmor_engine::Engine;
using dwelmor_engine::LayerReport;
using namespace engine_test;

struct RecordingCompositor : compositor::Compositor {
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> slots;
  std::vector<compositor::LayerDesc> drawn;

  void clear_slots() override { slots.clear(); }
  void insert_lut(const std::string&, dwelmor_engine::lut::CubeLut) override {}
  compositor::CompResult<> upload_layer(std::uint32_t slot, std::uint64_t source,
                                        std::uint64_t frame, const media::DecodedFrame&) override {
    slots[slot] = {source, frame};
    return {};
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> slot_content(
      std::uint32_t slot) const override {
    const auto it = slots.find(slot);
    return it == slots.end() ? std::nullopt : std::optional(it->second);
  }
  compositor::CompResult<> composite(std::span<const compositor::LayerDesc> layers,
                                     const std::shared_ptr<platform::gpu::TextureView>&,
                                     std::uint32_t, std::uint32_t, std::uint8_t) override {
    drawn.assign(layers.begin(), layers.end());
    return {};
  }
};

struct Fixture {
  RecordingCompositor* comp = nullptr;
  std::unique_ptr<Engine> engine;
  Fixture() {
    auto c = std::make_unique<RecordingCompositor>();
    comp = c.get();
    engine = std::make_unique<Engine>(std::move(c));
  }
};

media::DecodedFrame rgba(std::uint32_t w, std::uint32_t h, std::uint64_t frame) {
  return media::DecodedFrame{
      .pixels = media::PixelBytes(std::size_t{w} * h * 4), .frame = frame, .width = w, .height = h};
}

const std::string kTitle = ",\"text\":{\"content\":\"Hi\",\"font_size\":20}";

// A still title beside a video clip across a four-frame dissolve at frame 100: the title takes
// both of its sides' slots in turn, under its raster key 0, and the layer is a transition.
TEST(RenderAt, ATitleOnEitherSideOfATransitionIsDrawn) {
  const struct {
    const char* name;
    std::string a_extra, b_extra;
    std::uint64_t title, video;  // flat clip indices
    std::uint64_t video_frame;   // the video side's source frame at frame 100
    std::uint32_t title_slot;
  } cases[] = {
      {"title going out", kTitle, "", 0, 1, 10, 0},
      {"title coming in", "", kTitle, 1, 0, 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    ASSERT_TRUE(fx.engine->load_timeline_json(doc(
        {track("v1", "Video", {clip("a", 0, 0, 100, c.a_extra), clip("b", 100, 10, 200, c.b_extra)},
               {transition("a", 4)})})));
    ASSERT_TRUE(fx.engine->push_frame(c.video, rgba(4, 2, c.video_frame)).has_value());
    const auto report = fx.engine->render_at(100, nullptr, 64, 36);
    ASSERT_TRUE(report) << report.error().to_string();
    const auto* layers = std::get_if<dwelmor_engine::FrameReport::Layers>(&report->value);
    ASSERT_NE(layers, nullptr);
    ASSERT_EQ(layers->reports.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<LayerReport::Transition>(layers->reports[0].value));
    ASSERT_EQ(fx.comp->drawn.size(), 1u);
    EXPECT_TRUE(fx.comp->drawn[0].a_slot.has_value());
    EXPECT_TRUE(fx.comp->drawn[0].b_slot.has_value());
    EXPECT_EQ(fx.comp->slots[c.title_slot], (std::pair<std::uint64_t, std::uint64_t>{c.title, 0}));
    ASSERT_NE(fx.engine->cache.get(c.title, 0), nullptr);
    EXPECT_EQ(fx.engine->cache.get(c.title, 0)->width, 64u);
  }
}

// Output sides that do not fit the nesting's scale saturate rather than wrap to a 1 px group.
TEST(RenderAt, NestedSidesSaturateAtAbsurdOutputScales) {
  Fixture fx;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(fx.engine->load_timeline_json(
      doc({track("v0", "Video", {clip("m", 0, 0, 10, ",\"group\":[\"h\"]")}),
           track("v1", "Video",
                 {clip("h", 0, 0, 10, ",\"sequence\":{\"width\":4000000000,\"height\":18}")})},
          "30", 1, 1)));
  ASSERT_TRUE(fx.engine->push_frame(0, rgba(4, 2, 5)).has_value());
  const auto report = fx.engine->render_at(5, nullptr, kMax, 1);
  ASSERT_TRUE(report) << report.error().to_string();
  // The member is drawn into the sequence's group, then the group is drawn as the head's layer.
  ASSERT_EQ(fx.comp->drawn.size(), 2u);
  ASSERT_EQ(fx.comp->drawn[0].nest.size(), 1u);
  EXPECT_EQ(fx.comp->drawn[0].nest[0].width, kMax);
  EXPECT_EQ(fx.comp->drawn[0].nest[0].height, kMax);
}

}  // namespace
