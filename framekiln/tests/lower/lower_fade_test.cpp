// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Fades and fade echo as keyframes.
#include <gtest/gtest.h>

#include "framekiln/lower/lower.hpp"
#include "lower/lower_test_util.hpp"

namespace {

using namespace lower_test;  // the tests' JSON helpers

// Settings give the fades, and source 0 to length gives the clip's length, unless
// timeline_duration_frames is set.
Json clip_of_length(std::int64_t length, const char* settings) {
  Json clip = J(settings);
  clip["src_in_frame"] = 0;
  clip["src_out_frame"] = length;
  return clip;
}

// Keys print as frame:value with any handles. Two 8-frame fades on a 10-frame clip meet at frame
// 5, where the fade-in gives 5/8 and the fade-out gives (10 - 5)/8, both 0.625. Handles scale with
// the fade. Fast sets 0.8 of value on the start key's out handle and 0.6 of the length on the end
// key's in handle (-6 for 10 frames). Smooth sets 0.4 of the length on both (8 for 20). With
// length 0, a stored 40 frames runs the 5-frame fade-out from 35 to 40.
TEST(LowerFade, EnvelopeTable) {
  const struct {
    const char* name;
    std::int64_t length;
    const char* settings;
    const char* want;  // "" for no envelope
  } cases[] = {
      {"fade-in only", 100, R"({"fade_in_frames": 10})", "0:0.0; 10:1.0"},
      {"in and out", 100, R"({"fade_in_frames": 10, "fade_out_frames": 20})",
       "0:0.0; 10:1.0; 80:1.0; 100:0.0"},
      {"in and out share the middle key", 100, R"({"fade_in_frames": 50, "fade_out_frames": 50})",
       "0:0.0; 50:1.0; 100:0.0"},
      {"overlap peaks where the fades cross", 10, R"({"fade_in_frames": 8, "fade_out_frames": 8})",
       "0:0.0; 5:0.625; 10:0.0"},
      {"overlap on a one-frame clip drops the repeated frame", 1,
       R"({"fade_in_frames": 1, "fade_out_frames": 1})", "0:0.0; 1:0.0"},
      {"10.5 rounds to 11", 100, R"({"fade_in_frames": 10.5})", "0:0.0; 11:1.0"},
      {"negative counts as 0", 100, R"({"fade_in_frames": -3})", ""},
      {"longer than the clip is the clip", 100, R"({"fade_in_frames": 500})", "0:0.0; 100:1.0"},
      {"a string is 0", 100, R"({"fade_in_frames": "10"})", ""},
      {"fast in", 100, R"({"fade_in_frames": 10, "fade_in_curve": "fast"})",
       "0:0.0 in(0.0,0.0) out(0.0,0.8); 10:1.0 in(-6.0,0.0) out(0.0,0.0)"},
      {"smooth out", 100, R"({"fade_out_frames": 20, "fade_out_curve": "smooth"})",
       "0:1.0; 80:1.0 in(0.0,0.0) out(8.0,0.0); 100:0.0 in(-8.0,0.0) out(0.0,0.0)"},
      {"fast out", 100, R"({"fade_out_frames": 10, "fade_out_curve": "fast"})",
       "0:1.0; 90:1.0 in(0.0,0.0) out(0.0,-0.8); 100:0.0 in(-6.0,0.0) out(0.0,0.0)"},
      {"Fast with a capital is plain", 100, R"({"fade_in_frames": 10, "fade_in_curve": "Fast"})",
       "0:0.0; 10:1.0"},
      {"curved out on a shared key keeps the in handle", 100,
       R"({"fade_in_frames": 50, "fade_in_curve": "fast", "fade_out_frames": 50, "fade_out_curve": "smooth"})",
       "0:0.0 in(0.0,0.0) out(0.0,0.8); 50:1.0 in(-30.0,0.0) out(20.0,0.0); "
       "100:0.0 in(-20.0,0.0) out(0.0,0.0)"},
      {"curved out over the whole clip", 10,
       R"({"fade_out_frames": 10, "fade_out_curve": "smooth"})",
       "0:1.0 in(0.0,0.0) out(4.0,0.0); 10:0.0 in(-4.0,0.0) out(0.0,0.0)"},
      {"plain out over the whole clip", 10, R"({"fade_out_frames": 10})", "0:1.0; 10:0.0"},
      {"stored duration sets the length", 0,
       R"({"fade_out_frames": 5, "timeline_duration_frames": 40})", "0:1.0; 35:1.0; 40:0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty prefix reads the picture keys: fade_in_frames, fade_out_frames and their curves.
    const std::optional<Json> env =
        framekiln::fade_envelope(clip_of_length(c.length, c.settings), "");
    EXPECT_EQ(env ? keys(*env) : "", c.want);
  }
}

TEST(LowerFade, PrefixSelectsTheSoundFades) {
  const Json clip = clip_of_length(
      100,
      R"({"fade_in_frames": 10, "audio_fade_out_frames": 30, "audio_fade_out_curve": "fast"})");
  // With "audio_", only the audio_ keys count, so this is a 30-frame fast fade-out from 70 to 100
  // with in handle -18 (0.6 of 30).
  EXPECT_EQ(keys(*framekiln::fade_envelope(clip, "audio_")),
            "0:1.0; 70:1.0 in(0.0,0.0) out(0.0,-0.8); 100:0.0 in(-18.0,0.0) out(0.0,0.0)");
  // With the empty prefix, only the plain fade_in_frames counts.
  EXPECT_EQ(keys(*framekiln::fade_envelope(clip, "")), "0:0.0; 10:1.0");
}

// The echo's mix rises from 0 to mix over delay_frames and ends where the fade-out starts, or at
// the clip's end if there is no fade-out: 100 - 20 = 80, reached from 74. The start clamps at 0,
// and 97.5 rounds to 98. A zero mix or feedback, or a non-number mix, gives no echo.
TEST(LowerFade, EchoTable) {
  const struct {
    const char* name;
    const char* settings;
    const char* want;  // mix keys, or "" for no echo
  } cases[] = {
      {"swells over the delay before the fade-out",
       R"({"fade_out_frames": 20, "fade_out_echo": {"delay_frames": 6, "feedback": 0.4, "mix": 0.5}})",
       "74:0.0; 80:0.5"},
      {"no delay: one key",
       R"({"fade_out_frames": 20, "fade_out_echo": {"feedback": 0.4, "mix": 0.5}})", "80:0.5"},
      {"no fade-out: at the clip's end",
       R"({"fade_out_echo": {"delay_frames": 6, "feedback": 0.4, "mix": 0.5}})", "94:0.0; 100:0.5"},
      {"a delay longer than the clip starts at 0",
       R"({"fade_out_echo": {"delay_frames": 600, "feedback": 0.4, "mix": 0.5}})",
       "0:0.0; 100:0.5"},
      {"a half-frame start rounds away from zero",
       R"({"fade_out_echo": {"delay_frames": 2.5, "feedback": 0.4, "mix": 0.5}})",
       "98:0.0; 100:0.5"},
      {"mix 0 is no echo", R"({"fade_out_echo": {"feedback": 0.4, "mix": 0}})", ""},
      {"feedback 0 is no echo", R"({"fade_out_echo": {"feedback": 0, "mix": 0.5}})", ""},
      {"mix must be a number", R"({"fade_out_echo": {"feedback": 0.4, "mix": "0.5"}})", ""},
      {"no settings", R"({"fade_out_frames": 20})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> echo = framekiln::fade_echo_json(clip_of_length(100, c.settings), "");
    EXPECT_EQ(echo ? keys((*echo)["mix"]["keyframes"]) : "", c.want);
  }
}

TEST(LowerFade, EffectForms) {
  const Json clip = clip_of_length(
      100,
      R"({"fade_out_frames": 20, "fade_out_echo": {"delay_frames": 6, "feedback": 0.4, "mix": 0.5}})");
  // delay_frames comes out as the float 6.0 though given as an integer, and the mix keys gain
  // linear interpolation.
  EXPECT_EQ(text(*framekiln::fade_echo_json(clip, "")),
            R"({"delay_frames":6.0,"feedback":0.4,"mix":{"keyframes":[)"
            R"({"frame":74,"interp":{"kind":"linear"},"value":0.0},)"
            R"({"frame":80,"interp":{"kind":"linear"},"value":0.5}]},"type":"echo"})");
  const Json env = J(R"([{"frame": 0}])");
  // The envelope goes under volume.keyframes exactly as given, with no interpolation added.
  EXPECT_EQ(text(framekiln::fade_volume_json(env)),
            R"({"type":"volume","volume":{"keyframes":[{"frame":0}]}})");
  // The envelope goes on opacity; every other channel gets an identity static: zero position,
  // anchor and rotation, and scale 1.
  EXPECT_EQ(text(framekiln::fade_transform_json(env)),
            R"({"anchor_x":{"static_value":0.0},"anchor_y":{"static_value":0.0},)"
            R"("opacity":{"keyframes":[{"frame":0}]},"position_x":{"static_value":0.0},)"
            R"("position_y":{"static_value":0.0},"rotation":{"static_value":0.0},)"
            R"("scale":{"static_value":1.0},"scale_x":{"static_value":1.0},)"
            R"("scale_y":{"static_value":1.0},"type":"transform"})");
}

}  // namespace
