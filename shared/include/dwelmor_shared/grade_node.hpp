// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The node graph of the "grade" effect: each node keys a set of colour corrections (qualifier,
// power windows) and mixes its result into the running picture. Plain numbers, stored as read;
// the renderer clamps them. Member initialisers are the defaults a missing key stands for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dwelmor_shared/property.hpp"

namespace dwelmor_shared {

// A curve as [x, y] points in document order; empty (or one point) is the neutral curve.
using CurvePoints = std::vector<std::array<double, 2>>;

enum class WindowShape : std::uint8_t { Rect = 0, Ellipse, Gradient, Polygon };
enum class WindowMode : std::uint8_t { Add = 0, Subtract };
enum class NodeInput : std::uint8_t { Serial = 0, Parallel, Layer };

// Hue window in degrees.
struct QualHue {
  bool on = true;
  double center = 25.0;
  double width = 40.0;
  double softness = 15.0;
  bool operator==(const QualHue&) const = default;
};

// Trapezoid window over 0..1.
struct QualRange {
  bool on = false;
  double low = 0.0;
  double high = 1.0;
  double soft_low = 0.0;
  double soft_high = 0.0;
  bool operator==(const QualRange&) const = default;
};

struct Qualifier {
  QualHue hue;
  // An omitted `sat` is switched on with a 0.15..1 window; a present one starts from QualRange's
  // own defaults (off).
  QualRange sat{true, 0.15, 1.0, 0.05, 0.0};
  QualRange lum;
  double blur = 0.0;
  double clean_black = 0.0;
  double clean_white = 0.0;
  bool operator==(const Qualifier&) const = default;
};

// A power window of a node's key.
struct Window {
  WindowShape shape = WindowShape::Ellipse;
  double cx = 0.5;
  double cy = 0.5;
  double w = 0.6;
  double h = 0.6;
  double rotation = 0.0;
  double softness = 0.2;
  WindowMode mode = WindowMode::Add;
  std::vector<std::array<double, 2>> points;  // polygon corners, fractions of the source size
  bool operator==(const Window&) const = default;
};

struct NodeKey {
  std::optional<Qualifier> qualifier;
  std::vector<Window> windows;
  bool invert = false;
  bool from_previous = false;
  bool operator==(const NodeKey&) const = default;
};

struct NodePrimaries {
  std::array<double, 3> lift{0.0, 0.0, 0.0};
  std::array<double, 3> gamma{1.0, 1.0, 1.0};
  std::array<double, 3> gain{1.0, 1.0, 1.0};
  std::array<double, 3> offset{0.0, 0.0, 0.0};
  double contrast = 1.0;
  double pivot = 0.435;
  double saturation = 1.0;
  double hue = 0.0;
  double lum_mix = 1.0;
  double color_boost = 0.0;
  double temperature = 0.0;
  double tint = 0.0;
  double shadows = 0.0;
  double highlights = 0.0;
  double midtone_detail = 0.0;
  bool operator==(const NodePrimaries&) const = default;
};

struct NodeLog {
  std::array<double, 3> shadows{0.0, 0.0, 0.0};
  std::array<double, 3> midtones{0.0, 0.0, 0.0};
  std::array<double, 3> highlights{0.0, 0.0, 0.0};
  double low_range = 0.33;
  double high_range = 0.66;
  bool operator==(const NodeLog&) const = default;
};

struct NodeCurves {
  CurvePoints master;
  CurvePoints r;
  CurvePoints g;
  CurvePoints b;
  bool operator==(const NodeCurves&) const = default;
};

struct NodeHueCurves {
  CurvePoints hue_hue;
  CurvePoints hue_sat;
  CurvePoints hue_lum;
  CurvePoints lum_sat;
  CurvePoints sat_sat;
  bool operator==(const NodeHueCurves&) const = default;
};

struct NodeLut {
  std::string lut_url;
  double strength = 1.0;
  bool operator==(const NodeLut&) const = default;
};

struct GradeNode {
  std::string id;
  std::string label;
  bool enabled = true;
  NodeInput input = NodeInput::Serial;
  Property mix = Property::constant(1.0);
  NodeKey key;
  NodePrimaries primaries;
  NodeLog log;
  NodeCurves curves;
  NodeHueCurves hue_curves;
  std::optional<NodeLut> lut;
  bool operator==(const GradeNode&) const = default;
};

// True when the value equals its type's default (exact float equality: a NaN is never default).
// The writer leaves such sub-records out of a node.
bool is_default(const NodeKey& v);
bool is_default(const NodePrimaries& v);
bool is_default(const NodeLog& v);
bool is_default(const NodeCurves& v);
bool is_default(const NodeHueCurves& v);

}  // namespace dwelmor_shared
