// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The lowering driver: reading rules, track selection, transitions of disabled clips, the time
// rules on editor JSON, source rates, output form and the input bounds.
#include "framekiln/lower/lower.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "lower/lower_test_util.hpp"

namespace {

using namespace lower_test;  // the tests' JSON helpers

// Each row gives what every reader returns for one key of v.
TEST(LowerRead, ReadingRulesTable) {
  const Json v = J(R"({"s": "x", "n": 2.5, "neg": -2.5, "i": -7, "u": 18446744073709551615,
                       "big": 9223372036854775807, "f": 1e300, "nf": -1e300, "b": true,
                       "a": [1, 2], "o": {}, "z": null})");
  const struct {
    const char* key;
    std::string str;
    std::size_t array;
    std::optional<double> f64;
    std::int64_t i64;
    std::int64_t frame;
  } cases[] = {
      {"s", "x", 0, std::nullopt, 0, 0},
      {"n", "", 0, 2.5, 3, 0},
      {"neg", "", 0, -2.5, -3, 0},
      {"i", "", 0, -7.0, -7, -7},
      {"u", "", 0, 18446744073709551615.0, std::numeric_limits<std::int64_t>::max(), 0},
      {"big", "", 0, 9223372036854775807.0, std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max()},
      {"f", "", 0, 1e300, std::numeric_limits<std::int64_t>::max(), 0},
      {"nf", "", 0, -1e300, std::numeric_limits<std::int64_t>::min(), 0},
      {"b", "", 0, std::nullopt, 0, 0},
      {"a", "", 2, std::nullopt, 0, 0},
      {"o", "", 0, std::nullopt, 0, 0},
      {"z", "", 0, std::nullopt, 0, 0},
      {"missing", "", 0, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // str_of gives the string or "". array_of counts only the elements of arrays. f64_of gives any
    // number as a double, and nothing for bools, strings, arrays, objects and null.
    EXPECT_EQ(framekiln::str_of(v, c.key), c.str);
    EXPECT_EQ(framekiln::array_of(v, c.key).size(), c.array);
    EXPECT_EQ(framekiln::f64_of(v, c.key), c.f64);
    // i64_of rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. Values beyond the signed
    // 64-bit range, such as the unsigned maximum or ±1e300, clamp to its ends.
    EXPECT_EQ(framekiln::i64_of(v, c.key), c.i64);
    // frame_of takes only integers that fit in signed 64 bits. 2.5 and the unsigned maximum give
    // 0; the signed maximum passes.
    EXPECT_EQ(framekiln::frame_of(v, c.key), c.frame);
  }
  // Not an object: every rule gives its default.
  EXPECT_EQ(framekiln::str_of(Json::array({"s"}), "s"), "");
  // A negative rate falls back to 1.0, while even the smallest positive double is kept.
  EXPECT_EQ(framekiln::positive_rate_of(J(R"({"r": -2})"), "r"), 1.0);
  EXPECT_EQ(framekiln::positive_rate_of(J(R"({"r": 5e-324})"), "r"), 5e-324);
}

TEST(LowerRead, SwitchesAndSequenceIds) {
  const Json table = J(R"({"v1": {"hidden": true, "muted": 1, "solo": "true"}, "v2": null})");
  // Only a boolean true counts. A 1, a "true" string, a null entry or a table that is not an
  // object all give false.
  EXPECT_TRUE(framekiln::ui_flag(table, "v1", "hidden"));
  EXPECT_FALSE(framekiln::ui_flag(table, "v1", "muted"));
  EXPECT_FALSE(framekiln::ui_flag(table, "v1", "solo"));
  EXPECT_FALSE(framekiln::ui_flag(table, "v2", "hidden"));
  EXPECT_FALSE(framekiln::ui_flag(Json(), "v1", "hidden"));

  const struct {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {{"seq:tl-2", "tl-2"},
               {"seq:x", "x"},
               {"seq:", std::nullopt},
               {"SEQ:tl", std::nullopt},
               {"file.mp4", std::nullopt}};
  // A sequence id needs the exact lowercase "seq:" prefix followed by at least one character. A
  // src_url that is not a string yields none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(framekiln::sequence_id_of(Json{{"src_url", c.url}}), c.want);
  }
  EXPECT_EQ(framekiln::sequence_id_of(J(R"({"src_url": 5})")), std::nullopt);
}

TEST(LowerTimeRules, ClipDurationTable) {
  const struct {
    const char* name;
    const char* clip;
    std::int64_t want;
  } cases[] = {
      {"span", R"({"src_in_frame": 10, "src_out_frame": 58})", 48},
      {"stored 0 gives 1", R"({"src_out_frame": 48, "timeline_duration_frames": 0})", 1},
      {"stored negative gives 1", R"({"src_out_frame": 48, "timeline_duration_frames": -5})", 1},
      {"stored float is ignored", R"({"src_out_frame": 48, "timeline_duration_frames": 12.0})", 48},
      {"stored integer above the signed range is ignored",
       R"({"src_out_frame": 48, "timeline_duration_frames": 18446744073709551615})", 48},
      {"rate 2", R"({"src_out_frame": 10, "rate": 2})", 5},
      {"rate 0.5 and speed 2 are exactly 1", R"({"src_out_frame": 10, "rate": 0.5, "speed": 2})",
       10},
      {"speed 4 rounds 2.5 up", R"({"src_out_frame": 10, "speed": 4})", 3},
      {"ramp at 5, speed 2",
       R"({"src_out_frame": 10, "speed_ramp": [{"from_src": 5, "speed": 2}]})", 8},
      {"ramp point too slow is ignored",
       R"({"src_out_frame": 10, "speed": 2, "speed_ramp": [{"from_src": 5, "speed": 0.05}]})", 5},
      {"ramp point too fast is ignored",
       R"({"src_out_frame": 10, "speed_ramp": [{"from_src": 5, "speed": 12}]})", 10},
      {"ramp point with a float from_src is dropped",
       R"({"src_out_frame": 10, "speed_ramp": [{"from_src": 5.0, "speed": 2}]})", 10},
      {"ramp point with a string speed is dropped",
       R"({"src_out_frame": 10, "speed_ramp": [{"from_src": 5, "speed": "2"}]})", 10},
      {"still ignores the ramp",
       R"({"src_out_frame": 10, "still": true, "speed_ramp": [{"from_src": 0, "speed": 2}]})", 10},
      {"empty span", R"({"src_in_frame": 4, "src_out_frame": 4})", 0},
      {"out before in floors the span at 0",
       R"({"src_in_frame": 9, "src_out_frame": 4, "speed": 2})", 1},
      {"negative frames keep their span", R"({"src_in_frame": -5, "src_out_frame": 5})", 10},
      {"float frames count as 0", R"({"src_in_frame": 2.0, "src_out_frame": 8})", 8},
      {"huge span at slow speed saturates",
       R"({"src_in_frame": -9223372036854775808, "src_out_frame": 9223372036854775807, "speed": 0.5})",
       std::numeric_limits<std::int64_t>::max()},
      {"not an object", "[1, 2]", 0},
  };
  // Traces: rate 2 halves 10 frames to 5. Rate 0.5 times speed 2 is 1, so 10 stays. 10 / 4 = 2.5
  // rounds up to 3. A ramp from source 5 at speed 2 gives 5 + 5 / 2 = 7.5, rounded to 8. Ramp
  // points with speed 0.05 or 12, a float from_src or a string speed are skipped, and the plain
  // speed then decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stored timeline_duration_frames is read only as a signed integer, and 0 or a negative
    // value becomes 1. An empty span gives 0, -5 to 5 gives 10, a float in point reads as 0, and
    // the full signed range at half speed clamps to the maximum.
    EXPECT_EQ(framekiln::clip_duration(J(c.clip)), c.want);
  }
}

TEST(LowerTimeRules, RampSectionsTable) {
  using S = dwelmor_shared::RampSection;
  const struct {
    const char* name;
    const char* ramp;
    std::vector<S> want;
  } cases[] = {
      {"one point at 5", R"([{"from_src": 5, "speed": 2}])", {{0, 5, 1.0}, {5, 5, 2.0}}},
      {"from_src 40 sits at 9", R"([{"from_src": 40, "speed": 2}])", {{0, 9, 1.0}, {9, 1, 2.0}}},
      {"0.05 and 12 are skipped",
       R"([{"from_src": 2, "speed": 0.05}, {"from_src": 3, "speed": 12}])",
       {}},
      {"equal positions keep the first",
       R"([{"from_src": 4, "speed": 3}, {"from_src": 4, "speed": 0.5}, {"from_src": 0, "speed": 2}])",
       {{0, 4, 2.0}, {4, 6, 3.0}}},
      {"not an array", R"({"from_src": 4, "speed": 3})", {}},
      {"elements that are not points", R"([7, "x", null, {"speed": 2}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json clip = {{"src_in_frame", 100}, {"src_out_frame", 110}};
    clip["speed_ramp"] = J(c.ramp);
    // The clip spans source 100 to 110. Each expected section lists an offset into that span, a
    // length and a speed, and the lengths sum to 10. A speed-1 section fills the space before the
    // first point unless a point sits at 0. A point at 40 is pulled in to 9, the last frame.
    // Points are ordered by position, and at equal positions the first one listed wins.
    EXPECT_EQ(framekiln::ramp_sections(clip), c.want);
  }
}

// src_url is "media/" plus the id plus ".mp4", and the source span runs 0 to length, so length is
// also the clip's timeline length.
Json clip(const char* id, std::int64_t start, std::int64_t length) {
  return {{"id", id},
          {"src_url", std::string("media/") + id + ".mp4"},
          {"src_in_frame", 0},
          {"src_out_frame", length},
          {"timeline_start_frame", start}};
}

Json track(const char* id, const char* kind, std::vector<Json> clips,
           Json transitions = Json::array()) {
  return {{"id", id},
          {"kind", kind},
          {"clips", std::move(clips)},
          {"transitions", std::move(transitions)}};
}

TEST(LowerDriver, DocumentWithoutProjectIsTheProject) {
  const Json flat = {{"schema_version", 1},
                     {"fps", 30},
                     {"width", 1280},
                     {"height", 720},
                     {"tracks", {track("v1", "Video", {clip("a", 0, 10)})}},
                     {"extra", "kept"}};
  const Json out = lower(flat);
  // Without a project key the whole document is lowered as the project, and unknown keys such as
  // extra come through.
  EXPECT_EQ(track_ids(out), std::vector<std::string>{"v1"});
  EXPECT_EQ(out["extra"], "kept");
  EXPECT_EQ(out["width"], 1280);

  const Json wrapped = {{"project", flat}, {"tracks", {track("ignored", "Video", {})}}};
  // With a project key only its content counts. The top-level tracks are ignored, and both forms
  // give the same output.
  EXPECT_EQ(lower(wrapped), out);
}

TEST(LowerDriver, TrackSwitchesTable) {
  // v1 has a Wipe after its clip a, so the final check can see an emptied track lose its
  // transitions.
  const Json tracks = {
      track("v1", "Video", {clip("a", 0, 10)}, J(R"([{"after_clip_id": "a", "kind": "Wipe"}])")),
      track("v2", "Video", {clip("b", 0, 10)}), track("a1", "Audio", {clip("c", 0, 10)}),
      track("a2", "Audio", {clip("d", 0, 10)})};
  const struct {
    const char* name;
    const char* switches;
    std::vector<std::vector<std::string>> clips;  // per track
  } cases[] = {
      {"no switches", "{}", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"hidden Video is emptied", R"({"v1": {"hidden": true}})", {{}, {"b"}, {"c"}, {"d"}}},
      {"muted Video keeps its clips", R"({"v1": {"muted": true}})", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"muted Audio is emptied", R"({"a1": {"muted": true}})", {{"a"}, {"b"}, {}, {"d"}}},
      {"hidden Audio stays", R"({"a1": {"hidden": true}})", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"solo Audio empties the other sound tracks only",
       R"({"a2": {"solo": true}})",
       {{"a"}, {"b"}, {}, {"d"}}},
      {"solo Video empties every sound track", R"({"v2": {"solo": true}})", {{"a"}, {"b"}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In every case all four tracks stay; switches only empty them. hidden empties a Video track
    // and muted an Audio track. Solo on a sound track empties the other sound tracks; solo on a
    // video track empties every sound track and no video track.
    const Json out = lower({{"project", {{"tracks", tracks}}}, {"trackUi", J(c.switches)}});
    ASSERT_EQ(track_ids(out), (std::vector<std::string>{"v1", "v2", "a1", "a2"}));
    for (std::size_t i = 0; i < c.clips.size(); ++i) {
      EXPECT_EQ(clip_ids(out["tracks"][i]), c.clips[i]) << "track " << i;
    }
  }
  // An emptied track keeps its other keys and loses its transitions.
  const Json out =
      lower({{"project", {{"tracks", tracks}}}, {"trackUi", J(R"({"v1": {"hidden": true}})")}});
  EXPECT_EQ(out["tracks"][0],
            J(R"({"id": "v1", "kind": "Video", "clips": [], "transitions": []})"));
}

TEST(LowerDriver, SoloAndMuteSilenceVideoSound) {
  Json a = clip("a", 0, 10);
  a["embedded_audio"] = true;
  // embedded_audio on a video clip adds a companion track, v1::ea, after the others.
  const Json project = {{"tracks", {track("v1", "Video", {a}), track("a1", "Audio", {})}}};
  const struct {
    const char* name;
    const char* switches;
    std::vector<std::string> tracks;
  } cases[] = {
      {"heard", "{}", {"v1", "a1", "v1::ea"}},
      {"muted Video", R"({"v1": {"muted": true}})", {"v1", "a1"}},
      {"another track solo", R"({"a1": {"solo": true}})", {"v1", "a1"}},
      {"itself solo", R"({"v1": {"solo": true}})", {"v1", "a1", "v1::ea"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json out = lower({{"project", project}, {"trackUi", J(c.switches)}});
    // The companion goes when v1 is muted or another track is solo, and stays when v1 itself is
    // solo. The picture clip a stays in all four cases.
    EXPECT_EQ(track_ids(out), c.tracks);
    EXPECT_EQ(clip_ids(out["tracks"][0]), std::vector<std::string>{"a"});
  }
}

TEST(LowerDriver, DisabledClipsAndTheirTransitions) {
  Json b = clip("b", 10, 10);
  b["disabled"] = true;
  Json c = clip("c", 20, 10);
  c["disabled"] = false;
  const Json transitions = J(R"([{"after_clip_id": "a", "kind": "Wipe", "duration_frames": 4},
                                 {"after_clip_id": "b", "kind": "Wipe", "duration_frames": 4},
                                 {"after_clip_id": "c", "kind": "Wipe", "duration_frames": 4},
                                 {"after_clip_id": "gone", "kind": "Wipe", "duration_frames": 4}])");
  // There is no project key, so the document is the project.
  const Json out =
      lower({{"tracks",
              {track("v1", "Video", {clip("a", 0, 10), b, c, clip("d", 30, 10)}, transitions)}}});
  const Json& t = out["tracks"][0];
  // b is disabled and removed; c's false flag keeps it.
  EXPECT_EQ(clip_ids(t), (std::vector<std::string>{"a", "c", "d"}));
  // A kept clip keeps a "disabled" that is not true.
  EXPECT_EQ(t["clips"][1]["disabled"], false);
  // Of the four transitions only the one after c survives. b's went with b, a's led into the
  // removed b, and "gone" names no clip.
  ASSERT_EQ(t["transitions"].size(), 1u);
  EXPECT_EQ(t["transitions"][0]["after_clip_id"], "c");

  // Without disabled or nested clips the transitions pass untouched, dangling ones included.
  const Json plain = lower({{"tracks", {track("v1", "Video", {clip("a", 0, 10)}, transitions)}}});
  EXPECT_EQ(plain["tracks"][0]["transitions"], transitions);
}

TEST(LowerDriver, ActiveTimelineTable) {
  // A sequence clip pointing at the active timeline is a cycle and adds no tracks.
  const struct {
    const char* name;
    const char* timelines;
    const char* target;
    std::size_t tracks;
  } cases[] = {
      {"no timelines: tl-main is active", "null", "seq:tl-main", 1},
      {"first unshelved is active",
       R"([{"id": "t1", "shelved": {"tracks": []}}, {"id": "t2", "shelved": null}])", "seq:t2", 1},
      {"every timeline shelved: the first is active",
       R"([{"id": "t1", "shelved": {"tracks": [{"id": "in", "kind": "Video", "clips": []}]}},
           {"id": "t2", "shelved": {}}])",
       "seq:t1", 1},
      {"a shelved timeline is flattened",
       R"([{"id": "t1"}, {"id": "t2", "shelved": {"tracks": [{"id": "in", "kind": "Video", "clips": []}]}}])",
       "seq:t2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = clip("s", 0, 10);
    s["src_url"] = c.target;
    Json doc = {{"project", {{"tracks", {track("v1", "Video", {s})}}}}};
    if (std::string_view(c.timelines) != "null") doc["timelines"] = J(c.timelines);
    // With no timelines the active one is tl-main, so seq:tl-main is a cycle. Otherwise the first
    // unshelved timeline is active, or the first of all when every timeline is shelved, which
    // makes seq:t1 a cycle too. Only the last case reaches a shelved timeline and adds its track.
    EXPECT_EQ(lower(doc)["tracks"].size(), c.tracks);
  }
  // The default list holds one timeline, tl-main, named "Timeline 1".
  EXPECT_EQ(framekiln::timelines_of(Json::object()),
            std::vector<Json>{J(R"({"id": "tl-main", "name": "Timeline 1"})")});
}

TEST(LowerDriver, TimelineContentOfALiveTimeline) {
  const Json doc = J(R"({"project": {"fps": 25, "tracks": [], "other": 1},
                         "timelines": [{"id": "t1"}, {"id": "t2", "shelved": {"fps": 24}}],
                         "markers": [3]})");
  // The live timeline t1 is built from the project. fps is kept, width and height are filled with
  // 1920 and 1080, and the project's other key is dropped. The top-level markers are brought in
  // and an empty trackUi is added.
  EXPECT_EQ(framekiln::timeline_content(doc, "t1"),
            J(R"({"fps": 25, "width": 1920, "height": 1080, "tracks": [], "markers": [3],
                  "trackUi": {}})"));
  // A shelved timeline comes back as stored, with no defaults added. An unknown id gives nothing.
  EXPECT_EQ(framekiln::timeline_content(doc, "t2"), J(R"({"fps": 24})"));
  EXPECT_EQ(framekiln::timeline_content(doc, "t3"), std::nullopt);
  // Even an empty document yields tl-main with every default, fps written as 30.0.
  EXPECT_EQ(lower_test::text(*framekiln::timeline_content(J("{}"), "tl-main")),
            R"({"fps":30.0,"height":1080,"markers":[],"trackUi":{},"tracks":[],"width":1920})");
}

TEST(LowerDriver, SourceRatesTable) {
  const struct {
    const char* name;
    const char* media;
    const char* want;  // "src_fps" text, or "" for none
  } cases[] = {
      {"29.97 differs", R"([{"url": "m.mp4", "fps": 29.97}])", "29.97"},
      {"30.00005 is the project rate", R"([{"url": "m.mp4", "fps": 30.00005}])", ""},
      {"integer rate is written as a float", R"([{"url": "m.mp4", "fps": 25}])", "25.0"},
      {"a later entry wins", R"([{"url": "m.mp4", "fps": 25}, {"url": "m.mp4", "fps": 24}])",
       "24.0"},
      {"zero is no rate", R"([{"url": "m.mp4", "fps": 0}])", ""},
      {"string rate is no rate", R"([{"url": "m.mp4", "fps": "25"}])", ""},
      {"other media", R"([{"url": "n.mp4", "fps": 25}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json a = clip("a", 0, 10);
    a["src_url"] = "m.mp4";
    a["embedded_audio"] = true;
    // Media entries are matched by url against the clip's src_url, m.mp4, in a 30 fps project.
    const Json out = lower({{"project", {{"fps", 30}, {"tracks", {track("v1", "Video", {a})}}}},
                            {"media", J(c.media)}});
    // The companion clip of the embedded sound gets the rate too.
    for (const char* id : {"a", "a::ea"}) {
      const Json got = lower_test::find_clip(out, id);
      // src_fps appears only when the rate falls outside the margin that lets 30.00005 count as
      // 30. It is written as a float and taken from the last matching entry. A rate of 0, a string
      // rate or another url adds none.
      EXPECT_EQ(got.contains("src_fps") ? lower_test::text(got["src_fps"]) : "", c.want) << id;
    }
  }
}

TEST(LowerDriver, OutputIsCompactWithSortedKeys) {
  Json a = clip("a", 0, 10);
  a["fade_in_frames"] = 3;
  a["zeta"] = J(R"({"b": 1, "a": [{"y": 1, "x": 2}]})");
  const Json doc = {{"project", {{"tracks", {track("v1", "Video", {a})}}, {"fps", 30}}}};
  const auto text = framekiln::engine_view_json(doc);
  ASSERT_TRUE(text.has_value());
  // No space, newline or tab appears anywhere in the text.
  EXPECT_EQ(text->find_first_of(" \n\t"), std::string::npos);

  // Read back keeping the text's key order, and check every object.
  const std::function<void(const nlohmann::ordered_json&)> check = [&](const auto& v) {
    if (v.is_object()) {
      std::string previous;
      for (const auto& [key, value] : v.items()) {
        EXPECT_LT(previous, key);
        previous = key;
        check(value);
      }
    } else if (v.is_array()) {
      for (const auto& e : v) check(e);
    }
  };
  check(nlohmann::ordered_json::parse(*text));
  // Sorting reaches inside the first clip: its first key is effects, and that list's first entry
  // starts with anchor_x.
  EXPECT_NE(text->find(R"("tracks":[{"clips":[{"effects":[{"anchor_x":{"static_value":0.0})"),
            std::string::npos);
}

TEST(LowerDriver, EditorOnlyKeysNeverReachTheEngine) {
  Json a = clip("a", 0, 10);
  for (const char* key : {"fade_in_frames",
                          "fade_out_frames",
                          "fade_in_curve",
                          "fade_out_curve",
                          "fade_out_echo",
                          "audio_fade_in_frames",
                          "audio_fade_out_frames",
                          "audio_fade_in_curve",
                          "audio_fade_out_curve",
                          "audio_fade_out_echo",
                          "animation_in",
                          "animation_out",
                          "animation_loop",
                          "link_id",
                          "link_offset",
                          "label",
                          "color",
                          "scene",
                          "embedded_audio",
                          "audio_xfade_frames",
                          "angle"}) {
    a[key] = "x";
  }
  // Each editor-only key, set to a string, is removed from clips on both a video and a sound
  // track. What is left equals the clip as built.
  const Json out = lower({{"tracks", {track("v1", "Video", {a}), track("a1", "Audio", {a})}}});
  for (const Json& t : out["tracks"]) {
    EXPECT_EQ(t["clips"][0], clip("a", 0, 10)) << t["id"];
  }
}

TEST(LowerDriver, InvalidClipsDoNotFailTheLowering) {
  // Inverted and negative frames, and elements that are not objects, pass to the engine, which
  // refuses them with its own words.
  const Json doc = J(R"({"tracks": [
      {"id": "v1", "kind": "Video", "clips": [
        {"id": "a", "src_in_frame": 50, "src_out_frame": 10, "fade_in_frames": 5,
         "fade_out_echo": {"feedback": 0.5, "mix": 0.5}, "animation_in": {"preset": "fade"}},
        {"id": "b", "src_in_frame": -9223372036854775808, "src_out_frame": 9223372036854775807,
         "timeline_start_frame": 9223372036854775807, "fade_out_frames": 1e300},
        7, "x", null]},
      3]})");
  const Json out = lower(doc);
  // The first track keeps all five elements, the non-object ones included. The second track, a
  // bare 3, passes as it is.
  ASSERT_EQ(out["tracks"].size(), 2u);
  EXPECT_EQ(out["tracks"][0]["clips"].size(), 5u);
  EXPECT_EQ(out["tracks"][1], 3);
  // A document that is not an object comes back unchanged.
  EXPECT_EQ(lower(J("[1, 2]")), J("[1, 2]"));
}

TEST(LowerDriver, ParseBoundsNesting) {
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  // 128 nested arrays parse. Wrapping them in an object makes 129 levels, which fails.
  EXPECT_TRUE(framekiln::parse_editor_document(nested(128)).has_value());
  const auto too_deep = framekiln::parse_editor_document("{\"a\": " + nested(128) + "}");
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "editor document nests deeper than 128 levels");
  // 100,000 levels fail with the same depth message.
  const auto deeper = framekiln::parse_editor_document(nested(100000));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error(), "editor document nests deeper than 128 levels");

  const auto bad = framekiln::parse_editor_document("{\"a\": }");
  ASSERT_FALSE(bad.has_value());
  // A syntax error keeps the parser's text behind an "editor document: " prefix.
  EXPECT_EQ(bad.error().rfind("editor document: ", 0), 0u) << bad.error();
  EXPECT_EQ(*framekiln::parse_editor_document(R"({"a": [1]})"), J(R"({"a": [1]})"));
}

TEST(LowerDriver, UnwritableOutputIsASerializeError) {
  Json a = clip("a", 0, 10);
  a["label_text"] = "bad \xff byte";
  const auto out = framekiln::engine_view_json({{"tracks", {track("v1", "Video", {a})}}});
  ASSERT_FALSE(out.has_value());
  // The 0xff byte at index 4 of the label is not valid UTF-8. Writing the output fails, and
  // engine_view_json returns that error.
  EXPECT_EQ(out.error(), "serialize project: invalid UTF-8 byte at index 4");
}

TEST(LowerDriver, AnimationBudgetFailsTheLowering) {
  // A shake loop over 10^15 frames, at the top level and inside a nested sequence.
  const Json endless = J(R"({"id": "e", "src_url": "m.mp4", "src_in_frame": 0,
      "src_out_frame": 1000000000000000, "animation_loop": {"preset": "shake"}})");
  const Json top = {{"tracks", {{{"id", "v"}, {"kind", "Video"}, {"clips", {endless}}}}}};
  const Json nested = {
      {"project", {{"tracks", J(R"([{"id": "v", "kind": "Video", "clips": [
          {"id": "s", "src_url": "seq:t2", "src_in_frame": 0, "src_out_frame": 10}]}])")}}},
      {"timelines",
       {{{"id", "main"}},
        {{"id", "t2"},
         {"shelved", {{"tracks", {{{"id", "in"}, {"kind", "Video"}, {"clips", {endless}}}}}}}}}}};
  // Both the top-level clip and the same clip inside shelved t2, shown through a 10-frame head,
  // hit the 1,000,000-keyframe budget.
  for (const Json& doc : {top, nested}) {
    const auto out = framekiln::engine_view_json(doc);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "animation presets would make more than 1000000 keyframes");
  }
}

}  // namespace
