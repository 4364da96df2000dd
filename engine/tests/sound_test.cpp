// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "documents.hpp"
#include "dwelmor_engine/engine.hpp"
#include "fake_compositor.hpp"

namespace {

using dwelmor_engine::Engine;
using dwelmor_engine::audio::MasterStage;
using namespace engine_test;

// Values that must make the master stage silence a frame.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A load failure is reported but construction continues. The sample rate is set after loading.
struct SoundFixture {
  explicit SoundFixture(const std::string& document = "") {
    if (!document.empty()) {
      auto r = engine.load_timeline_json(document);
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
    engine.sample_rate = 48000;
  }
  // Declared before `engine` so it already exists when its address is handed to the compositor.
  int clears = 0;
  Engine engine{std::make_unique<FakeCompositor>(&clears)};
};

// One audio track with a single clip, so only clip index 0 is valid.
const std::string kOneClip = sound_doc({track("a1", "Audio", {clip("s", 0, 0, 10)})});

TEST(PushAudio, IndexPastTheClipsFailsAndChangesNothing) {
  SoundFixture fx(kOneClip);
  const std::vector<float> samples = {0.5f, 0.5f};
  // With one clip, index 1 must fail with this exact message and leave store 0 empty.
  auto r = fx.engine.push_audio(1, 48000, 2, samples);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "bad frame data: audio clip index 1 out of range");
  EXPECT_FALSE(fx.engine.audio_stores[0].has_value());
}

TEST(PushAudio, NewFormatReplacesAndALongerSliceAppendsItsTail) {
  SoundFixture fx(kOneClip);
  const std::vector<float> a = {1, 2, 3, 4};
  ASSERT_TRUE(fx.engine.push_audio(0, 44100, 2, a).has_value());
  EXPECT_TRUE(fx.engine.audio_stores[0]->ready);
  const std::vector<float> b = {9, 8};
  // A change of rate (44100 to 48000) replaces the stored samples instead of appending to them.
  ASSERT_TRUE(fx.engine.push_audio(0, 48000, 2, b).has_value());
  EXPECT_EQ(fx.engine.audio_stores[0]->samples, b);
  EXPECT_EQ(fx.engine.audio_stores[0]->rate, 48000u);
  // The caller re-pushes from the first sample; only what is new is kept.
  const std::vector<float> longer = {9, 8, 7, 6, 5, 4};
  // The store already holds 2 samples, so only the 4 past that length are appended. A later
  // shorter push adds nothing.
  ASSERT_TRUE(fx.engine.push_audio(0, 48000, 2, longer).has_value());
  EXPECT_EQ(fx.engine.audio_stores[0]->samples, longer);
  ASSERT_TRUE(fx.engine.push_audio(0, 48000, 2, b).has_value());  // shorter: nothing to add
  EXPECT_EQ(fx.engine.audio_stores[0]->samples, longer);
}

TEST(PushAudio, PartialFrameIsNotStoredTwice) {
  SoundFixture fx(kOneClip);
  // Three samples at two channels is one and a half frames. The next push, six samples from the
  // start, must not store the half frame twice.
  const std::vector<float> odd = {1, 2, 3};  // one and a half stereo frames
  ASSERT_TRUE(fx.engine.push_audio(0, 48000, 2, odd).has_value());
  const std::vector<float> more = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(fx.engine.push_audio(0, 48000, 2, more).has_value());
  EXPECT_EQ(fx.engine.audio_stores[0]->samples, more);
}

TEST(PushAudio, ClipsOfOneSourceHoldItTogetherUntilOneGrows) {
  SoundFixture fx(sound_doc({track("a1", "Audio", {clip("s", 0, 0, 10), clip("t", 10, 0, 10)})}));
  // One shared buffer is pushed to both clips. Each store then reads that very buffer (same data
  // pointer) and counts 2 whole stereo frames.
  const auto source = std::make_shared<const std::vector<float>>(std::vector<float>{1, 2, 3, 4});
  ASSERT_TRUE(fx.engine.push_audio(0, 48000, 2, source).has_value());
  ASSERT_TRUE(fx.engine.push_audio(1, 48000, 2, source).has_value());
  for (const auto& store : fx.engine.audio_stores) {
    EXPECT_EQ(store->pcm().data(), source->data());
    EXPECT_EQ(store->whole_frames(), 2u);
    EXPECT_TRUE(store->ready);
  }
  // The same sound again adds nothing; a longer one makes that clip's samples its own.
  ASSERT_TRUE(fx.engine.push_audio(1, 48000, 2, std::vector<float>{1, 2}).has_value());
  EXPECT_EQ(fx.engine.audio_stores[1]->pcm().data(), source->data());
  ASSERT_TRUE(fx.engine.push_audio(1, 48000, 2, std::vector<float>{7, 7, 7, 7, 5, 6}).has_value());
  EXPECT_EQ(fx.engine.audio_stores[1]->samples, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(fx.engine.audio_stores[1]->shared);
  EXPECT_EQ(*source, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(fx.engine.audio_stores[0]->pcm().data(), source->data());
  // With two clips, index 2 is out of range.
  auto r = fx.engine.push_audio(2, 48000, 2, source);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "bad frame data: audio clip index 2 out of range");
}

TEST(MasterStage, LimitsToTheCeilingAndSilencesBrokenFrames) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::vector<float> out;
    double envelope;
  };
  // c is the per-sample release factor for 0.12 s at 48 kHz. env_after_spike is the envelope one
  // sample after a 2.0 spike decays toward 0.5: 0.5 + c * 1.5.
  const double c = std::exp(-1.0 / (48000 * 0.12));
  const double env_after_spike = 0.5 + c * (2.0 - 0.5);
  // The ceiling is 0.966. A sample whose envelope is above it is scaled by 0.966 / envelope, so
  // 1.0 gives 0.966 and the 2.0 spike also gives 0.966. A frame holding NaN or infinity becomes
  // silence and leaves the envelope at 0.
  const Case cases[] = {
      {"quiet passes", {0.5f, -0.25f}, {0.5f, -0.25f}, 0.5},
      {"full scale", {1.0f, 1.0f, 1.0f, -1.0f}, {0.966f, 0.966f, 0.966f, -0.966f}, 1.0},
      {"NaN frame", {0.5f, static_cast<float>(kNaN)}, {0.0f, 0.0f}, 0.0},
      {"infinite frame", {static_cast<float>(kInf), 0.1f}, {0.0f, 0.0f}, 0.0},
      {"spike then release",
       {2.0f, 0.0f, 0.5f, 0.5f},
       {0.966f, 0.0f, static_cast<float>(0.5 * 0.966 / env_after_spike),
        static_cast<float>(0.5 * 0.966 / env_after_spike)},
       env_after_spike},
  };
  for (const Case& k : cases) {
    // Each case starts from a fresh stage with a zero envelope.
    MasterStage m;
    std::vector<float> buf = k.in;
    m.process(buf, 48000);
    ASSERT_EQ(buf.size(), k.out.size()) << k.name;
    for (std::size_t i = 0; i < buf.size(); ++i) EXPECT_FLOAT_EQ(buf[i], k.out[i]) << k.name << i;
    EXPECT_DOUBLE_EQ(m.envelope, k.envelope) << k.name;
  }
}

TEST(MasterStage, RecoversWithTheReleaseAndRecomputesOnlyOnRateChange) {
  MasterStage m;
  std::vector<float> buf(2 * 48000, 0.5f);
  buf[0] = 2.0f;
  m.process(buf, 48000);
  // After 0.12 s the excess over the signal has fallen to 1/e.
  const double env = 0.5 + 1.5 * std::exp(-5760.0 / 5760.0);
  // Index 2 * 5760 is the left sample of frame 5760.
  EXPECT_NEAR(buf[2 * 5760], 0.5 * 0.966 / env, 1e-5);
  // After one second the excess is negligible, so the 0.5 signal passes unchanged.
  EXPECT_NEAR(buf.back(), 0.5, 1e-6);
  EXPECT_EQ(m.release_rate, 48000u);
  // release_rate records which rate `release` was computed for. A value set by hand survives while
  // that rate is unchanged.
  m.release = 0.25;  // kept while the rate stays
  m.process(buf, 48000);
  EXPECT_EQ(m.release, 0.25);
  // A rate of 0 is treated as 1, so the factor is recomputed as exp(-1 / (1 * 0.12)).
  m.process(buf, 0);
  EXPECT_EQ(m.release_rate, 1u);
  EXPECT_DOUBLE_EQ(m.release, std::exp(-1.0 / 0.12));
}

TEST(RenderAudio, SilenceWithoutTimelineOrRate) {
  SoundFixture no_timeline;
  // With no timeline loaded, 16 frames render as 32 zero samples.
  no_timeline.engine.render_audio(0, 16);
  EXPECT_EQ(no_timeline.engine.mix, std::vector<float>(32, 0.0f));

  SoundFixture no_rate(kOneClip);
  ASSERT_TRUE(no_rate.engine.push_audio(0, 48000, 1, std::vector<float>(20000, 0.5f)).has_value());
  no_rate.engine.sample_rate = 0;
  // With a zero sample rate, the output is silent even with audio pushed, yet the master stage
  // still runs at rate 1.
  no_rate.engine.render_audio(0, 64);
  EXPECT_EQ(no_rate.engine.mix, std::vector<float>(128, 0.0f));
  EXPECT_EQ(no_rate.engine.master.release_rate, 1u);
}

TEST(RenderAudio, ConsecutiveBlocksKeepTheEqualiserMemoryAndJumpsReset) {
  // A clip with an equaliser over frames 0..3 (samples 0..4799).
  const std::string d = sound_doc(
      {track("a1", "Audio", {clip("s", 0, 0, 3, R"(,"effects":[{"type":"eq","low_db":-6}])")})});
  struct Result {
    std::vector<float> mix;
    double y1 = 0.0;
  };
  // Each render uses a fresh engine holding 6000 mono samples of 0.5. Every start but the last
  // renders 4096 frames and the last renders 8, so mix holds 16 samples. It returns the mix and
  // the first filter memory of the clip's equaliser.
  const auto render = [&](std::vector<std::uint64_t> starts) {
    SoundFixture fx(d);
    EXPECT_TRUE(fx.engine.push_audio(0, 48000, 1, std::vector<float>(6000, 0.5f)).has_value());
    for (std::size_t i = 0; i < starts.size(); ++i)
      fx.engine.render_audio(starts[i], i + 1 < starts.size() ? 4096 : 8);
    EXPECT_EQ(fx.engine.mix.size(), 16u);
    EXPECT_EQ(*fx.engine.next_sample, starts.back() + 8);
    return Result{fx.engine.mix, fx.engine.eq_states.at(0).memory[0][0].y1};
  };
  // A jump back to 0 starts from zero memory, exactly like a first block there.
  const Result fresh = render({0});
  // A second block back at 0 is a jump, so it must match a single first block there exactly.
  const Result jumped = render({0, 0});
  EXPECT_EQ(jumped.mix, fresh.mix);
  EXPECT_EQ(jumped.y1, fresh.y1);
  // A following block continues the settled filter instead of starting it again.
  const Result cold = render({4096});
  // Rendering 0 then 4096 continues the filter, so it differs from starting cold at 4096. The
  // settled output is the constant input cut by 6 dB: 0.5 * 10^(-6/20) ≈ 0.2506.
  const Result followed = render({0, 4096});
  EXPECT_NE(followed.mix, cold.mix);
  EXPECT_NEAR(followed.mix[0], 0.5 * std::pow(10.0, -6.0 / 20.0), 1e-3);
}

TEST(RenderAudio, JumpIntoSilenceStartsTheEnvelopeFromZero) {
  SoundFixture fx(kOneClip);
  // Samples of 2.0 drive the limiter's envelope up to 2.0.
  ASSERT_TRUE(fx.engine.push_audio(0, 48000, 1, std::vector<float>(20000, 2.0f)).has_value());
  fx.engine.render_audio(0, 4096);
  // A jump to a point with no sound resets the envelope to 0.
  fx.engine.render_audio(100000, 16);  // far past the clip
  EXPECT_EQ(fx.engine.master.envelope, 0.0);
  fx.engine.render_audio(0, 4096);
  // A block that follows on inside the clip keeps the envelope at 2.0.
  fx.engine.render_audio(4096, 16);  // still inside the clip: the envelope holds
  EXPECT_FLOAT_EQ(fx.engine.master.envelope, 2.0);
}

}  // namespace
