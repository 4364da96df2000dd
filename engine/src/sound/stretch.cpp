// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/sound/stretch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "dwelmor_engine/timeline/timeline.hpp"
#include "saturating.hpp"

namespace dwelmor_engine::stretch {

namespace {

constexpr int kReach = 200;  // a grain moves at most this far from its asked-for position
constexpr int kOffsetStep = 4;
// The 256 points are compared 4 output samples apart, so each comparison spans 1024 samples of the
// overlap.
constexpr std::size_t kPoints = 256;
constexpr std::uint64_t kPointStep = 4;
constexpr double kFirstGrainFloor = 0.05;  // below this the window is too small to divide by

using Window = std::array<float, kGrain>;

// Hann window over the grain, zero at both ends.
const Window& window() {
  // Built once. Entries 0 and kGrain - 1 are exactly 0.
  static const Window w = [] {
    Window v{};
    for (std::size_t i = 0; i < kGrain; ++i) {
      v[i] = static_cast<float>(
          0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (kGrain - 1)));
    }
    return v;
  }();
  return w;
}

float mono(audio::Stereo v) { return (v.l + v.r) / 2.0f; }

// A decoded store's whole frames, ready for `read`.
struct Source {
  std::span<const float> samples;
  std::size_t channels = 1;
  std::uint64_t frames = 0;

  audio::Stereo at(double x) const { return read(samples, channels, frames, x); }
};

// Correlation of a candidate with the last grain's template, normalised only by the candidate's
// energy since the template is fixed during one search. The tiny term keeps silence from dividing
// by zero.
double score(const Wsola& w, const std::array<float, kPoints>& m) {
  double dot = 0.0;
  double energy = 0.0;
  for (std::size_t k = 0; k < kPoints; ++k) {
    dot += static_cast<double>(w.template_points[k]) * m[k];
    energy += static_cast<double>(m[k]) * m[k];
  }
  return dot / std::sqrt(0.000000001 + energy);
}

// The offset from p at which a grain read in direction d best continues the last grain. When the
// whole search range lies inside the source, the mono frames of that range are taken once and
// every candidate interpolates them; otherwise each point is read with clamping.
int best_offset(Wsola& w, const Source& src, double p, double d) {
  // Negative when reading backwards, so points run towards earlier frames.
  const double step = d * static_cast<double>(kPointStep);
  // Each point at the lowest offset, split into whole frame and fraction; a higher offset only
  // moves the whole frame, so the range and the indices below come from the same numbers.
  std::array<double, kPoints> whole{};
  std::array<float, kPoints> frac{};
  for (std::size_t k = 0; k < kPoints; ++k) {
    const double x = p - kReach + step * static_cast<double>(k);
    whole[k] = std::floor(x);
    frac[k] = static_cast<float>(x - whole[k]);
  }
  const auto [low, high] = std::minmax_element(whole.begin(), whole.end());
  // The highest point plus the largest shift (2 × kReach) plus the frame needed to interpolate it.
  const double top = *high + 2 * kReach + 1;  // the frame after the highest point
  const bool inside = *low >= 0.0 && top <= static_cast<double>(src.frames) - 1.0;

  if (inside) {
    const auto lo = static_cast<std::uint64_t>(*low);
    // Mixes channels 0 and 1. A mono source reads channel 0 twice.
    const std::size_t k2 = src.channels != 1 ? 1 : 0;
    w.mono.resize(static_cast<std::uint64_t>(top) - lo + 1);
    for (std::uint64_t i = 0; i < w.mono.size(); ++i) {
      const std::size_t at = src.channels * (lo + i);
      w.mono[i] = (src.samples[at] + src.samples[at + k2]) / 2.0f;
    }
    w.taps.resize(kPoints);
    for (std::size_t k = 0; k < kPoints; ++k)
      w.taps[k] = {static_cast<std::uint64_t>(whole[k]) - lo, frac[k]};
  }

  int best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  std::array<float, kPoints> m{};
  // 101 candidate offsets from -200 to 200.
  for (int delta = -kReach; delta <= kReach; delta += kOffsetStep) {
    if (inside) {
      // Integer offsets shift only the whole frame, so each point keeps the fraction computed
      // above.
      const auto shift = static_cast<std::uint64_t>(delta + kReach);
      for (std::size_t k = 0; k < kPoints; ++k) {
        const auto [i, f] = w.taps[k];
        const float a = w.mono[i + shift];
        m[k] = a + (w.mono[i + shift + 1] - a) * f;
      }
    } else {
      for (std::size_t k = 0; k < kPoints; ++k)
        m[k] = mono(src.at(p + delta + step * static_cast<double>(k)));
    }
    // Ties keep the smaller offset.
    if (const double s = score(w, m); s > best_score) {
      best_score = s;
      best = delta;
    }
  }
  return best;
}

}  // namespace

audio::Stereo read(std::span<const float> samples, std::size_t channels, std::uint64_t frames,
                   double x) {
  // An empty source reads as silence.
  if (frames == 0) return {};
  const double last = static_cast<double>(frames - 1);
  x = x > 0.0 ? std::min(x, last) : 0.0;  // NaN reads the first frame
  const double base = std::floor(x);
  const auto i0 = static_cast<std::uint64_t>(base);
  // The last frame interpolates with itself.
  const std::uint64_t i1 = std::min(i0 + 1, frames - 1);
  const double f = x - base;
  const std::size_t c = std::max<std::size_t>(channels, 1);
  const std::size_t k = c != 1 ? 1 : 0;
  const auto lerp = [&](std::size_t offset) {
    const double a = samples[c * i0 + offset];
    return static_cast<float>(a + (samples[c * i1 + offset] - a) * f);
  };
  return {lerp(0), lerp(k)};
}

// Still clips are never stretched, while a pitch change always is. With preserve_pitch off, speed
// is handled by resampling. Otherwise a ramp stretches when it has sections, and a plain speed
// only when it differs from 1 by more than 1e-6.
bool is_stretched(const dwelmor_shared::Clip& clip) {
  if (clip.still) return false;
  if (clip.pitch_ratio() != 1.0) return true;
  if (clip.preserve_pitch == false) return false;
  if (!clip.speed_ramp.empty()) return !clip.ramp_sections().empty();
  return std::isfinite(clip.speed) && clip.speed > 0.0 && std::fabs(clip.speed - 1.0) > 0.000001;
}

double grain_rate(const dwelmor_shared::Clip& clip, const audio::SrcMap& map) {
  // With preserve_pitch off only the pitch effect is kept apart from the speed.
  const double base =
      clip.preserve_pitch == false && map.sections.empty() ? map.speed * map.conform : 1.0;
  const double h = base * map.rate_ratio * clip.pitch_ratio();
  // Non-finite or non-positive rates fall back to 1.
  return std::isfinite(h) && h > 0.0 ? h : 1.0;
}

StretchEntry& CacheRef::put(std::uint64_t index, StretchEntry entry) {
  drop(index);
  // Saturating add, so the byte total cannot wrap.
  bytes = detail::sat_add(bytes, entry.bytes());
  return entries.insert_or_assign(index, std::move(entry)).first->second;
}

void CacheRef::drop(std::uint64_t index) {
  const auto it = entries.find(index);
  if (it == entries.end()) return;
  // The min keeps the total from going below zero.
  bytes -= std::min(bytes, it->second.bytes());
  entries.erase(it);
}

// Entries whose index maps to nothing are dropped. Of two mapped to the same index only the first
// met is kept, and the byte total is rebuilt from the kept entries.
void StretchCache::renumber(
    const std::function<std::optional<std::uint64_t>(std::uint64_t)>& new_index) {
  Entries moved;
  bytes_ = 0;
  for (auto& [index, entry] : entries_) {
    const auto to = new_index(index);
    if (!to || moved.contains(*to)) continue;
    bytes_ += entry.bytes();
    moved.emplace(*to, std::move(entry));
  }
  entries_ = std::move(moved);
}

std::optional<audio::StretchedView> stretched_copy(const Request& request, CacheRef cache) {
  const dwelmor_shared::Clip& clip = request.clip;
  if (!is_stretched(clip)) return std::nullopt;
  const std::uint64_t s = request.start;
  const std::uint64_t z =
      detail::round_sat(static_cast<double>(request.rate) *
                        static_cast<double>(timeline::clip_end(clip)) / request.fps);
  // n is the clip's length in engine samples from its start s to its end z. `needed` counts the
  // samples up to the block's end.
  const std::uint64_t n = z > s ? z - s : 0;
  const std::uint64_t needed = request.hi > s ? request.hi - s : 0;
  const double h = grain_rate(clip, request.map);

  StretchKey key{
      .sections = clip.ramp_sections(),
      .speed = clip.speed,
      .rate = clip.rate && std::isfinite(*clip.rate) && *clip.rate > 0.0 ? *clip.rate : 1.0,
      .conform = request.map.conform,
      .src_in_frac = clip.src_in_frac,
      .pitch = clip.pitch_ratio(),
      .src_in_frame = clip.src_in_frame,
      .src_out_frame = clip.src_out_frame,
      .store_rate = request.store.rate,
      .engine_rate = request.rate,
      .channels = request.store.channels,
      .reverse = clip.reverse,
      .frames = n,
      .grain_rate = h,
  };

  auto it = cache.entries.find(request.index);
  // A cached entry built from different inputs is discarded and rebuilt.
  if (it != cache.entries.end() && !(it->second.key == key)) {
    cache.drop(request.index);
    it = cache.entries.end();
  }
  StretchEntry* entry = it != cache.entries.end() ? &it->second : nullptr;
  if (entry == nullptr) {
    // Over budget the clip is read from its store; nothing is evicted to make room.
    if (s >= z || !cache.fits(n)) return std::nullopt;
    entry = &cache.put(request.index,
                       StretchEntry{.key = std::move(key), .out = std::vector<float>(2 * n, 0.0f)});
  }
  // Synthesis runs only when fewer than needed + kSynthesiseWithin samples exist, and then works
  // on to needed + kSynthesiseAhead, so most blocks do no synthesis.
  if (!entry->wsola.done &&
      entry->wsola.grains * kHop < std::min(n, detail::sat_add(needed, kSynthesiseWithin))) {
    synthesise(*entry, request.store, request.map, s, h, detail::sat_add(needed, kSynthesiseAhead));
  }
  // Samples before grains × kHop have received every overlapping grain and are final.
  const std::uint64_t readable = entry->wsola.done ? n : std::min(n, entry->wsola.grains * kHop);
  return audio::StretchedView{.samples = entry->out, .readable = readable};
}

// Overlap-adds windowed grains one hop apart. Each grain's start is shifted by best_offset to
// match the template the previous grain left. Progress lives in entry.wsola, so a call stopped
// early resumes where it left off.
void synthesise(StretchEntry& entry, const audio::AudioStore& store, const audio::SrcMap& map,
                std::uint64_t start, double h, std::uint64_t target) {
  Wsola& w = entry.wsola;
  const std::uint64_t n = entry.out.size() / 2;
  const Source src{.samples = store.pcm(),
                   .channels = std::max<std::size_t>(store.channels, 1),
                   .frames = store.whole_frames()};
  if (src.frames < 1) {
    // An empty store that is still loading is retried on a later call.
    if (store.ready) w.done = true;
    return;
  }
  if (w.grains * kHop >= n) {
    w.done = true;
    return;
  }
  const Window& win = window();
  const auto frames = static_cast<double>(src.frames);

  for (std::uint64_t g = w.grains * kHop; g < target; g = w.grains * kHop) {
    const double p = map.at(static_cast<double>(start + g));
    const double q = map.at(static_cast<double>(start + g + kHop));
    // Direction comes from where the map moves over one hop, so reversed clips read backwards.
    const double d = q < p ? -h : h;
    // The furthest source frame this grain and its search may need. While the store is still
    // loading and lacks it, synthesis stops and resumes later.
    const double reach = p + kReach + (d > 0.0 ? h * static_cast<double>(kGrain) : 0.0) + 2.0;
    if (!(reach < frames) && !store.ready) return;  // wait for more source

    // The first grain has nothing to match.
    const double from = p + (w.grains == 0 ? 0 : best_offset(w, src, p, d));
    // The final grain is cut off at n.
    const std::uint64_t len = std::min(kGrain, n - g);
    for (std::uint64_t j = 0; j < len; ++j) {
      const audio::Stereo v = src.at(from + d * static_cast<double>(j));
      entry.out[2 * (g + j)] += win[j] * v.l;
      entry.out[2 * (g + j) + 1] += win[j] * v.r;
    }
    for (std::size_t k = 0; k < kPoints; ++k) {
      // The template is taken from kHop onward, which is where the next grain overlaps this one.
      // Points past the grain's end are 0.
      const std::uint64_t at = kHop + kPointStep * k;
      w.template_points[k] =
          at < kGrain ? win[at] * mono(src.at(from + d * static_cast<double>(at))) : 0.0f;
    }
    if (w.grains == 0) {
      // Nothing overlaps the first half of the first grain: undo its window.
      for (std::uint64_t j = 0; j < std::min(n, kHop); ++j) {
        // Window values at or below 0.05 are left as they are, to avoid amplifying by up to 20
        // times or dividing by zero.
        if (win[j] > kFirstGrainFloor) {
          entry.out[2 * j] /= win[j];
          entry.out[2 * j + 1] /= win[j];
        }
      }
    }
    ++w.grains;
    if (w.grains * kHop >= n) {
      w.done = true;
      return;
    }
  }
}

}  // namespace dwelmor_engine::stretch
