// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Realistic editor projects lowered to their expected timeline documents, which the engine must
// read and accept; and the lowering's length and ramp rules against the model's on random clips.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "dwelmor_engine/timeline/timeline.hpp"
#include "dwelmor_shared/dwelmor_shared.hpp"
#include "dwelmor_shared/time_rules.hpp"
#include "framekiln/lower/lower.hpp"
#include "lower/lower_test_util.hpp"

namespace {

using namespace lower_test;  // the tests' JSON helpers

std::string read_fixture(const std::string& name) {
  const std::string path = std::string(PLOVIK_SOURCE_DIR) + "/framekiln/tests/data/lower/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where two texts first differ, with some context, for a readable failure.
std::string first_difference(const std::string& got, const std::string& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const std::size_t from = i < 60 ? 0 : i - 60;
  return "first difference at byte " + std::to_string(i) + "\n  got:  ..." + got.substr(from, 120) +
         "\n  want: ..." + want.substr(from, 120);
}

std::string lowered_fixture(const std::string& name) {
  const auto document = framekiln::parse_editor_document(read_fixture(name + ".json"));
  EXPECT_TRUE(document.has_value()) << document.error();
  if (!document) return "";
  const auto timeline = framekiln::engine_view_json(*document);
  EXPECT_TRUE(timeline.has_value()) << timeline.error();
  return timeline.value_or("");
}

class Golden : public testing::TestWithParam<const char*> {};

// flat: fades of every curve, a preset, a fade echo, embedded sound with a cross-dissolve, and
// hide/mute switches on Video and Audio tracks. nested: sequences two levels deep with handles,
// head and tail trims (a ramped clip, a reversed clip), an angle, a sequence on a sound track and
// a refused frame rate.
TEST_P(Golden, LowersToTheExpectedTimeline) {
  const std::string name = GetParam();
  const std::string timeline = lowered_fixture(name);
  std::string expected = read_fixture(name + ".expected.json");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_TRUE(timeline == expected) << first_difference(timeline, expected);
}

// The model's reader reads the output and the engine's load checks accept it.
TEST_P(Golden, TheEngineAcceptsTheOutput) {
  auto project = dwelmor_shared::read_project(lowered_fixture(GetParam()));
  ASSERT_TRUE(project.has_value()) << project.error().to_string();
  const auto loaded = dwelmor_engine::timeline::Timeline::from_project(std::move(*project));
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
}

INSTANTIATE_TEST_SUITE_P(Lower, Golden, testing::Values("flat", "nested"));

// The numbers of a model clip that the time rules read.
dwelmor_shared::ClipTiming timing_of(const dwelmor_shared::Clip& clip) {
  dwelmor_shared::ClipTiming t;
  t.src_in = clip.src_in_frame;
  t.src_out = clip.src_out_frame;
  t.timeline_start = clip.timeline_start_frame;
  t.timeline_duration = clip.timeline_duration_frames;
  t.rate = clip.rate;
  t.speed = clip.speed;
  for (const auto& p : clip.speed_ramp) t.speed_ramp.emplace_back(p.from_src, p.speed);
  t.still = clip.still;
  t.reverse = clip.reverse;
  return t;
}

// A random editor clip the model can read: non-negative integer frames, out not below in.
Json random_clip(std::mt19937_64& rng, int n) {
  const auto pick = [&](std::uint64_t k) {
    return std::uniform_int_distribution<std::uint64_t>(0, k - 1)(rng);
  };
  const auto factor = [&]() -> Json {
    switch (pick(8)) {
      case 0:
        return 0;
      case 1:
        return -1.5;
      case 2:
        return 1e300;
      case 3:
        return 5e-324;
      case 4:
        return 1;
      case 5:
        return 1.0 / static_cast<double>(1 + pick(4));
      default:
        return std::uniform_real_distribution<double>(0.05, 12.0)(rng);
    }
  };
  const std::uint64_t in = pick(3) == 0 ? pick(1ull << 62) : pick(5000);
  const std::uint64_t span = pick(10) == 0 ? 0 : pick(3) == 0 ? pick(1ull << 40) : pick(2000);
  Json c = {{"id", "c" + std::to_string(n)},
            {"src_url", "m.mp4"},
            {"src_in_frame", in},
            {"src_out_frame", in + span},
            {"timeline_start_frame", pick(100000)}};
  if (pick(3) == 0) c["speed"] = factor();
  if (pick(3) == 0) c["rate"] = factor();
  if (pick(8) == 0) c["timeline_duration_frames"] = pick(3) == 0 ? 0 : pick(1000);
  if (pick(10) == 0) c["still"] = true;
  if (pick(4) == 0) c["reverse"] = true;
  if (pick(3) == 0) {
    Json ramp = Json::array();
    for (std::uint64_t i = pick(6); i > 0; --i) {
      ramp.push_back(
          {{"from_src", pick(3) == 0 ? pick(1ull << 63) : pick(2500)}, {"speed", factor()}});
    }
    c["speed_ramp"] = std::move(ramp);
  }
  return c;
}

TEST(LowerAgreement, LengthsAndRampsMatchTheModelOnRandomClips) {
  constexpr int kBatches = 10;
  constexpr int kPerBatch = 10000;
  std::mt19937_64 rng(0x5eed1ab);
  for (int batch = 0; batch < kBatches; ++batch) {
    Json clips = Json::array();
    for (int i = 0; i < kPerBatch; ++i) clips.push_back(random_clip(rng, i));
    // Through the lowering and the model's reader, as the engine would see the clips.
    const Json doc = {{"schema_version", 1},
                      {"fps", 30},
                      {"width", 64},
                      {"height", 36},
                      {"tracks", {{{"id", "a"}, {"kind", "Audio"}, {"clips", clips}}}}};
    const auto timeline = framekiln::engine_view_json(doc);
    ASSERT_TRUE(timeline.has_value()) << timeline.error();
    const auto project = dwelmor_shared::read_project(*timeline);
    ASSERT_TRUE(project.has_value()) << project.error().to_string();
    const auto& model_clips = project->tracks.at(0).clips;
    ASSERT_EQ(model_clips.size(), static_cast<std::size_t>(kPerBatch));
    for (int i = 0; i < kPerBatch; ++i) {
      const Json& editor = clips[static_cast<std::size_t>(i)];
      const dwelmor_shared::ClipTiming model = timing_of(model_clips[static_cast<std::size_t>(i)]);
      const std::uint64_t length = dwelmor_shared::effective_length(model);
      ASSERT_EQ(static_cast<std::uint64_t>(framekiln::clip_duration(editor)),
                std::min<std::uint64_t>(length, std::numeric_limits<std::int64_t>::max()))
          << editor.dump();
      ASSERT_EQ(framekiln::ramp_sections(editor), dwelmor_shared::ramp_sections(model))
          << editor.dump();
    }
  }
}

}  // namespace
