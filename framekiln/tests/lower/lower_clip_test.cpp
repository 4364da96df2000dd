// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Clip lowering: bypassed effects, group heads, where fade and animation effects go, editor-only
// keys, and the keyframe shift.
#include <gtest/gtest.h>

#include "framekiln/lower/lower.hpp"
#include "lower/lower_test_util.hpp"

namespace {

using namespace lower_test;  // the tests' JSON helpers

// The document defaults to empty and gives the surrounding project and timelines that sequence
// heads read.
Json lower_video(const Json& clip, const Json& document = Json::object()) {
  return lower_one(clip, "Video", document);
}

// The "type" of each effect, in order.
std::vector<std::string> types(const Json& clip) {
  std::vector<std::string> out;
  // An effect with no type shows as "?", so it still counts in the order.
  for (const Json& e : clip.value("effects", Json::array())) out.push_back(e.value("type", "?"));
  return out;
}

TEST(LowerClip, BypassedEffectsAreDropped) {
  const Json clip = J(R"({"id": "a", "effects": [{"type": "blur", "bypass": true},
                                                 {"type": "glow", "bypass": false},
                                                 {"type": "vignette"}]})");
  // Only bypass exactly true drops an effect; an explicit false is kept along with its key.
  EXPECT_EQ(lower_video(clip)["effects"],
            J(R"([{"type": "glow", "bypass": false}, {"type": "vignette"}])"));
}

// None of these editor-only fade, animation, link and label settings makes an effect, so they
// vanish on both track kinds and an absent effects list stays absent.
TEST(LowerClip, PlainClipKeepsItsEffectsAndLosesEditorKeys) {
  Json clip = J(R"({"id": "a", "src_out_frame": 30, "embedded_audio": true, "angle": "cam",
                    "audio_xfade_frames": 4, "disabled": false})");
  Json editor_only = J(R"({"fade_in_frames": 0, "fade_out_frames": 0, "fade_in_curve": "fast",
      "fade_out_curve": "fast", "fade_out_echo": {"mix": 0}, "audio_fade_in_frames": 0,
      "audio_fade_out_frames": 0, "audio_fade_in_curve": "x", "audio_fade_out_curve": "x",
      "audio_fade_out_echo": null, "animation_in": {"preset": "nope"},
      "animation_out": {"preset": "ken_burns"}, "animation_loop": {"preset": "fade"},
      "link_id": "l", "link_offset": 2, "label": "L", "color": "#fff", "scene": 3})");
  for (const char* kind : {"Video", "Audio"}) {
    SCOPED_TRACE(kind);
    Json with_keys = clip;
    with_keys.update(editor_only);
    const Json lowered = lower_one(with_keys, kind);
    EXPECT_EQ(lowered, clip);  // no "effects" appears, the late keys are still there
    // When an effects list is present, it passes through unchanged.
    with_keys["effects"] = J(R"([{"type": "glow"}])");
    EXPECT_EQ(lower_one(with_keys, kind)["effects"], J(R"([{"type": "glow"}])"));
  }
}

// On Audio, own effects come first, then echo, then the volume fade, and animation and audio_ keys
// add nothing. On Video, the fade's transform and the animation effects go before own effects.
// Echo and audio_ keys count only with embedded_audio true: then the picture fade's echo and
// volume follow own effects, and after them the audio_ fade's echo and volume.
TEST(LowerClip, EffectOrderTable) {
  const Json own = J(R"([{"type": "glow"}])");
  const Json fade_in = J(R"({"fade_in_frames": 5})");
  const Json echo = J(R"({"fade_out_echo": {"delay_frames": 2, "feedback": 0.3, "mix": 0.4}})");
  const Json sound = J(R"({"audio_fade_out_frames": 4,
                           "audio_fade_out_echo": {"feedback": 0.2, "mix": 0.1}})");
  const Json anim = J(R"({"animation_in": {"preset": "blur", "duration_frames": 6},
                          "animation_loop": {"preset": "pulse", "duration_frames": 10}})");
  const struct {
    const char* name;
    const char* kind;
    std::vector<Json> parts;
    std::vector<std::string> want;
  } cases[] = {
      {"audio fade-in: volume after own effects", "Audio", {fade_in}, {"glow", "volume"}},
      {"audio echo before volume", "Audio", {fade_in, echo}, {"glow", "echo", "volume"}},
      {"audio echo without a fade", "Audio", {echo}, {"glow", "echo"}},
      {"audio ignores animation and sound keys", "Audio", {anim, sound}, {"glow"}},
      {"video fade and animation in front, no sound",
       "Video",
       {fade_in, echo, sound, anim},
       {"transform", "transform", "blur", "transform", "glow"}},
      {"video with embedded sound gets the sound effects",
       "Video",
       {fade_in, echo, sound, J(R"({"embedded_audio": true})")},
       {"transform", "glow", "echo", "volume", "echo", "volume"}},
      {"embedded sound fade only",
       "Video",
       {sound, J(R"({"embedded_audio": true})")},
       {"glow", "echo", "volume"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 100 frames gives every fade and echo room.
    Json clip = {{"id", "a"}, {"src_url", "m.mp4"}, {"src_out_frame", 100}, {"effects", own}};
    // Parts merge in order, and later parts override earlier top-level keys.
    for (const Json& p : c.parts) clip.update(p);
    EXPECT_EQ(types(lower_one(clip, c.kind)), c.want);
  }
}

TEST(LowerClip, FadeEffectsCarryTheEnvelope) {
  const Json clip = J(R"({"id": "a", "src_out_frame": 100, "fade_in_frames": 10,
                          "embedded_audio": true, "audio_fade_in_frames": 20})");
  const Json lowered = lower_video(clip);
  // The picture fade's 10-frame ramp appears twice, as transform opacity and as a volume, and the
  // 20-frame audio_ fade adds a second volume.
  ASSERT_EQ(types(lowered), (std::vector<std::string>{"transform", "volume", "volume"}));
  EXPECT_EQ(keys(lowered["effects"][0]["opacity"]["keyframes"]), "0:0.0; 10:1.0");
  EXPECT_EQ(keys(lowered["effects"][1]["volume"]["keyframes"]), "0:0.0; 10:1.0");
  EXPECT_EQ(keys(lowered["effects"][2]["volume"]["keyframes"]), "0:0.0; 20:1.0");
  EXPECT_EQ(text(lowered["effects"][0]["scale"]), R"({"static_value":1.0})");
}

TEST(LowerClip, EffectsThatAreNotAListBecomeOne) {
  // A non-list effects value is discarded and replaced by a list holding just the fade-in volume.
  const Json clip = J(R"({"id": "a", "src_out_frame": 10, "fade_in_frames": 2, "effects": 5})");
  EXPECT_EQ(types(lower_one(clip, "Audio")), std::vector<std::string>{"volume"});
}

// A seq: source makes a sequence head: 40 source frames at speed 2 last 20 timeline frames, the
// timing keys are removed, and own effects pass through.
TEST(LowerClip, SequenceHeadTable) {
  const Json head = J(R"({"id": "s", "src_url": "seq:t2", "src_in_frame": 0, "src_out_frame": 40,
      "speed": 2, "speed_ramp": [], "rate": 1, "reverse": false, "preserve_pitch": true,
      "still": false, "frame_blend": true, "effects": [{"type": "eq"}]})");
  // A shelved timeline's own size is used as given, even a fractional height. A live or missing
  // timeline takes the project's size, and absent parts default to 1920 by 1080.
  const struct {
    const char* name;
    const char* document;
    const char* sequence;
  } cases[] = {
      {"nested timeline's own size",
       R"({"project": {"width": 1280}, "timelines": [{"id": "t2", "shelved": {"width": 640, "height": 360.5}}]})",
       R"({"height":360.5,"width":640})"},
      {"live timeline: the project's size or its defaults",
       R"({"project": {"width": 1280}, "timelines": [{"id": "t1"}, {"id": "t2"}]})",
       R"({"height":1080,"width":1280})"},
      {"missing timeline: the live project's size", R"({"project": {"width": 800, "height": 600}})",
       R"({"height":600,"width":800})"},
      {"missing timeline and no size: the frame size as integers", R"({"project": {}})",
       R"({"height":1080,"width":1920})"},
      {"shelved without size: the frame size as integers",
       R"({"timelines": [{"id": "t2", "shelved": {"tracks": []}}]})",
       R"({"height":1080,"width":1920})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json lowered = lower_video(head, J(c.document));
    EXPECT_EQ(text(lowered["sequence"]), c.sequence);
    // Compared as text, so the duration must be the integer 20, not 20.0.
    EXPECT_EQ(text(lowered["timeline_duration_frames"]), "20");
    for (const char* gone :
         {"speed", "speed_ramp", "rate", "reverse", "preserve_pitch", "still", "frame_blend"}) {
      EXPECT_FALSE(lowered.contains(gone)) << gone;
    }
    EXPECT_EQ(lowered["effects"], head["effects"]);
  }
  // A fractional frame size is rounded; the engine reads whole pixels.
  EXPECT_EQ(text(lower_one(head, "Video", J(R"({"project": {}})"), 1279.5, 719.4)["sequence"]),
            R"({"height":719,"width":1280})");
}

TEST(LowerClip, SequenceHeadLastsAtLeastOneFrame) {
  const Json head = J(R"({"id": "s", "src_url": "seq:t2", "src_in_frame": 5, "src_out_frame": 5})");
  // Equal in and out frames would give 0 frames, so the head is held to 1.
  EXPECT_EQ(lower_video(head)["timeline_duration_frames"], 1);
}

TEST(LowerClip, SequenceHeadGetsSoundFades) {
  const Json head = J(R"({"id": "s", "src_url": "seq:t2", "src_out_frame": 50,
                          "fade_out_frames": 10, "audio_fade_in_frames": 5})");
  // Without an embedded_audio key, the 10-frame fade-out still yields a transform and a volume,
  // and the 5-frame audio_ fade-in yields a second volume.
  EXPECT_EQ(types(lower_video(head)), (std::vector<std::string>{"transform", "volume", "volume"}));
}

TEST(LowerClip, ShiftEffectsMovesEveryKeyframe) {
  const Json effects = J(R"([
      {"type": "transform", "opacity": {"keyframes": [{"frame": 5, "value": 1}, {"frame": 2.6}]},
       "scale": {"static_value": 1.0}},
      {"type": "blur", "radius": {"keyframes": "x"}}, 7])");
  // -12 moves frame 5 to -7 and frame 2.6 to the integer -9 (from -9.4), keeping the other
  // keyframe fields. Static values, non-list keyframes and non-object effects pass through
  // unchanged.
  const Json shifted = framekiln::shift_effects(elems(effects), -12);
  EXPECT_EQ(shifted[0]["opacity"]["keyframes"], J(R"([{"frame": -7, "value": 1}, {"frame": -9}])"));
  EXPECT_EQ(shifted[0]["scale"], effects[0]["scale"]);
  EXPECT_EQ(shifted[1], effects[1]);
  EXPECT_EQ(shifted[2], 7);
  // Offset 0 copies as is (a float frame stays a float).
  EXPECT_EQ(text(framekiln::shift_effects(elems(effects), 0)), text(effects));
  // Sums saturate.
  const Json far = J(R"([{"p": {"keyframes": [{"frame": 9223372036854775807}]}}])");
  // int64 max plus 5 clamps at int64 max instead of wrapping.
  EXPECT_EQ(framekiln::shift_effects(elems(far), 5)[0]["p"]["keyframes"][0]["frame"],
            std::numeric_limits<std::int64_t>::max());
}

}  // namespace
