// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The mixer: each clip that touches a block is planned once (where it sounds, its fades, gains,
// pan, echo taps, equaliser, reverb room and where its sound is read from), then its samples are
// added in steps of 128, between which gains and levels move linearly.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "dwelmor_engine/sound/mixer.hpp"
#include "dwelmor_engine/timeline/effect.hpp"
#include "echo.hpp"
#include "saturating.hpp"

namespace dwelmor_engine::audio {

using detail::round_sat;
using detail::sat_add;
using dwelmor_shared::Clip;
using dwelmor_shared::Effect;

namespace {

constexpr double kHalfPi = std::numbers::pi / 2.0;
constexpr std::uint64_t kGainStep = 128;  // samples between two evaluations of gains and levels
constexpr std::int64_t kReverbBlock = 4096;
constexpr std::int64_t kReverbStep = 256;  // samples between two gains of the reverb's input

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

struct EchoPlan {
  const dwelmor_shared::EchoEffect* effect = nullptr;
  std::vector<Effect> before;  // the effects ahead of the echo: only their volume scales the taps
  double delay = 0.0;          // samples, not rounded
  std::array<double, kMaxEchoTaps + 1> weight{};  // g^k
  std::size_t taps = 0;
};

EchoPlan plan_echo(const std::vector<Effect>& effects, double rate, double fps) {
  EchoPlan plan;
  const auto [echo, pos] = first_of<dwelmor_shared::EchoEffect>(effects);
  if (echo == nullptr) return plan;
  const std::size_t taps = echo_taps(echo->feedback);
  if (taps == 0) return plan;
  const double d = std::fmax(echo->delay_frames, 0.5) * rate / fps;
  if (!(d >= 1.0)) return plan;
  const double g = std::clamp(echo->feedback, 0.0, 0.95);
  plan.taps = taps;
  plan.effect = echo;
  plan.before.assign(effects.begin(), effects.begin() + static_cast<std::ptrdiff_t>(pos));
  plan.delay = d;
  plan.weight[0] = 1.0;
  for (std::size_t i = 1; i <= plan.taps; ++i) plan.weight[i] = plan.weight[i - 1] * g;
  return plan;
}

struct Block {
  std::span<float> out;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t rate = 0;
  double fps = 0.0;
  double master_gain = 1.0;
};

// A fade window in samples.
struct Fade {
  double start = 0.0;
  double end = 0.0;
};

// What one clip adds to one block, worked out before its samples are mixed.
struct ClipPlan {
  const Clip* clip = nullptr;
  double rate = 0.0;
  double fps = 0.0;
  std::uint64_t first = 0;  // the clip's first timeline frame
  ClipSpan span;            // start S, audible start A, end E
  std::uint64_t lo = 0;     // the block's samples it touches: lo .. hi - 1
  std::uint64_t hi = 0;
  std::optional<Fade> fade_in;
  std::optional<Fade> fade_out;
  double gain = 1.0;  // track gain x master gain
  double pan_l = 1.0;
  double pan_r = 1.0;
  SrcMap map;
  EchoPlan echo;
  EqState* eq = nullptr;  // none when no band is active
  const dwelmor_shared::ReverbEffect* reverb = nullptr;
  voice::ReverbSetup room;
  voice::VoiceParams voice;
  bool use_voice = false;  // a denoise, leveler, de-esser or voice filter is on the clip
  bool denoise = false;

  // Clip-local frame of timeline sample x.
  double local(double x) const { return fps * x / rate - static_cast<double>(first); }
  double fades(double x) const {
    double g = 1.0;
    if (fade_in)
      g *= std::sin(std::clamp((x - fade_in->start) / (fade_in->end - fade_in->start), 0.0, 1.0) *
                    kHalfPi);
    if (fade_out)
      g *=
          std::cos(std::clamp((x - fade_out->start) / (fade_out->end - fade_out->start), 0.0, 1.0) *
                   kHalfPi);
    return g;
  }
  // The clip's own sound.
  double dry(double x) const {
    return effect::volume_at(clip->effects, local(x)) * gain * fades(x);
  }
  // An echo of the sound at x: only the effects ahead of the echo scale it.
  double tap(double x) const { return effect::volume_at(echo.before, local(x)) * gain * fades(x); }
  // The reverb's input, without the track gain.
  double reverb_in(double x) const { return effect::volume_at(clip->effects, local(x)) * fades(x); }
  // A wet level (an echo's or the reverb's mix), not below 0.
  double level(const dwelmor_shared::Property& mix, double x) const {
    return std::max(effect::sample(mix, local(x)), 0.0);
  }
  // The clip-local 4096-sample block of timeline sample x.
  std::int64_t reverb_block(std::uint64_t x) const {
    return detail::floor_div(static_cast<std::int64_t>(x) - static_cast<std::int64_t>(span.start),
                             kReverbBlock);
  }
};

// The plan of `entry` in `block`; none when the clip does not sound in it. Configures the clip's
// equaliser.
std::optional<ClipPlan> plan_clip(const Block& block, const Clip& clip,
                                  const timeline::MixEntry& entry, const AudioStore& store,
                                  std::map<std::uint64_t, EqState>& eq_states) {
  ClipPlan p;
  p.clip = &clip;
  p.rate = block.rate;
  p.fps = block.fps;
  const auto to_sample = [&](std::uint64_t frame) {
    return round_sat(p.rate * static_cast<double>(frame) / p.fps);
  };
  p.first = clip.timeline_start_frame;
  p.span.start = to_sample(p.first);
  p.span.end = to_sample(entry.fade_out ? entry.fade_out->end : timeline::clip_end(clip));
  p.span.audible = to_sample(entry.fade_in ? entry.fade_in->start : p.first);
  const std::uint64_t tail = audio_tail_frames(clip.effects, p.fps);
  const std::uint64_t t_len = tail == 0 ? 0 : to_sample(tail);
  p.lo = std::max(block.start, p.span.audible);
  p.hi = std::min(sat_add(p.span.end, t_len), block.end);
  if (p.lo >= p.hi) return std::nullopt;

  p.echo = plan_echo(clip.effects, p.rate, p.fps);
  const auto fade = [&](const timeline::FrameSpan& w) {
    return Fade{static_cast<double>(to_sample(w.start)), static_cast<double>(to_sample(w.end))};
  };
  if (entry.fade_in) p.fade_in = fade(*entry.fade_in);
  if (entry.fade_out) p.fade_out = fade(*entry.fade_out);
  const double theta = (entry.pan + 1.0) * std::numbers::pi / 4.0;
  p.pan_l = std::cos(theta) * std::numbers::sqrt2;
  p.pan_r = std::sin(theta) * std::numbers::sqrt2;
  p.gain = entry.gain * block.master_gain;
  p.map = SrcMap::build(clip, p.fps, block.rate, store.rate);

  if (const auto [fx, pos] = first_of<dwelmor_shared::EqEffect>(clip.effects); fx != nullptr) {
    EqState& state = eq_states[entry.audio_clip];
    state.configure(fx->low_db, fx->mid_db, fx->high_db, p.rate);
    if (state.any_active()) p.eq = &state;
  }

  const auto* denoise = first_of<dwelmor_shared::DenoiseEffect>(clip.effects).first;
  const auto* leveler = first_of<dwelmor_shared::LevelerEffect>(clip.effects).first;
  const auto* deesser = first_of<dwelmor_shared::DeesserEffect>(clip.effects).first;
  const auto* filter = first_of<dwelmor_shared::VoiceFilterEffect>(clip.effects).first;
  p.denoise = denoise != nullptr;
  p.use_voice = denoise != nullptr || leveler != nullptr || deesser != nullptr || filter != nullptr;
  p.voice = {
      .denoise = denoise ? &denoise->amount : nullptr,
      .leveler = leveler ? &leveler->amount : nullptr,
      .deesser = deesser ? &deesser->amount : nullptr,
      .filter_mode = filter ? std::optional(static_cast<std::uint8_t>(filter->mode)) : std::nullopt,
      .filter_amount = filter ? &filter->amount : nullptr,
      .time_scale = p.fps / p.rate,
      .rate = block.rate};
  p.reverb = first_of<dwelmor_shared::ReverbEffect>(clip.effects).first;
  if (p.reverb != nullptr) {
    // Input blocks from the audible start to the last sample before the end.
    p.room = {.size = p.reverb->size,
              .room = static_cast<std::uint8_t>(p.reverb->room),
              .rate = block.rate,
              .first = p.reverb_block(p.span.audible),
              .last = p.span.end > 0 ? p.reverb_block(p.span.end - 1) : -1};
  }
  return p;
}

// The clip's sound after its voice chain, at integer and fractional timeline samples.
class ClipSource {
 public:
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
    if (voice_ == nullptr) return reader_.read(static_cast<double>(t));
    return local(static_cast<std::int64_t>(t) - static_cast<std::int64_t>(start_));
  }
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

// Fills one 4096-sample block of the reverb's input: the clip's sound with its volume and fades,
// ramped in steps of 256 samples.
void fill_reverb_input(const ClipPlan& plan, const ClipSource& source, std::int64_t b,
                       std::span<float> frames) {
  for (std::int64_t step = 0; step < kReverbBlock / kReverbStep; ++step) {
    const std::int64_t q = kReverbBlock * b + kReverbStep * step;
    const double x0 = static_cast<double>(plan.span.start) + static_cast<double>(q);
    const Ramp g{plan.reverb_in(x0), plan.reverb_in(x0 + kReverbStep)};
    for (std::int64_t i = 0; i < kReverbStep; ++i) {
      const Stereo v = source.local(q + i);
      const double w = g.at(static_cast<double>(i) / kReverbStep);
      const auto f = static_cast<std::size_t>(2 * (kReverbStep * step + i));
      frames[f] = static_cast<float>(v.l * w);
      frames[f + 1] = static_cast<float>(v.r * w);
    }
  }
}

// Adds the planned clip's samples lo .. hi - 1 to the block.
void mix_samples(const Block& block, const ClipPlan& plan, const ClipSource& source,
                 voice::ClipDsp* dsp) {
  struct Tap {
    std::size_t k = 0;
    Ramp h;
  };
  std::vector<Tap> taps;
  taps.reserve(plan.echo.taps);
  const double a_d = static_cast<double>(plan.span.audible);
  const double e_d = static_cast<double>(plan.span.end);
  const std::uint64_t s = plan.span.start;
  const std::uint64_t e = plan.span.end;
  const voice::ReverbInput reverb_input = [&](std::int64_t b, std::span<float> frames) {
    fill_reverb_input(plan, source, b, frames);
  };

  for (std::uint64_t t0 = plan.lo; t0 < plan.hi;) {
    const std::uint64_t t1 = std::min(t0 + kGainStep, plan.hi);
    const double x0 = static_cast<double>(t0);
    const double x1 = static_cast<double>(t1);
    const Ramp dry{plan.dry(x0), plan.dry(x1)};
    const Ramp wet = plan.reverb
                         ? Ramp{plan.level(plan.reverb->mix, x0), plan.level(plan.reverb->mix, x1)}
                         : Ramp{};
    const auto* echo = plan.echo.effect;
    const Ramp echo_wet =
        echo ? Ramp{plan.level(echo->mix, x0), plan.level(echo->mix, x1)} : Ramp{};
    taps.clear();
    if (echo_wet.peak() > 0.0) {
      for (std::size_t k = 1; k <= plan.echo.taps; ++k) {
        const double lag = static_cast<double>(k) * plan.echo.delay;
        if (!(x1 - lag > a_d && x0 - lag < e_d)) continue;
        const Ramp h{plan.tap(x0 - lag), plan.tap(x1 - lag)};
        if (h.peak() > 0.0) taps.push_back({k, h});
      }
    }
    const double width = x1 - x0;
    for (std::uint64_t t = t0; t < t1; ++t) {
      const double x = static_cast<double>(t);
      const double u = (x - x0) / width;
      double l = 0.0;
      double r = 0.0;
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
          const double xk = x - static_cast<double>(tap.k) * plan.echo.delay;
          if (!(xk >= a_d && xk < e_d)) continue;
          const double h = tap.h.at(u);
          if (!(h > 0.0)) continue;
          const Stereo v = source.at(xk);
          sum_l += h * plan.echo.weight[tap.k] * v.l;
          sum_r += h * plan.echo.weight[tap.k] * v.r;
        }
        l += w * sum_l;
        r += w * sum_r;
      }
      if (plan.reverb != nullptr) {
        if (const double w = wet.at(u); w > 0.0) {
          const Stereo v = voice::reverb_output(
              dsp->reverb, static_cast<std::int64_t>(t) - static_cast<std::int64_t>(s), plan.room,
              reverb_input);
          l += plan.gain * w * v.l;
          r += plan.gain * w * v.r;
        }
      }
      if (plan.eq != nullptr) plan.eq->process(l, r);
      const std::size_t i = 2 * (t - block.start);
      block.out[i] += static_cast<float>(l * plan.pan_l);
      block.out[i + 1] += static_cast<float>(r * plan.pan_r);
    }
    t0 = t1;
  }
}

void mix_entry(const Block& block, const timeline::Timeline& tl, const timeline::MixEntry& entry,
               const AudioStore& store, std::map<std::uint64_t, EqState>& eq_states,
               stretch::CacheRef stretch, std::map<std::string, voice::ClipDsp>& clip_dsp) {
  const Clip& clip = tl.tracks[entry.track].clips[entry.clip];
  const std::optional<ClipPlan> plan = plan_clip(block, clip, entry, store, eq_states);
  if (!plan) return;

  const stretch::Request want{.clip = clip,
                              .index = entry.audio_clip,
                              .map = plan->map,
                              .store = store,
                              .start = plan->span.start,
                              .hi = plan->hi,
                              .rate = block.rate,
                              .fps = block.fps};
  const std::optional<StretchedView> stretched = stretch::stretched_copy(want, stretch);
  const ClipReader reader(store, plan->map, plan->span, stretched);

  voice::ClipDsp* dsp = nullptr;
  if (plan->use_voice || plan->reverb != nullptr) {
    const voice::ClipContext ctx{clip, entry, store, block.rate, stretched, plan->map, plan->span};
    // The noise profile is estimated from frames of the unprocessed clip starting anywhere.
    const auto analyse = [&](std::int64_t from) {
      return voice::analyse_frame(0, block.rate,
                                  [&](std::int64_t i) { return reader.local(from + i); });
    };
    dsp = &voice::update_clip_dsp(clip_dsp, ctx, plan->denoise, analyse);
  }
  const ClipSource source(reader, plan->use_voice ? dsp : nullptr, plan->voice, plan->span.start);
  mix_samples(block, *plan, source, dsp);
}

}  // namespace

void mix_into(std::span<float> out, const timeline::Timeline& timeline,
              const std::vector<std::optional<AudioStore>>& stores, std::uint32_t rate,
              std::uint64_t start, std::map<std::uint64_t, EqState>& eq_states, double master_gain,
              stretch::CacheRef stretch, std::map<std::string, voice::ClipDsp>& clip_dsp) {
  if (rate == 0) return;
  const std::uint64_t n = out.size() / 2;
  const Block block{out.first(2 * n), start, start + n, rate, timeline.fps, master_gain};
  const double r = rate;
  const double fps = timeline.fps;

  // Frames that can touch the block, widened by one on each side for rounding.
  std::uint64_t f0 = detail::to_u64_sat(std::floor(fps * static_cast<double>(start) / r));
  f0 = f0 > 0 ? f0 - 1 : 0;
  const std::uint64_t f1 = sat_add(detail::ceil_sat(fps * static_cast<double>(block.end) / r), 1);

  const auto& order = timeline.mix_order;
  const auto c = static_cast<std::size_t>(
      std::partition_point(order.begin(), order.end(),
                           [&](std::size_t j) { return timeline.mix[j].start < f1; }) -
      order.begin());
  std::vector<std::size_t> picked;
  for (std::size_t pos = c; pos-- > 0;) {
    if (timeline.mix_reach[pos] <= f0) break;
    const timeline::MixEntry& entry = timeline.mix[order[pos]];
    if (entry.end > f0 && entry.start < f1) picked.push_back(order[pos]);
  }

  for (const std::size_t j : picked) {
    const timeline::MixEntry& entry = timeline.mix[j];
    if (entry.audio_clip >= stores.size()) continue;
    const auto& store = stores[entry.audio_clip];
    if (!store || store->pcm().empty()) continue;
    mix_entry(block, timeline, entry, *store, eq_states, stretch, clip_dsp);
  }
  voice::age_clip_dsp(clip_dsp);
}

}  // namespace dwelmor_engine::audio
