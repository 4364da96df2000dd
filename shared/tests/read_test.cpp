// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Reading the timeline document: acceptance rules, error words and positions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dwelmor_shared/dwelmor_shared.hpp"

namespace {

using dwelmor_shared::BlendMode;
using dwelmor_shared::Clip;
using dwelmor_shared::InterpKind;
using dwelmor_shared::Project;
using dwelmor_shared::Property;
using dwelmor_shared::read_project;

// The document head up to the opening bracket of tracks is 62 characters long. Columns in the
// error table that land just past it count on from there; the eof in list row stops at column 62.
const std::string kHead = R"({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[)";
// Every field the smallest readable clip needs, without braces, so callers can append more fields
// before closing the object.
const std::string kClip =
    R"("id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0)";

// Places one clip in a single Video track with id t, then closes the clip list, the track, the
// track list and the document.
std::string doc_with_clip(const std::string& clip) {
  return kHead + R"({"id":"t","kind":"Video","clips":[)" + clip + "]}]}";
}

// On a failed read the expectation records the error and a default Clip comes back. at() throws if
// the track or clip is absent.
Clip read_clip(const std::string& clip) {
  auto p = read_project(doc_with_clip(clip));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
  if (!p) return {};
  return p->tracks.at(0).clips.at(0);
}

// The first effect's blur radius of a clip with one blur whose radius is `property`.
Property read_radius(const std::string& property) {
  // Puts the property text as the radius of a blur effect on the minimal clip.
  Clip c = read_clip("{" + kClip + R"(,"effects":[{"type":"blur","radius":)" + property + "}]}");
  // An empty effect list means the read failed, which read_clip has already reported, so a default
  // Property is returned.
  if (c.effects.empty()) return {};
  // std::get throws if the effect read as something other than blur.
  return std::get<dwelmor_shared::BlurEffect>(c.effects[0].v).radius;
}

// One row per way a document can fail. Each row pins the message, line and column, and all three
// are compared exactly.
TEST(ReadProject, ErrorTable) {
  // The name labels SCOPED_TRACE output so a failing row can be found among the many.
  const struct {
    const char* name;
    // The documents use the ~ raw-string delimiter because some texts contain a closing
    // parenthesis followed by a quote. The control-character row holds a literal tab.
    const char* json;
    // Message text alone, without the position.
    const char* message;
    // Lines start at 1. The column counts bytes on that line and points at the byte where the
    // reader stopped, such as the closing quote of a refused string or the last digit of a refused
    // number.
    std::uint64_t line;
    std::uint64_t column;
  } cases[] = {
      {"empty input", R"~()~",
       R"~(EOF while parsing a value)~", 1, 0},
      {"only white space", R"~(  
 )~",
       R"~(EOF while parsing a value)~", 2, 1},
      {"bare word", R"~(nope)~",
       R"~(expected ident)~", 1, 2},
      {"truncated literal", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[],"gain":nul)~",
       R"~(EOF while parsing a value)~", 1, 108},
      {"misspelt literal", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[],"gain":nulx}]})~",
       R"~(expected ident)~", 1, 109},
      {"eof in object", R"~({"schema_version":1)~",
       R"~(EOF while parsing an object)~", 1, 19},
      {"eof after key", R"~({"schema_version")~",
       R"~(EOF while parsing an object)~", 1, 17},
      {"eof after colon", R"~({"schema_version":)~",
       R"~(EOF while parsing a value)~", 1, 18},
      {"eof in list", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[)~",
       R"~(EOF while parsing a list)~", 1, 62},
      {"eof in string", R"~({"schema_version)~",
       R"~(EOF while parsing a string)~", 1, 16},
      {"missing colon", R"~({"schema_version" 1})~",
       R"~(expected `:`)~", 1, 19},
      {"missing comma in object", R"~({"schema_version":1 "fps":30})~",
       R"~(expected `,` or `}`)~", 1, 21},
      {"missing comma in list", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[]} {"id":"t","kind":"Video","clips":[]}]})~",
       R"~(expected `,` or `]`)~", 1, 100},
      {"trailing comma in object", R"~({"schema_version":1,})~",
       R"~(trailing comma)~", 1, 21},
      {"trailing comma in list", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[]},]})~",
       R"~(trailing comma)~", 1, 100},
      {"key not a string", R"~({schema_version:1})~",
       R"~(key must be a string)~", 1, 2},
      {"numeric key", R"~({1:2})~",
       R"~(key must be a string)~", 1, 2},
      {"leading zero", R"~({"schema_version":01})~",
       R"~(invalid number)~", 1, 20},
      {"lone minus", R"~({"fps":-})~",
       R"~(invalid number)~", 1, 9},
      {"dot without digits", R"~({"fps":1.})~",
       R"~(invalid number)~", 1, 10},
      {"dot at eof", R"~({"fps":1.)~",
       R"~(EOF while parsing a value)~", 1, 9},
      {"exponent without digits", R"~({"fps":1e})~",
       R"~(invalid number)~", 1, 10},
      {"exponent sign without digits", R"~({"fps":1e+})~",
       R"~(invalid number)~", 1, 11},
      {"number out of range", R"~({"fps":1e400})~",
       R"~(number out of range)~", 1, 12},
      {"negative out of range", R"~({"fps":-1e400})~",
       R"~(number out of range)~", 1, 13},
      {"bad escape", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"\q","kind":"Video","clips":[]}]})~",
       R"~(invalid escape)~", 1, 71},
      {"short unicode escape", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"\u12","kind":"Video","clips":[]}]})~",
       R"~(invalid escape)~", 1, 75},
      {"non-hex unicode escape", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"\u12g4","kind":"Video","clips":[]}]})~",
       R"~(invalid escape)~", 1, 75},
      {"lone trailing surrogate", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"\udc00","kind":"Video","clips":[]}]})~",
       R"~(lone leading surrogate in hex escape)~", 1, 75},
      {"leading surrogate without pair", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"\ud800x","kind":"Video","clips":[]}]})~",
       R"~(unexpected end of hex escape)~", 1, 76},
      {"leading surrogate with non-trailing", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"\ud800\u0041","kind":"Video","clips":[]}]})~",
       R"~(lone leading surrogate in hex escape)~", 1, 81},
      {"control character in string", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"a	b","kind":"Video","clips":[]}]})~",
       R"~(control character (\u0000-\u001F) found while parsing a string)~", 1, 71},
      {"trailing characters", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0}]}]} x)~",
       R"~(trailing characters)~", 1, 187},
      {"second document", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0}]}]}{"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0}]}]})~",
       R"~(trailing characters)~", 1, 186},
      {"expected value", R"~({"fps":]})~",
       R"~(expected value)~", 1, 8},
      {"project as string", R"~("project")~",
       R"~(invalid type: string "project", expected struct Project)~", 1, 9},
      {"project as number", R"~(42)~",
       R"~(invalid type: integer `42`, expected struct Project)~", 1, 2},
      {"project as null", R"~(null)~",
       R"~(invalid type: null, expected struct Project)~", 1, 4},
      {"schema_version as string", R"~({"schema_version":"1"})~",
       R"~(invalid type: string "1", expected u32)~", 1, 21},
      {"schema_version as float", R"~({"schema_version":1.0})~",
       R"~(invalid type: floating point `1.0`, expected u32)~", 1, 21},
      {"schema_version negative", R"~({"schema_version":-1})~",
       R"~(invalid value: integer `-1`, expected u32)~", 1, 20},
      {"schema_version too large", R"~({"schema_version":4294967296})~",
       R"~(invalid value: integer `4294967296`, expected u32)~", 1, 28},
      {"schema_version as -0", R"~({"schema_version":-0})~",
       R"~(invalid type: floating point `-0.0`, expected u32)~", 1, 20},
      {"schema_version beyond u64", R"~({"schema_version":18446744073709551616})~",
       R"~(invalid type: floating point `1.8446744073709552e+19`, expected u32)~", 1, 38},
      {"fps as string", R"~({"schema_version":1,"fps":"30"})~",
       R"~(invalid type: string "30", expected f64)~", 1, 30},
      {"fps as bool", R"~({"schema_version":1,"fps":true})~",
       R"~(invalid type: boolean `true`, expected f64)~", 1, 30},
      {"fps as null", R"~({"schema_version":1,"fps":null})~",
       R"~(invalid type: null, expected f64)~", 1, 30},
      {"fps as array", R"~({"schema_version":1,"fps":[30]})~",
       R"~(invalid type: sequence, expected f64)~", 1, 26},
      {"fps as object", R"~({"schema_version":1,"fps":{}})~",
       R"~(invalid type: map, expected f64)~", 1, 26},
      {"tracks as object", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":{}})~",
       R"~(invalid type: map, expected a sequence)~", 1, 61},
      {"tracks as null", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":null})~",
       R"~(invalid type: null, expected a sequence)~", 1, 65},
      {"track id as number", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":7,"kind":"Video","clips":[]}]})~",
       R"~(invalid type: integer `7`, expected a string)~", 1, 69},
      {"track kind as number", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":0,"clips":[]}]})~",
       R"~(expected value)~", 1, 80},
      {"track kind unknown", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Picture","clips":[]}]})~",
       R"~(unknown variant `Picture`, expected `Video` or `Audio`)~", 1, 88},
      {"track kind object with value", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":{"Audio":1},"clips":[]}]})~",
       R"~(invalid type: integer `1`, expected unit)~", 1, 89},
      {"track kind object with two keys", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":{"Audio":null,"Video":null},"clips":[]}]})~",
       R"~(expected value)~", 1, 92},
      {"track kind empty object", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":{},"clips":[]}]})~",
       R"~(expected value)~", 1, 81},
      {"track kind object with unknown", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":{"audio":null},"clips":[]}]})~",
       R"~(unknown variant `audio`, expected `Video` or `Audio`)~", 1, 87},
      {"track gain as string", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[],"gain":"loud"}]})~",
       R"~(invalid type: string "loud", expected f64)~", 1, 111},
      {"track without clips", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video"}]})~",
       R"~(missing field `clips`)~", 1, 87},
      {"track duplicate id", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","id":"u","kind":"Video","clips":[]}]})~",
       R"~(duplicate field `id`)~", 1, 76},
      {"track as array too short", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[["t","Video"]]})~",
       R"~(invalid length 2, expected struct Track with 6 elements)~", 1, 75},
      {"track as array too long", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[["t","Video",[],[],null,null,1]]})~",
       R"~(trailing characters)~", 1, 92},
      {"track as array trailing comma", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[["t","Video",[],]]})~",
       R"~(trailing comma)~", 1, 79},
      {"clip as string", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":["c"]}]})~",
       R"~(invalid type: string "c", expected struct Clip)~", 1, 99},
      {"clip missing id", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0}]}]})~",
       R"~(missing field `id`)~", 1, 172},
      {"clip src_in_frame float", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":10.0,"src_out_frame":48,"timeline_start_frame":0}]}]})~",
       R"~(invalid type: floating point `10.0`, expected u64)~", 1, 139},
      {"clip src_in_frame negative", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":-1,"src_out_frame":48,"timeline_start_frame":0}]}]})~",
       R"~(invalid value: integer `-1`, expected u64)~", 1, 137},
      {"clip src_in_frame exponent", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":1e3,"src_out_frame":48,"timeline_start_frame":0}]}]})~",
       R"~(invalid type: floating point `1000.0`, expected u64)~", 1, 138},
      {"clip speed null", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"speed":null}]}]})~",
       R"~(invalid type: null, expected f64)~", 1, 193},
      {"clip speed string", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"speed":"fast"}]}]})~",
       R"~(invalid type: string "fast", expected f64)~", 1, 195},
      {"clip still as number", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"still":1}]}]})~",
       R"~(invalid type: integer `1`, expected a boolean)~", 1, 190},
      {"clip still as string", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"still":"yes"}]}]})~",
       R"~(invalid type: string "yes", expected a boolean)~", 1, 194},
      {"clip blend_mode wrong case", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"blend_mode":"multiply"}]}]})~",
       R"~(unknown variant `multiply`, expected one of `Normal`, `Multiply`, `Screen`, `Add`, `Overlay`, `SoftLight`, `HardLight`, `ColorDodge`, `ColorBurn`, `Darken`, `Lighten`, `Difference`, `Exclusion`, `Hue`, `Saturation`, `Color`, `Luminosity`, `StencilAlpha`, `SilhouetteAlpha`)~", 1, 204},
      {"clip blend_mode number", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"blend_mode":3}]}]})~",
       R"~(expected value)~", 1, 195},
      {"clip duplicate speed", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"speed":1,"speed":2}]}]})~",
       R"~(duplicate field `speed`)~", 1, 198},
      {"clip duplicate speed with space", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"speed":1,"speed" :2}]}]})~",
       R"~(duplicate field `speed`)~", 1, 199},
      {"clip group not a list", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"group":"g"}]}]})~",
       R"~(invalid type: string "g", expected a sequence)~", 1, 192},
      {"clip group element not a string", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"group":[1]}]}]})~",
       R"~(invalid type: integer `1`, expected a string)~", 1, 191},
      {"clip speed_ramp null", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"speed_ramp":null}]}]})~",
       R"~(invalid type: null, expected a sequence)~", 1, 198},
      {"ramp point missing speed", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"speed_ramp":[{"from_src":3}]}]}]})~",
       R"~(missing field `speed`)~", 1, 209},
      {"ramp point as short array", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"speed_ramp":[[3]]}]}]})~",
       R"~(invalid length 1, expected struct SpeedRampPoint with 2 elements)~", 1, 198},
      {"grade empty", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"grade":{}}]}]})~",
       R"~(missing field `brightness`)~", 1, 191},
      {"grade as array of 3", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"grade":[1,1,1]}]}]})~",
       R"~(invalid length 3, expected struct Grade with 4 elements)~", 1, 196},
      {"grade as string", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"grade":"warm"}]}]})~",
       R"~(invalid type: string "warm", expected struct Grade)~", 1, 195},
      {"sequence width negative", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"sequence":{"width":-1,"height":2}}]}]})~",
       R"~(invalid value: integer `-1`, expected u32)~", 1, 203},
      {"timeline_duration_frames float", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"timeline_duration_frames":2.5}]}]})~",
       R"~(invalid type: floating point `2.5`, expected u64)~", 1, 211},
      {"transition kind unknown", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0}],"transitions":[{"after_clip_id":"c","kind":"Fade","duration_frames":5}]}]})~",
       R"~(unknown variant `Fade`, expected one of `CrossDissolve`, `DipToBlack`, `Wipe`, `Slide`, `Push`, `Iris`, `ClockWipe`, `ZoomPunch`, `AdditiveDissolve`, `DipToWhite`, `Flash`, `BlurDissolve`, `WhipPan`, `Spin`, `ZoomThrough`, `Glitch`, `LumaFade`, `LightLeak`, `Split`, `Pixelate`, `Ripple`, `Diamond`, `Blinds`)~", 1, 232},
      {"transition easing unknown", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0}],"transitions":[{"after_clip_id":"c","kind":"Wipe","duration_frames":5,"easing":"EaseIn"}]}]})~",
       R"~(unknown variant `EaseIn`, expected `Linear` or `Smooth`)~", 1, 270},
      {"transition direction as null", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0}],"transitions":[{"after_clip_id":"c","kind":"Wipe","duration_frames":5,"direction":null}]}]})~",
       R"~(expected value)~", 1, 266},
      {"transition missing duration", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0}],"transitions":[{"after_clip_id":"c","kind":"Wipe"}]}]})~",
       R"~(missing field `duration_frames`)~", 1, 233},
      {"effects null", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":null}]}]})~",
       R"~(invalid type: null, expected a sequence)~", 1, 195},
      {"effect as string", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":["blur"]}]}]})~",
       R"~(invalid type: string "blur", expected internally tagged enum Effect)~", 1, 198},
      {"effect as null", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[null]}]}]})~",
       R"~(invalid type: null, expected internally tagged enum Effect)~", 1, 196},
      {"effect without type", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"radius":{"static_value":1}}]}]}]})~",
       R"~(missing field `type`)~", 1, 221},
      {"effect empty array", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[[]]}]}]})~",
       R"~(missing field `type`)~", 1, 194},
      {"effect duplicate type", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","type":"blur"}]}]}]})~",
       R"~(duplicate field `type`)~", 1, 213},
      {"effect unknown tag", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"Blur"}]}]}]})~",
       R"~(unknown variant `Blur`, expected one of `transform`, `volume`, `echo`, `eq`, `blur`, `chroma_key`, `glow`, `sharpen`, `color_grade`, `crop`, `mask`, `magic_mask`, `pixelate`, `mirror`, `chromatic_aberration`, `zoom_blur`, `directional_blur`, `posterize`, `hue_rotate`, `invert`, `vignette`, `grain`, `vhs`, `hsl`, `tone_curve`, `hue_curves`, `light`, `lut`, `grade`, `alpha_edge`, `duotone`, `halftone`, `film_damage`, `light_leaks`, `letterbox`, `color_pop`, `lens_distortion`, `tilt_shift`, `glitch`, `denoise`, `leveler`, `deesser`, `voice_filter`, `reverb`, `pitch`, `stabilise`)~", 1, 206},
      {"effect tag with space", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur "}]}]}]})~",
       R"~(unknown variant `blur `, expected one of `transform`, `volume`, `echo`, `eq`, `blur`, `chroma_key`, `glow`, `sharpen`, `color_grade`, `crop`, `mask`, `magic_mask`, `pixelate`, `mirror`, `chromatic_aberration`, `zoom_blur`, `directional_blur`, `posterize`, `hue_rotate`, `invert`, `vignette`, `grain`, `vhs`, `hsl`, `tone_curve`, `hue_curves`, `light`, `lut`, `grade`, `alpha_edge`, `duotone`, `halftone`, `film_damage`, `light_leaks`, `letterbox`, `color_pop`, `lens_distortion`, `tilt_shift`, `glitch`, `denoise`, `leveler`, `deesser`, `voice_filter`, `reverb`, `pitch`, `stabilise`)~", 1, 207},
      {"effect tag as number", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":4}]}]}]})~",
       R"~(invalid type: integer `4`, expected variant identifier)~", 1, 201},
      {"effect array tag as number", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[[4]]}]}]})~",
       R"~(invalid type: integer `4`, expected variant identifier)~", 1, 194},
      {"effect array too long", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[["blur",{"static_value":1},{"static_value":2}]]}]}]})~",
       R"~(invalid length 2, expected 1 element in sequence)~", 1, 239},
      {"effect record error in second of three", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur"},{"type":"blur","radius":1} , {"type":"volume"}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 237},
      {"effect record error in last, spaces before bracket", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":1}  ]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 221},
      {"effect syntax error inside", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":{"static_value":1,}}]}]}]})~",
       R"~(trailing comma)~", 1, 235},
      {"effect duplicate parameter", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":{"static_value":1},"radius":{"static_value":2}}]}]}]})~",
       R"~(duplicate field `radius`)~", 1, 264},
      {"effect unknown tag after params", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"radius":{"static_value":1},"type":"blurr"}]}]}]})~",
       R"~(unknown variant `blurr`, expected one of `transform`, `volume`, `echo`, `eq`, `blur`, `chroma_key`, `glow`, `sharpen`, `color_grade`, `crop`, `mask`, `magic_mask`, `pixelate`, `mirror`, `chromatic_aberration`, `zoom_blur`, `directional_blur`, `posterize`, `hue_rotate`, `invert`, `vignette`, `grain`, `vhs`, `hsl`, `tone_curve`, `hue_curves`, `light`, `lut`, `grade`, `alpha_edge`, `duotone`, `halftone`, `film_damage`, `light_leaks`, `letterbox`, `color_pop`, `lens_distortion`, `tilt_shift`, `glitch`, `denoise`, `leveler`, `deesser`, `voice_filter`, `reverb`, `pitch`, `stabilise`)~", 1, 235},
      {"property bare number", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":3}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 219},
      {"property one-element array", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":[3]}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 221},
      {"property static null", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":{"static_value":null}}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 239},
      {"property empty object", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":{}}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 220},
      {"keyframe with fourth element", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":{"keyframes":[[0,1.0,{"kind":"hold"},4]]}}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 259},
      {"keyframe fractional frame", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":{"keyframes":[{"frame":2.5,"value":1,"interp":{"kind":"hold"}}]}}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 282},
      {"keyframe without interp", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":{"keyframes":[{"frame":2,"value":1}]}}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 255},
      {"interp kind capitalised", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":{"keyframes":[{"frame":2,"value":1,"interp":{"kind":"Linear"}}]}}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 282},
      {"bezier without out_handle", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":{"keyframes":[{"frame":2,"value":1,"interp":{"kind":"bezier","in_handle":[1,2]}}]}}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 300},
      {"interp kind index 3", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":{"keyframes":[{"frame":2,"value":1,"interp":{"kind":3}}]}}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 275},
      {"handle with three numbers", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"t","kind":"Video","clips":[{"id":"c","src_url":"u","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,"effects":[{"type":"blur","radius":{"keyframes":[{"frame":2,"value":1,"interp":{"kind":"bezier","in_handle":[1,2,3],"out_handle":[1,2]}}]}}]}]}]})~",
       R"~(data did not match any variant of untagged enum Property)~", 1, 321},
      {"multi-line document", R"~({
  "schema_version": 1,
  "fps": "x"
})~",
       R"~(invalid type: string "x", expected f64)~", 3, 12},
      {"column after multi-byte utf-8", R"~({"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[{"id":"été","kind":"Vid","clips":[]}]})~",
       R"~(unknown variant `Vid`, expected `Video` or `Audio`)~", 1, 88},
  };
  // Each row must fail. ASSERT_FALSE leaves the whole test, so a row that reads successfully stops
  // the rows after it from being checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_project(c.json);
    ASSERT_FALSE(r.has_value());
    // The message carries no position; line and column are separate fields, and to_string joins
    // them, as the next test shows.
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().line, c.line);
    // Columns count bytes, not characters. In the été row the closing quote of "Vid" is at column
    // 88, two more than a character count gives, because each é takes two bytes. For trailing
    // text, the column is the first non-space byte: 187 after a space, 186 with no gap.
    EXPECT_EQ(r.error().column, c.column);
  }
}

// The truncated object stops after its 19th byte, and that position is appended to the message in
// the form line L column C.
TEST(ReadProject, ErrorTextCarriesPosition) {
  auto r = read_project(R"({"schema_version":1)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "EOF while parsing an object at line 1 column 19");
}

TEST(ReadProject, NestingCountsEveryLevelUpToTheLimit) {
  // The document's own object is level 1; `levels` arrays under an unknown key follow it.
  auto nested = [](int levels) {
    // Skipping the unknown key x still walks its arrays, so they count toward the depth limit.
    return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') +
           R"(,"schema_version":1,"fps":30,"width":64,"height":36,"tracks":[]})";
  };
  // 126 arrays under the top object make 127 levels, which still read. One more array exceeds the
  // limit.
  EXPECT_TRUE(read_project(nested(126)).has_value());
  auto r = read_project(nested(127));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // The error falls on the 127th opening bracket: five characters of {"x": and then 127 brackets
  // put it at column 132.
  EXPECT_EQ(r.error().column, 5u + 127u);

  // Inside an effect the same count holds: project, tracks, track, clips, clip, effects, effect
  // and the property object are eight levels.
  auto in_effect = [](int levels) {
    // The arrays hang under an unknown key next to static_value, so the reader walks them while it
    // reads the property.
    return doc_with_clip("{" + kClip + R"(,"effects":[{"type":"blur","radius":{"static_value":1,"x":)" +
                         std::string(levels, '[') + std::string(levels, ']') + "}}]}");
  };
  // 119 arrays plus the eight levels above them make 127 and read. With 120, the count goes one
  // past the limit, just as at the top level.
  EXPECT_TRUE(read_project(in_effect(119)).has_value());
  auto e = read_project(in_effect(120));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "recursion limit exceeded");
}

// Only the five required fields are given, so every other clip field takes its default.
TEST(ReadProject, MinimalClipTakesItsDefaults) {
  Clip c = read_clip("{" + kClip + "}");
  EXPECT_EQ(c.id, "c");
  EXPECT_EQ(c.src_url, "u");
  EXPECT_EQ(c.src_out_frame, 48u);
  // Speed defaults to 1.0, not zero.
  EXPECT_EQ(c.speed, 1.0);
  EXPECT_EQ(c.src_in_frac, 0.0);
  EXPECT_EQ(c.blend_mode, BlendMode::Normal);
  EXPECT_TRUE(c.effects.empty());
  EXPECT_TRUE(c.speed_ramp.empty());
  EXPECT_TRUE(c.group.empty());
  // Each of these must test false on the minimal clip.
  EXPECT_FALSE(c.src_fps || c.rate || c.timeline_duration_frames || c.grade || c.preserve_pitch ||
               c.text || c.sequence);
  EXPECT_FALSE(c.adjustment || c.still || c.reverse || c.frame_blend);
}

TEST(ReadProject, ArrayFormReadsLikeObjectForm) {
  // The five-element array lists the required fields in the same order as kClip and must read to
  // the same clip.
  EXPECT_EQ(read_clip(R"(["c","u",0,48,0])"), read_clip("{" + kClip + "}"));
  // All positions of the array form are filled. The checks below pin which position feeds which
  // field, so reordering the reader's positional table shows up here.
  auto full = R"(["c","u",1,48,2,24.0,2,10,0.5,"Screen",[],[1,1,1,0],2,false,[[3,2]],null,true,)"
              R"(false,true,true,{"width":8,"height":6},["h"]])";
  Clip c = read_clip(full);
  EXPECT_EQ(c.src_fps, 24.0);
  EXPECT_EQ(c.rate, 2.0);
  EXPECT_EQ(c.timeline_duration_frames, 10u);
  EXPECT_EQ(c.blend_mode, BlendMode::Screen);
  // The four-number array fills the grade by position, just as the error table's three-element row
  // is refused for needing four.
  EXPECT_EQ(c.grade, (dwelmor_shared::Grade{1, 1, 1, 0}));
  EXPECT_EQ(c.preserve_pitch, false);
  ASSERT_EQ(c.speed_ramp.size(), 1u);
  EXPECT_EQ(c.speed_ramp[0].from_src, 3u);
  EXPECT_TRUE(c.adjustment && c.reverse && c.frame_blend && !c.still);
  EXPECT_EQ(c.sequence->width, 8u);
  // The last position holds the group list.
  EXPECT_EQ(c.group, std::vector<std::string>{"h"});
}

TEST(ReadProject, ValueForms) {
  // null is accepted for an optional field and leaves it absent. The error table shows that speed
  // refuses null.
  EXPECT_FALSE(read_clip("{" + kClip + R"(,"src_fps":null})").src_fps.has_value());
  // An integer is accepted where a float is expected.
  EXPECT_EQ(read_clip("{" + kClip + R"(,"speed":2})").speed, 2.0);
  // Besides the bare string, a variant may be given as a one-key object with a null value. The
  // next line shows that white space inside it is allowed.
  EXPECT_EQ(read_clip("{" + kClip + R"(,"blend_mode":{"Multiply":null}})").blend_mode,
            BlendMode::Multiply);
  EXPECT_EQ(read_clip("{" + kClip + R"(,"blend_mode" : { "Multiply" : null } })").blend_mode,
            BlendMode::Multiply);
  // An unknown key is skipped together with all its nested content, leaving the clip equal to the
  // minimal one.
  EXPECT_EQ(read_clip("{" + kClip + R"(,"params":{"deep":[1,{"a":null}]}})"),
            read_clip("{" + kClip + "}"));
  EXPECT_FALSE(read_clip("{" + kClip + R"(,"grade":null})").grade.has_value());
  // Escapes decode; a surrogate pair becomes one code point.
  EXPECT_EQ(read_clip(R"({"id":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","src_url":"u","src_in_frame":0,)"
                      R"("src_out_frame":1,"timeline_start_frame":0})")
                .id,
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // 32-bit fields keep the nearest 32-bit value; underflow reads as zero, -0 as a float.
  auto g = read_clip("{" + kClip + R"(,"grade":[0.1,16777217,1e-400,-0]})").grade.value();
  EXPECT_EQ(g.brightness, 0.1f);
  EXPECT_EQ(g.contrast, 16777216.0f);
  EXPECT_EQ(g.saturation, 0.0f);
  EXPECT_TRUE(std::signbit(g.temperature));
  // The smallest positive double survives a read unchanged.
  EXPECT_EQ(read_clip("{" + kClip + R"(,"src_in_frac":5e-324})").src_in_frac, 5e-324);
  // Just above the midpoint of 1 and the next float: rounding through 64 bits would land on the
  // midpoint and then go to even (1.0).
  auto above_mid = read_clip("{" + kClip +
                             R"(,"grade":[1.0000000596046447753906250000000001,3.4e38,7e-46,1e39]})")
                       .grade.value();
  // The midpoint lies at 1 + 2^-24, and the literal exceeds it only far past the 17th digit, so
  // only rounding straight to 32 bits gives the float after 1.
  EXPECT_EQ(above_mid.brightness, std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(above_mid.contrast, 3.4e38f);
  EXPECT_EQ(above_mid.saturation, 0.0f);
  EXPECT_TRUE(std::isinf(above_mid.temperature));
  // 2^64 is past every 64-bit integer, yet it still reads as the double 18446744073709551616.0 for
  // a float field.
  EXPECT_EQ(read_clip("{" + kClip + R"(,"speed":18446744073709551616})").speed, 18446744073709551616.0);
}

TEST(ReadProject, TracksAndTransitions) {
  // Two tracks: an audio track with gain and pan but no transitions key, and a video track with
  // one positional transition and one object transition.
  auto p = read_project(kHead +
                        R"({"id":"a","kind":"Audio","clips":[],"gain":0.5,"pan":-1},)"
                        R"({"id":"v","kind":"Video","clips":[],"transitions":[)"
                        R"(["c","Wipe",5],{"after_clip_id":"d","kind":"Blinds","duration_frames":2,)"
                        R"("direction":"BottomToTop","softness":0.25,"easing":"Smooth"}]}]})");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->tracks[0].kind, dwelmor_shared::TrackKind::Audio);
  EXPECT_EQ(p->tracks[0].gain, 0.5);
  // A missing transitions key leaves the list empty.
  EXPECT_TRUE(p->tracks[0].transitions.empty());
  const auto& t = p->tracks[1].transitions;
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].kind, dwelmor_shared::TransitionKind::Wipe);
  // The positional ["c","Wipe",5] gives only clip id, kind and duration, so direction and easing
  // fall back to LeftToRight and Linear.
  EXPECT_EQ(t[0].direction, dwelmor_shared::TransitionDirection::LeftToRight);
  EXPECT_EQ(t[0].easing, dwelmor_shared::TransitionEasing::Linear);
  EXPECT_EQ(t[1].kind, dwelmor_shared::TransitionKind::Blinds);
  EXPECT_EQ(t[1].direction, dwelmor_shared::TransitionDirection::BottomToTop);
  EXPECT_EQ(t[1].softness, 0.25);
  EXPECT_EQ(t[1].easing, dwelmor_shared::TransitionEasing::Smooth);
}

// When both keys are present, static_value wins. A repeated static_value rules out the constant
// form, so the keyframes form is taken. Keyframe objects take keys in any order and ignore extra
// keys. kind 1 reads as linear and, from the array row, 2 as bezier.
TEST(ReadProperty, AcceptedForms) {
  const struct {
    const char* name;
    const char* json;
    // The expected value is built in code and compared using Property's equality after reading.
    Property want;
  } cases[] = {
      {"static", R"({"static_value":0.5})", Property::constant(0.5)},
      {"static integer", R"({"static_value":2})", Property::constant(2.0)},
      {"static wins over keyframes", R"({"keyframes":[],"static_value":1})", Property::constant(1)},
      {"empty keyframes", R"({"keyframes":[]})", Property::keyframes({})},
      {"repeated static falls to keyframes",
       R"({"static_value":1,"static_value":2,"keyframes":[]})", Property::keyframes({})},
      {"keyframe array form", R"({"keyframes":[[0,1.0,{"kind":"hold"}]]})",
       Property::keyframes({{0, 1.0, dwelmor_shared::Interp::hold()}})},
      {"keyframe object form, keys in any order, extra keys",
       R"({"keyframes":[{"interp":{"x":1,"kind":"hold"},"value":1,"frame":0,"y":2}]})",
       Property::keyframes({{0, 1.0, dwelmor_shared::Interp::hold()}})},
      {"negative frame", R"({"keyframes":[{"frame":-5,"value":1,"interp":{"kind":"linear"}}]})",
       Property::keyframes({{-5, 1.0, dwelmor_shared::Interp::linear()}})},
      {"kind by index", R"({"keyframes":[{"frame":0,"value":1,"interp":{"kind":1}}]})",
       Property::keyframes({{0, 1.0, dwelmor_shared::Interp::linear()}})},
      {"bezier object",
       R"({"keyframes":[{"frame":3,"value":2,"interp":{"out_handle":[4,5],"kind":"bezier","in_handle":[1,2]}}]})",
       Property::keyframes({{3, 2.0, dwelmor_shared::Interp::bezier({1, 2}, {4, 5})}})},
      {"bezier array",
       R"({"keyframes":[[3,2,["bezier",[1,2],[4,5]]],[9,0,[2,[0,0],[0,0]]],[10,1,["hold"]]]})",
       Property::keyframes({{3, 2.0, dwelmor_shared::Interp::bezier({1, 2}, {4, 5})},
                            {9, 0.0, dwelmor_shared::Interp::bezier({0, 0}, {0, 0})},
                            {10, 1.0, dwelmor_shared::Interp::hold()}})},
      {"frame at the signed limits",
       R"({"keyframes":[[-9223372036854775808,0,{"kind":"hold"}],[9223372036854775807,0,{"kind":"hold"}]]})",
       Property::keyframes({{INT64_MIN, 0.0, dwelmor_shared::Interp::hold()},
                            {INT64_MAX, 0.0, dwelmor_shared::Interp::hold()}})},
  };
  // read_radius reports a failed read itself and returns a default Property, so the comparison
  // then fails as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_radius(c.json), c.want);
  }
}

// Every refused radius form yields the single untagged-enum message, whatever part was wrong, so
// the message does not say where inside the property the problem lies.
TEST(ReadProperty, RefusedFormsGiveTheOneMessage) {
  // Among the refused forms are a frame one past the largest signed 64-bit value, a duplicate
  // frame or kind key, a string value, a one-number handle, an interp given as an array with an
  // extra element, and a repeated keyframes key.
  const char* cases[] = {
      "3", "[3]", R"({"static_value":null})", "{}", "null", R"("x")",
      R"({"keyframes":[[0,1.0,{"kind":"hold"},4]]})",
      R"({"keyframes":[[0,1.0]]})",
      R"({"keyframes":[{"frame":2.5,"value":1,"interp":{"kind":"hold"}}]})",
      R"({"keyframes":[{"frame":9223372036854775808,"value":1,"interp":{"kind":"hold"}}]})",
      R"({"keyframes":[{"frame":2,"value":1}]})",
      R"({"keyframes":[{"frame":2,"frame":3,"value":1,"interp":{"kind":"hold"}}]})",
      R"({"keyframes":[{"frame":2,"value":"1","interp":{"kind":"hold"}}]})",
      R"({"keyframes":[{"frame":2,"value":1,"interp":{"kind":"Linear"}}]})",
      R"({"keyframes":[{"frame":2,"value":1,"interp":{"kind":3}}]})",
      R"({"keyframes":[{"frame":2,"value":1,"interp":{"kind":"bezier","in_handle":[1,2]}}]})",
      R"({"keyframes":[{"frame":2,"value":1,"interp":{"kind":"bezier","in_handle":[1],"out_handle":[1,2]}}]})",
      R"({"keyframes":[{"frame":2,"value":1,"interp":["hold",1]}]})",
      R"({"keyframes":[{"frame":2,"value":1,"interp":{"kind":"hold","kind":"hold"}}]})",
      R"({"keyframes":{}})",
      R"({"keyframes":[],"keyframes":[]})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto r = read_project(doc_with_clip("{" + kClip + R"(,"effects":[{"type":"blur","radius":)" +
                                        c + "}]}"));
    // A refused property fails the whole project read, not only the effect.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum Property");
  }
}

// The writer emits compact text with keys in a fixed order: frame, value, interp, and inside a
// bezier interp kind, in_handle, out_handle.
TEST(WriteProperty, CompactFormsInKeyOrder) {
  const struct {
    const char* name;
    Property p;
    const char* want;
  } cases[] = {
      {"static", Property::constant(0.5), R"({"static_value":0.5})"},
      {"static whole", Property::constant(2), R"({"static_value":2.0})"},
      {"static NaN", Property::constant(NAN), R"({"static_value":null})"},
      {"static infinity", Property::constant(INFINITY), R"({"static_value":null})"},
      {"empty keys", Property::keyframes({}), R"({"keyframes":[]})"},
      {"bezier key",
       Property::keyframes({{-3, 1e16, dwelmor_shared::Interp::bezier({0.5, -1}, {2, 1.5e-7})}}),
       R"({"keyframes":[{"frame":-3,"value":1e+16,"interp":{"kind":"bezier","in_handle":[0.5,-1.0],"out_handle":[2.0,1.5e-7]}}]})"},
      {"hold and linear",
       Property::keyframes({{0, 0, dwelmor_shared::Interp::hold()},
                            {10, 1, dwelmor_shared::Interp::linear()}}),
       R"({"keyframes":[{"frame":0,"value":0.0,"interp":{"kind":"hold"}},{"frame":10,"value":1.0,"interp":{"kind":"linear"}}]})"},
  };
  // Whole numbers carry .0 so they stay floats. NaN and infinity have no JSON number form and are
  // written as null. Large and small magnitudes use exponents such as 1e+16 and 1.5e-7.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // write_property appends to its string, so each row starts from an empty one.
    std::string out;
    dwelmor_shared::write_property(out, c.p);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriteProperty, ReadsBackToTheSameProperty) {
  std::vector<dwelmor_shared::Keyframe> keys;
  for (int k = 0; k < 20; ++k) {
    // ldexp scales 1 + k/7 by 2^(7k - 60): k = 0 gives 2^-60, and k = 19 gives about 3.71 times
    // 2^73.
    double v = std::ldexp(1.0 + k / 7.0, k * 7 - 60);
    // Frames run from -10 to 47 in steps of 3. Interps cycle through hold, linear and bezier, and
    // the bezier handles mix negative, tiny and scaled values.
    keys.push_back({k * 3 - 10, v,
                    k % 3 == 0   ? dwelmor_shared::Interp::hold()
                    : k % 3 == 1 ? dwelmor_shared::Interp::linear()
                                 : dwelmor_shared::Interp::bezier({v / 3, -v}, {0.1 * k, 1e-300})});
  }
  Property p = Property::keyframes(keys);
  std::string text;
  dwelmor_shared::write_property(text, p);
  // The written text, read back as a radius, must equal the original keys exactly, so every double
  // must be written with enough digits to round-trip.
  EXPECT_EQ(read_radius(text), p);
}

TEST(JsonString, EscapesOnlyWhatItMust) {
  std::string out;
  // The explicit length of 13 covers every byte of the literal.
  dwelmor_shared::append_json_string(out, std::string("a\"\\/\b\t\n\f\r\x01\x1f\xc3\xa9", 13));
  EXPECT_EQ(out, R"("a\"\\/\b\t\n\f\r\u0001\u001f)" "\xc3\xa9\"");
}

}  // namespace

namespace {

// Bad documents of every shape end in an error with a position inside the text, never a crash.
TEST(ReadProject, MutatedDocumentsFailCleanly) {
  const std::string base = doc_with_clip(
      "{" + kClip +
      R"(,"speed":2.5,"grade":[1,1,1,0],"group":["g\u00e9"],"effects":[{"type":"transform",)"
      R"("scale":{"keyframes":[[0,1,{"kind":"bezier","in_handle":[1,2],"out_handle":[3,4]}]]}},)"
      R"(["volume",{"static_value":0.5}]]})");
  // Without this check, a base that already failed would make every round trivially pass.
  ASSERT_TRUE(read_project(base).has_value());
  // The edit characters are JSON structural characters, digits, number signs and the letters of
  // the literals, white space, and non-ASCII bytes.
  const char alphabet[] = "{}[],:\"\\0123456789-+.eEtrufalsn \n\xc3\xa9\xff";
  // A fixed seed makes every run apply the same edits, so a failing document can be reproduced. A
  // zero state would stay zero under the shift-xor steps.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  // A xorshift generator: three shift-and-xor steps on the 64-bit state per call.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string doc = base;
    // One to three edits per round.
    int edits = 1 + static_cast<int>(next() % 3);
    // Stops once a truncation has emptied the text, since the modulo by doc.size() would otherwise
    // divide by zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      std::size_t at = next() % doc.size();
      // sizeof alphabet - 1 leaves out the terminating NUL.
      char c = alphabet[next() % (sizeof alphabet - 1)];
      // Four edit kinds: replace one byte, insert one, delete one, or truncate at the chosen
      // position.
      switch (next() % 4) {
        case 0: doc[at] = c; break;
        case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 2: doc.erase(at, 1); break;
        case 3: doc.resize(at); break;
      }
    }
    // Some edits still leave a valid document, so success is allowed and only failures are
    // checked.
    auto r = read_project(doc);
    if (!r) {
      // A failure must carry a message and a line of at least 1. The document is printed so that a
      // failing case can be reproduced.
      ASSERT_FALSE(r.error().message.empty()) << doc;
      ASSERT_GE(r.error().line, 1u) << doc;
    }
  }
}

}  // namespace
