// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Title layout and rasterisation: a title's text is case-mapped, broken into lines at line feeds
// and at single spaces to fit the canvas less 5 % side margins, centred vertically, and drawn on
// the CPU into an 8-bit straight-alpha RGBA picture (fill, outline, shadow, boxes, underline,
// animation, word emphasis) that keeps only its inked rectangle.
//
// Example, the picture of local frame f of an n-frame title on a 1920 x 1080 canvas:
//   media::DecodedFrame frame = rasterize_at(title, 1920, 1080, f, n);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dwelmor_engine/media.hpp"
#include "dwelmor_engine/text/anim.hpp"
#include "dwelmor_shared/title.hpp"

namespace dwelmor_engine::text {

class Face;

// The content with the title's case applied, as Unicode scalar values.
std::u32string apply_case(const std::string& content, dwelmor_shared::TextCase text_case);

// A laid-out title: its placed glyphs in reading order (spaces between words on a line
// included), the summary the animation reads, and the line geometry.
struct TitleLayout {
  std::vector<PlacedGlyph> glyphs;
  TextLayout layout;
  std::size_t line_count = 0;
  float ascent = 0.0f;  // A, at the title's size
  float pitch = 0.0f;   // L, baseline to baseline
};

// Lays the title out with `face` on a W x H canvas (sizes at least 1).
TitleLayout layout_title(const dwelmor_shared::TextContent& text, const Face& face,
                         std::uint32_t width, std::uint32_t height);

// The title's picture at local frame f of an n-frame clip on a W x H canvas. Never fails: text
// that draws nothing gives a frame without pixels and a zero crop. Holds the font registry's
// read lock throughout.
media::DecodedFrame rasterize_at(const dwelmor_shared::TextContent& text, std::uint32_t width,
                                 std::uint32_t height, std::uint64_t f, std::uint64_t n);

}  // namespace dwelmor_engine::text
