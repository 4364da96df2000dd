// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/sound/voice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "common/result.hpp"
#include "dwelmor_engine/sound/evict.hpp"

namespace {

namespace audio = dwelmor_engine::audio;
namespace voice = dwelmor_engine::voice;
using dwelmor_shared::Property;

// Tests the voice chain sample by sample: an FFT and a square-root Hann window, per-frame analysis
// of loudness, spectrum and sibilance, a noise profile, the filter presets, denoiser, de-esser and
// leveler, and the map eviction that bounds the chain's caches. Test signals are stereo sample
// vectors, exposed to the chain through a SampleSource closure that reads silence outside the
// vector. run feeds each index in turn to a fresh Spectral state's sample. The tests judge the
// output by RMS ratios in dB, by the least-squares level of one tone, or by exact equality.
constexpr std::uint32_t kRate = 48000;
// params sets time_scale to kFps / kRate, the number of frames per sample.
constexpr double kFps = 30.0;

// A clip of `len` stereo samples that is silent outside 0..len-1.
struct Signal {
  std::vector<float> l;
  std::vector<float> r;
  // The closure captures this, so the Signal must outlive every call made through it.
  voice::SampleSource source() const {
    return [this](std::int64_t i) -> audio::Stereo {
      // Indexes before 0 or past the end read silence, so analysis frames may reach outside the
      // clip.
      if (i < 0 || i >= static_cast<std::int64_t>(l.size())) return {};
      return {l[static_cast<std::size_t>(i)], r[static_cast<std::size_t>(i)]};
    };
  }
};

// Sample i has phase 2π·freq·i / kRate, and both channels carry the same value.
Signal sine(double freq, double amp, std::size_t len) {
  Signal s{std::vector<float>(len), std::vector<float>(len)};
  for (std::size_t i = 0; i < len; ++i) {
    s.l[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / kRate));
    s.r[i] = s.l[i];
  }
  return s;
}

// Each channel gets its own uniform draws scaled by amp, and the fixed seed makes runs repeatable.
Signal noise(double amp, std::size_t len, std::uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Signal s{std::vector<float>(len), std::vector<float>(len)};
  for (std::size_t i = 0; i < len; ++i) {
    s.l[i] = static_cast<float>(amp * d(gen));
    s.r[i] = static_cast<float>(amp * d(gen));
  }
  return s;
}

// b must be at least as long as a; the sum has a's length.
Signal add(Signal a, const Signal& b) {
  for (std::size_t i = 0; i < a.l.size(); ++i) {
    a.l[i] += b.l[i];
    a.r[i] += b.r[i];
  }
  return a;
}

// The voice chain's output over 0..len-1.
Signal run(const Signal& in, const voice::VoiceParams& params,
           std::optional<std::vector<float>> profile = std::nullopt) {
  voice::Spectral state;
  state.noise_profile = std::move(profile);
  const auto src = in.source();
  Signal out{std::vector<float>(in.l.size()), std::vector<float>(in.l.size())};
  for (std::size_t i = 0; i < in.l.size(); ++i) {
    const audio::Stereo v = state.sample(static_cast<std::int64_t>(i), params, src);
    out.l[i] = v.l;
    out.r[i] = v.r;
  }
  return out;
}

// This is the RMS over [from, to), so to must exceed from.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Converts an amplitude ratio to dB; for example, 0.5 gives about -6.02.
double db(double ratio) { return 20.0 * std::log10(ratio); }

// Amplitude of the component at `freq` (least squares against sine and cosine).
double tone_level(const std::vector<float>& v, double freq, std::size_t from, std::size_t to) {
  double s = 0.0;
  double c = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2 * std::numbers::pi * freq * i / kRate;
    s += v[i] * std::sin(w);
    c += v[i] * std::cos(w);
  }
  // For a sine of amplitude A, the sine and cosine sums reach about A·N/2 over N samples, so
  // 2·hypot(s, c)/N returns A whatever the phase.
  return 2.0 * std::hypot(s, c) / static_cast<double>(to - from);
}

// Only the time scale and rate are set; each test sets the effect fields it needs.
voice::VoiceParams params() { return {.time_scale = kFps / kRate, .rate = kRate}; }

const Property kZero = Property::constant(0.0);
const Property kHalf = Property::constant(0.5);
const Property kOne = Property::constant(1.0);

TEST(Fft, MatchesTheDirectTransformBothWays) {
  for (const std::size_t n : {2u, 8u, 64u, 2048u}) {
    SCOPED_TRACE(n);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<voice::C32> x(n);
    for (auto& v : x) v = {d(gen), d(gen)};
    const voice::Fft plan(n);
    for (const bool inverse : {false, true}) {
      std::vector<voice::C32> y = x;
      plan.run(y, inverse);
      // The forward transform uses exp(-2πi·jk/n) and the inverse uses +2πi with no 1/n scaling,
      // since both are compared with the same unscaled sum.
      const double sign = inverse ? 1.0 : -1.0;
      // Up to 16 evenly spaced bins per size are checked against the direct sum.
      for (std::size_t k = 0; k < n; k += std::max<std::size_t>(1, n / 16)) {
        std::complex<double> sum;
        for (std::size_t j = 0; j < n; ++j)
          sum += std::complex<double>(x[j].re, x[j].im) *
                 std::polar(1.0, sign * 2 * std::numbers::pi * double(j * k % n) / double(n));
        EXPECT_NEAR(y[k].re, sum.real(), 1e-3) << k;
        EXPECT_NEAR(y[k].im, sum.imag(), 1e-3) << k;
      }
    }
  }
  // A size of 1 and a size that is not a power of two, 12, both panic.
  EXPECT_THROW(voice::Fft(1), common::Panic);
  EXPECT_THROW(voice::Fft(12), common::Panic);
}

TEST(SqrtHann, SquaredWindowsOverlapToTwoAtHop512) {
  const auto& w = voice::sqrt_hann::W();
  ASSERT_EQ(w.size(), 2048u);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[1024], 1.0f);
  for (std::size_t i = 0; i < 512; i += 37) {
    double sum = 0.0;
    // Four windows shifted by 512 cover each sample, and their squares add to 2 at every offset
    // tested.
    for (std::size_t j = 0; j < 4; ++j) sum += double(w[i + 512 * j]) * w[i + 512 * j];
    EXPECT_NEAR(sum, 2.0, 1e-6);
  }
}

TEST(AnalyseFrame, LoudnessPowerAndSibilance) {
  struct Case {
    double freq;
    double amp;
    double loudness;
    bool sibilant;
  };
  for (const Case c : {Case{1000, 0.5, -9.03, false}, Case{7000, 0.1, -23.01, true},
                       Case{440, 1.0, -3.01, false}}) {
    SCOPED_TRACE(c.freq);
    const Signal s = sine(c.freq, c.amp, 20000);
    const voice::Analysis a = voice::analyse_frame(4, kRate, s.source());
    // Loudness is the RMS level in dB: a sine of amplitude 0.5 has RMS 0.5/√2, which gives
    // 20·log10 ≈ -9.03.
    EXPECT_NEAR(a.loudness, c.loudness, 0.05);
    const auto peak = static_cast<std::size_t>(std::max_element(a.power.begin(), a.power.end()) -
                                               a.power.begin());
    // The strongest bin sits at freq·2048/kRate; for example, 1000 Hz lands near bin 42.67.
    EXPECT_NEAR(double(peak), c.freq * 2048 / kRate, 1.0);
    // Only the 7000 Hz tone reads as sibilant and shows high-frequency energy.
    EXPECT_EQ(a.sibilance > 1.0f, c.sibilant);
    EXPECT_EQ(a.hf > 1e-9f, c.sibilant);
  }
  // A frame entirely before the clip reads silence.
  const voice::Analysis quiet = voice::analyse_frame(-5, kRate, sine(1000, 1, 100).source());
  // -200 is the level reported for silence.
  EXPECT_EQ(quiet.loudness, -200.0f);
  EXPECT_EQ(quiet.sibilance, 0.0f);
}

TEST(AnalyseFrame, SplitsLeftAndRightFromOneTransform) {
  // Opposite channels cancel in the mid signal.
  Signal s = sine(1000, 0.5, 4096);
  for (float& v : s.r) v = -v;
  const voice::Analysis a = voice::analyse_frame(0, kRate, s.source());
  // The cancelled mid reads as the silence floor, and its power spectrum is all but zero.
  EXPECT_EQ(a.loudness, -200.0f);
  EXPECT_LT(*std::max_element(a.power.begin(), a.power.end()), 1e-6f);
}

TEST(VoiceChain, IdentityWithNothingToDoAndNoDelay) {
  const Signal in = noise(0.5, 12000);
  struct Case {
    const char* name;
    voice::VoiceParams p;
  };
  voice::VoiceParams filter_off = params();
  filter_off.filter_mode = 2;  // megaphone: its saturation must vanish at amount 0 too
  filter_off.filter_amount = &kZero;
  voice::VoiceParams denoise_without_profile = params();
  denoise_without_profile.denoise = &kOne;
  voice::VoiceParams deesser_off = params();
  deesser_off.deesser = &kZero;
  // Each case switches on a single stage that has nothing to do, and the output must match the
  // input sample for sample.
  for (const Case& c : {Case{"filter at amount 0", filter_off},
                        Case{"denoise without profile", denoise_without_profile},
                        Case{"de-esser at amount 0", deesser_off}}) {
    SCOPED_TRACE(c.name);
    const Signal out = run(in, c.p);
    for (std::size_t i = 0; i < in.l.size(); ++i) {
      ASSERT_NEAR(out.l[i], in.l[i], 2e-6) << i;  // from the very first sample on
      ASSERT_NEAR(out.r[i], in.r[i], 2e-6) << i;
    }
  }
}

TEST(VoiceChain, ZeroPhaseFilteringKeepsAnImpulseInPlace) {
  Signal in{std::vector<float>(20000, 0.0f), std::vector<float>(20000, 0.0f)};
  in.l[10000] = 1.0f;
  in.r[10000] = 1.0f;
  voice::VoiceParams p = params();
  p.filter_mode = 5;  // muffled
  p.filter_amount = &kOne;
  // A full-amount muffled low-pass leaves the unit impulse's peak at sample 10000 with equal
  // response 10 samples on either side, so the filtering adds no delay.
  const Signal out = run(in, p);
  const auto peak = std::max_element(out.l.begin(), out.l.end(),
                                     [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  EXPECT_EQ(peak - out.l.begin(), 10000);
  EXPECT_NEAR(out.l[9990], out.l[10010], 1e-5);  // symmetric around the impulse
}

TEST(VoiceChain, DenoiseLowersAStationaryFloorAndKeepsATone) {
  constexpr std::size_t kLen = 48000;
  const Signal hiss = noise(0.02, kLen, 11);
  std::vector<voice::Analysis> frames;
  for (std::int64_t k = 0; k < 64; ++k)
    frames.push_back(voice::analyse_frame(k, kRate, hiss.source()));
  // The profile is learnt from 64 analysed frames of the hiss alone; it is optional, and it must
  // be present here.
  const auto profile = voice::noise_profile(frames);
  ASSERT_TRUE(profile);
  struct Case {
    const Property* amount;
    double floor_db;  // the deepest cut: -(22a + 8) dB
  };
  // Amount 0.5 gives -(22·0.5 + 8) = -19 dB, and amount 1 gives -30 dB.
  for (const Case c : {Case{&kHalf, -19.0}, Case{&kOne, -30.0}}) {
    SCOPED_TRACE(c.floor_db);
    voice::VoiceParams p = params();
    p.denoise = c.amount;
    const Signal out = run(hiss, p, profile);
    // 4096 samples at each end are left out of the measurement.
    const double cut = db(rms(out.l, 4096, kLen - 4096) / rms(hiss.l, 4096, kLen - 4096));
    // Bins where the profile underestimates the noise keep a little more than the floor.
    EXPECT_LT(cut, c.floor_db + 6.0);
    EXPECT_GT(cut, c.floor_db - 1.0);  // never below the floor

    // A 0.3 tone over the same hiss must come through within 0.5 dB.
    const Signal speech = add(sine(1000, 0.3, kLen), hiss);
    const Signal kept = run(speech, p, profile);
    EXPECT_NEAR(db(tone_level(kept.l, 1000, 4096, kLen - 4096) / 0.3), 0.0, 0.5);
  }
}

TEST(VoiceChain, DeesserCutsOnlyAbove3kHzAndAtMostTo012) {
  struct Case {
    double freq;
    double gain;
  };
  voice::VoiceParams p = params();
  p.deesser = &kOne;
  // At full amount, a 7000 Hz tone is scaled to 0.12, while 1000 Hz and 2500 Hz pass at gain 1.
  for (const Case c : {Case{7000, 0.12}, Case{1000, 1.0}, Case{2500, 1.0}}) {
    SCOPED_TRACE(c.freq);
    const Signal in = sine(c.freq, 0.3, 24000);
    const Signal out = run(in, p);
    EXPECT_NEAR(rms(out.l, 4096, 20000) / rms(in.l, 4096, 20000), c.gain, 0.01);
  }
}

TEST(VoiceChain, LevelerPullsSteadyLevelsTowardsTheTarget) {
  // amount 0.5: target -24 dB, ratio 3, makeup 5.33 dB (fading in between -52 and -42 dB).
  struct Case {
    double loudness;
    double change_db;
  };
  voice::VoiceParams p = params();
  p.leveler = &kHalf;
  // -16 dB is 8 dB over the target, pressed to 8/3 over; that 5.33 dB cut is undone by the makeup.
  // -40 dB lies under the target and gets the full 16/3 dB makeup, -47 dB is halfway through the
  // fade and gets half, and -60 dB gets none. -4 dB is 20 over, cut by 40/3 and raised by 16/3,
  // for a net -8.
  for (const Case c :
       {Case{-16, 0.0}, Case{-40, 16.0 / 3}, Case{-47, 8.0 / 3}, Case{-60, 0.0}, Case{-4, -8.0}}) {
    SCOPED_TRACE(c.loudness);
    // A sine's RMS is 3.0103 dB below its peak, so this amplitude gives the wanted loudness.
    const double amp = std::pow(10.0, (c.loudness + 3.0103) / 20.0);
    const Signal in = sine(1000, amp, 30000);
    const Signal out = run(in, p);
    // The change is measured in the middle of the signal, from sample 10000 to 20000.
    EXPECT_NEAR(db(rms(out.l, 10000, 20000) / rms(in.l, 10000, 20000)), c.change_db, 0.1);
  }
}

TEST(VoiceChain, FilterResponseOfThePresets) {
  struct Case {
    std::uint8_t mode;
    double freq;
    double gain_db;
    double tolerance;  // steep slopes let the window's leakage through
  };
  // Quiet tones keep the saturation linear: it then only scales by the preset's level.
  for (const Case c : {
           Case{5, 100, -2.0, 0.1},         // muffled: -2 dB output, low-pass far above
           Case{5, 650, -5.01, 0.1},        // muffled: -3 dB at its 650 Hz corner
           Case{0, 1600, 6.0 + 0.83, 0.1},  // phone: +3 peak, +3 output, level 1.1
           Case{0, 100, -39.7, 1.0},        // phone: 4th-order high-pass at 350 Hz
       }) {
    SCOPED_TRACE(testing::Message() << int(c.mode) << " " << c.freq);
    voice::VoiceParams p = params();
    p.filter_mode = c.mode;
    p.filter_amount = &kOne;
    const Signal in = sine(c.freq, 0.001, 30000);
    const Signal out = run(in, p);
    // The edges are left out by measuring from sample 8000 to 22000.
    EXPECT_NEAR(db(rms(out.l, 8000, 22000) / rms(in.l, 8000, 22000)), c.gain_db, c.tolerance);
  }
}

TEST(VoiceChain, SaturationAndTremolo) {
  voice::VoiceParams p = params();
  p.filter_mode = 2;  // megaphone: tanh(5x) / 5 x 1.6 never exceeds 0.32
  p.filter_amount = &kOne;
  const Signal loud = run(sine(1800, 0.9, 20000), p);
  const float top = *std::max_element(loud.l.begin(), loud.l.end());
  // The peak of a 0.9 tone stays under that ceiling while still passing 0.3.
  EXPECT_LE(top, 0.3201f);
  EXPECT_GT(top, 0.3f);

  // Underwater at amount 1: a 1.1 Hz tremolo between 0.75 and 1.
  p.filter_mode = 4;
  const Signal in = sine(180, 0.001, 40000);
  const Signal out = run(in, p);
  const auto at = [&](double t) {
    const auto i = static_cast<std::size_t>(t);
    // Each reading is the RMS ratio over 1600 samples centred on t, which is short against the
    // tremolo period of about 43636 samples.
    return rms(out.l, i - 800, i + 800) / rms(in.l, i - 800, i + 800);
  };
  // kRate/4.4 and 3·kRate/4.4 fall a quarter and three quarters into the first tremolo cycle, and
  // the level at the first over the level at the second is 0.75.
  EXPECT_NEAR(at(kRate / 4.4) / at(3 * kRate / 4.4), 0.75, 0.01);
}

TEST(VoiceChain, ReadOrderDoesNotChangeTheResult) {
  const Signal in = add(sine(300, 0.2, 40000), noise(0.05, 40000));
  voice::VoiceParams p = params();
  p.leveler = &kHalf;
  p.deesser = &kHalf;
  p.filter_mode = 1;
  p.filter_amount = &kHalf;
  const Signal forward = run(in, p);
  voice::Spectral state;
  const auto src = in.source();
  // Backwards, so that every cache is evicted and refilled on the way.
  for (std::size_t i = in.l.size(); i-- > 0;) {
    const audio::Stereo v = state.sample(static_cast<std::int64_t>(i), p, src);
    // Results must match bit for bit, not just closely.
    ASSERT_EQ(v.l, forward.l[i]) << i;
    ASSERT_EQ(v.r, forward.r[i]) << i;
  }
  // After 40000 reads the caches stay bounded: at most 64 blocks, 64 frames and 256 analyses.
  EXPECT_LE(state.blocks.size(), 64u);
  EXPECT_LE(state.frames.size(), 64u);
  EXPECT_LE(state.analyses.size(), 256u);
}

TEST(Evict, KeepsTheMostRecentlyUsedEntries) {
  struct Case {
    std::size_t entries;
    std::size_t keep;
    std::size_t left;
  };
  // Maps over the limit shrink below it (17 to 13, 65 to 55, 257 to 223), while a map at the limit
  // is left alone.
  for (const Case c : {Case{17, 16, 13}, Case{65, 64, 55}, Case{257, 256, 223}, Case{16, 16, 16}}) {
    SCOPED_TRACE(c.entries);
    std::map<std::int64_t, std::pair<std::uint64_t, int>> m;
    // Stamps in shuffled order: key i has stamp (7i mod n) + 1.
    for (std::size_t i = 0; i < c.entries; ++i) m[std::int64_t(i)] = {(7 * i) % c.entries + 1, 0};
    voice::evict(m, c.keep);
    EXPECT_EQ(m.size(), c.left);
    // 7 shares no factor with any of these sizes, so the stamps are 1..n, each used once, and this
    // check means exactly the newest left entries survive.
    for (const auto& [k, v] : m) EXPECT_GT(v.first, c.entries - c.left);
  }
}

}  // namespace
