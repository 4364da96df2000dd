// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Fades and fade echo: the editor's fade lengths and curves become keyframed multipliers.
#include <algorithm>
#include <string>

#include "framekiln/lower/lower.hpp"
#include "lower_util.hpp"

namespace framekiln {

using namespace lower_util;

namespace lower_util {

// Every transform parameter starts at its identity value, so the effect changes nothing until a
// parameter is overwritten, as fade_transform_json does with opacity.
Json neutral_transform() {
  Json effect = {{"type", "transform"}};
  for (const auto& [param, neutral] : {std::pair{"position_x", 0.0},
                                       {"position_y", 0.0},
                                       {"scale", 1.0},
                                       {"scale_x", 1.0},
                                       {"scale_y", 1.0},
                                       {"rotation", 0.0},
                                       {"anchor_x", 0.0},
                                       {"anchor_y", 0.0},
                                       {"opacity", 1.0}}) {
    effect[param] = {{"static_value", neutral}};
  }
  return effect;
}

}  // namespace lower_util

namespace {

// A handle component; a zero is written as 0.0, never -0.0.
double component(double v) { return v + 0.0; }

Json handle_json(Handle h) { return Json::array({component(h.dx), component(h.dy)}); }

// A negative duration counts as 0, so every fade length then clamps to 0.
std::int64_t clip_length(const Json& clip) {
  return std::max<std::int64_t>(0, clip_duration(clip));
}

// A fade length key: rounded half away from zero and clamped into [0, length].
std::int64_t fade_frames(const Json& clip, const std::string& key, std::int64_t length) {
  return std::clamp<std::int64_t>(round_i64(f64_of(clip, key).value_or(0.0)), 0, length);
}

std::optional<std::string_view> curve_of(const Json& clip, const std::string& key) {
  const Json* v = find_key(clip, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

// The in handle stored on a keyframe, or (0, 0).
Handle stored_in_handle(const Json& kf) {
  // A missing or malformed handle, meaning anything other than two numbers, reads as (0, 0).
  const Json* interp = find_key(kf, "interp");
  const std::span<const Json> h =
      interp != nullptr ? elements(find_key(*interp, "in_handle")) : std::span<const Json>();
  if (h.size() != 2 || !h[0].is_number() || !h[1].is_number()) return {};
  return {h[0].get<double>(), h[1].get<double>()};
}

}  // namespace

Json linear_kf(std::int64_t frame, double value) {
  return {{"frame", frame}, {"value", value}, {"interp", {{"kind", "linear"}}}};
}

Json bezier_kf(std::int64_t frame, double value, Handle in, Handle out) {
  return {{"frame", frame},
          {"value", value},
          {"interp",
           {{"kind", "bezier"}, {"in_handle", handle_json(in)}, {"out_handle", handle_json(out)}}}};
}

std::optional<FadeCurve> fade_interp(double dv, std::optional<std::string_view> curve,
                                     std::int64_t n) {
  // A zero-length fade, a missing curve name, or any name other than "fast" and "smooth" gives
  // none, and the fade is then linear.
  if (n == 0 || !curve) return std::nullopt;
  const double len = static_cast<double>(n);
  // Handles scale with the fade length n and the value change dv. For example, "smooth" with n =
  // 10 gives handles (4, 0) and (-4, 0), which are flat at both ends.
  if (*curve == "fast") return FadeCurve{{0.0, 0.8 * dv}, {-0.6 * len, 0.0}};
  if (*curve == "smooth") return FadeCurve{{0.4 * len, 0.0}, {-0.4 * len, 0.0}};
  return std::nullopt;
}

std::optional<Json> fade_envelope(const Json& clip, std::string_view prefix) {
  const std::string p(prefix);
  const std::int64_t length = clip_length(clip);
  const std::int64_t in = fade_frames(clip, p + "fade_in_frames", length);
  const std::int64_t out = fade_frames(clip, p + "fade_out_frames", length);
  if (in == 0 && out == 0) return std::nullopt;

  Json keys = Json::array();
  // Keeps frames unique when the crossing peak rounds onto frame 0 or onto the clip's end.
  const auto push_unless_taken = [&](std::int64_t frame, double value) {
    for (const Json& k : keys) {
      if (k["frame"].get<std::int64_t>() == frame) return;
    }
    keys.push_back(linear_kf(frame, value));
  };

  // Both fades are clamped to length, so this case needs both to be positive and r + u is never 0.
  // For example, length 10 with in 8 and out 6 gives peak = round(80 / 14) = 6 and level = min(6 /
  // 8, 4 / 6) ≈ 0.667, with keys at 0, 6 and 10.
  if (add_sat(in, out) > length) {
    // The fades meet before reaching full level: one peak where they cross.
    const double r = static_cast<double>(in);
    const double u = static_cast<double>(out);
    const std::int64_t peak = round_i64(r * static_cast<double>(length) / (r + u));
    const double level =
        std::min(static_cast<double>(peak) / r, static_cast<double>(length - peak) / u);
    push_unless_taken(0, 0.0);
    push_unless_taken(peak, level);
    push_unless_taken(length, 0.0);
    return keys;
  }

  const std::optional<FadeCurve> in_curve =
      fade_interp(1.0, curve_of(clip, p + "fade_in_curve"), in);
  const std::optional<FadeCurve> out_curve =
      fade_interp(-1.0, curve_of(clip, p + "fade_out_curve"), out);
  // Without a fade-in, the envelope starts at full level.
  if (in == 0) {
    keys.push_back(linear_kf(0, 1.0));
  } else if (!in_curve) {
    keys.push_back(linear_kf(0, 0.0));
    keys.push_back(linear_kf(in, 1.0));
  } else {
    keys.push_back(bezier_kf(0, 0.0, {}, in_curve->out));
    keys.push_back(bezier_kf(in, 1.0, in_curve->in, {}));
  }
  // The fade-out starts at length − out. With length 100, in 10 and out 20, the keys fall at 0,
  // 10, 80 and 100.
  if (out > 0) {
    const std::int64_t fade_start = length - out;
    Json& last = keys.back();
    // When the fade-in ends exactly where the fade-out starts, as with length 30, in 10 and out
    // 20, that key is shared. With a fade-out curve it becomes a bezier key that keeps the
    // fade-in's in handle and adds the fade-out's out handle.
    if (last["frame"].get<std::int64_t>() == fade_start) {
      if (out_curve) {
        last = bezier_kf(fade_start, f64_of(last, "value").value_or(1.0), stored_in_handle(last),
                         out_curve->out);
      }
    } else if (out_curve) {
      keys.push_back(bezier_kf(fade_start, 1.0, {}, out_curve->out));
    } else {
      keys.push_back(linear_kf(fade_start, 1.0));
    }
    keys.push_back(out_curve ? bezier_kf(length, 0.0, out_curve->in, {}) : linear_kf(length, 0.0));
  }
  return keys;
}

Json fade_volume_json(const Json& envelope) {
  return {{"type", "volume"}, {"volume", {{"keyframes", envelope}}}};
}

// The envelope drives opacity only; the other parameters stay at their neutral values.
Json fade_transform_json(const Json& envelope) {
  Json effect = neutral_transform();
  effect["opacity"] = {{"keyframes", envelope}};
  return effect;
}

std::optional<Json> fade_echo_json(const Json& clip, std::string_view prefix) {
  const std::string p(prefix);
  const Json* settings = find_key(clip, p + "fade_out_echo");
  // Echo applies only when the settings exist with a mix, and both feedback and mix are above 0. A
  // missing delay counts as 0.
  if (settings == nullptr) return std::nullopt;
  const double delay = f64_of(*settings, "delay_frames").value_or(0.0);
  const double feedback = f64_of(*settings, "feedback").value_or(0.0);
  const std::optional<double> mix = f64_of(*settings, "mix");
  if (!mix || !(feedback > 0.0) || !(*mix > 0.0)) return std::nullopt;

  const std::int64_t length = clip_length(clip);
  const std::int64_t fade_start = length - fade_frames(clip, p + "fade_out_frames", length);
  // The echo mix ramps from 0, starting delay frames before the fade-out, up to mix where the
  // fade-out starts. For example, length 100 with fade-out 20 and delay 5 gives keys at 75 and 80.
  // With delay 0 only the key at 80 remains, and the ramp never starts before frame 0.
  const std::int64_t start =
      std::max<std::int64_t>(0, round_i64(static_cast<double>(fade_start) - delay));
  Json keys = Json::array();
  if (start < fade_start) keys.push_back(linear_kf(start, 0.0));
  keys.push_back(linear_kf(fade_start, *mix));
  return Json{{"type", "echo"},
              {"delay_frames", delay},
              {"feedback", feedback},
              {"mix", {{"keyframes", std::move(keys)}}}};
}

}  // namespace framekiln
