// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/sound/stretch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "documents.hpp"
#include "dwelmor_engine/engine.hpp"
#include "load_timeline.hpp"

namespace {

using dwelmor_engine::audio::AudioStore;
using dwelmor_engine::audio::SrcMap;
using dwelmor_engine::audio::Stereo;
using dwelmor_engine::audio::StretchedView;
using dwelmor_engine::stretch::StretchEntry;
using dwelmor_shared::Clip;
using dwelmor_shared::Effect;
using dwelmor_shared::PitchEffect;
namespace stretch = dwelmor_engine::stretch;

// 48000 / 30 = 1600 output samples per timeline frame.
constexpr std::uint32_t kRate = 48000;  // 1600 samples per frame at 30 fps
constexpr double kFps = 30.0;
constexpr std::uint64_t kFrame = 1600;
constexpr double kTone = 440.0;

// Stereo sine at `hz`, the right channel at half the left's level, `frames` long.
AudioStore sine(std::uint64_t frames, double hz = kTone, std::uint32_t rate = kRate) {
  // Interleaved stereo sine with left amplitude 0.5 and right amplitude 0.25, marked ready.
  AudioStore s{.rate = rate, .channels = 2, .ready = true};
  s.samples.resize(2 * frames);
  for (std::uint64_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(
        0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    s.samples[2 * i] = v;
    s.samples[2 * i + 1] = v / 2.0f;
  }
  return s;
}

// A mono store of `frames` samples, all equal to v.
AudioStore constant(float v, std::uint64_t frames) {
  return AudioStore{
      .samples = std::vector<float>(frames, v), .rate = kRate, .channels = 1, .ready = true};
}

// A clip of source frames [0, out) at `start`.
Clip clip_of(std::uint64_t out, double speed = 1.0, std::uint64_t start = 0) {
  Clip c;
  c.id = "c";
  c.src_url = "c.wav";
  c.src_out_frame = out;
  c.timeline_start_frame = start;
  c.speed = speed;
  return c;
}

Effect pitch(double semitones) { return Effect{PitchEffect{.semitones = semitones}}; }

// One clip with the engine-owned cache it is lent.
struct Stretcher {
  Clip clip;
  AudioStore store;
  std::map<std::uint64_t, StretchEntry> entries;
  std::uint64_t bytes = 0;
  std::uint64_t budget = dwelmor_engine::kStretchBudget;

  // The copy as the mixer asks for it with its range in this block ending `local` samples after
  // the clip's start.
  std::optional<StretchedView> copy(std::uint64_t local = 1ull << 40) {
    map = SrcMap::build(clip, kFps, kRate, store.rate);
    return stretch::stretched_copy({.clip = clip,
                                    .index = 0,
                                    .map = map,
                                    .store = store,
                                    .start = map.offset,
                                    .hi = map.offset + local,
                                    .rate = kRate,
                                    .fps = kFps},
                                   {entries, bytes, budget});
  }
  // The cache key is the clip index, which is always 0 here.
  const StretchEntry& entry() const { return entries.at(0); }

  // Kept as a member so the map passed into the request lives in the Stretcher rather than in a
  // temporary.
  SrcMap map;
};

// Tone frequency from rising zero crossings of the left channel over frames [from, to).
double frequency(const std::vector<float>& out, std::uint64_t from, std::uint64_t to) {
  // Counts rising zero crossings in the left channel. crossings - 1 full periods span last - first
  // samples; for example, 441 crossings over 48000 samples give 440 Hz. Fewer than two crossings
  // returns 0.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t crossings = 0;
  for (std::uint64_t i = from + 1; i < to; ++i) {
    if (out[2 * (i - 1)] < 0.0f && out[2 * i] >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) * kRate / static_cast<double>(last - first);
}

// RMS of the left channel. A 0.5 sine gives 0.5 / √2 ≈ 0.354.
double rms(const std::vector<float>& out, std::uint64_t from, std::uint64_t to) {
  double sum = 0.0;
  for (std::uint64_t i = from; i < to; ++i) sum += static_cast<double>(out[2 * i]) * out[2 * i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Reads linearly between frames at a fractional position and clamps to the first and last frames.
// For example, 0.5 in the stereo case lies between (0,1) and (2,3), giving (1,2), while 7.5 and -3
// clamp to the last and first frames. NaN reads frame 0, and mono fills both channels.
TEST(StretchRead, InterpolatesAndClamps) {
  const std::vector<float> stereo = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  const std::vector<float> mono = {0.0f, 2.0f};
  const std::vector<float> three = {0.0f, 1.0f, 9.0f, 2.0f, 3.0f, 9.0f};
  struct Case {
    const std::vector<float>* samples;
    std::size_t channels;
    double x;
    Stereo want;
  } cases[] = {
      {&stereo, 2, 0.5, {1.0f, 2.0f}},  {&stereo, 2, 2.0, {4.0f, 5.0f}},
      {&stereo, 2, -3.0, {0.0f, 1.0f}}, {&stereo, 2, 7.5, {4.0f, 5.0f}},
      {&stereo, 2, NAN, {0.0f, 1.0f}},  {&mono, 1, 0.25, {0.5f, 0.5f}},
      {&three, 3, 0.5, {1.0f, 2.0f}},  // channels past the second are ignored
  };
  for (const Case& c : cases) {
    const std::uint64_t frames = c.samples->size() / c.channels;
    EXPECT_EQ(stretch::read(*c.samples, c.channels, frames, c.x), c.want)
        << c.channels << " channels at " << c.x;
  }
}

// Each case edits a 60-frame clip at speed 1. Speeds within a millionth of 1, a pitch shift of
// 0.005 semitones, a negative speed, a still clip and a ramp over no source all stay unstretched.
// A pitch effect stretches even with preserve_pitch off.
TEST(StretchDecision, WhichClipsAreStretched) {
  struct Case {
    std::string name;
    void (*edit)(Clip&);
    bool stretched;
  } cases[] = {
      {"speed 1", [](Clip&) {}, false},
      {"speed within a millionth of 1", [](Clip& c) { c.speed = 1.0000005; }, false},
      {"speed 1.5", [](Clip& c) { c.speed = 1.5; }, true},
      {"speed 1.5 without preserve_pitch",
       [](Clip& c) {
         c.speed = 1.5;
         c.preserve_pitch = false;
       },
       false},
      {"speed 1.5 with preserve_pitch",
       [](Clip& c) {
         c.speed = 1.5;
         c.preserve_pitch = true;
       },
       true},
      {"unusable speed", [](Clip& c) { c.speed = -2.0; }, false},
      {"pitch effect at speed 1", [](Clip& c) { c.effects = {pitch(12)}; }, true},
      {"pitch too small to move", [](Clip& c) { c.effects = {pitch(0.005)}; }, false},
      {"pitch without preserve_pitch",
       [](Clip& c) {
         c.effects = {pitch(-3)};
         c.preserve_pitch = false;
       },
       true},
      {"still with a pitch effect",
       [](Clip& c) {
         c.still = true;
         c.speed = 2.0;
         c.effects = {pitch(5)};
       },
       false},
      {"ramp",
       [](Clip& c) {
         c.speed_ramp = {{0, 1.0}, {30, 2.0}};
       },
       true},
      {"ramp over an empty span",
       [](Clip& c) {
         c.speed_ramp = {{0, 2.0}};
         c.src_out_frame = 0;
       },
       false},
  };
  for (const Case& c : cases) {
    Clip clip = clip_of(60);
    c.edit(clip);
    EXPECT_EQ(stretch::is_stretched(clip), c.stretched) << c.name;
  }
}

// The grain rate is the source read speed inside grains. 12 semitones gives 2^(12/12) = 2. With
// preserve_pitch off, speed 1.5 times 2 gives 3. A 24 kHz store at 48 kHz output gives 24000 /
// 48000 = 0.5.
TEST(StretchDecision, GrainRate) {
  struct Case {
    std::string name;
    double speed;
    std::optional<bool> preserve;
    double semitones;
    std::uint32_t store_rate;
    double want;
  } cases[] = {
      {"speed alone reads at the natural rate", 2.0, std::nullopt, 0.0, kRate, 1.0},
      {"an octave up reads twice as fast", 1.0, std::nullopt, 12.0, kRate, 2.0},
      {"an octave down, preserve_pitch on", 1.5, true, -12.0, kRate, 0.5},
      {"preserve_pitch off keeps the speed's pitch", 1.5, false, 12.0, kRate, 3.0},
      {"store at 24 kHz", 2.0, std::nullopt, 0.0, 24000, 0.5},
  };
  for (const Case& c : cases) {
    Clip clip = clip_of(60, c.speed);
    clip.preserve_pitch = c.preserve;
    clip.effects = {pitch(c.semitones)};
    const SrcMap map = SrcMap::build(clip, kFps, kRate, c.store_rate);
    EXPECT_DOUBLE_EQ(stretch::grain_rate(clip, map), c.want) << c.name;
  }
}

// 60 source frames at speed v last 60 / v timeline frames; for example, speed 0.8 gives 75 frames,
// which is 120000 samples. The start at frame 7 must not change the copy.
TEST(Stretch, SineKeepsItsFrequencyAtEachSpeed) {
  // 60 source frames (96000 samples) of 440 Hz.
  struct Case {
    double speed;
    std::uint64_t frames;  // the clip's length in output samples
  } cases[] = {{2.0, 30 * kFrame}, {0.5, 120 * kFrame}, {1.5, 40 * kFrame}, {0.8, 75 * kFrame}};
  for (const Case& c : cases) {
    Stretcher s{.clip = clip_of(60, c.speed, 7), .store = sine(60 * kFrame)};
    const auto view = s.copy();
    ASSERT_TRUE(view.has_value()) << c.speed;
    EXPECT_EQ(view->samples.size(), 2 * c.frames) << c.speed;
    EXPECT_EQ(view->readable, c.frames) << c.speed;
    EXPECT_TRUE(s.entry().wsola.done);
    // 8 bytes per output frame: two 4-byte floats.
    EXPECT_EQ(s.bytes, 8 * c.frames);
    const std::vector<float> out(view->samples.begin(), view->samples.end());
    // The first and last 2048 samples are skipped so that windowed edges do not skew the
    // measurement. Frequency must be within 1% and level within 0.05.
    EXPECT_NEAR(frequency(out, 2048, c.frames - 2048), kTone, kTone * 0.01) << c.speed;
    EXPECT_NEAR(rms(out, 2048, c.frames - 2048), 0.5 / std::numbers::sqrt2, 0.05) << c.speed;
    // The right channel stays half the left at sample 5000, so each channel is read from its own
    // source channel.
    EXPECT_NEAR(out[2 * 5000 + 1], out[2 * 5000] / 2.0f, 1e-6f) << "right follows its own source";
  }
}

// +12 semitones at speed 1 keeps 60 frames and doubles 440 Hz to 880 Hz.
TEST(Stretch, PitchEffectAtSpeedOneKeepsTheLengthAndDoublesTheFrequency) {
  Stretcher s{.clip = clip_of(60), .store = sine(60 * kFrame)};
  s.clip.effects = {pitch(12)};
  const auto view = s.copy();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->readable, 60 * kFrame);
  const std::vector<float> out(view->samples.begin(), view->samples.end());
  EXPECT_NEAR(frequency(out, 2048, 60 * kFrame - 4096), 2 * kTone, 2 * kTone * 0.01);
}

TEST(Stretch, RampKeepsThePitchInEverySection) {
  // 30 source frames at 1x then 30 at 2x: 30 + 15 timeline frames.
  Stretcher s{.clip = clip_of(60), .store = sine(60 * kFrame)};
  s.clip.speed_ramp = {{0, 1.0}, {30, 2.0}};
  const auto view = s.copy();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->readable, 45 * kFrame);
  const std::vector<float> out(view->samples.begin(), view->samples.end());
  // Each section is measured away from the speed change at source frame 30 (timeline frame 30).
  EXPECT_NEAR(frequency(out, 2048, 28 * kFrame), kTone, kTone * 0.01);
  EXPECT_NEAR(frequency(out, 32 * kFrame, 43 * kFrame), kTone, kTone * 0.01);
}

TEST(Stretch, ReversedClipReadsItsGrainsBackwards) {
  // A source that rises by 1 per second: reversed at speed 2 the copy falls from the top, yet
  // inside a grain the tone keeps its frequency.
  AudioStore store = sine(60 * kFrame);
  // The right channel is replaced by the source time in seconds, while the left keeps the sine.
  for (std::uint64_t i = 0; i < 60 * kFrame; ++i) store.samples[2 * i + 1] = i / 48000.0f;
  Stretcher s{.clip = clip_of(60, 2.0), .store = store};
  s.clip.reverse = true;
  const auto view = s.copy();
  ASSERT_TRUE(view.has_value());
  const std::vector<float> out(view->samples.begin(), view->samples.end());
  EXPECT_NEAR(frequency(out, 2048, 30 * kFrame - 2048), kTone, kTone * 0.01);
  // Reversed at speed 2, output sample n reads about source 95999 - 2n. Sample 24000 reads 47999,
  // about 1.0 s, and sample 47000 reads 1999, about 0.04 s.
  EXPECT_NEAR(out[2 * 600 + 1], 2.0f, 0.02f);  // source frame 95999 - 2 x 600
  EXPECT_NEAR(out[2 * 24000 + 1], 1.0f, 0.02f);
  EXPECT_NEAR(out[2 * 47000 + 1], 0.04f, 0.02f);
}

// Speed 0.5 turns 10 source frames into 20 output frames.
TEST(Stretch, ConstantSourceStartsAtItsOwnLevel) {
  Stretcher s{.clip = clip_of(10, 0.5), .store = constant(0.25f, 10 * kFrame)};
  const auto view = s.copy();
  ASSERT_TRUE(view.has_value());
  const std::vector<float> out(view->samples.begin(), view->samples.end());
  // Frames where the first grain's window is at most 0.05 stay scaled down.
  std::uint64_t low = 0;
  for (std::uint64_t j = 0; j < 512; ++j) {
    // The first grain's Hann window over 1024 samples. Where it is above 0.05 its gain is divided
    // out and the level stays exact; at or below 0.05 the output stays low.
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / 1023.0);
    if (static_cast<float>(w) > 0.05f) {
      EXPECT_NEAR(out[2 * j], 0.25f, 1e-6f) << j;
    } else {
      EXPECT_LT(out[2 * j], 0.25f * 0.06f) << j;
      ++low;
    }
  }
  // The low stretch at the start must be between 40 and 80 samples long.
  EXPECT_GT(low, 40u);
  EXPECT_LT(low, 80u);
  for (std::uint64_t j = 512; j < 20 * kFrame - 1024; ++j)
    ASSERT_NEAR(out[2 * j], 0.25f, 0.01f) << j;
}

TEST(Stretch, GrowsInBurstsAndMatchesACopyMadeAtOnce) {
  Stretcher whole{.clip = clip_of(60, 0.5), .store = sine(60 * kFrame)};
  const auto all = whole.copy();
  ASSERT_TRUE(all.has_value());

  Stretcher s{.clip = clip_of(60, 0.5), .store = sine(60 * kFrame)};
  auto view = s.copy(4096);
  ASSERT_TRUE(view.has_value());
  // 4096 + 72001 samples rounded up to whole grains.
  EXPECT_EQ(view->readable, 149 * 512u);
  EXPECT_FALSE(s.entry().wsola.done);
  // Within 12001 samples of the finished part's end: no growth yet at 64287, growth at 64288.
  EXPECT_EQ(s.copy(64287)->readable, 149 * 512u);
  EXPECT_GT(s.copy(64288)->readable, 64288u + 72001u);
  // Growing in 4096-sample steps until done must end bit-identical to the copy made at once, 120
  // frames long.
  for (std::uint64_t hi = 4096; !s.entry().wsola.done; hi += 4096) view = s.copy(hi);
  EXPECT_EQ(view->readable, 120 * kFrame);
  EXPECT_TRUE(std::equal(view->samples.begin(), view->samples.end(), all->samples.begin(),
                         all->samples.end()));
}

TEST(Stretch, ReusesTheCopyUntilTheClipChanges) {
  Stretcher s{.clip = clip_of(60, 2.0), .store = sine(60 * kFrame)};
  const auto first = s.copy();
  ASSERT_TRUE(first.has_value());
  const float* data = first->samples.data();
  // Unchanged clip: the same buffer comes back and no second entry is made.
  EXPECT_EQ(s.copy()->samples.data(), data) << "same clip: the copy is reused";
  EXPECT_EQ(s.entries.size(), 1u);

  struct Case {
    std::string name;
    void (*edit)(Clip&);
    std::uint64_t frames;
  } cases[] = {
      {"speed", [](Clip& c) { c.speed = 1.5; }, 40 * kFrame},
      {"trim", [](Clip& c) { c.src_in_frame = 16; }, 22 * kFrame},
      {"ramp",
       [](Clip& c) {
         c.speed_ramp = {{0, 2.0}, {30, 0.5}};
       },
       75 * kFrame},
      {"pitch", [](Clip& c) { c.effects = {pitch(3)}; }, 30 * kFrame},
      // Only the grain rate tells these two apart.
      {"preserve_pitch off",
       [](Clip& c) {
         c.effects = {pitch(3)};
         c.preserve_pitch = false;
       },
       30 * kFrame},
      {"reverse", [](Clip& c) { c.reverse = true; }, 30 * kFrame},
      // A new stored length keeps every other field but resizes the copy.
      {"stored length", [](Clip& c) { c.timeline_duration_frames = 50; }, 50 * kFrame},
  };
  std::vector<float> before(first->samples.begin(), first->samples.end());
  for (const Case& c : cases) {
    // Each case edits a fresh speed-2 clip and must produce a copy unlike the one just before it,
    // replacing that copy under the same key.
    s.clip = clip_of(60, 2.0);
    c.edit(s.clip);
    const auto view = s.copy();
    ASSERT_TRUE(view.has_value()) << c.name;
    EXPECT_EQ(view->samples.size(), 2 * c.frames) << c.name;
    EXPECT_EQ(view->readable, c.frames) << c.name;
    EXPECT_EQ(s.entries.size(), 1u) << c.name;
    EXPECT_EQ(s.bytes, 8 * c.frames) << c.name << ": the old copy's bytes are freed";
    std::vector<float> now(view->samples.begin(), view->samples.end());
    EXPECT_NE(now, before) << c.name << ": a new copy";
    before = std::move(now);
  }
}

TEST(Stretch, ChangedClipFreesItsCopyBeforeTheNewOneIsCounted) {
  // The budget holds one copy of either length but not both.
  Stretcher s{.clip = clip_of(60, 2.0), .store = sine(60 * kFrame)};
  // 512000 bytes holds the 40-frame copy at speed 1.5 or the 30-frame one (384000), but not both.
  // So the speed change must free the old copy before counting the new.
  s.budget = 8 * 40 * kFrame;
  ASSERT_TRUE(s.copy().has_value());
  s.clip.speed = 1.5;
  const auto view = s.copy();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(s.bytes, 8 * 40 * kFrame);
}

TEST(Stretch, BudgetRefusesWhatDoesNotFitAndEvictsNothing) {
  Stretcher s{.clip = clip_of(60, 2.0), .store = sine(60 * kFrame)};
  // 8 * 30 * 1600 = 384000 bytes for the speed-2 copy.
  const std::uint64_t need = 8 * 30 * kFrame;
  struct Case {
    std::uint64_t budget;
    std::uint64_t held;  // bytes of other clips' copies
    bool fits;
  } cases[] = {{need, 0, true},
               {need - 1, 0, false},
               {need + 100, 100, true},
               {need + 100, 101, false},
               {50, 100, false}};
  for (const Case& c : cases) {
    s.entries.clear();
    s.bytes = c.held;
    s.budget = c.budget;
    const auto view = s.copy();
    EXPECT_EQ(view.has_value(), c.fits) << c.budget << " " << c.held;
    EXPECT_EQ(s.entries.size(), c.fits ? 1u : 0u);
    EXPECT_EQ(s.bytes, c.held + (c.fits ? need : 0));
  }
}

TEST(Stretch, FullBudgetHoldsJustUnder525SecondsAt48kHz) {
  // 192 MiB is 25,165,824 frames: 15728 frames at 30 fps fit, 15729 do not (the fitting copy is
  // not made here; the table above checks the exact byte bound).
  Stretcher s{.clip = clip_of(2 * 15729, 2.0), .store = sine(kFrame)};
  EXPECT_FALSE(s.copy().has_value());
  EXPECT_EQ(s.bytes, 0u);
}

TEST(Stretch, IdentityAndEmptyClipsGetNoCopy) {
  struct Case {
    std::string name;
    Clip clip;
  } cases[] = {
      {"speed 1", clip_of(60)},
      {"speed 1.0000005", clip_of(60, 1.0000005)},
      {"pitch 0",
       [] {
         Clip c = clip_of(60);
         c.effects = {pitch(0)};
         return c;
       }()},
      // Start and end both saturate: the clip has no samples.
      {"past the last sample", clip_of(60, 2.0, 1ull << 62)},
  };
  for (const Case& c : cases) {
    Stretcher s{.clip = c.clip, .store = sine(60 * kFrame)};
    EXPECT_FALSE(s.copy().has_value()) << c.name;
    EXPECT_TRUE(s.entries.empty()) << c.name;
    EXPECT_EQ(s.bytes, 0u) << c.name;
  }
}

TEST(Stretch, PausesUntilEnoughSourceArrives) {
  AudioStore full = sine(60 * kFrame);
  Stretcher s{.clip = clip_of(60, 0.5), .store = full};
  // The store is cut to 10000 frames and not yet ready, so the copy makes only the grains whose
  // source is already present.
  s.store.samples.resize(2 * 10000);
  s.store.ready = false;
  auto view = s.copy(4096);
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(s.entry().wsola.done);
  // At speed 0.5 a grain at output g starts at source g / 2 and needs 200 + 1024 + 2 beyond it.
  const std::uint64_t grains = s.entry().wsola.grains;
  EXPECT_GT(grains, 0u);
  // 1226 = 200 + 1024 + 2 source samples that a grain needs past its start. The last grain made
  // must fit within the 10000 frames plus 256.
  EXPECT_LT(grains * 512 / 2 + 1226, 10000u + 256);
  EXPECT_EQ(view->readable, grains * 512);

  s.store = full;
  view = s.copy();
  EXPECT_TRUE(s.entry().wsola.done);
  EXPECT_EQ(view->readable, 120 * kFrame);

  // A store that never received a push pauses; once ready with nothing in it, the copy is done.
  Stretcher empty{.clip = clip_of(60, 2.0), .store = AudioStore{.rate = kRate, .channels = 2}};
  // A store that is not ready pauses with nothing readable. Once ready, even with no samples, the
  // copy completes at its 30-frame length.
  EXPECT_EQ(empty.copy()->readable, 0u);
  EXPECT_FALSE(empty.entry().wsola.done);
  empty.store.ready = true;
  EXPECT_EQ(empty.copy()->readable, 30 * kFrame);
  EXPECT_TRUE(empty.entry().wsola.done);
}

// The mixer hears the copy from the clip's start and its store directly when over budget.
TEST(Stretch, MixerPlaysTheCopyAndFallsBackOverBudget) {
  using namespace engine_test;
  // A clip at timeline frame 10 with speed 2. The store, equaliser, clip DSP and stretch cache
  // maps persist across mix calls.
  const auto tl = load(sound_doc({track("a1", "Audio", {clip("s", 10, 0, 60, ",\"speed\":2")})}));
  std::vector<std::optional<AudioStore>> stores = {sine(60 * kFrame)};
  std::map<std::uint64_t, dwelmor_engine::audio::EqState> eq;
  std::map<std::string, dwelmor_engine::voice::ClipDsp> dsp;
  std::map<std::uint64_t, StretchEntry> cache;
  const auto mix = [&](std::uint64_t start, std::size_t frames, std::uint64_t budget,
                       std::uint64_t& bytes) {
    std::vector<float> out(2 * frames, 0.0f);
    dwelmor_engine::audio::mix_into(out, tl, stores, kRate, start, eq, 1.0, {cache, bytes, budget},
                                    dsp);
    return out;
  };

  std::uint64_t bytes = 0;
  const std::uint64_t s = 10 * kFrame;
  // The block starts 100 samples before the clip, so sample 0 is silent. From sample 100 on the
  // output equals the cached copy from its start.
  const auto out = mix(s - 100, 4096, dwelmor_engine::kStretchBudget, bytes);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(bytes, 8 * 30 * kFrame);
  const auto& copy = cache.at(0).out;
  EXPECT_EQ(out[0], 0.0f);
  for (std::uint64_t t = 100; t < 4096; ++t) ASSERT_EQ(out[2 * t], copy[2 * (t - 100)]) << t;

  cache.clear();
  std::uint64_t none = 0;
  // A 1000-byte budget refuses the copy, so nothing is cached and the store is read straight at
  // speed 2, doubling the pitch to about 880 Hz.
  const auto direct = mix(s, 8192, 1000, none);
  EXPECT_TRUE(cache.empty());
  std::vector<float> plain(direct.begin(), direct.end());
  EXPECT_NEAR(frequency(plain, 0, 8192), 2 * kTone, 2 * kTone * 0.02) << "double pitch";
}

}  // namespace
