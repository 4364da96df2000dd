// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/engine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "documents.hpp"
#include "fake_compositor.hpp"

namespace {

using dwelmor_engine::Engine;
using dwelmor_engine::cache::Key;
using dwelmor_engine::media::DecodedFrame;
using dwelmor_engine::media::OwnedTexture;
using dwelmor_engine::media::PixelBytes;
using namespace engine_test;

// clears is declared before engine, so it is destroyed after the engine and stays valid while the
// engine is torn down. FakeCompositor gets its address, and the tests read clears as a count of
// compositor clears across loads.
struct Fixture {
  int clears = 0;
  Engine engine{std::make_unique<FakeCompositor>(&clears)};
};

// Pixels are tightly packed at four bytes each, so a 4x2 frame holds 32 bytes. Widening w to
// size_t before multiplying keeps large sizes from wrapping in 32 bits.
DecodedFrame rgba(std::uint32_t w, std::uint32_t h, std::uint64_t frame) {
  return DecodedFrame{
      .pixels = PixelBytes(std::size_t{w} * h * 4), .frame = frame, .width = w, .height = h};
}

// These are the kind strings passed to track() for video and audio tracks.
const std::string kV = "Video";
const std::string kA = "Audio";

// A valid two-track document: video clips a [0,10) and b [10,20) with a 4-frame dissolve, an
// audio clip s.
const std::string kBase =
    doc({track("v1", kV, {clip("a", 0, 0, 10), clip("b", 10, 10, 20)}, {transition("a", 4)}),
         track("a1", kA, {clip("s", 0, 0, 20)})});

// Sequence heads h1 (outermost, highest track) down to h<depth>, then a member clip m on the
// lowest video track nested in all of them.
std::string nested_doc(int depth) {
  // Tracks are listed v0 first, then v<depth> down to v1. For depth 2 this gives m on v0 with
  // group [h1, h2], h2 on v2 with group [h1], and h1 on v1 with an empty group. Each head is a
  // 32x18 sequence.
  std::vector<std::string> tracks;
  std::string member_group;
  // Builds a quoted, comma-separated list of h1 through h<depth>, with no comma before the first
  // name.
  for (int k = 1; k <= depth; ++k)
    member_group += (k > 1 ? ",\"h" : "\"h") + std::to_string(k) + "\"";
  tracks.push_back(track("v0", kV, {clip("m", 0, 0, 10, ",\"group\":[" + member_group + "]")}));
  for (int k = depth; k >= 1; --k) {
    std::string group;
    // A head's own group lists only the heads that enclose it, h1 through h(k-1), so the nesting
    // recorded on m agrees with every head's.
    for (int j = 1; j < k; ++j) group += (j > 1 ? ",\"h" : "\"h") + std::to_string(j) + "\"";
    tracks.push_back(
        track("v" + std::to_string(k), kV,
              {clip("h" + std::to_string(k), 0, 0, 10,
                    ",\"sequence\":{\"width\":32,\"height\":18},\"group\":[" + group + "]")}));
  }
  // The top-level fields take values that pass the schema, fps and size checks, so only the
  // nesting decides the outcome.
  std::string out = "{\"schema_version\":1,\"fps\":30,\"width\":64,\"height\":36,\"tracks\":[";
  for (std::size_t i = 0; i < tracks.size(); ++i) out += (i ? "," : "") + tracks[i];
  return out + "]}";
}

// Each row is loaded into an engine that already holds kBase, a cached and pinned frame and an
// audio store. A failing row must report its exact message and leave all of that untouched. Rows
// with several faults fix which check runs first: JSON syntax before schema, schema before fps,
// fps before size, a track's clip checks before its overlap check, video tracks before audio, and
// the nest table before transition windows.
TEST(EngineLoad, DocumentTableGivesExactMessagesAndLeavesTheEngineAlone) {
  const std::string seq = ",\"sequence\":{\"width\":32,\"height\":18}";
  // Some rows rest on derived numbers. For trailing text, the space sits at zero-based offset
  // kBase.size() and the x one past it, which is 1-based column kBase.size() + 2. Speed 0.5 turns
  // 10 source frames into 20 timeline frames, so a covers [0, 20) and b at 19 overlaps it. A
  // 5-frame transition fits sides of 2 and 3 frames but fails with 1 before the cut or 2 after it.
  const struct {
    const char* name;
    std::string text;
    // The message is compared verbatim with error().to_string(). Any change to wording, to number
    // formatting such as -0.0000001, or to the ≥ and → signs fails the row.
    std::string want;  // empty: the document loads
  } cases[] = {
      {"base document", kBase, ""},
      {"malformed JSON", "{\"schema_version\":1,",
       "invalid timeline JSON: EOF while parsing a value at line 1 column 20"},
      {"malformed JSON wins over a wrong schema", "{\"schema_version\":2,\"fps\":}",
       "invalid timeline JSON: expected value at line 1 column 27"},
      {"text after the document", kBase + " x",
       "invalid timeline JSON: trailing characters at line 1 column " +
           std::to_string(kBase.size() + 2)},
      {"schema 2", doc({track("v1", kV, {clip("a", 0, 0, 10)})}, "30", 64, 36, 2),
       "unsupported schema_version 2 (engine supports 1)"},
      {"schema 0 before fps", doc({}, "0", 0, 0, 0),
       "unsupported schema_version 0 (engine supports 1)"},
      {"fps 0", doc({track("v1", kV, {})}, "0"),
       "invalid timeline: fps must be finite and > 0, got 0"},
      {"negative fps", doc({track("v1", kV, {})}, "-29.97"),
       "invalid timeline: fps must be finite and > 0, got -29.97"},
      {"fps before size", doc({}, "-1e-7", 0, 0),
       "invalid timeline: fps must be finite and > 0, got -0.0000001"},
      {"tiny fps is fine", doc({track("v1", kV, {})}, "1e-7"), ""},
      {"width 0", doc({track("v1", kV, {})}, "30", 0, 36),
       "invalid timeline: width/height must be > 0"},
      {"height 0", doc({track("v1", kV, {})}, "30", 64, 0),
       "invalid timeline: width/height must be > 0"},
      {"no tracks", doc({}), "invalid timeline: no video track"},
      {"audio tracks only", doc({track("a1", kA, {clip("s", 0, 0, 10)})}),
       "invalid timeline: no video track"},
      {"empty source span", doc({track("v1", kV, {clip("a", 0, 10, 10)})}),
       "invalid timeline: clip a: src_out_frame (10) must be > src_in_frame (10)"},
      {"stored length 0",
       doc({track("v1", kV, {clip("a", 0, 0, 10, ",\"timeline_duration_frames\":0")})}),
       "invalid timeline: clip a: a stored timeline length must be at least 1 frame"},
      {"src_in_frac 1", doc({track("v1", kV, {clip("a", 0, 0, 10, ",\"src_in_frac\":1.0")})}),
       "invalid timeline: clip a: src_in_frac (1) must be in [0, 1)"},
      {"negative src_in_frac",
       doc({track("v1", kV, {clip("a", 0, 0, 10, ",\"src_in_frac\":-0.25")})}),
       "invalid timeline: clip a: src_in_frac (-0.25) must be in [0, 1)"},
      {"src_in_frac -0.0 passes",
       doc({track("v1", kV, {clip("a", 0, 0, 10, ",\"src_in_frac\":-0.0")})}), ""},
      {"src_in_frac just below 1 passes",
       doc({track("v1", kV, {clip("a", 0, 0, 10, ",\"src_in_frac\":0.999")})}), ""},
      {"clips overlap by one frame",
       doc({track("v1", kV, {clip("a", 0, 0, 10), clip("b", 9, 0, 10)})}),
       "invalid timeline: track v1: clips a and b overlap or are out of order"},
      {"clips out of order", doc({track("v1", kV, {clip("a", 20, 0, 10), clip("b", 0, 0, 10)})}),
       "invalid timeline: track v1: clips a and b overlap or are out of order"},
      {"butted clips pass", doc({track("v1", kV, {clip("a", 0, 0, 10), clip("b", 10, 0, 10)})}),
       ""},
      {"overlap uses the derived length",
       doc({track("v1", kV, {clip("a", 0, 0, 10, ",\"speed\":0.5"), clip("b", 19, 0, 10)})}),
       "invalid timeline: track v1: clips a and b overlap or are out of order"},
      {"clip checks of a track come before its overlap check",
       doc({track("v1", kV, {clip("a", 0, 0, 10), clip("b", 5, 0, 10), clip("c", 30, 5, 5)})}),
       "invalid timeline: clip c: src_out_frame (5) must be > src_in_frame (5)"},
      {"video tracks are checked before audio tracks",
       doc({track("a1", kA, {clip("s", 0, 3, 3)}), track("v1", kV, {clip("a", 0, 4, 4)})}),
       "invalid timeline: clip a: src_out_frame (4) must be > src_in_frame (4)"},
      {"audio transitions are dissolves only",
       doc({track("v1", kV, {}), track("a1", kA, {clip("s", 0, 10, 20), clip("t", 10, 10, 20)},
                                       {transition("s", 4, "Wipe")})}),
       "invalid timeline: track a1: only CrossDissolve transitions are supported on audio tracks"},
      {"audio clip with a sequence",
       doc({track("v1", kV, {}), track("a1", kA, {clip("s", 0, 0, 10, seq)})}),
       "invalid timeline: clip s: nested sequences are video only (track a1)"},
      {"audio clip with a group",
       doc({track("v1", kV, {}), track("a1", kA, {clip("s", 0, 0, 10, ",\"group\":[\"h\"]")})}),
       "invalid timeline: clip s: nested sequences are video only (track a1)"},
      {"sequence without a width",
       doc({track("v1", kV, {clip("h", 0, 0, 10, ",\"sequence\":{\"width\":0,\"height\":18}")})}),
       "invalid timeline: clip h: a nested sequence needs a width and height"},
      {"two heads share an id",
       doc({track("v1", kV, {clip("h", 0, 0, 10, seq)}),
            track("v2", kV, {clip("h", 0, 0, 10, seq)})}),
       "invalid timeline: clip h: two sequence heads share this id"},
      {"eight levels of nesting pass", nested_doc(8), ""},
      {"nine levels fail", nested_doc(9),
       "invalid timeline: clip m: sequences nest deeper than 8 levels"},
      {"group names no head", doc({track("v1", kV, {clip("m", 0, 0, 10, ",\"group\":[\"zz\"]")})}),
       "invalid timeline: clip m: nested under sequence zz, which is not on the timeline"},
      {"head on the member's own track",
       doc({track("v1", kV,
                  {clip("h", 0, 0, 10, seq), clip("m", 10, 0, 10, ",\"group\":[\"h\"]")})}),
       "invalid timeline: clip m: its sequence head h must sit on a higher track"},
      {"head below the member",
       doc({track("v1", kV, {clip("h", 0, 0, 10, seq)}),
            track("v2", kV, {clip("m", 0, 0, 10, ",\"group\":[\"h\"]")})}),
       "invalid timeline: clip m: its sequence head h must sit on a higher track"},
      {"nesting disagrees with the head's",
       doc({track("v1", kV, {clip("m", 0, 0, 10, ",\"group\":[\"h1\",\"h2\"]")}),
            track("v2", kV, {clip("h2", 0, 0, 10, seq)}),
            track("v3", kV, {clip("h1", 0, 0, 10, seq)})}),
       "invalid timeline: clip m: its nesting disagrees with sequence h2's"},
      {"nest table is checked before transition windows",
       doc({track("v1", kV, {clip("a", 0, 0, 10)}, {transition("zz", 2)}),
            track("v2", kV, {clip("m", 0, 0, 10, ",\"group\":[\"q\"]")})}),
       "invalid timeline: clip m: nested under sequence q, which is not on the timeline"},
      {"transition names an unknown clip",
       doc({track("v1", kV, {clip("a", 0, 0, 10)}, {transition("zz", 2)})}),
       "invalid timeline: track v1: transition names unknown clip zz"},
      {"transition after the last clip",
       doc({track("v1", kV, {clip("a", 0, 0, 10)}, {transition("a", 2)})}),
       "invalid timeline: track v1: transition after a has no following clip"},
      {"retimed side A",
       doc({track("v1", kV, {clip("a", 0, 0, 20, ",\"speed\":2"), clip("b", 10, 10, 20)},
                  {transition("a", 2)})}),
       "invalid timeline: track v1: transitions require both sides at speed 1 (clip a or b is "
       "retimed)"},
      {"ramped side B",
       doc({track("v1", kV,
                  {clip("a", 0, 0, 10),
                   clip("b", 10, 10, 20, ",\"speed_ramp\":[{\"from_src\":0,\"speed\":1.0}]")},
                  {transition("a", 2)})}),
       "invalid timeline: track v1: transitions require both sides at speed 1 (clip a or b is "
       "retimed)"},
      {"gap between the sides",
       doc({track("v1", kV, {clip("a", 0, 0, 10), clip("b", 11, 10, 20)}, {transition("a", 2)})}),
       "invalid timeline: track v1: transition a → b requires butted clips (no gap)"},
      {"zero-length transition",
       doc({track("v1", kV, {clip("a", 0, 0, 10), clip("b", 10, 10, 20)}, {transition("a", 0)})}),
       "invalid timeline: track v1: transition after a has zero duration"},
      {"side A too short for half the transition",
       doc({track("v1", kV, {clip("a", 0, 0, 1), clip("b", 1, 10, 20)}, {transition("a", 5)})}),
       "invalid timeline: track v1: transition after a is longer than an adjacent clip"},
      {"side B too short for the rest",
       doc({track("v1", kV, {clip("a", 0, 0, 10), clip("b", 10, 10, 12)}, {transition("a", 5)})}),
       "invalid timeline: track v1: transition after a is longer than an adjacent clip"},
      {"shortest sides that fit",
       doc({track("v1", kV, {clip("a", 0, 0, 2), clip("b", 2, 10, 13)}, {transition("a", 5)})}),
       ""},
      {"handle short at rate 2",
       doc({track("v1", kV, {clip("a", 0, 0, 10), clip("b", 10, 1, 21, ",\"rate\":2.0")},
                  {transition("a", 4)})}),
       "invalid timeline: track v1: clip b needs ≥4 frames of handle before src_in for the "
       "transition (has 1)"},
      {"a still needs no handle",
       doc({track("v1", kV,
                  {clip("a", 0, 0, 10), clip("b", 10, 1, 21, ",\"rate\":2.0,\"still\":true")},
                  {transition("a", 4)})}),
       ""},
      {"one-frame transition needs no handle",
       doc({track("v1", kV, {clip("a", 0, 0, 1), clip("b", 1, 0, 10)}, {transition("a", 1)})}), ""},
      {"overlapping windows",
       doc({track("v1", kV, {clip("a", 0, 10, 20), clip("b", 10, 10, 14), clip("c", 14, 10, 20)},
                  {transition("a", 6), transition("b", 4)})}),
       "invalid timeline: track v1: transition windows overlap"},
      {"windows that touch pass",
       doc({track("v1", kV, {clip("a", 0, 10, 20), clip("b", 10, 10, 14), clip("c", 14, 10, 20)},
                  {transition("b", 2), transition("a", 6)})}),
       ""},
      {"transition across a nesting boundary",
       doc({track("v1", kV, {clip("a", 0, 10, 20, ",\"group\":[\"h\"]"), clip("b", 10, 10, 20)},
                  {transition("a", 2)}),
            track("v2", kV, {clip("h", 0, 0, 40, seq)})}),
       "invalid timeline: track v1: transition between a and b crosses a nested sequence boundary"},
      {"video windows are built before audio windows",
       doc({track("a1", kA, {clip("s", 0, 0, 10)}, {transition("zz", 2)}),
            track("v1", kV, {clip("a", 0, 0, 10)}, {transition("yy", 2)})}),
       "invalid timeline: track v1: transition names unknown clip yy"},
      {"audio window failure",
       doc({track("v1", kV, {}), track("a1", kA, {clip("s", 0, 0, 10)}, {transition("s", 2)})}),
       "invalid timeline: track a1: transition after s has no following clip"},
      // A start near 2^64 must not let the end wrap round to a small number and hide the overlap.
      {"clip end saturates instead of wrapping",
       doc({track(
           "v1", kV,
           {clip("a", 18446744073709551610u, 0, 10), clip("b", 18446744073709551612u, 0, 10)})}),
       "invalid timeline: track v1: clips a and b overlap or are out of order"},
  };
  // The window rows use even durations, split half on each side of the cut. a→b with 6 frames at
  // cut 10 spans [7, 13). b→c at cut 14 with 4 frames spans [12, 16) and overlaps it; with 2
  // frames it spans [13, 15) and only touches.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per row keeps one row's load from affecting the next.
    Fixture fx;
    // kBase is loaded first so there is a previous timeline and cache state to compare against
    // after a rejected load.
    ASSERT_TRUE(fx.engine.load_timeline_json(kBase).has_value());
    // This caches key {1, 7}: source 1, frame 7.
    ASSERT_TRUE(fx.engine.push_frame(1, rgba(4, 2, 7)).has_value());
    // A successful reload clears pins, so the pin checked below shows that a rejected document
    // left the cache alone.
    fx.engine.cache.set_pinned({{1, 7}});
    // kBase has one audio clip, so after loading there is exactly one store slot, filled here with
    // a single sample.
    fx.engine.audio_stores[0] = dwelmor_engine::audio::AudioStore{.samples = {0.5f}, .rate = 48000};
    // The whole timeline is copied so its tracks and video windows can be compared after the
    // failed load.
    const auto before = *fx.engine.timeline;
    // This count already includes the clear from loading kBase.
    const int clears = fx.clears;

    auto r = fx.engine.load_timeline_json(c.text);
    // Passing rows only need to load; what they change is not checked here.
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    // ASSERT ends the whole test here, so r.error() is never read on a successful result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.want);
    // Nothing changed.
    EXPECT_EQ(fx.engine.timeline->tracks, before.tracks);
    EXPECT_EQ(fx.engine.timeline->video_windows, before.video_windows);
    // The cached frame is neither retired nor remapped, as it would be by a load that succeeds.
    EXPECT_EQ(fx.engine.cache.recency_order(), (std::vector<Key>{{1, 7}}));
    EXPECT_TRUE(fx.engine.cache.is_pinned({1, 7}));
    ASSERT_EQ(fx.engine.audio_stores.size(), 1u);
    EXPECT_EQ(fx.engine.audio_stores[0]->samples, std::vector<float>{0.5f});
    // A rejected load triggers no compositor clear.
    EXPECT_EQ(fx.clears, clears);
  }
}

// Each failure class maps to its Kind, and the schema error also carries the found and supported
// versions. BadFrame's numeric value is fixed at 5, so reordering Kind breaks this test.
TEST(EngineLoad, ErrorVariantsCarryTheirKinds) {
  Fixture fx;
  using Kind = dwelmor_engine::error::EngineError::Kind;
  EXPECT_EQ(fx.engine.load_timeline_json("[").error().kind(), Kind::InvalidJson);
  auto schema = fx.engine.load_timeline_json(doc({}, "30", 64, 36, 2)).error();
  EXPECT_EQ(schema.kind(), Kind::UnsupportedSchema);
  EXPECT_EQ(schema.found(), 2u);
  EXPECT_EQ(schema.supported(), 1u);
  EXPECT_EQ(fx.engine.load_timeline_json(doc({})).error().kind(), Kind::InvalidTimeline);
  EXPECT_EQ(static_cast<int>(Kind::BadFrame), 5);
  // Errors built directly, outside any load, have fixed messages too.
  EXPECT_EQ(dwelmor_engine::error::EngineError::no_timeline().to_string(), "no timeline loaded");
  EXPECT_EQ(dwelmor_engine::error::EngineError::gpu("lost").to_string(), "gpu error: lost");
}

// A new engine has no timeline and an empty frame cache with a budget of 768 × 2^20 bytes. Its
// stretch cache has a budget of 192 × 2^20 bytes. There are no audio stores, the sample rate is 0,
// the master gain is unity and there is no next sample.
TEST(EngineNew, StartsEmpty) {
  Fixture fx;
  EXPECT_FALSE(fx.engine.timeline.has_value());
  EXPECT_EQ(fx.engine.cache.budget(), 805'306'368u);
  EXPECT_EQ(fx.engine.cache.size(), 0u);
  EXPECT_TRUE(fx.engine.audio_stores.empty());
  EXPECT_EQ(fx.engine.stretch_cache.budget(), 201'326'592u);
  EXPECT_EQ(fx.engine.sample_rate, 0u);
  EXPECT_EQ(fx.engine.master_gain, 1.0);
  EXPECT_FALSE(fx.engine.next_sample.has_value());
}

// push_frame compares width × height × 4 with the pixel bytes before caching. 1920x1080 needs
// 8,294,400 bytes, not 100, and the message reports the declared size and the bytes held.
TEST(EnginePushFrame, RefusesInconsistentFramesWithTheirSizes) {
  Fixture fx;
  DecodedFrame short_frame{.pixels = PixelBytes(100), .frame = 3, .width = 1920, .height = 1080};
  auto r = fx.engine.push_frame(0, std::move(short_frame));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "bad frame data: frame 1920x1080 but 100 pixel bytes");

  // 2^31 x 2^31 x 4 wraps to 0 in 64 bits; checked arithmetic refuses it.
  DecodedFrame huge{
      .pixels = PixelBytes(), .frame = 0, .width = 0x80000000u, .height = 0x80000000u};
  r = fx.engine.push_frame(0, std::move(huge));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "bad frame data: frame 2147483648x2147483648 but 0 pixel bytes");

  // A GPU frame that declares 16x8 over an 8x8 texture is refused as well, and nothing reaches the
  // cache.
  auto tex = std::make_shared<const OwnedTexture>(OwnedTexture{nullptr, 8, 8});
  r = fx.engine.push_frame(0, DecodedFrame::gpu(16, 8, 0, tex));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "bad frame data: frame 16x8 but 512 pixel bytes");
  EXPECT_EQ(fx.engine.cache.size(), 0u);

  // Matching frames are accepted and listed in push order. The byte total counts GPU frames at
  // four bytes per pixel as well: 256 + 32 = 288.
  ASSERT_TRUE(fx.engine.push_frame(0, DecodedFrame::gpu(8, 8, 4, tex)).has_value());
  ASSERT_TRUE(fx.engine.push_frame(2, rgba(4, 2, 9)).has_value());
  EXPECT_EQ(fx.engine.cache.recency_order(), (std::vector<Key>{{0, 4}, {2, 9}}));
  EXPECT_EQ(fx.engine.cache.bytes(), 8u * 8u * 4u + 4u * 2u * 4u);
}

// The engine must release its cached GPU frames before it destroys its compositor. The watcher's
// destructor records whether the texture, whose owning reference was moved into the pushed frame,
// is already gone.
TEST(EngineNew, DropsCachedGpuFramesBeforeItsCompositor) {
  struct Watcher : dwelmor_engine::compositor::Compositor {
    std::weak_ptr<const OwnedTexture> texture;
    bool* freed_first;
    void clear_slots() override {}
    void insert_lut(const std::string&, dwelmor_engine::lut::CubeLut) override {}
    // This runs when the engine destroys its compositor. texture is only a weak_ptr, so the
    // watcher itself keeps nothing alive.
    ~Watcher() override { *freed_first = texture.expired(); }
  };
  bool freed_first = false;
  {
    auto watcher = std::make_unique<Watcher>();
    watcher->freed_first = &freed_first;
    auto tex = std::make_shared<const OwnedTexture>(OwnedTexture{nullptr, 2, 2});
    watcher->texture = tex;
    Engine engine(std::move(watcher));
    // tex is moved in, so the test scope keeps no owning reference of its own.
    ASSERT_TRUE(engine.push_frame(0, DecodedFrame::gpu(2, 2, 0, std::move(tex))).has_value());
  }
  EXPECT_TRUE(freed_first);
}

// The first load retires frames pushed before any timeline to the graveyard rather than dropping
// them outright. It also empties the stretch cache, gives the one audio clip an empty store slot
// and clears the compositor once.
TEST(EngineLoad, FirstLoadRetiresFramesPushedBefore) {
  Fixture fx;
  ASSERT_TRUE(fx.engine.push_frame(0, rgba(4, 2, 1)).has_value());
  fx.engine.stretch_cache.put(0, {.out = {1.0f, 2.0f}});
  ASSERT_TRUE(fx.engine.load_timeline_json(kBase).has_value());
  EXPECT_EQ(fx.engine.cache.size(), 0u);
  EXPECT_EQ(fx.engine.cache.bytes(), 0u);
  EXPECT_EQ(fx.engine.cache.graveyard().size(), 1u);
  EXPECT_TRUE(fx.engine.stretch_cache.empty());
  EXPECT_EQ(fx.engine.stretch_cache.bytes(), 0u);
  EXPECT_EQ(fx.engine.audio_stores.size(), 1u);
  EXPECT_FALSE(fx.engine.audio_stores[0].has_value());
  EXPECT_EQ(fx.clears, 1);
}

// Old numbering is video a 0, b 1 and audio s 0, t 1. New numbering is n 0, a 1, b 2 and u 0, t 1,
// s 2. Cached frames and audio stores of clips that stay the same follow them to their new
// numbers.
TEST(EngineLoad, ReloadKeepsFramesOfUnchangedClipsUnderTheirNewNumbers) {
  Fixture fx;
  ASSERT_TRUE(
      fx.engine
          .load_timeline_json(doc({track("v1", kV, {clip("a", 0, 0, 10), clip("b", 10, 0, 10)}),
                                   track("a1", kA, {clip("s", 0, 0, 10), clip("t", 10, 0, 10)})}))
          .has_value());
  ASSERT_TRUE(fx.engine.push_frame(0, rgba(4, 2, 3)).has_value());  // a
  ASSERT_TRUE(fx.engine.push_frame(1, rgba(4, 2, 5)).has_value());  // b
  ASSERT_TRUE(fx.engine.push_frame(0, rgba(4, 2, 4)).has_value());  // a
  // The matte source is not one of the clips, and the reload retires its frame along with b's.
  ASSERT_TRUE(
      fx.engine.push_frame(dwelmor_engine::timeline::kMatteSourceBase, rgba(4, 2, 0)).has_value());
  fx.engine.cache.set_pinned({{0, 3}});
  fx.engine.audio_stores[0] = dwelmor_engine::audio::AudioStore{.samples = {0.25f}};
  fx.engine.audio_stores[1] = dwelmor_engine::audio::AudioStore{.samples = {0.75f}};
  fx.engine.stretch_cache.put(1, {.out = {1.0f, 2.0f, 3.0f}});
  // operator[] default-inserts DSP state keyed by clip id. t survives the reload, while gone names
  // no clip and is dropped.
  fx.engine.clip_dsp["t"];
  fx.engine.clip_dsp["gone"];
  // This default-inserts EQ state, which the reload empties entirely.
  fx.engine.eq_states[0];

  // n is inserted before a; b now reads another file; s moves behind a new audio clip.
  ASSERT_TRUE(
      fx.engine
          .load_timeline_json(doc(
              {track("v1", kV,
                     {clip("n", 0, 0, 5), clip("a", 5, 0, 10), clip("b", 15, 0, 10, "", "c.mp4")}),
               track("a1", kA, {clip("u", 0, 0, 10), clip("t", 10, 0, 10), clip("s", 20, 0, 10)})}))
          .has_value());
  // a's frames moved from 0 to 1 in their old recency order; b's and the matte's were retired.
  EXPECT_EQ(fx.engine.cache.recency_order(), (std::vector<Key>{{1, 3}, {1, 4}}));
  // Two 4x2 frames of 32 bytes each remain. b's frame and the matte frame are the two graveyard
  // entries.
  EXPECT_EQ(fx.engine.cache.bytes(), 2u * 32u);
  EXPECT_EQ(fx.engine.cache.graveyard().size(), 2u);
  // The pin on {0, 3} is not carried over to {1, 3}: pins start empty after a reload.
  EXPECT_TRUE(fx.engine.cache.pinned().empty());
  // The second load adds one more clear to the first.
  EXPECT_EQ(fx.clears, 2);

  // There are now three audio clips. u's slot is new and empty, t keeps its store at 1, and s's
  // store moves from 0 to 2.
  ASSERT_EQ(fx.engine.audio_stores.size(), 3u);
  EXPECT_FALSE(fx.engine.audio_stores[0].has_value());
  EXPECT_EQ(fx.engine.audio_stores[1]->samples, std::vector<float>{0.75f});
  EXPECT_EQ(fx.engine.audio_stores[2]->samples, std::vector<float>{0.25f});
  // The stretch entry at 1 stays with its 12 bytes, three floats of four bytes each.
  ASSERT_EQ(fx.engine.stretch_cache.size(), 1u);
  EXPECT_EQ(fx.engine.stretch_cache.begin()->first, 1u);
  EXPECT_EQ(fx.engine.stretch_cache.bytes(), 12u);
  EXPECT_TRUE(fx.engine.eq_states.empty());
  EXPECT_EQ(fx.engine.clip_dsp.size(), 1u);
  EXPECT_TRUE(fx.engine.clip_dsp.contains("t"));
  // a is now video clip 1, matching the remapped cache keys.
  EXPECT_EQ(fx.engine.timeline->video_clip(1)->id, "a");
}

}  // namespace
