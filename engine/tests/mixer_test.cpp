// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "documents.hpp"
#include "dwelmor_engine/sound/mixer.hpp"
#include "dwelmor_engine/engine.hpp"
#include "dwelmor_engine/sound/voice.hpp"
#include "load_timeline.hpp"

namespace {

using dwelmor_engine::audio::AudioStore;
using dwelmor_engine::audio::Biquad;
using dwelmor_engine::audio::ClipReader;
using dwelmor_engine::audio::ClipSpan;
using dwelmor_engine::audio::SrcMap;
using dwelmor_engine::audio::Stereo;
using dwelmor_engine::audio::StretchedView;
using namespace engine_test;

// 48000 / 30 = 1600. Every frame-to-sample figure in these tests, such as frame 2 → sample 3200,
// comes from this.
constexpr std::uint32_t kRate = 48000;  // 1600 samples per frame at 30 fps
const std::string kA = "Audio";

// The mixer with the engine-owned state it is lent.
struct Mixer {
  // tl is declared before stores, so tl.audio_clip_count is ready when stores gets one empty slot
  // per audio clip. stores[i] feeds the i-th clip in document order.
  explicit Mixer(const std::string& document) : tl(load(document)), stores(tl.audio_clip_count) {}

  // The output is interleaved stereo, 2 × frames floats, starting from silence.
  std::vector<float> run(std::uint64_t start, std::size_t frames, std::uint32_t rate = kRate) {
    std::vector<float> out(2 * frames, 0.0f);
    run_into(out, start, rate);
    return out;
  }
  void run_into(std::vector<float>& out, std::uint64_t start, std::uint32_t rate = kRate) {
    // eq, stretch, stretch_bytes and dsp are passed by the member maps. Their contents therefore
    // persist from one run to the next, which the block-splitting and DSP-ageing tests rely on.
    dwelmor_engine::audio::mix_into(out, tl, stores, rate, start, eq, 1.0,
                                    {stretch, stretch_bytes, dwelmor_engine::kStretchBudget}, dsp);
  }

  dwelmor_engine::timeline::Timeline tl;
  std::vector<std::optional<AudioStore>> stores;
  std::map<std::uint64_t, dwelmor_engine::audio::EqState> eq;
  std::map<std::uint64_t, dwelmor_engine::stretch::StretchEntry> stretch;
  std::uint64_t stretch_bytes = 0;
  // Per-clip processing state, keyed by clip id ("r", "v" and so on in the tests).
  std::map<std::string, dwelmor_engine::voice::ClipDsp> dsp;
};

// The buffer is interleaved, frames × channels samples, all equal to v, and marked ready.
AudioStore constant(float v, std::size_t frames, std::uint16_t channels = 1,
                    std::uint32_t rate = kRate) {
  return AudioStore{.samples = std::vector<float>(frames * channels, v),
                    .rate = rate,
                    .channels = channels,
                    .ready = true};
}

// A mono store whose only non-zero sample is 1 at index 0. Its response shows each delayed copy as
// a single spike.
AudioStore impulse(std::size_t frames, std::uint32_t rate = kRate) {
  AudioStore s = constant(0.0f, frames, 1, rate);
  s.samples[0] = 1.0f;
  return s;
}

// Builds a JSON fragment that is appended to a clip's fields.
std::string effects(const std::string& list) { return ",\"effects\":[" + list + "]"; }

// A volume effect with two keyframes; the first one's interpolation is `interp`.
std::string volume_keys(const std::string& interp, int f0, double v0, int f1, double v1) {
  return R"({"type":"volume","volume":{"keyframes":[{"frame":)" + std::to_string(f0) +
         ",\"value\":" + std::to_string(v0) + R"(,"interp":{"kind":")" + interp +
         R"("}},{"frame":)" + std::to_string(f1) + ",\"value\":" + std::to_string(v1) +
         R"(,"interp":{"kind":"linear"}}]}})";
}

// Interleaved layout: left at 2t, right at 2t + 1.
float left(const std::vector<float>& out, std::size_t t) { return out[2 * t]; }
float right(const std::vector<float>& out, std::size_t t) { return out[2 * t + 1]; }

// The clip covers timeline frames 2, 3 and 4, which is 4800 samples. The 6000-sample store is long
// enough, so silence at 8000 comes from the clip's end, not from the store running out. Mono is
// copied to both channels.
TEST(Mixer, DcClipStartsAndStopsOnItsExactSamples) {
  // Frames 2..5 at 30 fps are samples 3200..7999.
  Mixer m(sound_doc({track("a1", kA, {clip("s", 2, 0, 3)})}));
  m.stores[0] = constant(0.5f, 6000);
  const auto out = m.run(0, 9000);
  EXPECT_EQ(left(out, 3199), 0.0f);
  EXPECT_EQ(left(out, 3200), 0.5f);
  EXPECT_EQ(right(out, 3200), 0.5f);
  EXPECT_EQ(left(out, 7999), 0.5f);
  EXPECT_EQ(left(out, 8000), 0.0f);
  EXPECT_EQ(right(out, 8000), 0.0f);
}

TEST(Mixer, ClipWithoutSoundLeavesTheBufferUntouched) {
  Mixer m(sound_doc({track("a1", kA, {clip("s", 0, 0, 3)})}));
  // The first pass leaves stores[0] unset. The second pass gives it a ready stereo store with no
  // samples. In both passes the pre-filled 0.125 must survive.
  for (const bool empty_store : {false, true}) {
    if (empty_store) m.stores[0] = AudioStore{.rate = kRate, .channels = 2, .ready = true};
    std::vector<float> out(2 * 2000, 0.125f);
    m.run_into(out, 0);
    EXPECT_EQ(out, std::vector<float>(2 * 2000, 0.125f)) << "empty store: " << empty_store;
  }
}

TEST(Mixer, LongClipIsFoundPastLaterShortOnes) {
  // L [0,100) on one track; x [1,2) and y [3,4) on another start later but end earlier.
  Mixer m(sound_doc({track("a1", kA, {clip("L", 0, 0, 100)}),
                     track("a2", kA, {clip("x", 1, 0, 1), clip("y", 3, 0, 1)})}));
  // L's 100 frames need 160,000 samples, so 200,000 covers them.
  m.stores = {constant(0.25f, 200000), constant(0.5f, 2000), constant(0.5f, 2000)};
  // Sample 80,000 (frame 50) hears L alone. At frame 3, L (0.25) and y (0.5) sum to 0.75.
  EXPECT_FLOAT_EQ(left(m.run(50 * 1600, 64), 0), 0.25f);
  EXPECT_FLOAT_EQ(left(m.run(3 * 1600, 64), 0), 0.75f);
}

TEST(Mixer, KeepsProcessingStateOfVoiceAndReverbClipsAndAgesIt) {
  Mixer m(sound_doc(
      {track("a1", kA,
             {clip("r", 0, 0, 2, effects(R"({"type":"reverb"})")),
              clip("v", 40, 0, 2, effects(R"({"type":"leveler"})")), clip("p", 80, 0, 2)})}));
  m.stores = {constant(0.5f, 4000), constant(0.5f, 4000), constant(0.5f, 4000)};
  // The run covers 64 samples, which is inside r's span only. Only r, whose reverb effect needs
  // state, gets a dsp entry. p never does.
  m.run(0, 64);  // only r sounds (its reverb rings on for 17 frames)
  ASSERT_EQ(m.dsp.size(), 1u);
  EXPECT_FALSE(m.dsp.at("r").touched);
  EXPECT_EQ(m.dsp.at("r").idle, 0u);
  // After this run, r's idle count is 1, because it was not heard. v, which was heard, is at 0.
  // The next run ages v the same way.
  const auto out = m.run(40 * 1600, 1600);  // v only: the leveler turns the loud clip down
  EXPECT_LT(left(out, 100), 0.45f);
  EXPECT_GT(left(out, 100), 0.1f);
  EXPECT_EQ(m.dsp.size(), 2u);
  EXPECT_EQ(m.dsp.at("r").idle, 1u);
  EXPECT_EQ(m.dsp.at("v").idle, 0u);
  m.run(80 * 1600, 64);  // p has no processing state
  EXPECT_EQ(m.dsp.size(), 2u);
  EXPECT_EQ(m.dsp.at("v").idle, 1u);
}

// Expected levels follow an equal-power pan scaled by √2, so the centre is unity. The pan angle is
// (pan + 1) × π/4. For example, pan 0.5 gives 3π/8, and gain 2 × 0.5 input gives 1, so left =
// cos(3π/8)·√2. A stereo source keeps its channels, and a third channel is dropped.
TEST(Mixer, TrackGainPanAndChannelLayout) {
  const double s2 = std::numbers::sqrt2;
  struct Case {
    const char* name;
    std::string track_extra;
    AudioStore store;
    double l;
    double r;
  };
  AudioStore stereo = constant(0.0f, 4000, 2);
  AudioStore three = constant(0.0f, 4000, 3);
  for (std::size_t f = 0; f < 4000; ++f) {
    stereo.samples[2 * f] = 0.25f;
    stereo.samples[2 * f + 1] = -0.5f;
    three.samples[3 * f] = 0.25f;
    three.samples[3 * f + 1] = -0.5f;
    three.samples[3 * f + 2] = 1.0f;
  }
  const Case cases[] = {
      {"centre, unity", "", constant(0.5f, 4000), 0.5, 0.5},
      {"track gain", ",\"gain\":0.5", constant(0.5f, 4000), 0.25, 0.25},
      {"hard left", ",\"pan\":-1", constant(0.5f, 4000), 0.5 * s2, 0.0},
      {"hard right", ",\"pan\":1", constant(0.5f, 4000), 0.0, 0.5 * s2},
      {"half right with gain", ",\"gain\":2,\"pan\":0.5", constant(0.5f, 4000),
       std::cos(3 * std::numbers::pi / 8) * s2, std::sin(3 * std::numbers::pi / 8) * s2},
      {"stereo source", "", stereo, 0.25, -0.5},
      {"third channel ignored", "", three, 0.25, -0.5},
  };
  for (const Case& c : cases) {
    Mixer m(sound_doc({track("a1", kA, {clip("s", 0, 0, 2)}, {}, c.track_extra)}));
    m.stores[0] = c.store;
    // Sample 1000 lies well inside the two-frame clip, away from its edges.
    const auto out = m.run(0, 2000);
    EXPECT_NEAR(left(out, 1000), c.l, 1e-6) << c.name;
    EXPECT_NEAR(right(out, 1000), c.r, 1e-6) << c.name;
  }
}

// 32000 = 250 × 128, so the step [31872, 32000) begins with gain 0 and ramps toward the next
// step's gain of 1. At 31936 (64 samples in) the gain is 0.5, giving 0.25. At 31999 it is 127/128.
TEST(Mixer, VolumeIsEvaluatedPer128SampleStepAndInterpolated) {
  // Volume holds 0 until frame 20 (sample 32000), then 1: the step [31872, 32000) ramps.
  const std::string vol = effects(volume_keys("hold", 0, 0, 20, 1));
  Mixer m(sound_doc({track("a1", kA, {clip("s", 0, 0, 30, vol)})}));
  m.stores[0] = constant(0.5f, 50000);
  const auto out = m.run(0, 40000);
  EXPECT_EQ(left(out, 31871), 0.0f);
  EXPECT_EQ(left(out, 31872), 0.0f);
  EXPECT_FLOAT_EQ(left(out, 31936), 0.25f);
  EXPECT_FLOAT_EQ(left(out, 31999), 0.5f * 127.0f / 128.0f);
  EXPECT_FLOAT_EQ(left(out, 32000), 0.5f);
}

TEST(Mixer, LinearVolumeKeyframesAreFollowedSampleBySample) {
  const std::string vol = effects(volume_keys("linear", 0, 0, 10, 1));
  Mixer m(sound_doc({track("a1", kA, {clip("s", 0, 0, 20, vol)})}));
  m.stores[0] = constant(1.0f, 40000);
  const auto out = m.run(0, 20000);
  // The linear ramp runs over 10 frames, 16000 samples, so the gain at t is t / 16000. It stays 1
  // after the second keyframe.
  for (std::size_t t : {0, 1, 777, 8000, 15999}) EXPECT_NEAR(left(out, t), t / 16000.0, 1e-6) << t;
  EXPECT_NEAR(left(out, 16000), 1.0, 1e-6);
}

// A 4-frame transition on "a" spans frames 8..12, centred on the cut at 10. At the midpoint,
// sample 16000, a is weighted cos(π/4) and b sin(π/4).
TEST(Mixer, CrossfadeIsEqualPowerOverTheTransitionWindow) {
  // a [0,10) fades out and b [10,20) fades in over frames 8..12 (samples 12800..19200).
  Mixer m(sound_doc(
      {track("a1", kA, {clip("a", 0, 0, 10), clip("b", 10, 10, 20)}, {transition("a", 4)})}));
  m.stores[0] = constant(0.25f, 40000);
  m.stores[1] = constant(0.5f, 40000);
  const auto out = m.run(0, 24000);
  const double q = std::numbers::pi / 4;
  EXPECT_FLOAT_EQ(left(out, 12799), 0.25f);  // b not audible yet
  EXPECT_FLOAT_EQ(left(out, 12800), 0.25f);  // a at full level, b at sin(0)
  EXPECT_NEAR(left(out, 16000), 0.25 * std::cos(q) + 0.5 * std::sin(q), 1e-6);
  EXPECT_FLOAT_EQ(left(out, 19200), 0.5f);  // a has ended, b at full level
  EXPECT_FLOAT_EQ(left(out, 23000), 0.5f);
}

struct EchoCase {
  const char* name;
  std::string effects;
  double dry;
  // dry is the expected level at sample 0.
  double tap_gain;  // the taps' level before mix and weight
};

// 15 frames is 24000 samples. Tap k therefore lands at 24000k with level 0.5 × tap_gain × 0.5^k.
// The 270,000-sample run reaches past the silent 11th position at 264,000. In the last case,
// volume placed after the echo halves only the dry sample.
TEST(Mixer, EchoTapsOfAnImpulse) {
  // feedback 0.5, delay 15 frames: 10 taps 24000 samples apart, weight 0.5^k, wet level 0.5.
  const std::string echo = R"({"type":"echo","delay_frames":15,"feedback":0.5})";
  const std::string half = R"({"type":"volume","volume":{"static_value":0.5}})";
  const EchoCase cases[] = {
      {"echo only", echo, 1.0, 1.0},
      {"volume before the echo scales the taps", half + "," + echo, 0.5, 0.5},
      {"volume after the echo does not", echo + "," + half, 0.5, 1.0},
  };
  for (const EchoCase& c : cases) {
    Mixer m(sound_doc({track("a1", kA, {clip("s", 0, 0, 1, effects(c.effects))})}));
    m.stores[0] = impulse(3200);
    const auto out = m.run(0, 270000);
    EXPECT_FLOAT_EQ(left(out, 0), static_cast<float>(c.dry)) << c.name;
    EXPECT_EQ(left(out, 1), 0.0f) << c.name;
    for (int k = 1; k <= 10; ++k) {
      EXPECT_FLOAT_EQ(left(out, 24000 * k), static_cast<float>(0.5 * c.tap_gain * std::pow(0.5, k)))
          << c.name << " tap " << k;
      EXPECT_EQ(left(out, 24000 * k + 1), 0.0f) << c.name << " tap " << k;
    }
    EXPECT_EQ(left(out, 24000 * 11), 0.0f) << c.name;
  }
}

TEST(Mixer, EchoFeedbackAndDelayLimits) {
  // feedback 0.95 gives 24 taps; above 0.95 acts as 0.95; a delay under 0.5 frames acts as 0.5
  // (800 samples).
  std::vector<float> first;
  // The second effect's 0.1-frame delay and feedback of 3 must give exactly the same output as the
  // first: an 800-sample spacing, 0.95^k levels, 24 taps, then silence at 20,000.
  for (const char* fx : {R"({"type":"echo","delay_frames":0.5,"feedback":0.95})",
                         R"({"type":"echo","delay_frames":0.1,"feedback":3})"}) {
    Mixer m(sound_doc({track("a1", kA, {clip("s", 0, 0, 1, effects(fx))})}));
    m.stores[0] = impulse(3200);
    const auto out = m.run(0, 30000);
    for (int k = 1; k <= 24; ++k)
      EXPECT_FLOAT_EQ(left(out, 800 * k), static_cast<float>(0.5 * std::pow(0.95, k))) << fx << k;
    EXPECT_EQ(left(out, 800 * 25), 0.0f) << fx;
    if (first.empty()) first = out;
    EXPECT_EQ(out, first) << fx;
  }
}

// With 30 samples per second at 30 fps, one frame is one sample, so the half-frame delay is half a
// sample. Only the impulse itself may appear.
TEST(Mixer, EchoShorterThanOneSampleIsOff) {
  // At 30 samples per second and 30 fps half a frame is half a sample.
  Mixer m(sound_doc(
      {track("a1", kA, {clip("s", 0, 0, 1, effects(R"({"type":"echo","delay_frames":0.5})"))})}));
  m.stores[0] = impulse(60, 30);
  const auto out = m.run(0, 100, 30);
  EXPECT_EQ(left(out, 0), 1.0f);
  for (std::size_t t = 1; t < 100; ++t) EXPECT_EQ(left(out, t), 0.0f) << t;
}

// |H| of a biquad at normalised angular frequency w.
double magnitude(const Biquad& c, double w) {
  // Evaluates H at z⁻¹ = e^(−jw) with a0 taken as 1. w = 0 is DC and w = π is Nyquist.
  const std::complex<double> z = std::polar(1.0, -w);
  return std::abs((c.b0 + c.b1 * z + c.b2 * z * z) / (1.0 + c.a1 * z + c.a2 * z * z));
}

TEST(Equaliser, ShelvesAndPeakReachTheirGains) {
  const double fs = 48000;
  // 10^(6/20) ≈ 1.995 is +6 dB as a linear gain.
  const double g6 = std::pow(10.0, 6.0 / 20.0);
  const double w1k = 2 * std::numbers::pi * 1000 / fs;
  struct Case {
    const char* name;
    Biquad c;
    double dc;
    double nyquist;
  };
  const Case cases[] = {
      {"low shelf +6", Biquad::shelf(false, fs, 200, 6), g6, 1.0},
      {"low shelf -6", Biquad::shelf(false, fs, 200, -6), 1 / g6, 1.0},
      {"high shelf +6", Biquad::shelf(true, fs, 4000, 6), 1.0, g6},
      {"peak +6", Biquad::peak(fs, 1000, 6), 1.0, 1.0},
      {"flat shelf", Biquad::shelf(true, fs, 4000, 0), 1.0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(magnitude(c.c, 0), c.dc, 1e-9) << c.name;
    EXPECT_NEAR(magnitude(c.c, std::numbers::pi), c.nyquist, 1e-9) << c.name;
  }
  // A peaking filter reaches its full gain exactly at its centre frequency, here 1 kHz.
  EXPECT_NEAR(magnitude(Biquad::peak(fs, 1000, 6), w1k), g6, 1e-9);
}

enum class Band { Low, Peak, High };

// |H| at angular frequency w of the analog filter that the cookbook's bilinear transform (corner
// prewarped) turns into each band: an independent route to the curve between DC, the corner and
// Nyquist.
double prototype(Band band, double fs, double f0, double db, double w) {
  // a is the square root of the linear gain, 10^(dB/40). s is normalised so that the corner
  // frequency maps to s = j.
  const double a = std::pow(10.0, db / 40.0);
  const std::complex<double> s(0.0, std::tan(w / 2) / std::tan(std::numbers::pi * f0 / fs));
  const double r = std::sqrt(a) * std::numbers::sqrt2;  // sqrt(A) / Q at shelf slope 1
  switch (band) {
    case Band::Low:
      return std::abs(a * (s * s + r * s + a) / (a * s * s + r * s + 1.0));
    case Band::High:
      return std::abs(a * (a * s * s + r * s + 1.0) / (s * s + r * s + a));
    case Band::Peak:
      // This reads as the analog peaking form with Q fixed at 0.9: A/Q above and 1/(A·Q) below.
      return std::abs((s * s + s * (a / 0.9) + 1.0) / (s * s + s / (a * 0.9) + 1.0));
  }
  return 0.0;
}

Biquad make(Band band, double fs, double f0, double db) {
  return band == Band::Peak ? Biquad::peak(fs, f0, db)
                            : Biquad::shelf(band == Band::High, fs, f0, db);
}

TEST(Equaliser, FollowsItsCurveBetweenTheCornersAndTheEnds) {
  const double fs = 48000;
  const struct {
    Band band;
    double f0;
    double db;
  } cases[] = {
      {Band::Low, 200, 6},     {Band::Low, 200, -9},  {Band::Peak, 1000, 6},
      {Band::Peak, 1000, -12}, {Band::High, 4000, 6}, {Band::High, 4000, -3},
  };
  // Eight probe frequencies from 50 Hz to 15 kHz fall below, between and above every corner. The
  // digital response must match the prewarped analog curve at each one.
  for (const auto& c : cases) {
    const Biquad q = make(c.band, fs, c.f0, c.db);
    for (const double hz : {50.0, 150.0, 400.0, 700.0, 1500.0, 3000.0, 6000.0, 15000.0}) {
      const double w = 2 * std::numbers::pi * hz / fs;
      EXPECT_NEAR(magnitude(q, w), prototype(c.band, fs, c.f0, c.db, w), 1e-9)
          << int(c.band) << " " << c.db << " dB at " << hz << " Hz";
    }
  }
  // At a shelf's corner the gain is half its dB.
  EXPECT_NEAR(
      20 * std::log10(magnitude(Biquad::shelf(false, fs, 200, 6), 2 * std::numbers::pi * 200 / fs)),
      3.0, 1e-9);
}

// A 3 kHz tone through all three bands at once, after the filters have settled: its level is the
// product of the three curves there.
TEST(Equaliser, ATonePassesThroughEveryBand) {
  // At 48 kHz, a 3 kHz tone has 16-sample periods.
  constexpr double kHz = 3000, kLevel = 0.25;
  Mixer m(sound_doc({track(
      "a1", kA,
      {clip("s", 0, 0, 20, effects(R"({"type":"eq","low_db":4,"mid_db":-6,"high_db":8})"))})}));
  AudioStore tone = constant(0.0f, 12000);
  for (std::size_t t = 0; t < tone.samples.size(); ++t)
    tone.samples[t] = float(kLevel * std::sin(2 * std::numbers::pi * kHz * double(t) / kRate));
  m.stores[0] = tone;
  const auto out = m.run(0, 10000);
  std::complex<double> sum;
  // Starting at 6000 lets the filters settle. 1600 samples is a whole number of periods, so the
  // single-bin sum below picks up the tone alone.
  constexpr std::size_t kFrom = 6000, kCount = 1600;  // 100 whole periods of 16 samples
  for (std::size_t t = kFrom; t < kFrom + kCount; ++t)
    sum += double(left(out, t)) * std::polar(1.0, -2 * std::numbers::pi * kHz * double(t) / kRate);
  // Doubling |sum| / N turns the one-sided DFT bin back into the sine's amplitude.
  const double level = 2 * std::abs(sum) / kCount;
  const double w = 2 * std::numbers::pi * kHz / kRate;
  const double want = kLevel * prototype(Band::Low, kRate, 200, 4, w) *
                      prototype(Band::Peak, kRate, 1000, -6, w) *
                      prototype(Band::High, kRate, 4000, 8, w);
  EXPECT_NEAR(level, want, 1e-5);
}

TEST(Equaliser, FiltersClipSoundAndCarriesMemoryAcrossBlocks) {
  struct Case {
    const char* name;
    const char* eq;
    double settled;  // DC level after the filter has settled
  };
  // −30 dB is clamped to −24, so the settled level is 0.5 × 10^(−24/20).
  const Case cases[] = {
      {"low shelf boosts DC", R"({"type":"eq","low_db":6})", 0.5 * std::pow(10.0, 6.0 / 20.0)},
      {"high shelf leaves DC", R"({"type":"eq","high_db":6})", 0.5},
      {"limited to 24 dB", R"({"type":"eq","low_db":-30})", 0.5 * std::pow(10.0, -24.0 / 20.0)},
  };
  for (const Case& c : cases) {
    Mixer m(sound_doc({track("a1", kA, {clip("s", 0, 0, 20, effects(c.eq))})}));
    m.stores[0] = constant(0.5f, 40000);
    // The first 4096 samples are discarded, but they warm the filter. The checked sample is 8096
    // samples into the clip.
    m.run(0, 4096);
    const auto out = m.run(4096, 4096);  // the filter keeps settling from the first block
    EXPECT_NEAR(left(out, 4000), c.settled, 1e-4) << c.name;
    EXPECT_NEAR(right(out, 4000), c.settled, 1e-4) << c.name;
  }
}

TEST(Equaliser, NearZeroGainsDoNotFilterAndOutOfRangeGainsClamp) {
  const auto render = [](const std::string& fx) {
    Mixer m(sound_doc({track("a1", kA, {clip("s", 0, 0, 4, effects(fx))})}));
    AudioStore noise = constant(0.0f, 8000);
    std::uint32_t x = 1;
    for (float& v : noise.samples)
      v = static_cast<float>((x = x * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
    m.stores[0] = noise;
    return m.run(0, 7000);
  };
  // The baseline is a volume effect with no settings. Gains of a few thousandths of a dB must give
  // bit-identical output. Gains past ±24 must equal the ±24 render.
  const auto plain = render(R"({"type":"volume"})");
  EXPECT_EQ(render(R"({"type":"eq","low_db":0.009,"mid_db":-0.009,"high_db":0.005})"), plain);
  const auto clamped = render(R"({"type":"eq","low_db":24,"mid_db":-24,"high_db":24})");
  EXPECT_NE(clamped, plain);
  EXPECT_EQ(render(R"({"type":"eq","low_db":30,"mid_db":-30,"high_db":99})"), clamped);
}

// Eight 4096-sample runs must reproduce one 32,768-sample run bit for bit. This holds only if
// every filter, echo, reverb and crossfade carries its state across calls through the maps in
// Mixer.
TEST(Mixer, ConsecutiveBlocksEqualOneLongBlock) {
  const std::string fx = effects(
      volume_keys("linear", 0, 0.2, 12, 1) +
      R"(,{"type":"echo","delay_frames":1.5,"feedback":0.4},{"type":"eq","low_db":4,"mid_db":-3,"high_db":2})");
  const std::string voice = effects(
      volume_keys("linear", 0, 0.5, 12, 1) +
      R"(,{"type":"denoise"},{"type":"leveler"},{"type":"deesser","amount":{"static_value":0.8}},)"
      R"({"type":"voice_filter","mode":"radio","amount":{"static_value":0.7}},{"type":"reverb","room":"hall","mix":{"static_value":0.4}})");
  const auto sine = [] {
    AudioStore s = constant(0.0f, 40000, 2);
    for (std::size_t f = 0; f < 40000; ++f) {
      s.samples[2 * f] = static_cast<float>(0.7 * std::sin(2 * std::numbers::pi * 440 * f / kRate));
      s.samples[2 * f + 1] =
          static_cast<float>(0.3 * std::cos(2 * std::numbers::pi * 90 * f / kRate));
    }
    return s;
  }();
  for (const std::string& first : {fx, voice}) {
    SCOPED_TRACE(first);
    const std::string d =
        sound_doc({track("a1", kA, {clip("s", 0, 0, 10, first), clip("t", 10, 3, 20)},
                         {transition("s", 4)}, ",\"pan\":0.3")});
    Mixer whole(d);
    Mixer parts(d);
    whole.stores = {sine, sine};
    parts.stores = {sine, sine};
    const auto expected = whole.run(0, 8 * 4096);
    std::vector<float> joined;
    for (std::uint64_t b = 0; b < 8; ++b) {
      const auto block = parts.run(b * 4096, 4096);
      joined.insert(joined.end(), block.begin(), block.end());
    }
    EXPECT_EQ(joined, expected);
  }
}

TEST(Mixer, ReverbAddsTheRoomsResponseAndRingsOutAfterTheClip) {
  // A one-frame clip (1600 samples) with an impulse; room at size 1: 24192 samples of response.
  const auto response = dwelmor_engine::voice::impulse_response(0, kRate, 1, 1.0);
  // The clip lasts 1600 samples, but its response is 24,192 samples long. The 30,000-sample run
  // therefore shows the tail after the clip and the silence after the tail.
  ASSERT_EQ(response.size(), 24192u);
  Mixer m(sound_doc(
      {track("a1", kA,
             {clip("s", 0, 0, 1, effects(R"({"type":"reverb","mix":{"static_value":0.5}})"))})}));
  m.stores[0] = impulse(1600);
  const auto out = m.run(0, 30000);
  EXPECT_NEAR(left(out, 0), 1.0f, 1e-6);
  for (std::size_t t = 1; t < 30000; ++t)
    ASSERT_NEAR(left(out, t), t < response.size() ? 0.5f * response[t] : 0.0f, 1e-6) << t;
  // A wet level of 0 adds nothing and computes no block.
  Mixer dry(sound_doc({track(
      "a1", kA, {clip("s", 0, 0, 1, effects(R"({"type":"reverb","mix":{"static_value":0}})"))})}));
  dry.stores[0] = impulse(1600);
  const auto plain = dry.run(0, 30000);
  EXPECT_EQ(left(plain, 0), 1.0f);
  for (std::size_t t = 1; t < 30000; ++t) ASSERT_EQ(left(plain, t), 0.0f) << t;
  // With wet level 0, the clip's state exists but holds no reverb blocks.
  EXPECT_TRUE(dry.dsp.at("s").reverb.blocks.empty());
}

TEST(Mixer, DenoisedClipGetsANoiseProfileFromItsOwnSound) {
  Mixer m(sound_doc({track("a1", kA, {clip("s", 0, 0, 20, effects(R"({"type":"denoise"})"))})}));
  m.stores[0] = constant(0.0f, 32000);
  for (std::size_t i = 0; i < 32000; ++i)
    m.stores[0]->samples[i] = static_cast<float>(0.01 * std::sin(0.37 * double(i * i % 1009)));
  m.run(0, 4096);
  const auto& profile = m.dsp.at("s").spectral.noise_profile;
  ASSERT_TRUE(profile);
  // 1025 bins is 2048 / 2 + 1, the non-negative frequencies of a 2048-point spectrum.
  ASSERT_EQ(profile->size(), 1025u);
  EXPECT_GT(*std::max_element(profile->begin(), profile->end()), 0.0f);
}

TEST(SourceMap, MapsTimelineSamplesToSourceFrames) {
  using dwelmor_shared::Clip;
  const auto make = [](auto edit) {
    Clip c;
    c.src_in_frame = 5;
    c.src_out_frame = 20;
    c.timeline_start_frame = 10;  // offset 16000
    edit(c);
    return c;
  };
  struct Case {
    const char* name;
    Clip clip;
    std::uint32_t store_rate;
    double t;
    double expected;
  };
  // Timeline start 10 is sample 16000, and source in-point 5 is 8000. At half store rate both
  // halve: 4000 + 50. Reverse starts at the last source sample, 20 × 1600 − 1 = 31999, and counts
  // down. At 29.97 fps the in-point is 5 × 48000 / 29.97, and time stretches by 30/29.97. At 25
  // fps the in-point is 9600 and time advances 1:1.
  const Case cases[] = {
      {"plain", make([](Clip&) {}), kRate, 16000 + 1600, 8000 + 1600},
      {"store at half rate", make([](Clip&) {}), 24000, 16000 + 100, 4000 + 50},
      {"double speed", make([](Clip& c) { c.speed = 2; }), kRate, 16000 + 100, 8000 + 200},
      {"bad speed reads as 1", make([](Clip& c) { c.speed = -1; }), kRate, 16000 + 100, 8100},
      {"reverse from the end", make([](Clip& c) { c.reverse = true; }), kRate, 16000, 31999},
      {"reverse backwards", make([](Clip& c) { c.reverse = true; }), kRate, 16010, 31989},
      {"29.97 conformed to 30", make([](Clip& c) { c.src_fps = 29.97; }), kRate, 16000 + 1000,
       5 * kRate / 29.97 + 1000 * 30 / 29.97},
      {"25 plays at its own speed", make([](Clip& c) { c.src_fps = 25; }), kRate, 16000 + 1000,
       9600 + 1000},
      {"a rate multiplier stops conforming", make([](Clip& c) {
         c.src_fps = 29.97;
         c.rate = 1;
       }),
       kRate, 16000 + 1000, 5 * kRate / 29.97 + 1000},
  };
  for (const Case& c : cases) {
    // The arguments are the clip, timeline fps, output rate and store rate.
    const SrcMap map = SrcMap::build(c.clip, 30, kRate, c.store_rate);
    EXPECT_NEAR(map.at(c.t), c.expected, 1e-6) << c.name;
  }
}

TEST(SourceMap, SpeedRampPlaysForwardsEvenWhenReversed) {
  for (const bool reverse : {false, true}) {
    dwelmor_shared::Clip c;
    c.src_out_frame = 20;
    c.reverse = reverse;
    // The first section maps 16000 timeline samples to 16000 source samples. The second plays 10
    // source frames at 2× in 8000. So 16100 reads 16000 + 2 × 100, and reverse is ignored under a
    // ramp.
    c.speed_ramp = {{0, 1.0}, {10, 2.0}};  // 10 frames at 1x (16000 samples), 10 at 2x (8000)
    const SrcMap map = SrcMap::build(c, 30, kRate, kRate);
    ASSERT_EQ(map.sections.size(), 2u);
    EXPECT_EQ(map.sections[1].length, 8000);
    EXPECT_DOUBLE_EQ(map.at(100), 100);
    EXPECT_DOUBLE_EQ(map.at(16100), 16000 + 200);
    EXPECT_DOUBLE_EQ(map.at(24000), 31999);  // past every section
  }
}

TEST(ClipReaderTest, ReadsInterpolatedFramesAndSilenceOutsideTheSource) {
  AudioStore mono{.samples = {0.0f, 1.0f, 0.5f}, .rate = kRate, .channels = 1, .ready = true};
  dwelmor_shared::Clip clip;
  clip.src_out_frame = 1;
  const SrcMap map = SrcMap::build(clip, 30, kRate, kRate);
  const ClipReader reader(mono, map, ClipSpan{0, 0, 1600}, std::nullopt);
  // Reads interpolate linearly. 0.5 is halfway from 0 to 1. 1.25 is a quarter of the way from 1 to
  // 0.5, giving 0.875.
  EXPECT_EQ(reader.read(0, 0.5), (Stereo{0.5f, 0.5f}));
  EXPECT_EQ(reader.read(0, 1.25), (Stereo{0.875f, 0.875f}));
  EXPECT_EQ(reader.read(0, 2.0), (Stereo{}));  // the last frame has no successor
  EXPECT_EQ(reader.read(0, -0.1), (Stereo{}));
  // local indexes the source without interpolation and returns silence outside it.
  EXPECT_EQ(reader.local(1), (Stereo{1.0f, 1.0f}));
  EXPECT_EQ(reader.local(-1), (Stereo{}));

  // A stretched copy is read from the clip's start, up to its readable frames.
  const std::vector<float> copy = {0.0f, 0.0f, 1.0f, -1.0f, 0.5f, 0.5f, 0.25f, 0.25f};
  const ClipReader stretched(mono, map, ClipSpan{100, 100, 1700},
                             StretchedView{.samples = copy, .readable = 3});
  // The span starts at timeline 100, so 100.5 is halfway between stretched frames (0, 0) and (1,
  // −1). 101.5 is halfway between (1, −1) and (0.5, 0.5).
  EXPECT_EQ(stretched.read(100.5, 0), (Stereo{0.5f, -0.5f}));
  EXPECT_EQ(stretched.read(101.5, 0), (Stereo{0.75f, -0.25f}));
  EXPECT_EQ(stretched.read(102, 0), (Stereo{}));  // frame 3 is not readable yet
  EXPECT_EQ(stretched.read(99.5, 0), (Stereo{}));
}

}  // namespace
