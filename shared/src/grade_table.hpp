// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Field tables and enumeration names of the grade node graph (read inside the "grade" effect).
#pragma once

#include <array>
#include <string_view>

#include "dwelmor_shared/grade_node.hpp"
#include "schema.hpp"

namespace dwelmor_shared::detail {

// Text spellings of WindowShape, one word per array entry in order; these EnumNames
// specialisations supply the enumeration names read inside the grade effect.
template <>
struct EnumNames<WindowShape> {
  static constexpr std::array<std::string_view, 4> names = {"rect", "ellipse", "gradient",
                                                            "polygon"};
};
// WindowMode has only two spellings.
template <>
struct EnumNames<WindowMode> {
  static constexpr std::array<std::string_view, 2> names = {"add", "subtract"};
};
// Three spellings for NodeInput, kept in the same array form as the two above.
template <>
struct EnumNames<NodeInput> {
  static constexpr std::array<std::string_view, 3> names = {"serial", "parallel", "layer"};
};

// Each Schema pairs a type name with a tuple of opt entries, and each entry binds a key string to
// a member pointer. In every table of this file the key text equals the member name and the name
// string equals the C++ type name. Changing a string changes the text the reader matches, not the
// member.
template <>
struct Schema<QualHue> {
  static constexpr std::string_view name = "QualHue";
  static constexpr auto fields =
      std::make_tuple(opt("on", &QualHue::on), opt("center", &QualHue::center),
                      opt("width", &QualHue::width), opt("softness", &QualHue::softness));
};

// Five entries in tuple order: the on key, the two bounds and a soft_ key for each bound.
template <>
struct Schema<QualRange> {
  static constexpr std::string_view name = "QualRange";
  static constexpr auto fields = std::make_tuple(
      opt("on", &QualRange::on), opt("low", &QualRange::low), opt("high", &QualRange::high),
      opt("soft_low", &QualRange::soft_low), opt("soft_high", &QualRange::soft_high));
};

// Qualifier's six keys: hue, sat and lum, then blur and the two clean_ keys.
template <>
struct Schema<Qualifier> {
  static constexpr std::string_view name = "Qualifier";
  static constexpr auto fields = std::make_tuple(
      opt("hue", &Qualifier::hue), opt("sat", &Qualifier::sat), opt("lum", &Qualifier::lum),
      opt("blur", &Qualifier::blur), opt("clean_black", &Qualifier::clean_black),
      opt("clean_white", &Qualifier::clean_white));
};

// Window has nine entries. Shape and mode sit apart in the tuple, with the geometry keys between
// them and points last.
template <>
struct Schema<Window> {
  static constexpr std::string_view name = "Window";
  static constexpr auto fields =
      std::make_tuple(opt("shape", &Window::shape), opt("cx", &Window::cx), opt("cy", &Window::cy),
                      opt("w", &Window::w), opt("h", &Window::h),
                      opt("rotation", &Window::rotation), opt("softness", &Window::softness),
                      opt("mode", &Window::mode), opt("points", &Window::points));
};

// NodeKey lists a qualifier and windows member, then the invert and from_previous keys.
template <>
struct Schema<NodeKey> {
  static constexpr std::string_view name = "NodeKey";
  static constexpr auto fields = std::make_tuple(
      opt("qualifier", &NodeKey::qualifier), opt("windows", &NodeKey::windows),
      opt("invert", &NodeKey::invert), opt("from_previous", &NodeKey::from_previous));
};

// The largest table, with fifteen entries, written in the same order as the opt calls give them.
template <>
struct Schema<NodePrimaries> {
  static constexpr std::string_view name = "NodePrimaries";
  static constexpr auto fields = std::make_tuple(
      opt("lift", &NodePrimaries::lift), opt("gamma", &NodePrimaries::gamma),
      opt("gain", &NodePrimaries::gain), opt("offset", &NodePrimaries::offset),
      opt("contrast", &NodePrimaries::contrast), opt("pivot", &NodePrimaries::pivot),
      opt("saturation", &NodePrimaries::saturation), opt("hue", &NodePrimaries::hue),
      opt("lum_mix", &NodePrimaries::lum_mix), opt("color_boost", &NodePrimaries::color_boost),
      opt("temperature", &NodePrimaries::temperature), opt("tint", &NodePrimaries::tint),
      opt("shadows", &NodePrimaries::shadows), opt("highlights", &NodePrimaries::highlights),
      opt("midtone_detail", &NodePrimaries::midtone_detail));
};

// Five entries: three tonal keys followed by the two range keys.
template <>
struct Schema<NodeLog> {
  static constexpr std::string_view name = "NodeLog";
  static constexpr auto fields = std::make_tuple(
      opt("shadows", &NodeLog::shadows), opt("midtones", &NodeLog::midtones),
      opt("highlights", &NodeLog::highlights), opt("low_range", &NodeLog::low_range),
      opt("high_range", &NodeLog::high_range));
};

// One master entry and one entry per colour channel, r, g and b.
template <>
struct Schema<NodeCurves> {
  static constexpr std::string_view name = "NodeCurves";
  static constexpr auto fields =
      std::make_tuple(opt("master", &NodeCurves::master), opt("r", &NodeCurves::r),
                      opt("g", &NodeCurves::g), opt("b", &NodeCurves::b));
};

// Five hue and saturation curve keys, each named for the pair of quantities in its name.
template <>
struct Schema<NodeHueCurves> {
  static constexpr std::string_view name = "NodeHueCurves";
  static constexpr auto fields = std::make_tuple(
      opt("hue_hue", &NodeHueCurves::hue_hue), opt("hue_sat", &NodeHueCurves::hue_sat),
      opt("hue_lum", &NodeHueCurves::hue_lum), opt("lum_sat", &NodeHueCurves::lum_sat),
      opt("sat_sat", &NodeHueCurves::sat_sat));
};

// Only two entries: the lut_url text and a strength.
template <>
struct Schema<NodeLut> {
  static constexpr std::string_view name = "NodeLut";
  static constexpr auto fields =
      std::make_tuple(opt("lut_url", &NodeLut::lut_url), opt("strength", &NodeLut::strength));
};

// The node itself has eleven entries. The first five are id, label, enabled, input and mix; the
// remaining six (key, primaries, log, curves, hue_curves, lut) share names with the tables above.
template <>
struct Schema<GradeNode> {
  static constexpr std::string_view name = "GradeNode";
  static constexpr auto fields =
      std::make_tuple(opt("id", &GradeNode::id), opt("label", &GradeNode::label),
                      opt("enabled", &GradeNode::enabled), opt("input", &GradeNode::input),
                      opt("mix", &GradeNode::mix), opt("key", &GradeNode::key),
                      opt("primaries", &GradeNode::primaries), opt("log", &GradeNode::log),
                      opt("curves", &GradeNode::curves), opt("hue_curves", &GradeNode::hue_curves),
                      opt("lut", &GradeNode::lut));
};

}  // namespace dwelmor_shared::detail
