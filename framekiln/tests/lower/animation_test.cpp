// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Animation presets: the library, slots, mirroring, tiling, eases and the seeded jitter.
#include "framekiln/lower/animation.hpp"

#include <gtest/gtest.h>

#include <set>

#include "framekiln/lower/lower.hpp"
#include "lower/lower_test_util.hpp"

namespace {

namespace animation = framekiln::animation;
using animation::FlatKey;
using animation::PresetKey;
using animation::Slot;
using namespace lower_test;  // the tests' JSON helpers

// Builds a clip spanning frames 0 to length with one slot object holding the preset name and, when
// given, duration_frames.
Json clip_with(const char* slot_key, const char* preset, std::optional<double> duration,
               std::int64_t length = 100, const char* id = "c1") {
  Json settings = {{"preset", preset}};
  if (duration) settings["duration_frames"] = *duration;
  return {{"id", id}, {"src_in_frame", 0}, {"src_out_frame", length}, {slot_key, settings}};
}

// The effects of one slot, with the whole budget.
std::vector<Json> effects_of(const Json& clip, Slot slot) {
  // The full budget keeps these tests from being refused. On an error the test fails and an empty
  // list stands in for the effects.
  std::size_t keys_left = framekiln::kMaxAnimationKeys;
  // 1920 and 1080 are the picture width and height. The shake bounds below scale with them (1920 x
  // 0.006, 1080 x 0.004).
  auto effects = animation::slot_effects(clip, slot, 1920.0, 1080.0, keys_left);
  EXPECT_TRUE(effects.has_value()) << effects.error();
  return effects.value_or(std::vector<Json>());
}

// The animated parameters of a slot's effects as "effect.param: keys", one per line.
std::string animated(const std::vector<Json>& effects) {
  // Walks every parameter of every effect and keeps only object parameters that hold keyframes, so
  // static_value parameters are skipped.
  std::string out;
  for (const Json& e : effects) {
    for (const auto& [param, value] : e.items()) {
      if (!value.is_object() || !value.contains("keyframes")) continue;
      out += e["type"].get<std::string>() + "." + param + ": " + keys(value["keyframes"]) + "\n";
    }
  }
  return out;
}

TEST(Animation, LibraryHoldsEveryPreset) {
  const Json& library = animation::presets();
  std::set<std::string> ids;
  for (const Json& p : library["presets"]) {
    ids.insert(p["id"].get<std::string>());
    EXPECT_TRUE(p["kind"] == "inout" || p["kind"] == "loop") << p["id"];
    EXPECT_FALSE(p["tracks"].empty()) << p["id"];
  }
  // A repeated id would shrink the set below 27, so this also proves the ids are unique. The
  // address check shows that presets() returns one shared object.
  EXPECT_EQ(ids.size(), 27u);
  EXPECT_EQ(&library, &animation::presets());
}

TEST(Animation, SlotTable) {
  // Worked cases on a 0 to 100 clip. A 15-frame fade out starts at 85 (100 - 15) and ends at 100.
  // A duration of 200 is cut to the clip's 100. A missing duration means one frame. A 40-frame
  // ken_burns tiles keys at 0, 40, 80 and 120. An unknown preset, a name that is not a string, or
  // a preset of the wrong kind for its slot gives no effects rather than an error.
  const struct {
    const char* name;
    Json clip;
    Slot slot;
    const char* want;
  } cases[] = {
      {"fade in", clip_with("animation_in", "fade", 15), Slot::in,
       "transform.opacity: 0:0.0; 15:1.0\n"},
      {"fade out ends on the clip's last frame", clip_with("animation_out", "fade", 15), Slot::out,
       "transform.opacity: 85:1.0; 100:0.0\n"},
      {"slide from the left, in", clip_with("animation_in", "slide_left", 10), Slot::in,
       "transform.position_x: 0:-2112.0 in(0.0,0.0) out(4.2,0.0); 10:0.0\n"},
      {"slide from the left, out", clip_with("animation_out", "slide_left", 10), Slot::out,
       "transform.position_x: 90:0.0 in(0.0,0.0) out(3.3333333333333335,-704.0); "
       "100:-2112.0 in(-4.2,0.0) out(0.0,0.0)\n"},
      {"duration longer than the clip is the clip", clip_with("animation_in", "fade", 200),
       Slot::in, "transform.opacity: 0:0.0; 100:1.0\n"},
      {"no duration is one frame", clip_with("animation_in", "fade", std::nullopt), Slot::in,
       "transform.opacity: 0:0.0; 1:1.0\n"},
      {"blur in: opacity, then a blur effect", clip_with("animation_in", "blur", 15), Slot::in,
       "transform.opacity: 0:0.0; 8:1.0\n"
       "blur.radius: 0:32.4 in(0.0,0.0) out(6.3,0.0); 15:0.0\n"},
      {"ken burns tiles; a tile's first key replaces the last one's end",
       clip_with("animation_loop", "ken_burns", 40), Slot::loop,
       "transform.scale: 0:1.0; 40:1.0; 80:1.0; 120:1.12\n"},
      {"pop: inOut eases both sides", clip_with("animation_in", "pop", 10), Slot::in,
       "transform.opacity: 0:0.0; 3:1.0\n"
       "transform.scale: 0:0.0 in(0.0,0.0) out(3.36,0.0); "
       "8:1.08 in(-2.6666666666666665,-0.36000000000000004) out(0.84,0.0); "
       "10:1.0 in(-0.84,0.0) out(0.0,0.0)\n"},
      {"flicker holds", clip_with("animation_in", "flicker_in", 20), Slot::in,
       "transform.opacity: 0:0.0 hold; 4:1.0 hold; 7:0.0 hold; 10:1.0 hold; 12:0.4 hold; 14:1.0; "
       "20:1.0\n"},
      {"unknown preset", clip_with("animation_in", "nope", 10), Slot::in, ""},
      {"loop preset in the in slot", clip_with("animation_in", "ken_burns", 10), Slot::in, ""},
      {"in-out preset in the loop slot", clip_with("animation_loop", "fade", 10), Slot::loop, ""},
      {"preset name that is not a string",
       J(R"({"src_out_frame": 9, "animation_in": {"preset": 3}})"), Slot::in, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The keys are compared as text, so a failing case prints both renderings.
    EXPECT_EQ(animated(effects_of(c.clip, c.slot)), c.want);
  }
}

// The in slot's single transform effect carries every transform parameter. Only opacity is
// animated; the rest hold static defaults (scales 1, all others 0). text() prints keys sorted, so
// the expected string follows alphabetical order.
TEST(Animation, SlotTransformHasEveryParameter) {
  const auto effects = effects_of(clip_with("animation_in", "fade", 15), Slot::in);
  ASSERT_EQ(effects.size(), 1u);
  Json statics = effects[0];
  statics.erase("opacity");
  EXPECT_EQ(text(statics),
            R"({"anchor_x":{"static_value":0.0},"anchor_y":{"static_value":0.0},)"
            R"("position_x":{"static_value":0.0},"position_y":{"static_value":0.0},)"
            R"("rotation":{"static_value":0.0},"scale":{"static_value":1.0},)"
            R"("scale_x":{"static_value":1.0},"scale_y":{"static_value":1.0},"type":"transform"})");
}

TEST(Animation, JitterCheckValues) {
  // The seed is taken from "clip id/parameter", and this fixed value pins the hash for that
  // string.
  EXPECT_EQ(animation::jitter_seed("c1/position_x"), 174155572u);
  const Json clip = clip_with("animation_loop", "shake", 30);
  const auto effects = effects_of(clip, Slot::loop);
  ASSERT_EQ(effects.size(), 1u);
  const Json& x = effects[0]["position_x"]["keyframes"];
  const Json& y = effects[0]["position_y"]["keyframes"];
  // Over the whole clip: every 2 frames from 0 to 100, every 3 frames from 0 to 99.
  ASSERT_EQ(x.size(), 51u);
  ASSERT_EQ(y.size(), 34u);
  EXPECT_EQ(x[50]["frame"], 100);
  EXPECT_EQ(y[33]["frame"], 99);
  // First value: 1920 x 0.006 x (2u - 1), u = 2794711299 / 2^32.
  EXPECT_EQ(text(x[0]), R"({"frame":0,"interp":{"kind":"linear"},"value":3.4719996803998945})");
  // Every x key stays within 11.52 (1920 x 0.006) and every y key within 4.32 (1080 x 0.004).
  for (const Json& k : x) EXPECT_LE(std::abs(k["value"].get<double>()), 1920 * 0.006);
  for (const Json& k : y) EXPECT_LE(std::abs(k["value"].get<double>()), 1080 * 0.004);
  // The same clip gives the same keys; another clip id gives others.
  EXPECT_EQ(effects_of(clip, Slot::loop), effects);
  const Json other = clip_with("animation_loop", "shake", 30, 100, "c2");
  // Changing the id to "c2" changes the seed string and therefore the x keys.
  EXPECT_NE(effects_of(other, Slot::loop)[0]["position_x"], x);
}

TEST(Animation, FlickerJitterCentresOnFullOpacity) {
  // A 10-frame clip keeps the key count small. Every jittered opacity value must lie within 0.3 of
  // full opacity.
  const auto effects = effects_of(clip_with("animation_loop", "flicker", 1, 10), Slot::loop);
  const Json& keys_of_opacity = effects.at(0)["opacity"]["keyframes"];
  ASSERT_EQ(keys_of_opacity.size(), 4u);  // frames 0, 3, 6, 9
  for (const Json& k : keys_of_opacity) {
    EXPECT_NEAR(k["value"].get<double>(), 1.0, 0.3);
  }
}

// Traced from the table: key j of the result takes the time 1 - t and the value of input key 3 -
// j. Its ease comes from the input key just before that one, with in and out swapped and inOut
// kept; for example, input 0 ("out") becomes "in" on output 2. The last output key is always
// linear, so the input's final "hold" is dropped.
TEST(Animation, MirrorKeys) {
  const std::vector<PresetKey> keys_in = {
      {0.0, 0.0, "out"}, {0.12, 1.06, "in"}, {0.5, 1.0, "inOut"}, {1.0, 1.0, "hold"}};
  const std::vector<PresetKey> mirrored = animation::mirror_keys(keys_in);
  ASSERT_EQ(mirrored.size(), 4u);
  const struct {
    double t, v;
    const char* ease;
  } want[] = {{0.0, 1.0, "inOut"}, {0.5, 1.0, "out"}, {0.88, 1.06, "in"}, {1.0, 0.0, "linear"}};
  for (std::size_t j = 0; j < 4; ++j) {
    SCOPED_TRACE(j);
    EXPECT_DOUBLE_EQ(mirrored[j].t, want[j].t);
    EXPECT_EQ(mirrored[j].v, want[j].v);
    EXPECT_EQ(mirrored[j].ease, want[j].ease);
  }
  // An empty input gives an empty result.
  EXPECT_TRUE(animation::mirror_keys({}).empty());
}

// Rules the cases pin down: of keys at the same frame, the later one wins. A hold is written on
// every key but the last. A key's ease shapes the segment that starts at it, so a last key's ease
// is ignored. A single key is just frame:value, and no keys gives an empty string.
TEST(Animation, ToKeyframesTable) {
  const struct {
    const char* name;
    std::vector<FlatKey> keys;
    const char* want;
  } cases[] = {
      {"linear", {{"linear", 0, 0.0}, {"linear", 10, 1.0}}, "0:0.0; 10:1.0"},
      {"a later key at the same frame wins",
       {{"out", 0, 0.0}, {"linear", 0, 5.0}, {"linear", 3, 1.0}},
       "0:5.0; 3:1.0"},
      {"hold until the next key; a last hold is linear",
       {{"hold", 0, 0.0}, {"hold", 5, 1.0}},
       "0:0.0 hold; 5:1.0"},
      {"in eases the arrival",
       {{"in", 0, 0.0}, {"linear", 6, 3.0}},
       "0:0.0 in(0.0,0.0) out(2.0,1.0); 6:3.0 in(-2.52,0.0) out(0.0,0.0)"},
      {"a last key's own ease does not count",
       {{"linear", 0, 0.0}, {"out", 6, 3.0}},
       "0:0.0; 6:3.0"},
      {"single key", {{"inOut", 4, 2.0}}, "4:2.0"},
      {"no keys", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(animation::to_keyframes(c.keys)), c.want);
  }
}

TEST(Animation, LongLoopStaysInRange) {
  // A loop over a clip that ends near the range's top tiles without wrapping.
  Json clip = clip_with("animation_loop", "breathe", 4e18, 9223372036854775807);
  clip["src_in_frame"] = 0;
  const auto effects = effects_of(clip, Slot::loop);
  ASSERT_EQ(effects.size(), 1u);
  const Json& k = effects[0]["scale"]["keyframes"];
  // Strictly rising frames show that no sum wrapped round to a smaller value.
  for (std::size_t i = 1; i < k.size(); ++i) {
    EXPECT_LT(k[i - 1]["frame"].get<std::int64_t>(), k[i]["frame"].get<std::int64_t>());
  }
}

TEST(Animation, KeysComeOutOfTheBudget) {
  const Json fade = clip_with("animation_in", "fade", 15);  // two keys
  std::size_t keys_left = 3;
  // A fade makes two keys, so the budget falls from 3 to 1.
  ASSERT_TRUE(animation::slot_effects(fade, Slot::in, 1920.0, 1080.0, keys_left).has_value());
  EXPECT_EQ(keys_left, 1u);
  const auto refused = animation::slot_effects(fade, Slot::in, 1920.0, 1080.0, keys_left);
  // The second fade needs 2 keys but only 1 is left. It is refused, and the budget is left
  // unchanged. The message names the overall limit, not the keys left.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "animation presets would make more than 1000000 keyframes");
  EXPECT_EQ(keys_left, 1u);

  // Loops over an absurdly long clip are refused before any key is made.
  for (const char* preset : {"shake", "ken_burns"}) {
    SCOPED_TRACE(preset);
    std::size_t budget = framekiln::kMaxAnimationKeys;
    // A clip of 10^18 frames with 1-frame tiles would need far more keys than the whole budget, so
    // the call must be refused.
    const Json endless = clip_with("animation_loop", preset, 1, 1'000'000'000'000'000);
    EXPECT_FALSE(animation::slot_effects(endless, Slot::loop, 1920.0, 1080.0, budget).has_value());
  }
}

}  // namespace
