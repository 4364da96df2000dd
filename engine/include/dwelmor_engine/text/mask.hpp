// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Title masks: a title is built from one-byte coverage masks (0..255, packed rows, w*h bytes)
// over its drawing area, each composited in one colour over an 8-bit straight-alpha RGBA picture.
// Here are those operations: compositing, dilation (synthetic bold), the outline from a squared
// distance transform, the blurred drop shadow, the background box and the rounded word box, and
// the float blur they share. A pixel's centre is at index + 0.5.
//
// Example, the layers of one title over its picture:
//   auto shadow = shadow_mask(text, w, h, *title.shadow, stroke);
//   composite_mask(picture, shadow.bytes, area, title.shadow->color, shadow.dx, shadow.dy);
//   composite_mask(picture, outline_mask(text, w, h, stroke, title.color[3]), area,
//                  title.stroke_color, 0, 0);
//   composite_mask(picture, text, area, title.color, 0, 0);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dwelmor_engine/text/anim.hpp"
#include "dwelmor_shared/title.hpp"

namespace dwelmor_engine::text {

// An RGBA picture (4 bytes a pixel, straight alpha) whose top-left pixel sits at canvas pixel
// (x0, y0).
struct Picture {
  std::span<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t x0 = 0;
  std::int64_t y0 = 0;
};

// The canvas rectangle [x0, x1) x [y0, y1) a mask covers; the mask holds its rows.
struct MaskRect {
  std::int64_t x0 = 0;
  std::int64_t y0 = 0;
  std::int64_t x1 = 0;
  std::int64_t y1 = 0;
};

// Paints `colour` through `mask` over the picture with the straight-alpha over operator, the
// mask moved by whole pixels (dx, dy). Pixels landing outside the picture are skipped.
void composite_mask(const Picture& picture, std::span<const std::uint8_t> mask,
                    const MaskRect& rect, const dwelmor_shared::Rgba& colour, std::int64_t dx,
                    std::int64_t dy);

// Grows the mask in place by r pixels (a square of side 2r + 1), edges using what exists.
void dilate(std::span<std::uint8_t> mask, std::uint32_t w, std::uint32_t h, std::uint32_t r);

// The mask plus an outline `width` pixels wide around its pixels of 128 and above, fading to 0
// over one more pixel. A width not above 0 gives a copy.
std::vector<std::uint8_t> stroke_mask(std::span<const std::uint8_t> mask, std::uint32_t w,
                                      std::uint32_t h, float width);

// One-dimensional squared distance transform (lower envelope of parabolas): d[q] = min over p of
// (q - p)^2 + f[p]. `v` needs f.size() entries and `z` f.size() + 1; both are scratch.
void edt_1d(std::span<const float> f, std::span<float> d, std::span<std::int32_t> v,
            std::span<float> z);

// Draws an anti-aliased rounded rectangle (canvas pixels) into a mask whose top-left pixel sits
// at canvas pixel (x0, y0), keeping the larger coverage.
void rounded_rect_mask(std::span<std::uint8_t> mask, std::uint32_t w, std::uint32_t h,
                       std::int64_t x0, std::int64_t y0, float left, float top, float right,
                       float bottom, float radius);

// The three-pass extended box filter approximating a Gaussian of deviation 0.8165 * b.
struct BlurKernel {
  std::int64_t radius = 0;  // l: whole taps on each side
  double alpha = 0.0;       // weight of the two fractional outer taps
  double norm = 1.0;        // g = 1 / (2 alpha + 2 l + 1)
};
BlurKernel blur_kernel(double b);

// Blurs w x h floats in place (zero outside the area). Nothing happens for an empty area or a
// blur not above 0.
void blur_f32(std::span<float> values, std::uint32_t w, std::uint32_t h, double b);

// The background box around the ink bounds over a w x h drawing area at canvas (x0, y0): hard
// straight edges, anti-aliased corners.
std::vector<std::uint8_t> background_mask(std::uint32_t w, std::uint32_t h, std::int64_t x0,
                                          std::int64_t y0, const InkBounds& ink,
                                          const dwelmor_shared::TextBox& box);

// The drop shadow of a text mask: the mask bytes (fractional offset already applied) and the
// whole-pixel offset to composite them with.
struct ShadowMask {
  std::vector<std::uint8_t> bytes;
  std::int64_t dx = 0;
  std::int64_t dy = 0;
};
ShadowMask shadow_mask(std::span<const std::uint8_t> text_mask, std::uint32_t w, std::uint32_t h,
                       const dwelmor_shared::TextShadow& shadow, float stroke);

// The outline layer: the stroke of the text mask, thinned under a translucent fill (fill alpha
// below 1) so it does not show through it.
std::vector<std::uint8_t> outline_mask(std::span<const std::uint8_t> text_mask, std::uint32_t w,
                                       std::uint32_t h, float stroke, float fill_alpha);

}  // namespace dwelmor_engine::text
