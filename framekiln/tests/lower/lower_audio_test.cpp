// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Companion tracks for the sound embedded in Video clips, and their cross-dissolves.
#include <gtest/gtest.h>

#include "framekiln/lower/lower.hpp"
#include "lower/lower_test_util.hpp"

namespace {

using namespace lower_test;  // the tests' JSON helpers

// Clips "a" (frames 0-99, source up to 400) and "b" (frames 100-199, source from 50), both with
// embedded sound, a asking for a 10-frame dissolve; a's media has 1000 frames.
Json camera_document(const Json& a_changes, const Json& b_changes,
                     const Json& media = J(R"([{"url": "a.mp4", "durationFrames": 1000}])")) {
  // Clip a uses source 300-400 of the 1000-frame a.mp4, and a 10-frame dissolve takes 5 frames
  // past its out point.
  Json a = J(R"({"id": "a", "src_url": "a.mp4", "src_in_frame": 300, "src_out_frame": 400,
                 "timeline_start_frame": 0, "embedded_audio": true, "audio_xfade_frames": 10})");
  // b.mp4 has no media entry; b's head room comes from src_in_frame, 50 here, which leaves well
  // over the 5 frames needed.
  Json b = J(R"({"id": "b", "src_url": "b.mp4", "src_in_frame": 50, "src_out_frame": 150,
                 "timeline_start_frame": 100, "embedded_audio": true})");
  // update replaces whole top-level keys, so a change row overrides only the fields it names.
  a.update(a_changes);
  b.update(b_changes);
  return {{"project",
           {{"fps", 30}, {"tracks", {{{"id", "cam"}, {"kind", "Video"}, {"clips", {a, b}}}}}}},
          {"media", media}};
}

// Every case expects the Video track plus one companion, cam::ea; if the count is not two, a null
// Json is returned instead of reading a missing second track.
Json companion(const Json& doc) {
  const Json out = lower(doc);
  EXPECT_EQ(track_ids(out), (std::vector<std::string>{"cam", "cam::ea"}));
  return out["tracks"].size() == 2 ? out["tracks"][1] : Json();
}

TEST(LowerEmbeddedAudio, CompanionTrackWithCrossDissolve) {
  const Json track = companion(camera_document(Json::object(), Json::object()));
  EXPECT_EQ(track["kind"], "Audio");
  EXPECT_EQ(clip_ids(track), (std::vector<std::string>{"a::ea", "b::ea"}));
  // The single transition sits after the first companion clip and uses a's requested 10 frames.
  EXPECT_EQ(track["transitions"],
            J(R"([{"after_clip_id": "a::ea", "kind": "CrossDissolve", "duration_frames": 10}])"));
  // The companion keeps a's source and timeline fields, drops embedded_audio and
  // audio_xfade_frames, and gains blend mode Normal and an empty effects list.
  EXPECT_EQ(track["clips"][0],
            J(R"({"id": "a::ea", "src_url": "a.mp4", "src_in_frame": 300, "src_out_frame": 400,
                  "timeline_start_frame": 0, "blend_mode": "Normal", "effects": []})"));
}

// Half the dissolve must fit on each side of the cut. b needs 5 source frames before src_in_frame:
// 5 passes and 3 fails, and at rate 2 it needs 10, so 9 fails. a needs 5 frames after
// src_out_frame within its media length: 995 + 5 = 1000 fits, 996 + 5 does not, and 999.9 floors
// to 999. Any speed but 1, reverse, a ramp, a gap, a 1-frame dissolve, a missing or non-numeric
// media length, or a dissolve longer than a's 100 frames gives none.
TEST(LowerEmbeddedAudio, CrossDissolveConditionsTable) {
  const struct {
    const char* name;
    const char* a;
    const char* b;
    const char* media;
    std::int64_t want;  // dissolve length, 0 for none
  } cases[] = {
      {"plain", "{}", "{}", nullptr, 10},
      {"1 frame is too short", R"({"audio_xfade_frames": 1})", "{}", nullptr, 0},
      {"1.5 rounds to 2", R"({"audio_xfade_frames": 1.5})", "{}", nullptr, 2},
      {"b at speed 2", "{}", R"({"speed": 2, "src_out_frame": 250})", nullptr, 0},
      {"speed 1.0 written out is fine", R"({"speed": 1.0})", R"({"speed": 1})", nullptr, 10},
      {"a reversed", R"({"reverse": true})", "{}", nullptr, 0},
      {"a with a speed ramp", R"({"speed_ramp": [{"from_src": 0, "speed": 1}]})", "{}", nullptr, 0},
      {"b without head room", "{}", R"({"src_in_frame": 3, "src_out_frame": 103})", nullptr, 0},
      {"b with exactly the head room", "{}", R"({"src_in_frame": 5, "src_out_frame": 105})",
       nullptr, 10},
      {"b at rate 2 needs twice the head room", "{}",
       R"({"src_in_frame": 9, "src_out_frame": 209, "rate": 2})", nullptr, 0},
      {"a's tail just fits", R"({"src_in_frame": 895, "src_out_frame": 995})", "{}", nullptr, 10},
      {"a's tail one frame short", R"({"src_in_frame": 896, "src_out_frame": 996})", "{}", nullptr,
       0},
      {"no media entry", "{}", "{}", "[]", 0},
      {"media length is a string", "{}", "{}", R"([{"url": "a.mp4", "durationFrames": "1000"}])",
       0},
      {"fractional media length rounds down", R"({"src_in_frame": 895, "src_out_frame": 995})",
       "{}", R"([{"url": "a.mp4", "durationFrames": 999.9}])", 0},
      {"not butted", "{}", R"({"timeline_start_frame": 101})", nullptr, 0},
      {"too long for a", R"({"audio_xfade_frames": 300})", "{}",
       R"([{"url": "a.mp4", "durationFrames": 100000}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null media column keeps the default a.mp4 entry.
    const Json doc =
        c.media ? camera_document(J(c.a), J(c.b), J(c.media)) : camera_document(J(c.a), J(c.b));
    const Json track = companion(doc);
    // The companion clips are made whatever happens to the dissolve.
    EXPECT_EQ(clip_ids(track), (std::vector<std::string>{"a::ea", "b::ea"}));
    const Json& t = track["transitions"];
    // A missing transition reads as 0, so one comparison covers both outcomes.
    EXPECT_EQ(t.empty() ? 0 : t[0]["duration_frames"].get<std::int64_t>(), c.want);
  }
}

TEST(LowerEmbeddedAudio, DissolvesDoNotOverlap) {
  // Three 4-frame clips, each asking for a 6-frame dissolve: the second would start (at 8 - 3)
  // before the first ends (at 4 + 3).
  Json clips = Json::array();
  for (int i = 0; i < 3; ++i) {
    clips.push_back({{"id", "c" + std::to_string(i)},
                     {"src_url", "m.mp4"},
                     {"src_in_frame", 100},
                     {"src_out_frame", 104},
                     {"timeline_start_frame", 4 * i},
                     {"embedded_audio", true},
                     {"audio_xfade_frames", 6}});
  }
  // The tracks sit at the top level here, with no project key.
  const Json doc = {{"tracks", {{{"id", "v"}, {"kind", "Video"}, {"clips", clips}}}},
                    {"media", J(R"([{"url": "m.mp4", "durationFrames": 1000}])")}};
  const Json out = lower(doc);
  // Cuts fall at 4 and 8, so the dissolves would span 1-7 and 5-11; only c0's is kept, and c1's is
  // dropped rather than shortened.
  EXPECT_EQ(out["tracks"][1]["transitions"],
            J(R"([{"after_clip_id": "c0::ea", "kind": "CrossDissolve", "duration_frames": 6}])"));
}

TEST(LowerEmbeddedAudio, CompanionClipKeepsSoundOnly) {
  const Json a = J(R"({"id": "a", "src_url": "a.mp4", "src_in_frame": 0, "src_out_frame": 50,
      "timeline_start_frame": 0, "embedded_audio": true, "fade_in_frames": 5, "speed": 1,
      "transform": 1, "text": {}, "angle": "x", "still": false, "adjustment": false,
      "grade": {}, "matte": {}, "frame_blend": true, "blend_mode": "Screen",
      "effects": [{"type": "glow"}, {"type": "eq"}, {"type": "pitch", "semitones": 2}]})");
  const Json doc = {{"tracks", {{{"id", "v"}, {"kind", "Video"}, {"clips", {a}}}}}};
  const Json ea = lower(doc)["tracks"][1]["clips"][0];
  // The companion keeps source and timing fields, speed and frame_blend. It drops the picture
  // effect glow but keeps eq and pitch in order, and blend_mode becomes Normal. The 5-frame
  // fade_in_frames is added last as a linear volume ramp from 0 to 1.
  EXPECT_EQ(ea, J(R"({"id": "a::ea", "src_url": "a.mp4", "src_in_frame": 0, "src_out_frame": 50,
      "timeline_start_frame": 0, "speed": 1, "frame_blend": true, "blend_mode": "Normal",
      "effects": [{"type": "eq"}, {"type": "pitch", "semitones": 2},
                  {"type": "volume", "volume": {"keyframes": [
                      {"frame": 0, "value": 0.0, "interp": {"kind": "linear"}},
                      {"frame": 5, "value": 1.0, "interp": {"kind": "linear"}}]}}]})"));
}

// A seq: group head, a muted or hidden Video track, an embedded_audio that is not boolean true,
// and an Audio track each leave only the original track.
TEST(LowerEmbeddedAudio, WhichTracksGetACompanion) {
  const struct {
    const char* name;
    const char* document;
    std::vector<std::string> tracks;
  } cases[] = {
      {"a group head has no companion",
       R"({"tracks": [{"id": "v", "kind": "Video", "clips": [
           {"id": "s", "src_url": "seq:nope", "src_out_frame": 5, "embedded_audio": true}]}]})",
       {"v"}},
      {"muted Video track: no companion, pictures kept",
       R"({"project": {"tracks": [{"id": "v", "kind": "Video", "clips": [
           {"id": "a", "src_out_frame": 5, "embedded_audio": true}]}]},
           "trackUi": {"v": {"muted": true}}})",
       {"v"}},
      {"hidden Video track has no clips",
       R"({"project": {"tracks": [{"id": "v", "kind": "Video", "clips": [
           {"id": "a", "src_out_frame": 5, "embedded_audio": true}]}]},
           "trackUi": {"v": {"hidden": true}}})",
       {"v"}},
      {"embedded_audio must be true",
       R"({"tracks": [{"id": "v", "kind": "Video", "clips": [
           {"id": "a", "src_out_frame": 5, "embedded_audio": "true"}]}]})",
       {"v"}},
      {"sound tracks never get one",
       R"({"tracks": [{"id": "a1", "kind": "Audio", "clips": [
           {"id": "a", "src_out_frame": 5, "embedded_audio": true}]}]})",
       {"a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json out = lower(J(c.document));
    EXPECT_EQ(track_ids(out), c.tracks);
  }
}

TEST(LowerEmbeddedAudio, GainAndPanAreCopied) {
  const Json doc = J(R"({"tracks": [{"id": "v", "kind": "Video", "gain": 0.5, "pan": null,
      "clips": [{"id": "a", "src_out_frame": 5, "embedded_audio": true}]}]})");
  const Json ea = lower(doc)["tracks"][1];
  EXPECT_EQ(ea["gain"], 0.5);
  // A null pan is left out of the companion rather than copied.
  EXPECT_FALSE(ea.contains("pan"));
}

TEST(LowerEmbeddedAudio, NestedVideoTracksComeFirst) {
  const Json doc = J(R"({
      "project": {"fps": 30, "tracks": [{"id": "v", "kind": "Video", "clips": [
          {"id": "top", "src_out_frame": 10, "embedded_audio": true},
          {"id": "s", "src_url": "seq:t2", "src_in_frame": 0, "src_out_frame": 10,
           "timeline_start_frame": 10}]}]},
      "timelines": [{"id": "main"}, {"id": "t2", "shelved": {"fps": 30, "tracks": [
          {"id": "in", "kind": "Video", "clips": [{"id": "x", "src_out_frame": 10,
                                                   "embedded_audio": true}]}]}}]})");
  // Track "in" of the shelved timeline t2, reached through the seq:t2 head s, becomes s::in and
  // comes before the top track; the companions follow all Video tracks in that same order.
  EXPECT_EQ(track_ids(lower(doc)), (std::vector<std::string>{"s::in", "v", "s::in::ea", "v::ea"}));
}

}  // namespace
