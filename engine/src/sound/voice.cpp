// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The spectral voice chain: 2048-sample frames every 512 samples under a square-root Hann window,
// one real gain per bin (denoise, de-esser, voice filter) and one per frame (leveler), overlap-add.
#include "dwelmor_engine/sound/voice.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "dwelmor_engine/timeline/effect.hpp"
#include "dwelmor_engine/sound/evict.hpp"
#include "saturating.hpp"

namespace dwelmor_engine::voice {

namespace {

using detail::floor_div;

// Cap on cached processed frames; each frame is summed into four consecutive blocks, which is why
// frames are cached apart from blocks.
constexpr std::size_t kFrameCacheKeep = 64;
constexpr std::size_t kBlockCacheKeep = 64;
// Cap on cached analyses, larger than the others because one processed frame reads up to 17
// neighbouring analyses when a leveler property exists.
constexpr std::size_t kAnalysisKeep = 256;
// Loudness floor for noise profiling; analyse_frame reports exact silence as -200 dB, so such
// frames never enter a profile.
constexpr float kSilentDb = -110.0f;

// The property's value at clip-local frame p, clamped to 0..1.
double amount_at(const dwelmor_shared::Property* property, double p) {
  return std::clamp(effect::sample(*property, p), 0.0, 1.0);
}

// Frame i must already be cached: callers run touch_analysis over every neighbour they read first,
// as build_frame does for k-8..k+8 or k-1..k+1.
const Analysis& analysis(const Spectral& s, std::int64_t i) { return s.analyses.at(i).second; }

// Ensures the analysis of frame i is cached and freshly stamped.
void touch_analysis(Spectral& s, std::int64_t i, const VoiceParams& params,
                    const SampleSource& source) {
  // Every touch takes a new stamp, so a larger stamp marks a more recent use; evict is only handed
  // the cap once the map has outgrown it.
  ++s.stamp;
  if (auto it = s.analyses.find(i); it != s.analyses.end()) {
    it->second.first = s.stamp;
    return;
  }
  s.analyses.emplace(i, std::pair{s.stamp, analyse_frame(i, params.rate, source)});
  if (s.analyses.size() > kAnalysisKeep) evict(s.analyses, kAnalysisKeep);
}

// Per-bin gain 1 - strength*noise/power, zero once the scaled noise reaches the frame's power.
// Strength runs 1 to 4 and the floor -8 dB to -30 dB as a goes 0 to 1; at a=0.5 strength is 2.5,
// the floor 10^(-19/20)≈0.11, and a bin with five times the noise power keeps 1-2.5/5=0.5 before
// smoothing.
void denoise_gains(const Spectral& s, std::int64_t k, double a, std::span<float> gains) {
  const std::vector<float>& noise = *s.noise_profile;
  const double strength = 1.0 + 3.0 * a;
  const double floor = std::pow(10.0, -(22.0 * a + 8.0) / 20.0);
  const auto g = [&](std::int64_t i, std::size_t b) {
    const float p = analysis(s, i).power[b];
    // The 1e-20 floor keeps an empty bin from dividing by zero; it simply gets gain 0.
    return std::max(1.0 - strength * noise[b] / std::max<double>(p, 1e-20), 0.0);
  };
  std::array<double, kBins> raw{};
  // Smooths each bin over frames k-1, k, k+1 with weights 1/4, 1/2, 1/4, then across neighbouring
  // bins with the same weights, repeating the edge bins, so one bin cannot switch alone in one
  // frame.
  for (std::size_t b = 0; b < kBins; ++b)
    raw[b] = 0.25 * g(k - 1, b) + 0.5 * g(k, b) + 0.25 * g(k + 1, b);
  for (std::size_t b = 0; b < kBins; ++b) {
    const double v =
        0.25 * raw[b == 0 ? 0 : b - 1] + 0.5 * raw[b] + 0.25 * raw[std::min(b + 1, kBins - 1)];
    // Gains multiply into the shared array, so the order of denoise, de-esser and filter changes
    // only rounding.
    gains[b] *= static_cast<float>(std::max(v, floor));
  }
}

// Gives one gain for the whole frame, applied above 3 kHz. Threshold h falls from 0.8 to 0.25 as a
// rises; each of frames k-1..k+1 whose high/body ratio exceeds h proposes
// (h/sibilance)^(0.6+0.8a), never below 0.12, and the smallest wins. At a=0.5, h=0.525 and
// sibilance 1.05 give ratio 0.5, exponent 1.0, g=0.5.
void deesser_gains(const Spectral& s, std::int64_t k, double a, std::uint32_t rate,
                   std::span<float> gains) {
  const double h = 0.8 - 0.55 * a;
  double g = 1.0;
  for (std::int64_t i = k - 1; i <= k + 1; ++i) {
    const Analysis& an = analysis(s, i);
    // The hf test ignores frames whose high band is too faint for the ratio to matter.
    if (an.sibilance > h && an.hf >= 1e-9)
      g = std::min(g, std::max(std::pow(h / an.sibilance, 0.8 * a + 0.6), 0.12));
  }
  // No frame crossed the threshold (or g is NaN), so the gains stay as they are.
  if (!(g < 1.0)) return;
  for (std::size_t b = 0; b < kBins; ++b) {
    const double f = static_cast<double>(rate) * static_cast<double>(b) / kFrameLength;
    // Weight ramps from 0 at 3 kHz to 1 at 4.5 kHz; with g=0.5 a bin at 3750 Hz gets 0.75.
    const double w = std::clamp((f - 3000.0) / 1500.0, 0.0, 1.0);
    gains[b] *= static_cast<float>((g - 1.0) * w + 1.0);
  }
}

// Frame gain from a compressor curve in dB: target -20 dB and ratio 1.5 at a=0, -28 dB and 4.5 at
// a=1.
double leveler_gain(const Spectral& s, std::int64_t k, double a) {
  const double target = -20.0 - 8.0 * a;
  const double ratio = 1.5 + 3.0 * a;
  // Soft knee 10 dB wide around the target.
  const auto curve = [&](double level) {
    // Returns a gain change in dB: 0 more than 5 dB under target, a cut to target + d/ratio more
    // than 5 dB over, and a quadratic knee between; at d=5 both sides give 5/ratio - 5.
    const double d = level - target;
    if (d <= -5.0) return 0.0;
    if (d < 5.0) return (1.0 / ratio - 1.0) * (d + 5.0) * (d + 5.0) / 20.0;
    return target + d / ratio - level;
  };
  // Makeup is the curve at -16 dB, e.g. at a=0 d=4 gives (1/1.5-1)*81/20≈-1.35 dB; subtracting it
  // lifts frames above -42 dB by that much, fading out at -52 dB so quiet noise is not raised.
  const double makeup = curve(-16.0);
  double sum = 0.0;
  // For each of 13 frames around k take the smallest clamped gain over its five-frame
  // neighbourhood, then average the 13 in dB. A steady -10 dB at a=0 gives curve -3.33, plus 1.35
  // makeup, -1.98 dB, about 0.80 linear.
  for (std::int64_t i = k - 6; i <= k + 6; ++i) {
    double m = 0.0;
    for (std::int64_t j = i - 2; j <= i + 2; ++j) {
      const double level = analysis(s, j).loudness;
      const double c = std::clamp(
          curve(level) - makeup * std::clamp((level + 52.0) / 10.0, 0.0, 1.0), -20.0, 15.0);
      // The first j seeds m so the minimum starts from a real value.
      m = j == i - 2 ? c : std::min(m, c);
    }
    sum += m;
  }
  return std::pow(10.0, sum / 13.0 / 20.0);
}

// Multiplies in the device response per bin: output gain, highpass sqrt(x/(x+1)), lowpass
// 1/sqrt(x+1) of the given orders and a bell in octaves around peak_hz, each stage skipped when
// its frequency is 0. At the highpass corner x=1, giving sqrt(0.5)≈0.707.
void filter_gains(const Device& d, double a, std::uint32_t rate, std::span<float> gains) {
  for (std::size_t b = 0; b < kBins; ++b) {
    // Bin 0 is taken as 1 Hz so log2 and the ratios stay finite.
    const double f =
        std::max(static_cast<double>(rate) * static_cast<double>(b) / kFrameLength, 1.0);
    double response = d.output_gain;
    if (d.highpass_hz > 0.0) {
      const double x = std::pow(f / d.highpass_hz, 2.0 * d.highpass_order);
      response *= std::sqrt(x / (x + 1.0));
    }
    if (d.lowpass_hz > 0.0)
      response /= std::sqrt(std::pow(f / d.lowpass_hz, 2.0 * d.lowpass_order) + 1.0);
    if (d.peak_hz > 0.0) {
      const double octaves = std::log2(f / d.peak_hz);
      response *= (d.peak_gain - 1.0) * std::exp(-octaves * octaves / 0.245) + 1.0;
    }
    const auto r = static_cast<float>(response);
    // Blends unity and the full response by a: a response of 0.5 at a=0.5 becomes 0.75.
    gains[b] *= static_cast<float>((r - 1.0) * a + 1.0);
  }
}

// Frame k processed and windowed: 2048 interleaved stereo samples.
std::vector<float> build_frame(Spectral& s, std::int64_t k, const VoiceParams& params,
                               const SampleSource& source) {
  // The leveler reads analyses k-8..k+8, the other stages only k-1..k+1; the radius follows
  // whether a leveler property exists, not its current amount.
  const std::int64_t radius = params.leveler != nullptr ? 8 : 1;
  for (std::int64_t i = k - radius; i <= k + radius; ++i) touch_analysis(s, i, params, source);

  std::array<float, kBins> gains;
  gains.fill(1.0f);
  // Clip-local position of the frame's centre sample: frame 3 is centred on 512*3+1024=2560 before
  // time_scale.
  const double p = static_cast<double>(kFrameHop * k + kFrameLength / 2) * params.time_scale;
  // Denoise is skipped until a profile holds a value for every bin.
  if (params.denoise != nullptr && s.noise_profile && s.noise_profile->size() >= kBins) {
    if (const double a = amount_at(params.denoise, p); a > 0.0) denoise_gains(s, k, a, gains);
  }
  if (params.deesser != nullptr) {
    if (const double a = amount_at(params.deesser, p); a > 0.0)
      deesser_gains(s, k, a, params.rate, gains);
  }
  double level = 1.0;
  if (params.leveler != nullptr) {
    if (const double a = amount_at(params.leveler, p); a > 0.0) level = leveler_gain(s, k, a);
  }
  if (params.filter_mode && params.filter_amount != nullptr) {
    if (const double a = amount_at(params.filter_amount, p); a > 0.0)
      filter_gains(device(*params.filter_mode), a, params.rate, gains);
  }

  // A copy, so the cached analysis stays unscaled for later rebuilds of this frame.
  std::vector<C32> z = analysis(s, k).spectrum;
  // Left lives in re and right in im. Each bin other than the first and last has a mirror at
  // kFrameLength-b that gets the same real gain, which keeps both channels real so they come back
  // apart in re and im after the inverse.
  for (std::size_t b = 0; b < kBins; ++b) {
    const auto v = static_cast<float>(level * gains[b]);
    z[b].re *= v;
    z[b].im *= v;
    if (b != 0 && b != kBins - 1) {
      z[kFrameLength - b].re *= v;
      z[kFrameLength - b].im *= v;
    }
  }
  fft_frame::F().run(z, true);
  // 1/2048 undoes the unscaled inverse, 1/2 the overlap of four squared windows at hop 512.
  const std::vector<float>& w = sqrt_hann::W();
  // The window is applied again for synthesis, and output is interleaved left, right.
  std::vector<float> frame(2 * kFrameLength);
  for (std::size_t i = 0; i < static_cast<std::size_t>(kFrameLength); ++i) {
    frame[2 * i] = w[i] * z[i].re / 4096.0f;
    frame[2 * i + 1] = w[i] * z[i].im / 4096.0f;
  }
  return frame;
}

// Saturation and tremolo of the voice filter, per 512-sample block.
void shape_block(std::int64_t block, const VoiceParams& params, std::span<float> out) {
  // Returns at once for a device with neither drive nor wobble; the amount is sampled at the
  // block's centre, sample 512*block+256.
  const Device& d = device(*params.filter_mode);
  if (!(d.drive > 0.0f || d.wobble > 0.0f)) return;
  const auto a = static_cast<float>(
      amount_at(params.filter_amount,
                static_cast<double>(kFrameHop * block + kFrameHop / 2) * params.time_scale));
  // The tremolo is a 1.1 Hz sine of the absolute sample index, so its phase runs on across blocks;
  // the gain dips to 1 - wobble*a, 0.75 for wobble 0.25 at full amount.
  for (std::size_t i = 0; i < static_cast<std::size_t>(kFrameHop); ++i) {
    float g = 1.0f;
    if (d.wobble > 0.0f) {
      const double t = static_cast<double>(kFrameHop * block + static_cast<std::int64_t>(i));
      const auto lfo =
          static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1.1 * t / params.rate) + 0.5);
      g = 1.0f - d.wobble * a * lfo;
    }
    for (std::size_t c = 0; c < 2; ++c) {
      float& x = out[2 * i + c];
      // tanh(drive*x)/drive*level is near x*level for small x and bounded by level/drive; drive
      // 1.8, level 1.1, x=1 gives about 0.58. a then mixes dry and shaped.
      const float y = d.drive > 0.0f ? std::tanh(d.drive * x) / d.drive * d.level : x;
      x = g * (x + (y - x) * a);
    }
  }
}

// Overlap-add: block b is the sum of frames b, b-1, b-2 and b-3, frame b-j contributing its
// quarter that starts 512*j samples in.
std::vector<float> build_block(Spectral& s, std::int64_t block, const VoiceParams& params,
                               const SampleSource& source) {
  std::vector<float> out(2 * kFrameHop, 0.0f);
  for (std::int64_t j = 0; j < 4; ++j) {
    const std::int64_t k = block - j;
    ++s.stamp;
    auto it = s.frames.find(k);
    if (it != s.frames.end()) {
      it->second.first = s.stamp;
    } else {
      std::vector<float> frame = build_frame(s, k, params, source);
      it = s.frames.emplace(k, std::pair{s.stamp, std::move(frame)}).first;
      evict(s.frames, kFrameCacheKeep);  // keeps the newest entry
    }
    const std::vector<float>& frame = it->second.second;
    const auto from = static_cast<std::size_t>(2 * kFrameHop * j);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += frame[from + i];
  }
  // Shaping runs on the finished sum, not on single frames.
  if (params.filter_mode && params.filter_amount != nullptr) shape_block(block, params, out);
  return out;
}

}  // namespace

// Periodic square-root Hann (divides by kFrameLength, not kFrameLength-1), built once on first
// call: w[0]=0 and w[1024]=1.
const std::vector<float>& sqrt_hann::W() {
  static const std::vector<float> window = [] {
    std::vector<float> w(kFrameLength);
    for (std::size_t i = 0; i < w.size(); ++i)
      w[i] = static_cast<float>(std::sqrt(
          0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kFrameLength)));
    return w;
  }();
  return window;
}

const Device& device(std::uint8_t mode) {
  constexpr double k2 = 1.2589254117941673;   // +2 dB
  constexpr double k3 = 1.4125375446227544;   // +3 dB
  constexpr double k4 = 1.5848931924611136;   // +4 dB
  constexpr double k6 = 1.9952623149688795;   // +6 dB
  constexpr double km2 = 0.7943282347242815;  // -2 dB
  static const std::array<Device, 7> kDevices = {{
      {1600, k3, 350, 4, 3400, 4, k3, 1.8f, 1.1f, 0.0f},   // phone
      {2000, k4, 450, 3, 5000, 3, k2, 2.5f, 1.15f, 0.0f},  // radio
      {1800, k6, 700, 4, 3500, 4, k2, 5.0f, 1.6f, 0.0f},   // megaphone
      {1500, k4, 900, 4, 2800, 5, k4, 8.0f, 2.2f, 0.0f},   // walkie_talkie
      {180, k3, 0, 0, 380, 3, k3, 0.0f, 1.0f, 0.25f},      // underwater
      {0, 1.0, 0, 0, 650, 2, km2, 0.0f, 1.0f, 0.0f},       // muffled
      {2500, k3, 550, 3, 9000, 2, k2, 1.4f, 1.05f, 0.0f},  // tiny_speaker
  }};
  // Any mode past the table gets its last entry.
  return kDevices[std::min<std::size_t>(mode, kDevices.size() - 1)];
}

// Frame k reads source samples 512k..512k+2047, so a negative k asks source for negative indices.
// Windowed left goes into re and right into im for one complex transform.
Analysis analyse_frame(std::int64_t k, std::uint32_t rate, const SampleSource& source) {
  const std::vector<float>& w = sqrt_hann::W();
  Analysis a;
  a.spectrum.resize(kFrameLength);
  double sum = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kFrameLength); ++i) {
    const audio::Stereo v = source(kFrameHop * k + static_cast<std::int64_t>(i));
    a.spectrum[i] = {v.l * w[i], v.r * w[i]};
    const double m = (static_cast<double>(v.l) + v.r) / 2.0;
    const double w2 = static_cast<double>(w[i]) * w[i];
    sum += m * m * w2;
    total += w2;
  }
  // Window-weighted mean square of the mid signal in dB: a constant mid of 0.1 gives -20 dB.
  a.loudness = sum > 0.0 ? static_cast<float>(10.0 * std::log10(sum / total)) : -200.0f;
  fft_frame::F().run(a.spectrum, false);
  a.power.resize(kBins);
  double high = 0.0;
  double body = 0.0;
  for (std::size_t b = 0; b < kBins; ++b) {
    // Averaging the two channels' bins gives the mid spectrum; power is its squared magnitude.
    const auto [left, right] = split_bin(a.spectrum, b);
    const float re = (left.re + right.re) / 2.0f;
    const float im = (left.im + right.im) / 2.0f;
    a.power[b] = re * re + im * im;
    const double f = static_cast<double>(rate) * static_cast<double>(b) / kFrameLength;
    if (f >= 4500.0 && f < 11000.0)
      high += a.power[b];
    else if (f >= 200.0 && f < 4500.0)
      body += a.power[b];
  }
  // Sibilance compares 4.5–11 kHz power with 200 Hz–4.5 kHz power; hf is the high band at a fixed
  // scale, checked by the de-esser.
  a.sibilance = static_cast<float>(high / std::max(body, 1e-20));
  a.hf = static_cast<float>(high / 4194304.0);
  return a;
}

std::optional<std::vector<float>> noise_profile(std::vector<Analysis> frames) {
  // The negated test also drops frames whose loudness is NaN.
  std::erase_if(frames, [](const Analysis& a) { return !(a.loudness >= kSilentDb); });
  if (frames.empty()) return std::nullopt;
  std::ranges::stable_sort(frames, {}, &Analysis::loudness);
  // Averages the quietest sixth, at least three, never more than exist: 30 frames use 5, 10 use 3,
  // 2 use 2; stable_sort keeps equally loud frames in input order.
  const std::size_t m = std::min(frames.size(), std::max<std::size_t>(3, frames.size() / 6));
  std::vector<double> sum(kBins, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const auto& power = frames[i].power;
    // A shorter power vector adds only to its own bins, yet the divisor stays m.
    for (std::size_t b = 0; b < std::min(power.size(), kBins); ++b) sum[b] += power[b];
  }
  std::vector<float> profile(kBins);
  for (std::size_t b = 0; b < kBins; ++b)
    profile[b] = static_cast<float>(sum[b] / static_cast<double>(m));
  return profile;
}

audio::Stereo Spectral::sample(std::int64_t t, const VoiceParams& params,
                               const SampleSource& source) {
  // floor_div keeps negative times right: t=-1 gives block -1, offset 511.
  const std::int64_t block = floor_div(t, kFrameHop);
  const auto o = static_cast<std::size_t>(t - kFrameHop * block);
  auto it = blocks.find(block);
  // Repeated samples from the last block skip the map work; otherwise the block is restamped or
  // built and current_block moves to it.
  if (current_block != block || it == blocks.end()) {
    ++stamp;
    if (it != blocks.end()) {
      it->second.first = stamp;
    } else {
      std::vector<float> out = build_block(*this, block, params, source);
      it = blocks.emplace(block, std::pair{stamp, std::move(out)}).first;
      evict(blocks, kBlockCacheKeep);  // keeps the newest entry
    }
    current_block = block;
  }
  const std::vector<float>& out = it->second.second;
  return {out[2 * o], out[2 * o + 1]};
}

}  // namespace dwelmor_engine::voice
