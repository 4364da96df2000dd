// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Streaming the engine's mix with gain and limiter, and measuring its integrated loudness.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/log.hpp"
#include "dwelmor_engine/engine.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/encode/master.hpp"
#include "framekiln/encode/mixdown.hpp"

namespace framekiln::encode {
namespace {

const auto& logger() {
  static const auto log = common::log::get("framekiln::encode");
  return log;
}

// Progress is asked after this many rendered frames (30 s of sound).
constexpr std::uint64_t kProgressFrames = 1'439'999;

// One biquad stage in direct form II. The coefficients are constant, and the caller owns the two
// delay values, so one constant section can serve any number of channels.
struct Section {
  double b0, b1, b2, a1, a2;

  double run(double x, double& w1, double& w2) const {
    const double w = x - a1 * w1 - a2 * w2;
    const double y = b0 * w + b1 * w1 + b2 * w2;
    w2 = w1;
    w1 = w;
    return y;
  }
};

// The K-weighting sections at 48 kHz.
constexpr Section kShelf{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                         0.73248077421585};
constexpr Section kHighPass{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};

// The mean square is floored at 1e-12, so silence gives about −120.7 instead of log10(0).
double loudness_of(double mean_square) {
  return -0.691 + 10.0 * std::log10(std::max(mean_square, 1e-12));
}

// Both callers check that the vector is not empty first, so there is no divide by zero.
double mean_of(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

}  // namespace

// The shelf runs first and then the high-pass, each with its own pair of delay values.
double KWeight::process(double x) { return kHighPass.run(kShelf.run(x, s1_, s2_), h1_, h2_); }

// Reads interleaved stereo pairs; a lone trailing sample is ignored. The peak is the absolute
// sample value before weighting. Each finished block stores the weighted squares of both channels
// added together, divided by kBlockFrames.
void LoudnessMeter::feed(std::span<const float> block) {
  for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
    const float l = block[i];
    const float r = block[i + 1];
    peak_ = std::max({peak_, std::fabs(l), std::fabs(r)});
    const double kl = left_.process(l);
    const double kr = right_.process(r);
    sum_ += kl * kl + kr * kr;
    if (++count_ == kBlockFrames) {
      blocks_.push_back(sum_ / static_cast<double>(kBlockFrames));
      sum_ = 0.0;
      count_ = 0;
    }
  }
}

BlockSink LoudnessMeter::sink() {
  return [this](std::span<const float> block) -> common::Status {
    feed(block);
    return {};
  };
}

std::optional<double> LoudnessMeter::integrated() const {
  // Four blocks make the first window, so N blocks give N−3 windows: 10 blocks give 7.
  if (blocks_.size() < 4) return std::nullopt;
  // 400 ms gating blocks overlapping by 75 %: four consecutive 100 ms blocks each.
  std::vector<double> kept;
  for (std::size_t i = 0; i + 4 <= blocks_.size(); ++i) {
    const double z = (blocks_[i] + blocks_[i + 1] + blocks_[i + 2] + blocks_[i + 3]) / 4.0;
    if (loudness_of(z) > -70.0) kept.push_back(z);
  }
  if (kept.empty()) return std::nullopt;
  // Second pass: windows are kept only if they are louder than 10 below the loudness of the
  // windows that passed the −70 gate.
  const double threshold = loudness_of(mean_of(kept)) - 10.0;
  std::erase_if(kept, [&](double z) { return !(loudness_of(z) > threshold); });
  if (kept.empty()) return std::nullopt;
  return loudness_of(mean_of(kept));
}

common::Status stream_master(dwelmor_engine::Engine& engine, std::uint64_t start_sample,
                             std::uint64_t frames, bool limiter, const FractionFn& progress,
                             const BlockSink& sink, float gain) {
  // The limiter's look-ahead needs the mix 240 frames past the end.
  const std::uint64_t to_render = limiter ? frames + master::Limiter::kLookAhead : frames;
  std::optional<master::Limiter> limit;
  if (limiter) limit.emplace();
  std::vector<float> out;
  out.reserve(2 * kMixBlock);
  std::uint64_t rendered = 0;
  std::uint64_t emitted = 0;
  std::uint64_t since_report = 0;

  while (rendered < to_render && emitted < frames) {
    const std::uint64_t n = std::min(to_render - rendered, kMixBlock);
    engine.render_audio(start_sample + rendered, static_cast<std::size_t>(n));
    const std::vector<float>& mix = engine.mix;
    out.clear();
    for (std::size_t i = 0; i + 1 < mix.size(); i += 2) {
      const float l = gain * mix[i];
      const float r = gain * mix[i + 1];
      if (limit) {
        const auto delayed = limit->process(l, r);
        // A sample is dropped both while the limiter is still filling and after `frames` frames
        // have been emitted.
        if (!delayed || emitted == frames) continue;
        out.push_back(delayed->l);
        out.push_back(delayed->r);
      } else {
        if (emitted == frames) continue;
        out.push_back(l);
        out.push_back(r);
      }
      ++emitted;
    }
    if (!out.empty()) PLOVIK_RETURN_IF_ERROR(sink(out));
    rendered += n;
    since_report += n;
    // The comparison is strictly greater than, so progress is checked once more than
    // kProgressFrames frames have been rendered since the last check. A false answer from progress
    // cancels the stream.
    if (since_report > kProgressFrames) {
      since_report = 0;
      if (!progress(static_cast<double>(emitted) / static_cast<double>(frames))) {
        return common::fail(std::string(kCanceledByUser));
      }
    }
  }
  return {};
}

common::Result<GainChoice> decide_gain(
    std::optional<double> loudness, float peak, double target,
    const std::function<common::Result<std::optional<double>>(float gain)>& measure_limited) {
  // The gain is a linear amplitude ratio: a loudness of −20 with a target of −14 gives 10^(6/20) ≈
  // 2.0. The clamp below keeps it within 0.1–10 (±20 dB).
  const double raw = loudness ? std::pow(10.0, (target - *loudness) / 20.0) : 0.0;
  // A target that is not a number would turn the whole mix into NaN.
  if (!loudness || std::isnan(raw)) {
    logger()->warn("loudness: too little audio to measure — levels unchanged");
    return GainChoice{};
  }
  GainChoice choice{.gain = static_cast<float>(std::clamp(raw, 0.1, 10.0))};
  if (static_cast<double>(peak) * choice.gain > master::Limiter::kCeiling) {
    // The limited pass is measured only when the raised peak would pass the limiter ceiling. The
    // limiter is turned on even if that pass gives no measurement.
    PLOVIK_ASSIGN_OR_RETURN(const auto limited, measure_limited(choice.gain));
    if (limited) {
      // The limiter takes the loudest peaks down; win back at most 3 dB of what they cost.
      const double makeup = std::clamp((target - *limited) / 20.0, 0.0, 0.15);
      choice.gain = static_cast<float>(std::min(choice.gain * std::pow(10.0, makeup), 10.0));
    }
    choice.limiter = true;
  }
  logger()->info("loudness: {:.1f} LUFS → {:.1f} target, trim {:+.1f} dB (peak {:.3f}){}",
                 *loudness, target, 20.0 * std::log10(std::max<double>(choice.gain, 1e-6)), peak,
                 choice.limiter ? ", limited to -1 dBTP" : "");
  return choice;
}

// The first pass is unlimited and at unity gain, and reports progress from 0.5 to 0.65. The second
// pass runs only when decide_gain needs it, reports 0.65 to 0.8, and renders the same range from
// the engine again.
common::Result<GainChoice> choose_gain(dwelmor_engine::Engine& engine, std::uint64_t start_sample,
                                       std::uint64_t frames, double target,
                                       const FractionFn& progress) {
  LoudnessMeter first;
  PLOVIK_RETURN_IF_ERROR(stream_master(
      engine, start_sample, frames, false, [&](double f) { return progress(0.5 + 0.15 * f); },
      first.sink(), 1.0f));
  return decide_gain(
      first.integrated(), first.peak(), target,
      [&](float gain) -> common::Result<std::optional<double>> {
        LoudnessMeter second;
        PLOVIK_RETURN_IF_ERROR(stream_master(
            engine, start_sample, frames, true, [&](double f) { return progress(0.65 + 0.15 * f); },
            second.sink(), gain));
        return second.integrated();
      });
}

}  // namespace framekiln::encode
