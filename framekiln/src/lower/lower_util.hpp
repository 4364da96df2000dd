// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Small helpers shared by the lowering's sources: key lookup, saturating frame arithmetic and
// saturating float-to-integer conversions (an out-of-range cast is undefined in C++).
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace framekiln::lower_util {

using Json = nlohmann::json;

inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The value of `key` when `v` is an object that has it.
inline const Json* find_key(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The elements of an array value; none for anything else (nullptr included).
inline std::span<const Json> elements(const Json* v) {
  if (v == nullptr || !v->is_array()) return {};
  const auto& list = v->get_ref<const Json::array_t&>();
  return {list.data(), list.size()};
}

// A number value as a double, when finite.
inline std::optional<double> finite_number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

inline bool is_true(const Json& v, std::string_view key) {
  const Json* p = find_key(v, key);
  return p != nullptr && p->is_boolean() && p->get<bool>();
}

inline std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}

inline std::int64_t sub_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}

// A whole-valued double to int64, saturating; NaN gives 0.
inline std::int64_t saturate_i64(double whole) {
  if (std::isnan(whole)) return 0;
  if (whole >= 9223372036854775808.0) return kI64Max;  // 2^63
  if (whole < -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(whole);
}

// Halves away from zero.
inline std::int64_t round_i64(double x) { return saturate_i64(std::round(x)); }
inline std::int64_t floor_i64(double x) { return saturate_i64(std::floor(x)); }
inline std::int64_t ceil_i64(double x) { return saturate_i64(std::ceil(x)); }
inline std::int64_t trunc_i64(double x) { return saturate_i64(std::trunc(x)); }

// "a::b", the id of a copy of b made inside a.
inline std::string joined_id(std::string_view outer, std::string_view inner) {
  std::string id;
  id.reserve(outer.size() + 2 + inner.size());
  id.append(outer).append("::").append(inner);
  return id;
}

// A copy of object `v` without the keys in `skip` (their values are never copied).
Json copy_without(const Json& v, std::initializer_list<std::string_view> skip);

// A "transform" effect whose nine parameters hold their neutral static values (0 for offsets and
// angles, 1 for factors), so that it changes nothing until a parameter is animated.
Json neutral_transform();

// The editor's live project: the document's "project", or the document itself.
const Json& live_project(const Json& document);

// The content of one timeline, read in place: the timeline's shelved copy, or (for a timeline
// that is not shelved) the live project with the defaults that a built content would have.
class TimelineContent {
 public:
  static TimelineContent shelved(const Json& content) { return TimelineContent(&content, nullptr); }
  static TimelineContent live(const Json& document) { return TimelineContent(nullptr, &document); }

  // The content's value of `key`, or nullptr when it has none.
  const Json* get(std::string_view key) const;
  // The content as a value of its own.
  Json materialize() const;

 private:
  TimelineContent(const Json* shelved, const Json* document)
      : shelved_(shelved), document_(document) {}

  const Json* shelved_;
  const Json* document_;
};

// The content of the first timeline with id `id`.
std::optional<TimelineContent> find_timeline_content(const Json& document, std::string_view id);

}  // namespace framekiln::lower_util
