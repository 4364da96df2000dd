// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The effect tags in their fixed order and the field tables of the effect records.
#pragma once

#include <array>
#include <string_view>

#include "dwelmor_shared/effect.hpp"
#include "schema.hpp"

namespace dwelmor_shared::detail {

inline constexpr std::array<std::string_view, 46> kEffectTags = {
    "transform", "volume", "echo", "eq", "blur", "chroma_key", "glow", "sharpen", "color_grade",
    "crop", "mask", "magic_mask", "pixelate", "mirror", "chromatic_aberration", "zoom_blur",
    "directional_blur", "posterize", "hue_rotate", "invert", "vignette", "grain", "vhs", "hsl",
    "tone_curve", "hue_curves", "light", "lut", "grade", "alpha_edge", "duotone", "halftone",
    "film_damage", "light_leaks", "letterbox", "color_pop", "lens_distortion", "tilt_shift",
    "glitch", "denoise", "leveler", "deesser", "voice_filter", "reverb", "pitch", "stabilise"};

// The variant alternative that holds each tag's record.
template <class T>
struct EffectTag;  // static constexpr std::size_t index: position in kEffectTags

template <>
struct EffectTag<TransformEffect> {
  static constexpr std::size_t index = 0;
};
template <>
struct EffectTag<VolumeEffect> {
  static constexpr std::size_t index = 1;
};
template <>
struct EffectTag<BlurEffect> {
  static constexpr std::size_t index = 4;
};

template <>
struct Schema<TransformEffect> {
  static constexpr std::string_view name = "TransformEffect";
  static constexpr auto fields = std::make_tuple(
      opt("position_x", &TransformEffect::position_x),
      opt("position_y", &TransformEffect::position_y), opt("scale", &TransformEffect::scale),
      opt("scale_x", &TransformEffect::scale_x), opt("scale_y", &TransformEffect::scale_y),
      opt("rotation", &TransformEffect::rotation), opt("anchor_x", &TransformEffect::anchor_x),
      opt("anchor_y", &TransformEffect::anchor_y), opt("opacity", &TransformEffect::opacity));
};

template <>
struct Schema<VolumeEffect> {
  static constexpr std::string_view name = "VolumeEffect";
  static constexpr auto fields = std::make_tuple(opt("volume", &VolumeEffect::volume));
};

template <>
struct Schema<BlurEffect> {
  static constexpr std::string_view name = "BlurEffect";
  static constexpr auto fields = std::make_tuple(opt("radius", &BlurEffect::radius));
};

}  // namespace dwelmor_shared::detail
