// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Loudness measurement against libebur128, the gain decision, the limiter and the streaming of
// the engine's mix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "encode/sound_test_util.hpp"
#include "framekiln/encode/master.hpp"
#include "framekiln/encode/mixdown.hpp"

namespace {

using framekiln::encode::GainChoice;
using framekiln::encode::LoudnessMeter;
using framekiln::master::Limiter;
using namespace engine_test;
using sound_test::reference_lufs;

constexpr double kRate = 48000.0;
constexpr std::size_t kSecond = 48000;

std::vector<float> sine(std::size_t frames, double hz, double amplitude) {
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
    s[2 * i + 1] = s[2 * i];
  }
  return s;
}

// Pink noise (white noise through a bank of one-pole filters), different on both sides.
std::vector<float> pink(std::size_t frames, double amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<float> s(2 * frames);
  for (int ch = 0; ch < 2; ++ch) {
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      const double w = white(rng);
      b0 = 0.99886 * b0 + w * 0.0555179;
      b1 = 0.99332 * b1 + w * 0.0750759;
      b2 = 0.96900 * b2 + w * 0.1538520;
      b3 = 0.86650 * b3 + w * 0.3104856;
      b4 = 0.55000 * b4 + w * 0.5329522;
      b5 = -0.7616 * b5 - w * 0.0168980;
      const double p = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
      b6 = w * 0.115926;
      s[2 * i + ch] = static_cast<float>(amplitude * p * 0.11);
    }
  }
  return s;
}

// Speech-like sound: noise bursts of 150-600 ms at levels 40 dB apart, with pauses of digital
// silence and a quiet room-tone floor, so that both gates have something to remove.
std::vector<float> speech_like(std::size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> length(kSecond * 15 / 100, kSecond * 6 / 10);
  std::uniform_real_distribution<double> level_db(-45.0, -5.0);
  std::uniform_int_distribution<int> kind(0, 3);
  std::normal_distribution<double> white(0.0, 0.3);
  std::vector<float> s(2 * frames, 0.0f);
  std::size_t i = 0;
  while (i < frames) {
    const std::size_t n = std::min(length(rng), frames - i);
    const int k = kind(rng);
    const double a = k == 0 ? 0.0 : k == 1 ? 0.0005 : std::pow(10.0, level_db(rng) / 20.0);
    double lp = 0.0;
    for (std::size_t j = 0; j < n; ++j, ++i) {
      // A touch of low-pass so the bursts are not white.
      lp = 0.7 * lp + 0.3 * white(rng);
      const double env = std::sin(std::numbers::pi * static_cast<double>(j) / n);
      s[2 * i] = static_cast<float>(a * env * lp * 3.0);
      s[2 * i + 1] = static_cast<float>(0.8 * s[2 * i]);
    }
  }
  return s;
}

std::optional<double> measured(const std::vector<float>& stereo) {
  LoudnessMeter meter;
  // Fed in uneven pieces: block boundaries must not depend on how the sound arrives.
  std::size_t at = 0;
  for (std::size_t piece = 1; at < stereo.size(); piece = piece * 7 % 9001 + 1) {
    const std::size_t n = std::min(2 * piece, stereo.size() - at);
    meter.feed(std::span(stereo).subspan(at, n));
    at += n;
  }
  return meter.integrated();
}

TEST(LoudnessMeter, AgreesWithTheReferenceWithinATenthOfALoudnessUnit) {
  const struct {
    const char* name;
    std::vector<float> sound;
  } cases[] = {
      {"sine 1 kHz at -12 dBFS", sine(5 * kSecond, 1000.0, 0.25)},
      {"sine 100 Hz", sine(3 * kSecond, 100.0, 0.5)},
      {"pink noise", pink(10 * kSecond, 0.5, 7)},
      {"gated speech-like noise", speech_like(20 * kSecond, 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ours = measured(c.sound);
    const auto ref = reference_lufs(c.sound);
    ASSERT_TRUE(ours.has_value());
    ASSERT_TRUE(ref.has_value());
    EXPECT_NEAR(*ours, *ref, 0.1);
  }
  // The scale's anchor: a full-scale 997 Hz sine in both channels reads 0 LUFS.
  EXPECT_NEAR(*measured(sine(4 * kSecond, 997.0, 1.0)), 0.0, 0.1);
}

TEST(LoudnessMeter, GatedSoundReadsLouderThanItsPlainMean) {
  // The pauses and the quiet floor must be gated out: the result is the loudness of the bursts.
  const auto sound = speech_like(20 * kSecond, 11);
  double sum = 0.0;
  for (float v : sound) sum += static_cast<double>(v) * v;
  const double ungated = -0.691 + 10.0 * std::log10(sum / (sound.size() / 2));
  EXPECT_GT(*measured(sound), ungated + 1.0);
}

TEST(LoudnessMeter, HasNoValueForTooLittleOrNoSound) {
  EXPECT_EQ(measured(sine(kSecond * 39 / 100, 1000.0, 0.5)), std::nullopt);  // under 400 ms
  EXPECT_TRUE(measured(sine(kSecond * 40 / 100, 1000.0, 0.5)).has_value());
  EXPECT_EQ(measured(std::vector<float>(2 * 3 * kSecond, 0.0f)), std::nullopt);
  // Everything under the absolute gate.
  EXPECT_EQ(measured(sine(3 * kSecond, 1000.0, 0.0001)), std::nullopt);
}

TEST(LoudnessMeter, KeepsTheSamplePeakBeforeAnyGain) {
  LoudnessMeter meter;
  const std::vector<float> block = {0.25f, -0.75f, 0.5f, 0.125f};
  meter.feed(block);
  EXPECT_EQ(meter.peak(), 0.75f);
}

TEST(GainChoice, FollowsTheMeasurements) {
  const struct {
    const char* name;
    std::optional<double> loudness;
    float peak;
    double target;
    std::optional<double> limited;  // what the limited measurement reads, when it runs
    bool measures_limited;
    GainChoice want;
  } cases[] = {
      {"quiet mix, low peak",
       -30.0,
       0.1f,
       -14.0,
       std::nullopt,
       false,
       {static_cast<float>(std::pow(10.0, 0.8)), false}},
      {"quiet mix with peaks: limited, then made up",
       -30.0,
       0.5f,
       -14.0,
       -15.0,
       true,
       {static_cast<float>(std::pow(10.0, 0.8)) * static_cast<float>(std::pow(10.0, 0.05)), true}},
      {"make-up held at 3 dB",
       -30.0,
       0.5f,
       -14.0,
       -20.0,
       true,
       {static_cast<float>(std::pow(10.0, 0.8) * std::pow(10.0, 0.15)), true}},
      {"limited reading above the target: no make-up",
       -30.0,
       0.5f,
       -14.0,
       -13.0,
       true,
       {static_cast<float>(std::pow(10.0, 0.8)), true}},
      {"limited reading without a value",
       -30.0,
       0.5f,
       -14.0,
       std::nullopt,
       true,
       {static_cast<float>(std::pow(10.0, 0.8)), true}},
      {"far above the target: -20 dB", 10.0, 0.9f, -23.0, std::nullopt, false, {0.1f, false}},
      {"far below the target: +20 dB", -60.0, 0.01f, -14.0, std::nullopt, false, {10.0f, false}},
      {"nothing to measure", std::nullopt, 0.9f, -14.0, std::nullopt, false, {1.0f, false}},
      {"a target that is not a number",
       -20.0,
       0.5f,
       std::nan(""),
       std::nullopt,
       false,
       {1.0f, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    auto got = framekiln::encode::decide_gain(
        c.loudness, c.peak, c.target, [&](float gain) -> common::Result<std::optional<double>> {
          ran = true;
          EXPECT_FLOAT_EQ(gain, static_cast<float>(std::clamp(
                                    std::pow(10.0, (c.target - *c.loudness) / 20.0), 0.1, 10.0)));
          return c.limited;
        });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(ran, c.measures_limited);
    EXPECT_FLOAT_EQ(got->gain, c.want.gain);
    EXPECT_EQ(got->limiter, c.want.limiter);
  }
}

// Runs frames through the limiter and the 240 frames of look-ahead after them.
std::vector<float> limited(const std::vector<float>& in) {
  Limiter limiter;
  std::vector<float> out;
  const std::size_t n = in.size() / 2;
  for (std::size_t i = 0; i < n + Limiter::kLookAhead; ++i) {
    const float l = i < n ? in[2 * i] : 0.0f;
    const float r = i < n ? in[2 * i + 1] : 0.0f;
    if (auto f = limiter.process(l, r); f && out.size() < in.size()) {
      out.push_back(f->l);
      out.push_back(f->r);
    }
  }
  return out;
}

TEST(Limiter, StartsLoweringTheGainAheadOfAClickAndKeepsTheLength) {
  const std::size_t n = 4000, k = 2000;
  std::vector<float> in(2 * n, 0.25f);
  in[2 * k] = 1.0f;
  const auto out = limited(in);
  ASSERT_EQ(out.size(), in.size());
  // Untouched until 240 frames before the click, lower from then on, the click at the ceiling.
  EXPECT_EQ(out[2 * (k - 241)], 0.25f);
  EXPECT_LT(out[2 * (k - 240)], 0.25f);
  EXPECT_LT(out[2 * (k - 1)], out[2 * (k - 120)]);
  EXPECT_NEAR(out[2 * k], Limiter::kCeiling, 1e-6);
  EXPECT_LE(out[2 * k], Limiter::kCeiling);
  // The gain recovers with the release after the click (not at once).
  EXPECT_LT(out[2 * (k + 300)], 0.25f);
  EXPECT_GT(out[2 * (k + 300)], out[2 * (k + 1)]);
}

TEST(Limiter, NeverPassesTheCeilingAndLeavesQuietSoundAlone) {
  auto loud = pink(3 * kSecond, 4.0, 3);
  const auto out = limited(loud);
  EXPECT_LE(sound_test::peak_of(out), Limiter::kCeiling);
  const auto quiet = sine(kSecond, 440.0, 0.8);
  EXPECT_EQ(limited(quiet), quiet);
}

// The engine with three sound clips on three tracks (a sine, pink noise and speech-like noise)
// that overlap in part; the stores are pushed directly.
std::unique_ptr<dwelmor_engine::Engine> three_clip_engine() {
  auto engine = sound_test::engine_for(sound_doc({
      track("a1", "Audio", {clip("s", 0, 0, 150, "", "sine.wav")}),
      track("a2", "Audio", {clip("p", 60, 0, 240, "", "pink.wav")}),
      track("a3", "Audio", {clip("t", 200, 0, 300, "", "talk.wav")}),
  }));
  engine->sample_rate = 48000;
  EXPECT_TRUE(engine->push_audio(0, 48000, 2, sine(5 * kSecond, 440.0, 0.3)).has_value());
  EXPECT_TRUE(engine->push_audio(1, 48000, 2, pink(8 * kSecond, 0.4, 5)).has_value());
  EXPECT_TRUE(engine->push_audio(2, 48000, 2, speech_like(10 * kSecond, 9)).has_value());
  return engine;
}

std::vector<float> stream(dwelmor_engine::Engine& engine, std::uint64_t start, std::uint64_t n,
                          bool limiter, float gain, std::vector<std::size_t>* blocks = nullptr) {
  std::vector<float> out;
  auto done = framekiln::encode::stream_master(
      engine, start, n, limiter, [](double) { return true; },
      [&](std::span<const float> block) -> common::Status {
        if (blocks) blocks->push_back(block.size() / 2);
        out.insert(out.end(), block.begin(), block.end());
        return {};
      },
      gain);
  EXPECT_TRUE(done.has_value()) << done.error();
  return out;
}

TEST(StreamMaster, ThreeClipMixMeasuresLikeTheReference) {
  auto engine = three_clip_engine();
  const std::uint64_t n = 500 * 1600;  // 500 frames at 30 fps
  const auto mix = stream(*engine, 0, n, false, 1.0f);
  ASSERT_EQ(mix.size(), 2 * n);
  LoudnessMeter meter;
  meter.feed(mix);
  const auto ref = reference_lufs(mix);
  ASSERT_TRUE(meter.integrated() && ref);
  EXPECT_NEAR(*meter.integrated(), *ref, 0.1);
}

TEST(StreamMaster, EmitsExactlyTheAskedFramesAlignedWithOrWithoutTheLimiter) {
  auto engine = three_clip_engine();
  const std::uint64_t start = 12345, n = 3 * 4096 + 77;
  std::vector<std::size_t> blocks;
  const auto plain = stream(*engine, start, n, false, 0.5f, &blocks);
  EXPECT_THAT(blocks, ::testing::ElementsAre(4096, 4096, 4096, 77));
  // Quiet enough never to need the limiter: the limited stream is the same sound, not delayed.
  const auto held = stream(*engine, start, n, true, 0.5f);
  ASSERT_EQ(plain.size(), 2 * n);
  EXPECT_EQ(held, plain);
  // The gain applies to the engine's mix, sample for sample.
  const auto unity = stream(*engine, start, n, false, 1.0f);
  for (std::size_t i = 0; i < unity.size(); i += 997) EXPECT_EQ(plain[i], 0.5f * unity[i]);
}

TEST(StreamMaster, ARaisedMixStaysUnderTheCeilingWithTheLimiter) {
  auto engine = three_clip_engine();
  const auto out = stream(*engine, 0, 8 * kSecond, true, 6.0f);
  EXPECT_EQ(out.size(), 2 * 8 * kSecond);
  EXPECT_LE(sound_test::peak_of(out), Limiter::kCeiling);
}

TEST(StreamMaster, StopsOnAStopAnswerAndPassesSinkErrorsOn) {
  auto engine = three_clip_engine();
  std::vector<double> asked;
  auto stopped = framekiln::encode::stream_master(
      *engine, 0, 120 * kSecond, false,
      [&](double f) {
        asked.push_back(f);
        return false;
      },
      [](std::span<const float>) -> common::Status { return {}; }, 1.0f);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "export canceled by user");
  // Asked once, after 30 s of sound (352 blocks of 4096 frames).
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_DOUBLE_EQ(asked[0], 352.0 * 4096 / (120.0 * kSecond));

  int calls = 0;
  auto failed = framekiln::encode::stream_master(
      *engine, 0, kSecond, false, [](double) { return true; },
      [&](std::span<const float>) -> common::Status {
        ++calls;
        return common::fail("wav: disk full");
      },
      1.0f);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "wav: disk full");
  EXPECT_EQ(calls, 1);
}

TEST(ChooseGain, BringsAMixToTheTarget) {
  // The mix reads about -11 LUFS with peaks near the engine's ceiling: lowered as it is, raised
  // only with the limiter.
  const struct {
    double target;
    bool limiter;
  } cases[] = {{-16.0, false}, {-8.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto engine = three_clip_engine();
    const std::uint64_t n = 8 * kSecond;
    auto choice =
        framekiln::encode::choose_gain(*engine, 0, n, c.target, [](double) { return true; });
    ASSERT_TRUE(choice.has_value()) << choice.error();
    EXPECT_EQ(choice->limiter, c.limiter);
    const auto out = stream(*engine, 0, n, choice->limiter, choice->gain);
    EXPECT_NEAR(*reference_lufs(out), c.target, 0.5);
    EXPECT_LE(sound_test::peak_of(out), Limiter::kCeiling);
  }
}

}  // namespace
