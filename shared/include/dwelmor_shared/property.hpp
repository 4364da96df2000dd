// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Animatable properties: one fixed number, or keyframes with the interpolation that leads to the
// next key. Keyframe frames count from the clip's first timeline frame and may be negative.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace dwelmor_shared {

enum class InterpKind : std::uint8_t { Hold = 0, Linear = 1, Bezier = 2 };

// How a value moves from its key to the next one. The handles ([frame offset, value offset] from
// their own key) mean something only for Bezier; they stay zero otherwise.
struct Interp {
  InterpKind kind = InterpKind::Linear;
  std::array<double, 2> in_handle{};
  std::array<double, 2> out_handle{};

  static Interp hold() { return {InterpKind::Hold, {}, {}}; }
  static Interp linear() { return {InterpKind::Linear, {}, {}}; }
  static Interp bezier(std::array<double, 2> in, std::array<double, 2> out) {
    return {InterpKind::Bezier, in, out};
  }
  bool operator==(const Interp&) const = default;
};

struct Keyframe {
  std::int64_t frame = 0;
  double value = 0.0;
  Interp interp;
  bool operator==(const Keyframe&) const = default;
};

// Either Static (one value at every frame) or Keyframes (in document order; evaluation expects
// ascending frames, the reader neither sorts nor checks).
class Property {
 public:
  Property() : v_(0.0) {}
  static Property constant(double v) { return Property(v); }
  static Property keyframes(std::vector<Keyframe> keys) { return Property(std::move(keys)); }

  bool is_static() const { return v_.index() == 0; }
  double static_value() const { return std::get<0>(v_); }
  const std::vector<Keyframe>& keys() const { return std::get<1>(v_); }

  bool operator==(const Property&) const = default;

 private:
  explicit Property(double v) : v_(v) {}
  explicit Property(std::vector<Keyframe> keys) : v_(std::move(keys)) {}
  std::variant<double, std::vector<Keyframe>> v_;
};

// Appends the compact JSON form: {"static_value":N} or {"keyframes":[{"frame":..,"value":..,
// "interp":{"kind":..}}]}. Non-finite numbers are written as null.
void write_property(std::string& out, const Property& p);

}  // namespace dwelmor_shared
