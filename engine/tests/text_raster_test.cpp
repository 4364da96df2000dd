// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/text/raster.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "dwelmor_engine/text/font.hpp"
#include "dwelmor_engine/text/key.hpp"
#include "font_fixtures.hpp"

namespace {

namespace text = dwelmor_engine::text;
namespace media = dwelmor_engine::media;
using dwelmor_shared::TextAlign;
using dwelmor_shared::TextCase;
using dwelmor_shared::TextContent;

// DejaVu Sans Book at 100 px: 2048 units per em, ascent 1901, line advance 2384.
constexpr float kEm = 100.0f / 2048.0f;
constexpr float kAscent = 1901 * kEm;
constexpr float kLine = 2384 * kEm;
constexpr float kAdvA = 1401 * kEm;
constexpr float kAdvB = 1405 * kEm;
constexpr float kAdvSpace = 651 * kEm;
constexpr float kAdvW = 2025 * kEm;
constexpr float kAdvHH = 1540 * kEm;

TextContent title(std::string content) {
  TextContent t;
  t.content = std::move(content);
  t.font_size = 100.0;
  return t;
}

text::TitleLayout lay(const TextContent& t, std::uint32_t w = 1000, std::uint32_t h = 500) {
  return text::layout_title(t, text::regular_face(), w, h);
}

std::u32string chars(const text::TitleLayout& l) {
  std::u32string s;
  for (const auto& g : l.glyphs) s.push_back(g.ch);
  return s;
}

const std::vector<std::uint8_t>& bytes(const media::DecodedFrame& f) {
  return std::get<media::PixelBytes>(f.pixels);
}

// The RGBA of canvas pixel (x, y) of a title frame; transparent outside its crop.
std::array<std::uint8_t, 4> pixel(const media::DecodedFrame& f, std::int64_t x, std::int64_t y) {
  const auto& c = *f.crop;
  if (x < c.x || y < c.y || x >= c.x + c.w || y >= c.y + c.h) return {0, 0, 0, 0};
  const std::uint8_t* p = bytes(f).data() + ((std::size_t(y) - c.y) * c.w + (std::size_t(x) - c.x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(TitleCase, MapsWithFullUnicodeRules) {
  const struct {
    const char* in;
    TextCase c;
    std::u32string want;
  } cases[] = {
      {"Straße", TextCase::Normal, U"Straße"},
      {"Straße", TextCase::Upper, U"STRASSE"},
      {"ΟΔΟΣ ΑΣ", TextCase::Lower, U"οδος ας"},  // final sigma at the end of a word
      {"hello  wORLD\tx\ny", TextCase::Title, U"Hello  WORLD\tX\nY"},
      {"ßa", TextCase::Title, U"SSa"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::apply_case(c.in, c.c), c.want) << c.in;
}

TEST(TitleLayout, LinesAreCentredVerticallyByPitch) {
  const auto l = lay(title("A\n\nB"));
  EXPECT_EQ(l.line_count, 3u);
  EXPECT_NEAR(l.ascent, kAscent, 1e-3);
  EXPECT_NEAR(l.pitch, kLine, 1e-3);
  const float top = (500.0f - 3 * kLine) * 0.5f;
  ASSERT_EQ(chars(l), U"AB");
  EXPECT_NEAR(l.glyphs[0].baseline, kAscent + top, 1e-3);
  EXPECT_NEAR(l.glyphs[1].baseline, kAscent + top + 2 * kLine, 1e-3);
  EXPECT_EQ(l.glyphs[1].char_index, 3u);
  EXPECT_EQ(l.layout.char_count, 4u);
  EXPECT_EQ(l.layout.word_count, 2u);
  EXPECT_EQ(lay(title("A\n\n")).line_count, 1u);  // trailing empty lines dropped
  EXPECT_EQ(lay(title("")).line_count, 1u);
}

TEST(TitleLayout, AlignsEachLineInsideTheMargins) {
  const struct {
    TextAlign align;
    float first_x;
  } cases[] = {
      {TextAlign::Left, 50.0f},  // floor(0.05 * 1000)
      {TextAlign::Right, 950.0f - kAdvA - kAdvB},
      {TextAlign::Center, (1000.0f - kAdvA - kAdvB) * 0.5f},
  };
  for (const auto& c : cases) {
    auto t = title("AB");
    t.align = c.align;
    const auto l = lay(t);
    ASSERT_EQ(l.glyphs.size(), 2u);
    EXPECT_NEAR(l.glyphs[0].x, c.first_x, 1e-3);
    EXPECT_NEAR(l.glyphs[1].x, c.first_x + kAdvA, 1e-3);
    EXPECT_NEAR(l.glyphs[1].advance, kAdvB, 1e-3);
  }
}

TEST(TitleLayout, SpacesCollapseAndEdgeSpacesTakeNoWidth) {
  auto t = title("  A  B ");
  t.align = TextAlign::Left;
  const auto l = lay(t);
  ASSERT_EQ(chars(l), U"A B");
  EXPECT_NEAR(l.glyphs[0].x, 50.0f, 1e-3);
  EXPECT_NEAR(l.glyphs[2].x, 50.0f + kAdvA + kAdvSpace, 1e-3);
  EXPECT_EQ(l.glyphs[0].char_index, 2u);
  EXPECT_EQ(l.glyphs[1].char_index, 4u);  // the space just before the word
  EXPECT_EQ(l.glyphs[1].word_index, 1u);  // carries the word after it
  EXPECT_EQ(l.glyphs[2].char_index, 5u);
  EXPECT_EQ(l.layout.char_count, 7u);
  EXPECT_EQ(l.layout.word_count, 2u);
}

TEST(TitleLayout, WrapsWholeWordsAndLetsLongOnesOverflow) {
  // Canvas 200: margin 10, available 180; "AA" is 136.8 wide, so "AA AA" needs two lines.
  const auto wrapped = lay(title("AA AA"), 200, 400);
  EXPECT_EQ(wrapped.line_count, 2u);
  ASSERT_EQ(chars(wrapped), U"AAAA");  // the space at the break is dropped
  EXPECT_NEAR(wrapped.glyphs[2].baseline - wrapped.glyphs[0].baseline, kLine, 1e-3);
  EXPECT_EQ(wrapped.glyphs[2].word_index, 1u);

  const auto wide = lay(title("WWWW A"), 200, 400);  // 395.5 wide: alone, centred, overflowing
  EXPECT_EQ(wide.line_count, 2u);
  EXPECT_NEAR(wide.glyphs[0].x, (200.0f - 4 * kAdvW) * 0.5f, 1e-3);
}

TEST(TitleLayout, OnlyLineFeedsBreakLines) {
  const auto l = lay(title("A\r\nB\tB"));
  EXPECT_EQ(l.line_count, 2u);
  EXPECT_EQ(chars(l), U"A\rB\tB");
  EXPECT_EQ(l.layout.word_count, 2u);  // a tab is no word separator
}

TEST(TitleLayout, PitchSpacingAndSizeClamps) {
  auto tight = title("A\nB");
  for (const double lh : {0.1, 0.0, -2.0}) {
    tight.line_height = lh;
    const auto l = lay(tight);
    EXPECT_NEAR(l.glyphs[1].baseline - l.glyphs[0].baseline, 0.25f * kLine, 1e-3) << lh;
  }
  auto spaced = title("A B");
  spaced.letter_spacing = 10;
  const auto l = lay(spaced);
  EXPECT_NEAR(l.glyphs[1].advance, kAdvSpace + 10, 1e-3);
  EXPECT_NEAR(l.glyphs[2].x - l.glyphs[0].x, kAdvA + kAdvSpace + 20, 1e-3);

  auto small = title("A");
  small.font_size = 2;
  EXPECT_NEAR(lay(small).ascent, 1901.0f * 4 / 2048, 1e-4);
  small.font_size = 10000;
  EXPECT_NEAR(lay(small).ascent, 1901.0f * 4096 / 2048, 1e-2);
}

TEST(TitleLayout, InkBoundsFollowGlyphsShearAndUnderline) {
  auto t = title("H");
  const auto plain = lay(t);
  // H at 100 px: 57 x 73 pixels starting 9 right of the pen, sitting on the baseline.
  const auto& g = plain.glyphs[0];
  EXPECT_NEAR(plain.layout.ink.left, g.x + 9, 1e-3);
  EXPECT_NEAR(plain.layout.ink.right, g.x + 66, 1e-3);
  EXPECT_NEAR(plain.layout.ink.top, g.baseline - 73, 1e-3);
  EXPECT_NEAR(plain.layout.ink.bottom, g.baseline, 1e-3);

  t.italic = true;
  const auto italic = lay(t);
  EXPECT_NEAR(italic.layout.ink.right, plain.layout.ink.right + 0.2126f * 73, 1e-3);
  EXPECT_NEAR(italic.layout.ink.left, plain.layout.ink.left, 1e-3);

  t.italic = false;
  t.underline = true;
  const auto under = lay(t);
  EXPECT_NEAR(under.layout.ink.left, g.x, 1e-3);
  EXPECT_NEAR(under.layout.ink.right, g.x + g.advance, 1e-3);
  EXPECT_NEAR(under.layout.ink.bottom, g.baseline + 12 + 6.25f, 1e-3);

  const auto spaces = lay(title("   "));
  EXPECT_EQ(spaces.layout.ink.right, 0.0f);
  EXPECT_EQ(spaces.layout.ink.left, 0.0f);
}

TEST(TitleRaster, NothingToDrawGivesAnEmptyFrame) {
  for (const char* content : {"", "   ", "\n\n"}) {
    auto t = title(content);
    t.animation_in = dwelmor_shared::TextAnimation{"fade_char", 10};
    const auto f = text::rasterize_at(t, 640, 360, 3, 50);
    EXPECT_TRUE(bytes(f).empty()) << content;
    EXPECT_EQ(f.crop, (media::CropRect{0, 0, 0, 0}));
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 360u);
    EXPECT_EQ(f.frame, 3u);
  }
  const auto outside = text::rasterize_at(title("A"), 0, 0, 0, 0);  // a 1 x 1 canvas
  EXPECT_EQ(outside.width, 1u);
  EXPECT_TRUE(outside.validate());
}

TEST(TitleRaster, FillCoversTheGlyphAndNothingElse) {
  auto t = title("H");
  t.color = {1, 0, 0, 1};
  const auto f = text::rasterize_at(t, 400, 300, 0, 1);
  ASSERT_TRUE(f.validate());
  const auto ink = lay(t, 400, 300).layout.ink;
  const auto& c = *f.crop;
  EXPECT_GE(double(c.x), std::floor(ink.left));
  EXPECT_LE(double(c.x + c.w), std::ceil(ink.right));
  EXPECT_GE(double(c.y), std::floor(ink.top));
  EXPECT_LE(double(c.y + c.h), std::ceil(ink.bottom));
  EXPECT_GE(c.w, 55u);
  EXPECT_GE(c.h, 71u);
  // Left stem solid red; between the stems above the bar clear.
  const auto mid_y = std::int64_t(ink.top + 15);
  EXPECT_EQ(pixel(f, std::int64_t(ink.left) + 5, mid_y), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(f, std::int64_t((ink.left + ink.right) / 2), mid_y)[3], 0);
  EXPECT_GT(text::glyph_cache().size(), 0u);
}

TEST(TitleRaster, OutlineShadowAndBoxLayers) {
  auto plain = title("H");
  const auto base = *text::rasterize_at(plain, 400, 300, 0, 1).crop;

  auto stroked = plain;
  stroked.stroke_width = 4;
  stroked.stroke_color = {0, 0, 1, 1};
  const auto s = text::rasterize_at(stroked, 400, 300, 0, 1);
  EXPECT_NEAR(double(s.crop->x), double(base.x) - 4, 1.0);
  EXPECT_NEAR(double(s.crop->w), double(base.w) + 8, 2.0);
  const auto row = std::int64_t(s.crop->y + s.crop->h / 2);
  EXPECT_EQ(pixel(s, s.crop->x + 1, row), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));

  auto shadowed = plain;
  shadowed.shadow = dwelmor_shared::TextShadow{{-3.5, 2.0}, 0.0, {0, 0, 0, 1}};
  const auto sh = *text::rasterize_at(shadowed, 400, 300, 0, 1).crop;
  EXPECT_NEAR(double(sh.x), double(base.x) - 4, 1.0);  // 3.5 to the left, antialiased
  EXPECT_EQ(sh.y, base.y);
  EXPECT_EQ(sh.y + sh.h, base.y + base.h + 2);

  auto boxed = plain;
  boxed.background = dwelmor_shared::TextBox{{0, 1, 0, 1}, 10.0, 0.0};
  const auto b = text::rasterize_at(boxed, 400, 300, 0, 1);
  const auto ink = lay(plain, 400, 300).layout.ink;
  EXPECT_EQ(b.crop->x, std::uint32_t(std::ceil(ink.left - 10 - 0.5f)));
  EXPECT_EQ(b.crop->y, std::uint32_t(std::ceil(ink.top - 10 - 0.5f)));
  EXPECT_EQ(pixel(b, b.crop->x, b.crop->y), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
}

TEST(TitleRaster, UnderlineDrawsUnderEveryCell) {
  auto t = title("A B");
  t.underline = true;
  const auto f = text::rasterize_at(t, 600, 300, 0, 1);
  const auto l = lay(t, 600, 300);
  const auto y = std::int64_t(l.glyphs[0].baseline + 12 + 3);  // inside the 6.25 px bar
  for (const auto& g : l.glyphs)
    EXPECT_EQ(pixel(f, std::int64_t(g.x + g.advance / 2), y)[3], 255) << char(g.ch);
}

TEST(TitleRaster, SyntheticBoldDilatesByTheSize) {
  const text::testing::EmptyRegistry empty;
  const auto mono = text::testing::read_bytes(text::testing::kDejaVu / "DejaVuSansMono.ttf");
  text::Family family;
  family.regular = std::make_unique<text::LazyFont>(mono);
  text::registry().insert("mono", std::move(family));
  for (const auto& [size, grow] : {std::pair{96.0, 2u}, std::pair{300.0, 3u}}) {
    auto t = title("I");
    t.font = "mono";
    t.font_size = size;
    const auto plain = *text::rasterize_at(t, 800, 600, 0, 1).crop;
    t.bold = true;
    const auto bold = *text::rasterize_at(t, 800, 600, 0, 1).crop;
    EXPECT_EQ(bold.w, plain.w + 2 * grow) << size;
    EXPECT_EQ(bold.x, plain.x - grow) << size;
  }
}

TEST(TitleRaster, AnimationStatesShowAtKeyFrames) {
  auto t = title("HH");
  t.animation_in = dwelmor_shared::TextAnimation{"typewriter", 10};
  t.animation_out = dwelmor_shared::TextAnimation{"fade_char", 10};
  const auto first = text::rasterize_at(t, 600, 300, 0, 100);
  const auto both = text::rasterize_at(t, 600, 300, 5, 100);
  const auto still = text::rasterize_at(t, 600, 300, 50, 100);
  const auto last = text::rasterize_at(t, 600, 300, 99, 100);
  EXPECT_LT(first.crop->w, both.crop->w * 2 / 3);  // one H of two
  EXPECT_EQ(both.crop, still.crop);
  EXPECT_TRUE(bytes(last).empty());  // the out fade reaches nothing on the last frame
  EXPECT_EQ(first.frame, 0u);
  EXPECT_EQ(both.frame, 5u);
  EXPECT_EQ(still.frame, 10u);  // every still frame shares the first still frame's key
  EXPECT_EQ(still.frame, text::text_source_frame(t, 50, 100));
}

TEST(TitleRaster, HighlightedWordTakesTheWordsColour) {
  auto t = title("H H");
  t.words = dwelmor_shared::TextWords{{0.0, 50.0}, dwelmor_shared::WordStyle::Highlight, {1, 0, 0, 1}};
  const auto f = text::rasterize_at(t, 600, 300, 5, 100);
  const auto l = lay(t, 600, 300);
  const auto y = std::int64_t(l.glyphs[0].baseline - 20);
  const auto stem = [&](const text::PlacedGlyph& g) { return std::int64_t(g.x + 9 + 4); };
  EXPECT_EQ(pixel(f, stem(l.glyphs[0]), y), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(f, stem(l.glyphs[2]), y), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(f.frame, text::kWordKeyBase + 1);
}

TEST(TitleRaster, WordBoxIsDrawnUnderTheCurrentWord) {
  auto t = title("H H");
  t.words = dwelmor_shared::TextWords{{0.0, 50.0}, dwelmor_shared::WordStyle::Box, {0, 0, 1, 1}};
  const auto f = text::rasterize_at(t, 600, 300, 10, 100);
  const auto l = lay(t, 600, 300);
  const auto& g = l.glyphs[0];
  // Between the stems above the bar: box colour, not text.
  const auto inside = pixel(f, std::int64_t(g.x + g.advance / 2), std::int64_t(g.baseline - 60));
  EXPECT_EQ(inside, (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  const auto& second = l.glyphs[2];
  EXPECT_EQ(pixel(f, std::int64_t(second.x + second.advance / 2), std::int64_t(second.baseline - 60))[3], 0);
}

TEST(TitleRaster, OverflowIsClippedToTheCanvas) {
  auto t = title("WWWWWW");
  t.underline = true;  // ink in every column
  const auto f = text::rasterize_at(t, 200, 200, 0, 1);
  ASSERT_TRUE(f.validate());
  EXPECT_EQ(f.crop->x, 0u);
  EXPECT_EQ(f.crop->w, 200u);
}

TEST(TitleRaster, OverlappingGlyphsTakeTheLargerCoverage) {
  auto t = title("HH");
  t.letter_spacing = -kAdvHH;  // the second H lands exactly on the first
  t.animation_in = dwelmor_shared::TextAnimation{"fade_word", 10};
  // One word: both glyphs at alpha 0.4 on frame 2; combined by maximum they stay at 0.4.
  const auto f = text::rasterize_at(t, 400, 300, 2, 100);
  const auto l = lay(t, 400, 300);
  ASSERT_NEAR(l.glyphs[0].x, l.glyphs[1].x, 1e-3);
  EXPECT_EQ(pixel(f, std::int64_t(l.glyphs[0].x + 13), std::int64_t(l.glyphs[0].baseline - 20)),
            (std::array<std::uint8_t, 4>{255, 255, 255, 102}));
}

TEST(TitleRaster, InkFarOffCanvasDoesNotChangeWhatShows) {
  // A left-aligned word running thousands of pixels past the right edge draws, on the canvas,
  // exactly what its first letters draw alone.
  auto t = title("HHW");
  t.align = TextAlign::Left;
  t.font_size = 300;
  t.stroke_width = 6;
  t.shadow = dwelmor_shared::TextShadow{{5.5, 4.0}, 10.0, {0, 0, 0, 1}};
  const auto near = text::rasterize_at(t, 400, 400, 0, 1);
  t.content = "HHW" + std::string(60, 'W');
  const auto far = text::rasterize_at(t, 400, 400, 0, 1);
  ASSERT_TRUE(far.validate());
  for (std::int64_t y = 0; y < 400; y += 3)
    for (std::int64_t x = 0; x < 300; x += 3)
      ASSERT_EQ(pixel(near, x, y), pixel(far, x, y)) << x << "," << y;
}

TEST(TitleRaster, MissingCharactersDrawTheFacesGlyphZero) {
  // U+10FFFD is in no face: DejaVu's glyph 0 is a hollow box, drawn with the glyph's advance.
  const auto l = lay(title("\xF4\x8F\xBF\xBD"));
  ASSERT_EQ(l.glyphs.size(), 1u);
  EXPECT_EQ(text::regular_face().glyph_index(0x10FFFD), 0u);
  EXPECT_NEAR(l.glyphs[0].advance, text::regular_face().metrics(0, 100.0f).advance, 1e-3);
  const auto f = text::rasterize_at(title("\xF4\x8F\xBF\xBD"), 400, 300, 0, 1);
  EXPECT_FALSE(bytes(f).empty());
}

TEST(TitleRaster, ItalicShearsTheTopToTheRight) {
  auto t = title("l");
  const auto upright = *text::rasterize_at(t, 400, 300, 0, 1).crop;
  t.italic = true;
  const auto italic = *text::rasterize_at(t, 400, 300, 0, 1).crop;
  // The stem is 76 px tall above the baseline: its top moves about 0.2126 * 76 = 16 px right.
  EXPECT_NEAR(double(italic.x + italic.w) - double(upright.x + upright.w), 16.0, 1.5);
  EXPECT_NEAR(double(italic.x), double(upright.x), 1.0);
}

// Shadows thrown far away: what cannot land on the canvas costs nothing and changes nothing,
// however large the offset (documents hold any finite number).
TEST(TitleRaster, AShadowThatCannotLandLeavesThePictureAsWithout) {
  auto t = title("Hello");
  t.font_size = 40;
  const auto plain = text::rasterize_at(t, 320, 180, 0, 1);
  for (const auto& [ox, oy] :
       {std::pair{20000.0, 20000.0}, std::pair{-20000.0, 3.0}, std::pair{4000.5, -4000.25},
        std::pair{1e30, -1e30}, std::pair{-1e300, 1e300}}) {
    t.shadow = dwelmor_shared::TextShadow{{ox, oy}, 10.0, {0.0f, 0.0f, 0.0f, 1.0f}};
    const auto f = text::rasterize_at(t, 320, 180, 0, 1);
    EXPECT_EQ(f.crop, plain.crop) << ox << "," << oy;
    EXPECT_EQ(bytes(f), bytes(plain)) << ox << "," << oy;
  }
}

// A shadow from ink far off the canvas still lands where it should. Right-aligned text ends at
// the margin: on a canvas 18 px wider with the same margin the text sits 18 px further right, so
// with 18 px less offset its shadow falls on the same pixels (the text itself is invisible).
TEST(TitleRaster, AShadowFromFarOffTheCanvasLandsInPlace) {
  auto t = title(std::string(40, 'W'));  // about 4000 px wide: overflows far to the left
  t.align = TextAlign::Right;
  t.color = {1.0f, 1.0f, 1.0f, 0.0f};
  for (const double blur : {0.0, 8.0}) {  // full and half resolution
    t.shadow = dwelmor_shared::TextShadow{{2400.0, 20.0}, blur, {0.2f, 0.4f, 0.9f, 1.0f}};
    const auto narrow = text::rasterize_at(t, 200, 300, 0, 1);
    t.shadow->offset[0] -= 18.0;
    const auto wide = text::rasterize_at(t, 218, 300, 0, 1);  // margin floor(10.9) = 10 as well
    ASSERT_FALSE(bytes(narrow).empty()) << blur;
    for (std::int64_t y = 0; y < 300; ++y)
      for (std::int64_t x = 0; x < 200; ++x)
        ASSERT_EQ(pixel(narrow, x, y), pixel(wide, x, y)) << blur << " at " << x << "," << y;
  }
}

// Document values far outside any sensible range only push ink out of sight: no integer overflow
// (the sanitizer build checks float-to-integer conversions), no huge masks.
TEST(TitleRaster, HugeDocumentValuesDrawNothingOrWhatFits) {
  const auto plain = text::rasterize_at(title("A"), 320, 180, 0, 1);
  const struct {
    const char* name;
    void (*edit)(TextContent&);
    bool empty;
  } cases[] = {
      {"letter spacing 1e30", [](TextContent& t) { t.letter_spacing = 1e30; }, true},
      {"letter spacing -1e300", [](TextContent& t) { t.letter_spacing = -1e300; }, true},
      {"line height 1e300", [](TextContent& t) { t.line_height = 1e300; }, true},
      {"box padding 1e300",
       [](TextContent& t) {
         t.background = dwelmor_shared::TextBox{{0.0f, 0.0f, 0.0f, 1.0f}, 1e300, 1e300};
       },
       false},
      {"an underlined cell 1e30 wide crosses the canvas",
       [](TextContent& t) {
         t.underline = true;
         t.letter_spacing = 1e30;
       },
       false},
  };
  for (const auto& c : cases) {
    auto t = title("A");
    c.edit(t);
    const auto f = text::rasterize_at(t, 320, 180, 0, 1);
    ASSERT_TRUE(f.validate()) << c.name;
    EXPECT_EQ(bytes(f).empty(), c.empty) << c.name;
    if (!c.empty) {
      EXPECT_GE(f.crop->w, plain.crop->w) << c.name;
    }
  }
}

}  // namespace
