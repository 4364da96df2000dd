// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Project lowering: the editor's project document (tracks with header switches, timelines,
// media, fades, animation presets, nested sequences, embedded sound) becomes the timeline
// document that the render engine loads, as one compact JSON text.
//
//   PLOVIK_ASSIGN_OR_RETURN(nlohmann::json doc, framekiln::parse_editor_document(body));
//   PLOVIK_ASSIGN_OR_RETURN(std::string timeline, framekiln::engine_view_json(doc));
//
// Everything works on generic JSON values: missing or ill-typed keys take defaults and nothing is
// validated here (the engine validates what it loads). The editor document is outside input, so
// parsing bounds its nesting, frame sums saturate at the 64-bit range, float-to-integer
// conversions saturate, and the clips of nested sequences and the keys of animation presets are
// bounded per document.
// All functions are pure (the preset library is built once, thread-safely) and may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "dwelmor_shared/time_rules.hpp"
#include "framekiln/lower/json_read.hpp"

namespace framekiln {

// ---- Entry ---------------------------------------------------------------------------------

// Deepest nesting of arrays and objects accepted in an editor document (the top value is level 1).
inline constexpr int kMaxEditorDepth = kMaxJsonDepth;

// Parses an editor document; fails on malformed JSON and on nesting deeper than kMaxEditorDepth.
common::Result<nlohmann::json> parse_editor_document(std::string_view text);

// The timeline document for an editor document, or "serialize project: {}" when it cannot be
// written, or a plain error when nested sequences expand past kMaxFlattenedClips or animation
// presets past kMaxAnimationKeys.
std::expected<std::string, std::string> engine_view_json(const nlohmann::json& document);

// The document's "timelines" when non-empty, else the one default timeline "tl-main".
std::vector<nlohmann::json> timelines_of(const nlohmann::json& document);

// The content (a project-like object) of timeline `id`: its shelved copy, or one built from the
// live project; none when no timeline has that id.
std::optional<nlohmann::json> timeline_content(const nlohmann::json& document, std::string_view id);

// ---- Reading rules -------------------------------------------------------------------------
// Each reads `key` of `value`; a value that is not an object, a missing key and a value of another
// type give the default.

// The string, or "".
std::string str_of(const nlohmann::json& value, std::string_view key);
// The array's elements, or none.
std::span<const nlohmann::json> array_of(const nlohmann::json& value, std::string_view key);
// The number as a double when finite.
std::optional<double> f64_of(const nlohmann::json& value, std::string_view key);
// An integer as it is (unsigned ones saturate at INT64_MAX); a float rounded half away from zero
// and saturated (NaN gives 0); otherwise 0.
std::int64_t i64_of(const nlohmann::json& value, std::string_view key);
// An integer frame: a JSON integer in the signed 64-bit range as it is, anything else 0.
std::int64_t frame_of(const nlohmann::json& value, std::string_view key);
// The number when finite and above 0, else 1.0.
double positive_rate_of(const nlohmann::json& value, std::string_view key);
// Whether `flag` ("muted", "hidden", "solo") of track `track_id` is the boolean true in `table`.
bool ui_flag(const nlohmann::json& table, std::string_view track_id, std::string_view flag);
// The timeline id of a nested-sequence clip ("src_url" "seq:<id>" with a non-empty id).
std::optional<std::string> sequence_id_of(const nlohmann::json& clip);

// ---- Clip time rules on editor JSON ----------------------------------------------------------
// These feed the shared time-rule core, so they give the model's integers for every clip whose
// frames are non-negative integers with "src_out_frame" not below "src_in_frame". On other input
// the span is floored at 0 and negative ramp offsets count as 0.

// The numbers of an editor clip that the time rules read.
dwelmor_shared::ClipTiming clip_timing(const nlohmann::json& clip);
// The clip's speed-ramp sections.
std::vector<dwelmor_shared::RampSection> ramp_sections(const nlohmann::json& clip);
// The clip's timeline length: max(1, "timeline_duration_frames") when that is an integer, else the
// derived length; saturated at INT64_MAX.
std::int64_t clip_duration(const nlohmann::json& clip);

// ---- Lowering state ---------------------------------------------------------------------------

// Upper bound on the clips that flattening may produce for one document.
inline constexpr std::size_t kMaxFlattenedClips = 200000;
// Upper bound on the keyframes that animation presets may produce for one document (a loop or a
// jitter track makes keys over the whole clip, however long).
inline constexpr std::size_t kMaxAnimationKeys = 1000000;
// Deepest nesting of sequences that is flattened.
inline constexpr std::size_t kMaxNestingLevels = 8;

// State of one lowering: the output track lists, the document and the budgets.
struct Lowering {
  explicit Lowering(const nlohmann::json& doc) : document(doc) {}

  std::vector<nlohmann::json> video;  // main output list, in push order
  std::vector<nlohmann::json> audio;  // nested non-Video tracks, appended after `video`
  const nlohmann::json& document;
  bool audible = true;  // false while a silenced Video track's sequences are flattened
  std::size_t flattened_clips = 0;
  std::size_t animation_keys_left = kMaxAnimationKeys;
};

// ---- Clip lowering ---------------------------------------------------------------------------

// One editor clip as an engine clip: bypassed effects dropped, a nested-sequence clip made a group
// head, fades, fade echo and animation presets turned into effects, editor-only keys removed
// (except "embedded_audio", "audio_xfade_frames" and "angle", which later passes still read).
// `kind` is the kind of the clip's track; width and height are the frame size for animation and
// the fallback size of a group head. Fails only when animation would pass kMaxAnimationKeys.
common::Result<nlohmann::json> lower_clip(Lowering& ctx, const nlohmann::json& clip,
                                          std::string_view kind, double width, double height);

// Removes the 18 editor-only keys of fades, echo, animation and editor bookkeeping.
void strip_editor_fields(nlohmann::json& clip);

// Copies of `effects` with every keyframe "frame" moved by `offset`.
nlohmann::json shift_effects(std::span<const nlohmann::json> effects, std::int64_t offset);

// ---- Nested sequences ------------------------------------------------------------------------

// Extra inner frames wanted before a sequence clip's in point (head) and after its out point
// (tail), for the transitions around it.
struct Handles {
  std::int64_t head = 0;
  std::int64_t tail = 0;
  friend bool operator==(const Handles&, const Handles&) = default;
};

// Copies the window of the timeline that a lowered sequence clip shows into `ctx` as new tracks,
// recursively. `path` holds the ids of the enclosing sequence clips, `visited` the timeline ids
// already open (the active timeline first). `on_video_track` is false for a sequence clip on a
// sound track: only its inner sound tracks are then used. Fails only when a budget of the lowering
// (kMaxFlattenedClips, kMaxAnimationKeys) would be passed.
common::Status flatten_sequence(Lowering& ctx, const nlohmann::json& clip,
                                const std::vector<std::string>& path,
                                const std::vector<std::string>& visited, Handles handles,
                                bool on_video_track);

// Handles that the transitions into and out of sequence clip `clip` (one of `clips`) need.
Handles group_handles(const nlohmann::json& clip, std::span<const nlohmann::json> clips,
                      std::span<const nlohmann::json> transitions);

// Whether a transition survives: its "after_clip_id" is one of `ids` and neither it nor the clip
// after it (in `ids` order) is in `excluded`.
bool keep_transition(const nlohmann::json& transition, std::span<const std::string> ids,
                     std::span<const std::string> excluded);

// An inner transition of sequence clip `cid` renamed for the flattened clips, when both its clips
// survived the window butted and long enough for it.
std::optional<nlohmann::json> nested_transition(std::string_view cid,
                                                std::span<const nlohmann::json> clips,
                                                const nlohmann::json& transition);

// A lowered clip trimmed by `k` timeline frames at its head: later start, shorter length, source
// in point (with its sub-frame fraction) and speed ramp moved to match, keyframes shifted.
nlohmann::json clip_from(const nlohmann::json& clip, std::int64_t k);

// Whether an effect's "type" is one of the sound effects.
bool is_audio_effect(const nlohmann::json& effect);

// ---- Fades -----------------------------------------------------------------------------------

// A Bezier handle: x in frames relative to its keyframe, y in value units.
struct Handle {
  double dx = 0.0;
  double dy = 0.0;
};

// The handles of a curved fade segment: out of its first key, into its last key.
struct FadeCurve {
  Handle out;
  Handle in;
};

nlohmann::json linear_kf(std::int64_t frame, double value);
nlohmann::json bezier_kf(std::int64_t frame, double value, Handle in, Handle out);

// The curve of a fade of `n` frames changing by `dv` (+1 in, -1 out): "fast" or "smooth" give
// handles, anything else (or n = 0) a plain linear fade.
std::optional<FadeCurve> fade_interp(double dv, std::optional<std::string_view> curve,
                                     std::int64_t n);

// The fade multiplier keyframes (an array) of a clip from its `prefix`-ed fade keys ("" for the
// picture, "audio_" for a Video clip's sound); none without fades.
std::optional<nlohmann::json> fade_envelope(const nlohmann::json& clip, std::string_view prefix);
// {"type": "volume"} following an envelope.
nlohmann::json fade_volume_json(const nlohmann::json& envelope);
// A neutral {"type": "transform"} whose opacity follows an envelope.
nlohmann::json fade_transform_json(const nlohmann::json& envelope);
// The {"type": "echo"} whose mix swells in before the fade-out; none without echo settings.
std::optional<nlohmann::json> fade_echo_json(const nlohmann::json& clip, std::string_view prefix);

// ---- Embedded sound --------------------------------------------------------------------------

// A Video clip whose own sound is to be heard (never a group head).
bool has_embedded_audio(const nlohmann::json& clip);

// Companion Audio tracks ("<id>::ea") for the audible Video tracks of `tracks` that have clips
// with embedded sound, with cross-dissolves between butted clips that have media to spare.
std::vector<nlohmann::json> embedded_audio_tracks(std::span<const nlohmann::json> tracks,
                                                  std::span<const std::string> silenced,
                                                  const nlohmann::json& document);

}  // namespace framekiln
