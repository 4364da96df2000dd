// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Reverb: synthetic room impulse responses and uniformly partitioned overlap-save convolution in
// blocks of 4096 samples. Left and right share one complex transform throughout.
#include "dwelmor_engine/sound/reverb.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <tuple>

#include "dwelmor_engine/sound/evict.hpp"
#include "saturating.hpp"

namespace dwelmor_engine::voice {

namespace {

using detail::floor_div;

// Each transform covers two blocks (8192 points). kHalf = 8192 / 2 + 1 is the number of
// non-negative frequency bins of a real signal.
constexpr std::int64_t kBlock = 4096;
constexpr std::size_t kSize = 8192;
constexpr std::size_t kHalf = 4097;
// The number of finished output blocks one Reverb state keeps before `evict` trims them.
constexpr std::size_t kOutputKeep = 16;
// When the cache reaches this many rooms it is emptied whole. Callers holding a shared_ptr keep
// their parts alive.
constexpr std::size_t kRoomCacheLimit = 13;

// xorshift32 noise in -1..1.
class Noise {
 public:
  explicit Noise(std::uint32_t state) : u_(state) {}
  float next() {
    // xorshift32 with a zero state stays zero forever, so both seeds below force the state's low
    // bit to 1.
    u_ ^= u_ << 13;
    u_ ^= u_ >> 17;
    u_ ^= u_ << 5;
    return static_cast<float>(static_cast<double>(u_) / 4294967295.0 * 2.0 - 1.0);
  }

 private:
  std::uint32_t u_;
};

// The two half spectra of a transform that carried left in the real and right in the imaginary
// part.
void split(std::span<const C32> z, std::vector<C32>& left, std::vector<C32>& right) {
  left.resize(kHalf);
  right.resize(kHalf);
  // Fills kHalf bins per channel from the one combined spectrum.
  for (std::size_t k = 0; k < kHalf; ++k) std::tie(left[k], right[k]) = split_bin(z, k);
}

using RoomKey = std::tuple<double, std::uint8_t, std::uint32_t>;

// Rooms keyed by size, room and rate. `lock` guards only `rooms`.
struct RoomCache {
  std::mutex lock;
  std::map<RoomKey, std::shared_ptr<const RoomParts>> rooms;
};

// The process-wide room cache, shared by every engine of the process.
RoomCache& ROOMS() {
  // A function-local static is constructed once, even when first reached from several threads.
  static RoomCache cache;
  return cache;
}

C32 mul(C32 a, C32 b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// Spectrum of overlap-save input `a`: 8192 frames made of block a - 1 followed by block a. Blocks
// outside first..last stay zero and `input` is never asked for them. Results are cached by `a` and
// stamped for eviction.
const Reverb::Input& input_spectra(Reverb& state, std::int64_t a, const ReverbSetup& setup,
                                   const ReverbInput& input, std::size_t partitions) {
  if (auto it = state.inputs.find(a); it != state.inputs.end()) {
    it->second.stamp = state.stamp;
    return it->second;
  }
  std::vector<float> frames(2 * kSize, 0.0f);
  const std::span<float> all(frames);
  if (a - 1 >= setup.first) input(a - 1, all.first(2 * kBlock));
  if (a <= setup.last) input(a, all.last(2 * kBlock));
  std::vector<C32> z(kSize);
  // Left goes in the real part and right in the imaginary part, so one forward transform serves
  // both channels.
  for (std::size_t i = 0; i < kSize; ++i) z[i] = {frames[2 * i], frames[2 * i + 1]};
  fft_block::F().run(z, false);
  Reverb::Input entry;
  split(z, entry.left, entry.right);
  entry.stamp = state.stamp;
  const auto it = state.inputs.emplace(a, std::move(entry)).first;
  // Keeps partitions + 4 input spectra, enough for one output block's partitions plus a few
  // neighbours.
  if (state.inputs.size() > partitions + 4) evict(state.inputs, partitions + 4);
  return it->second;
}

// Output block b is the sum over partitions p of input spectrum b - p times impulse partition p.
// After the inverse transform only the second half is kept, because overlap-save's first half
// holds circular wrap-around.
std::vector<float> output_block(Reverb& state, std::int64_t b, const ReverbSetup& setup,
                                const ReverbInput& input) {
  std::vector<float> out(2 * kBlock, 0.0f);
  // A state without parts uses an empty room, so no partition is visited and the block is silent.
  static const RoomParts kSilentRoom;
  const auto& partitions = (state.parts ? *state.parts : kSilentRoom).partitions;
  std::vector<C32> yl(kHalf);
  std::vector<C32> yr(kHalf);
  bool contributed = false;
  for (std::size_t p = 0; p < partitions.size(); ++p) {
    ++state.stamp;
    const std::int64_t a = b - static_cast<std::int64_t>(p);
    // Skips partitions whose input spectrum would be all zeros, meaning neither block a - 1 nor
    // block a lies within first..last.
    if (!(a >= setup.first && a - 1 <= setup.last)) continue;
    const Reverb::Input& x = input_spectra(state, a, setup, input, partitions.size());
    const auto& [hl, hr] = partitions[p];
    for (std::size_t k = 0; k < kHalf; ++k) {
      const C32 l = mul(x.left[k], hl[k]);
      const C32 r = mul(x.right[k], hr[k]);
      yl[k].re += l.re;
      yl[k].im += l.im;
      yr[k].re += r.re;
      yr[k].im += r.im;
    }
    contributed = true;
  }
  if (!contributed) return out;
  std::vector<C32> z(kSize);
  // Rebuilds one complex spectrum Z = YL + i·YR. Bins k and 8192 - k hold conj(YL)+i·conj(YR)
  // mirrors, so the inverse returns left in the real part and right in the imaginary part.
  for (std::size_t k = 0; k < kHalf; ++k) z[k] = {yl[k].re - yr[k].im, yl[k].im + yr[k].re};
  // Bins 0 and 4096 are their own mirrors and are written only above.
  for (std::size_t k = 1; k < kHalf - 1; ++k)
    z[kSize - k] = {yl[k].re + yr[k].im, yr[k].re - yl[k].im};
  fft_block::F().run(z, true);
  for (std::size_t j = 0; j < static_cast<std::size_t>(kBlock); ++j) {
    // Samples 4096..8191 are the valid overlap-save output. They are scaled by 1/8192 here.
    out[2 * j] = z[kBlock + j].re / static_cast<float>(kSize);
    out[2 * j + 1] = z[kBlock + j].im / static_cast<float>(kSize);
  }
  return out;
}

}  // namespace

RoomShape room_shape(std::uint8_t room, double size) {
  static constexpr std::array<RoomShape, 6> kRooms = {{
      {0.004, 0.5, 0.55, 8, 0.025, 0.006},   // room
      {0.002, 1.1, 0.85, 12, 0.015, 0.003},  // bathroom
      {0.018, 2.2, 0.5, 10, 0.06, 0.02},     // hall
      {0.03, 4.0, 0.4, 10, 0.09, 0.04},      // church
      {0.07, 3.0, 0.35, 6, 0.15, 0.05},      // stadium
      {0.0, 1.7, 0.75, 0, 0.0, 0.002},       // plate
  }};
  const double s = std::clamp(size, 0.5, 2.0);  // NaN stays NaN, as the maths downstream expects
  // An out-of-range room index falls back to the last table entry.
  RoomShape shape = kRooms[std::min<std::size_t>(room, kRooms.size() - 1)];
  // Size scales the pre-delay, decay and reflection spread together, so larger rooms are longer in
  // every respect.
  shape.pre_delay *= s;
  shape.decay *= s;
  shape.spread *= s;
  return shape;
}

std::vector<float> impulse_response(std::uint8_t room, std::uint32_t rate, std::uint32_t seed,
                                    double size) {
  const RoomShape shape = room_shape(room, size);
  const double r = rate;
  // Length is pre-delay plus decay, capped at 5 s and at least one sample. For example, 2.218 s at
  // 48000 Hz gives 106464 samples.
  const double len = std::ceil(std::fmin(shape.pre_delay + shape.decay, 5.0) * r);
  const std::size_t n = len >= 1.0 ? static_cast<std::size_t>(len) : 1;
  std::vector<float> buffer(n, 0.0f);

  // `lp` is a one-pole low-pass at 2500 Hz that splits the noise into a low band and a high band
  // (v - low). `dc` is the pole of a 120 Hz high-pass applied at the end.
  const double lp = std::exp(-2.0 * std::numbers::pi * 2500.0 / r);
  const double dc = std::exp(-2.0 * std::numbers::pi * 120.0 / r);
  // Per-sample decay rates that bring the low band down 60 dB over `decay` seconds and the high
  // band over decay × hf_ratio seconds.
  const double kl = -6.907755 / (shape.decay * r);  // ln 0.001: 60 dB
  const double kh = -6.907755 / (shape.decay * shape.hf_ratio * r);
  // The tail rises as 1 - exp(-k/ta). A zero attack still gets a one-sample ramp.
  const double ta = std::fmax(shape.attack * r, 1.0);
  const auto onset = static_cast<std::size_t>(std::floor(shape.pre_delay * r));

  Noise noise(((seed * 0x85EBCA6BU) & ~1U) ^ 0x9E3779B9U);
  float low = 0.0f;
  float prev = 0.0f;
  float y = 0.0f;
  // Samples before `onset` stay zero, which gives the pre-delay.
  for (std::size_t i = onset; i < n; ++i) {
    const double k = static_cast<double>(i - onset);
    const float v = noise.next();
    low = static_cast<float>(low * lp + (1.0 - lp) * v);
    const float high = v - low;
    const auto x = static_cast<float>((low * std::exp(kl * k) + high * std::exp(kh * k)) *
                                      (1.0 - std::exp(-k / ta)));
    // High-pass difference equation: y = dc·(y_prev + x - x_prev).
    y = static_cast<float>((y + x - prev) * dc);
    buffer[i] = y;
    prev = x;
  }

  // Early reflections: `count` spikes of alternating sign spread over `spread` seconds. Each is 14
  // times the RMS of the tail's first 50 ms, fading linearly to 0.3 of that at the far end.
  if (const std::uint64_t count = shape.reflections; count > 0) {
    const auto w = static_cast<std::size_t>(std::floor(0.05 * r));  // 50 ms
    float e = 0.0f;
    for (std::size_t i = onset; onset < n && i < onset + std::min(n - onset, w); ++i)
      e += buffer[i] * buffer[i];
    const double level =
        std::fmax(std::sqrt(e / static_cast<double>(std::max<std::size_t>(w, 1))), 0.000001) * 14.0;
    Noise place(((seed * 0x27D4EB2FU) & 0x7FFFFFFEU) ^ 0x12345677U);
    for (std::uint64_t j = 0; j < count; ++j) {
      const float v = place.next();
      // Position in 0..1 for reflection j, jittered by up to ±0.4 slot. For example, j = 0 of 8
      // with v = 0 gives p = 0.0625.
      const float p = (static_cast<float>(j) + 0.5f + 0.4f * v) / static_cast<float>(count);
      const auto index = onset + static_cast<std::size_t>(std::floor(shape.spread * p * r));
      if (index >= n) continue;
      const double tap = level * (1.0 - 0.7 * p);
      buffer[index] += static_cast<float>(j % 2 == 0 ? tap : -tap);
    }
  }

  // The last 20 ms are faded linearly, and the final sample is multiplied by 0.
  const std::size_t fade = std::min(n, static_cast<std::size_t>(std::floor(0.02 * r)));  // 20 ms
  for (std::size_t j = 0; j < fade; ++j)
    buffer[n - 1 - j] *= static_cast<float>(static_cast<double>(j) / static_cast<double>(fade));

  double q = 0.0;
  for (const float v : buffer) q += static_cast<double>(v) * v;
  // Normalises to unit energy, so rooms and sizes differ in shape rather than in total level. A
  // silent buffer is left unscaled.
  if (q > 0.0) {
    const double scale = 1.0 / std::sqrt(q);
    for (float& v : buffer) v = static_cast<float>(v * scale);
  }
  return buffer;
}

// Left and right impulse responses use seeds 1 and 2. Each 4096-sample partition is zero-padded to
// 8192 and transformed together in one complex pass.
std::shared_ptr<const RoomParts> room_parts(double size, std::uint8_t room, std::uint32_t rate) {
  RoomCache& cache = ROOMS();
  const RoomKey key{size, room, rate};
  {
    const std::lock_guard guard(cache.lock);
    if (auto it = cache.rooms.find(key); it != cache.rooms.end()) return it->second;
  }
  // Built without the lock: two threads may build the same room, the later insertion wins and
  // both keep valid parts.
  const std::vector<float> left = impulse_response(room, rate, 1, size);
  const std::vector<float> right = impulse_response(room, rate, 2, size);
  const std::size_t n = left.size();
  auto parts = std::make_shared<RoomParts>();
  std::vector<C32> z(kSize);
  for (std::size_t start = 0; start < n; start += kBlock) {
    std::fill(z.begin(), z.end(), C32{});
    for (std::size_t j = 0; j < static_cast<std::size_t>(kBlock) && start + j < n; ++j)
      z[j] = {left[start + j], right[start + j]};
    fft_block::F().run(z, false);
    auto& [hl, hr] = parts->partitions.emplace_back();
    split(z, hl, hr);
  }
  const std::lock_guard guard(cache.lock);
  // A full cache is cleared whole rather than evicting one room.
  if (cache.rooms.size() >= kRoomCacheLimit) cache.rooms.clear();
  cache.rooms.insert_or_assign(key, parts);
  return parts;
}

// `c` is a clip-local sample index. The output is computed a whole block at a time and then read
// at offset o within it.
audio::Stereo reverb_output(Reverb& state, std::int64_t c, const ReverbSetup& setup,
                            const ReverbInput& input) {
  // Clamped the same way as in room_shape, so sizes 0.3 and 0.5 share one state and one cache key.
  const double s = std::clamp(setup.size, 0.5, 2.0);
  if (s != state.size || setup.room != state.room || setup.rate != state.rate || !state.parts) {
    state.size = s;
    state.room = setup.room;
    state.rate = setup.rate;
    // A different room invalidates every cached input spectrum and output block, so they are
    // dropped before the new parts arrive.
    state.clear_caches();
    state.parts = room_parts(s, setup.room, setup.rate);
  }
  // floor_div keeps negative indices in the right block. For example, c = -1 gives b = -1 and o =
  // 4095.
  const std::int64_t b = floor_div(c, kBlock);
  const auto o = static_cast<std::size_t>(c - kBlock * b);
  auto it = state.blocks.find(b);
  // Lookups within the current block skip re-stamping, so only a block change costs a map update.
  if (state.current_block != b || it == state.blocks.end()) {
    ++state.stamp;
    if (it != state.blocks.end()) {
      it->second.stamp = state.stamp;
    } else {
      std::vector<float> samples = output_block(state, b, setup, input);
      it = state.blocks.emplace(b, Reverb::Block{std::move(samples), state.stamp}).first;
      evict(state.blocks, kOutputKeep);  // keeps the newest entry
    }
    state.current_block = b;
  }
  return {it->second.samples[2 * o], it->second.samples[2 * o + 1]};
}

}  // namespace dwelmor_engine::voice
