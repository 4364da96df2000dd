// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/text/mask.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/result.hpp"
#include "saturating.hpp"

namespace dwelmor_engine::text {

namespace {

constexpr float kFar = 1e20f;  // squared distance standing for "no seed pixel near"
// Offsets beyond this land outside any picture; clamping keeps the index arithmetic in range.
constexpr std::int64_t kMaxShift = std::int64_t{1} << 40;

using ::dwelmor_engine::detail::clamp01;

std::size_t area(std::uint32_t w, std::uint32_t h) { return std::size_t{w} * h; }

// Throws Panic when a buffer is shorter than the area it must cover; longer buffers are accepted
// and their tail ignored.
void require(std::size_t have, std::size_t need, const char* what) {
  if (have < need)
    throw common::Panic(fmt::format("{} holds {} values for an area of {}", what, have, need));
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::min(std::round(clamp01(v) * 255.0f), 255.0f));
}

// Whole-pixel floor of a document length, saturated; non-finite counts as 0.
std::int64_t floor_shift(double v) {
  // Clamping to plus or minus 2^40 keeps the cast defined for any huge offset.
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int64_t>(
      std::clamp(std::floor(v), -static_cast<double>(kMaxShift), static_cast<double>(kMaxShift)));
}

// Lines filtered side by side: a block of this many rows or columns is copied into a small
// position-major buffer, so one pass streams through memory with a running sum per lane.
constexpr std::size_t kLanes = 16;

// One pass of the extended box filter along n positions of kLanes interleaved lines, zero
// outside: in -> out, both n * kLanes.
void box_lanes(const float* in, float* out, std::int64_t n, const BlurKernel& k) {
  // Each output is norm times the sum over [i - l, i + l], plus alpha times the two samples just
  // outside that window; positions past either end count as zero.
  const std::int64_t l = k.radius;
  const auto at = [&](std::int64_t i) { return i >= 0 && i < n ? in + i * kLanes : nullptr; };
  double sums[kLanes] = {};  // window [i - l, i + l] inside the line
  // Seeds the window for i = 0 with [0, l], its negative half being zero; a line of l samples or
  // fewer stops at its last sample.
  for (std::int64_t i = 0; i <= std::min(l, n - 1); ++i)
    for (std::size_t j = 0; j < kLanes; ++j) sums[j] += in[i * kLanes + j];
  for (std::int64_t i = 0; i < n; ++i) {
    const float* before = at(i - l - 1);
    const float* after = at(i + l + 1);
    float* o = out + i * kLanes;
    for (std::size_t j = 0; j < kLanes; ++j) {
      const double edge = (before ? double(before[j]) : 0.0) + (after ? double(after[j]) : 0.0);
      o[j] = static_cast<float>(k.norm * (sums[j] + k.alpha * edge));
    }
    // After output i the window slides to [i - l + 1, i + l + 1]: the sample entering on the right
    // is added and the one at i - l removed.
    if (after)
      for (std::size_t j = 0; j < kLanes; ++j) sums[j] += after[j];
    if (const float* leaving = at(i - l))
      for (std::size_t j = 0; j < kLanes; ++j) sums[j] -= leaving[j];
  }
}

// One pass along every row, in place, kLanes rows at a time.
void box_rows(std::span<float> values, std::uint32_t w, std::uint32_t h, const BlurKernel& k,
              std::vector<float>& in, std::vector<float>& out) {
  // Up to kLanes rows are transposed into in as x * kLanes + j, so the filter walks positions with
  // all lanes adjacent in memory.
  for (std::uint32_t y0 = 0; y0 < h; y0 += kLanes) {
    const std::uint32_t rows = std::min<std::uint32_t>(kLanes, h - y0);
    for (std::uint32_t j = 0; j < rows; ++j) {
      const float* row = values.data() + area(w, y0 + j);
      for (std::uint32_t x = 0; x < w; ++x) in[x * kLanes + j] = row[x];
    }
    box_lanes(in.data(), out.data(), w, k);
    for (std::uint32_t j = 0; j < rows; ++j) {
      float* row = values.data() + area(w, y0 + j);
      for (std::uint32_t x = 0; x < w; ++x) row[x] = out[x * kLanes + j];
    }
  }
}

// One pass along every column, in place, kLanes columns at a time.
void box_columns(std::span<float> values, std::uint32_t w, std::uint32_t h, const BlurKernel& k,
                 std::vector<float>& in, std::vector<float>& out) {
  for (std::uint32_t x0 = 0; x0 < w; x0 += kLanes) {
    const std::uint32_t cols = std::min<std::uint32_t>(kLanes, w - x0);
    // Row-major storage already places the block's columns side by side, so each row contributes
    // one contiguous run of cols values.
    for (std::uint32_t y = 0; y < h; ++y)
      std::copy_n(values.data() + area(w, y) + x0, cols, in.data() + std::size_t{y} * kLanes);
    box_lanes(in.data(), out.data(), h, k);
    for (std::uint32_t y = 0; y < h; ++y)
      std::copy_n(out.data() + std::size_t{y} * kLanes, cols, values.data() + area(w, y) + x0);
  }
}

// Distance from a point to a box shrunk by r on every side (0 inside it).
double corner_distance(double cx, double cy, double left, double top, double right, double bottom,
                       double r) {
  // For box 0..10 with r = 2, point (0.5, 0.5) is 1.5 outside the shrunk box on each axis, giving
  // about 2.12; rounded_rect_mask subtracts r for a signed distance of 0.12.
  const double dxo = std::max({left + r - cx, cx - (right - r), 0.0});
  const double dyo = std::max({top + r - cy, cy - (bottom - r), 0.0});
  return std::sqrt(dxo * dxo + dyo * dyo);
}

// Indices [first, last) of the pixels of a line of n whose centres (origin + i + 0.5) lie within
// [lo, hi].
std::pair<std::uint32_t, std::uint32_t> centres_within(double lo, double hi, std::int64_t origin,
                                                       std::uint32_t n) {
  if (!(lo <= hi)) return {0, 0};  // also refuses NaN
  // For lo 2.3, hi 5.0 and origin 0, first is ceil(1.8) = 2 and last floor(4.5) + 1 = 5, so pixels
  // 2 to 4 with centres 2.5, 3.5 and 4.5 qualify; both ends are clamped into [0, n].
  const double first = std::ceil(lo - 0.5 - static_cast<double>(origin));
  const double last = std::floor(hi - 0.5 - static_cast<double>(origin)) + 1.0;
  const auto fit = [&](double v) {
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(n)));
  };
  return {fit(first), fit(last)};
}

}  // namespace

// Draws colour onto the picture through the mask with source-over blending on straight,
// non-premultiplied RGBA; the mask is row-major over rect, and dx, dy move it in whole pixels.
void composite_mask(const Picture& picture, std::span<const std::uint8_t> mask,
                    const MaskRect& rect, const dwelmor_shared::Rgba& colour, std::int64_t dx,
                    std::int64_t dy) {
  if (rect.x1 <= rect.x0 || rect.y1 <= rect.y0) return;
  const std::int64_t mw = rect.x1 - rect.x0;
  const std::int64_t mh = rect.y1 - rect.y0;
  require(mask.size(), static_cast<std::size_t>(mw * mh), "mask");
  require(picture.rgba.size(), area(picture.width, picture.height) * 4, "picture");
  const float a = clamp01(colour[3]);
  if (!(a > 0.0f)) return;
  float c[3];
  // Colour channels are scaled to 0..255 once; alpha stays fractional and is multiplied by each
  // mask value below.
  for (int k = 0; k < 3; ++k) c[k] = std::round(clamp01(colour[k]) * 255.0f);

  // Picture pixel = mask pixel + (tx, ty).
  const std::int64_t tx = rect.x0 + std::clamp(dx, -kMaxShift, kMaxShift) - picture.x0;
  const std::int64_t ty = rect.y0 + std::clamp(dy, -kMaxShift, kMaxShift) - picture.y0;
  // Clips to the picture: for tx = -3, mask columns 0 to 2 fall left of it, so col0 is 3; an empty
  // range skips the loops entirely.
  const std::int64_t col0 = std::max<std::int64_t>(0, -tx);
  const std::int64_t col1 = std::min<std::int64_t>(mw, std::int64_t{picture.width} - tx);
  const std::int64_t row0 = std::max<std::int64_t>(0, -ty);
  const std::int64_t row1 = std::min<std::int64_t>(mh, std::int64_t{picture.height} - ty);
  for (std::int64_t row = row0; row < row1; ++row) {
    const std::uint8_t* m = mask.data() + row * mw;
    std::uint8_t* p = picture.rgba.data() + ((row + ty) * std::int64_t{picture.width} + tx) * 4;
    for (std::int64_t col = col0; col < col1; ++col) {
      if (m[col] == 0) continue;
      const float g = a * static_cast<float>(m[col]) / 255.0f;
      std::uint8_t* px = p + col * 4;
      const float ad = static_cast<float>(px[3]) / 255.0f;
      // ao is the combined alpha; dividing the weighted colours by it below turns them back into
      // straight colour.
      const float ao = g + (1.0f - g) * ad;
      if (!(ao > 0.0f)) continue;
      for (int k = 0; k < 3; ++k) {
        const float v = (g * c[k] + (1.0f - g) * ad * static_cast<float>(px[k])) / ao;
        px[k] = static_cast<std::uint8_t>(std::min(std::round(v), 255.0f));
      }
      px[3] = static_cast<std::uint8_t>(std::min(std::round(ao * 255.0f), 255.0f));
    }
  }
}

// Each round takes a 3 x 3 maximum, so r rounds grow coverage by r pixels in every direction,
// diagonals included; neighbours past the edge are simply left out.
void dilate(std::span<std::uint8_t> mask, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  if (r == 0 || w == 0 || h == 0) return;
  require(mask.size(), area(w, h), "mask");
  // A 3 x 3 maximum is a 3-wide maximum along rows, then along columns.
  std::vector<std::uint8_t> rows(area(w, h));
  for (std::uint32_t round = 0; round < r; ++round) {
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* in = mask.data() + area(w, y);
      std::uint8_t* out = rows.data() + area(w, y);
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t v = in[x];
        if (x > 0) v = std::max(v, in[x - 1]);
        if (x + 1 < w) v = std::max(v, in[x + 1]);
        out[x] = v;
      }
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* mid = rows.data() + area(w, y);
      const std::uint8_t* up = y > 0 ? mid - w : mid;
      const std::uint8_t* down = y + 1 < h ? mid + w : mid;
      std::uint8_t* out = mask.data() + area(w, y);
      for (std::uint32_t x = 0; x < w; ++x) out[x] = std::max({up[x], mid[x], down[x]});
    }
  }
}

// Computes d[q] = min over p of (q - p)^2 + f[p] from the lower envelope of the parabolas rooted
// at each p; v holds the roots of the envelope's parabolas and z the boundaries between them, so z
// needs one slot more than n.
void edt_1d(std::span<const float> f, std::span<float> d, std::span<std::int32_t> v,
            std::span<float> z) {
  const std::size_t n = f.size();
  if (n == 0) return;
  require(d.size(), n, "distance output");
  require(v.size(), n, "parabola positions");
  require(z.size(), n + 1, "parabola boundaries");
  constexpr float inf = std::numeric_limits<float>::infinity();
  const auto sq = [](float x) { return x * x; };
  std::size_t k = 0;
  v[0] = 0;
  z[0] = -inf;
  z[1] = inf;
  const auto meet = [&](std::size_t q) {
    const float fq = static_cast<float>(q);
    const float vk = static_cast<float>(v[k]);
    // Abscissa where the parabola rooted at q meets the one rooted at v[k].
    return ((f[q] + sq(fq)) - (f[v[k]] + sq(vk))) / (2.0f * fq - 2.0f * vk);
  };
  for (std::size_t q = 1; q < n; ++q) {
    float s = meet(q);
    // A meeting point at or left of the current boundary means parabola v[k] is never the lowest,
    // so it is dropped before q is pushed.
    while (k > 0 && s <= z[k]) {
      --k;
      s = meet(q);
    }
    ++k;
    v[k] = static_cast<std::int32_t>(q);
    z[k] = s;
    z[k + 1] = inf;
  }
  k = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const float fq = static_cast<float>(q);
    while (z[k + 1] < fq) ++k;
    d[q] = sq(fq - static_cast<float>(v[k])) + f[v[k]];
  }
}

std::vector<std::uint8_t> stroke_mask(std::span<const std::uint8_t> mask, std::uint32_t w,
                                      std::uint32_t h, float width) {
  require(mask.size(), area(w, h), "mask");
  std::vector<std::uint8_t> out(mask.begin(),
                                mask.begin() + static_cast<std::ptrdiff_t>(area(w, h)));
  // The result is always a fresh w x h copy; a non-positive or NaN width or an empty size returns
  // that copy untouched.
  if (!(width > 0.0f) || w == 0 || h == 0) return out;

  std::vector<float> grid(area(w, h));
  // Pixels of 128 or more are seeds; after the column and row passes grid holds the squared
  // distance to the nearest seed. Coverage is width + 1 minus that distance, clamped: for width 2,
  // distance 2 is full, 2.5 gives 128 and 3 gives 0, merged by maximum with the mask.
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = mask[i] >= 128 ? 0.0f : kFar;
  const std::size_t longest = std::max(w, h);
  std::vector<float> line(longest);
  std::vector<float> dist(longest);
  std::vector<std::int32_t> v(longest);
  std::vector<float> z(longest + 1);
  for (std::uint32_t x = 0; x < w; ++x) {
    for (std::uint32_t y = 0; y < h; ++y) line[y] = grid[area(w, y) + x];
    edt_1d(std::span(line).first(h), std::span(dist).first(h), v, z);
    for (std::uint32_t y = 0; y < h; ++y) grid[area(w, y) + x] = dist[y];
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto row = std::span(grid).subspan(area(w, y), w);
    std::copy(row.begin(), row.end(), line.begin());
    // The row is copied out first because edt_1d reads its input while writing its output, and
    // here the output is the grid row itself.
    edt_1d(std::span(line).first(w), row, v, z);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float o = clamp01(width + 1.0f - std::sqrt(grid[i]));
    out[i] = std::max(out[i], to_byte(o));
  }
  return out;
}

void rounded_rect_mask(std::span<std::uint8_t> mask, std::uint32_t w, std::uint32_t h,
                       std::int64_t x0, std::int64_t y0, float left, float top, float right,
                       float bottom, float radius) {
  require(mask.size(), area(w, h), "mask");
  // The radius is held to half the smaller side and to zero or more, so opposite corners never
  // overlap.
  const float rr = std::max(std::min({radius, (right - left) / 2.0f, (bottom - top) / 2.0f}), 0.0f);
  // Pixels up to one beyond each edge are visited so the ramp outside the shape is drawn.
  const auto [c0, c1] = centres_within(double(left) - 1.0, double(right) + 1.0, x0, w);
  const auto [r0, r1] = centres_within(double(top) - 1.0, double(bottom) + 1.0, y0, h);
  for (std::uint32_t row = r0; row < r1; ++row) {
    const float cy = static_cast<float>(static_cast<double>(y0 + row) + 0.5);
    for (std::uint32_t col = c0; col < c1; ++col) {
      const float cx = static_cast<float>(static_cast<double>(x0 + col) + 0.5);
      const float dist = static_cast<float>(corner_distance(cx, cy, left, top, right, bottom, rr));
      // Inside the straight-edged core the signed distance to the nearest edge decides, so the
      // body is solid whatever the radius.
      const float d = rr > 0.0f && dist > 0.0f
                          ? dist - rr
                          : std::max({left - cx, cx - right, top - cy, cy - bottom});
      // A centre on the edge gives d = 0 and 127 after truncation; d of -0.5 or less is full and
      // 0.5 or more empty. Merging by maximum lets several shapes share one mask.
      const auto byte = static_cast<std::uint8_t>(clamp01(0.5f - d) * 255.0f);
      std::uint8_t& m = mask[area(w, row) + col];
      m = std::max(m, byte);
    }
  }
}

// Picks radius l and alpha so three passes of the extended box reach the target variance: l is the
// largest half-width with l(l+1)/3 at most var, the loops correcting rounding in the closed form,
// and alpha adds the remaining fraction. For b = 3, var is just over 2, so l = 2, alpha is near 0
// and norm near 1/5.
BlurKernel blur_kernel(double b) {
  const double sigma = 0.8165 * b;
  const double var = sigma * sigma / 3.0;
  double l = std::floor((std::sqrt(1.0 + 12.0 * var) - 1.0) / 2.0);
  while (l > 0.0 && l * (l + 1.0) / 3.0 > var) l -= 1.0;
  while ((l + 1.0) * (l + 2.0) / 3.0 <= var) l += 1.0;
  BlurKernel k;
  k.radius = static_cast<std::int64_t>(l);
  k.alpha = clamp01((2.0 * l + 1.0) * (var - l * (l + 1.0) / 3.0) /
                    (2.0 * ((l + 1.0) * (l + 1.0) - var)));
  k.norm = 1.0 / (2.0 * k.alpha + 2.0 * l + 1.0);
  return k;
}

void blur_f32(std::span<float> values, std::uint32_t w, std::uint32_t h, double b) {
  // Blurs beyond 2^40 pixels are not a picture any more; refusing them keeps l in range.
  if (w == 0 || h == 0 || !(b > 0.0) || !(b < 1e12)) return;
  require(values.size(), area(w, h), "blur values");
  const BlurKernel k = blur_kernel(b);
  // Lanes a short block leaves unused are filtered along but never written back.
  std::vector<float> in(std::size_t{std::max(w, h)} * kLanes);
  std::vector<float> out(in.size());
  // Rows then columns makes each pass a 2D box filter; three such passes approach a Gaussian.
  for (int pass = 0; pass < 3; ++pass) {
    box_rows(values, w, h, k, in, out);
    box_columns(values, w, h, k, in, out);
  }
}

// Pixels whose centres fall inside the padded ink box are filled; straight edges end on those
// centres with no ramp, while corners ramp over about a pixel. Non-positive padding and radius
// count as zero, and the radius is held to half of each side.
std::vector<std::uint8_t> background_mask(std::uint32_t w, std::uint32_t h, std::int64_t x0,
                                          std::int64_t y0, const InkBounds& ink,
                                          const dwelmor_shared::TextBox& box) {
  std::vector<std::uint8_t> mask(area(w, h));
  const double pad = box.padding > 0.0 ? box.padding : 0.0;
  const double left = ink.left - pad;
  const double right = ink.right + pad;
  const double top = ink.top - pad;
  const double bottom = ink.bottom + pad;
  const double rr =
      std::min({box.radius > 0.0 ? box.radius : 0.0, (right - left) / 2.0, (bottom - top) / 2.0});
  const auto [c0, c1] = centres_within(left, right, x0, w);
  const auto [r0, r1] = centres_within(top, bottom, y0, h);
  for (std::uint32_t row = r0; row < r1; ++row) {
    const double cy = static_cast<double>(y0 + row) + 0.5;
    for (std::uint32_t col = c0; col < c1; ++col) {
      const double cx = static_cast<double>(x0 + col) + 0.5;
      const double dist = corner_distance(cx, cy, left, top, right, bottom, rr);
      // Away from the corners the box is solid, even with a radius under half a pixel.
      const double coverage = dist > 0.0 ? clamp01(rr + 0.5 - dist) : 1.0;
      mask[area(w, row) + col] = static_cast<std::uint8_t>(coverage * 255.0);
    }
  }
  return mask;
}

namespace {

// The half-resolution road of a wide blur: 2 x 2 means down, blur, bilinear back up.
void blur_half(std::vector<float>& v, std::uint32_t w, std::uint32_t h, double beta) {
  // Each half pixel averages the up to 2 x 2 pixels it covers; on an odd edge the last block holds
  // only 1 or 2, and count keeps it a mean.
  const std::uint32_t w2 = (w + 1) / 2;
  const std::uint32_t h2 = (h + 1) / 2;
  std::vector<float> half(area(w2, h2));
  for (std::uint32_t y = 0; y < h2; ++y) {
    for (std::uint32_t x = 0; x < w2; ++x) {
      float sum = 0.0f;
      int count = 0;
      for (std::uint32_t sy = 2 * y; sy < std::min(2 * y + 2, h); ++sy)
        for (std::uint32_t sx = 2 * x; sx < std::min(2 * x + 2, w); ++sx, ++count)
          sum += v[area(w, sy) + sx];
      half[area(w2, y) + x] = sum / static_cast<float>(count);
    }
  }
  // On the half grid the blur is halved, less a fixed amount, and floored at zero.
  blur_f32(half, w2, h2, std::sqrt(std::max(beta / 2.0 * (beta / 2.0) - 0.09374531, 0.0)));
  // Sample position of full-resolution pixel i on the half grid: lower index, upper, weight.
  struct Tap {
    std::uint32_t lo, hi;
    float t;
  };
  const auto taps = [](std::uint32_t n, std::uint32_t n2) {
    std::vector<Tap> out(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Maps the centre of full pixel i onto the half grid, clamped to its ends: i = 3 lands at
      // 1.25, so lo 1, hi 2, t 0.25; i = 0 lands at -0.25 and is clamped to 0.
      const float s = std::clamp((static_cast<float>(i) + 0.5f) * 0.5f - 0.5f, 0.0f,
                                 static_cast<float>(n2 - 1));
      const auto lo = static_cast<std::uint32_t>(std::floor(s));
      out[i] = {lo, std::min(lo + 1, n2 - 1), s - static_cast<float>(lo)};
    }
    return out;
  };
  const auto tx = taps(w, w2);
  const auto ty = taps(h, h2);
  for (std::uint32_t y = 0; y < h; ++y) {
    const float* a = half.data() + area(w2, ty[y].lo);
    const float* b = half.data() + area(w2, ty[y].hi);
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto [lo, hi, t] = tx[x];
      const float top = a[lo] + (a[hi] - a[lo]) * t;
      const float bottom = b[lo] + (b[hi] - b[lo]) * t;
      v[area(w, y) + x] = top + (bottom - top) * ty[y].t;
    }
  }
}

// Moves the values right and down by a fraction of a pixel, zero coming in at the edges.
void shift_fraction(std::vector<float>& v, std::uint32_t w, std::uint32_t h, float fx, float fy) {
  // Bottom-right first: each value reads only its left and upper neighbours.
  for (std::uint32_t y = h; y-- > 0;) {
    float* row = v.data() + area(w, y);
    const float* up = y > 0 ? row - w : nullptr;
    for (std::uint32_t x = w; x-- > 0;) {
      const float here = row[x];
      const float left = x > 0 ? row[x - 1] : 0.0f;
      const float above = up ? up[x] : 0.0f;
      const float corner = up && x > 0 ? up[x - 1] : 0.0f;
      // The bilinear weights sum to 1, so values in [0, 1] stay there; what leaves the right and
      // bottom edges is dropped.
      row[x] = (1.0f - fx) * (1.0f - fy) * here + fx * (1.0f - fy) * left +
               (1.0f - fx) * fy * above + fx * fy * corner;
    }
  }
}

}  // namespace

ShadowMask shadow_mask(std::span<const std::uint8_t> text_mask, std::uint32_t w, std::uint32_t h,
                       const dwelmor_shared::TextShadow& shadow, float stroke) {
  require(text_mask.size(), area(w, h), "text mask");
  ShadowMask out;
  // Non-finite offsets count as zero. The whole-pixel floor goes to dx, dy for composite_mask and
  // the fraction is applied here: offset (2.25, -1.5) gives dx 2, dy -2 and fractions 0.25 and
  // 0.5.
  const double ox = std::isfinite(shadow.offset[0]) ? shadow.offset[0] : 0.0;
  const double oy = std::isfinite(shadow.offset[1]) ? shadow.offset[1] : 0.0;
  out.dx = floor_shift(ox);
  out.dy = floor_shift(oy);
  const std::size_t n = area(w, h);
  if (n == 0) return out;

  std::vector<float> v(n);
  // With a stroke the shadow is cast by the outlined shape rather than the bare glyphs.
  if (stroke > 0.0f) {
    const auto outline = stroke_mask(text_mask, w, h, stroke);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(outline[i]) / 255.0f;
  } else {
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(text_mask[i]) / 255.0f;
  }
  // Blur is capped at 64; from 6 up, on images at least 4 x 4, the half-resolution road is taken.
  const double beta = shadow.blur > 0.0 ? std::min(shadow.blur, 64.0) : 0.0;
  if (beta < 6.0 || w < 4 || h < 4)
    blur_f32(v, w, h, beta);
  else
    blur_half(v, w, h, beta);
  // 1 - (1 - x)^5 lifts faint blurred values, e.g. 0.5 becomes about 0.97, while 0 and 1 stay put.
  for (float& x : v) {
    const float r = 1.0f - clamp01(x);
    x = 1.0f - r * r * r * r * r;
  }
  const auto fx = static_cast<float>(ox - std::floor(ox));
  const auto fy = static_cast<float>(oy - std::floor(oy));
  if (fx > 0.0001f || fy > 0.0001f) shift_fraction(v, w, h, fx, fy);
  out.bytes.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.bytes[i] = to_byte(v[i]);
  return out;
}

std::vector<std::uint8_t> outline_mask(std::span<const std::uint8_t> text_mask, std::uint32_t w,
                                       std::uint32_t h, float stroke, float fill_alpha) {
  // Stroke coverage is cut where the fill is inked, keeping 1 - (1 - a) * text of it: with fill
  // alpha 0.25 over fully inked text, a full stroke pixel keeps 64; alpha of 1 or more leaves the
  // stroke whole.
  auto s = stroke_mask(text_mask, w, h, stroke);
  const float a = clamp01(fill_alpha);
  if (a < 1.0f) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const float keep = 1.0f - (1.0f - a) * static_cast<float>(text_mask[i]) / 255.0f;
      s[i] =
          static_cast<std::uint8_t>(std::min(std::round(keep * static_cast<float>(s[i])), 255.0f));
    }
  }
  return s;
}

}  // namespace dwelmor_engine::text
