// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Title content, read straight from the text of a clip's "text" key: defaults, both forms, the
// sub-records, the case-sensitive names, colours of exactly four numbers, the error words with
// their positions, and the compact form the clip writer gives it.
#include "dwelmor_shared/title.hpp"

#include <gtest/gtest.h>

#include <string>

#include "doc_fixture.hpp"
#include "dwelmor_shared/project.hpp"

namespace dwelmor_shared {
namespace {

using testing::expect_clip_errors;
using testing::read_clip_with;

// Reads `text` as the value of a clip's "text" key through read_clip_with. If the clip fails to
// read, or reads without a title, the failure is recorded without stopping the test and a
// value-initialised TextContent is returned, so the caller's comparisons still run and report each
// differing field.
TextContent read_title(const std::string& text) {
  auto c = read_clip_with(R"("text":)" + text);
  // The ternary calls error() only when the read failed; a successful read streams an empty
  // string.
  EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error().to_string());
  // A "text":null value lands here too: the clip reads, but c->text is empty.
  if (!c || !c->text) {
    ADD_FAILURE() << "no title in " << text;
    return {};
  }
  return *c->text;
}

// An object with only "content" must come out with every other field at its default. The later
// reads check that explicit nulls, key order and unknown keys change nothing.
TEST(TitleContent, ContentAloneTakesEveryDefault) {
  const TextContent t = read_title(R"({"content":"Hello"})");
  EXPECT_EQ(t.content, "Hello");
  EXPECT_EQ(t.font_size, 96.0);
  EXPECT_EQ(t.color, (Rgba{1, 1, 1, 1}));
  EXPECT_FALSE(t.bold);
  EXPECT_FALSE(t.italic);
  EXPECT_FALSE(t.underline);
  EXPECT_EQ(t.text_case, TextCase::Normal);
  EXPECT_FALSE(t.font.has_value());
  EXPECT_EQ(t.line_height, 1.0);
  EXPECT_EQ(t.letter_spacing, 0.0);
  EXPECT_EQ(t.align, TextAlign::Center);
  EXPECT_EQ(t.stroke_width, 0.0);
  EXPECT_EQ(t.stroke_color, (Rgba{0, 0, 0, 1}));
  EXPECT_FALSE(t.shadow || t.background || t.animation_in || t.animation_out || t.words);

  // null on an optional key reads as if the key were absent, and "content" need not come first.
  EXPECT_EQ(read_title(R"({"font":null,"shadow":null,"content":"Hello"})"), t);
  // Unknown keys are skipped together with their nested arrays and objects.
  EXPECT_EQ(read_title(R"({"content":"Hello","words":null,"unknown":[1,{"a":2}]})"), t);

  TextContent sized = t;
  sized.font_size = 48.0;
  // The array form is positional, content first and then font_size. Elements left off take their
  // defaults, so ["Hello",48] differs from t only in font_size.
  EXPECT_EQ(read_title(R"(["Hello",48])"), sized);

  // A null title leaves the clip's text unset rather than failing the read.
  auto plain = read_clip_with(R"("text":null)");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->text.has_value());
}

// Names match case-sensitively, as in "Title" and "Right"; align here uses the {"Right":null}
// object form. Values are kept without range checks: an unknown preset, a zero duration, negative
// colour and radius, and a start of 1e300.
TEST(TitleContent, SubRecordsAndNames) {
  const TextContent t = read_title(
      R"({"content":"a b\nc","case":"Title","align":{"Right":null},"font":"inter-bold",)"
      R"("color":[2,-1,0,1],"shadow":{"offset":[2.5,-3],"blur":4,"color":[0,0,0,0.5]},)"
      R"("background":[[0,0,0,1],8,-2],"animation_in":{"preset":"no_such_preset","duration_frames":0},)"
      R"("animation_out":["wipe",12],"words":{"starts":[0,5.5,1e300]}})");
  EXPECT_EQ(t.content, "a b\nc");
  EXPECT_EQ(t.text_case, TextCase::Title);
  EXPECT_EQ(t.align, TextAlign::Right);
  EXPECT_EQ(t.font, "inter-bold");
  EXPECT_EQ(t.color, (Rgba{2, -1, 0, 1}));  // kept as read; the rasteriser clamps
  EXPECT_EQ(t.shadow, (TextShadow{{2.5, -3.0}, 4.0, {0, 0, 0, 0.5f}}));
  // The array form of a box is positional: colour, then padding 8, then radius -2.
  EXPECT_EQ(t.background, (TextBox{{0, 0, 0, 1}, 8.0, -2.0}));
  EXPECT_EQ(t.animation_in, (TextAnimation{"no_such_preset", 0}));
  EXPECT_EQ(t.animation_out, (TextAnimation{"wipe", 12}));
  ASSERT_TRUE(t.words.has_value());
  // Only starts was given, so style and color are the TextWords defaults.
  EXPECT_EQ(t.words->style, WordStyle::Highlight);
  EXPECT_EQ(t.words->color, (Rgba{1.0f, 0.85f, 0.1f, 1.0f}));
  ASSERT_EQ(t.words->starts.size(), 3u);
  EXPECT_EQ(t.words->starts[2], 1e300);
}

TEST(TitleContent, ErrorWordsAndPositions) {
  // Each case pairs a clip fragment with its expected message; the bar marks where the reader must
  // report the error. Align and case variants are capitalised while word styles are lower-case, so
  // "center" and "Pop" are both refused. A fifth colour number, and a nineteenth TextContent
  // element, fail as trailing characters at that element. stroke_color and bold refuse null,
  // although font and shadow accept it. duration_frames must be a non-negative integer.
  expect_clip_errors({
      {R"("text":{"font_size":12}|)", "missing field `content`"},
      {R"("text":[]|)", "invalid length 0, expected struct TextContent with 18 elements"},
      {R"("text":"Hello"|)", "invalid type: string \"Hello\", expected struct TextContent"},
      {R"("text":{"content":"a","content"|:"b"})", "duplicate field `content`"},
      {R"("text":{"content":"a","align":"center"|})",
       "unknown variant `center`, expected one of `Left`, `Center`, `Right`"},
      {R"("text":{"content":"a","case":"upper"|})",
       "unknown variant `upper`, expected one of `Normal`, `Upper`, `Lower`, `Title`"},
      {R"("text":{"content":"a","words":{"starts":[],"style":"Pop"|}})",
       "unknown variant `Pop`, expected one of `highlight`, `pop`, `box`, `reveal`, `karaoke`"},
      {R"("text":{"content":"a","color":[1,1,1]|})",
       "invalid length 3, expected an array of length 4"},
      {R"("text":{"content":"a","color":[1,1,1,1,1|]})", "trailing characters"},
      {R"("text":{"content":"a","stroke_color":null|})",
       "invalid type: null, expected an array of length 4"},
      {R"("text":{"content":"a","shadow":{"offset":[1,1],"blur":2}|})", "missing field `color`"},
      {R"("text":{"content":"a","shadow":[[1,1]]|})",
       "invalid length 1, expected struct TextShadow with 3 elements"},
      {R"("text":{"content":"a","shadow":{"offset":[1]|,"blur":2,"color":[0,0,0,1]}})",
       "invalid length 1, expected an array of length 2"},
      {R"("text":{"content":"a","background":{"color":[0,0,0,1],"radius":2}|})",
       "missing field `padding`"},
      {R"("text":{"content":"a","animation_in":["pop"]|})",
       "invalid length 1, expected struct TextAnimation with 2 elements"},
      {R"("text":{"content":"a","animation_in":{"preset":"pop","duration_frames":1.5|}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"("text":{"content":"a","animation_out":{"preset":"pop","duration_frames":-1|}})",
       "invalid value: integer `-1`, expected u64"},
      {R"("text":{"content":"a","words":[]|})",
       "invalid length 0, expected struct TextWords with 3 elements"},
      {R"("text":{"content":"a","words":{"style":"pop"}|})", "missing field `starts`"},
      {R"("text":{"content":"a","words":{"starts":[1,null|]}})",
       "invalid type: null, expected f64"},
      {R"("text":{"content":"a","font_size":"big"|})",
       "invalid type: string \"big\", expected f64"},
      {R"("text":{"content":"a","bold":1|})", "invalid type: integer `1`, expected a boolean"},
      {R"("text":{"content":"a","italic":null|})", "invalid type: null, expected a boolean"},
      {R"("text":["a",1,[1,1,1,1],false,false,false,"Normal",null,1,0,"Center",0,[0,0,0,1],null,null,null,null,null,0|]})",
       "trailing characters"},
  });
}

// A title with only content set writes every non-optional key in a fixed order and leaves out the
// empty optionals. The searched text includes the neighbouring "speed" and "adjustment" keys,
// which pins the title between them.
TEST(TitleWriter, KeysInOrderAndAbsentOnesLeftOut) {
  Clip clip;
  clip.id = "t";
  clip.src_url = "";
  clip.src_out_frame = 1;
  // Aggregate initialisation sets content only; every other member keeps its default initialiser.
  clip.text = TextContent{"Hi"};
  const std::string plain = clip.serialize();
  EXPECT_NE(
      plain.find(
          R"("speed":1.0,"text":{"content":"Hi","font_size":96.0,"color":[1.0,1.0,1.0,1.0],)"
          R"("bold":false,"italic":false,"underline":false,"case":"Normal","line_height":1.0,)"
          R"("letter_spacing":0.0,"align":"Center","stroke_width":0.0,)"
          R"("stroke_color":[0.0,0.0,0.0,1.0]},"adjustment":false)"),
      std::string::npos)
      << plain;

  // A reference into the clip, so each change below shows up in the next serialize().
  TextContent& t = *clip.text;
  // A quote and a tab, which must be written back as \" and \t.
  t.content = "say \"hi\"\tnow";
  t.text_case = TextCase::Upper;
  t.font = "dejavu";
  t.align = TextAlign::Left;
  t.shadow = TextShadow{{2.0, 3.5}, 4.0, {0, 0, 0, 0.5f}};
  t.background = TextBox{{0.1f, 0.2f, 0.3f, 1}, 8.0, 2.0};
  t.animation_in = TextAnimation{"pop", 10};
  // A zero duration is still written, as "duration_frames":0.
  t.animation_out = TextAnimation{"wipe", 0};
  t.words = TextWords{{0.0, 12.5}, WordStyle::Karaoke, {1.0f, 0.85f, 0.1f, 1.0f}};
  const std::string full = clip.serialize();
  // Set optionals follow stroke_color in the order shown. Word styles are written lower-case
  // ("karaoke"), while case and align are capitalised. Float colours take their shortest float
  // form, so 0.1f appears as 0.1 and 0.85f as 0.85, not as the longer digits of their double
  // widening.
  EXPECT_NE(
      full.find(
          R"("text":{"content":"say \"hi\"\tnow","font_size":96.0,"color":[1.0,1.0,1.0,1.0],)"
          R"("bold":false,"italic":false,"underline":false,"case":"Upper","font":"dejavu",)"
          R"("line_height":1.0,"letter_spacing":0.0,"align":"Left","stroke_width":0.0,)"
          R"("stroke_color":[0.0,0.0,0.0,1.0],"shadow":{"offset":[2.0,3.5],"blur":4.0,)"
          R"("color":[0.0,0.0,0.0,0.5]},"background":{"color":[0.1,0.2,0.3,1.0],)"
          R"("padding":8.0,"radius":2.0},"animation_in":{"preset":"pop","duration_frames":10},)"
          R"("animation_out":{"preset":"wipe","duration_frames":0},)"
          R"("words":{"starts":[0.0,12.5],"style":"karaoke","color":[1.0,0.85,0.1,1.0]}})"),
      std::string::npos)
      << full;

  // Reading the written text back must give a clip equal to the one serialised, title included.
  auto back = testing::read_clip_text(testing::doc_with_clip(full));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, clip);
}

}  // namespace
}  // namespace dwelmor_shared
