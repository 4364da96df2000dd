// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/text/anim.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using dwelmor_engine::text::anim_state;
using dwelmor_engine::text::apply;
using dwelmor_engine::text::glyph_anim;
using dwelmor_engine::text::GlyphAnim;
using dwelmor_engine::text::kOwnChar;
using dwelmor_engine::text::PlacedGlyph;
using dwelmor_engine::text::TextLayout;
using dwelmor_engine::text::word_box;
using dwelmor_engine::text::word_factors;
using dwelmor_engine::text::WordBox;
using dwelmor_engine::text::WordFactors;
using dwelmor_shared::TextAnimation;
using dwelmor_shared::TextContent;
using dwelmor_shared::TextWords;
using dwelmor_shared::WordStyle;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTol = 1e-4;

// Builds a PlacedGlyph whose braced fields run char index, word index, x, baseline, advance,
// character, so advance and baseline are swapped relative to the parameter order; the defaults
// give a 10-wide 'a' at x 0 on baseline 100.
PlacedGlyph glyph(std::uint64_t char_index, std::uint64_t word_index, float x = 0.0f,
                  float advance = 10.0f, char32_t ch = U'a', float baseline = 100.0f) {
  return {char_index, word_index, x, baseline, advance, ch};
}

// The braced TextLayout takes bounds first (zero height), then the word count, then the character
// count, the reverse of the parameter order; the default 0..100 span puts the text centre at 50,
// which the tracking rows measure against.
TextLayout layout(std::uint64_t chars, std::uint64_t words, float left = 0.0f,
                  float right = 100.0f) {
  return {{left, 0.0f, right, 0.0f}, words, chars};
}

// The character must match exactly, while every float field is compared within kTol, since the
// expected values carry about seven significant digits.
void expect_state(const GlyphAnim& got, const GlyphAnim& want) {
  EXPECT_EQ(got.ch, want.ch);
  EXPECT_NEAR(got.alpha, want.alpha, kTol);
  EXPECT_NEAR(got.dx, want.dx, kTol);
  EXPECT_NEAR(got.dy, want.dy, kTol);
  EXPECT_NEAR(got.scale, want.scale, kTol);
  EXPECT_NEAR(got.blur, want.blur, kTol);
}

// The defaults describe an untouched glyph: full scale, no offset, no blur and kOwnChar, which the
// rows below use for a glyph showing its own character.
GlyphAnim state(float alpha, float dx = 0, float dy = 0, float scale = 1, float blur = 0,
                char32_t ch = kOwnChar) {
  return {ch, alpha, dx, dy, scale, blur};
}

// Presets at hand-computed moments. back(0.5) = 1.0876975, back(0.25) = 0.81740969,
// bounce(0.5) = 0.765625; glyph size 100 throughout.
TEST(TitleAnimation, PresetsAtKeyTimes) {
  // Each row gives a preset, a glyph, a layout, the time t and the duration d in frames, and the
  // expected state. The fade_char and random windows here are 0.35 of the duration whatever the
  // character count (7 of 20), with delays spread over the other 0.65 (13 of 20). Tracking fits dx
  // = 0.8·(1 − t/d)^4 times the 40 units from glyph centre 90 to text centre 50: at t 2.5 that is
  // 0.75^4 · 32 = 10.125, and at t 5 it is 2. An unknown preset and a zero duration both give the
  // neutral, finished state.
  const struct {
    const char* name;
    const char* preset;
    PlacedGlyph g;
    TextLayout l;
    double t, d;
    GlyphAnim want;
  } cases[] = {
      {"pop half way", "pop", glyph(0, 0), layout(1, 1), 2, 10, state(1, 0, 0, 1.0876975f)},
      {"pop quarter", "pop", glyph(0, 0), layout(1, 1), 1, 10, state(0.75f, 0, 0, 0.81740969f)},
      {"pop start", "pop", glyph(0, 0), layout(1, 1), 0, 10, state(0, 0, 0, 0)},
      {"wave half", "wave", glyph(0, 0), layout(1, 1), 2.25, 10, state(1, 0, -6.138825f)},
      {"wave done", "wave", glyph(0, 0), layout(1, 1), 4.5, 10, state(1)},
      {"bounce start", "bounce", glyph(0, 0), layout(1, 1), 0, 10, state(0, 0, -120)},
      {"bounce half", "bounce", glyph(0, 0), layout(1, 1), 2.5, 10, state(1, 0, -28.125f)},
      {"bounce done", "bounce", glyph(0, 0), layout(1, 1), 5, 10, state(1)},
      {"blur_in half", "blur_in", glyph(0, 0), layout(1, 1), 2.5, 10, state(0.8f, 0, 0, 1, 4.5f)},
      // 5 characters over 20 frames: window 7, delays 13 i / 4.
      {"fade_char first", "fade_char", glyph(0, 0), layout(5, 1), 3.5, 20, state(0.5f)},
      {"fade_char last waits", "fade_char", glyph(4, 0), layout(5, 1), 13, 20, state(0)},
      {"fade_char last half", "fade_char", glyph(4, 0), layout(5, 1), 16.5, 20, state(0.5f)},
      {"fade_char middle", "fade_char", glyph(2, 0), layout(5, 1), 10, 20, state(3.5f / 7)},
      // 6 characters shuffled: character 0 takes slot 3 (delay 7.8), character 3 slot 0.
      {"random slot 3", "random", glyph(0, 0), layout(6, 1), 11.3, 20, state(0.5f)},
      {"random slot 0", "random", glyph(3, 0), layout(6, 1), 3.5, 20, state(0.5f)},
      {"typewriter before", "typewriter", glyph(2, 0), layout(4, 1), 3.9, 8, state(0)},
      {"typewriter at", "typewriter", glyph(2, 0), layout(4, 1), 4, 8, state(1)},
      {"typewriter one char", "typewriter", glyph(0, 0), layout(1, 1), 0, 8, state(1)},
      // 3 words over 20 frames: window 10, delays 5 i.
      {"fade_word third", "fade_word", glyph(9, 2), layout(12, 3), 15, 20, state(0.5f)},
      {"rise_word half", "rise_word", glyph(0, 0), layout(1, 1), 2.5, 10, state(0.5f, 0, 15)},
      {"drop_word half", "drop_word", glyph(0, 0), layout(1, 1), 2.5, 10, state(0.5f, 0, -20)},
      {"zoom_word half", "zoom_word", glyph(0, 0), layout(1, 1), 2.5, 10, state(0.5f, 0, 0, 1.25f)},
      {"blur_word half", "blur_word", glyph(0, 0), layout(1, 1), 2.75, 10,
       state(0.8f, 0, 0, 1.03f, 5.5f)},
      {"slide_word half", "slide_word", glyph(0, 0), layout(1, 1), 2.5, 10, state(0.5f, -9.375f)},
      // Edge 120 wide sweeping -120 .. 220: at half way it stands at 50.
      {"wipe behind edge", "wipe", glyph(0, 0, -70), layout(1, 1), 5, 10, state(1)},
      {"wipe in edge", "wipe", glyph(0, 0, -10), layout(1, 1), 5, 10, state(0.5f)},
      {"wipe ahead", "wipe", glyph(0, 0, 50), layout(1, 1), 5, 10, state(0)},
      {"tracking quarter", "tracking", glyph(0, 0, 80, 20), layout(1, 1), 2.5, 10,
       state(0.5f, 10.125f)},
      {"tracking half", "tracking", glyph(0, 0, 80, 20), layout(1, 1), 5, 10, state(1, 2)},
      {"shake", "shake", glyph(1, 0), layout(4, 1), 2.5, 10, state(1, 4.48724f, -4.84925f)},
      {"shake ends still", "shake", glyph(1, 0), layout(4, 1), 10, 10, state(1)},
      {"decode scrambled", "decode", glyph(0, 0), layout(4, 1), 8.5, 20,
       state(0.85f, 0, 0, 1, 0, U'Q')},
      {"decode hidden", "decode", glyph(2, 0), layout(4, 1), 3.2, 20, state(0, 0, 0, 1, 0, U'P')},
      {"decode resolved", "decode", glyph(0, 0), layout(4, 1), 8.75, 20, state(1)},
      {"decode keeps spaces", "decode", glyph(0, 0, 0, 10, U' '), layout(4, 1), 0, 20, state(1)},
      {"decode keeps tabs", "decode", glyph(0, 0, 0, 10, U'\t'), layout(4, 1), 0, 20, state(1)},
      {"decode keeps line feeds", "decode", glyph(0, 0, 0, 10, U'\n'), layout(4, 1), 0, 20,
       state(1)},
      // Character 1 stops glitching at 14.872 frames.
      {"glitch", "glitch", glyph(1, 0), layout(4, 1), 2, 20, state(1, 11.305130f)},
      {"glitch over", "glitch", glyph(1, 0), layout(4, 1), 14.9, 20, state(1)},
      {"unknown preset", "sparkle", glyph(0, 0), layout(1, 1), 0, 10, state(1)},
      {"zero duration ends", "fade_char", glyph(3, 0), layout(5, 1), 0, 0, state(1)},
  };
  // SCOPED_TRACE tags any failing EXPECT inside the loop with the row's name, since all rows share
  // one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row assumes a glyph size of 100, passed as the last argument.
    expect_state(anim_state(c.preset, c.g, c.l, c.t, c.d, 100.0f), c.want);
  }
}

// The glyph size here is 50, not 100, yet each alpha must still be 0.5, so the shuffle and its
// timing depend only on the character count and duration. Slot 1 appears twice, so two characters
// share a delay.
TEST(TitleAnimation, RandomOrderIsAFixedPermutationOfSlots) {
  // Slots of 6 characters: 3, 1, 1, 0, 2, 4 (repeats allowed); the same on every call.
  const int slots[] = {3, 1, 1, 0, 2, 4};
  for (std::uint64_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // The delay step is 13/5 for 6 characters over 20 frames: slot 3 gives 7.8 + 3.5 = 11.3,
    // matching the "random slot 3" row.
    const double t = 13.0 * slots[i] / 5.0 + 3.5;  // half way through its window of 7
    EXPECT_NEAR(anim_state("random", glyph(i, 0), layout(6, 1), t, 20, 50).alpha, 0.5, kTol);
  }
}

// Every probe uses glyph 3 of a 9-character text over 30 frames at size 60, so only the preset and
// the time vary.
TEST(TitleAnimation, RandomEffectsChangeOnlyOnWholeFrames) {
  const auto at = [](const char* preset, double t) {
    return anim_state(preset, glyph(3, 0), layout(9, 1), t, 30, 60);
  };
  for (const char* preset : {"decode", "glitch"}) {
    SCOPED_TRACE(preset);
    // Times 2.1 and 2.9 fall in the same whole frame, so every field must agree; at 3.1, in the
    // next frame, the character or dx must differ.
    expect_state(at(preset, 2.1), at(preset, 2.9));
    const auto a = at(preset, 2.1);
    const auto next = at(preset, 3.1);
    EXPECT_FALSE(a.ch == next.ch && a.dx == next.dx);
  }
  // The shake's amplitude fades continuously; its direction holds for a whole frame.
  EXPECT_NEAR(at("shake", 2.1).dx / at("shake", 2.1).dy, at("shake", 2.9).dx / at("shake", 2.9).dy,
              1e-5);
  EXPECT_NE(at("shake", 2.1).dx / at("shake", 2.1).dy, at("shake", 3.1).dx / at("shake", 3.1).dy);
}

// Builds a one-character text at font size 100; an empty optional leaves that side without an
// animation.
TextContent titled(std::optional<TextAnimation> in, std::optional<TextAnimation> out) {
  TextContent t;
  t.content = "x";
  t.font_size = 100;
  t.animation_in = std::move(in);
  t.animation_out = std::move(out);
  return t;
}

// Frames 0 to 79 lie before the out window of the last 20 frames, so glyph 4 stays fully shown
// there.
TEST(TitleAnimation, OutAnimationRunsBackwardsOverTheLastFrames) {
  // 5 characters, fade_char over 20 frames of a 100-frame clip: window 7, last delay 13.
  const auto text = titled(std::nullopt, TextAnimation{"fade_char", 20});
  const auto l = layout(5, 1);
  for (std::uint64_t f : {0, 50, 79}) {
    SCOPED_TRACE(f);
    expect_state(glyph_anim(text, f, 100, glyph(4, 0), l), state(1));
  }
  EXPECT_NEAR(glyph_anim(text, 80, 100, glyph(0, 0), l).alpha, 1.0, kTol);
  // The fitted mapping is t = 99 − frame, running backwards: frame 80 gives t 19, so glyph 4 is 19
  // − 13 = 6 frames into its 7-frame window, while glyph 0 finished its window at t 7. At frame
  // 99, t is 0 and every glyph is hidden.
  EXPECT_NEAR(glyph_anim(text, 80, 100, glyph(4, 0), l).alpha, 6.0 / 7.0, kTol);
  for (std::uint64_t i = 0; i < 5; ++i)
    EXPECT_EQ(glyph_anim(text, 99, 100, glyph(i, 0), l).alpha, 0.0f) << i;
  // Past the clip's end the out-animation has not "started" again: still invisible.
  EXPECT_EQ(glyph_anim(text, 100, 100, glyph(0, 0), l).alpha, 0.0f);
}

TEST(TitleAnimation, DurationsAreCompressedToTheClip) {
  // 30 frames in a 10-frame clip play over 10: window 3.5.
  const auto text = titled(TextAnimation{"fade_char", 30}, std::nullopt);
  // With one character the window is 0.35 of the compressed 10 frames, so frame 3 gives alpha 3 /
  // 3.5.
  EXPECT_NEAR(glyph_anim(text, 3, 10, glyph(0, 0), layout(1, 1)).alpha, 3.0 / 3.5, kTol);
  // Duration 0 animates over one frame: only frame 0 is animated, at p = 0.
  const auto instant = titled(TextAnimation{"fade_char", 0}, std::nullopt);
  EXPECT_EQ(glyph_anim(instant, 0, 10, glyph(0, 0), layout(1, 1)).alpha, 0.0f);
  EXPECT_EQ(glyph_anim(instant, 1, 10, glyph(0, 0), layout(1, 1)).alpha, 1.0f);
}

TEST(TitleAnimation, InAndOutCombine) {
  // tracking both ways over a whole 10-frame clip: at frame 3 the in-animation is at o = 0.3
  // (alpha 0.6) and the out-animation at t = 6, o = 0.6 (alpha 1); offsets add.
  const auto text = titled(TextAnimation{"tracking", 10}, TextAnimation{"tracking", 10});
  const auto g = glyph(0, 0, 80, 20);  // centre 90, text centre 50
  // Alphas multiply: 0.6 from the in-animation times 1 from the out-animation.
  const auto a = glyph_anim(text, 3, 10, g, layout(1, 1));
  EXPECT_NEAR(a.alpha, 0.6, kTol);
  // Each side contributes 0.8·(1 − o)^4 · 40; the in side at o 0.3 and the out side at o 0.6 give
  // 0.7^4 and 0.4^4.
  EXPECT_NEAR(a.dx, 0.8 * (std::pow(0.7, 4) + std::pow(0.4, 4)) * 40.0, kTol);

  // Blur takes the larger; the out-animation's character replaces the glyph's.
  const auto blur = titled(TextAnimation{"blur_in", 10}, TextAnimation{"decode", 10});
  const auto b = glyph_anim(blur, 3, 10, glyph(0, 0), layout(1, 1));
  EXPECT_NEAR(b.blur, 0.18 * 100 * 0.4 * 0.4, kTol);  // in: p = 0.6
  EXPECT_NE(b.ch, kOwnChar);                          // out: t = 6 < resolve time 10
  // 0.96 is blur_in's alpha at p 0.6 and 0.85 is decode's scrambled alpha; the two multiply.
  EXPECT_NEAR(b.alpha, 0.96 * 0.85, kTol);
}

// With neither animation the glyph is left unchanged, even on a one-frame clip at frame 0.
TEST(TitleAnimation, NoAnimationIsNeutral) {
  expect_state(glyph_anim(titled(std::nullopt, std::nullopt), 0, 1, glyph(0, 0), layout(1, 1)),
               state(1));
}

// Each start is the frame at which the word with that index begins. The rows fit an emphasis
// easing of 1 − (1 − t/3)^2 over three frames (1/3 gives 5/9, 2/3 gives 8/9), held until the next
// word starts and then falling linearly to 0 over two frames. Reveal keeps later words hidden
// until they start, then rises with dy = 22·(1 − alpha) at size 100: 22 · 4/9 = 9.78. Non-finite
// starts never arrive, and an empty list leaves words visible with no emphasis.
TEST(TitleAnimation, WordEmphasisFollowsStarts) {
  const TextWords highlight{{0, 10}, WordStyle::Highlight, {}};
  const TextWords pop{{0, 10}, WordStyle::Pop, {}};
  const TextWords karaoke{{0, 10}, WordStyle::Karaoke, {}};
  const TextWords reveal{{0, 10}, WordStyle::Reveal, {}};
  const TextWords box{{0, 10}, WordStyle::Box, {}};
  const TextWords never{{0, kInf}, WordStyle::Reveal, {}};
  const TextWords not_a_number{{0, std::nan("")}, WordStyle::Reveal, {}};
  const TextWords empty{{}, WordStyle::Highlight, {}};
  const struct {
    const char* name;
    const TextWords& words;
    double t;
    std::uint64_t word;
    WordFactors want;
  } cases[] = {
      {"starts easing", highlight, 0, 0, {0, 1, 0, 1}},
      {"one frame in", highlight, 1, 0, {5.0f / 9, 1, 0, 1}},
      {"fully from frame 3", highlight, 3, 0, {1, 1, 0, 1}},
      {"next word starts", highlight, 10, 0, {1, 1, 0, 1}},
      {"fading out", highlight, 11, 0, {0.5f, 1, 0, 1}},
      {"faded", highlight, 12, 0, {0, 1, 0, 1}},
      {"second word", highlight, 13, 1, {1, 1, 0, 1}},
      {"words past the list use its last start", highlight, 13, 5, {1, 1, 0, 1}},
      {"not started", highlight, 9, 1, {0, 1, 0, 1}},
      {"pop grows", pop, 2, 0, {8.0f / 9, 1, 0, 1.15227765f}},
      {"pop shrinks with the fade", pop, 11, 0, {0.5f, 1, 0, 1.07f}},
      {"karaoke stays", karaoke, 50, 0, {1, 1, 0, 1}},
      {"reveal hidden", reveal, 5, 1, {0, 0, 0, 1}},
      {"reveal rising", reveal, 11, 1, {0, 5.0f / 9, 9.7777778f, 1}},
      {"reveal done", reveal, 13, 1, {0, 1, 0, 1}},
      {"box draws no emphasis", box, 5, 0, {0, 1, 0, 1}},
      {"infinite start never shows", never, 1e9, 1, {0, 0, 0, 1}},
      {"NaN start never shows", not_a_number, 1e9, 1, {0, 0, 0, 1}},
      {"empty starts", empty, 5, 0, {0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the text size, 100 for every row.
    const WordFactors got = word_factors(c.words, c.t, c.word, 100.0f);
    EXPECT_NEAR(got.emphasis, c.want.emphasis, kTol);
    EXPECT_NEAR(got.alpha, c.want.alpha, kTol);
    EXPECT_NEAR(got.dy, c.want.dy, kTol);
    EXPECT_NEAR(got.scale, c.want.scale, kTol);
  }
}

TEST(TitleAnimation, WordFactorsApplyOnTopOfTheState) {
  GlyphAnim a = state(0.5f, 1, 2, 2);
  // The factors are emphasis, alpha, dy, scale: alpha and scale multiply, dy adds, and emphasis,
  // dx and blur leave the state as it was (0.5·0.5 = 0.25, 2 + 3 = 5, 2·1.5 = 3).
  apply(a, WordFactors{0.3f, 0.5f, 3, 1.5f});
  expect_state(a, state(0.25f, 1, 5, 3));
}

// "ab cd" at size 50: word 0 spans 10..50, a space, word 1 spans 60..100, baseline 100.
std::vector<PlacedGlyph> two_words(float second_baseline = 100.0f) {
  // The space carries word index 1 but stays out of that word's box: the box for word 1 starts at
  // 52 = 60 − 8, not 42.
  return {glyph(0, 0, 10, 20, U'a'), glyph(1, 0, 30, 20, U'b'), glyph(2, 1, 50, 10, U' '),
          glyph(3, 1, 60, 20, U'c', second_baseline), glyph(4, 1, 80, 20, U'd', second_baseline)};
}

TEST(TitleAnimation, WordBoxGrowsAndGlides) {
  const TextWords words{{0, 10}, WordStyle::Box, {}};
  // The box scales by 0.6 + 0.4·emphasis about its centre, and one frame after a start the
  // emphasis is 5/9.
  const double g = 0.6 + 0.4 * 5.0 / 9.0;
  const struct {
    const char* name;
    std::vector<PlacedGlyph> glyphs;
    double t;
    std::optional<WordBox> want;
  } cases[] = {
      {"before any start", two_words(), -1, std::nullopt},
      {"settled on the first word", two_words(), 3, WordBox{2, 57, 58, 116, 11}},
      {"grows from its centre", two_words(), 0, WordBox{13.2f, 68.8f, 46.8f, 104.2f, 11}},
      {"glides along the line", two_words(), 11,
       WordBox{2 + 50 * 5.0f / 9, 57, 58 + 50 * 5.0f / 9, 116, 11}},
      {"grows again on a new line", two_words(200), 11,
       WordBox{float(80 - 28 * g), float(186.5 - 29.5 * g), float(80 + 28 * g),
               float(186.5 + 29.5 * g), 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = word_box(words, c.t, c.glyphs, 50.0f);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_NEAR(got->left, c.want->left, kTol);
    EXPECT_NEAR(got->top, c.want->top, kTol);
    EXPECT_NEAR(got->right, c.want->right, kTol);
    EXPECT_NEAR(got->bottom, c.want->bottom, kTol);
    EXPECT_NEAR(got->radius, c.want->radius, kTol);
  }
}

TEST(TitleAnimation, WordBoxNeedsAVisibleCurrentWord) {
  // The third start names a word the text does not have.
  EXPECT_FALSE(word_box(TextWords{{0, 10, 20}, WordStyle::Box, {}}, 25, two_words(), 50));
  // Non-finite starts are skipped when finding the current word.
  const auto box = word_box(TextWords{{0, kInf}, WordStyle::Box, {}}, 25, two_words(), 50);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->left, 2, kTol);
}

}  // namespace
