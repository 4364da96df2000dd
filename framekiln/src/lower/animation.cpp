// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/lower/animation.hpp"

#include <algorithm>
#include <optional>

#include "animation_presets.hpp"
#include "common/result.hpp"
#include "framekiln/lower/lower.hpp"
#include "lower_util.hpp"

namespace framekiln::animation {

using namespace lower_util;

namespace {

// Where a track's keyframes end up; tracks with nowhere are built but dropped.
enum class Goes { transform, blur, nowhere };

// How a preset target lands on the clip.
struct Target {
  double multiplier;  // of the preset values
  double jitter_base;
  Goes goes;
};

// Positions and blur are stored by presets as fractions and scaled by the frame size; scale and
// opacity jitter around 1.0, their neutral value, and unknown names go nowhere.
Target target_of(std::string_view name, double width, double height) {
  if (name == "position_x") return {width, 0.0, Goes::transform};
  if (name == "position_y") return {height, 0.0, Goes::transform};
  if (name == "scale" || name == "scale_x" || name == "scale_y") return {1.0, 1.0, Goes::transform};
  if (name == "rotation") return {1.0, 0.0, Goes::transform};
  if (name == "opacity") return {1.0, 1.0, Goes::transform};
  if (name == "blur") return {height, 0.0, Goes::blur};
  return {1.0, 0.0, Goes::nowhere};
}

// Linear search; the first preset whose string id matches wins.
const Json* find_preset(std::string_view id) {
  for (const Json& p : array_of(presets(), "presets")) {
    const Json* pid = find_key(p, "id");
    if (pid != nullptr && pid->is_string() && pid->get_ref<const std::string&>() == id) return &p;
  }
  return nullptr;
}

// A missing or non-numeric t or v becomes 0, and a missing or non-string ease becomes linear.
std::vector<PresetKey> preset_keys(std::span<const Json> keys) {
  std::vector<PresetKey> out;
  out.reserve(keys.size());
  for (const Json& k : keys) {
    const Json* ease = find_key(k, "ease");
    out.push_back({finite_number(find_key(k, "t")).value_or(0.0),
                   finite_number(find_key(k, "v")).value_or(0.0),
                   ease != nullptr && ease->is_string() ? ease->get<std::string>() : "linear"});
  }
  return out;
}

// Pseudo-random keys every `every` frames over [offset, offset + span], values around `base`.
std::vector<FlatKey> jitter_keys(const Json& jitter, std::string_view seed_text, std::int64_t span,
                                 std::int64_t offset, const Target& target) {
  // A linear congruential generator seeded from seed_text gives u in [0, 1), so values fall within
  // multiplier * amp of jitter_base. With every 10 and span 25, keys land at 0, 10 and 20, and 20
  // > 15 ends the loop: three keys, as key_count predicts.
  std::vector<FlatKey> out;
  const std::int64_t every = trunc_i64(f64_of(jitter, "every").value_or(0.0));
  const double amp = f64_of(jitter, "amp").value_or(0.0);
  // A missing or non-positive step makes no keys rather than looping forever.
  if (every < 1) return out;
  std::uint32_t h = jitter_seed(seed_text);
  for (std::int64_t t = 0; t <= span; t = add_sat(t, every)) {
    h = h * 1664525u + 1013904223u;
    const double u = static_cast<double>(h) / 4294967296.0;
    out.push_back({"linear", add_sat(offset, t),
                   target.jitter_base + target.multiplier * amp * (2.0 * u - 1.0)});
    if (t > span - every) break;  // the next step would pass the span (or the range)
  }
  return out;
}

// How many keys a preset track makes on a clip of `length` frames with a slot of `d` frames,
// without making them. Saturates.
std::uint64_t key_count(const Json& track, Slot slot, std::int64_t length, std::int64_t d) {
  if (const Json* jitter = find_key(track, "jitter")) {
    const std::int64_t every = trunc_i64(f64_of(*jitter, "every").value_or(0.0));
    if (every < 1) return 0;
    return static_cast<std::uint64_t>((slot == Slot::loop ? length : d) / every) + 1;
  }
  const std::uint64_t keys = array_of(track, "keys").size();
  if (slot != Slot::loop) return keys;
  const auto tiles = static_cast<std::uint64_t>(length / d + (length % d != 0 ? 1 : 0));
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(tiles, keys, &total)) return UINT64_MAX;
  return total;
}

bool eases_out(std::string_view ease) { return ease == "out" || ease == "inOut"; }
bool eases_in(std::string_view ease) { return ease == "in" || ease == "inOut"; }

}  // namespace

// Parsed once, on first use, with exceptions off; a parse failure becomes a Panic instead of an
// empty library.
const Json& presets() {
  static const Json library = [] {
    Json parsed = Json::parse(kPresetLibraryText, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) throw common::Panic("animation-presets.json parses");
    return parsed;
  }();
  return library;
}

// Multiply-by-33 string hash from 5381, so the same clip id and target always jitter alike: "a"
// gives 5381 * 33 + 97 = 177670.
std::uint32_t jitter_seed(std::string_view text) {
  std::uint32_t h = 5381;
  for (const char c : text) h = h * 33u + static_cast<unsigned char>(c);
  return h;
}

// Reverses time, t becoming 1 - t; each new key takes the ease of the segment it now starts, which
// the key before it owned in the original, with in and out swapped. Keys at t 0 (in) and 1
// (linear) become t 0 (out) and t 1 (linear).
std::vector<PresetKey> mirror_keys(std::span<const PresetKey> keys) {
  const std::size_t n = keys.size();
  std::vector<PresetKey> out;
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const PresetKey& from = keys[n - 1 - j];
    std::string ease = "linear";
    if (j + 1 < n) {
      ease = keys[n - 2 - j].ease;
      if (ease == "in") {
        ease = "out";
      } else if (ease == "out") {
        ease = "in";
      }
    }
    out.push_back({1.0 - from.t, from.v, std::move(ease)});
  }
  return out;
}

// Adjacent keys on the same frame collapse to the last of them; the stored pointers point into
// keys, which must stay alive until the loop ends.
Json to_keyframes(std::span<const FlatKey> keys) {
  std::vector<const FlatKey*> merged;
  merged.reserve(keys.size());
  for (const FlatKey& k : keys) {
    if (!merged.empty() && merged.back()->frame == k.frame) {
      merged.back() = &k;
    } else {
      merged.push_back(&k);
    }
  }

  Json out = Json::array();
  const std::size_t n = merged.size();
  for (std::size_t i = 0; i < n; ++i) {
    const FlatKey& k = *merged[i];
    const bool last = i + 1 == n;
    const FlatKey* next = last ? nullptr : merged[i + 1];
    const FlatKey* prev = i == 0 ? nullptr : merged[i - 1];
    // Distances to the next and previous kept keys; they are zero at the ends.
    const double dt = next ? static_cast<double>(sub_sat(next->frame, k.frame)) : 0.0;
    const double dv = next ? next->value - k.value : 0.0;
    const double dtp = prev ? static_cast<double>(sub_sat(k.frame, prev->frame)) : 0.0;
    const double dvp = prev ? k.value - prev->value : 0.0;

    // A hold on the last key has no segment to hold and falls through to the other cases.
    if (k.ease == "hold" && !last) {
      out.push_back({{"frame", k.frame}, {"value", k.value}, {"interp", {{"kind", "hold"}}}});
      continue;
    }
    const bool out_eased = !last && eases_out(k.ease);
    const bool in_eased = prev != nullptr && eases_in(prev->ease);
    // Handles at a third of each neighbouring segment keep the curve on the straight line between
    // keys.
    const Handle thirds_out{dt / 3.0, dv / 3.0};
    const Handle thirds_in{-dtp / 3.0, -dvp / 3.0};
    if (out_eased || in_eased) {
      // An eased side gets a flat handle reaching 0.42 of the segment's length, so the value
      // starts or settles slowly there.
      out.push_back(bezier_kf(k.frame, k.value, in_eased ? Handle{-0.42 * dtp, 0.0} : thirds_in,
                              out_eased ? Handle{0.42 * dt, 0.0} : thirds_out));
    } else if (k.ease == "in" && !last) {
      // The arrival at the next key carries the easing.
      out.push_back(bezier_kf(k.frame, k.value, thirds_in, thirds_out));
    } else {
      out.push_back(linear_kf(k.frame, k.value));
    }
  }
  return out;
}

// Returns no effects when the slot names no preset or one of the wrong kind; otherwise it charges
// the keys to keys_left, which is shared across calls, before any are made.
common::Result<std::vector<Json>> slot_effects(const Json& clip, Slot slot, double width,
                                               double height, std::size_t& keys_left) {
  const char* key = slot == Slot::in    ? "animation_in"
                    : slot == Slot::out ? "animation_out"
                                        : "animation_loop";
  const Json* settings = find_key(clip, key);
  const Json* name = settings != nullptr ? find_key(*settings, "preset") : nullptr;
  if (name == nullptr || !name->is_string()) return {};
  const Json* preset = find_preset(name->get_ref<const std::string&>());
  if (preset == nullptr || str_of(*preset, "kind") != (slot == Slot::loop ? "loop" : "inout")) {
    return {};
  }

  const std::int64_t length = clip_duration(clip);
  // The slot length is rounded, capped at the clip length and at least 1, so a zero-length clip
  // still gets d = 1.
  const std::int64_t d = std::max<std::int64_t>(
      1, std::min(round_i64(f64_of(*settings, "duration_frames").value_or(0.0)), length));
  const std::string cid = str_of(clip, "id");

  // SECURITY: a loop or jitter over an absurdly long clip would make keys until memory runs out;
  // count them first.
  std::uint64_t needed = 0;
  for (const Json& track : array_of(*preset, "tracks")) {
    const std::uint64_t n = key_count(track, slot, length, d);
    // Saturating addition keeps a huge count from wrapping around below the budget.
    needed = n > UINT64_MAX - needed ? UINT64_MAX : needed + n;
  }
  // The whole slot is rejected rather than partly built, and keys_left is left untouched.
  if (needed > keys_left) {
    return common::fail("animation presets would make more than " +
                        std::to_string(kMaxAnimationKeys) + " keyframes");
  }
  keys_left -= static_cast<std::size_t>(needed);

  Json transform = neutral_transform();
  bool animated = false;
  std::optional<Json> blur;

  for (const Json& track : array_of(*preset, "tracks")) {
    const std::string target_name = str_of(track, "target");
    const Target target = target_of(target_name, width, height);
    std::vector<FlatKey> flat;
    if (const Json* jitter = find_key(track, "jitter")) {
      // Loops jitter over the whole clip, and out slots start d frames before the end so they
      // finish with the clip.
      flat = jitter_keys(*jitter, cid + "/" + target_name, slot == Slot::loop ? length : d,
                         slot == Slot::out ? sub_sat(length, d) : 0, target);
    } else {
      std::vector<PresetKey> keys = preset_keys(array_of(track, "keys"));
      if (slot == Slot::out) keys = mirror_keys(keys);
      const auto place = [&](const PresetKey& k, std::int64_t shift) {
        // A key lands at round(t * d) plus the shift: t 0.5 with d 30 on an out slot of a
        // 100-frame clip gives 15 + 70 = 85.
        flat.push_back({k.ease, add_sat(round_i64(k.t * static_cast<double>(d)), shift),
                        target.multiplier * k.v});
      };
      if (slot == Slot::loop) {
        for (std::int64_t s = 0; s < length && !keys.empty(); s = add_sat(s, d)) {
          for (const PresetKey& k : keys) place(k, s);
          if (s > length - d) break;  // the next tile would start past the clip (or the range)
        }
      } else {
        for (const PresetKey& k : keys) place(k, slot == Slot::out ? sub_sat(length, d) : 0);
      }
    }
    // Tracks that made no keys are skipped; their count was still taken from the budget.
    if (flat.empty()) continue;
    Json keyframes = to_keyframes(flat);
    if (target.goes == Goes::blur) {
      // A later blur track replaces an earlier one, since only one blur effect is emitted.
      blur = std::move(keyframes);
    } else if (target.goes == Goes::transform) {
      transform[target_name] = {{"keyframes", std::move(keyframes)}};
      animated = true;
    }
  }

  std::vector<Json> effects;
  // The transform effect comes first and only when some transform track was animated; blur follows
  // it.
  if (animated) effects.push_back(std::move(transform));
  if (blur) effects.push_back({{"type", "blur"}, {"radius", {{"keyframes", std::move(*blur)}}}});
  return effects;
}

}  // namespace framekiln::animation
