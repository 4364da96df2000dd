// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The effect list of a clip: a tagged union of 46 parameter records, tagged in JSON by "type".
// Records hold what the document holds (no clamping); member initialisers are the defaults a
// missing key stands for, and an omitted animatable key is a static property of its default.
//
//   Effect e{BlurEffect{Property::constant(3.0)}};
//   e.serialize() == R"({"type":"blur","radius":{"static_value":3.0}})"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dwelmor_shared/grade_node.hpp"
#include "dwelmor_shared/property.hpp"

namespace dwelmor_shared {

// Stored in one byte with Rectangle as 0, but MaskEffect defaults to Ellipse, so a zero-valued
// MaskShape is not what a missing `shape` key stands for.
enum class MaskShape : std::uint8_t { Rectangle = 0, Ellipse };
// Used only by MagicMaskEffect::mode, whose default is Alpha (value 0).
enum class MatteMode : std::uint8_t { Alpha = 0, Grade, Effects };
// MirrorEffect's only member has this type; its default, Horizontal, is value 0.
enum class MirrorMode : std::uint8_t { Horizontal = 0, Vertical, Both };
// Six rooms numbered 0 to 5; ReverbEffect starts from Room.
enum class ReverbRoom : std::uint8_t { Room = 0, Bathroom, Hall, Church, Stadium, Plate };
// Seven modes numbered 0 to 6; name(VoiceFilterMode) below turns each one into its string.
enum class VoiceFilterMode : std::uint8_t {
  Phone = 0,
  Radio,
  Megaphone,
  WalkieTalkie,
  Underwater,
  Muffled,
  TinySpeaker,
};

// A prompt point of a tracked matte; read and written back, not drawn.
struct MattePoint {
  double x = 0.0;  // required in the document
  double y = 0.0;  // required in the document
  // One byte, so a label can only hold 0 to 255.
  std::uint8_t label = 0;
  std::uint64_t frame = 0;
  // The defaulted comparison checks x and y with exact double equality, so a point whose
  // coordinate is NaN never compares equal, not even to itself.
  bool operator==(const MattePoint&) const = default;
};

// All nine members are animatable Properties. A record read from {"type":"transform"} alone holds
// position and anchor 0, all three scales 1, rotation 0 and opacity 1.
struct TransformEffect {
  Property position_x = Property::constant(0.0);
  Property position_y = Property::constant(0.0);
  Property scale = Property::constant(1.0);
  Property scale_x = Property::constant(1.0);
  Property scale_y = Property::constant(1.0);
  Property rotation = Property::constant(0.0);
  Property anchor_x = Property::constant(0.0);
  Property anchor_y = Property::constant(0.0);
  Property opacity = Property::constant(1.0);
  bool operator==(const TransformEffect&) const = default;
};

// Its single member `volume` starts at a constant 1.0.
struct VolumeEffect {
  Property volume = Property::constant(1.0);
  bool operator==(const VolumeEffect&) const = default;
};

// Only `mix` can animate. `delay_frames` and `feedback` are plain doubles and hold one value for
// the whole clip.
struct EchoEffect {
  double delay_frames = 15.0;
  double feedback = 0.45;
  Property mix = Property::constant(0.5);
  bool operator==(const EchoEffect&) const = default;
};

// Three plain doubles, all 0.0 by default and none of them animatable.
struct EqEffect {
  double low_db = 0.0;
  double mid_db = 0.0;
  double high_db = 0.0;
  bool operator==(const EqEffect&) const = default;
};

struct BlurEffect {
  Property radius = Property::constant(0.0);
  bool operator==(const BlurEffect&) const = default;
};

// Unlike the Property members, `color` is three 32-bit floats and has no default that a missing
// key could stand for.
struct ChromaKeyEffect {
  std::array<float, 3> color{0.0f, 0.0f, 0.0f};  // required in the document
  Property similarity = Property::constant(0.0);
  Property smoothness = Property::constant(0.0);
  Property spill = Property::constant(0.0);
  bool operator==(const ChromaKeyEffect&) const = default;
};

// `radius` defaults to 1.0, while `intensity` and `threshold` start at 0.0.
struct GlowEffect {
  Property intensity = Property::constant(0.0);
  Property threshold = Property::constant(0.0);
  Property radius = Property::constant(1.0);
  bool operator==(const GlowEffect&) const = default;
};

struct SharpenEffect {
  Property amount = Property::constant(0.0);
  bool operator==(const SharpenEffect&) const = default;
};

// Holds twelve Properties: lift, gamma and gain for each of r, g and b, plus saturation,
// temperature and tint. Lift, temperature and tint default to 0; gamma, gain and saturation
// default to 1.
struct ColorGradeEffect {
  Property lift_r = Property::constant(0.0);
  Property lift_g = Property::constant(0.0);
  Property lift_b = Property::constant(0.0);
  Property gamma_r = Property::constant(1.0);
  Property gamma_g = Property::constant(1.0);
  Property gamma_b = Property::constant(1.0);
  Property gain_r = Property::constant(1.0);
  Property gain_g = Property::constant(1.0);
  Property gain_b = Property::constant(1.0);
  Property saturation = Property::constant(1.0);
  Property temperature = Property::constant(0.0);
  Property tint = Property::constant(0.0);
  bool operator==(const ColorGradeEffect&) const = default;
};

// Six animatable members, all 0.0 by default.
struct CropEffect {
  Property left = Property::constant(0.0);
  Property right = Property::constant(0.0);
  Property top = Property::constant(0.0);
  Property bottom = Property::constant(0.0);
  Property feather = Property::constant(0.0);
  Property radius = Property::constant(0.0);
  bool operator==(const CropEffect&) const = default;
};

// The centre and size (`cx`, `cy`, `w`, `h`) default to 0.5, which differs from ZoomBlurEffect,
// whose centre defaults to 0.0. `shape` starts as Ellipse rather than enumerator 0.
struct MaskEffect {
  MaskShape shape = MaskShape::Ellipse;
  Property cx = Property::constant(0.5);
  Property cy = Property::constant(0.5);
  Property w = Property::constant(0.5);
  Property h = Property::constant(0.5);
  Property rotation = Property::constant(0.0);
  Property feather = Property::constant(0.0);
  Property radius = Property::constant(0.0);
  bool effects_only = false;
  bool invert = false;
  bool operator==(const MaskEffect&) const = default;
};

// Only `feather`, `grow` and `strength` can animate. The frame fields are unsigned 64-bit counts,
// and `matte_url` stays empty when its key is absent.
struct MagicMaskEffect {
  std::optional<std::string> matte_url;
  std::uint64_t matte_src_start_frame = 0;
  std::uint64_t matte_frames = 0;
  MatteMode mode = MatteMode::Alpha;
  bool invert = false;
  Property feather = Property::constant(0.0);
  Property grow = Property::constant(0.0);
  Property strength = Property::constant(1.0);
  // Kept in document order. The defaulted == compares the points element by element, so the same
  // points in another order make the masks unequal.
  std::vector<MattePoint> points;
  bool operator==(const MagicMaskEffect&) const = default;
};

struct PixelateEffect {
  Property size = Property::constant(0.0);
  bool operator==(const PixelateEffect&) const = default;
};

// Carries no Property, so the mode cannot change over time.
struct MirrorEffect {
  MirrorMode mode = MirrorMode::Horizontal;
  bool operator==(const MirrorEffect&) const = default;
};

struct ChromaticAberrationEffect {
  Property amount = Property::constant(0.0);
  bool operator==(const ChromaticAberrationEffect&) const = default;
};

// `center_x` and `center_y` default to 0.0, not 0.5.
struct ZoomBlurEffect {
  Property amount = Property::constant(0.0);
  Property center_x = Property::constant(0.0);
  Property center_y = Property::constant(0.0);
  bool operator==(const ZoomBlurEffect&) const = default;
};

struct DirectionalBlurEffect {
  Property angle = Property::constant(0.0);
  Property length = Property::constant(0.0);
  bool operator==(const DirectionalBlurEffect&) const = default;
};

struct PosterizeEffect {
  Property levels = Property::constant(0.0);
  bool operator==(const PosterizeEffect&) const = default;
};

struct HueRotateEffect {
  Property degrees = Property::constant(0.0);
  bool operator==(const HueRotateEffect&) const = default;
};

struct InvertEffect {
  Property amount = Property::constant(0.0);
  bool operator==(const InvertEffect&) const = default;
};

// `size` and `feather` default to 0.5; `amount` and `roundness` default to 0.0.
struct VignetteEffect {
  Property amount = Property::constant(0.0);
  Property size = Property::constant(0.5);
  Property feather = Property::constant(0.5);
  Property roundness = Property::constant(0.0);
  bool operator==(const VignetteEffect&) const = default;
};

struct GrainEffect {
  Property amount = Property::constant(0.0);
  Property size = Property::constant(1.0);
  bool operator==(const GrainEffect&) const = default;
};

struct VhsEffect {
  Property amount = Property::constant(0.0);
  bool operator==(const VhsEffect&) const = default;
};

// Holds 24 Properties: hue, sat and lum for each of eight bands from red to magenta. All of them
// default to 0.0.
struct HslEffect {
  Property red_hue = Property::constant(0.0);
  Property red_sat = Property::constant(0.0);
  Property red_lum = Property::constant(0.0);
  Property orange_hue = Property::constant(0.0);
  Property orange_sat = Property::constant(0.0);
  Property orange_lum = Property::constant(0.0);
  Property yellow_hue = Property::constant(0.0);
  Property yellow_sat = Property::constant(0.0);
  Property yellow_lum = Property::constant(0.0);
  Property green_hue = Property::constant(0.0);
  Property green_sat = Property::constant(0.0);
  Property green_lum = Property::constant(0.0);
  Property aqua_hue = Property::constant(0.0);
  Property aqua_sat = Property::constant(0.0);
  Property aqua_lum = Property::constant(0.0);
  Property blue_hue = Property::constant(0.0);
  Property blue_sat = Property::constant(0.0);
  Property blue_lum = Property::constant(0.0);
  Property purple_hue = Property::constant(0.0);
  Property purple_sat = Property::constant(0.0);
  Property purple_lum = Property::constant(0.0);
  Property magenta_hue = Property::constant(0.0);
  Property magenta_sat = Property::constant(0.0);
  Property magenta_lum = Property::constant(0.0);
  bool operator==(const HslEffect&) const = default;
};

// Plain point lists, so the curves cannot animate. All four start empty.
struct ToneCurveEffect {
  CurvePoints master;
  CurvePoints r;
  CurvePoints g;
  CurvePoints b;
  bool operator==(const ToneCurveEffect&) const = default;
};

// Has four curves, while a grade node's NodeHueCurves also carries `sat_sat`.
struct HueCurvesEffect {
  CurvePoints hue_hue;
  CurvePoints hue_sat;
  CurvePoints hue_lum;
  CurvePoints lum_sat;
  bool operator==(const HueCurvesEffect&) const = default;
};

struct LightEffect {
  Property highlights = Property::constant(0.0);
  Property shadows = Property::constant(0.0);
  Property clarity = Property::constant(0.0);
  bool operator==(const LightEffect&) const = default;
};

// `strength` is animatable and defaults to 1.0, while NodeLut's `strength` is a plain double.
struct LutEffect {
  std::string lut_url;  // required in the document
  Property strength = Property::constant(1.0);
  bool operator==(const LutEffect&) const = default;
};

// `nodes` keeps the order the document gives. The defaulted == compares it element by element
// through GradeNode's own ==.
struct GradeEffect {
  std::vector<GradeNode> nodes;
  std::optional<std::string> view_key;
  bool operator==(const GradeEffect&) const = default;
};

struct AlphaEdgeEffect {
  Property feather = Property::constant(0.0);
  Property grow = Property::constant(0.0);
  bool operator==(const AlphaEdgeEffect&) const = default;
};

// The hue defaults are 220.0 for shadows and 35.0 for highlights; `amount` starts at 0.0.
struct DuotoneEffect {
  Property amount = Property::constant(0.0);
  Property shadow_hue = Property::constant(220.0);
  Property highlight_hue = Property::constant(35.0);
  bool operator==(const DuotoneEffect&) const = default;
};

// Defaults to a `size` of 8.0 and an `angle` of 45.0.
struct HalftoneEffect {
  Property amount = Property::constant(0.0);
  Property size = Property::constant(8.0);
  Property angle = Property::constant(45.0);
  bool operator==(const HalftoneEffect&) const = default;
};

struct FilmDamageEffect {
  Property amount = Property::constant(0.0);
  bool operator==(const FilmDamageEffect&) const = default;
};

struct LightLeaksEffect {
  Property amount = Property::constant(0.0);
  Property hue = Property::constant(25.0);
  bool operator==(const LightLeaksEffect&) const = default;
};

// `aspect` defaults to 2.39.
struct LetterboxEffect {
  Property amount = Property::constant(0.0);
  Property aspect = Property::constant(2.39);
  bool operator==(const LetterboxEffect&) const = default;
};

struct ColorPopEffect {
  Property amount = Property::constant(0.0);
  Property hue = Property::constant(0.0);
  Property width = Property::constant(40.0);
  bool operator==(const ColorPopEffect&) const = default;
};

struct LensDistortionEffect {
  Property amount = Property::constant(0.0);
  bool operator==(const LensDistortionEffect&) const = default;
};

struct TiltShiftEffect {
  Property amount = Property::constant(0.0);
  Property center = Property::constant(0.5);
  Property width = Property::constant(0.3);
  bool operator==(const TiltShiftEffect&) const = default;
};

struct GlitchEffect {
  Property amount = Property::constant(0.0);
  bool operator==(const GlitchEffect&) const = default;
};

// DenoiseEffect, LevelerEffect and DeesserEffect each default `amount` to 0.5, where most video
// effects start at 0.0.
struct DenoiseEffect {
  Property amount = Property::constant(0.5);
  bool operator==(const DenoiseEffect&) const = default;
};

struct LevelerEffect {
  Property amount = Property::constant(0.5);
  bool operator==(const LevelerEffect&) const = default;
};

struct DeesserEffect {
  Property amount = Property::constant(0.5);
  bool operator==(const DeesserEffect&) const = default;
};

// `mode` starts as Phone and `amount` at 1.0.
struct VoiceFilterEffect {
  VoiceFilterMode mode = VoiceFilterMode::Phone;
  Property amount = Property::constant(1.0);
  bool operator==(const VoiceFilterEffect&) const = default;
};

// `room` and `size` are fixed per clip; only `mix` (default 0.3) can animate.
struct ReverbEffect {
  ReverbRoom room = ReverbRoom::Room;
  double size = 1.0;
  Property mix = Property::constant(0.3);
  bool operator==(const ReverbEffect&) const = default;
};

// A plain double, so the pitch shift cannot animate.
struct PitchEffect {
  double semitones = 0.0;
  bool operator==(const PitchEffect&) const = default;
};

struct StabiliseEffect {
  std::uint64_t from = 0;    // source frame of the first entry of `track`
  // Each tracked frame takes four floats, so the entries for source frame f start at index 4*(f -
  // from). With `from` = 100, frame 102 reads indices 8 to 11.
  std::vector<float> track;  // dx, dy, rotation, scale per tracked source frame
  double zoom = 1.0;
  bool operator==(const StabiliseEffect&) const = default;
};

// The variant index is the tag's position in the tag table (effect_tag()).
using EffectVariant = std::variant<
    TransformEffect, VolumeEffect, EchoEffect, EqEffect, BlurEffect, ChromaKeyEffect, GlowEffect,
    SharpenEffect, ColorGradeEffect, CropEffect, MaskEffect, MagicMaskEffect, PixelateEffect,
    MirrorEffect, ChromaticAberrationEffect, ZoomBlurEffect, DirectionalBlurEffect, PosterizeEffect,
    HueRotateEffect, InvertEffect, VignetteEffect, GrainEffect, VhsEffect, HslEffect,
    ToneCurveEffect, HueCurvesEffect, LightEffect, LutEffect, GradeEffect, AlphaEdgeEffect,
    DuotoneEffect, HalftoneEffect, FilmDamageEffect, LightLeaksEffect, LetterboxEffect,
    ColorPopEffect, LensDistortionEffect, TiltShiftEffect, GlitchEffect, DenoiseEffect,
    LevelerEffect, DeesserEffect, VoiceFilterEffect, ReverbEffect, PitchEffect, StabiliseEffect>;

// Default construction holds a TransformEffect with its defaults, because std::variant builds its
// first alternative.
struct Effect {
  // Its index() selects the tag: index 4 is BlurEffect, so effect_tag(4) gives the "blur" seen in
  // the example at the top of the file.
  EffectVariant v;

  // Compact JSON object: "type" first, then every key of the record in table order (a few keys
  // are left out when unset: mask `effects_only`, magic_mask `matte_url`, grade `nodes` and
  // `view_key`). Equal effects give equal text.
  std::string serialize() const;
  // Appends the same text to `out`.
  void serialize(std::string& out) const;

  // The variant comparison checks the alternative first, then the records with their defaulted ==.
  // Plain double members are compared exactly, so one holding NaN makes the effect unequal to
  // itself.
  bool operator==(const Effect&) const = default;
};

// The JSON tag of variant index i.
std::string_view effect_tag(std::size_t index);

// These overloads return the string for each enum value. The last three cover enums declared in
// grade_node.hpp.
std::string_view name(MaskShape v);
std::string_view name(MatteMode v);
std::string_view name(MirrorMode v);
std::string_view name(ReverbRoom v);
std::string_view name(VoiceFilterMode v);
// The grade-node enums get their name() overloads here, next to those of the effect enums.
std::string_view name(WindowShape v);
std::string_view name(WindowMode v);
std::string_view name(NodeInput v);

}  // namespace dwelmor_shared
