// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The effect tags in their fixed order, the field tables of the effect records and the names of
// their enumerations. A record's position in EffectVariant is its tag's position in kEffectTags.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <variant>

#include "dwelmor_shared/effect.hpp"
#include "grade_table.hpp"
#include "schema.hpp"

namespace dwelmor_shared::detail {

// clang-format off
inline constexpr std::array<std::string_view, 46> kEffectTags = {
    "transform", "volume", "echo", "eq", "blur", "chroma_key", "glow", "sharpen", "color_grade",
    "crop", "mask", "magic_mask", "pixelate", "mirror", "chromatic_aberration", "zoom_blur",
    "directional_blur", "posterize", "hue_rotate", "invert", "vignette", "grain", "vhs", "hsl",
    "tone_curve", "hue_curves", "light", "lut", "grade", "alpha_edge", "duotone", "halftone",
    "film_damage", "light_leaks", "letterbox", "color_pop", "lens_distortion", "tilt_shift",
    "glitch", "denoise", "leveler", "deesser", "voice_filter", "reverb", "pitch", "stabilise"};
// clang-format on

template <>
struct EnumNames<MaskShape> {
  // Enum text is matched exactly against these strings, so "Ellipse" with a capital letter ends
  // the read with an error.
  static constexpr std::array<std::string_view, 2> names = {"rectangle", "ellipse"};
};
// Renaming an entry here makes documents that still use the old spelling fail to read.
template <>
struct EnumNames<MatteMode> {
  static constexpr std::array<std::string_view, 3> names = {"alpha", "grade", "effects"};
};
template <>
struct EnumNames<MirrorMode> {
  // Unlike the other enumerations in this table these names are capitalised, and under exact
  // matching "horizontal" is refused.
  static constexpr std::array<std::string_view, 3> names = {"Horizontal", "Vertical", "Both"};
};
template <>
struct EnumNames<ReverbRoom> {
  // The declared array size has to grow with any new entry, or the initializer list is too long
  // and fails to compile.
  static constexpr std::array<std::string_view, 6> names = {"room",   "bathroom", "hall",
                                                            "church", "stadium",  "plate"};
};
template <>
struct EnumNames<VoiceFilterMode> {
  // Multiword modes use underscores, as in "walkie_talkie"; a spelling with a space or hyphen does
  // not match.
  static constexpr std::array<std::string_view, 7> names = {
      "phone", "radio", "megaphone", "walkie_talkie", "underwater", "muffled", "tiny_speaker"};
};

// MattePoint has no tag because it is not an EffectVariant alternative, so tags_match_variant
// never looks at it. x and y are required: a point that lacks either one or repeats it stops the
// read, while label and frame may be left out.
template <>
struct Schema<MattePoint> {
  static constexpr std::string_view name = "MattePoint";
  static constexpr auto fields =
      std::make_tuple(req("x", &MattePoint::x), req("y", &MattePoint::y),
                      opt("label", &MattePoint::label), opt("frame", &MattePoint::frame));
};

template <>
struct Schema<TransformEffect> {
  // name identifies the record type; unlike tag, the static assertions below never compare it.
  static constexpr std::string_view name = "TransformEffect";
  // tag must equal the kEffectTags entry at this record's EffectVariant position; for
  // TransformEffect that is position 0, checked below.
  static constexpr std::string_view tag = "transform";
  // The JSON key is the string literal, not the member name, so renaming a member leaves the
  // document format unchanged. Every key here is optional, so an empty object reads, and scale,
  // scale_x and scale_y are three separate keys.
  static constexpr auto fields = std::make_tuple(
      opt("position_x", &TransformEffect::position_x),
      opt("position_y", &TransformEffect::position_y), opt("scale", &TransformEffect::scale),
      opt("scale_x", &TransformEffect::scale_x), opt("scale_y", &TransformEffect::scale_y),
      opt("rotation", &TransformEffect::rotation), opt("anchor_x", &TransformEffect::anchor_x),
      opt("anchor_y", &TransformEffect::anchor_y), opt("opacity", &TransformEffect::opacity));
};

// The only key is optional, so {"volume": 0.5} and {} both satisfy this schema.
template <>
struct Schema<VolumeEffect> {
  static constexpr std::string_view name = "VolumeEffect";
  static constexpr std::string_view tag = "volume";
  static constexpr auto fields = std::make_tuple(opt("volume", &VolumeEffect::volume));
};

// All three keys are optional. A repeated key, such as two "mix" entries, is refused rather than
// the last one winning.
template <>
struct Schema<EchoEffect> {
  static constexpr std::string_view name = "EchoEffect";
  static constexpr std::string_view tag = "echo";
  static constexpr auto fields =
      std::make_tuple(opt("delay_frames", &EchoEffect::delay_frames),
                      opt("feedback", &EchoEffect::feedback), opt("mix", &EchoEffect::mix));
};

// Three optional band keys; they may come in any order, and unknown keys beside them are skipped.
template <>
struct Schema<EqEffect> {
  static constexpr std::string_view name = "EqEffect";
  static constexpr std::string_view tag = "eq";
  static constexpr auto fields =
      std::make_tuple(opt("low_db", &EqEffect::low_db), opt("mid_db", &EqEffect::mid_db),
                      opt("high_db", &EqEffect::high_db));
};

// The "radius" key is also declared by GlowEffect, CropEffect and MaskEffect; each schema matches
// keys only against its own fields.
template <>
struct Schema<BlurEffect> {
  static constexpr std::string_view name = "BlurEffect";
  static constexpr std::string_view tag = "blur";
  static constexpr auto fields = std::make_tuple(opt("radius", &BlurEffect::radius));
};

// color is the one required key, so a chroma_key record without it fails to read even when every
// optional key is present.
template <>
struct Schema<ChromaKeyEffect> {
  static constexpr std::string_view name = "ChromaKeyEffect";
  static constexpr std::string_view tag = "chroma_key";
  static constexpr auto fields = std::make_tuple(
      req("color", &ChromaKeyEffect::color), opt("similarity", &ChromaKeyEffect::similarity),
      opt("smoothness", &ChromaKeyEffect::smoothness), opt("spill", &ChromaKeyEffect::spill));
};

// All three keys are optional. The tag "glow" is entry 6 of kEffectTags, so GlowEffect must be
// alternative 6 of EffectVariant.
template <>
struct Schema<GlowEffect> {
  static constexpr std::string_view name = "GlowEffect";
  static constexpr std::string_view tag = "glow";
  static constexpr auto fields =
      std::make_tuple(opt("intensity", &GlowEffect::intensity),
                      opt("threshold", &GlowEffect::threshold), opt("radius", &GlowEffect::radius));
};

// amount is the single optional key; an object carrying only unknown keys still reads, because
// those keys are skipped.
template <>
struct Schema<SharpenEffect> {
  static constexpr std::string_view name = "SharpenEffect";
  static constexpr std::string_view tag = "sharpen";
  static constexpr auto fields = std::make_tuple(opt("amount", &SharpenEffect::amount));
};

// Twelve optional keys: lift, gamma and gain for each of r, g and b, plus saturation, temperature
// and tint.
template <>
struct Schema<ColorGradeEffect> {
  static constexpr std::string_view name = "ColorGradeEffect";
  static constexpr std::string_view tag = "color_grade";
  static constexpr auto fields = std::make_tuple(
      opt("lift_r", &ColorGradeEffect::lift_r), opt("lift_g", &ColorGradeEffect::lift_g),
      opt("lift_b", &ColorGradeEffect::lift_b), opt("gamma_r", &ColorGradeEffect::gamma_r),
      opt("gamma_g", &ColorGradeEffect::gamma_g), opt("gamma_b", &ColorGradeEffect::gamma_b),
      opt("gain_r", &ColorGradeEffect::gain_r), opt("gain_g", &ColorGradeEffect::gain_g),
      opt("gain_b", &ColorGradeEffect::gain_b), opt("saturation", &ColorGradeEffect::saturation),
      opt("temperature", &ColorGradeEffect::temperature), opt("tint", &ColorGradeEffect::tint));
};

// Six optional keys; any subset reads, for example {"left": 10} alone.
template <>
struct Schema<CropEffect> {
  static constexpr std::string_view name = "CropEffect";
  static constexpr std::string_view tag = "crop";
  static constexpr auto fields =
      std::make_tuple(opt("left", &CropEffect::left), opt("right", &CropEffect::right),
                      opt("top", &CropEffect::top), opt("bottom", &CropEffect::bottom),
                      opt("feather", &CropEffect::feather), opt("radius", &CropEffect::radius));
};

// Ten optional keys, spelled as written. A document that writes "width" instead of "w" has that
// key skipped as unknown, so it never reaches w.
template <>
struct Schema<MaskEffect> {
  static constexpr std::string_view name = "MaskEffect";
  static constexpr std::string_view tag = "mask";
  static constexpr auto fields = std::make_tuple(
      opt("shape", &MaskEffect::shape), opt("cx", &MaskEffect::cx), opt("cy", &MaskEffect::cy),
      opt("w", &MaskEffect::w), opt("h", &MaskEffect::h), opt("rotation", &MaskEffect::rotation),
      opt("feather", &MaskEffect::feather), opt("radius", &MaskEffect::radius),
      opt("effects_only", &MaskEffect::effects_only), opt("invert", &MaskEffect::invert));
};

// Nine optional keys, points among them; a magic_mask record may leave out matte_url entirely and
// still read.
template <>
struct Schema<MagicMaskEffect> {
  static constexpr std::string_view name = "MagicMaskEffect";
  static constexpr std::string_view tag = "magic_mask";
  static constexpr auto fields = std::make_tuple(
      opt("matte_url", &MagicMaskEffect::matte_url),
      opt("matte_src_start_frame", &MagicMaskEffect::matte_src_start_frame),
      opt("matte_frames", &MagicMaskEffect::matte_frames), opt("mode", &MagicMaskEffect::mode),
      opt("invert", &MagicMaskEffect::invert), opt("feather", &MagicMaskEffect::feather),
      opt("grow", &MagicMaskEffect::grow), opt("strength", &MagicMaskEffect::strength),
      opt("points", &MagicMaskEffect::points));
};

// size is the one optional key, so an empty object reads, as it does for the other single-key
// records.
template <>
struct Schema<PixelateEffect> {
  static constexpr std::string_view name = "PixelateEffect";
  static constexpr std::string_view tag = "pixelate";
  static constexpr auto fields = std::make_tuple(opt("size", &PixelateEffect::size));
};

// The single key is mode. The tag "mirror" sits at position 13, which fixes MirrorEffect as
// alternative 13 of EffectVariant.
template <>
struct Schema<MirrorEffect> {
  static constexpr std::string_view name = "MirrorEffect";
  static constexpr std::string_view tag = "mirror";
  static constexpr auto fields = std::make_tuple(opt("mode", &MirrorEffect::mode));
};

// name is CamelCase and tag is snake_case; only tag takes part in the ordering check.
template <>
struct Schema<ChromaticAberrationEffect> {
  static constexpr std::string_view name = "ChromaticAberrationEffect";
  static constexpr std::string_view tag = "chromatic_aberration";
  static constexpr auto fields = std::make_tuple(opt("amount", &ChromaticAberrationEffect::amount));
};

// center_x and center_y are separate optional keys, so a record that gives just one of them is
// accepted.
template <>
struct Schema<ZoomBlurEffect> {
  static constexpr std::string_view name = "ZoomBlurEffect";
  static constexpr std::string_view tag = "zoom_blur";
  static constexpr auto fields = std::make_tuple(opt("amount", &ZoomBlurEffect::amount),
                                                 opt("center_x", &ZoomBlurEffect::center_x),
                                                 opt("center_y", &ZoomBlurEffect::center_y));
};

// Both keys are optional; {"angle": 45} reads with length left out.
template <>
struct Schema<DirectionalBlurEffect> {
  static constexpr std::string_view name = "DirectionalBlurEffect";
  static constexpr std::string_view tag = "directional_blur";
  static constexpr auto fields = std::make_tuple(opt("angle", &DirectionalBlurEffect::angle),
                                                 opt("length", &DirectionalBlurEffect::length));
};

// levels is the single optional key, and this schema places no other constraint on the record.
template <>
struct Schema<PosterizeEffect> {
  static constexpr std::string_view name = "PosterizeEffect";
  static constexpr std::string_view tag = "posterize";
  static constexpr auto fields = std::make_tuple(opt("levels", &PosterizeEffect::levels));
};

// The key is "degrees", so a document that writes "angle" here has it skipped as unknown.
template <>
struct Schema<HueRotateEffect> {
  static constexpr std::string_view name = "HueRotateEffect";
  static constexpr std::string_view tag = "hue_rotate";
  static constexpr auto fields = std::make_tuple(opt("degrees", &HueRotateEffect::degrees));
};

template <>
struct Schema<InvertEffect> {
  static constexpr std::string_view name = "InvertEffect";
  static constexpr std::string_view tag = "invert";
  static constexpr auto fields = std::make_tuple(opt("amount", &InvertEffect::amount));
};

// Four optional keys; any subset, in any order, reads.
template <>
struct Schema<VignetteEffect> {
  static constexpr std::string_view name = "VignetteEffect";
  static constexpr std::string_view tag = "vignette";
  static constexpr auto fields = std::make_tuple(
      opt("amount", &VignetteEffect::amount), opt("size", &VignetteEffect::size),
      opt("feather", &VignetteEffect::feather), opt("roundness", &VignetteEffect::roundness));
};

// size is also a key of PixelateEffect, VignetteEffect, HalftoneEffect and ReverbEffect, and each
// schema reads it only into its own record.
template <>
struct Schema<GrainEffect> {
  static constexpr std::string_view name = "GrainEffect";
  static constexpr std::string_view tag = "grain";
  static constexpr auto fields =
      std::make_tuple(opt("amount", &GrainEffect::amount), opt("size", &GrainEffect::size));
};

template <>
struct Schema<VhsEffect> {
  static constexpr std::string_view name = "VhsEffect";
  static constexpr std::string_view tag = "vhs";
  static constexpr auto fields = std::make_tuple(opt("amount", &VhsEffect::amount));
};

// Twenty-four optional keys: hue, sat and lum for each of eight colour bands. A band that is left
// out simply contributes no keys to the object.
template <>
struct Schema<HslEffect> {
  static constexpr std::string_view name = "HslEffect";
  static constexpr std::string_view tag = "hsl";
  static constexpr auto fields = std::make_tuple(
      opt("red_hue", &HslEffect::red_hue), opt("red_sat", &HslEffect::red_sat),
      opt("red_lum", &HslEffect::red_lum), opt("orange_hue", &HslEffect::orange_hue),
      opt("orange_sat", &HslEffect::orange_sat), opt("orange_lum", &HslEffect::orange_lum),
      opt("yellow_hue", &HslEffect::yellow_hue), opt("yellow_sat", &HslEffect::yellow_sat),
      opt("yellow_lum", &HslEffect::yellow_lum), opt("green_hue", &HslEffect::green_hue),
      opt("green_sat", &HslEffect::green_sat), opt("green_lum", &HslEffect::green_lum),
      opt("aqua_hue", &HslEffect::aqua_hue), opt("aqua_sat", &HslEffect::aqua_sat),
      opt("aqua_lum", &HslEffect::aqua_lum), opt("blue_hue", &HslEffect::blue_hue),
      opt("blue_sat", &HslEffect::blue_sat), opt("blue_lum", &HslEffect::blue_lum),
      opt("purple_hue", &HslEffect::purple_hue), opt("purple_sat", &HslEffect::purple_sat),
      opt("purple_lum", &HslEffect::purple_lum), opt("magenta_hue", &HslEffect::magenta_hue),
      opt("magenta_sat", &HslEffect::magenta_sat), opt("magenta_lum", &HslEffect::magenta_lum));
};

// master plus one curve per channel, all optional; the channel keys are the single letters r, g
// and b.
template <>
struct Schema<ToneCurveEffect> {
  static constexpr std::string_view name = "ToneCurveEffect";
  static constexpr std::string_view tag = "tone_curve";
  static constexpr auto fields =
      std::make_tuple(opt("master", &ToneCurveEffect::master), opt("r", &ToneCurveEffect::r),
                      opt("g", &ToneCurveEffect::g), opt("b", &ToneCurveEffect::b));
};

// None of the four keys is required, so a record with only "lum_sat" reads.
template <>
struct Schema<HueCurvesEffect> {
  static constexpr std::string_view name = "HueCurvesEffect";
  static constexpr std::string_view tag = "hue_curves";
  static constexpr auto fields = std::make_tuple(
      opt("hue_hue", &HueCurvesEffect::hue_hue), opt("hue_sat", &HueCurvesEffect::hue_sat),
      opt("hue_lum", &HueCurvesEffect::hue_lum), opt("lum_sat", &HueCurvesEffect::lum_sat));
};

template <>
struct Schema<LightEffect> {
  static constexpr std::string_view name = "LightEffect";
  static constexpr std::string_view tag = "light";
  static constexpr auto fields =
      std::make_tuple(opt("highlights", &LightEffect::highlights),
                      opt("shadows", &LightEffect::shadows), opt("clarity", &LightEffect::clarity));
};

// lut_url is required and strength is optional, so {"strength": 1} on its own is refused for the
// missing key.
template <>
struct Schema<LutEffect> {
  static constexpr std::string_view name = "LutEffect";
  static constexpr std::string_view tag = "lut";
  static constexpr auto fields =
      std::make_tuple(req("lut_url", &LutEffect::lut_url), opt("strength", &LutEffect::strength));
};

// Both keys are optional. The tag "grade" (position 28) is distinct from "color_grade" (position
// 8), and each names its own record.
template <>
struct Schema<GradeEffect> {
  static constexpr std::string_view name = "GradeEffect";
  static constexpr std::string_view tag = "grade";
  static constexpr auto fields =
      std::make_tuple(opt("nodes", &GradeEffect::nodes), opt("view_key", &GradeEffect::view_key));
};

// feather and grow reuse key names from MagicMaskEffect, but each schema reads them only into its
// own record.
template <>
struct Schema<AlphaEdgeEffect> {
  static constexpr std::string_view name = "AlphaEdgeEffect";
  static constexpr std::string_view tag = "alpha_edge";
  static constexpr auto fields = std::make_tuple(opt("feather", &AlphaEdgeEffect::feather),
                                                 opt("grow", &AlphaEdgeEffect::grow));
};

// Three optional keys; an unrecognised extra such as "midtone_hue" is skipped.
template <>
struct Schema<DuotoneEffect> {
  static constexpr std::string_view name = "DuotoneEffect";
  static constexpr std::string_view tag = "duotone";
  static constexpr auto fields = std::make_tuple(
      opt("amount", &DuotoneEffect::amount), opt("shadow_hue", &DuotoneEffect::shadow_hue),
      opt("highlight_hue", &DuotoneEffect::highlight_hue));
};

template <>
struct Schema<HalftoneEffect> {
  static constexpr std::string_view name = "HalftoneEffect";
  static constexpr std::string_view tag = "halftone";
  static constexpr auto fields =
      std::make_tuple(opt("amount", &HalftoneEffect::amount), opt("size", &HalftoneEffect::size),
                      opt("angle", &HalftoneEffect::angle));
};

// Single optional key; the tag "film_damage" must stay at position 32.
template <>
struct Schema<FilmDamageEffect> {
  static constexpr std::string_view name = "FilmDamageEffect";
  static constexpr std::string_view tag = "film_damage";
  static constexpr auto fields = std::make_tuple(opt("amount", &FilmDamageEffect::amount));
};

template <>
struct Schema<LightLeaksEffect> {
  static constexpr std::string_view name = "LightLeaksEffect";
  static constexpr std::string_view tag = "light_leaks";
  static constexpr auto fields =
      std::make_tuple(opt("amount", &LightLeaksEffect::amount), opt("hue", &LightLeaksEffect::hue));
};

// amount and aspect are both optional and may come in either order.
template <>
struct Schema<LetterboxEffect> {
  static constexpr std::string_view name = "LetterboxEffect";
  static constexpr std::string_view tag = "letterbox";
  static constexpr auto fields = std::make_tuple(opt("amount", &LetterboxEffect::amount),
                                                 opt("aspect", &LetterboxEffect::aspect));
};

template <>
struct Schema<ColorPopEffect> {
  static constexpr std::string_view name = "ColorPopEffect";
  static constexpr std::string_view tag = "color_pop";
  static constexpr auto fields =
      std::make_tuple(opt("amount", &ColorPopEffect::amount), opt("hue", &ColorPopEffect::hue),
                      opt("width", &ColorPopEffect::width));
};

// amount is the single optional key; the tag "lens_distortion" is entry 36.
template <>
struct Schema<LensDistortionEffect> {
  static constexpr std::string_view name = "LensDistortionEffect";
  static constexpr std::string_view tag = "lens_distortion";
  static constexpr auto fields = std::make_tuple(opt("amount", &LensDistortionEffect::amount));
};

template <>
struct Schema<TiltShiftEffect> {
  static constexpr std::string_view name = "TiltShiftEffect";
  static constexpr std::string_view tag = "tilt_shift";
  static constexpr auto fields = std::make_tuple(opt("amount", &TiltShiftEffect::amount),
                                                 opt("center", &TiltShiftEffect::center),
                                                 opt("width", &TiltShiftEffect::width));
};

// Single optional key; this tag sits at position 38, between tilt_shift and denoise.
template <>
struct Schema<GlitchEffect> {
  static constexpr std::string_view name = "GlitchEffect";
  static constexpr std::string_view tag = "glitch";
  static constexpr auto fields = std::make_tuple(opt("amount", &GlitchEffect::amount));
};

template <>
struct Schema<DenoiseEffect> {
  static constexpr std::string_view name = "DenoiseEffect";
  static constexpr std::string_view tag = "denoise";
  static constexpr auto fields = std::make_tuple(opt("amount", &DenoiseEffect::amount));
};

// leveler, deesser and denoise each take a single optional amount, at positions 40, 41 and 39 of
// kEffectTags.
template <>
struct Schema<LevelerEffect> {
  static constexpr std::string_view name = "LevelerEffect";
  static constexpr std::string_view tag = "leveler";
  static constexpr auto fields = std::make_tuple(opt("amount", &LevelerEffect::amount));
};

template <>
struct Schema<DeesserEffect> {
  static constexpr std::string_view name = "DeesserEffect";
  static constexpr std::string_view tag = "deesser";
  static constexpr auto fields = std::make_tuple(opt("amount", &DeesserEffect::amount));
};

// mode and amount are both optional, so an empty voice_filter object reads.
template <>
struct Schema<VoiceFilterEffect> {
  static constexpr std::string_view name = "VoiceFilterEffect";
  static constexpr std::string_view tag = "voice_filter";
  static constexpr auto fields = std::make_tuple(opt("mode", &VoiceFilterEffect::mode),
                                                 opt("amount", &VoiceFilterEffect::amount));
};

// Three optional keys, with room listed first; a record giving only size and mix is accepted.
template <>
struct Schema<ReverbEffect> {
  static constexpr std::string_view name = "ReverbEffect";
  static constexpr std::string_view tag = "reverb";
  static constexpr auto fields =
      std::make_tuple(opt("room", &ReverbEffect::room), opt("size", &ReverbEffect::size),
                      opt("mix", &ReverbEffect::mix));
};

// Clip::pitch_ratio takes semitones from the first PitchEffect it finds; this tag is entry 44.
template <>
struct Schema<PitchEffect> {
  static constexpr std::string_view name = "PitchEffect";
  static constexpr std::string_view tag = "pitch";
  static constexpr auto fields = std::make_tuple(opt("semitones", &PitchEffect::semitones));
};

// All three keys are optional. As the last schema, its tag "stabilise" must stay at position 45,
// the final entry of kEffectTags.
template <>
struct Schema<StabiliseEffect> {
  static constexpr std::string_view name = "StabiliseEffect";
  static constexpr std::string_view tag = "stabilise";
  static constexpr auto fields =
      std::make_tuple(opt("from", &StabiliseEffect::from), opt("track", &StabiliseEffect::track),
                      opt("zoom", &StabiliseEffect::zoom));
};

// The variant alternative that holds each tag's record.
template <class T, std::size_t I = 0>
constexpr std::size_t variant_index() {
  // Walks the alternatives from I = 0 upward and returns the first match: for TransformEffect it
  // stops at 0, and for PitchEffect, given the assertions below, at 44.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, EffectVariant>, T>) {
    return I;
  } else {
    // A type absent from EffectVariant recurses past the last alternative, where
    // variant_alternative_t is ill-formed, so the mistake fails to compile instead of returning a
    // wrong index.
    return variant_index<T, I + 1>();
  }
}

// index is computed at compile time. Because positions match tags,
// kEffectTags[EffectTag<EchoEffect>::index] is "echo" (index 2).
template <class T>
struct EffectTag {
  static constexpr std::size_t index = variant_index<T>();
};

template <std::size_t... I>
constexpr bool tags_match_variant(std::index_sequence<I...>) {
  return ((Schema<std::variant_alternative_t<I, EffectVariant>>::tag == kEffectTags[I]) && ...);
}
// Checked separately because tags_match_variant only visits positions below the tag count; without
// this, alternatives appended after position 45 would go unnoticed.
static_assert(std::variant_size_v<EffectVariant> == kEffectTags.size());
// Together with the size check, this makes a record's variant index and its tag's position the
// same number, so EffectTag<T>::index can index kEffectTags directly.
static_assert(tags_match_variant(std::make_index_sequence<kEffectTags.size()>{}),
              "EffectVariant must list the records in tag order");

}  // namespace dwelmor_shared::detail
