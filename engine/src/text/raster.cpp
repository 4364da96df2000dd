// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/text/raster.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "dwelmor_engine/text/font.hpp"
#include "dwelmor_engine/text/key.hpp"
#include "dwelmor_engine/text/mask.hpp"
#include "saturating.hpp"

namespace dwelmor_engine::text {

namespace {

using ::dwelmor_engine::detail::floor_div;
using dwelmor_shared::TextCase;

// Turns a title's text into an RGBA frame for one frame index. apply_case converts the UTF-8
// content to code points in the requested case. layout_title wraps those code points into lines at
// spaces, places each glyph by alignment and measures ink bounds that include italic shear and
// underline. rasterize_at pads those bounds into a drawing area and cuts it to the windows that
// can reach the canvas. It then draws glyph, underline and bold masks there with draw_masks,
// composites background, word box, shadow, outline, fill and emphasis in that order, and trims the
// picture to its inked rectangle.
std::u16string to_utf16(const std::string& s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  // The first call has a null buffer and zero capacity, so it only reports the needed UTF-16
  // length in len; invalid UTF-8 becomes U+FFFD in both calls, so the second call fills exactly
  // len units. The error is reset in between because ICU functions do nothing when handed a
  // failure code, and the size query leaves one set.
  u_strFromUTF8WithSub(nullptr, 0, &len, s.data(), int32_t(s.size()), 0xFFFD, nullptr, &err);
  std::u16string out(std::size_t(len), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), len, nullptr, s.data(), int32_t(s.size()), 0xFFFD, nullptr,
                       &err);
  return out;
}

// U16_NEXT joins a surrogate pair into one code point and advances i by two; a lone surrogate
// comes through as its own value, so the output never has more elements than the input has units.
std::u32string to_utf32(const std::u16string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (int32_t i = 0; i < int32_t(s.size());) {
    UChar32 c;
    U16_NEXT(s.data(), i, int32_t(s.size()), c);
    out.push_back(char32_t(c));
  }
  return out;
}

// Full (context-sensitive, length-changing) case mapping in the root locale.
std::u16string map_case(const std::u16string& s, bool upper) {
  // The empty locale string selects the root locale; both passes go through this one lambda so the
  // size query and the real mapping always use the same direction.
  const auto run = [&](char16_t* dest, int32_t cap, UErrorCode* err) {
    return upper ? u_strToUpper(dest, cap, s.data(), int32_t(s.size()), "", err)
                 : u_strToLower(dest, cap, s.data(), int32_t(s.size()), "", err);
  };
  UErrorCode err = U_ZERO_ERROR;
  const int32_t len = run(nullptr, 0, &err);
  std::u16string out(std::size_t(len), u'\0');
  err = U_ZERO_ERROR;
  run(out.data(), len, &err);
  // Any ICU failure in the second pass returns the input unmapped rather than a partly filled
  // buffer.
  return U_FAILURE(err) ? s : out;
}

// Pixel coordinates from floats that document values drive (huge letter spacing or shadow
// offsets): floored or ceiled and saturated to +-2^40, far beyond any canvas, NaN as 0.
constexpr double kMaxPx = 1099511627776.0;  // 2^40
// v == v is false only for NaN. Clamping before the cast means the integer conversion always gets
// a value int64 can hold: px_floor(-2.5) is -3, px_ceil(-2.5) is -2, and px_floor(1e300) is 2^40.
std::int64_t px_floor(double v) {
  return v == v ? static_cast<std::int64_t>(std::clamp(std::floor(v), -kMaxPx, kMaxPx)) : 0;
}
std::int64_t px_ceil(double v) {
  return v == v ? static_cast<std::int64_t>(std::clamp(std::ceil(v), -kMaxPx, kMaxPx)) : 0;
}

// Advances and bitmap metrics at the title's size, looked up once per character.
class MetricsMemo {
 public:
  MetricsMemo(const Face& face, float size) : face_(face), size_(size) {}
  // Only the first lookup of a character calls face.metrics; later calls return the stored entry.
  // References into an unordered_map survive later inserts, so a returned reference stays valid
  // while the memo lives. face_ is held by reference, so the Face must outlive the memo.
  const GlyphMetrics& operator()(char32_t c) {
    auto it = memo_.find(c);
    if (it == memo_.end()) it = memo_.emplace(c, face_.metrics(c, size_)).first;
    return it->second;
  }

 private:
  const Face& face_;
  float size_;
  std::unordered_map<char32_t, GlyphMetrics> memo_;
};

// Example: a font_size of 2 lays out at 4 and one of 10000 at 4096, so the em scale and the glyph
// cache see only this range.
float title_size(const dwelmor_shared::TextContent& text) {
  return float(std::clamp(text.font_size, 4.0, 4096.0));
}

// char_index is a position in the case-mapped code point string, not a byte offset into the UTF-8
// content; word_index counts words across all paragraphs of the title.
struct Entry {
  std::uint64_t char_index;
  std::uint64_t word_index;
  char32_t ch;
};

}  // namespace

std::u32string apply_case(const std::string& content, TextCase text_case) {
  const std::u16string u16 = to_utf16(content);
  switch (text_case) {
    case TextCase::Normal:
      return to_utf32(u16);
    case TextCase::Upper:
      return to_utf32(map_case(u16, true));
    case TextCase::Lower:
      return to_utf32(map_case(u16, false));
    case TextCase::Title: {
      std::u32string out;
      // The flag is taken from the unmapped character, so only the first character after
      // whitespace is upper-mapped; every other character is kept as it is, not lowered.
      bool after_space = true;  // the first character is upper-cased too
      for (const char32_t c : to_utf32(u16)) {
        if (after_space) {
          std::u16string one;
          // A character above U+FFFF is re-encoded as its surrogate pair so map_case sees one
          // whole character. A full mapping may return more than one code point.
          if (c > 0xFFFF) {
            one.push_back(char16_t(U16_LEAD(c)));
            one.push_back(char16_t(U16_TRAIL(c)));
          } else {
            one.push_back(char16_t(c));
          }
          out += to_utf32(map_case(one, true));
        } else {
          out.push_back(c);
        }
        after_space = u_isUWhiteSpace(UChar32(c)) != 0;
      }
      return out;
    }
  }
  // Reached only for an enumerator not listed above, which is treated like Normal.
  return to_utf32(u16);
}

TitleLayout layout_title(const dwelmor_shared::TextContent& text, const Face& face,
                         std::uint32_t width, std::uint32_t height) {
  const float W = float(std::max(width, 1u));
  const float H = float(std::max(height, 1u));
  const float s = title_size(text);
  TitleLayout out;
  // Converts font units to pixels: size 48 on a 1000-unit em gives 0.048 per unit.
  const float em = s / float(face.units_per_em());
  float line_advance = s;
  // With no line metrics from the face, the ascent falls back to 0.8 of the size and the line
  // advance to the size itself.
  out.ascent = 0.8f * s;
  if (const auto lm = face.line_metrics()) {
    out.ascent = float(lm->ascent) * em;
    line_advance = float(lm->line_advance) * em;
  }
  // Example: line advance 57.6 and line_height 1.2 give a pitch of 69.12; line_height is floored
  // at 0.25 and the pitch at one pixel, so lines never stack at zero distance.
  out.pitch = std::max(line_advance * float(std::max(text.line_height, 0.25)), 1.0f);

  MetricsMemo metrics(face, s);
  const float spacing = float(text.letter_spacing);
  // Letter spacing is added to every advance, including spaces, so the wrap width, alignment and
  // glyph advances all use the same width.
  const auto char_width = [&](char32_t c) { return metrics(c).advance + spacing; };

  const std::u32string chars = apply_case(text.content, text.text_case);
  out.layout.char_count = chars.size();
  // Example: a 1920-pixel canvas has a 96-pixel margin each side, leaving 1728 pixels for
  // wrapping.
  const float margin = std::floor(0.05f * W);
  const float available = W - 2.0f * margin;

  std::vector<std::vector<Entry>> lines;
  std::uint64_t word_index = 0;
  std::size_t pos = 0;
  // The bound is pos <= size, so a trailing newline still yields an empty last paragraph, and
  // empty content yields one empty line; trailing empty lines are removed below, keeping at least
  // one.
  while (pos <= chars.size()) {
    std::size_t end = chars.find(U'\n', pos);
    if (end == std::u32string::npos) end = chars.size();
    std::vector<Entry> line;
    float running = 0.0f;
    // Words of the paragraph [pos, end), split at every single space.
    for (std::size_t w = pos; w <= end;) {
      std::size_t wend = w;
      while (wend < end && chars[wend] != U' ') ++wend;
      // wend == w means the scan stopped on another space, so runs of spaces produce no words and
      // collapse.
      if (wend > w) {
        float ww = 0.0f;
        for (std::size_t i = w; i < wend; ++i) ww += char_width(chars[i]);
        if (!line.empty()) {
          // The space's width counts only between words on the same line. When the next word would
          // overflow, that space is dropped and the word starts a new line; a word wider than the
          // whole line is still placed alone on its own line.
          running += char_width(U' ');
          if (running + ww > available) {
            lines.push_back(std::move(line));
            line.clear();
            running = 0.0f;
          } else {
            // The space just before the word stands for the collapsed run.
            line.push_back({w - 1, word_index, U' '});
          }
        }
        for (std::size_t i = w; i < wend; ++i) line.push_back({i, word_index, chars[i]});
        running += ww;
        ++word_index;
      }
      // Skips the space that ended the word; when wend equals end this steps past end and ends the
      // paragraph.
      w = wend + 1;
    }
    lines.push_back(std::move(line));
    if (end == chars.size()) break;
    pos = end + 1;
  }
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  out.layout.word_count = word_index;
  out.line_count = lines.size();

  // Centres the block vertically and may go negative. Example: H 1080, pitch 69.12, two lines
  // gives top 470.88, and the first baseline lies one ascent below that.
  const float top = (H - out.pitch * float(lines.size())) * 0.5f;
  for (std::size_t li = 0; li < lines.size(); ++li) {
    const float baseline = out.ascent + top + out.pitch * float(li);
    float line_width = 0.0f;
    for (const Entry& e : lines[li]) line_width += char_width(e.ch);
    float pen = 0.0f;
    // Left starts at the margin and Right ends at W minus the margin, but Center ignores the
    // margin: a 600-pixel line on 1920 starts at 660.
    switch (text.align) {
      case dwelmor_shared::TextAlign::Left:
        pen = margin;
        break;
      case dwelmor_shared::TextAlign::Right:
        pen = (W - margin) - line_width;
        break;
      case dwelmor_shared::TextAlign::Center:
        pen = (W - line_width) * 0.5f;
        break;
    }
    for (const Entry& e : lines[li]) {
      const float advance = char_width(e.ch);
      out.glyphs.push_back({e.char_index, e.word_index, pen, baseline, advance, e.ch});
      pen += advance;
    }
  }

  // Ink bounds of everything the glyphs may cover, shear and underline included.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Infinite starting bounds are replaced by the first glyph that has a bitmap or an underline; if
  // none has either, the test at the end fails and ink keeps its default.
  float left = kInf, ink_top = kInf, right = -kInf, bottom = -kInf;
  const float underline_bottom = 0.12f * s + std::max(0.0625f * s, 1.0f);
  for (const PlacedGlyph& g : out.glyphs) {
    const GlyphMetrics& m = metrics(g.ch);
    if (m.width > 0 && m.height > 0) {
      // y grows downward and the bitmap's bottom sits ymin pixels above the baseline, which is the
      // same placement draw_glyph uses.
      const float gt = g.baseline - float(m.height) - float(m.ymin);
      const float gb = gt + float(m.height);
      float gl = g.x + float(m.xmin);
      float gr = gl + float(m.width);
      if (text.italic) {
        // The shear moves each point 0.2126 pixels right per pixel above the baseline. A glyph
        // spanning 40 above to 10 below grows 2.126 on the left and 8.504 on the right.
        const float st = 0.2126f * (g.baseline - gt);
        const float sb = 0.2126f * (g.baseline - gb);
        gl += std::min({st, sb, 0.0f});
        gr += std::max({st, sb, 0.0f});
      }
      left = std::min(left, gl);
      right = std::max(right, gr);
      ink_top = std::min(ink_top, gt);
      bottom = std::max(bottom, gb);
    }
    // The underline spans each glyph's advance, so spaces with no bitmap still add to the ink. Its
    // top is 0.12 of the size below the baseline and its height matches draw_masks' thickness.
    if (text.underline) {
      left = std::min(left, g.x);
      right = std::max(right, g.x + g.advance);
      bottom = std::max(bottom, g.baseline + underline_bottom);
      ink_top = std::min(ink_top, g.baseline + 0.12f * s);
    }
  }
  if (right >= left && bottom >= ink_top) out.layout.ink = {left, ink_top, right, bottom};
  return out;
}

namespace {

// Keeps the canvas size and frame key so callers get a valid frame with no pixels and a zero crop.
media::DecodedFrame empty_frame(std::uint32_t w, std::uint32_t h, std::uint64_t key) {
  media::DecodedFrame f;
  f.pixels = media::PixelBytes{};
  f.frame = key;
  f.crop = media::CropRect{0, 0, 0, 0};
  f.width = w;
  f.height = h;
  return f;
}

// The one-byte masks of a title over its drawing area [x0, x1) x [y0, y1).
struct Area {
  // Half-open bounds in canvas pixels; empty() also covers inverted areas.
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  // Only for areas cut to a window around the canvas.
  std::uint32_t w() const { return std::uint32_t(x1 - x0); }
  std::uint32_t h() const { return std::uint32_t(y1 - y0); }
  std::size_t pixels() const { return std::size_t{w()} * h(); }
  bool operator==(const Area&) const = default;
};

CachedGlyph make_glyph(const Face& face, char32_t c, float px) {
  // Small sizes get more oversampling: 100 pixels uses factor 3 and is rasterized at 300, while
  // 200 pixels uses factor 2. All stored metrics are in oversampled pixels.
  const std::uint32_t o = px <= 64.0f ? 4 : px <= 160.0f ? 3 : 2;
  CachedGlyph g;
  g.oversample = o;
  const GlyphRaster r = face.rasterize(c, px * float(o));
  g.bitmap = r.coverage;
  g.width = r.metrics.width;
  g.height = r.metrics.height;
  g.xmin = r.metrics.xmin;
  g.ymin = r.metrics.ymin;
  g.advance = r.metrics.advance;
  return g;
}

// Draws one glyph's oversampled bitmap, down-sampled (and blurred), into the masks by maximum.
void draw_glyph(const CachedGlyph& g, double xp, double bp, bool italic, const GlyphAnim& state,
                float emphasis, const Area& area, std::vector<std::uint8_t>& text_mask,
                std::vector<std::uint8_t>* emphasis_mask) {
  if (g.width == 0 || g.height == 0) return;
  // A glyph pushed this far (or to NaN) by spacing or animation lands on no area.
  if (!(std::abs(xp) < kMaxPx && std::abs(bp) < kMaxPx)) return;
  const std::int64_t o = g.oversample;
  const double od = double(o);
  // lo and to are the bitmap's left and top in oversampled units of the area, mirroring
  // layout_title's ink placement: xp and bp arrive relative to the area origin.
  const std::int64_t lo = std::llround(xp * od) + g.xmin;
  const std::int64_t to = std::llround(bp * od) - std::int64_t(g.height) - g.ymin;
  std::vector<std::int64_t> shift(g.height, 0);
  if (italic)
    for (std::uint32_t r = 0; r < g.height; ++r)
      shift[r] = std::llround((bp - (double(to + r) + 0.5) / od) * 0.2126 * od);
  const auto [smin, smax] = std::minmax_element(shift.begin(), shift.end());
  const float blur = state.blur > 0.05f ? state.blur : 0.0f;
  // The blur widens the local box so the blur can spread; for blur 2 this is ceil(7.899), so 8
  // pixels each side. Blurs up to 0.05 are treated as none.
  const std::int64_t margin =
      blur > 0.0f ? std::int64_t(std::ceil(3.0 * 0.8165 * double(blur) + 3.0)) : 0;
  // The box of output pixels that any sheared oversampled sample can land in, plus the blur
  // margin; it is relative to the area, not yet clipped to it.
  const std::int64_t cx0 = floor_div(lo + *smin, o) - margin;
  const std::int64_t cx1 = floor_div(lo + *smax + std::int64_t(g.width) - 1, o) + 1 + margin;
  const std::int64_t cy0 = floor_div(to, o) - margin;
  const std::int64_t cy1 = floor_div(to + std::int64_t(g.height) - 1, o) + 1 + margin;
  // A box wholly outside the area draws nothing and skips allocating the buffer.
  if (cx1 <= 0 || cy1 <= 0 || cx0 >= std::int64_t(area.w()) || cy0 >= std::int64_t(area.h()))
    return;
  const auto aw = std::uint32_t(cx1 - cx0);
  const auto ah = std::uint32_t(cy1 - cy0);
  std::vector<float> acc(std::size_t{aw} * ah, 0.0f);
  for (std::uint32_t r = 0; r < g.height; ++r) {
    const std::int64_t cy = floor_div(to + r, o) - cy0;
    const std::uint8_t* row = g.bitmap.data() + std::size_t{r} * g.width;
    for (std::uint32_t c = 0; c < g.width; ++c)
      if (row[c] != 0)
        acc[std::size_t(cy) * aw + std::size_t(floor_div(lo + shift[r] + c, o) - cx0)] +=
            float(row[c]);
  }
  // Full coverage of all o*o samples sums to one: with factor 4, 16 samples of 255 give 4080, and
  // 4080 times norm is 1.
  const float norm = 1.0f / (255.0f * float(o * o));
  for (float& v : acc) v *= norm;
  if (blur > 0.0f) blur_f32(acc, aw, ah, double(blur));
  for (std::uint32_t y = 0; y < ah; ++y) {
    const std::int64_t my = cy0 + y;
    if (my < 0 || my >= std::int64_t(area.h())) continue;
    for (std::uint32_t x = 0; x < aw; ++x) {
      const std::int64_t mx = cx0 + x;
      if (mx < 0 || mx >= std::int64_t(area.w())) continue;
      const float cov = acc[std::size_t{y} * aw + x];
      // Coverage times animation alpha becomes a byte, rounded and clamped. Combining by maximum
      // keeps overlapping glyphs from adding up past their own brightness.
      const auto v = std::uint8_t(std::clamp(std::lround(state.alpha * cov * 255.0f), 0l, 255l));
      const std::size_t i = std::size_t(my) * area.w() + std::size_t(mx);
      text_mask[i] = std::max(text_mask[i], v);
      // The emphasis mask gets the same pixels scaled by the word's emphasis factor, and only when
      // a mask was asked for.
      if (emphasis_mask != nullptr && emphasis > 0.0f)
        (*emphasis_mask)[i] = std::max(
            (*emphasis_mask)[i], std::uint8_t(std::min(std::lround(emphasis * float(v)), 255l)));
    }
  }
}

// The underline bar of one glyph, with fractional pixel coverage. The bar is given in canvas
// coordinates and each pixel's coverage worked out there, so a pixel gets the same value whatever
// part of the drawing area a mask covers.
void draw_underline(float left, float right, float top, float bottom, float alpha, const Area& area,
                    std::vector<std::uint8_t>& mask) {
  const auto x0 = std::max<std::int64_t>(px_floor(left), area.x0);
  const auto x1 = std::min<std::int64_t>(px_ceil(right), area.x1);
  const auto y0 = std::max<std::int64_t>(px_floor(top), area.y0);
  const auto y1 = std::min<std::int64_t>(px_ceil(bottom), area.y1);
  // Length of [lo, hi] that falls in pixel [at, at+1). A bar from 10.25 to 20.5 gives pixel 10 a
  // coverage of 0.75 and pixel 20 a coverage of 0.5.
  const auto cover = [](double lo, double hi, std::int64_t at) {
    const double p = double(at);
    return std::clamp(std::min(hi, p + 1.0) - std::max(lo, p), 0.0, 1.0);
  };
  for (std::int64_t y = y0; y < y1; ++y) {
    const double fy = cover(top, bottom, y);
    for (std::int64_t x = x0; x < x1; ++x) {
      const double fx = cover(left, right, x);
      // The cast truncates instead of rounding, and the result is combined by maximum with the
      // glyphs already in the mask.
      const auto v = std::uint8_t(std::clamp(double(alpha) * fx * fy * 255.0, 0.0, 255.0));
      auto& m = mask[std::size_t(y - area.y0) * area.w() + std::size_t(x - area.x0)];
      m = std::max(m, v);
    }
  }
}

// The part of `area` inside [x0, x1) x [y0, y1). A cut on the left or top moves the start by an
// even count, so the shadow's half-resolution grid stays where it is over the whole area.
Area window(const Area& area, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  Area out = area;
  // Example: x0 -101 cut to -10 moves 90, not 91, so the start becomes -11 and keeps its parity.
  // The right and bottom edges are simply cut.
  if (out.x0 < x0) out.x0 += (x0 - out.x0) / 2 * 2;
  if (out.y0 < y0) out.y0 += (y0 - out.y0) / 2 * 2;
  out.x1 = std::min(out.x1, x1);
  out.y1 = std::min(out.y1, y1);
  return out;
}

// The text mask (and, when asked, the emphasis mask) over one area: glyphs, underline, bold.
struct Masks {
  // emphasis stays empty unless draw_masks was asked for it.
  std::vector<std::uint8_t> text;
  std::vector<std::uint8_t> emphasis;
};

Masks draw_masks(const dwelmor_shared::TextContent& text, const Face& face, const TitleLayout& laid,
                 std::uint64_t f, std::uint64_t n, float s, std::uint32_t rb, const Area& area,
                 bool with_emphasis) {
  Masks m;
  m.text.assign(area.pixels(), 0);
  if (with_emphasis) m.emphasis.assign(area.pixels(), 0);
  const double t = double(f);
  for (const PlacedGlyph& g : laid.glyphs) {
    // Word factors are applied on top of the glyph's own animation, and only words supply an
    // emphasis value.
    GlyphAnim state = glyph_anim(text, f, n, g, laid.layout);
    float emphasis = 0.0f;
    if (text.words) {
      const WordFactors wf = word_factors(*text.words, t, g.word_index, s);
      apply(state, wf);
      emphasis = wf.emphasis;
    }
    // Glyphs with no alpha or a scale at or below 0.02 are skipped, so the scale clamp below only
    // caps large values.
    if (state.alpha <= 0.0f || state.scale <= 0.02f) continue;
    // kOwnChar keeps the laid-out character; any other value draws the character the animation
    // substitutes.
    const char32_t c = state.ch == kOwnChar ? g.ch : state.ch;
    const float k = std::clamp(state.scale, 0.02f, 4.0f);
    const float px = k * s;
    // The cache key holds the size in 1/64 pixels, so sizes that round to the same key share one
    // bitmap; make_glyph runs only on a miss.
    const auto glyph = glyph_cache().get({&face, c, std::uint32_t(std::lround(double(px) * 64.0))},
                                         [&] { return make_glyph(face, c, px); });
    // Scaling pivots on a point at the middle of the advance and 0.35 of the size above the
    // baseline. With k 0.5, x 100, advance 40, baseline 500 and size 48, the glyph lands at x 110
    // on baseline 491.6 before the area offset.
    const double xc = double(g.x) + double(g.advance) / 2.0;
    const double yc = double(g.baseline) - 0.35 * double(s);
    const double xp = xc + k * (double(g.x) - xc) + state.dx - double(area.x0);
    const double bp = yc + k * (double(g.baseline) - yc) + state.dy - double(area.y0);
    draw_glyph(*glyph, xp, bp, text.italic, state, emphasis, area, m.text,
               with_emphasis ? &m.emphasis : nullptr);
  }

  // Underlines are drawn in a second pass from the plain glyph animation, with no word factors and
  // no scaling, and alpha capped at 1.
  if (text.underline) {
    const float thickness = std::max(0.0625f * s, 1.0f);
    for (const PlacedGlyph& g : laid.glyphs) {
      const GlyphAnim state = glyph_anim(text, f, n, g, laid.layout);
      if (state.alpha <= 0.0f || g.advance <= 0.0f) continue;
      const float left = g.x + state.dx;
      const float top = g.baseline + state.dy + 0.12f * s;
      draw_underline(left, left + g.advance, top, top + thickness, std::min(state.alpha, 1.0f),
                     area, m.text);
    }
  }

  // Synthesized bold is made by dilating the finished masks, so the underline thickens with the
  // glyphs.
  if (rb > 0) {
    dilate(m.text, area.w(), area.h(), rb);
    if (!m.emphasis.empty()) dilate(m.emphasis, area.w(), area.h(), rb);
  }
  return m;
}

bool any_ink(std::span<const std::uint8_t> mask) {
  return std::ranges::any_of(mask, [](std::uint8_t b) { return b != 0; });
}

}  // namespace

// n is raised to at least 1 before it is used anywhere, and key is stamped on every frame
// returned, blank ones included.
media::DecodedFrame rasterize_at(const dwelmor_shared::TextContent& text, std::uint32_t width,
                                 std::uint32_t height, std::uint64_t f, std::uint64_t n) {
  const std::uint32_t W = std::max(width, 1u);
  const std::uint32_t H = std::max(height, 1u);
  n = std::max<std::uint64_t>(n, 1);
  const std::uint64_t key = text_source_frame(text, f, n);

  const auto view = registry().read();
  const ResolvedFace resolved = resolve_face(view, text.font, text.bold);
  const Face& face = *resolved.face;
  const float s = title_size(text);
  const TitleLayout laid = layout_title(text, face, W, H);
  const InkBounds& ink = laid.layout.ink;
  // A title with no ink returns a blank frame before any area is sized.
  if (ink.right <= ink.left || ink.bottom <= ink.top) return empty_frame(W, H, key);

  // Drawing area: the ink grown by everything that may draw outside it.
  const float stroke = float(std::clamp(text.stroke_width, 0.0, 32.0));
  // Bold radius is ceil(size/64) kept in [1, 3], so size 48 dilates by 1 and size 200 by 3; a face
  // with real bold gets no dilation.
  const std::uint32_t rb = resolved.synthesize_bold
                               ? std::min(std::max(std::uint32_t(std::ceil(s / 64.0f)), 1u), 3u)
                               : 0;
  double ps = 0.0, beta = 0.0;
  std::int64_t sx = 0, sy = 0;
  if (text.shadow) {
    // Non-finite shadow offsets count as zero.
    const double ox = std::isfinite(text.shadow->offset[0]) ? text.shadow->offset[0] : 0.0;
    const double oy = std::isfinite(text.shadow->offset[1]) ? text.shadow->offset[1] : 0.0;
    beta = std::clamp(text.shadow->blur, 0.0, 64.0);
    // Example: blur 4 and offset (10, -6) give ceil(12.798) + 10 + 1 = 24 pixels of padding for
    // the shadow.
    ps = (beta > 0.0 ? std::ceil(3.0 * 0.8165 * beta + 3.0) : 0.0) +
         std::max(std::abs(ox), std::abs(oy)) + 1.0;
    sx = px_floor(ox);
    sy = px_floor(oy);
  }
  // The padding adds up every way drawing can leave the ink: glyph overhang, outline, bold, shear,
  // shadow, word styling and entry or exit animation.
  const double pad = 0.7 * s + std::ceil(stroke) + rb + (text.italic ? 0.2126 * s : 0.0) + ps +
                     (text.words ? 0.4 * s : 0.0) +
                     (text.animation_in || text.animation_out ? 1.6 * s : 0.0);
  const Area area{px_floor(ink.left - pad), px_floor(ink.top - pad), px_ceil(ink.right + pad),
                  px_ceil(ink.bottom + pad)};
  if (area.empty()) return empty_frame(W, H, key);

  // The picture covers the area and its shadow-shifted copy, clipped to the canvas.
  const std::int64_t cx0 = std::clamp<std::int64_t>(std::min(area.x0, area.x0 + sx), 0, W);
  const std::int64_t cx1 = std::clamp<std::int64_t>(std::max(area.x1, area.x1 + sx), 0, W);
  const std::int64_t cy0 = std::clamp<std::int64_t>(std::min(area.y0, area.y0 + sy), 0, H);
  const std::int64_t cy1 = std::clamp<std::int64_t>(std::max(area.y1, area.y1 + sy), 0, H);
  if (cx1 <= cx0 || cy1 <= cy0) return empty_frame(W, H, key);

  // Masks are made only where they can reach the canvas: the layers drawn in place need the
  // canvas and what reaches into it through bold and outline; the shadow needs the canvas moved
  // back by its offset (counted once) and what its blur pulls in. Far from the canvas the two
  // windows are drawn apart, so a huge offset costs no more than a small one.
  const std::int64_t reach = std::int64_t(rb) + std::int64_t(std::ceil(stroke)) + 2;
  const std::int64_t wi = W, hi = H;
  Area direct = window(area, -reach, -reach, wi + reach, hi + reach);
  Area cast;
  if (text.shadow) {
    // The shadow window also reaches as far as the blur can carry ink, plus fixed slack.
    const std::int64_t r =
        reach + (beta > 0.0 ? std::int64_t(std::ceil(3.0 * 0.8165 * beta)) + 10 : 0) + 2;
    // Moves the canvas back by the shadow offset: ink drawn there lands on the canvas once
    // shifted.
    cast = window(area, -sx - r, -sy - r, wi - sx + r, hi - sy + r);
    if (!direct.empty() && !cast.empty()) {
      const Area both{std::min(direct.x0, cast.x0), std::min(direct.y0, cast.y0),
                      std::max(direct.x1, cast.x1), std::max(direct.y1, cast.y1)};
      const auto size = [](const Area& a) { return double(a.x1 - a.x0) * double(a.y1 - a.y0); };
      // One merged area is used when it costs no more pixels than the two windows together; cast
      // then equals direct and the shadow reuses the masks drawn here.
      if (size(both) <= size(direct) + size(cast)) direct = cast = both;
    }
  }

  const auto pw = std::uint32_t(cx1 - cx0);
  const auto ph = std::uint32_t(cy1 - cy0);
  // A zeroed picture whose origin is (cx0, cy0) on the canvas; composite_mask places each mask
  // rectangle relative to it.
  std::vector<std::uint8_t> rgba(std::size_t{pw} * ph * 4, 0);
  const Picture picture{rgba, pw, ph, cx0, cy0};
  Masks masks;
  if (!direct.empty())
    masks = draw_masks(text, face, laid, f, n, s, rb, direct, text.words.has_value());
  const MaskRect rect{direct.x0, direct.y0, direct.x1, direct.y1};
  // The background is composited first, so everything else lands on top of it.
  if (!direct.empty() && text.background)
    composite_mask(
        picture,
        background_mask(direct.w(), direct.h(), direct.x0, direct.y0, ink, *text.background), rect,
        text.background->color, 0, 0);
  if (!direct.empty() && text.words && text.words->style == dwelmor_shared::WordStyle::Box) {
    if (const auto box = word_box(*text.words, double(f), laid.glyphs, s)) {
      std::vector<std::uint8_t> m(direct.pixels(), 0);
      rounded_rect_mask(m, direct.w(), direct.h(), direct.x0, direct.y0, box->left, box->top,
                        box->right, box->bottom, box->radius);
      composite_mask(picture, m, rect, text.words->color, 0, 0);
    }
  }
  if (text.shadow && !cast.empty()) {
    Masks apart;
    // Separate windows need a second pass over the cast area, made without emphasis; a shadow with
    // no ink is skipped.
    if (!(cast == direct)) apart = draw_masks(text, face, laid, f, n, s, rb, cast, false);
    const std::vector<std::uint8_t>& source = cast == direct ? masks.text : apart.text;
    if (any_ink(source)) {
      const ShadowMask shadow = shadow_mask(source, cast.w(), cast.h(), *text.shadow, stroke);
      composite_mask(picture, shadow.bytes, {cast.x0, cast.y0, cast.x1, cast.y1},
                     text.shadow->color, shadow.dx, shadow.dy);
    }
  }
  if (!direct.empty()) {
    // The outline goes under the fill, and emphasis is composited last over the fill.
    if (stroke > 0.0f)
      composite_mask(picture,
                     outline_mask(masks.text, direct.w(), direct.h(), stroke, text.color[3]), rect,
                     text.stroke_color, 0, 0);
    composite_mask(picture, masks.text, rect, text.color, 0, 0);
    if (text.words && any_ink(masks.emphasis))
      composite_mask(picture, masks.emphasis, rect, text.words->color, 0, 0);
  }

  // Trim to the inked rectangle.
  std::uint32_t l = pw, r = 0, tp = ph, b = 0;
  for (std::uint32_t y = 0; y < ph; ++y)
    for (std::uint32_t x = 0; x < pw; ++x) {
      const std::uint8_t* p = rgba.data() + (std::size_t{y} * pw + x) * 4;
      // A pixel counts as inked when any of its four channels is nonzero.
      if ((p[0] | p[1] | p[2] | p[3]) == 0) continue;
      l = std::min(l, x);
      r = std::max(r, x + 1);
      tp = std::min(tp, y);
      b = std::max(b, y + 1);
    }
  if (r <= l) return empty_frame(W, H, key);
  media::DecodedFrame out;
  out.frame = key;
  out.width = W;
  out.height = H;
  // The crop is in canvas coordinates: the picture origin plus the trimmed offset.
  out.crop = media::CropRect{std::uint32_t(cx0) + l, std::uint32_t(cy0) + tp, r - l, b - tp};
  // Untrimmed pixels are moved without copying; otherwise each kept row is copied into a tightly
  // packed buffer.
  if (l == 0 && tp == 0 && r == pw && b == ph) {
    out.pixels = std::move(rgba);
  } else {
    media::PixelBytes trimmed(std::size_t{r - l} * (b - tp) * 4);
    for (std::uint32_t y = tp; y < b; ++y)
      std::copy_n(rgba.begin() + std::ptrdiff_t((std::size_t{y} * pw + l) * 4),
                  std::size_t{r - l} * 4,
                  trimmed.begin() + std::ptrdiff_t(std::size_t{y - tp} * (r - l) * 4));
    out.pixels = std::move(trimmed);
  }
  return out;
}

}  // namespace dwelmor_engine::text
