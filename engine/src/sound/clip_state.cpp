// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/sound/clip_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dwelmor_engine/sound/siphash.hpp"

namespace dwelmor_engine::voice {

namespace {

// The most analysis frames one noise-profile estimate takes.
constexpr std::int64_t kMaxNoiseFrames = 64;
constexpr std::uint32_t kIdleFlush = 11;     // 12 calls in a row without the clip
constexpr std::uint32_t kIdleRelease = 239;  // 240 calls

// Little-endian, fixed-width encoding of the hash inputs.
class Bytes {
 public:
  // Eight bytes, low byte first.
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void flag(bool v) { bytes_.push_back(v ? 1 : 0); }
  // A length prefix keeps adjacent strings apart: "ab" then "c" hashes differently from "a" then
  // "bc".
  void text(const std::string& s) {
    u64(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  // A presence flag and both ends, written as zeros when absent, so every span takes the same
  // width.
  void span(const std::optional<timeline::FrameSpan>& w) {
    flag(w.has_value());
    u64(w ? w->start : 0);
    u64(w ? w->end : 0);
  }
  std::span<const std::uint8_t> view() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

// Covers the clip's settings, fades, store format, output rate and stretched length. The count of
// pushed samples is left out, so a growing store keeps the same hash.
std::uint64_t state_hash(const ClipContext& ctx) {
  Bytes b;
  b.text(ctx.clip.serialize());
  b.span(ctx.entry.fade_in);
  b.span(ctx.entry.fade_out);
  b.u64(ctx.store.rate);
  b.u64(ctx.store.channels);
  b.u64(ctx.rate);
  b.flag(ctx.stretched.has_value());
  b.u64(ctx.stretched ? ctx.stretched->samples.size() / 2 : 0);
  return siphash13(b.view());
}

namespace {

// Eighths of the clip's source span that the store already holds.
std::uint32_t pushed_eighths(const ClipContext& ctx) {
  // The share of the source span below the store's whole frames, in eighths. For a span of 0 to
  // 1000 with 300 frames held, the share is 0.3, which gives 2. An empty span counts as fully
  // held.
  const double lo = std::min(ctx.map.src_start, ctx.map.src_end);
  const double hi = std::max(ctx.map.src_start, ctx.map.src_end);
  if (hi <= lo) return 8;
  const double share =
      std::clamp((static_cast<double>(ctx.store.whole_frames()) - lo) / (hi - lo), 0.0, 1.0);
  return static_cast<std::uint32_t>(std::floor(8.0 * share));
}

// Samples analysis frames evenly across the audible part, counted from the span start, at most 64
// of them. When the audible part minus one frame length is 10 hops, 11 frames are taken. There is
// no profile when the audible part is shorter than a frame or the analyser is empty.
std::optional<std::vector<float>> estimate_profile(const ClipContext& ctx,
                                                   const NoiseAnalyser& analyse) {
  const auto s = static_cast<std::int64_t>(ctx.span.start);
  const std::int64_t r0 = static_cast<std::int64_t>(ctx.span.audible) - s;
  const std::int64_t span = (static_cast<std::int64_t>(ctx.span.end) - s) - r0 - kFrameLength;
  if (span < 1 || !analyse) return std::nullopt;
  const std::int64_t n = std::min(span / kFrameHop, kMaxNoiseFrames - 1) + 1;
  std::vector<Analysis> frames;
  frames.reserve(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) frames.push_back(analyse(r0 + j * span / n));
  return noise_profile(std::move(frames));
}

}  // namespace

// A changed hash resets the caches and the noise profile. A changed fingerprint, after more audio
// is pushed or becomes readable, clears only the caches. With denoise on, the profile is
// re-estimated when the hash or the pushed eighths change, so at most 9 times per hash.
ClipDsp& update_clip_dsp(std::map<std::string, ClipDsp>& states, const ClipContext& ctx,
                         bool denoise, const NoiseAnalyser& analyse) {
  const std::uint64_t hash = state_hash(ctx);
  const std::uint64_t fingerprint =
      (ctx.stretched ? ctx.stretched->readable : 0) + 31 * std::uint64_t{ctx.store.pcm().size()};
  // A clip id seen for the first time gets a default state here.
  ClipDsp& dsp = states[ctx.clip.id];
  dsp.touched = true;
  if (dsp.state_hash != hash) {
    dsp.state_hash = hash;
    dsp.fingerprint = fingerprint;
    dsp.spectral.clear_caches();
    dsp.spectral.noise_profile.reset();
    dsp.spectral.profile_key = {};
    dsp.reverb.clear_caches();
  } else if (dsp.fingerprint != fingerprint) {
    dsp.fingerprint = fingerprint;
    dsp.spectral.clear_caches();
    dsp.reverb.clear_caches();
  }
  if (denoise) {
    const ProfileKey key{.present = true, .state_hash = hash, .eighths = pushed_eighths(ctx)};
    if (dsp.spectral.profile_key != key) {
      dsp.spectral.profile_key = key;
      dsp.spectral.noise_profile = estimate_profile(ctx, analyse);
      dsp.spectral.clear_output();
    }
  }
  return dsp;
}

// A touched state goes back to idle 0. An untouched one counts up, stopping at the largest u32.
// Its caches are flushed on the 12th untouched call, and its room is released on the 240th.
// Nothing more happens until the clip is used again.
void age_clip_dsp(std::map<std::string, ClipDsp>& states) {
  for (auto& [id, dsp] : states) {
    if (dsp.touched) {
      dsp.touched = false;
      dsp.idle = 0;
      continue;
    }
    const std::uint32_t before = dsp.idle;
    if (before != std::numeric_limits<std::uint32_t>::max()) ++dsp.idle;
    if (before == kIdleFlush) {
      dsp.spectral.clear_caches();
      dsp.reverb.clear_caches();
    } else if (before == kIdleRelease) {
      dsp.reverb.clear_caches();
      dsp.reverb.release_room();
    }
  }
}

}  // namespace dwelmor_engine::voice
