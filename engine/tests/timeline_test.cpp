// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/timeline/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "documents.hpp"
#include "dwelmor_shared/read.hpp"
#include "load_timeline.hpp"

namespace {

using dwelmor_shared::Clip;
using namespace dwelmor_engine::timeline;
using namespace engine_test;

// Tests how a loaded Timeline builds its tables from a project document: transition windows around
// cuts, flat clip numbering across video and audio tracks, nesting chains, the audio mix table
// with its sort order and reach, and the renumbering that pairs clips between two loads. Documents
// are built with the helpers doc, track, clip and transition, where clip takes an id, a timeline
// start and a source in and out frame, so its length is out minus in. Pure helpers for clip
// length, effect lists and decimal printing are checked against tables of cases, each labelled
// with SCOPED_TRACE so a failure names its row.
const std::string kV = "Video";
const std::string kA = "Audio";

TEST(TransitionWindows, CentreOnTheCut) {
  // Cut at 100; a 5-frame transition starts 2 frames before it.
  Timeline tl = load(doc({track("v1", kV, {clip("a", 0, 0, 100), clip("b", 100, 10, 200)},
                                {transition("a", 5, "Wipe")})}));
  // Windows are grouped per video track; the single track here holds a single window.
  ASSERT_EQ(tl.video_windows.size(), 1u);
  ASSERT_EQ(tl.video_windows[0].size(), 1u);
  const TransitionWindow& w = tl.video_windows[0][0];
  // The window starts half its length, rounded down, before the cut: 100 - 5/2 = 98, and it ends 5
  // frames later at 103.
  EXPECT_EQ(w.start, 98u);
  EXPECT_EQ(w.end, 103u);
  EXPECT_EQ(w.cut, 100u);
  // These are the indexes of the clip leaving and the clip entering at the cut.
  EXPECT_EQ(w.out_clip, 0u);
  EXPECT_EQ(w.in_clip, 1u);
  EXPECT_EQ(w.kind, 2u);  // Wipe

  // A 1-frame transition at cut 1 rounds its half down to 0, so the window starts on the cut
  // itself and spans [1, 2).
  tl =
      load(doc({track("v1", kV, {clip("a", 0, 0, 1), clip("b", 1, 0, 10)}, {transition("a", 1)})}));
  EXPECT_EQ(tl.video_windows[0][0].start, 1u);
  EXPECT_EQ(tl.video_windows[0][0].end, 2u);
}

TEST(TransitionWindows, SortedByStartWhateverTheDocumentOrder) {
  Timeline tl = load(
      doc({track("v1", kV, {clip("a", 0, 10, 20), clip("b", 10, 10, 14), clip("c", 14, 10, 20)},
                 {transition("b", 2), transition("a", 6)})}));
  // Clip a ends at 10 and b ends at 14, so the 6-frame window is [7, 13) and the 2-frame one is
  // [13, 15); they come out in start order although b's transition is listed first, and one window
  // may end exactly where the next starts.
  ASSERT_EQ(tl.video_windows[0].size(), 2u);
  EXPECT_EQ(tl.video_windows[0][0],
            (TransitionWindow{.start = 7, .end = 13, .cut = 10, .out_clip = 0, .in_clip = 1}));
  EXPECT_EQ(tl.video_windows[0][1],
            (TransitionWindow{.start = 13, .end = 15, .cut = 14, .out_clip = 1, .in_clip = 2}));
}

TEST(TimelineTables, FlatNumberingAndNesting) {
  // This extra JSON gives a clip its own sequence size, which makes it the head of a nest; other
  // clips join that nest by naming the head's id in their group.
  const std::string seq = ",\"sequence\":{\"width\":32,\"height\":18}";
  // Video order v0, v1, v2 (the audio track in between is skipped); v1 is empty.
  Timeline tl = load(
      doc({track("v0", kV,
                 {clip("m", 0, 0, 10, ",\"group\":[\"outer\",\"inner\"]"), clip("x", 10, 0, 10)}),
           track("a1", kA, {clip("s", 0, 0, 10)}), track("v1", kV, {}),
           track("v2", kV, {clip("inner", 0, 0, 10, seq + ",\"group\":[\"outer\"]")}),
           track("v3", kV,
                 {clip("outer", 0, 0, 10, ",\"sequence\":{\"width\":640,\"height\":360}")})}));
  // Both orders hold document track indexes: video tracks 0, 2, 3 and 4, and audio track 1.
  EXPECT_EQ(tl.video_order, (std::vector<std::size_t>{0, 2, 3, 4}));
  EXPECT_EQ(tl.audio_order, (std::vector<std::size_t>{1}));
  // clip_base counts the video clips on earlier video tracks: v0 has 2, v1 none and v2 one, giving
  // 0, 2, 2, 3, so inner, the first clip of v2, is flat video clip 2.
  EXPECT_EQ(tl.clip_base, (std::vector<std::uint64_t>{0, 2, 2, 3}));
  EXPECT_EQ(tl.video_clip_count, 4u);
  EXPECT_EQ(tl.audio_clip_count, 1u);
  EXPECT_EQ(tl.video_clip(0)->id, "m");
  EXPECT_EQ(tl.video_clip(1)->id, "x");
  EXPECT_EQ(tl.video_clip(2)->id, "inner");
  EXPECT_EQ(tl.video_clip(3)->id, "outer");
  // A flat index past the last clip gives nullptr rather than failing.
  EXPECT_EQ(tl.video_clip(4), nullptr);
  EXPECT_EQ(tl.audio_clip(0)->id, "s");
  EXPECT_EQ(tl.audio_clip(1), nullptr);

  ASSERT_EQ(tl.nest.size(), 4u);
  // The chain lists nest levels outermost first as flat index, width and height: m's group names
  // outer (flat 3, 640 by 360) and then inner (flat 2, 32 by 18).
  EXPECT_EQ(tl.nest[0].chain, (std::vector<NestLevel>{{3, 640, 360}, {2, 32, 18}}));
  // m has no sequence of its own, so it sits inside nests but heads none.
  EXPECT_FALSE(tl.nest[0].is_head);
  // x has neither a group nor a sequence, so its entry keeps the default value.
  EXPECT_EQ(tl.nest[1], NestInfo{});
  EXPECT_EQ(tl.nest[2],
            (NestInfo{.chain = {{3, 640, 360}}, .is_head = true, .width = 32, .height = 18}));
  // outer heads its own nest and sits inside none, so its chain is empty.
  EXPECT_EQ(tl.nest[3], (NestInfo{.chain = {}, .is_head = true, .width = 640, .height = 360}));
  // The matte table holds one slot per flat video clip.
  EXPECT_EQ(tl.mattes.size(), 4u);
}

TEST(TimelineTables, MixTableWithCrossfadeGainAndPan) {
  // Audio track a1: s [0,10) crossfades into t [10,30) over 4 frames; a2: u [5,8).
  Timeline tl =
      load(doc({track("v1", kV, {}),
                track("a1", kA, {clip("s", 0, 0, 10), clip("t", 10, 10, 30)}, {transition("s", 4)},
                      ",\"gain\":-2.0,\"pan\":3.0"),
                track("a2", kA, {clip("u", 5, 0, 3)}, {}, ",\"gain\":0.5,\"pan\":-0.25")}));
  // There is one mix entry per audio clip, in flat audio order; the video track contributes none.
  ASSERT_EQ(tl.mix.size(), 3u);
  const MixEntry& s = tl.mix[0];
  // The 4-frame crossfade at cut 10 spans [8, 12), which becomes s's fade-out and t's fade-in.
  EXPECT_EQ(s.fade_out, (FrameSpan{8, 12}));
  EXPECT_FALSE(s.fade_in.has_value());
  EXPECT_EQ(s.start, 0u);
  EXPECT_EQ(s.end, 12u);  // the window's end, not the clip's
  // Track gain -2.0 comes out as 0 and pan 3.0 as 1, while a2's 0.5 and -0.25 pass through
  // unchanged.
  EXPECT_EQ(s.gain, 0.0);
  EXPECT_EQ(s.pan, 1.0);
  // track is the document track index, where a1 is 1, and clip is the index within that track.
  EXPECT_EQ(s.track, 1u);
  const MixEntry& t = tl.mix[1];
  EXPECT_EQ(t.fade_in, (FrameSpan{8, 12}));
  // t starts where the crossfade starts, 2 frames before its own start at 10.
  EXPECT_EQ(t.start, 8u);
  EXPECT_EQ(t.end, 30u);
  EXPECT_EQ(t.clip, 1u);
  const MixEntry& u = tl.mix[2];
  // u is flat audio clip 2, after s and t, and audio_position 1 matches a2's place in audio_order.
  EXPECT_EQ(u.audio_clip, 2u);
  EXPECT_EQ(u.audio_position, 1u);
  EXPECT_EQ(u.gain, 0.5);
  EXPECT_EQ(u.pan, -0.25);
  EXPECT_EQ((std::pair{u.start, u.end}), (std::pair<std::uint64_t, std::uint64_t>{5, 8}));
  // mix_order sorts entries by start (s at 0, u at 5, t at 8), and mix_reach is the running
  // maximum of end along that order: 12, then max(12, 8) = 12, then 30.
  EXPECT_EQ(tl.mix_order, (std::vector<std::size_t>{0, 2, 1}));
  EXPECT_EQ(tl.mix_reach, (std::vector<std::uint64_t>{12, 12, 30}));
}

TEST(TimelineTables, MixOrderKeepsFlatOrderOnTies) {
  Timeline tl = load(doc({track("v1", kV, {}), track("a1", kA, {clip("s", 4, 0, 10)}),
                          track("a2", kA, {clip("t", 4, 0, 2)})}));
  // Both clips start at 4, so the tie keeps flat order; the reach stays at 14 from s because t
  // ends at 6.
  EXPECT_EQ(tl.mix_order, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(tl.mix_reach, (std::vector<std::uint64_t>{14, 14}));
}

TEST(ClipLength, EffectiveLengthTable) {
  // Only the source range is set, so speed, rate, ramp and stored length keep their defaults.
  auto make = [](std::uint64_t in, std::uint64_t out) {
    Clip c;
    c.src_in_frame = in;
    c.src_out_frame = out;
    return c;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Clip clip;
    std::uint64_t want;
  };
  std::vector<Case> cases;
  // add takes the clip by value, so later edits to c do not change cases already added.
  auto add = [&](const char* name, Clip c, std::uint64_t want) {
    cases.push_back({name, std::move(c), want});
  };
  // The length is the span divided by speed and by rate, rounded up: 48 source frames at speed 2
  // take 24 timeline frames.
  Clip c = make(0, 48);
  c.speed = 2.0;
  add("span 48 at speed 2", c, 24);
  c = make(0, 10);
  c.speed = 4.0;
  add("2.5 rounds up", c, 3);
  c.speed = 0.8;
  add("12.5 rounds up", c, 13);
  c = make(0, 48);
  c.rate = 1.0;
  add("exact 1.0 keeps the span", c, 48);
  // A NaN speed is read as 1, so the length is 48 / 1 / 0.5 = 96.
  c.speed = nan;
  c.rate = 0.5;
  add("NaN speed counts as 1, rate 0.5 doubles", c, 96);
  // An empty span gives 0 only while speed and rate are 1; with speed 2 the length is raised to 1.
  c = make(5, 5);
  add("empty span at rate 1", c, 0);
  c.speed = 2.0;
  add("empty span otherwise", c, 1);
  c = make(0, 48);
  // The first 12 frames run at speed 1 and the remaining 36 run at speed 2, taking 18, so the
  // total is 12 + 18 = 30.
  c.speed_ramp = {{12, 2.0}};
  add("one ramp point", c, 30);
  // Both ramp values are skipped, so the clip's speed of 2 alone gives 24.
  c.speed_ramp = {{12, 10.5}, {0, 0.09}};
  c.speed = 2.0;
  add("skipped ramp points leave speed", c, 24);
  c.speed = 1.0;
  c.speed_ramp = {{1000, 10.0}};
  add("ramp point past the span", c, 48);
  // Of the two points at position 0 the first, speed 2, applies throughout, which gives 24.
  c.speed_ramp = {{0, 2.0}, {0, 0.5}};
  add("first of equal positions wins", c, 24);
  c = make(0, 48);
  // A stored length overrides the computed one, and a stored 0 is raised to 1.
  c.timeline_duration_frames = 0;
  add("stored 0 counts as 1", c, 1);
  c.timeline_duration_frames = 7;
  add("stored length wins", c, 7);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(effective_length(k.clip), k.want);
  }
}

TEST(ClipLength, EndSaturates) {
  Clip c;
  // Start plus length would pass the largest uint64_t, so the end is clamped to that value instead
  // of wrapping.
  c.timeline_start_frame = std::numeric_limits<std::uint64_t>::max() - 3;
  c.timeline_duration_frames = 10;
  EXPECT_EQ(clip_end(c), std::numeric_limits<std::uint64_t>::max());
}

TEST(EffectLists, MatteIsTheLastUsableMask) {
  using namespace detail;
  // Masks with an empty URL, no URL or zero frames are skipped, so m1 is the last usable mask even
  // though three masks follow it.
  const std::vector<EffectFacts> effects = {MaskFacts{"m1", 5, 30}, LutFacts{"x"},
                                            MaskFacts{"", 0, 10}, MaskFacts{"m3", 0, 0},
                                            MaskFacts{std::nullopt, 0, 10}};
  EXPECT_EQ(detail::matte_of(effects), (MatteInfo{"m1", 5, 30}));
  EXPECT_EQ(detail::matte_of(std::vector<EffectFacts>{}), std::nullopt);
}

TEST(EffectLists, LutListTable) {
  using namespace detail;
  auto grade = [](std::vector<GradeNodeFacts> nodes) { return GradeFacts{std::move(nodes)}; };
  // A node that is enabled and loads a LUT from url.
  auto lut_node = [](std::string url) { return GradeNodeFacts{true, std::move(url)}; };
  std::vector<GradeNodeFacts> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(lut_node("n" + std::to_string(i)));
  const struct {
    const char* name;
    std::vector<EffectFacts> effects;
    std::vector<std::string> want;
  } cases[] = {
      {"lut first, repeats and disabled nodes skipped",
       {LutFacts{"a"}, grade({lut_node("a"), {false, "b"}, lut_node("c")})},
       {"a", "c"}},
      {"last lut effect with a url wins", {LutFacts{"a"}, LutFacts{"b"}, LutFacts{""}}, {"b"}},
      {"only the last grade counts", {grade({lut_node("a")}), grade({lut_node("b")})}, {"b"}},
      {"nodes without a lut still count as enabled",
       {grade({{true, std::nullopt}, {true, ""}, lut_node("c")})},
       {"c"}},
      {"only the first 8 enabled nodes",
       {grade(ten)},
       {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"}},
      {"lut plus 8 nodes keeps 8",
       {LutFacts{"l"}, grade(ten)},
       {"l", "n0", "n1", "n2", "n3", "n4", "n5", "n6"}},
      {"disabled nodes are not counted",
       {grade({{false, "d0"},
               {false, "d1"},
               lut_node("a"),
               lut_node("b"),
               lut_node("c"),
               lut_node("d"),
               lut_node("e"),
               lut_node("f"),
               lut_node("g"),
               lut_node("h"),
               lut_node("i")})},
       {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"nothing", {}, {}},
  };
  // A LUT effect's URL comes first, followed by the URLs of enabled nodes in the last grade
  // effect, with repeats dropped and the list capped at 8 entries; disabled nodes do not count
  // towards that cap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::lut_urls_of(c.effects), c.want);
  }
}

TEST(PlainDecimal, Table) {
  // Numbers print as plain digits with no exponent, even for 1e-7 and 1e21. The sign of -0 is
  // kept, just enough digits are used to tell 0.1 + 0.2 apart from 0.3, and infinities and NaN are
  // spelled out.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {29.97, "29.97"},
      {-29.97, "-29.97"},
      {1e-7, "0.0000001"},
      {0.25, "0.25"},
      {1e21, "1000000000000000000000"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(detail::plain_decimal(c.v), c.want);
  }
}

TEST(Renumbering, MattesFollowTheirClipAndUrl) {
  Timeline old = load(doc({track("v1", kV, {clip("a", 0, 0, 10), clip("b", 10, 0, 10)})}));
  Timeline next =
      load(doc({track("v1", kV, {clip("n", 0, 0, 5), clip("a", 5, 0, 10), clip("b", 15, 0, 10)})}));
  // The model carries no magic_mask kind yet: set the matte tables as the loader would.
  old.mattes = {MatteInfo{"ma.mp4", 0, 10}, MatteInfo{"mb.mp4", 0, 10}};
  next.mattes = {std::nullopt, MatteInfo{"ma.mp4", 2, 8}, MatteInfo{"other.mp4", 0, 10}};
  // source maps an old flat video index to its new one: after n is inserted, a moves from 0 to 1
  // and b from 1 to 2, and old index 2 does not exist.
  const Renumbering r = renumber(old, next);
  EXPECT_EQ(r.source(0), 1u);
  EXPECT_EQ(r.source(1), 2u);
  EXPECT_EQ(r.source(2), std::nullopt);
  // Matte sources are numbered kMatteSourceBase plus the clip index; a's matte keeps its URL, so
  // it follows a even though its start and length changed.
  EXPECT_EQ(r.source(kMatteSourceBase + 0), kMatteSourceBase + 1);
  EXPECT_EQ(r.source(kMatteSourceBase + 1), std::nullopt);  // its matte URL changed
  // An index with no old matte maps to nothing.
  EXPECT_EQ(r.source(kMatteSourceBase + 5), std::nullopt);
}

TEST(Renumbering, ClipsPairWithTheFirstCounterpart) {
  Timeline old = load(doc({track("v1", kV, {clip("a", 0, 0, 10), clip("a", 10, 0, 10)}),
                           track("a1", kA, {clip("s", 0, 0, 10, "", "x.wav")})}));
  Timeline next = load(doc({track("v1", kV, {clip("a", 0, 0, 10), clip("a", 10, 0, 10)}),
                            track("a1", kA, {clip("s", 0, 0, 10, "", "y.wav")})}));
  const Renumbering r = renumber(old, next);
  // Each old clip with id a pairs with the first new clip a, so both map to 0.
  EXPECT_EQ(r.source(0), 0u);
  EXPECT_EQ(r.source(1), 0u);
  // The audio clip keeps its id but its URL changes, so it has no counterpart.
  EXPECT_EQ(r.audio_clip(0), std::nullopt);
}

}  // namespace

namespace {

// The LUT and matte lists read the model's own effect records from a document.
TEST(TimelineEffects, LutAndMatteListsFromADocument) {
  auto p = dwelmor_shared::read_project(
      R"({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"v","kind":"Video",)"
      R"("clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":10,"timeline_start_frame":0,)"
      R"("effects":[{"type":"lut","lut_url":"a"},{"type":"lut","lut_url":""},)"
      R"({"type":"magic_mask","matte_url":"m1","matte_src_start_frame":5,"matte_frames":30},)"
      R"({"type":"grade","nodes":[{"lut":{"lut_url":"a"}},{"enabled":false,"lut":{"lut_url":"b"}},)"
      R"({"lut":{"lut_url":"c"}}]}]}]}]})");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  const auto& effects = p->tracks[0].clips[0].effects;
  // The lut effect with an empty URL is skipped, and in the grade the repeated a and the disabled
  // b drop out, which leaves a and then c.
  EXPECT_EQ(lut_urls_of(effects), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(matte_of(effects), (MatteInfo{"m1", 5, 30}));
}

}  // namespace
