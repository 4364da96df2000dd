// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "dwelmor_engine/audio.hpp"
#include "dwelmor_engine/effect.hpp"
#include "dwelmor_engine/stretch.hpp"
#include "dwelmor_engine/voice.hpp"
#include "saturating.hpp"

namespace dwelmor_engine::audio {

using detail::round_sat;
using detail::sat_add;
using dwelmor_shared::Clip;
using dwelmor_shared::Effect;

namespace {

constexpr double kHalfPi = std::numbers::pi / 2.0;
constexpr std::uint64_t kGainStep = 128;  // samples between two evaluations of gains and levels
// Upper bound on echo repeats. The weight array holds kMaxTaps + 1 entries so that index kMaxTaps
// is valid.
constexpr std::size_t kMaxTaps = 24;

double lerp(double a, double b, double u) { return a + (b - a) * u; }

// A value evaluated at both ends of a gain step, moving linearly in between.
struct Ramp {
  double a = 0.0;
  double b = 0.0;
  double at(double u) const { return lerp(a, b, u); }
  double peak() const { return std::max(a, b); }
};

// The first effect of kind T in the list, with its position.
template <typename T>
std::pair<const T*, std::size_t> first_of(const std::vector<Effect>& effects) {
  for (std::size_t i = 0; i < effects.size(); ++i) {
    if (const auto* e = std::get_if<T>(&effects[i].v)) return {e, i};
  }
  return {nullptr, 0};
}

// Uses the clip's own source rate only when it is present, finite and positive; otherwise it uses
// the timeline fps.
double source_fps(const Clip& clip, double fps) {
  return clip.src_fps && std::isfinite(*clip.src_fps) && *clip.src_fps > 0.0 ? *clip.src_fps : fps;
}

// An empty plan, with a null effect and zero taps, means the clip plays no echo.
struct EchoPlan {
  const dwelmor_shared::EchoEffect* effect = nullptr;
  std::vector<Effect> before;  // the effects ahead of the echo: only their volume scales the taps
  double delay = 0.0;          // samples, not rounded
  std::array<double, kMaxTaps + 1> weight{};  // g^k
  std::size_t taps = 0;
};

// Feedback is clamped to [0, 0.95], and zero or NaN gives no echo. The delay in frames is raised
// to at least 0.5 and converted to samples: 12 frames at 48000 Hz and 24 fps give 24000. A delay
// below one sample gives no echo. The tap count is the number of repeats until g^k falls to
// 1/1000: g = 0.5 gives ceil(9.97) = 10, while g = 0.95 gives 135, capped at 24.
EchoPlan plan_echo(const std::vector<Effect>& effects, double rate, double fps) {
  EchoPlan plan;
  const auto [echo, pos] = first_of<dwelmor_shared::EchoEffect>(effects);
  if (echo == nullptr) return plan;
  const double g = std::clamp(echo->feedback, 0.0, 0.95);
  if (!(g > 0.0)) return plan;
  const double d = std::fmax(echo->delay_frames, 0.5) * rate / fps;
  if (!(d >= 1.0)) return plan;
  double k = std::ceil(-3.0 / std::log10(g));
  if (k == 0.0) k = 1.0;
  plan.taps = static_cast<std::size_t>(std::min(k, static_cast<double>(kMaxTaps)));
  plan.effect = echo;
  plan.before.assign(effects.begin(), effects.begin() + static_cast<std::ptrdiff_t>(pos));
  plan.delay = d;
  plan.weight[0] = 1.0;
  for (std::size_t i = 1; i <= plan.taps; ++i) plan.weight[i] = plan.weight[i - 1] * g;
  return plan;
}

// out is interleaved stereo covering timeline samples [start, end), with end - start equal to the
// number of frames in out.
struct Block {
  std::span<float> out;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t rate = 0;
  double fps = 0.0;
  double master_gain = 1.0;
};

// The clip's sound after its voice chain, at integer and fractional timeline samples.
class ClipSource {
 public:
  // Holds references to the reader and the parameters, so it must not outlive them. local_ exposes
  // the unprocessed clip-local samples that the spectral voice chain pulls from.
  ClipSource(const ClipReader& reader, voice::ClipDsp* voice, const voice::VoiceParams& params,
             std::uint64_t start)
      : reader_(reader),
        voice_(voice),
        params_(params),
        start_(start),
        local_([&reader](std::int64_t i) { return reader.local(i); }) {}

  // At clip-local sample i.
  Stereo local(std::int64_t i) const {
    if (voice_ == nullptr) return reader_.local(i);
    return voice_->spectral.sample(i, params_, local_);
  }
  Stereo at(std::uint64_t t) const {
    // The reader takes timeline sample positions, while the voice chain takes clip-local indices,
    // hence the subtraction of start_ below.
    if (voice_ == nullptr) return reader_.read(static_cast<double>(t));
    return local(static_cast<std::int64_t>(t) - static_cast<std::int64_t>(start_));
  }
  // Interpolates linearly between two processed samples. Example: x = start + 10.25 gives 0.75 *
  // local(10) + 0.25 * local(11).
  Stereo at(double x) const {
    if (voice_ == nullptr) return reader_.read(x);
    const double rel = x - static_cast<double>(start_);
    const double base = std::floor(rel);
    const auto i = static_cast<std::int64_t>(base);
    const Stereo a = local(i);
    const Stereo b = local(i + 1);
    const double f = rel - base;
    return {static_cast<float>(lerp(a.l, b.l, f)), static_cast<float>(lerp(a.r, b.r, f))};
  }

 private:
  const ClipReader& reader_;
  voice::ClipDsp* voice_;
  const voice::VoiceParams& params_;
  std::uint64_t start_;
  voice::SampleSource local_;
};

// Adds one clip to the block: the dry sound, the echo taps and the reverb, then EQ, then
// constant-power pan. Gains and mix levels are evaluated at the edges of kGainStep-sample steps
// and ramped linearly between them. Per-clip EQ and voice state lives in the caller's maps and
// advances across blocks.
void mix_entry(const Block& block, const timeline::Timeline& tl, const timeline::MixEntry& entry,
               const AudioStore& store, std::map<std::uint64_t, EqState>& eq_states,
               stretch::CacheRef stretch, std::map<std::string, voice::ClipDsp>& clip_dsp) {
  const Clip& clip = tl.tracks[entry.track].clips[entry.clip];
  const double rate = block.rate;
  const double fps = block.fps;
  // Example: 48000 Hz at 30 fps turns frame 45 into sample 72000.
  const auto to_sample = [&](std::uint64_t frame) {
    return round_sat(rate * static_cast<double>(frame) / fps);
  };

  // s is the clip's first sample, and a is where sound starts (the fade-in start, else s). e is
  // the end of the dry sound (the fade-out end, else the clip end). The effect tail extends hi
  // past e, so echoes and reverb can ring out after the clip.
  const std::uint64_t first = clip.timeline_start_frame;
  const std::uint64_t s = to_sample(first);
  const std::uint64_t e =
      to_sample(entry.fade_out ? entry.fade_out->end : timeline::clip_end(clip));
  const std::uint64_t a = to_sample(entry.fade_in ? entry.fade_in->start : first);
  const std::uint64_t tail = audio_tail_frames(clip.effects, fps);
  const std::uint64_t t_len = tail == 0 ? 0 : to_sample(tail);
  const std::uint64_t lo = std::max(block.start, a);
  const std::uint64_t hi = std::min(sat_add(e, t_len), block.end);
  if (lo >= hi) return;

  const EchoPlan echo = plan_echo(clip.effects, rate, fps);
  // Fade bounds are in timeline samples; they are zero only when the matching fade is absent, and
  // then they are never read.
  const double a_in = entry.fade_in ? static_cast<double>(to_sample(entry.fade_in->start)) : 0.0;
  const double b_in = entry.fade_in ? static_cast<double>(to_sample(entry.fade_in->end)) : 0.0;
  const double a_out = entry.fade_out ? static_cast<double>(to_sample(entry.fade_out->start)) : 0.0;
  const double b_out = entry.fade_out ? static_cast<double>(to_sample(entry.fade_out->end)) : 0.0;
  // Pan -1..1 maps to an angle of 0..pi/2. Scaling by sqrt2 makes the centre position unity on
  // both sides (cos(pi/4) * sqrt2 = 1), while hard left gives sqrt2 on the left and 0 on the
  // right.
  const double theta = (entry.pan + 1.0) * std::numbers::pi / 4.0;
  const double pan_l = std::cos(theta) * std::numbers::sqrt2;
  const double pan_r = std::sin(theta) * std::numbers::sqrt2;
  const double gain_g = entry.gain * block.master_gain;
  const SrcMap map = SrcMap::build(clip, fps, block.rate, store.rate);

  // EQ state is keyed by audio clip index, so filter memory carries from block to block. It stays
  // out of the path when every band is under 0.01 dB.
  EqState* eq = nullptr;
  if (const auto [fx, pos] = first_of<dwelmor_shared::EqEffect>(clip.effects); fx != nullptr) {
    EqState& state = eq_states[entry.audio_clip];
    state.configure(fx->low_db, fx->mid_db, fx->high_db, rate);
    if (state.any_active()) eq = &state;
  }

  const stretch::Request want{.clip = clip,
                              .index = entry.audio_clip,
                              .map = map,
                              .store = store,
                              .start = s,
                              .hi = hi,
                              .rate = block.rate,
                              .fps = fps};
  // When a stretched copy is returned, the reader plays from it instead of the store.
  const std::optional<StretchedView> stretched = stretch::stretched_copy(want, stretch);
  const ClipSpan span{s, a, e};
  const ClipReader reader(store, map, span, stretched);

  const auto* denoise = first_of<dwelmor_shared::DenoiseEffect>(clip.effects).first;
  const auto* leveler = first_of<dwelmor_shared::LevelerEffect>(clip.effects).first;
  const auto* deesser = first_of<dwelmor_shared::DeesserEffect>(clip.effects).first;
  const auto* filter = first_of<dwelmor_shared::VoiceFilterEffect>(clip.effects).first;
  // Any of these four effects routes the dry sound through the voice chain. A reverb alone still
  // creates a ClipDsp, for its reverb state, but leaves the dry sound unprocessed.
  const bool use_voice =
      denoise != nullptr || leveler != nullptr || deesser != nullptr || filter != nullptr;
  const auto* reverb = first_of<dwelmor_shared::ReverbEffect>(clip.effects).first;
  voice::VoiceParams params{
      .denoise = denoise ? &denoise->amount : nullptr,
      .leveler = leveler ? &leveler->amount : nullptr,
      .deesser = deesser ? &deesser->amount : nullptr,
      .filter_mode = filter ? std::optional(static_cast<std::uint8_t>(filter->mode)) : std::nullopt,
      .filter_amount = filter ? &filter->amount : nullptr,
      .time_scale = fps / rate,
      .rate = block.rate};
  voice::ClipDsp* dsp = nullptr;
  if (use_voice || reverb != nullptr) {
    const voice::ClipContext ctx{clip, entry, store, block.rate, stretched, map, span};
    // The noise profile is estimated from frames of the unprocessed clip starting anywhere.
    const auto analyse = [&](std::int64_t from) {
      return voice::analyse_frame(0, block.rate,
                                  [&](std::int64_t i) { return reader.local(from + i); });
    };
    // Returns an entry inside clip_dsp. It is non-null whenever reverb is set, which the reverb
    // output further down relies on.
    dsp = &voice::update_clip_dsp(clip_dsp, ctx, denoise != nullptr, analyse);
  }
  const ClipSource source(reader, use_voice ? dsp : nullptr, params, s);

  // Converts a timeline sample into a fractional clip-local frame, the unit that effect automation
  // is read in. Example: 48000 Hz, 24 fps, first = 100 and x = 2,448,000 give 1124.
  const auto local = [&](double x) { return fps * x / rate - static_cast<double>(first); };
  // Equal-power curves: a quarter sine in and a quarter cosine out. The clamp holds the gain at 0
  // before a fade-in starts and at 1 after it ends; halfway through a fade-in gives 0.707.
  const auto fades = [&](double x) {
    double g = 1.0;
    if (entry.fade_in) g *= std::sin(std::clamp((x - a_in) / (b_in - a_in), 0.0, 1.0) * kHalfPi);
    if (entry.fade_out)
      g *= std::cos(std::clamp((x - a_out) / (b_out - a_out), 0.0, 1.0) * kHalfPi);
    return g;
  };
  const auto gain = [&](double x) {
    return effect::volume_at(clip.effects, local(x)) * gain_g * fades(x);
  };
  // Called at the delayed position, so a repeat carries the volume the sound had when first
  // played. Only the effects before the echo contribute.
  const auto tap_gain = [&](double x) {
    return effect::volume_at(echo.before, local(x)) * gain_g * fades(x);
  };
  const auto level = [&](const dwelmor_shared::Property& mix, double x) {
    return std::max(effect::sample(mix, local(x)), 0.0);
  };

  // k is the repeat number; h is its gain over the current step, read at the delayed positions.
  struct Tap {
    std::size_t k = 0;
    Ramp h;
  };
  std::vector<Tap> taps;
  taps.reserve(echo.taps);
  const double a_d = static_cast<double>(a);
  const double e_d = static_cast<double>(e);

  // The reverb's input: the clip's sound with its volume and fades, without the track gain,
  // ramped in steps of 256 samples.
  const auto reverb_input = [&](std::int64_t b, std::span<float> frames) {
    // Fills one clip-local block of 4096 frames (16 steps of 256) starting 4096 * b samples after
    // s. frames must hold 8192 interleaved floats. It reads source.local, so the reverb hears the
    // voice-processed sound.
    constexpr std::int64_t kStep = 256;
    const auto in_gain = [&](double x) {
      return effect::volume_at(clip.effects, local(x)) * fades(x);
    };
    for (std::int64_t step = 0; step < 16; ++step) {
      const std::int64_t q = 4096 * b + kStep * step;
      const double x0 = static_cast<double>(s) + static_cast<double>(q);
      const Ramp g{in_gain(x0), in_gain(x0 + kStep)};
      for (std::int64_t i = 0; i < kStep; ++i) {
        const Stereo v = source.local(q + i);
        const double w = g.at(static_cast<double>(i) / kStep);
        const auto f = static_cast<std::size_t>(2 * (kStep * step + i));
        frames[f] = static_cast<float>(v.l * w);
        frames[f + 1] = static_cast<float>(v.r * w);
      }
    }
  };
  // Clip-local 4096-sample blocks from the audible start to the last sample before the end.
  const auto local_block = [&](std::uint64_t x) {
    return detail::floor_div(static_cast<std::int64_t>(x) - static_cast<std::int64_t>(s), 4096);
  };
  voice::ReverbSetup room;
  if (reverb != nullptr) {
    room = {.size = reverb->size,
            .room = static_cast<std::uint8_t>(reverb->room),
            .rate = block.rate,
            .first = local_block(a),
            .last = e > 0 ? local_block(e - 1) : -1};
  }

  for (std::uint64_t t0 = lo; t0 < hi;) {
    const std::uint64_t t1 = std::min(t0 + kGainStep, hi);
    const double x0 = static_cast<double>(t0);
    const double x1 = static_cast<double>(t1);
    const Ramp dry{gain(x0), gain(x1)};
    const Ramp wet = reverb ? Ramp{level(reverb->mix, x0), level(reverb->mix, x1)} : Ramp{};
    const Ramp echo_wet =
        echo.effect ? Ramp{level(echo.effect->mix, x0), level(echo.effect->mix, x1)} : Ramp{};
    taps.clear();
    // A tap is gathered only when the echo mix is above zero somewhere in the step and its delayed
    // window (x0 - lag, x1 - lag) overlaps [a, e). Example: a delay of 24000 puts tap 2 at a lag
    // of 48000 samples.
    if (echo_wet.peak() > 0.0) {
      for (std::size_t k = 1; k <= echo.taps; ++k) {
        const double lag = static_cast<double>(k) * echo.delay;
        if (!(x1 - lag > a_d && x0 - lag < e_d)) continue;
        const Ramp h{tap_gain(x0 - lag), tap_gain(x1 - lag)};
        if (h.peak() > 0.0) taps.push_back({k, h});
      }
    }
    const double width = x1 - x0;
    for (std::uint64_t t = t0; t < t1; ++t) {
      const double x = static_cast<double>(t);
      const double u = (x - x0) / width;
      double l = 0.0;
      double r = 0.0;
      // The dry sound stops at e; after that, only the echo and reverb tails are added.
      if (t < e) {
        const Stereo v = source.at(t);
        const double g = dry.at(u);
        l = v.l * g;
        r = v.r * g;
      }
      if (const double w = echo_wet.at(u); w > 0.0) {
        double sum_l = 0.0;
        double sum_r = 0.0;
        for (const Tap& tap : taps) {
          const double xk = x - static_cast<double>(tap.k) * echo.delay;
          // The per-step overlap does not ensure that this particular sample's delayed position is
          // audible, so it is checked again here.
          if (!(xk >= a_d && xk < e_d)) continue;
          const double h = tap.h.at(u);
          if (!(h > 0.0)) continue;
          // The delay is usually fractional, so this uses the interpolating read.
          const Stereo v = source.at(xk);
          sum_l += h * echo.weight[tap.k] * v.l;
          sum_r += h * echo.weight[tap.k] * v.r;
        }
        l += w * sum_l;
        r += w * sum_r;
      }
      if (reverb != nullptr) {
        if (const double w = wet.at(u); w > 0.0) {
          const Stereo v = voice::reverb_output(
              dsp->reverb, static_cast<std::int64_t>(t) - static_cast<std::int64_t>(s), room,
              reverb_input);
          // reverb_input leaves out the track and master gain, so it is applied to the reverb
          // output here.
          l += gain_g * w * v.l;
          r += gain_g * w * v.r;
        }
      }
      // Runs after all three parts are summed, so echoes and reverb are equalised too. Its filter
      // state advances once per sample, in time order.
      if (eq != nullptr) eq->process(l, r);
      const std::size_t i = 2 * (t - block.start);
      // Accumulates rather than assigns, so every clip picked for this block sums into the same
      // buffer.
      block.out[i] += static_cast<float>(l * pan_l);
      block.out[i + 1] += static_cast<float>(r * pan_r);
    }
    t0 = t1;
  }
}

}  // namespace

// A = 10^(db/40). The slope is fixed by alpha = sin(w) / 2 * sqrt2, and s selects the high (+1) or
// low (-1) shelf. Every coefficient is divided by a0, so the denominator's leading term is 1. At 0
// dB the b and a coefficients coincide and the filter is flat.
Biquad Biquad::shelf(bool high, double fs, double f0, double db) {
  const double a = std::pow(10.0, db / 40.0);
  const double w = 2.0 * std::numbers::pi * f0 / fs;
  const double alpha = std::sin(w) / 2.0 * std::numbers::sqrt2;
  const double s = high ? 1.0 : -1.0;
  const double cw = std::cos(w);
  const double k = 2.0 * std::sqrt(a) * alpha;
  const double a0 = (a + 1.0) - s * (a - 1.0) * cw + k;
  return {
      .b0 = a * ((a + 1.0) + s * (a - 1.0) * cw + k) / a0,
      .b1 = -2.0 * s * a * ((a - 1.0) + s * (a + 1.0) * cw) / a0,
      .b2 = a * ((a + 1.0) + s * (a - 1.0) * cw - k) / a0,
      .a1 = 2.0 * s * ((a - 1.0) - s * (a + 1.0) * cw) / a0,
      .a2 = ((a + 1.0) - s * (a - 1.0) * cw - k) / a0,
  };
}

Biquad Biquad::peak(double fs, double f0, double db) {
  const double a = std::pow(10.0, db / 40.0);
  const double w = 2.0 * std::numbers::pi * f0 / fs;
  // With the same A and w as the shelf; b1 equals a1. At 0 dB numerator and denominator coincide
  // and the band is flat.
  const double alpha = std::sin(w) / 1.8;
  const double a0 = 1.0 + alpha / a;
  const double b1 = -2.0 * std::cos(w) / a0;
  return {.b0 = (1.0 + alpha * a) / a0,
          .b1 = b1,
          .b2 = (1.0 - alpha * a) / a0,
          .a1 = b1,
          .a2 = (1.0 - alpha / a) / a0};
}

// Returns early when nothing changed, keeping filter memory intact; a change replaces coefficients
// without clearing memory. Bands under 0.01 dB are skipped, and gains are clamped to ±24 dB. The
// centres are fixed: a 200 Hz low shelf, a 1 kHz peak and a 4 kHz high shelf.
void EqState::configure(double low, double mid, double high, double sample_rate) {
  if (computed && low == low_db && mid == mid_db && high == high_db && sample_rate == rate) return;
  computed = true;
  low_db = low;
  mid_db = mid;
  high_db = high;
  rate = sample_rate;
  const auto band = [](double db, auto make) {
    return Band{.active = std::fabs(db) >= 0.01, .c = make(std::clamp(db, -24.0, 24.0))};
  };
  bands[0] = band(low, [&](double g) { return Biquad::shelf(false, sample_rate, 200.0, g); });
  bands[1] = band(mid, [&](double g) { return Biquad::peak(sample_rate, 1000.0, g); });
  bands[2] = band(high, [&](double g) { return Biquad::shelf(true, sample_rate, 4000.0, g); });
}

// Active bands run in series, and each band keeps separate two-sample input and output history per
// channel.
void EqState::process(double& l, double& r) {
  for (std::size_t b = 0; b < bands.size(); ++b) {
    if (!bands[b].active) continue;
    const Biquad& c = bands[b].c;
    for (std::size_t ch = 0; ch < 2; ++ch) {
      double& x = ch == 0 ? l : r;
      Memory& m = memory[b][ch];
      const double y = c.b0 * x + c.b1 * m.x1 + c.b2 * m.x2 - c.a1 * m.y1 - c.a2 * m.y2;
      m.x2 = m.x1;
      m.x1 = x;
      m.y2 = m.y1;
      m.y1 = y;
      x = y;
    }
  }
}

// Maps timeline samples to positions in the store's sample grid. For ramp sections, a section
// spans len / (rate_mul * speed) timeline frames, rounded and at least 1. Example: 48 frames at
// speed 2 span 24 frames, which is 48000 samples at 48000 Hz and 24 fps.
SrcMap SrcMap::build(const Clip& clip, double fps, std::uint32_t rate, std::uint32_t store_rate) {
  SrcMap m;
  const double sfps = source_fps(clip, fps);
  const double sr = store_rate;
  const double er = rate;
  const double rate_mul =
      clip.rate && std::isfinite(*clip.rate) && *clip.rate > 0.0 ? *clip.rate : 1.0;
  for (const auto& sec : clip.ramp_sections()) {
    const double steps =
        std::fmax(1.0, std::round(static_cast<double>(sec.len) / (rate_mul * sec.speed)));
    m.sections.push_back({.source_start = static_cast<double>(sec.start) * sr / sfps,
                          .length = std::round(steps * er / fps),
                          .speed = sec.speed});
  }
  m.offset = round_sat(er * static_cast<double>(clip.timeline_start_frame) / fps);
  m.src_start = (clip.src_in_frac + static_cast<double>(clip.src_in_frame)) * sr / sfps;
  m.src_end = static_cast<double>(clip.src_out_frame) * sr / sfps;
  m.rate_ratio = sr / er;
  m.speed = std::isfinite(clip.speed) && clip.speed > 0.0 ? clip.speed : 1.0;
  // With no explicit clip rate and a source fps within 0.05 of the timeline's, the source plays at
  // the timeline rate. Example: 23.976 on a 24 fps timeline gives a factor of about 1.001.
  m.conform = !clip.rate && std::fabs(sfps - fps) <= 0.05 ? fps / sfps : 1.0;
  m.ratio = m.rate_ratio * m.speed * m.conform;
  m.reverse = clip.reverse;
  return m;
}

// With ramp sections, the sections are walked to the one containing x, and the position inside it
// is scaled by that section's speed. Past the last section it holds at src_end - 1. Otherwise it
// moves linearly forward from src_start, or backward from src_end - 1 when reversed.
double SrcMap::at(double t) const {
  const double x = t - static_cast<double>(offset);
  if (!sections.empty()) {
    double sum = 0.0;
    for (const Section& s : sections) {
      if (sum + s.length > x) {
        return src_start + s.source_start + (x - sum) * rate_ratio * s.speed * conform;
      }
      sum += s.length;
    }
    return src_end - 1.0;
  }
  return reverse ? (src_end - 1.0) - x * ratio : src_start + x * ratio;
}

// A stretched copy is indexed by samples since the span start. The store is indexed by p in its
// own frames. Both interpolate between neighbouring frames and return silence outside the data. A
// mono store feeds channel 0 to both sides; with more than two channels, only the first two are
// read.
Stereo ClipReader::read(double t, double p) const {
  const auto mix = [](std::span<const float> v, std::size_t i0, std::size_t i1, double f) {
    return static_cast<float>(lerp(v[i0], v[i1], f));
  };
  if (stretched_) {
    const double d = t - static_cast<double>(span_.start);
    const std::uint64_t available = std::min(stretched_->readable, stretched_->samples.size() / 2);
    if (!(d >= 0.0)) return {};
    const double base = std::floor(d);
    // Frame m + 1 must also exist, which keeps index 2m + 3 in range.
    if (base + 1.0 >= static_cast<double>(available)) return {};
    const auto m = static_cast<std::size_t>(base);
    const double f = d - base;
    return {mix(stretched_->samples, 2 * m, 2 * m + 2, f),
            mix(stretched_->samples, 2 * m + 1, 2 * m + 3, f)};
  }
  if (!(p >= 0.0)) return {};
  const double base = std::floor(p);
  if (base + 1.0 >= static_cast<double>(store_.whole_frames())) return {};
  const std::size_t c = std::max<std::uint16_t>(store_.channels, 1);
  const std::size_t k = store_.channels >= 2 ? 1 : 0;
  const auto m = static_cast<std::size_t>(base);
  const double f = p - base;
  const std::span<const float> pcm = store_.pcm();
  return {mix(pcm, c * m, c * (m + 1), f), mix(pcm, c * m + k, c * (m + 1) + k, f)};
}

// Silent before the audible start, which is the fade-in start, and from the end onward.
Stereo ClipReader::local(std::int64_t i) const {
  const double t = static_cast<double>(span_.start) + static_cast<double>(i);
  if (t < 0.0 || t < static_cast<double>(span_.audible) || t >= static_cast<double>(span_.end))
    return {};
  return read(t);
}

void mix_into(std::span<float> out, const timeline::Timeline& timeline,
              const std::vector<std::optional<AudioStore>>& stores, std::uint32_t rate,
              std::uint64_t start, std::map<std::uint64_t, EqState>& eq_states, double master_gain,
              stretch::CacheRef stretch, std::map<std::string, voice::ClipDsp>& clip_dsp) {
  // A zero rate would divide by zero in the frame arithmetic below, so nothing is mixed.
  if (rate == 0) return;
  // An odd trailing float in out is left untouched.
  const std::uint64_t n = out.size() / 2;
  const Block block{out.first(2 * n), start, start + n, rate, timeline.fps, master_gain};
  const double r = rate;
  const double fps = timeline.fps;

  // Frames that can touch the block, widened by one on each side for rounding.
  std::uint64_t f0 = detail::to_u64_sat(std::floor(fps * static_cast<double>(start) / r));
  f0 = f0 > 0 ? f0 - 1 : 0;
  const std::uint64_t f1 = sat_add(detail::ceil_sat(fps * static_cast<double>(block.end) / r), 1);

  // partition_point assumes mix_order is sorted by entry start; c counts the entries that start
  // before f1.
  const auto& order = timeline.mix_order;
  const auto c = static_cast<std::size_t>(
      std::partition_point(order.begin(), order.end(),
                           [&](std::size_t j) { return timeline.mix[j].start < f1; }) -
      order.begin());
  std::vector<std::size_t> picked;
  // Walks backward and stops at the first position whose mix_reach is at or below f0, so no
  // earlier entry is considered.
  for (std::size_t pos = c; pos-- > 0;) {
    if (timeline.mix_reach[pos] <= f0) break;
    const timeline::MixEntry& entry = timeline.mix[order[pos]];
    if (entry.end > f0 && entry.start < f1) picked.push_back(order[pos]);
  }

  for (const std::size_t j : picked) {
    const timeline::MixEntry& entry = timeline.mix[j];
    // Entries without a loaded store, or whose store has no PCM, are skipped silently.
    if (entry.audio_clip >= stores.size()) continue;
    const auto& store = stores[entry.audio_clip];
    if (!store || store->pcm().empty()) continue;
    mix_entry(block, timeline, entry, *store, eq_states, stretch, clip_dsp);
  }
  // Runs once per block, after every clip has been mixed.
  voice::age_clip_dsp(clip_dsp);
}

}  // namespace dwelmor_engine::audio
