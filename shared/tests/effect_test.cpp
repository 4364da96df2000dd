// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The effect list: tags and dispatch, both element forms, every kind's defaults through its
// golden compact line, the per-kind parameter rules and the error words with their positions.
#include "dwelmor_shared/effect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "doc_fixture.hpp"
#include "dwelmor_shared/project.hpp"

namespace dwelmor_shared {
namespace {

using testing::expect_effects_errors;
using testing::read_clip_with;
using testing::read_effect;
using testing::read_effects;

// Message expected whenever an animatable parameter is given as something other than a Property
// object, such as a bare number or a string. `"radius":4`, `"red_hue":"90"` and `"volume":0.5` all
// fail with it, not with a type error that names a number type.
constexpr const char* kUntagged = "data did not match any variant of untagged enum Property";

// All 46 tags in variant order. Row k of the defaults table and the index k passed to effect_tag
// follow this same order, so blur sits at index 4. Every unknown-tag error appends this whole
// list, so adding or reordering a kind changes those expected messages too.
constexpr const char* kAllTags =
    "one of `transform`, `volume`, `echo`, `eq`, `blur`, `chroma_key`, `glow`, `sharpen`, "
    "`color_grade`, `crop`, `mask`, `magic_mask`, `pixelate`, `mirror`, `chromatic_aberration`, "
    "`zoom_blur`, `directional_blur`, `posterize`, `hue_rotate`, `invert`, `vignette`, `grain`, "
    "`vhs`, `hsl`, `tone_curve`, `hue_curves`, `light`, `lut`, `grade`, `alpha_edge`, `duotone`, "
    "`halftone`, `film_damage`, `light_leaks`, `letterbox`, `color_pop`, `lens_distortion`, "
    "`tilt_shift`, `glitch`, `denoise`, `leveler`, `deesser`, `voice_filter`, `reverb`, `pitch`, "
    "`stabilise`";

// Reads one element and returns alternative T. A read failure or a different alternative is
// recorded as a non-fatal failure, and a value-initialised T comes back instead. The caller's own
// checks then keep running against defaults rather than dereferencing an empty result or calling
// std::get on the wrong alternative.
template <class T>
T read_as(std::string_view element) {
  auto e = read_effect(element);
  // error() is called only when there is no value, because the conditional picks the empty string
  // otherwise.
  EXPECT_TRUE(e.has_value()) << element << ": " << (e ? "" : e.error().to_string());
  if (!e) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(e->v)) << element;
  return std::holds_alternative<T>(e->v) ? std::get<T>(e->v) : T{};
}

// Shorthand for a static Property; the writer renders S(3.0) as {"static_value":3.0}.
Property S(double v) { return Property::constant(v); }

// One row per kind, in tag order: the smallest accepted object, and its compact line, which
// spells out every default of the kind.
TEST(EffectKinds, EachKindReadsItsDefaultsAndWritesItsGoldenLine) {
  // Each row pairs the smallest accepted input with the exact line serialize must produce for it.
  const struct {
    const char* in;
    const char* golden;
  } cases[] = {
      {R"({"type":"transform"})",
       R"({"type":"transform","position_x":{"static_value":0.0},"position_y":{"static_value":0.0},"scale":{"static_value":1.0},"scale_x":{"static_value":1.0},"scale_y":{"static_value":1.0},"rotation":{"static_value":0.0},"anchor_x":{"static_value":0.0},"anchor_y":{"static_value":0.0},"opacity":{"static_value":1.0}})"},
      {R"({"type":"volume"})", R"({"type":"volume","volume":{"static_value":1.0}})"},
      {R"({"type":"echo"})",
       R"({"type":"echo","delay_frames":15.0,"feedback":0.45,"mix":{"static_value":0.5}})"},
      {R"({"type":"eq"})", R"({"type":"eq","low_db":0.0,"mid_db":0.0,"high_db":0.0})"},
      {R"({"type":"blur"})", R"({"type":"blur","radius":{"static_value":0.0}})"},
      {R"({"type":"chroma_key","color":[0,1,0]})",
       R"({"type":"chroma_key","color":[0.0,1.0,0.0],"similarity":{"static_value":0.0},"smoothness":{"static_value":0.0},"spill":{"static_value":0.0}})"},
      {R"({"type":"glow"})",
       R"({"type":"glow","intensity":{"static_value":0.0},"threshold":{"static_value":0.0},"radius":{"static_value":1.0}})"},
      {R"({"type":"sharpen"})", R"({"type":"sharpen","amount":{"static_value":0.0}})"},
      {R"({"type":"color_grade"})",
       R"({"type":"color_grade","lift_r":{"static_value":0.0},"lift_g":{"static_value":0.0},"lift_b":{"static_value":0.0},"gamma_r":{"static_value":1.0},"gamma_g":{"static_value":1.0},"gamma_b":{"static_value":1.0},"gain_r":{"static_value":1.0},"gain_g":{"static_value":1.0},"gain_b":{"static_value":1.0},"saturation":{"static_value":1.0},"temperature":{"static_value":0.0},"tint":{"static_value":0.0}})"},
      {R"({"type":"crop"})",
       R"({"type":"crop","left":{"static_value":0.0},"right":{"static_value":0.0},"top":{"static_value":0.0},"bottom":{"static_value":0.0},"feather":{"static_value":0.0},"radius":{"static_value":0.0}})"},
      {R"({"type":"mask"})",
       R"({"type":"mask","shape":"ellipse","cx":{"static_value":0.5},"cy":{"static_value":0.5},"w":{"static_value":0.5},"h":{"static_value":0.5},"rotation":{"static_value":0.0},"feather":{"static_value":0.0},"radius":{"static_value":0.0},"invert":false})"},
      {R"({"type":"magic_mask"})",
       R"({"type":"magic_mask","matte_src_start_frame":0,"matte_frames":0,"mode":"alpha","invert":false,"feather":{"static_value":0.0},"grow":{"static_value":0.0},"strength":{"static_value":1.0},"points":[]})"},
      {R"({"type":"pixelate"})", R"({"type":"pixelate","size":{"static_value":0.0}})"},
      {R"({"type":"mirror"})", R"({"type":"mirror","mode":"Horizontal"})"},
      {R"({"type":"chromatic_aberration"})",
       R"({"type":"chromatic_aberration","amount":{"static_value":0.0}})"},
      {R"({"type":"zoom_blur"})",
       R"({"type":"zoom_blur","amount":{"static_value":0.0},"center_x":{"static_value":0.0},"center_y":{"static_value":0.0}})"},
      {R"({"type":"directional_blur"})",
       R"({"type":"directional_blur","angle":{"static_value":0.0},"length":{"static_value":0.0}})"},
      {R"({"type":"posterize"})", R"({"type":"posterize","levels":{"static_value":0.0}})"},
      {R"({"type":"hue_rotate"})", R"({"type":"hue_rotate","degrees":{"static_value":0.0}})"},
      {R"({"type":"invert"})", R"({"type":"invert","amount":{"static_value":0.0}})"},
      {R"({"type":"vignette"})",
       R"({"type":"vignette","amount":{"static_value":0.0},"size":{"static_value":0.5},"feather":{"static_value":0.5},"roundness":{"static_value":0.0}})"},
      {R"({"type":"grain"})",
       R"({"type":"grain","amount":{"static_value":0.0},"size":{"static_value":1.0}})"},
      {R"({"type":"vhs"})", R"({"type":"vhs","amount":{"static_value":0.0}})"},
      {R"({"type":"hsl"})",
       R"({"type":"hsl","red_hue":{"static_value":0.0},"red_sat":{"static_value":0.0},"red_lum":{"static_value":0.0},"orange_hue":{"static_value":0.0},"orange_sat":{"static_value":0.0},"orange_lum":{"static_value":0.0},"yellow_hue":{"static_value":0.0},"yellow_sat":{"static_value":0.0},"yellow_lum":{"static_value":0.0},"green_hue":{"static_value":0.0},"green_sat":{"static_value":0.0},"green_lum":{"static_value":0.0},"aqua_hue":{"static_value":0.0},"aqua_sat":{"static_value":0.0},"aqua_lum":{"static_value":0.0},"blue_hue":{"static_value":0.0},"blue_sat":{"static_value":0.0},"blue_lum":{"static_value":0.0},"purple_hue":{"static_value":0.0},"purple_sat":{"static_value":0.0},"purple_lum":{"static_value":0.0},"magenta_hue":{"static_value":0.0},"magenta_sat":{"static_value":0.0},"magenta_lum":{"static_value":0.0}})"},
      {R"({"type":"tone_curve"})", R"({"type":"tone_curve","master":[],"r":[],"g":[],"b":[]})"},
      {R"({"type":"hue_curves"})",
       R"({"type":"hue_curves","hue_hue":[],"hue_sat":[],"hue_lum":[],"lum_sat":[]})"},
      {R"({"type":"light"})",
       R"({"type":"light","highlights":{"static_value":0.0},"shadows":{"static_value":0.0},"clarity":{"static_value":0.0}})"},
      {R"({"type":"lut","lut_url":"a.cube"})",
       R"({"type":"lut","lut_url":"a.cube","strength":{"static_value":1.0}})"},
      {R"({"type":"grade"})", R"({"type":"grade"})"},
      {R"({"type":"alpha_edge"})",
       R"({"type":"alpha_edge","feather":{"static_value":0.0},"grow":{"static_value":0.0}})"},
      {R"({"type":"duotone"})",
       R"({"type":"duotone","amount":{"static_value":0.0},"shadow_hue":{"static_value":220.0},"highlight_hue":{"static_value":35.0}})"},
      {R"({"type":"halftone"})",
       R"({"type":"halftone","amount":{"static_value":0.0},"size":{"static_value":8.0},"angle":{"static_value":45.0}})"},
      {R"({"type":"film_damage"})", R"({"type":"film_damage","amount":{"static_value":0.0}})"},
      {R"({"type":"light_leaks"})",
       R"({"type":"light_leaks","amount":{"static_value":0.0},"hue":{"static_value":25.0}})"},
      {R"({"type":"letterbox"})",
       R"({"type":"letterbox","amount":{"static_value":0.0},"aspect":{"static_value":2.39}})"},
      {R"({"type":"color_pop"})",
       R"({"type":"color_pop","amount":{"static_value":0.0},"hue":{"static_value":0.0},"width":{"static_value":40.0}})"},
      {R"({"type":"lens_distortion"})",
       R"({"type":"lens_distortion","amount":{"static_value":0.0}})"},
      {R"({"type":"tilt_shift"})",
       R"({"type":"tilt_shift","amount":{"static_value":0.0},"center":{"static_value":0.5},"width":{"static_value":0.3}})"},
      {R"({"type":"glitch"})", R"({"type":"glitch","amount":{"static_value":0.0}})"},
      {R"({"type":"denoise"})", R"({"type":"denoise","amount":{"static_value":0.5}})"},
      {R"({"type":"leveler"})", R"({"type":"leveler","amount":{"static_value":0.5}})"},
      {R"({"type":"deesser"})", R"({"type":"deesser","amount":{"static_value":0.5}})"},
      {R"({"type":"voice_filter"})",
       R"({"type":"voice_filter","mode":"phone","amount":{"static_value":1.0}})"},
      {R"({"type":"reverb"})",
       R"({"type":"reverb","room":"room","size":1.0,"mix":{"static_value":0.3}})"},
      {R"({"type":"pitch"})", R"({"type":"pitch","semitones":0.0})"},
      {R"({"type":"stabilise"})", R"({"type":"stabilise","from":0,"track":[],"zoom":1.0})"},
  };
  // The row position k is also the expected variant index and the effect_tag argument. The table
  // must therefore hold exactly one row per kind, in variant order; a missing or swapped row
  // shifts every later check.
  ASSERT_EQ(std::size(cases), 46u);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.in);
    auto e = read_effect(c.in);
    ASSERT_TRUE(e.has_value()) << e.error().to_string();
    EXPECT_EQ(e->v.index(), k);
    // Every input starts with `{"type":"`, which is 9 characters long, so the substring from 9 of
    // the tag's length is the written tag. For `{"type":"volume"}` with k = 1 that substring is
    // "volume".
    EXPECT_EQ(effect_tag(k), std::string_view(c.in).substr(9, effect_tag(k).size()));
    EXPECT_EQ(e->serialize(), c.golden);
    // The golden line reads back to the same effect.
    auto back = read_effect(c.golden);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Reading the golden line must give a record equal to the first read, so the writer never
    // emits a line the reader cannot take back.
    EXPECT_EQ(*back, *e);
  }
}

// Covers every kind except chroma_key and lut, whose bare objects are rejected for lacking `color`
// or `lut_url`. For the others, each value the reader fills in for an omitted key must match the
// struct's own member initialiser.
TEST(EffectKinds, RecordsWithoutRequiredKeysDefaultToTheirInitialisers) {
  for (std::size_t k = 0; k < 46; ++k) {
    const std::string tag(effect_tag(k));
    if (tag == "chroma_key" || tag == "lut") continue;
    SCOPED_TRACE(tag);
    auto e = read_effect(R"({"type":")" + tag + R"("})");
    ASSERT_TRUE(e.has_value()) << e.error().to_string();
    // The generic lambda compares whichever alternative was read against a value-initialised
    // object of its own decayed type, so one line checks all 44 remaining kinds.
    std::visit([](const auto& rec) { EXPECT_TRUE(rec == std::decay_t<decltype(rec)>{}); }, e->v);
  }
}

TEST(EffectList, EmptyOmittedAndArrayElementForms) {
  // An empty array yields an empty list, not an error.
  auto empty = read_effects("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // A clip with no effects key reads back with an empty effect list.
  auto omitted = read_clip_with(R"("speed":1)");
  ASSERT_TRUE(omitted.has_value());
  EXPECT_TRUE(omitted->effects.empty());

  // In the array form the tag comes first, and any further elements fill the parameters in field
  // order. `["blur"]` therefore equals the object form with every default.
  EXPECT_EQ(read_effect(R"(["blur"])").value(), read_effect(R"({"type":"blur"})").value());
  // The positional second element supplies blur's radius.
  EXPECT_EQ(read_effect(R"(["blur",{"static_value":3}])").value(), (Effect{BlurEffect{S(3.0)}}));
  // The tag may come after the parameters; unknown keys (no nesting level) are skipped.
  EXPECT_EQ(read_effect(R"({"radius": {"static_value": 3}, "type": "blur"})").value(),
            (Effect{BlurEffect{S(3.0)}}));
  // The radius nested under an unknown key is not read, so the blur keeps its default radius.
  EXPECT_EQ(read_effect(R"({"type":"blur","params":{"radius":{"static_value":9}}})").value(),
            (Effect{BlurEffect{}}));

  // Object and array elements may be mixed in one list; the middle element is blur, index 4 in tag
  // order.
  auto list = read_effects(R"([{"type":"volume"},["blur"],{"type":"volume"}])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].v.index(), 4u);
}

// Errors met while walking the element keep their own position; errors of the buffered record
// take the place where the list reader stands after looking for the list's end.
TEST(EffectList, ErrorsAndTheirPositions) {
  // Tag matching is exact: `Blur` with a capital and `blur ` with a trailing space are both
  // unknown variants.
  const std::string unknown = std::string("unknown variant `Blur`, expected ") + kAllTags;
  // The `|` in each input marks where the error is expected to be reported. Errors met while
  // walking the element point just past the offending token, as after `4` in `{"type":4`. Errors
  // in buffered records point where the list reader stopped: after the closing `]`, or past a
  // comma and any spaces before the next element, as in `{"type":"chroma_key"} , |`.
  expect_effects_errors({
      {"null|", "invalid type: null, expected a sequence"},
      {R"([{"type":"Blur"|}])", unknown},
      {R"([{"type":"blur "|}])", std::string("unknown variant `blur `, expected ") + kAllTags},
      {R"([{}|])", "missing field `type`"},
      {R"([{"radius":{"static_value":1}}|])", "missing field `type`"},
      {R"([[]|])", "missing field `type`"},
      {R"([{"type":"blur","type"|:"blur"}])", "duplicate field `type`"},
      {R"([{"type":"blur","type"|:"volume"}])", "duplicate field `type`"},
      {R"([{"type":4|}])", "invalid type: integer `4`, expected variant identifier"},
      {R"([[4|]])", "invalid type: integer `4`, expected variant identifier"},
      {R"(["blur"|])", "invalid type: string \"blur\", expected internally tagged enum Effect"},
      {R"([7|])", "invalid type: integer `7`, expected internally tagged enum Effect"},
      {R"([{"type":"blur"} {|])", "expected `,` or `]`"},
      // Buffered records: the list's end check runs first.
      {R"([{"type":"chroma_key"}]|)", "missing field `color`"},
      {R"([{"type":"chroma_key"},|{"type":"blur"}])", "missing field `color`"},
      {R"([{"type":"chroma_key"} , |{"type":"blur"}])", "missing field `color`"},
      {R"([["chroma_key"]]|)", "invalid length 0, expected struct ChromaKeyEffect with 4 elements"},
      {R"([["lut"]]|)", "invalid length 0, expected struct LutEffect with 2 elements"},
      {R"([{"type":"lut"}]|)", "missing field `lut_url`"},
      {R"([["blur",{"static_value":1},{"static_value":2}]]|)",
       "invalid length 2, expected 1 element in sequence"},
      {R"([["echo",1,2,{"static_value":1},4]]|)",
       "invalid length 4, expected 3 elements in sequence"},
      {R"([{"type":"blur","radius":4}]|)", kUntagged},
      {R"([{"type":"blur","radius":{"static_value":1},"radius":{"static_value":1}}]|)",
       "duplicate field `radius`"},
      {R"([{"type":"echo","feedback":"x"}]|)", "invalid type: string \"x\", expected f64"},
  });
}

TEST(GeometryEffects, ParameterRules) {
  // Mirror mode defaults to Horizontal when the key is left out.
  EXPECT_EQ(read_as<MirrorEffect>(R"({"type":"mirror"})").mode, MirrorMode::Horizontal);
  // A mode may also be written as a map whose single key names the variant and whose value is
  // null.
  EXPECT_EQ(read_as<MirrorEffect>(R"({"type":"mirror","mode":{"Both":null}})").mode,
            MirrorMode::Both);
  // Integer entries in the color array are accepted and become floats.
  EXPECT_EQ(read_as<ChromaKeyEffect>(R"({"type":"chroma_key","color":[0,1,0.25]})").color,
            (std::array<float, 3>{0.0f, 1.0f, 0.25f}));
  // Integers and 64-bit numbers become the nearest 32-bit float.
  EXPECT_EQ(read_as<ChromaKeyEffect>(R"({"type":"chroma_key","color":[0.1,1,0]})").color[0], 0.1f);

  // This positional form gives only the first parameter: amount is 8, while center and width keep
  // their defaults of 0.5 and 0.3.
  auto tilt = read_as<TiltShiftEffect>(R"(["tilt_shift",{"static_value":8}])");
  EXPECT_EQ(tilt, (TiltShiftEffect{S(8.0), S(0.5), S(0.3)}));

  // from is an unsigned integer, track is a list of 32-bit floats that may hold negatives, and
  // zoom is a plain double rather than a Property.
  auto stab = read_as<StabiliseEffect>(
      R"({"type":"stabilise","from":12,"track":[0.5,-1,0,1.25],"zoom":2})");
  EXPECT_EQ(stab.from, 12u);
  EXPECT_EQ(stab.track, (std::vector<float>{0.5f, -1.0f, 0.0f, 1.25f}));
  EXPECT_EQ(stab.zoom, 2.0);

  // Enum names are matched with their exact case, and a mode map with two keys is rejected. A
  // short color array and a long one fail with different wording. from rejects both negatives and
  // fractions, and a null inside track is rejected rather than skipped.
  expect_effects_errors({
      {R"([{"type":"mirror","mode":"horizontal"}]|)",
       "unknown variant `horizontal`, expected one of `Horizontal`, `Vertical`, `Both`"},
      {R"([{"type":"mirror","mode":{"Both":null,"Vertical":null}}]|)",
       "invalid value: map, expected map with a single key"},
      {R"([{"type":"chroma_key","color":[0,1]}]|)",
       "invalid length 2, expected an array of length 3"},
      {R"([{"type":"chroma_key","color":[0,1,0,1]}]|)",
       "invalid length 4, expected 3 elements in sequence"},
      {R"([{"type":"chroma_key","color":"green"}]|)",
       "invalid type: string \"green\", expected an array of length 3"},
      {R"([{"type":"stabilise","from":-1}]|)", "invalid value: integer `-1`, expected u64"},
      {R"([{"type":"stabilise","from":1.5}]|)", "invalid type: floating point `1.5`, expected u64"},
      {R"([{"type":"stabilise","track":[1,null]}]|)", "invalid type: null, expected f32"},
      {R"([{"type":"blur","radius":4}]|)", kUntagged},
  });
}

TEST(ColourEffects, CurvesLutAndGradeFields) {
  // Curve points are two-number arrays; curves left out read as empty lists.
  auto tone = read_as<ToneCurveEffect>(
      R"({"type":"tone_curve","master":[[0,0.2],[1,0.8]],"b":[[0.5,0.5]]})");
  EXPECT_EQ(tone.master, (CurvePoints{{0.0, 0.2}, {1.0, 0.8}}));
  EXPECT_EQ(tone.b, (CurvePoints{{0.5, 0.5}}));
  EXPECT_TRUE(tone.r.empty());
  // In the positional form the first element after the tag is hue_hue, here empty, and the second
  // is hue_sat.
  auto hue = read_as<HueCurvesEffect>(R"(["hue_curves",[],[[0.5,0.5]]])");
  EXPECT_EQ(hue.hue_sat, (CurvePoints{{0.5, 0.5}}));
  // The positional order for lut is lut_url, then strength; a strength of 0 is kept.
  auto lut = read_as<LutEffect>(R"(["lut","looks/warm.cube",{"static_value":0}])");
  EXPECT_EQ(lut.lut_url, "looks/warm.cube");
  EXPECT_EQ(lut.strength, S(0.0));
  // An empty object reads as a default node, and a null view_key reads as absent rather than as an
  // empty string.
  auto grade = read_as<GradeEffect>(R"({"type":"grade","view_key":null,"nodes":[{},{"id":"n2"}]})");
  ASSERT_EQ(grade.nodes.size(), 2u);
  EXPECT_EQ(grade.nodes[1].id, "n2");
  EXPECT_FALSE(grade.view_key.has_value());
  EXPECT_EQ(read_as<GradeEffect>(R"({"type":"grade","view_key":"n2"})").view_key, "n2");
  // Only the named channel changes: gamma_r becomes 0, while gamma_g keeps its default of 1.0.
  auto cg = read_as<ColorGradeEffect>(R"({"type":"color_grade","gamma_r":{"static_value":0}})");
  EXPECT_EQ(cg.gamma_r, S(0.0));
  EXPECT_EQ(cg.gamma_g, S(1.0));

  // A point with three numbers and a point with one fail with different wording. Curve fields want
  // a list, not a number, and strings are never converted to numbers. nodes must be a list of
  // objects.
  expect_effects_errors({
      {R"([{"type":"tone_curve","master":[[0,0.2,1]]}]|)",
       "invalid length 3, expected 2 elements in sequence"},
      {R"([{"type":"tone_curve","master":[[0]]}]|)",
       "invalid length 1, expected an array of length 2"},
      {R"([{"type":"tone_curve","r":1}]|)", "invalid type: integer `1`, expected a sequence"},
      {R"([{"type":"hue_curves","lum_sat":[["a",1]]}]|)",
       "invalid type: string \"a\", expected f64"},
      {R"([{"type":"lut","lut_url":null}]|)", "invalid type: null, expected a string"},
      {R"([{"type":"hsl","red_hue":"90"}]|)", kUntagged},
      {R"([{"type":"grade","nodes":{}}]|)", "invalid type: map, expected a sequence"},
      {R"([{"type":"grade","nodes":[5]}]|)",
       "invalid type: integer `5`, expected struct GradeNode"},
  });
}

// Values read back unchanged: a negative shadow hue of -140 is not wrapped, and posterize levels
// of 1 are not raised. Keys left out take their defaults, such as highlight_hue 35 and aspect
// 2.39.
TEST(StyliseEffects, ValuesAreKeptAsWritten) {
  auto duo = read_as<DuotoneEffect>(
      R"({"type":"duotone","amount":{"static_value":0.5},"shadow_hue":{"static_value":-140}})");
  EXPECT_EQ(duo, (DuotoneEffect{S(0.5), S(-140.0), S(35.0)}));
  EXPECT_EQ(read_as<PosterizeEffect>(R"({"type":"posterize","levels":{"static_value":1}})").levels,
            S(1.0));
  EXPECT_EQ(read_as<LetterboxEffect>(R"({"type":"letterbox","amount":{"static_value":1}})"),
            (LetterboxEffect{S(1.0), S(2.39)}));
  // A Property can hold a list of keyframes instead of a static value. is_static then reports
  // false, and keys() gives the frames in order.
  auto kf = read_as<GrainEffect>(
      R"({"type":"grain","size":{"keyframes":[{"frame":0,"value":0.2,"interp":{"kind":"linear"}}]}})");
  ASSERT_FALSE(kf.size.is_static());
  EXPECT_EQ(kf.size.keys().at(0).value, 0.2);
}

TEST(MaskEffects, ShapesMattesAndPoints) {
  // The bare mask reads as an ellipse with width 0.5, not inverted and with effects_only off.
  auto mask = read_as<MaskEffect>(R"({"type":"mask"})");
  EXPECT_EQ(mask.shape, MaskShape::Ellipse);
  EXPECT_EQ(mask.w, S(0.5));
  EXPECT_FALSE(mask.invert);
  EXPECT_FALSE(mask.effects_only);
  // The aggregate order is shape, cx, cy, w. The written w of 0 replaces the 0.5 default, while
  // the remaining fields keep theirs.
  EXPECT_EQ(read_as<MaskEffect>(R"({"type":"mask","shape":"rectangle","w":{"static_value":0}})"),
            (MaskEffect{MaskShape::Rectangle, S(0.5), S(0.5), S(0.0)}));

  // An empty matte_url is kept as an empty string.
  auto empty_url =
      read_as<MagicMaskEffect>(R"({"type":"magic_mask","matte_url":"","matte_frames":10})");
  EXPECT_EQ(empty_url.matte_url, "");
  EXPECT_EQ(empty_url.matte_frames, 10u);
  // Points may be objects or arrays. The array [0.1,0.2] leaves label and frame at 0, and a label
  // of 255 is accepted.
  auto matte = read_as<MagicMaskEffect>(
      R"({"type":"magic_mask","mode":"effects","points":[{"x":0.5,"y":0.25,"label":255,"frame":7},[0.1,0.2]]})");
  EXPECT_EQ(matte.mode, MatteMode::Effects);
  ASSERT_EQ(matte.points.size(), 2u);
  EXPECT_EQ(matte.points[0], (MattePoint{0.5, 0.25, 255, 7}));
  EXPECT_EQ(matte.points[1], (MattePoint{0.1, 0.2, 0, 0}));

  // Shape and mode names are accepted in lower case only, and an object point needs y. An array
  // point with one number or with five fails. A label of 256 is outside the 8-bit range, and
  // invert accepts only booleans.
  expect_effects_errors({
      {R"([{"type":"mask","shape":"Rectangle"}]|)",
       "unknown variant `Rectangle`, expected `rectangle` or `ellipse`"},
      {R"([{"type":"magic_mask","points":[{"x":0.5}]}]|)", "missing field `y`"},
      {R"([{"type":"magic_mask","points":[[0.5]]}]|)",
       "invalid length 1, expected struct MattePoint with 4 elements"},
      {R"([{"type":"magic_mask","points":[[0.5,0.5,1,2,3]]}]|)",
       "invalid length 5, expected 4 elements in sequence"},
      {R"([{"type":"magic_mask","points":[{"x":0,"y":0,"label":256}]}]|)",
       "invalid value: integer `256`, expected u8"},
      {R"([{"type":"magic_mask","mode":"Alpha"}]|)",
       "unknown variant `Alpha`, expected one of `alpha`, `grade`, `effects`"},
      {R"([{"type":"mask","invert":1}]|)", "invalid type: integer `1`, expected a boolean"},
  });
}

TEST(SoundEffects, ParameterRules) {
  // The delay_frames and feedback parameters of echo are plain doubles, while mix is a Property.
  EXPECT_EQ(read_as<EchoEffect>(R"({"type":"echo"})"), (EchoEffect{15.0, 0.45, S(0.5)}));
  EXPECT_EQ(read_as<ReverbEffect>(R"({"type":"reverb"})"),
            (ReverbEffect{ReverbRoom::Room, 1.0, S(0.3)}));
  EXPECT_EQ(read_as<VoiceFilterEffect>(R"({"type":"voice_filter","mode":"walkie_talkie"})"),
            (VoiceFilterEffect{VoiceFilterMode::WalkieTalkie, S(1.0)}));
  // Eq gains are plain numbers, so 6 is taken directly and the other bands stay at 0.
  EXPECT_EQ(read_as<EqEffect>(R"({"type":"eq","low_db":6})"), (EqEffect{6.0, 0.0, 0.0}));
  EXPECT_EQ(read_as<VolumeEffect>(R"({"type":"volume","volume":{"static_value":0.5}})").volume,
            S(0.5));
  // Semitones are not clamped: -20 is kept as written.
  EXPECT_EQ(read_as<PitchEffect>(R"({"type":"pitch","semitones":-20})").semitones, -20.0);
  // The positional order for reverb is room, then size.
  EXPECT_EQ(read_as<ReverbEffect>(R"(["reverb","plate",1.5])").room, ReverbRoom::Plate);

  // Room names are lower case, and a number for room fails with a message naming string or map.
  // Voice filter names use underscores, not hyphens. volume needs a Property object, while
  // semitones, a plain double, rejects one.
  expect_effects_errors({
      {R"([{"type":"reverb","room":"Hall"}]|)",
       "unknown variant `Hall`, expected one of `room`, `bathroom`, `hall`, `church`, `stadium`, "
       "`plate`"},
      {R"([{"type":"reverb","room":2}]|)", "invalid type: integer `2`, expected string or map"},
      {R"([{"type":"voice_filter","mode":"walkie-talkie"}]|)",
       "unknown variant `walkie-talkie`, expected one of `phone`, `radio`, `megaphone`, "
       "`walkie_talkie`, `underwater`, `muffled`, `tiny_speaker`"},
      {R"([{"type":"volume","volume":0.5}]|)", kUntagged},
      {R"([{"type":"pitch","semitones":{"static_value":3}}]|)", "invalid type: map, expected f64"},
  });
}

TEST(EffectWriter, KeysLeftOutAndSpecialValues) {
  MaskEffect mask;
  // A false effects_only is left out of the line entirely.
  EXPECT_EQ(Effect{mask}.serialize().find("effects_only"), std::string::npos);
  mask.effects_only = true;
  // When it is true, effects_only is written after radius and before invert.
  const std::string with = Effect{mask}.serialize();
  EXPECT_NE(with.find(R"("radius":{"static_value":0.0},"effects_only":true,"invert":false})"),
            std::string::npos)
      << with;

  // A grade with no nodes and no view_key writes only its tag.
  EXPECT_EQ(Effect{GradeEffect{}}.serialize(), R"({"type":"grade"})");
  GradeEffect grade;
  grade.nodes.resize(2);
  grade.nodes[1].id = "b";
  // An empty-string view_key is still written, and a node without an id writes as {}. Whether
  // view_key is present, not its content, decides whether the key appears.
  grade.view_key = "";
  EXPECT_EQ(Effect{grade}.serialize(), R"({"type":"grade","nodes":[{},{"id":"b"}],"view_key":""})");

  // Non-finite numbers are written as null, both inside a Property and in a plain field.
  EXPECT_EQ(Effect{BlurEffect{S(std::nan(""))}}.serialize(),
            R"({"type":"blur","radius":{"static_value":null}})");
  EXPECT_EQ(Effect{PitchEffect{-std::numeric_limits<double>::infinity()}}.serialize(),
            R"({"type":"pitch","semitones":null})");

  // The default line has no matte_url key; a non-empty one is written first, with its quotes
  // escaped.
  MagicMaskEffect matte;
  matte.matte_url = "m\"1\".mp4";
  matte.points = {{0.5, 0.25, 3, 9}};
  EXPECT_EQ(Effect{matte}.serialize(),
            R"({"type":"magic_mask","matte_url":"m\"1\".mp4","matte_src_start_frame":0,)"
            R"("matte_frames":0,"mode":"alpha","invert":false,"feather":{"static_value":0.0},)"
            R"("grow":{"static_value":0.0},"strength":{"static_value":1.0},)"
            R"("points":[{"x":0.5,"y":0.25,"label":3,"frame":9}]})");

  // Track floats are written with their shortest 32-bit digits, so 0.1f gives 0.1 and 1e-7f gives
  // 1e-7, as format_f32 does.
  StabiliseEffect stab{7, {0.1f, 1e-7f}, 1.5};
  EXPECT_EQ(Effect{stab}.serialize(),
            R"({"type":"stabilise","from":7,"track":[0.1,1e-7],"zoom":1.5})");

  // The append form adds to what the buffer holds.
  std::string buf = "x";
  // The append form keeps the "x" already in the buffer and writes after it.
  Effect{VolumeEffect{}}.serialize(buf);
  EXPECT_EQ(buf, R"(x{"type":"volume","volume":{"static_value":1.0}})");
}

}  // namespace
}  // namespace dwelmor_shared
