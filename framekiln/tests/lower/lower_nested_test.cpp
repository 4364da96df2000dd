// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Nested sequences: windows, trims, handles, grouping, ids, guards and the expansion budget.
#include <gtest/gtest.h>

#include "framekiln/lower/lower.hpp"
#include "lower/lower_test_util.hpp"

namespace {

using namespace lower_test;  // the tests' JSON helpers

// Builds a media clip whose source file is the id plus ".mp4". No timeline_duration_frames is
// stored, so lowering takes the length from the source span: in 0 and out 10 give 10 frames.
Json media_clip(const std::string& id, std::int64_t start, std::int64_t in, std::int64_t out) {
  return {{"id", id},
          {"src_url", id + ".mp4"},
          {"src_in_frame", in},
          {"src_out_frame", out},
          {"timeline_start_frame", start}};
}

// Same clip, but a src_url of "seq:" plus a timeline id makes it a sequence clip. Its in and out
// points then pick frames of that timeline instead of frames of a file.
Json sequence_clip(const std::string& id, const std::string& timeline, std::int64_t start,
                   std::int64_t in, std::int64_t out) {
  Json c = media_clip(id, start, in, out);
  c["src_url"] = "seq:" + timeline;
  return c;
}

// Transitions default to an empty array, so every track built here carries the key.
Json track(const std::string& id, const std::string& kind, Json clips,
           Json transitions = Json::array()) {
  return {{"id", id},
          {"kind", kind},
          {"clips", std::move(clips)},
          {"transitions", std::move(transitions)}};
}

// A shelved timeline gets 30 fps and a 640x360 frame. extra is merged over these with update, so
// it can replace the rate, as the guard cases do, or add keys such as trackUi.
Json shelved(const std::string& id, Json tracks, Json extra = Json::object()) {
  Json content = {{"fps", 30}, {"width", 640}, {"height", 360}, {"tracks", std::move(tracks)}};
  content.update(extra);
  return {{"id", id}, {"shelved", std::move(content)}};
}

Json document(Json tracks, Json timelines) {
  // The unshelved "main" goes first, which makes it the active timeline. The timelines passed in
  // follow it and are reached only through sequence clips.
  timelines.insert(timelines.begin(), Json{{"id", "main"}});
  return {
      {"project", {{"fps", 30}, {"width", 1920}, {"height", 1080}, {"tracks", std::move(tracks)}}},
      {"timelines", std::move(timelines)}};
}

// The sequence clip shows t2's frames 10 to 30 from parent frame 100. An inner frame f therefore
// lands at 100 + f - 10.
TEST(LowerNested, WindowTrimsAndMovesInnerClips) {
  // Sequence frames [10, 30) shown from parent frame 100.
  const Json doc = document(
      {track("v1", "Video", {sequence_clip("s", "t2", 100, 10, 30)})},
      {shelved("t2", {track("in", "Video",
                            {media_clip("early", 0, 0, 5), media_clip("x", 5, 0, 10),
                             media_clip("y", 15, 40, 60), media_clip("late", 30, 0, 9)})})});
  const Json out = lower(doc);
  ASSERT_EQ(track_ids(out), (std::vector<std::string>{"s::in", "v1"}));
  // Inner tracks come out ahead of the parent track that holds the head.
  const Json& inner = out["tracks"][0];
  // early runs 0 to 5 and ends before the window; late starts at 30, the window's end. Both are
  // left out. Kept clips take the head's id plus "::" as a prefix.
  EXPECT_EQ(clip_ids(inner), (std::vector<std::string>{"s::x", "s::y"}));
  // y's tail cut shows only in timeline_duration_frames: its src_out_frame stays 60, although only
  // 15 of its 20 source frames are shown.
  EXPECT_EQ(inner["kind"], "Video");
  // x ran 5..15: it keeps 10..15, trimmed by 5 at its head.
  EXPECT_EQ(text(inner["clips"][0]), text(J(R"({"id": "s::x", "src_url": "x.mp4", "effects": [],
      "src_in_frame": 5, "src_out_frame": 10, "timeline_start_frame": 100,
      "timeline_duration_frames": 5, "group": ["s"]})")));
  // y ran 15..35: it keeps 15..30, cut at its tail.
  EXPECT_EQ(text(inner["clips"][1]), text(J(R"({"id": "s::y", "src_url": "y.mp4",
      "src_in_frame": 40, "src_out_frame": 60, "timeline_start_frame": 105,
      "timeline_duration_frames": 15, "group": ["s"]})")));
  // The head stays on its track, now a group head.
  const Json head = out["tracks"][1]["clips"][0];
  // The head's sequence object holds only the shelved timeline's width and height, not its fps or
  // tracks.
  EXPECT_EQ(text(head["sequence"]), R"({"height":360,"width":640})");
  // The head keeps its own length, 30 - 10 = 20 frames.
  EXPECT_EQ(head["timeline_duration_frames"], 20);
}

// group_handles gives the extra inner frames that transitions beside clips[1] ("s") need. A
// transition after a leads into s and sets the head; one after s sets the tail.
TEST(LowerNested, GroupHandlesTable) {
  const Json clips = J(R"([{"id": "a"}, {"id": "s"}, {"id": "b"}])");
  const struct {
    const char* name;
    const char* transitions;
    framekiln::Handles want;
  } cases[] = {
      {"10 frames in: head 5", R"([{"after_clip_id": "a", "duration_frames": 10}])", {5, 0}},
      {"9 frames out: tail 5", R"([{"after_clip_id": "s", "duration_frames": 9}])", {0, 5}},
      {"1 frame in: head 0", R"([{"after_clip_id": "a", "duration_frames": 1}])", {0, 0}},
      {"largest wins",
       R"([{"after_clip_id": "s", "duration_frames": 4},
                           {"after_clip_id": "s", "duration_frames": 12}])",
       {0, 6}},
      {"float duration rounds", R"([{"after_clip_id": "a", "duration_frames": 7.5}])", {4, 0}},
      {"negative is nothing", R"([{"after_clip_id": "s", "duration_frames": -8}])", {0, 0}},
      {"unrelated", R"([{"after_clip_id": "b", "duration_frames": 10}])", {0, 0}},
  };
  // The wanted values halve the transition. Into s, 10 gives 5, 1 gives 0, and 7.5 rounds to 8 and
  // gives 4. Out of s, 9 gives 5. Of two transitions after s the larger, 12, sets 6. A negative
  // length, or a transition after b, which does not touch s, gives nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json transitions = J(c.transitions);
    EXPECT_EQ(framekiln::group_handles(clips[1], elems(clips), elems(transitions)), c.want);
  }
  // The first clip has nothing before it.
  const Json into_first = J(R"([{"after_clip_id": "", "duration_frames": 10}])");
  EXPECT_EQ(framekiln::group_handles(clips[0], elems(clips), elems(into_first)),
            (framekiln::Handles{0, 0}));
}

TEST(LowerNested, HandlesWidenTheWindow) {
  // A 10-frame transition into the sequence clip wants 5 inner frames before its in point.
  const Json doc = document(
      {track("v1", "Video", {media_clip("a", 0, 0, 50), sequence_clip("s", "t2", 50, 10, 30)},
             J(R"([{"after_clip_id": "a", "kind": "CrossDissolve", "duration_frames": 10}])"))},
      {shelved("t2", {track("in", "Video", {media_clip("x", 0, 0, 40)})})});
  // The 10-frame dissolve into s adds a head handle of 5, so the window [10, 30) grows to [5, 30).
  // x starts 5 frames before the head, at 50 - 5 = 45, runs 30 - 5 = 25 frames and begins at
  // source frame 5.
  const Json x = find_clip(lower(doc), "s::x");
  EXPECT_EQ(x["timeline_start_frame"], 45);
  EXPECT_EQ(x["timeline_duration_frames"], 25);
  EXPECT_EQ(x["src_in_frame"], 5);
}

// Each case puts a Wipe after inner clip a and shows the head over t2's frames 10 to 30. A
// transition survives only in the first case.
TEST(LowerNested, InnerTransitionsTable) {
  const struct {
    const char* name;
    Json clips;
    std::int64_t duration;
    bool kept;
  } cases[] = {
      {"7 frames between butted clips of 3 and 4",
       {media_clip("a", 10, 0, 3), media_clip("b", 13, 0, 4)},
       7,
       true},
      {"too long for the first clip",
       {media_clip("a", 10, 0, 3), media_clip("b", 13, 0, 4)},
       8,
       false},
      {"next clip cut off by the window",
       {media_clip("a", 10, 0, 20), media_clip("b", 30, 0, 4)},
       4,
       false},
      {"not butted", {media_clip("a", 10, 0, 3), media_clip("b", 14, 0, 4)}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first two cases a runs 10 to 13 and b 13 to 17: 7 frames is kept and 8 is dropped. In
    // the third, b starts at 30, the window's end, and is cut off. In the fourth, a ends at 13 and
    // b starts at 14, which leaves a one-frame gap.
    const Json doc = document({track("v1", "Video", {sequence_clip("s", "t2", 0, 10, 30)})},
                              {shelved("t2", {track("in", "Video", c.clips,
                                                    {{{"after_clip_id", "a"},
                                                      {"kind", "Wipe"},
                                                      {"duration_frames", c.duration},
                                                      {"softness", 0.5}}})})});
    const Json inner = lower(doc)["tracks"][0];
    ASSERT_EQ(inner["id"], "s::in");
    if (c.kept) {
      // A kept transition is renamed to the prefixed clip id; kind, duration and softness pass
      // unchanged. The 7 matches the only kept case.
      EXPECT_EQ(inner["transitions"], J(R"([{"after_clip_id": "s::a", "kind": "Wipe",
                                             "duration_frames": 7, "softness": 0.5}])"));
    } else {
      EXPECT_EQ(inner["transitions"], Json::array());
    }
  }
}

// Each case puts head s over t2's frames 0 to 10. Two output tracks mean t2's track was flattened
// in; one means the head stayed alone.
TEST(LowerNested, GuardsTable) {
  const Json one_clip = {track("in", "Video", {media_clip("x", 0, 0, 10)})};
  const struct {
    const char* name;
    Json timelines;
    std::size_t tracks;
  } cases[] = {
      {"plain", {shelved("t2", one_clip)}, 2},
      {"25 fps in a 30 fps project", {shelved("t2", one_clip, {{"fps", 25}})}, 1},
      {"30.00005 fps counts as 30", {shelved("t2", one_clip, {{"fps", 30.00005}})}, 2},
      {"no fps: the project's", {{{"id", "t2"}, {"shelved", {{"tracks", one_clip}}}}}, 2},
      {"pointing back at itself",
       {shelved("t2", {track("in", "Video", {sequence_clip("back", "t2", 0, 0, 10)})})},
       2},
      {"pointing back at the active timeline",
       {shelved("t2", {track("in", "Video", {sequence_clip("back", "main", 0, 0, 10)})})},
       2},
      {"missing timeline", {shelved("t3", one_clip)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json out =
        lower(document({track("v1", "Video", {sequence_clip("s", "t2", 0, 0, 10)})}, c.timelines));
    // A 25 fps timeline is not flattened into the 30 fps project, while 30.00005 counts as 30.
    // With no fps, the project's rate applies. A clip inside t2 that points back at t2 or at main
    // still lets t2 flatten once. When only t3 exists, the head's target t2 is unknown and adds
    // nothing.
    EXPECT_EQ(out["tracks"].size(), c.tracks);
    // The head stays a group head whatever happened.
    EXPECT_TRUE(out["tracks"].back()["clips"][0].contains("sequence"));
  }
}

TEST(LowerNested, EightLevelsAreFlattenedNotNine) {
  // t1 holds a sequence clip of t2, ..., t9 holds a media clip.
  Json timelines = Json::array();
  // t1 to t8 each hold one sequence clip of the next timeline, and t9 holds the media clip. The
  // top head c1 shows t1.
  for (int level = 1; level <= 9; ++level) {
    const std::string id = "t" + std::to_string(level);
    const Json inner = level < 9 ? sequence_clip("c" + std::to_string(level + 1),
                                                 "t" + std::to_string(level + 1), 0, 0, 10)
                                 : media_clip("leaf", 0, 0, 10);
    timelines.push_back(shelved(id, {track("v", "Video", {inner})}));
  }
  const Json out =
      lower(document({track("top", "Video", {sequence_clip("c1", "t1", 0, 0, 10)})}, timelines));
  // Levels 1 to 8 each push one track; the ninth sequence (t9) is left as a head.
  ASSERT_EQ(out["tracks"].size(), 9u);
  // The deepest flattened track comes first and carries every enclosing head's id in its prefix.
  EXPECT_EQ(out["tracks"][0]["id"], "c1::c2::c3::c4::c5::c6::c7::c8::v");
  const Json deepest = out["tracks"][0]["clips"][0];
  // c9 is not expanded and stays a head. Its group lists each enclosing head from the outermost
  // down, eight entries in all.
  EXPECT_EQ(deepest["id"], "c1::c2::c3::c4::c5::c6::c7::c8::c9");
  EXPECT_TRUE(deepest.contains("sequence"));
  EXPECT_EQ(deepest["group"],
            J(R"(["c1", "c1::c2", "c1::c2::c3", "c1::c2::c3::c4", "c1::c2::c3::c4::c5",
                  "c1::c2::c3::c4::c5::c6", "c1::c2::c3::c4::c5::c6::c7",
                  "c1::c2::c3::c4::c5::c6::c7::c8"])"));
}

TEST(LowerNested, SoundTracksAndEffects) {
  Json head = sequence_clip("s", "t2", 100, 10, 30);
  head["effects"] = J(R"([{"type": "glow"},
      {"type": "volume", "volume": {"keyframes": [{"frame": 0, "value": 1.0}]}}])");
  // t2 holds a video track, a sound track, and a second sound track that t2's own trackUi mutes.
  const Json doc =
      document({track("v1", "Video", {head})},
               {shelved("t2",
                        {track("in", "Video", {media_clip("x", 15, 0, 10)}),
                         track("mus", "Audio", {media_clip("m", 0, 0, 100)}, Json::array()),
                         track("muted", "Audio", {media_clip("q", 0, 0, 100)})},
                        {{"trackUi", {{"muted", {{"muted", true}}}}}})});
  const Json out = lower(doc);
  // Inner video goes before the parent track and inner sound after it. The muted inner track is
  // left out entirely, not just emptied.
  ASSERT_EQ(track_ids(out), (std::vector<std::string>{"s::in", "v1", "s::mus"}));
  // Inner clips get the sequence's sound effects, keyframes moved to their own time: x starts
  // 5 frames into the sequence clip.
  const Json x = find_clip(out, "s::x");
  // Of the head's two effects only volume reaches x; glow does not. x sits at t2 frame 15 and the
  // window starts at 10, so the keyframe at 0 moves to 0 - 5 = -5.
  EXPECT_EQ(x["effects"],
            J(R"([{"type": "volume", "volume": {"keyframes": [{"frame": -5, "value": 1.0}]}}])"));
  const Json m = find_clip(out, "s::m");
  // m is a sound clip and gets no group. Its source 0 to 100 is trimmed at the window start of 10,
  // so it starts with the head at 100. Its keyframe moves by 0 because it begins exactly where the
  // head does.
  EXPECT_FALSE(m.contains("group"));
  EXPECT_EQ(m["timeline_start_frame"], 100);
  EXPECT_EQ(m["src_in_frame"], 10);
  EXPECT_EQ(m["effects"][0]["volume"]["keyframes"][0]["frame"], 0);
}

TEST(LowerNested, SilencedTrackHearsNoInnerSound) {
  const Json doc = [] {
    // Here the parent track v1 is the one muted, in the document's own trackUi.
    Json d = document({track("v1", "Video", {sequence_clip("s", "t2", 0, 0, 10)})},
                      {shelved("t2", {track("in", "Video", {media_clip("x", 0, 0, 10)}),
                                      track("mus", "Audio", {media_clip("m", 0, 0, 10)})})});
    d["trackUi"] = {{"v1", {{"muted", true}}}};
    return d;
  }();
  // t2's video is still flattened, but its sound track mus is not added.
  EXPECT_EQ(track_ids(lower(doc)), (std::vector<std::string>{"s::in", "v1"}));
}

TEST(LowerNested, AngleSelectsOneInnerVideoTrack) {
  // Two inner camera tracks; an angle on the head names one of them.
  const Json inner = {track("cam1", "Video", {media_clip("x", 0, 0, 10)}),
                      track("cam2", "Video", {media_clip("y", 0, 0, 10)})};
  // A matching angle keeps only that inner video track. An unknown name, or no angle, keeps both.
  for (const auto& [angle, want] : std::vector<std::pair<Json, std::vector<std::string>>>{
           {"cam2", {"s::cam2", "v1"}},
           {"nope", {"s::cam1", "s::cam2", "v1"}},
           {nullptr, {"s::cam1", "s::cam2", "v1"}}}) {
    SCOPED_TRACE(angle.dump());
    Json head = sequence_clip("s", "t2", 0, 0, 10);
    if (!angle.is_null()) head["angle"] = angle;
    const Json out = lower(document({track("v1", "Video", {head})}, {shelved("t2", inner)}));
    EXPECT_EQ(track_ids(out), want);
    // The head's angle key is removed from the output in every case.
    EXPECT_FALSE(out["tracks"].back()["clips"][0].contains("angle"));
  }
}

TEST(LowerNested, SequenceOnASoundTrackBringsOnlyItsSound) {
  // Its pictures would be grouped under a head that is not on the timeline; they stay out.
  const Json doc = document(
      {track("a1", "Audio", {media_clip("a", 0, 0, 10), sequence_clip("s", "t2", 10, 0, 10)},
             J(R"([{"after_clip_id": "a", "kind": "CrossDissolve", "duration_frames": 4}])"))},
      {shelved("t2", {track("in", "Video", {media_clip("x", 0, 0, 10)}),
                      track("mus", "Audio", {media_clip("m", 0, 0, 10)})})});
  const Json out = lower(doc);
  // Only t2's sound track is added. The head itself leaves a1, and the dissolve after a, which led
  // into the head, goes with it.
  ASSERT_EQ(track_ids(out), (std::vector<std::string>{"a1", "s::mus"}));
  EXPECT_EQ(clip_ids(out["tracks"][0]), std::vector<std::string>{"a"});
  EXPECT_EQ(out["tracks"][0]["transitions"], Json::array());
  // m starts where the head did, at frame 10.
  EXPECT_EQ(find_clip(out, "s::m")["timeline_start_frame"], 10);
}

TEST(LowerNested, SequencesOnInnerSoundTracksAreDropped) {
  // Inside t2 the sound track holds a sequence clip n of t3, set between a and b.
  const Json doc = document(
      {track("v1", "Video", {sequence_clip("s", "t2", 0, 0, 30)})},
      {shelved("t2",
               {track("mus", "Audio",
                      {media_clip("a", 0, 0, 10), sequence_clip("n", "t3", 10, 0, 10),
                       media_clip("b", 20, 0, 10)},
                      J(R"([{"after_clip_id": "a", "kind": "CrossDissolve", "duration_frames": 2},
                                  {"after_clip_id": "n", "kind": "CrossDissolve", "duration_frames": 2}])"))}),
       shelved("t3", {track("deep", "Audio", {media_clip("z", 0, 0, 10)})})});
  const Json out = lower(doc);
  // n is dropped rather than expanded, so nothing of t3 appears. Both dissolves are removed: the
  // one into n and the one after it.
  ASSERT_EQ(track_ids(out), (std::vector<std::string>{"v1", "s::mus"}));
  EXPECT_EQ(clip_ids(out["tracks"][1]), (std::vector<std::string>{"s::a", "s::b"}));
  EXPECT_EQ(out["tracks"][1]["transitions"], Json::array());
}

TEST(LowerNested, ExpansionBudgetStopsFanOut) {
  // Eight levels of timelines, each showing the whole next one five times over (the copies may
  // overlap: the lowering does not care): 5^8 = 390,625 clips.
  Json timelines = Json::array();
  for (int level = 1; level <= 8; ++level) {
    Json clips = Json::array();
    for (int i = 0; i < 5; ++i) {
      clips.push_back(level < 8 ? sequence_clip("c" + std::to_string(i),
                                                "t" + std::to_string(level + 1), 0, 0, 50)
                                : media_clip("m" + std::to_string(i), i * 10, 0, 10));
    }
    timelines.push_back(shelved("t" + std::to_string(level), {track("v", "Video", clips)}));
  }
  const Json doc =
      document({track("top", "Video", {sequence_clip("s", "t1", 0, 0, 50)})}, timelines);
  // The count passes the 200,000-clip budget. engine_view_json then returns the message as its
  // error value instead of text.
  const auto out = framekiln::engine_view_json(doc);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "nested sequences expand to more than 200000 clips");
}

TEST(LowerNested, ClipFromTable) {
  // clip_from trims k timeline frames off a clip's head and moves the source in point by the
  // source frames those k frames covered.
  const struct {
    const char* name;
    const char* clip;
    std::int64_t k;
    const char* want;  // the keys clip_from sets, as text
  } cases[] = {
      {"speed 2, 4 frames", R"({"src_in_frame": 100, "src_out_frame": 200, "rate": 1, "speed": 2})",
       4, R"({"in":108,"out":200})"},
      {"speed 1.5, 3 frames: a half frame",
       R"({"src_in_frame": 100, "src_out_frame": 200, "speed": 1.5})", 3,
       R"({"frac":0.5,"in":104,"out":200})"},
      {"an existing fraction carries",
       R"({"src_in_frame": 10, "src_out_frame": 50, "src_in_frac": 0.25, "speed": 0.5})", 1,
       R"({"frac":0.75,"in":10,"out":50})"},
      {"fraction adds up to a whole frame",
       R"({"src_in_frame": 10, "src_out_frame": 50, "src_in_frac": 0.5, "speed": 0.5})", 1,
       R"({"in":11,"out":50})"},
      {"clamped below the out point", R"({"src_in_frame": 0, "src_out_frame": 10, "speed": 4})", 5,
       R"({"in":9,"out":10})"},
      {"ramp sections", R"({"src_in_frame": 0, "src_out_frame": 40,
           "speed_ramp": [{"from_src": 0, "speed": 2}, {"from_src": 20, "speed": 1}]})",
       12, R"({"in":22,"out":40})"},
      {"past the ramp sections",
       R"({"src_in_frame": 0, "src_out_frame": 10, "speed_ramp": [{"from_src": 0, "speed": 2}]})",
       7, R"({"in":9,"out":10})"},
      {"still keeps its frame", R"({"src_in_frame": 7, "src_out_frame": 7, "still": true})", 3,
       R"({"in":7,"out":8})"},
      {"reversed: the out point moves back",
       R"({"src_in_frame": 200, "src_out_frame": 280, "reverse": true})", 5,
       R"({"in":200,"out":275})"},
      {"reversed at speed 2 keeps its fraction",
       R"({"src_in_frame": 200, "src_out_frame": 280, "reverse": true, "speed": 2, "src_in_frac": 0.5})",
       3, R"({"frac":0.5,"in":200,"out":274})"},
      {"reversed, trimmed past its span",
       R"({"src_in_frame": 10, "src_out_frame": 20, "reverse": true})", 50,
       R"({"in":10,"out":11})"},
      {"k 0 changes nothing", R"({"src_in_frame": 100, "src_out_frame": 200, "src_in_frac": 0.5})",
       0, R"({"frac":0.5,"in":100,"out":200})"},
  };
  // Forward traces: speed 2 over 4 frames moves 8, from 100 to 108. Speed 1.5 over 3 frames moves
  // 4.5, giving in 104 with a 0.5 fraction. A fraction of 0.25 plus 0.5 gives 0.75, while 0.5 plus
  // 0.5 completes frame 11 and drops the key. Speed 4 over 5 frames would pass 20, so in stops at
  // out - 1 = 9.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Under the ramp, 10 frames at speed 2 reach source 20 and 2 more at speed 1 reach 22. A still
    // keeps in 7 and gets out 8. Reversed clips move the out point back instead: 280 - 5 = 275,
    // and 280 - 3 * 2 = 274 with the fraction kept. Trimming 50 from 20 stops at in + 1 = 11.
    const Json got = framekiln::clip_from(J(c.clip), c.k);
    Json summary = {{"in", got["src_in_frame"]}, {"out", got["src_out_frame"]}};
    if (got.contains("src_in_frac")) summary["frac"] = got["src_in_frac"];
    EXPECT_EQ(text(summary), c.want);
  }
}

TEST(LowerNested, ClipFromMovesStartLengthKeyframesAndRamp) {
  const Json clip = J(R"({"id": "c", "src_in_frame": 0, "src_out_frame": 100,
      "timeline_start_frame": 50, "timeline_duration_frames": 30,
      "speed_ramp": [{"from_src": 0, "speed": 2}, {"from_src": 20, "speed": 1}],
      "effects": [{"type": "transform", "opacity": {"keyframes": [{"frame": 8, "value": 1.0}]}}]})");
  // With k 5 the clip starts at 50 + 5 = 55 and runs 30 - 5 = 25 frames. Five frames at speed 2
  // cover 10 source frames, so in goes to 10. The second ramp point moves from 20 to 10, and the
  // opacity keyframe moves from 8 to 3.
  const Json got = framekiln::clip_from(clip, 5);
  EXPECT_EQ(got["timeline_start_frame"], 55);
  EXPECT_EQ(got["timeline_duration_frames"], 25);
  EXPECT_EQ(got["src_in_frame"], 10);
  EXPECT_EQ(text(got["speed_ramp"]), R"([{"from_src":0,"speed":2.0},{"from_src":10,"speed":1}])");
  EXPECT_EQ(got["effects"][0]["opacity"]["keyframes"][0]["frame"], 3);
  // Trimming past the length leaves one frame; absent effects become an empty list.
  const Json short_clip = J(R"({"src_in_frame": 0, "src_out_frame": 4})");
  // A 4-frame clip trimmed by 9 keeps a length of 1.
  EXPECT_EQ(framekiln::clip_from(short_clip, 9)["timeline_duration_frames"], 1);
  EXPECT_EQ(framekiln::clip_from(short_clip, 9)["effects"], Json::array());
}

TEST(LowerNested, KeepTransitionTable) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  const struct {
    const char* after;
    std::vector<std::string> excluded;
    bool kept;
  } cases[] = {
      {"a", {}, true},     {"zz", {}, false},  {"a", {"b"}, false},
      {"b", {"b"}, false}, {"c", {"b"}, true}, {"a", {"c"}, true},
  };
  // A transition is kept only when its after_clip_id is in ids and neither that clip nor the one
  // after it is excluded. With b excluded, a goes and c stays; with c excluded, a stays. zz names
  // no clip and goes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    EXPECT_EQ(framekiln::keep_transition({{"after_clip_id", c.after}}, ids, c.excluded), c.kept);
  }
}

}  // namespace
