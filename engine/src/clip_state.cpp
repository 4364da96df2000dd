// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "dwelmor_engine/voice.hpp"

namespace dwelmor_engine::voice {

namespace {

constexpr std::int64_t kFrameLen = 2048;
constexpr std::int64_t kHop = 512;
constexpr std::int64_t kMaxNoiseFrames = 64;
constexpr std::size_t kBins = 1025;
constexpr float kSilentDb = -110.0f;
constexpr std::uint32_t kIdleFlush = 11;     // 12 calls in a row without the clip
constexpr std::uint32_t kIdleRelease = 239;  // 240 calls

// Reads n bytes, with n at most 8, least significant first. n = 0 gives 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// Little-endian, fixed-width encoding of the hash inputs.
class Bytes {
 public:
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void flag(bool v) { bytes_.push_back(v ? 1 : 0); }
  // The length prefix keeps neighbouring fields apart: "ab" followed by "c" encodes differently
  // from "a" followed by "bc".
  void text(const std::string& s) {
    u64(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  // The presence flag separates an absent span from a present span of {0, 0}.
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

// SipHash-c-d structure. Each whole 8-byte word takes c rounds. The final word carries the 0 to 7
// leftover bytes plus the input length mod 256 in its top byte, so inputs that differ only by
// trailing zero bytes hash differently. d finalisation rounds follow.
std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1,
                      int c, int d) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  const auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      v0 += v1;
      v1 = std::rotl(v1, 13);
      v1 ^= v0;
      v0 = std::rotl(v0, 32);
      v2 += v3;
      v3 = std::rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = std::rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = std::rotl(v1, 17);
      v1 ^= v2;
      v2 = std::rotl(v2, 32);
    }
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(bytes.data() + i, 8);
    v3 ^= m;
    rounds(c);
    v0 ^= m;
  }
  // Example: 13 bytes gives whole = 8, and the last word holds bytes 8 to 12 with 13 in its top
  // byte.
  const std::uint64_t last = (std::uint64_t{bytes.size() & 0xff} << 56) |
                             load_le(bytes.data() + whole, bytes.size() - whole);
  v3 ^= last;
  rounds(c);
  v0 ^= last;
  v2 ^= 0xff;
  rounds(d);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Any change in the serialized clip, the fades, the store's rate and channel count, the context
// rate or the stretched buffer's size changes this hash, and update_clip_dsp then resets all the
// clip's DSP state.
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

std::optional<std::vector<float>> noise_profile(std::vector<Analysis> frames) {
  // The negated test also removes frames whose loudness is NaN.
  std::erase_if(frames, [](const Analysis& a) { return !(a.loudness >= kSilentDb); });
  if (frames.empty()) return std::nullopt;
  std::ranges::stable_sort(frames, {}, &Analysis::loudness);
  // Averages the quietest sixth of the frames, but at least 3 and never more than exist. Example:
  // 30 frames give 5; 12 give 3; 2 give 2. The stable sort keeps ties in arrival order.
  const std::size_t m = std::min(frames.size(), std::max<std::size_t>(3, frames.size() / 6));
  std::vector<double> sum(kBins, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const auto& power = frames[i].power;
    // Bins missing from a short power vector add nothing, which pulls that bin's average towards
    // zero.
    for (std::size_t b = 0; b < std::min(power.size(), kBins); ++b) sum[b] += power[b];
  }
  std::vector<float> profile(kBins);
  for (std::size_t b = 0; b < kBins; ++b)
    profile[b] = static_cast<float>(sum[b] / static_cast<double>(m));
  return profile;
}

namespace {

// Eighths of the clip's source span that the store already holds.
std::uint32_t pushed_eighths(const ClipContext& ctx) {
  // The share of the source span the store already holds, quantised to 0..8. An empty span counts
  // as fully held. Example: span 100..300 with 200 whole frames gives 0.5, so 4 eighths.
  const double lo = std::min(ctx.map.src_start, ctx.map.src_end);
  const double hi = std::max(ctx.map.src_start, ctx.map.src_end);
  if (hi <= lo) return 8;
  const double share =
      std::clamp((static_cast<double>(ctx.store.whole_frames()) - lo) / (hi - lo), 0.0, 1.0);
  return static_cast<std::uint32_t>(std::floor(8.0 * share));
}

// Spreads up to 64 analysis windows from the audible start to the last offset where a 2048-sample
// window still fits. Example: start 0, audible 0, end 10000 gives span 7952; 7952 / 512 = 15, so n
// = 16 windows at j * 7952 / 16.
std::optional<std::vector<float>> estimate_profile(const ClipContext& ctx,
                                                   const NoiseAnalyser& analyse) {
  const auto s = static_cast<std::int64_t>(ctx.span.start);
  const std::int64_t r0 = static_cast<std::int64_t>(ctx.span.audible) - s;
  const std::int64_t span = (static_cast<std::int64_t>(ctx.span.end) - s) - r0 - kFrameLen;
  if (span < 1 || !analyse) return std::nullopt;
  const std::int64_t n = std::min(span / kHop, kMaxNoiseFrames - 1) + 1;
  std::vector<Analysis> frames;
  frames.reserve(static_cast<std::size_t>(n));
  // Multiplying before dividing spreads the offsets evenly. The last offset, (n - 1) * span / n,
  // stays below span.
  for (std::int64_t j = 0; j < n; ++j) frames.push_back(analyse(r0 + j * span / n));
  return noise_profile(std::move(frames));
}

}  // namespace

ClipDsp& update_clip_dsp(std::map<std::string, ClipDsp>& states, const ClipContext& ctx,
                         bool denoise, const NoiseAnalyser& analyse) {
  const std::uint64_t hash = state_hash(ctx);
  // Changes as more audio arrives, unlike the hash. It only clears the caches and keeps the noise
  // profile.
  const std::uint64_t fingerprint =
      (ctx.stretched ? ctx.stretched->readable : 0) + 31 * std::uint64_t{ctx.store.pcm().size()};
  ClipDsp& dsp = states[ctx.clip.id];
  dsp.touched = true;
  // A new hash also forgets the noise profile and its key, so denoising re-estimates it below.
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
    // The key includes the eighths, so the profile is re-estimated each time the held share of the
    // source crosses an eighth.
    const ProfileKey key{.present = true, .state_hash = hash, .eighths = pushed_eighths(ctx)};
    if (dsp.spectral.profile_key != key) {
      dsp.spectral.profile_key = key;
      dsp.spectral.noise_profile = estimate_profile(ctx, analyse);
      // Output made with the old profile must not be reused.
      dsp.spectral.clear_output();
    }
  }
  return dsp;
}

// Run after the frame's update_clip_dsp calls: touched states reset their idle count. Untouched
// states count up, saturating. The 12th untouched call in a row (before == 11) clears the caches,
// and the 240th also releases the reverb room. States are never removed from the map.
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
