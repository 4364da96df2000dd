// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Reading rules of the editor document and the clip time rules on editor JSON.
#include <algorithm>

#include "framekiln/lower/json_read.hpp"
#include "framekiln/lower/lower.hpp"
#include "lower_util.hpp"

namespace framekiln {

using namespace lower_util;

namespace {

// A JSON integer in the signed 64-bit range.
std::optional<std::int64_t> signed_integer(const Json& v) {
  // Unsigned values above the signed maximum, floats and non-numbers all give nullopt. Unlike
  // i64_of, nothing is rounded or saturated.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

// The depth error has no colon, so it reads as "editor document nests deeper…". Every other error
// is prefixed "editor document: ".
common::Result<Json> parse_editor_document(std::string_view text) {
  auto parsed = parse_bounded_json(text);
  if (parsed) return parsed;
  if (parsed.error().starts_with("nests deeper")) {
    return common::fail("editor document " + parsed.error());
  }
  return common::fail("editor document: " + parsed.error());
}

// A non-object value, a missing key or a non-string value gives an empty string.
std::string str_of(const Json& value, std::string_view key) {
  const Json* p = find_key(value, key);
  return p != nullptr && p->is_string() ? p->get<std::string>() : std::string();
}

std::span<const Json> array_of(const Json& value, std::string_view key) {
  return elements(find_key(value, key));
}

std::optional<double> f64_of(const Json& value, std::string_view key) {
  return finite_number(find_key(value, key));
}

// Unsigned values saturate at kI64Max and floats round halves away from zero (2.5 gives 3).
// Anything else, or a missing key, gives 0.
std::int64_t i64_of(const Json& value, std::string_view key) {
  const Json* p = find_key(value, key);
  if (p == nullptr) return 0;
  if (p->is_number_unsigned()) {
    return static_cast<std::int64_t>(
        std::min(p->get<std::uint64_t>(), static_cast<std::uint64_t>(kI64Max)));
  }
  if (p->is_number_integer()) return p->get<std::int64_t>();
  if (p->is_number_float()) return round_i64(p->get<double>());
  return 0;
}

// Only integers in the signed range count. Floats, strings and out-of-range integers read as 0.
std::int64_t frame_of(const Json& value, std::string_view key) {
  const Json* p = find_key(value, key);
  return p == nullptr ? 0 : signed_integer(*p).value_or(0);
}

// A missing, non-finite, zero or negative value gives 1.0.
double positive_rate_of(const Json& value, std::string_view key) {
  const std::optional<double> r = f64_of(value, key);
  return r && *r > 0.0 ? *r : 1.0;
}

bool ui_flag(const Json& table, std::string_view track_id, std::string_view flag) {
  const Json* entry = find_key(table, track_id);
  return entry != nullptr && is_true(*entry, flag);
}

// The "seq:" prefix must be followed by at least one character. "seq:abc" gives "abc", and "seq:"
// alone gives none.
std::optional<std::string> sequence_id_of(const Json& clip) {
  constexpr std::string_view kPrefix = "seq:";
  const Json* url = find_key(clip, "src_url");
  if (url == nullptr || !url->is_string()) return std::nullopt;
  const auto& s = url->get_ref<const std::string&>();
  if (s.size() <= kPrefix.size() || !s.starts_with(kPrefix)) return std::nullopt;
  return s.substr(kPrefix.size());
}

// Negative frames clamp to 0, and an out point before the in point gives an empty span. The
// duration is set only when stored as an integer in range.
dwelmor_shared::ClipTiming clip_timing(const Json& clip) {
  dwelmor_shared::ClipTiming t;
  const std::int64_t in = frame_of(clip, "src_in_frame");
  const std::int64_t span = std::max<std::int64_t>(0, sub_sat(frame_of(clip, "src_out_frame"), in));
  t.src_in = static_cast<std::uint64_t>(std::max<std::int64_t>(0, in));
  t.src_out = t.src_in + static_cast<std::uint64_t>(span);  // both below 2^63: no wrap
  t.timeline_start =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, frame_of(clip, "timeline_start_frame")));
  if (const Json* d = find_key(clip, "timeline_duration_frames")) {
    if (const auto stored = signed_integer(*d)) {
      t.timeline_duration = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *stored));
    }
  }
  t.rate = f64_of(clip, "rate");
  t.speed = f64_of(clip, "speed").value_or(1.0);
  // Ramp points without a numeric speed or an integer from_src are skipped. A negative from_src
  // becomes 0.
  for (const Json& point : array_of(clip, "speed_ramp")) {
    const Json* speed = find_key(point, "speed");
    const Json* from = find_key(point, "from_src");
    if (speed == nullptr || !speed->is_number() || from == nullptr) continue;
    const std::optional<std::int64_t> from_src = signed_integer(*from);
    if (!from_src) continue;
    t.speed_ramp.emplace_back(static_cast<std::uint64_t>(std::max<std::int64_t>(0, *from_src)),
                              speed->get<double>());
  }
  t.still = is_true(clip, "still");
  t.reverse = is_true(clip, "reverse");
  return t;
}

std::vector<dwelmor_shared::RampSection> ramp_sections(const Json& clip) {
  return dwelmor_shared::ramp_sections(clip_timing(clip));
}

std::int64_t clip_duration(const Json& clip) {
  const std::uint64_t length = dwelmor_shared::effective_length(clip_timing(clip));
  // The unsigned length is capped at kI64Max so the signed result cannot wrap.
  return static_cast<std::int64_t>(std::min(length, static_cast<std::uint64_t>(kI64Max)));
}

}  // namespace framekiln
