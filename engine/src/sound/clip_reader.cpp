// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/sound/clip_reader.hpp"

#include <algorithm>
#include <cmath>

#include "saturating.hpp"

namespace dwelmor_engine::audio {

namespace {

using detail::round_sat;
using dwelmor_shared::Clip;

double lerp(double a, double b, double u) { return a + (b - a) * u; }

// The clip's own frame rate is used only when it is present, finite and above 0. Otherwise the
// timeline's rate is used.
double source_fps(const Clip& clip, double fps) {
  return clip.src_fps && std::isfinite(*clip.src_fps) && *clip.src_fps > 0.0 ? *clip.src_fps : fps;
}

}  // namespace

// Positions come out in store samples and lengths in output samples. A ramp section of len 48 at
// speed 2 and rate 1 lasts 24 timeline frames. At 48000 Hz and 24 fps that is round(24 * 48000 /
// 24), or 48000 output samples. Rates that are missing, not finite or not above 0 count as 1.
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
  // The clip's start on the timeline, in output samples.
  m.offset = round_sat(er * static_cast<double>(clip.timeline_start_frame) / fps);
  m.src_start = (clip.src_in_frac + static_cast<double>(clip.src_in_frame)) * sr / sfps;
  m.src_end = static_cast<double>(clip.src_out_frame) * sr / sfps;
  m.rate_ratio = sr / er;
  m.speed = std::isfinite(clip.speed) && clip.speed > 0.0 ? clip.speed : 1.0;
  // Conforming applies only with no explicit rate and a source rate within 0.05 fps of the
  // timeline. A 23.976 fps source on a 24 fps timeline then reads 24 / 23.976 faster.
  m.conform = !clip.rate && std::fabs(sfps - fps) <= 0.05 ? fps / sfps : 1.0;
  m.ratio = m.rate_ratio * m.speed * m.conform;
  m.reverse = clip.reverse;
  return m;
}

// Maps output sample t to a fractional store position. With ramp sections, the cumulative section
// lengths are walked and t is placed inside the section that contains it. Past the last section
// the result is src_end - 1, and reverse is ignored on this path. Without sections, a reversed
// clip runs back from src_end - 1.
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

// Returns silence outside the buffer, for a NaN position, and when the next frame needed for
// interpolation is missing. Stretched audio is interleaved stereo indexed from the span start.
// Store audio is interpolated at p: mono feeds both sides from channel 0, and wider layouts use
// only the first two channels.
Stereo ClipReader::read(double t, double p) const {
  const auto mix = [](std::span<const float> v, std::size_t i0, std::size_t i1, double f) {
    return static_cast<float>(lerp(v[i0], v[i1], f));
  };
  if (stretched_) {
    const double d = t - static_cast<double>(span_.start);
    const std::uint64_t available = std::min(stretched_->readable, stretched_->samples.size() / 2);
    if (!(d >= 0.0)) return {};
    const double base = std::floor(d);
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

// i counts from the span start. Positions before the audible point, or at or after the span end,
// read as silence.
Stereo ClipReader::local(std::int64_t i) const {
  const double t = static_cast<double>(span_.start) + static_cast<double>(i);
  if (t < 0.0 || t < static_cast<double>(span_.audible) || t >= static_cast<double>(span_.end))
    return {};
  return read(t);
}

}  // namespace dwelmor_engine::audio
