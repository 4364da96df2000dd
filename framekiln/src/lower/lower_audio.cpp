// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Embedded sound: Video clips whose own sound is heard get copies on a companion Audio track.
#include <algorithm>

#include "framekiln/lower/lower.hpp"
#include "lower_util.hpp"

namespace framekiln {

using namespace lower_util;

namespace {

// Plays at its natural speed: no speed change, no ramp, not reversed.
bool plays_straight(const Json& clip) {
  const Json* speed = find_key(clip, "speed");
  // A speed key that is present but is not a number exactly equal to 1.0, null included, counts as
  // a speed change.
  if (speed != nullptr && !(speed->is_number() && speed->get<double>() == 1.0)) return false;
  return array_of(clip, "speed_ramp").empty() && !is_true(clip, "reverse");
}

// The media's length in source frames, from the first media entry of `url`.
std::optional<std::int64_t> media_frames(const Json& document, std::string_view url) {
  for (const Json& media : array_of(document, "media")) {
    const Json* u = find_key(media, "url");
    if (u == nullptr || !u->is_string() || u->get_ref<const std::string&>() != url) continue;
    const std::optional<double> frames = f64_of(media, "durationFrames");
    // Only the first matching entry is consulted. If it lacks "durationFrames", the answer is none
    // even when a later entry has it. The frame count is rounded down.
    if (!frames) return std::nullopt;
    return floor_i64(*frames);
  }
  return std::nullopt;
}

Json companion_clip(const Json& clip) {
  // The companion keeps the timing and source fields but none of the visual ones. It gets the clip
  // id with "::ea" appended and keeps only the sound effects.
  Json copy = copy_without(clip, {"transform", "text", "angle", "still", "adjustment", "sequence",
                                  "group", "grade", "matte", "effects"});
  copy["id"] = str_of(clip, "id") + "::ea";
  copy["blend_mode"] = "Normal";
  Json effects = Json::array();
  for (const Json& e : array_of(clip, "effects")) {
    if (is_audio_effect(e)) effects.push_back(e);
  }
  copy["effects"] = std::move(effects);
  return copy;
}

// The cross-dissolve between butted companions a and b, when both sides have media to spare.
// `last` is where the previous dissolve ends; no two dissolves overlap.
std::optional<Json> cross_dissolve(const Json& a, const Json& b, const Json& document,
                                   std::int64_t& last) {
  // For example xf = 5 gives half = 2 and rest = 3. With a starting at 100 and lasting 50, a_end
  // is 150, so b must start at 150. b's src_in_frame must be at least ceil(b rate × 2), and a's
  // src_out_frame plus ceil(a rate × 3) must not pass the media length. The dissolve covers 148 to
  // 153, so it needs last ≤ 148 and then sets last to 153. Fewer than 2 frames give no dissolve.
  const std::int64_t xf = round_i64(f64_of(a, "audio_xfade_frames").value_or(0.0));
  if (xf < 2 || !plays_straight(a) || !plays_straight(b)) return std::nullopt;
  const std::int64_t a_length = clip_duration(a);
  const std::int64_t a_end = add_sat(i64_of(a, "timeline_start_frame"), a_length);
  if (i64_of(b, "timeline_start_frame") != a_end) return std::nullopt;
  const std::int64_t half = xf / 2;
  const std::int64_t rest = xf - half;
  if (a_length < half || clip_duration(b) < rest) return std::nullopt;
  // Source frames each side must supply: before b's in point and after a's out point.
  if (i64_of(b, "src_in_frame") <
      ceil_i64(positive_rate_of(b, "rate") * static_cast<double>(half))) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> available = media_frames(document, str_of(a, "src_url"));
  if (!available) return std::nullopt;
  const std::int64_t tail_end =
      add_sat(i64_of(a, "src_out_frame"),
              ceil_i64(positive_rate_of(a, "rate") * static_cast<double>(rest)));
  if (tail_end > *available || sub_sat(a_end, half) < last) return std::nullopt;
  last = add_sat(a_end, rest);
  return Json{{"after_clip_id", str_of(a, "id") + "::ea"},
              {"kind", "CrossDissolve"},
              {"duration_frames", xf}};
}

}  // namespace

bool has_embedded_audio(const Json& clip) {
  const Json* sequence = find_key(clip, "sequence");
  // A clip that heads a sequence is never a candidate, even with the flag set.
  return is_true(clip, "embedded_audio") && (sequence == nullptr || sequence->is_null());
}

std::vector<Json> embedded_audio_tracks(std::span<const Json> tracks,
                                        std::span<const std::string> silenced,
                                        const Json& document) {
  std::vector<Json> companions;
  for (const Json& track : tracks) {
    // Only Video tracks are scanned, but these include tracks added by flattening.
    if (str_of(track, "kind") != "Video") continue;
    std::vector<const Json*> candidates;
    for (const Json& clip : array_of(track, "clips")) {
      if (has_embedded_audio(clip)) candidates.push_back(&clip);
    }
    const std::string id = str_of(track, "id");
    // Tracks listed in silenced get no companion even when they hold candidates.
    if (candidates.empty() || std::find(silenced.begin(), silenced.end(), id) != silenced.end()) {
      continue;
    }

    Json clips = Json::array();
    for (const Json* c : candidates) clips.push_back(companion_clip(*c));
    Json transitions = Json::array();
    // Starting at kI64Min lets the first dissolve pass the overlap test.
    std::int64_t last = kI64Min;
    // Pairs are neighbours among the candidates, not among all clips; cross_dissolve itself checks
    // that the two clips butt.
    for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
      if (auto t = cross_dissolve(*candidates[i], *candidates[i + 1], document, last)) {
        transitions.push_back(std::move(*t));
      }
    }

    Json companion = {{"id", id + "::ea"},
                      {"kind", "Audio"},
                      {"clips", std::move(clips)},
                      {"transitions", std::move(transitions)}};
    // Track gain and pan carry over when present and not null.
    for (const char* key : {"gain", "pan"}) {
      const Json* v = find_key(track, key);
      if (v != nullptr && !v->is_null()) companion[key] = *v;
    }
    companions.push_back(std::move(companion));
  }
  return companions;
}

}  // namespace framekiln
