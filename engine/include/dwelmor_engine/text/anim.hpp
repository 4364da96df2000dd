// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Title animation: the state of every placed glyph at one frame (opacity, offset, scale, blur,
// replacement character) from the title's in and out presets, the per-word emphasis of word
// timing, and the geometry of the gliding word box. Everything here is pure, randomness
// included, so a frame renders identically every time.
//
// Example, for each placed glyph g of a layout:
//   GlyphAnim a = glyph_anim(title, f, n, g, layout);
//   if (title.words) apply(a, word_factors(*title.words, double(f), g.word_index, size));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dwelmor_shared/title.hpp"

namespace dwelmor_engine::text {

// One past the largest Unicode scalar value: "draw the glyph's own character".
inline constexpr char32_t kOwnChar = 0x110000;

struct GlyphAnim {
  char32_t ch = kOwnChar;
  float alpha = 1.0f;  // opacity multiplier
  float dx = 0.0f;     // canvas pixels, +x right
  float dy = 0.0f;     // canvas pixels, +y down
  float scale = 1.0f;  // about the glyph's pivot
  float blur = 0.0f;   // blur parameter of blur_f32
  bool operator==(const GlyphAnim&) const = default;
};

struct PlacedGlyph {
  std::uint64_t char_index = 0;  // position in the case-mapped text, spaces and line feeds included
  std::uint64_t word_index = 0;  // a space carries the index of the word after it
  float x = 0.0f;                // pen position, left edge of the cell
  float baseline = 0.0f;
  float advance = 0.0f;  // advance width plus letter spacing
  char32_t ch = 0;
};

struct InkBounds {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
};

struct TextLayout {
  InkBounds ink;
  std::uint64_t word_count = 0;  // non-empty words
  std::uint64_t char_count = 0;  // characters, spaces and line feeds included
};

// Frames an in or out animation lasts in a clip of n frames: 0 counts as 1, at most n; 0 when
// there is no animation.
std::uint64_t animation_frames(const std::optional<dwelmor_shared::TextAnimation>& a,
                               std::uint64_t n);

// The state of one preset at time t of a d-frame animation for a glyph of size s. Unknown
// presets give the neutral state.
GlyphAnim anim_state(std::string_view preset, const PlacedGlyph& glyph, const TextLayout& layout,
                     double t, double d, float s);

// The glyph's state at local frame f of an n-frame clip from both animations; the out-animation
// runs backwards and reaches t = 0 on the clip's last frame.
GlyphAnim glyph_anim(const dwelmor_shared::TextContent& text, std::uint64_t f, std::uint64_t n,
                     const PlacedGlyph& glyph, const TextLayout& layout);

// What word timing does to one glyph at time t (frames from the clip's first frame).
struct WordFactors {
  float emphasis = 0.0f;  // 0..1, scales the glyph into the emphasis mask
  float alpha = 1.0f;     // multiplies the state's alpha
  float dy = 0.0f;        // added to the state's dy
  float scale = 1.0f;     // multiplies the state's scale
};

WordFactors word_factors(const dwelmor_shared::TextWords& words, double t, std::uint64_t word_index,
                         float s);

// Word factors on top of a glyph state: alpha and scale multiplied, dy added.
void apply(GlyphAnim& state, const WordFactors& factors);

// The rounded box of word style "box" in canvas pixels.
struct WordBox {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
  float radius = 0.0f;
  bool operator==(const WordBox&) const = default;
};

// The box at time t over the placed glyphs in layout order, or nothing when no word has started
// or the current word has no visible glyph.
std::optional<WordBox> word_box(const dwelmor_shared::TextWords& words, double t,
                                std::span<const PlacedGlyph> glyphs, float s);

namespace detail {

// A 64-bit integer hashed to a value in [0, 1).
double hash_unit(std::uint64_t z);
double ease_back(double x);
double ease_bounce(double x);
bool is_white_space(char32_t c);

}  // namespace detail

}  // namespace dwelmor_engine::text
