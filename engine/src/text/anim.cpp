// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/text/anim.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "saturating.hpp"

namespace dwelmor_engine::text {

namespace {

using ::dwelmor_engine::detail::clamp01;

// Hash multipliers and per-preset salts; a salt gives each preset its own sequence for the same
// character index.
constexpr std::uint64_t kG = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kK = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kRandomSalt = 0xE312D91B05CFF303ULL;
constexpr std::uint64_t kGlitchEndSalt = 0x8FBE6864FB0AC6C3ULL;
constexpr std::uint64_t kGlitchJumpSalt = 0x6BE3062F3862F449ULL;
// 44 characters, matching the modulus in the decode preset.
constexpr std::u32string_view kDecodeChars = U"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789#$%&*+=?";
constexpr double kInf = std::numeric_limits<double>::infinity();

// 1 at x=0, 0.25 at x=0.5, 0 at x=1.
double remaining(double x) { return (1.0 - x) * (1.0 - x); }

// Staggered progress of unit i of n units with a window of w frames.
double stagger(double t, double d, std::uint64_t n, std::uint64_t i, double w) {
  // A zero, negative or NaN duration counts as finished.
  if (!(d > 0.0)) return 1.0;
  // Unit i starts (d-w)*i/(n-1) in, so the last unit ends at d. With d=60, w=24, n=5, i=2 the
  // delay is 18 and progress at t=30 is 0.5.
  const double delay =
      n >= 2 ? std::max(d - w, 0.0) * static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
  return clamp01((t - delay) / w);
}

// Unstaggered progress; a zero-length animation has already ended (like the staggered one).
double progress(double t, double d) { return d > 0.0 ? clamp01(t / d) : 1.0; }

// Whole frames elapsed: new random values every frame, 0 before the start.
std::uint64_t frame_step(double t) { return ::dwelmor_engine::detail::to_u64_sat(std::floor(t)); }

// At least one frame, so stagger never divides by less than 1: d=2 at fraction 0.35 gives 1.
double window(double d, double fraction) { return std::max(fraction * d, 1.0); }

float clamp_size(double font_size) {
  // A NaN size fails the test and becomes 4.
  return static_cast<float>(font_size >= 4.0 ? std::min(font_size, 4096.0) : 4.0);
}

std::optional<GlyphAnim> per_character(std::string_view preset, const PlacedGlyph& g,
                                       const TextLayout& l, double t, double d, double s) {
  GlyphAnim a;
  const std::uint64_t n = l.char_count;
  const std::uint64_t i = g.char_index;
  const auto p = [&](double fraction) { return stagger(t, d, n, i, window(d, fraction)); };
  if (preset == "pop") {
    const double x = p(0.4);
    // Alpha is full a third of the way in; ease_back lets scale overshoot past 1, about 1.05 at
    // x=0.8.
    a.alpha = static_cast<float>(std::min(3.0 * x, 1.0));
    a.scale = static_cast<float>(std::max(detail::ease_back(x), 0.0));
  } else if (preset == "wave") {
    const double x = p(0.45);
    a.alpha = static_cast<float>(std::min(2.0 * x, 1.0));
    // dy starts at 0.7 sizes and crosses slightly past 0 as ease_back overshoots.
    a.dy = static_cast<float>(0.7 * s * (1.0 - detail::ease_back(x)));
  } else if (preset == "bounce") {
    const double x = p(0.5);
    a.alpha = static_cast<float>(std::min(4.0 * x, 1.0));
    // ease_bounce reaches 1 three times before the end, so the glyph touches rest and rebounds.
    a.dy = static_cast<float>(-1.2 * s * (1.0 - detail::ease_bounce(x)));
  } else if (preset == "blur_in") {
    const double x = p(0.5);
    a.alpha = static_cast<float>(std::min(1.6 * x, 1.0));
    a.blur = static_cast<float>(0.18 * s * remaining(x));
  } else if (preset == "fade_char") {
    a.alpha = static_cast<float>(p(0.35));
  } else if (preset == "random") {
    // A fixed shuffle: the same text enters in the same order on every frame and render.
    const double u = detail::hash_unit((i * kG) ^ kRandomSalt);
    // Slots come from a hash, not a permutation, so two characters can share a slot and enter
    // together.
    const std::uint64_t units = std::max<std::uint64_t>(n, 1);
    const std::uint64_t slot =
        std::min(units - 1,
                 ::dwelmor_engine::detail::to_u64_sat(std::floor(u * static_cast<double>(units))));
    a.alpha = static_cast<float>(stagger(t, d, n, slot, window(d, 0.35)));
  } else if (preset == "typewriter") {
    // Character i appears at once at d*i/n: with n=10, d=30 character 3 shows at t=9 and character
    // 0 from the start.
    const double at =
        d * static_cast<double>(i) / static_cast<double>(std::max<std::uint64_t>(n, 1));
    a.alpha = t >= at ? 1.0f : 0.0f;
  } else {
    return std::nullopt;
  }
  return a;
}

std::optional<GlyphAnim> per_word(std::string_view preset, const PlacedGlyph& g,
                                  const TextLayout& l, double t, double d, double s) {
  GlyphAnim a;
  // Same staggering as per_character, counted in words.
  const auto p = [&](double fraction) {
    return stagger(t, d, l.word_count, g.word_index, window(d, fraction));
  };
  if (preset == "fade_word") {
    a.alpha = static_cast<float>(p(0.5));
  } else if (preset == "rise_word") {
    const double x = p(0.5);
    a.alpha = static_cast<float>(x);
    a.dy = static_cast<float>(0.6 * s * remaining(x));
  } else if (preset == "drop_word") {
    const double x = p(0.5);
    a.alpha = static_cast<float>(x);
    a.dy = static_cast<float>(-0.8 * s * remaining(x));
  } else if (preset == "zoom_word") {
    const double x = p(0.5);
    a.alpha = static_cast<float>(x);
    a.scale = static_cast<float>(1.0 + remaining(x));
  } else if (preset == "blur_word") {
    const double x = p(0.55);
    a.alpha = static_cast<float>(std::min(1.6 * x, 1.0));
    a.scale = static_cast<float>(1.0 + 0.12 * remaining(x));
    a.blur = static_cast<float>(0.22 * s * remaining(x));
  } else if (preset == "slide_word") {
    const double x = p(0.5);
    a.alpha = static_cast<float>(x);
    // The fourth power makes the slide settle sooner than the fade.
    a.dx = static_cast<float>(-1.5 * s * remaining(x) * remaining(x));
  } else {
    return std::nullopt;
  }
  return a;
}

std::optional<GlyphAnim> whole_text(std::string_view preset, const PlacedGlyph& g,
                                    const TextLayout& l, double t, double d, double s) {
  GlyphAnim a;
  const double o = progress(t, d);
  const std::uint64_t i = g.char_index;
  const std::uint64_t k = frame_step(t);
  const double ink_left = l.ink.left;
  const double ink_right = l.ink.right;
  if (preset == "wipe") {
    // The edge is 1.2 sizes wide, at least 1, and sweeps from e left of the ink to e right of it,
    // so every glyph starts hidden and ends fully shown.
    const double e = std::max(1.2f * static_cast<float>(s), 1.0f);
    const double edge = ink_left - e + o * (ink_right - ink_left + 2.0 * e);
    a.alpha = static_cast<float>(clamp01((edge - g.x) / e));
  } else if (preset == "tracking") {
    // Alpha is done halfway; dx starts at 0.8 of the glyph's distance from the text centre and
    // shrinks by (1-o)^4.
    a.alpha = static_cast<float>(d > 0.0 ? clamp01(2.0 * t / d) : 1.0);
    const double glyph_centre = static_cast<double>(g.x) + static_cast<double>(g.advance) / 2.0;
    const double text_centre = (ink_left + ink_right) / 2.0;
    a.dx = static_cast<float>(0.8 * std::pow(1.0 - o, 4) * (glyph_centre - text_centre));
  } else if (preset == "shake") {
    const double amp = 0.12 * s * remaining(o);
    a.alpha = static_cast<float>(std::min(4.0 * o, 1.0));
    // dx and dy hash different inputs per character, and k changes each whole frame, so the jitter
    // is new every frame within ±amp, which decays as (1-o)^2.
    a.dx = static_cast<float>(amp * (2.0 * detail::hash_unit((i * (2 * kG)) ^ (k * kK)) - 1.0));
    a.dy =
        static_cast<float>(amp * (2.0 * detail::hash_unit((i * (2 * kG) + kG) ^ (k * kK)) - 1.0));
  } else if (preset == "decode") {
    // Character i resolves at d*(0.25+0.75(i+1)/n), the last exactly at d: with n=4, d=40
    // character 0 resolves at 17.5 and character 3 at 40.
    const double resolve =
        d * (0.25 + 0.75 * static_cast<double>(i + 1) /
                        static_cast<double>(std::max<std::uint64_t>(l.char_count, 1)));
    // Resolved characters and white space keep the default state.
    if (t >= resolve || detail::is_white_space(g.ch)) return a;
    const double u = detail::hash_unit((i * kG) ^ (k * kK));
    // The modulus keeps the index in range should u*44 round up to 44.
    const auto pos = ::dwelmor_engine::detail::to_u64_sat(std::floor(u * 44.0)) % 44;
    a.ch = kDecodeChars[pos];
    // Hidden until 0.6d before resolving: character 3 above is hidden until t=16, character 0
    // never.
    a.alpha = t < resolve - 0.6 * d ? 0.0f : 0.85f;
  } else if (preset == "glitch") {
    // Each character stops glitching at its own fixed point between 0.35d and 0.95d.
    const double end = d * (0.35 + 0.6 * detail::hash_unit((i * kG) ^ kGlitchEndSalt));
    if (t >= end) return a;
    const double u2 = detail::hash_unit((i * kG) ^ (k * kK));
    const double u3 = detail::hash_unit((i * kG + kGlitchJumpSalt) ^ (k * kK));
    // The threshold falls from 0.5 at t=0 to 0 at end, so a character shows in about half the
    // frames at first and almost all near its end.
    a.alpha = u2 > 0.5 - 0.5 * t / end ? 1.0f : 0.0f;
    a.dx = static_cast<float>(0.5 * s * (u3 - 0.5));
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace

namespace detail {

// Mixes z, then keeps at most 53 bits, since z>>11 has 53 and the xor with z>>40 adds none, so the
// scaled result lies in [0, 1).
double hash_unit(std::uint64_t z) {
  z ^= z >> 31;
  z *= 0xBF58476D1CE4E5B9ULL;
  return static_cast<double>((z >> 11) ^ (z >> 40)) * 0x1p-53;
}

double ease_back(double x) {
  // 0 at x=0 and 1 at x=1, overshooting between: about 1.0465 at x=0.8.
  const double y = x - 1.0;
  return 1.0 + 2.70158 * y * y * y + 1.70158 * y * y;
}

double ease_bounce(double x) {
  // Four parabolas meeting 1 at 1/2.75, 2/2.75, 2.5/2.75 and 1, dipping to 0.75, 0.9375 and
  // 0.984375 between.
  constexpr double n = 7.5625;
  constexpr double d = 2.75;
  if (x < 1.0 / d) return n * x * x;
  if (x < 2.0 / d) {
    const double y = x - 1.5 / d;
    return n * y * y + 0.75;
  }
  if (x < 2.5 / d) {
    const double y = x - 2.25 / d;
    return n * y * y + 0.9375;
  }
  const double y = x - 2.625 / d;
  return n * y * y + 0.984375;
}

bool is_white_space(char32_t c) {
  // The code points with the Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace detail

std::uint64_t animation_frames(const std::optional<dwelmor_shared::TextAnimation>& a,
                               std::uint64_t n) {
  // No animation gives 0 frames; otherwise the duration is held to 1..n, so 90 frames in a
  // 60-frame clip give 60.
  if (!a) return 0;
  return std::min(std::max<std::uint64_t>(a->duration_frames, 1), std::max<std::uint64_t>(n, 1));
}

GlyphAnim anim_state(std::string_view preset, const PlacedGlyph& glyph, const TextLayout& layout,
                     double t, double d, float s) {
  // Families are tried in order; an unknown preset gives the default state.
  if (auto a = per_character(preset, glyph, layout, t, d, s)) return *a;
  if (auto a = per_word(preset, glyph, layout, t, d, s)) return *a;
  if (auto a = whole_text(preset, glyph, layout, t, d, s)) return *a;
  return GlyphAnim{};
}

GlyphAnim glyph_anim(const dwelmor_shared::TextContent& text, std::uint64_t f, std::uint64_t n,
                     const PlacedGlyph& glyph, const TextLayout& layout) {
  // n of at least 1 keeps n-1 and n-d from wrapping.
  n = std::max<std::uint64_t>(n, 1);
  const float s = clamp_size(text.font_size);
  GlyphAnim state;
  if (text.animation_in) {
    const std::uint64_t d = animation_frames(text.animation_in, n);
    if (f < d) {
      state = anim_state(text.animation_in->preset, glyph, layout, static_cast<double>(f),
                         static_cast<double>(d), s);
      state.blur = std::max(state.blur, 0.0f);
    }
  }
  if (text.animation_out) {
    const std::uint64_t d = animation_frames(text.animation_out, n);
    // d never exceeds n, so n-d cannot wrap. Time runs backwards here: with n=60, d=15 frame 45
    // gets t=14 and the last frame t=0.
    if (f >= n - d) {
      // Signed, so a frame past the clip's end lands before the animation's start rather than
      // wrapping round to a time long after it.
      const double t = static_cast<double>(n - 1) - static_cast<double>(f);
      const GlyphAnim out =
          anim_state(text.animation_out->preset, glyph, layout, t, static_cast<double>(d), s);
      // Alpha and scale multiply, offsets add, blur takes the larger, and the character changes
      // only if the out preset sets one; in and out can overlap when their durations exceed n.
      state.alpha *= out.alpha;
      state.dx += out.dx;
      state.dy += out.dy;
      state.scale *= out.scale;
      if (out.ch != kOwnChar) state.ch = out.ch;
      state.blur = std::max(state.blur, out.blur);
    }
  }
  return state;
}

WordFactors word_factors(const dwelmor_shared::TextWords& words, double t, std::uint64_t word_index,
                         float s) {
  const auto& starts = words.starts;
  // A non-finite start becomes infinity, so that word never starts.
  const auto finite_or_inf = [](double v) { return std::isfinite(v) ? v : kInf; };
  double start = kInf;
  // An index past the list uses the last start; an empty list leaves the word unstarted.
  if (!starts.empty())
    start = finite_or_inf(word_index < starts.size() ? starts[word_index] : starts.back());
  // next is the following word's start, or infinity for the last word.
  const double next = starts.size() > 1 && word_index < starts.size() - 1
                          ? finite_or_inf(starts[word_index + 1])
                          : kInf;

  WordFactors w;
  const auto style = words.style;
  using dwelmor_shared::WordStyle;
  if (!(start <= t)) {
    if (style == WordStyle::Reveal) w.alpha = 0.0f;  // stays hidden until it starts
    return w;
  }
  // e eases from 0 to 1 over 3 units of t after the start: 1.5 in gives 0.75.
  const double e = 1.0 - remaining(clamp01((t - start) / 3.0));
  switch (style) {
    case WordStyle::Highlight:
    case WordStyle::Pop:
      // Emphasis holds until the next word starts and fades over 2 units; Pop also scales up to
      // about 1.14 with ease_back over 4 units, shrinking with h.
      if (t < next + 2.0) {
        const double h = 1.0 - clamp01((t - next) / 2.0);
        w.emphasis = static_cast<float>(e * h);
        if (style == WordStyle::Pop)
          w.scale =
              static_cast<float>(1.0 + 0.14 * h * detail::ease_back(clamp01((t - start) / 4.0)));
      }
      break;
    // Karaoke words stay emphasised after they start.
    case WordStyle::Karaoke:
      w.emphasis = static_cast<float>(e);
      break;
    case WordStyle::Reveal:
      w.alpha = static_cast<float>(e);
      w.dy = static_cast<float>(0.22 * s * (1.0 - e));
      break;
    // Box sets no per-glyph factors; word_box draws it.
    case WordStyle::Box:
      break;
  }
  return w;
}

// emphasis is not applied here.
void apply(GlyphAnim& state, const WordFactors& factors) {
  state.alpha *= factors.alpha;
  state.dy += factors.dy;
  state.scale *= factors.scale;
}

namespace {

struct WordExtent {
  // Infinite starting bounds let the first glyph set both sides.
  double left = kInf;
  double right = -kInf;
  double baseline = 0.0;
  bool found = false;
};

WordExtent extent_of(std::span<const PlacedGlyph> glyphs, std::uint64_t word) {
  WordExtent x;
  for (const auto& g : glyphs) {
    // Plain spaces are skipped so they don't widen the box; the baseline comes from the last
    // matching glyph.
    if (g.word_index != word || g.ch == U' ') continue;
    x.left = std::min(x.left, static_cast<double>(g.x));
    x.right = std::max(x.right, static_cast<double>(g.x) + static_cast<double>(g.advance));
    x.baseline = g.baseline;
    x.found = true;
  }
  return x;
}

}  // namespace

std::optional<WordBox> word_box(const dwelmor_shared::TextWords& words, double t,
                                std::span<const PlacedGlyph> glyphs, float s) {
  const auto& starts = words.starts;
  std::optional<std::size_t> current;
  // Picks the highest index whose start is finite and reached, even if a later-listed word has an
  // earlier start.
  for (std::size_t j = 0; j < starts.size(); ++j)
    if (std::isfinite(starts[j]) && starts[j] <= t) current = j;
  if (!current) return std::nullopt;
  const WordExtent cur = extent_of(glyphs, *current);
  // A word of only spaces gets no box.
  if (!cur.found) return std::nullopt;

  // The box spans 0.86 sizes above the baseline and 0.32 below, padded 0.16 sizes on each side.
  const double pad = 0.16 * s;
  const double e = 1.0 - remaining(clamp01((t - starts[*current]) / 3.0));
  double left = cur.left - pad;
  double right = cur.right + pad;
  double top = cur.baseline - 0.86 * s;
  double bottom = cur.baseline + 0.32 * s;
  // The previous word is only looked up while the box is still easing in.
  const WordExtent prev = *current > 0 && e < 1.0 ? extent_of(glyphs, *current - 1) : WordExtent{};
  // Baselines within 0.5 count as one line.
  if (prev.found && std::abs(prev.baseline - cur.baseline) <= 0.5) {
    // Same line: glide from the previous word's box.
    const double l0 = prev.left - pad;
    const double r0 = prev.right + pad;
    left = l0 + (left - l0) * e;
    right = r0 + (right - r0) * e;
  } else {
    // Otherwise the box grows from 60% of its size about its centre: e=0.75 gives 0.9.
    const double g = 0.6 + 0.4 * e;
    const double cx = (left + right) / 2.0;
    const double cy = (top + bottom) / 2.0;
    left = cx - (cx - left) * g;
    right = cx + (right - cx) * g;
    top = cy - (cy - top) * g;
    bottom = cy + (bottom - cy) * g;
  }
  return WordBox{static_cast<float>(left), static_cast<float>(top), static_cast<float>(right),
                 static_cast<float>(bottom), static_cast<float>(0.22 * s)};
}

}  // namespace dwelmor_engine::text
