// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Nested sequences: the part of another timeline that a sequence clip shows becomes extra flat
// tracks whose picture clips are grouped under the sequence clip.
#include <algorithm>
#include <array>

#include "framekiln/lower/lower.hpp"
#include "lower_util.hpp"

namespace framekiln {

using namespace lower_util;

namespace {

// Two frame rates count as equal within this many frames per second.
constexpr double kRateTolerance = 0.0001;

// Rounds to millionths of a frame, halves away from zero.
double micro(double x) { return std::round(x / 0.000001) * 0.000001; }

// Source position, in source frames, of timeline frame `k` of a clip.
double source_position(const Json& clip, std::int64_t k, double base, double rate) {
  const std::vector<dwelmor_shared::RampSection> sections = ramp_sections(clip);
  // Without a speed ramp the position is linear. At speed 2 and rate 1, timeline frame 10 sits at
  // base + 20. A missing, zero or negative speed counts as 1.
  if (sections.empty()) {
    return base + positive_rate_of(clip, "speed") * rate * static_cast<double>(k);
  }
  // t is the number of timeline frames taken by the sections already walked.
  std::int64_t t = 0;
  for (const auto& s : sections) {
    // section_steps is unsigned, so it is capped at kI64Max before the signed cast, which
    // therefore cannot wrap.
    const std::int64_t seg = static_cast<std::int64_t>(std::min<std::uint64_t>(
        dwelmor_shared::section_steps(s, rate), static_cast<std::uint64_t>(kI64Max)));
    // k falls inside this section, so it is measured from the section's start at the section's
    // speed. With two 10-step sections, k = 14 lands in the second one, 4 steps in.
    if (k < add_sat(t, seg)) {
      return base + static_cast<double>(s.start) +
             rate * s.speed * static_cast<double>(sub_sat(k, t));
    }
    t = add_sat(t, seg);
  }
  // k lies past every section, so the position carries on from the end of the last section (start
  // + len) at that section's speed.
  const auto& last = sections.back();
  return base + static_cast<double>(last.start) + static_cast<double>(last.len) +
         rate * last.speed * static_cast<double>(sub_sat(k, t));
}

// The speed ramp of a clip whose source in point moved `shift` frames later: the speed in force at
// the new in point first, then the later points moved back.
Json shifted_ramp(std::span<const Json> ramp, std::int64_t shift) {
  // The stable sort keeps points with equal from_src in document order, so the last of them wins
  // when the speed in force is picked below.
  std::vector<const Json*> by_position;
  for (const Json& p : ramp) by_position.push_back(&p);
  std::stable_sort(by_position.begin(), by_position.end(), [](const Json* a, const Json* b) {
    return i64_of(*a, "from_src") < i64_of(*b, "from_src");
  });
  // The speed in force is that of the last point at or before the new in point, and 1.0 when there
  // is none. With points {0: 1} and {20: 2}, a shift of 30 gives speed 2, and a shift of 10 gives
  // {0: 1} then {10: 2}.
  double speed = 1.0;
  for (const Json* p : by_position) {
    if (sub_sat(i64_of(*p, "from_src"), shift) <= 0) speed = f64_of(*p, "speed").value_or(1.0);
  }
  Json out = Json::array({{{"from_src", 0}, {"speed", speed}}});
  // Later points are taken in their original order, not the sorted one. Points at or before the
  // new in point are covered by the first entry and dropped, and so are non-object points.
  for (const Json& p : ramp) {
    const std::int64_t from = sub_sat(i64_of(p, "from_src"), shift);
    if (from <= 0 || !p.is_object()) continue;
    Json moved = p;
    moved["from_src"] = from;
    out.push_back(std::move(moved));
  }
  return out;
}

bool in_list(std::span<const std::string> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// The type is compared as a string. A missing or non-string type reads as empty and matches none
// of the nine.
bool is_audio_effect(const Json& effect) {
  static constexpr std::array<std::string_view, 9> kSound = {
      "eq", "echo", "pitch", "volume", "reverb", "denoise", "leveler", "deesser", "voice_filter"};
  const std::string type = str_of(effect, "type");
  return std::find(kSound.begin(), kSound.end(), type) != kSound.end();
}

// A transition is kept only if its after-clip is among ids, and neither that clip nor the clip it
// leads into is excluded. With ids [a, b, c] and b excluded, the transitions after a and after b
// go and the one after c stays.
bool keep_transition(const Json& transition, std::span<const std::string> ids,
                     std::span<const std::string> excluded) {
  const std::string after = str_of(transition, "after_clip_id");
  const auto at = std::find(ids.begin(), ids.end(), after);
  if (at == ids.end()) return false;
  if (excluded.empty()) return true;
  if (in_list(excluded, after)) return false;
  const auto next = at + 1;
  return next == ids.end() || !in_list(excluded, *next);
}

// Each transition of d frames asks for d - d/2 frames after the clip it follows and d/2 frames
// before the next one. For d = 5, the clip gets a tail of 3 and its successor a head of 2. Several
// transitions keep the largest of each.
Handles group_handles(const Json& clip, std::span<const Json> clips,
                      std::span<const Json> transitions) {
  const std::string id = str_of(clip, "id");
  const auto at = std::find_if(clips.begin(), clips.end(),
                               [&](const Json& c) { return str_of(c, "id") == id; });
  // Only a clip found in the list with a clip before it can have a head. The first clip, or one
  // that is not found, gets none.
  const std::optional<std::string> before = at != clips.end() && at != clips.begin()
                                                ? std::optional(str_of(*(at - 1), "id"))
                                                : std::nullopt;
  Handles h;
  for (const Json& t : transitions) {
    const std::int64_t d = i64_of(t, "duration_frames");
    const std::int64_t half = d / 2;
    const std::string after = str_of(t, "after_clip_id");
    if (after == id) h.tail = std::max(h.tail, sub_sat(d, half));
    if (before && after == *before) h.head = std::max(h.head, half);
  }
  return h;
}

// The transition is looked up by the prefixed id, so it only matches clips lowered under this
// sequence clip.
std::optional<Json> nested_transition(std::string_view cid, std::span<const Json> clips,
                                      const Json& transition) {
  const std::string a_id = joined_id(cid, str_of(transition, "after_clip_id"));
  const auto a = std::find_if(clips.begin(), clips.end(),
                              [&](const Json& c) { return str_of(c, "id") == a_id; });
  // The after-clip must have a following clip, and that clip must start exactly where it ends. A
  // gap or an overlap drops the transition.
  if (a == clips.end() || a + 1 == clips.end()) return std::nullopt;
  const Json& b = *(a + 1);
  const std::int64_t a_length = clip_duration(*a);
  if (frame_of(b, "timeline_start_frame") !=
      add_sat(frame_of(*a, "timeline_start_frame"), a_length)) {
    return std::nullopt;
  }
  const std::int64_t d = i64_of(transition, "duration_frames");
  const std::int64_t half = d / 2;
  // For d = 9 (half 4), the first clip must last at least 4 frames and the second at least 5.
  if (a_length < half || clip_duration(b) < sub_sat(d, half)) return std::nullopt;
  Json kept = transition;
  // A non-object transition is returned unchanged.
  if (kept.is_object()) kept["after_clip_id"] = a_id;
  return kept;
}

// k < 1, or a non-object clip, gives an unchanged copy. Otherwise the start moves k later and the
// duration shrinks by k, to no less than 1 frame.
Json clip_from(const Json& clip, std::int64_t k) {
  Json copy = clip;
  if (k < 1 || !copy.is_object()) return copy;
  const std::int64_t length = clip_duration(clip);
  // Effects move back by k, so their timing stays fixed on the timeline while the clip starts
  // later.
  copy["effects"] = shift_effects(array_of(clip, "effects"), -k);
  copy["timeline_start_frame"] = add_sat(frame_of(clip, "timeline_start_frame"), k);
  copy["timeline_duration_frames"] = std::max<std::int64_t>(1, sub_sat(length, k));

  const std::int64_t in = frame_of(clip, "src_in_frame");
  const std::int64_t out = frame_of(clip, "src_out_frame");
  // A still keeps its in point. Only its out point is raised to at least in + 1.
  if (is_true(clip, "still")) {
    copy["src_out_frame"] = std::max(out, add_sat(in, 1));
    return copy;
  }

  // base includes the fractional in point, so the trimmed head is measured from the exact source
  // position.
  const double base = static_cast<double>(in) + f64_of(clip, "src_in_frac").value_or(0.0);
  const double pos = source_position(clip, k, base, positive_rate_of(clip, "rate"));
  // Negative positions clamp to 0. The half-micro nudge stops a value stored just below a whole
  // number from flooring one frame low. For example, 12.25 gives whole 12 and frac 0.25.
  const double p = micro(std::max(micro(pos), 0.0));
  const std::int64_t whole = floor_i64(p + 0.0000005);
  double frac = micro(p - static_cast<double>(whole));
  // A fraction outside [0.000001, 1) is treated as none.
  if (!(frac >= 0.000001 && frac < 1.0)) frac = 0.0;
  // The new in point is at most out - 1 and otherwise at least the old in. A trim therefore never
  // moves it earlier.
  const std::int64_t new_in = std::min(std::max(in, whole), sub_sat(out, 1));

  // The number of source frames the in point actually moved is used to re-base the speed ramp.
  const std::int64_t shift = sub_sat(new_in, in);
  const std::span<const Json> ramp = array_of(clip, "speed_ramp");
  if (!ramp.empty()) copy["speed_ramp"] = shifted_ramp(ramp, shift);
  if (is_true(clip, "reverse")) {
    // A reversed clip starts at its out point: the frames trimmed from its head are the last ones
    // of its span, so the out point moves back and the in point stays.
    copy["src_out_frame"] =
        std::max(add_sat(in, 1), sub_sat(out, std::max<std::int64_t>(0, shift)));
    // A reversed clip returns here, so its src_in_frac is kept as copied.
    return copy;
  }
  copy["src_in_frame"] = new_in;
  // The fraction only holds when the in point was not clamped. If clamping moved it, the
  // fractional part no longer belongs to it and is erased.
  if (whole == new_in && frac > 0.0) {
    copy["src_in_frac"] = frac;
  } else {
    copy.erase("src_in_frac");
  }
  copy["src_out_frame"] = std::max(out, add_sat(new_in, 1));
  return copy;
}

// Anything that cannot be flattened adds nothing and still succeeds: a clip that names no
// sequence, an unknown timeline, a timeline already on the path (a cycle), the depth limit, or a
// frame-rate mismatch.
common::Status flatten_sequence(Lowering& ctx, const Json& clip,
                                const std::vector<std::string>& path,
                                const std::vector<std::string>& visited, Handles handles,
                                bool on_video_track) {
  const std::optional<std::string> sequence_id = sequence_id_of(clip);
  if (!sequence_id) return {};
  const std::optional<TimelineContent> content = find_timeline_content(ctx.document, *sequence_id);
  if (!content) return {};
  const double outer_rate = f64_of(live_project(ctx.document), "fps").value_or(30.0);
  // A timeline without fps takes the outer rate, so it always counts as matching. A pair such as
  // 30 and 29.97 differs by more than the tolerance and is skipped.
  const double inner_rate = finite_number(content->get("fps")).value_or(outer_rate);
  if (in_list(visited, *sequence_id) || path.size() >= kMaxNestingLevels ||
      std::fabs(outer_rate - inner_rate) > kRateTolerance) {
    return {};
  }

  const std::string cid = str_of(clip, "id");
  const std::int64_t start = frame_of(clip, "timeline_start_frame");
  const std::int64_t in = frame_of(clip, "src_in_frame");
  const std::int64_t length = clip_duration(clip);
  // These are copies, so siblings at one level never see each other's ids. Only the recursion
  // below this clip gets them.
  std::vector<std::string> inner_path = path;
  inner_path.push_back(cid);
  std::vector<std::string> inner_visited = visited;
  inner_visited.push_back(*sequence_id);

  // The sequence clip's sound effects are appended to every inner clip this call lowers, on
  // picture and sound tracks alike.
  std::vector<Json> sound_effects;
  for (const Json& e : array_of(clip, "effects")) {
    if (is_audio_effect(e)) sound_effects.push_back(e);
  }

  // The inner canvas size, with 1920×1080 as the fallback, is what inner clips are lowered
  // against.
  const double inner_width = finite_number(content->get("width")).value_or(1920.0);
  const double inner_height = finite_number(content->get("height")).value_or(1080.0);
  const Json* inner_switches = content->get("trackUi");
  const std::span<const Json> inner_tracks = elements(content->get("tracks"));
  // An angle is honoured only when it names a Video track of the inner timeline. Otherwise every
  // visible video track is used.
  std::optional<std::string> angle;
  if (const Json* a = find_key(clip, "angle"); a != nullptr && a->is_string()) {
    const std::string wanted = a->get<std::string>();
    if (std::any_of(inner_tracks.begin(), inner_tracks.end(), [&](const Json& t) {
          return str_of(t, "kind") == "Video" && str_of(t, "id") == wanted;
        })) {
      angle = wanted;
    }
  }

  // This is the window of inner frames to show, widened by the handles so transitions at the
  // sequence clip's edges have frames. With in 100, length 50, head 5 and tail 3, the window is
  // [95, 153).
  const std::int64_t from = sub_sat(in, handles.head);
  const std::int64_t to = add_sat(add_sat(in, length), handles.tail);

  for (const Json& track : inner_tracks) {
    const std::string tid = str_of(track, "id");
    const std::string kind = str_of(track, "kind");
    const bool video = kind == "Video";
    // The trackUi table is keyed by track id. A missing table means nothing is hidden or muted.
    const bool hidden = inner_switches != nullptr && ui_flag(*inner_switches, tid, "hidden");
    const bool muted = inner_switches != nullptr && ui_flag(*inner_switches, tid, "muted");
    if (video) {
      // Pictures of a sequence on a sound track have no group head on the timeline.
      if (!on_video_track || hidden || (angle && tid != *angle)) {
        continue;
      }
    } else if (muted || !ctx.audible) {
      continue;
    }

    std::vector<Json> lowered;
    for (const Json& inner : array_of(track, "clips")) {
      if (!inner.is_object()) continue;
      const std::int64_t s = frame_of(inner, "timeline_start_frame");
      const std::int64_t e = add_sat(s, clip_duration(inner));
      // The clip's span is overlapped with the window. A clip over [90, 120) against [95, 153)
      // keeps [95, 120).
      const std::int64_t lo = std::max(from, s);
      const std::int64_t hi = std::min(to, e);
      if (hi <= lo) continue;
      // SECURITY: sequences that fan out over several levels multiply their clips; stop before
      // the copies exhaust memory.
      if (++ctx.flattened_clips > kMaxFlattenedClips) {
        return common::fail("nested sequences expand to more than " +
                            std::to_string(kMaxFlattenedClips) + " clips");
      }
      PLOVIK_ASSIGN_OR_RETURN(Json c, lower_clip(ctx, inner, kind, inner_width, inner_height));
      // The outer clip id is prefixed, so two sequence clips showing the same inner clip give
      // distinct ids.
      c["id"] = joined_id(cid, str_of(inner, "id"));
      // The head is trimmed by the frames before the window (95 - 90 = 5 in the example above).
      if (from > s) c = clip_from(c, sub_sat(lo, s));
      if (to < e) c["timeline_duration_frames"] = sub_sat(hi, lo);
      // The position is placed relative to the sequence clip. With start 1000, in 100 and lo 95,
      // the clip lands at 995, inside the head handle.
      c["timeline_start_frame"] = add_sat(sub_sat(lo, in), start);
      if (!sound_effects.empty()) {
        // Effects timed from the sequence clip's start move by in - lo, the same direction
        // clip_from uses for a head trim of lo - in frames.
        Json shifted = shift_effects(sound_effects, sub_sat(in, lo));
        Json& effects = c["effects"];
        // A missing or non-array effects value is replaced before appending.
        if (!effects.is_array()) effects = Json::array();
        for (Json& e2 : shifted) effects.push_back(std::move(e2));
      }
      // Only picture clips are grouped. The group is the chain of sequence clip ids down to this
      // level.
      if (video) c["group"] = inner_path;
      lowered.push_back(std::move(c));
    }

    // Only transitions whose two neighbours both survived and still abut are kept (see
    // nested_transition).
    Json transitions = Json::array();
    for (const Json& t : array_of(track, "transitions")) {
      if (std::optional<Json> kept = nested_transition(cid, lowered, t)) {
        transitions.push_back(std::move(*kept));
      }
    }

    // Deeper sequences are flattened before this track is pushed, so their tracks come first in
    // ctx.video. The sequence clips themselves stay in this track's clips.
    if (video) {
      // This reference into transitions is read by group_handles and must stay valid until
      // transitions is moved into the pushed track.
      const auto& kept = transitions.get_ref<const Json::array_t&>();
      for (const Json& c : lowered) {
        if (!sequence_id_of(c)) continue;
        PLOVIK_RETURN_IF_ERROR(flatten_sequence(ctx, c, inner_path, inner_visited,
                                                group_handles(c, lowered, kept), true));
      }
      // Only id, kind, clips and transitions are written. Other fields of the inner video track
      // are not carried over.
      ctx.video.push_back({{"id", joined_id(cid, tid)},
                           {"kind", "Video"},
                           {"clips", std::move(lowered)},
                           {"transitions", std::move(transitions)}});
      continue;
    }

    // Sequences on an inner sound track are not flattened; like the top-level pass, drop them
    // with the transitions that touch them rather than leave a sequence on a sound track.
    std::vector<std::string> sequence_ids;
    for (const Json& c : lowered) {
      if (sequence_id_of(c)) sequence_ids.push_back(str_of(c, "id"));
    }
    if (!sequence_ids.empty()) {
      // Ids are gathered before any erase, so keep_transition can still see which clip each
      // transition leads into.
      std::vector<std::string> ids;
      for (const Json& c : lowered) ids.push_back(str_of(c, "id"));
      Json filtered = Json::array();
      for (const Json& t : transitions) {
        if (keep_transition(t, ids, sequence_ids)) filtered.push_back(t);
      }
      transitions = std::move(filtered);
      std::erase_if(lowered, [](const Json& c) { return sequence_id_of(c).has_value(); });
    }
    // A sound track keeps every other key of the inner track, with only id, clips and transitions
    // replaced.
    Json copy = copy_without(track, {"id", "clips", "transitions"});
    copy["id"] = joined_id(cid, tid);
    copy["clips"] = std::move(lowered);
    copy["transitions"] = std::move(transitions);
    ctx.audio.push_back(std::move(copy));
  }
  return {};
}

}  // namespace framekiln
