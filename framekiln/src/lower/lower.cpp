// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The lowering driver: track selection by the header switches, the track pass, source rates and
// the last clean-up, and the project's timelines.
#include "framekiln/lower/lower.hpp"

#include <algorithm>
#include <map>

#include "framekiln/lower/json_write.hpp"
#include "lower_util.hpp"

namespace framekiln {

using namespace lower_util;

namespace {

// A lasting null that engine_view_json can bind TrackPass::switches to when the document has no
// "trackUi".
const Json& null_json() {
  static const Json kNull;
  return kNull;
}

// The project's timelines without copying them.
std::span<const Json> timeline_list(const Json& document) {
  // When "timelines" is missing or empty, the project counts as one live timeline "tl-main". The
  // static array keeps the returned span valid after return, so the list is never empty.
  const std::span<const Json> listed = array_of(document, "timelines");
  if (!listed.empty()) return listed;
  static const Json kDefault = Json::array({{{"id", "tl-main"}, {"name", "Timeline 1"}}});
  const auto& elements = kDefault.get_ref<const Json::array_t&>();
  return {elements.data(), elements.size()};
}

// A timeline is shelved when it has a non-null "shelved" value; its content then lives in that
// value instead of in the document's project.
bool is_shelved(const Json& timeline) {
  const Json* shelved = find_key(timeline, "shelved");
  return shelved != nullptr && !shelved->is_null();
}

// One id per clip in clip order, including clips that are dropped later.
std::vector<std::string> ids_of(std::span<const Json> clips) {
  std::vector<std::string> ids;
  ids.reserve(clips.size());
  for (const Json& c : clips) ids.push_back(str_of(c, "id"));
  return ids;
}

Json filter_transitions(std::span<const Json> transitions, std::span<const std::string> ids,
                        std::span<const std::string> excluded) {
  Json kept = Json::array();
  for (const Json& t : transitions) {
    if (keep_transition(t, ids, excluded)) kept.push_back(t);
  }
  return kept;
}

// What every track of the pass shares.
struct TrackPass {
  // Bound to the document's "trackUi" or to null_json(), so that value must outlive the pass.
  const Json& switches;
  bool any_solo;
  double width;
  double height;
  // Starts with the active timeline's id and is passed on to every flatten_sequence call.
  std::vector<std::string> visited;
};

// Appends the lowered track to ctx.video, after whatever flatten_sequence adds. It also adds to
// silenced the ids of video output that must not get embedded sound.
common::Status lower_track(Lowering& ctx, const TrackPass& pass, const Json& track,
                           std::vector<std::string>& silenced) {
  // A track that is not an object goes through unchanged.
  if (!track.is_object()) {
    ctx.video.push_back(track);
    return {};
  }
  const std::string id = str_of(track, "id");
  const std::string kind = str_of(track, "kind");
  const bool video = kind == "Video";
  // When any track in the pass is solo, a track that is not solo itself counts as silenced.
  const bool solo_silenced = pass.any_solo && !ui_flag(pass.switches, id, "solo");
  const bool muted = ui_flag(pass.switches, id, "muted");

  // A Video track is dropped only when hidden; muting or solo silences its sound instead. Any
  // other kind is dropped when muted or silenced by solo. A dropped track keeps its other fields
  // but has no clips and no transitions.
  const bool dropped = video ? ui_flag(pass.switches, id, "hidden") : muted || solo_silenced;
  if (dropped) {
    Json copy = copy_without(track, {"clips", "transitions"});
    copy["clips"] = Json::array();
    copy["transitions"] = Json::array();
    ctx.video.push_back(std::move(copy));
    return {};
  }

  Json copy = copy_without(track, {"clips"});
  const std::span<const Json> clips = array_of(track, "clips");
  std::vector<std::string> disabled;
  std::vector<const Json*> kept;
  for (const Json& clip : clips) {
    // Disabled clips leave the track. Their ids are passed as excluded, together with all of the
    // track's original clip ids, to filter the transitions, and that filtering runs only when some
    // clip was disabled.
    if (is_true(clip, "disabled")) {
      disabled.push_back(str_of(clip, "id"));
    } else {
      kept.push_back(&clip);
    }
  }
  if (!disabled.empty()) {
    copy["transitions"] =
        filter_transitions(array_of(track, "transitions"), ids_of(clips), disabled);
  }

  std::vector<Json> lowered;
  lowered.reserve(kept.size());
  for (const Json* clip : kept) {
    // The first clip that fails to lower ends the whole pass with its error.
    PLOVIK_ASSIGN_OR_RETURN(Json c, lower_clip(ctx, *clip, kind, pass.width, pass.height));
    lowered.push_back(std::move(c));
  }

  if (video) {
    const bool silence = muted || solo_silenced;
    // While this track's sequences are flattened, ctx.audible carries whether its sound is heard;
    // it is set back to true before the next track.
    ctx.audible = !silence;
    // Tracks that flattening appends start at this index. They and this track are added to
    // silenced below, so no companion sound is built for them.
    const std::size_t noted = ctx.video.size();
    for (const Json& clip : lowered) {
      if (!sequence_id_of(clip)) continue;
      const Handles handles = group_handles(clip, lowered, array_of(track, "transitions"));
      PLOVIK_RETURN_IF_ERROR(flatten_sequence(ctx, clip, {}, pass.visited, handles, true));
    }
    ctx.audible = true;
    // On a Video track the sequence heads stay among the clips; their contents were appended as
    // separate tracks ahead of this one.
    copy["clips"] = std::move(lowered);
    ctx.video.push_back(std::move(copy));
    if (silence) {
      for (std::size_t i = noted; i < ctx.video.size(); ++i) {
        silenced.push_back(str_of(ctx.video[i], "id"));
      }
    }
    return {};
  }

  std::vector<std::string> sequence_ids;
  for (const Json& clip : lowered) {
    if (!sequence_id_of(clip)) continue;
    sequence_ids.push_back(str_of(clip, "id"));
    // On other tracks each sequence is flattened, then its head clip is removed. Transitions
    // touching the heads are filtered out, starting from the transitions already filtered for
    // disabled clips.
    PLOVIK_RETURN_IF_ERROR(flatten_sequence(ctx, clip, {}, pass.visited, {}, false));
  }
  if (!sequence_ids.empty()) {
    copy["transitions"] =
        filter_transitions(array_of(copy, "transitions"), ids_of(lowered), sequence_ids);
    std::erase_if(lowered, [](const Json& clip) { return sequence_id_of(clip).has_value(); });
  }
  copy["clips"] = std::move(lowered);
  ctx.video.push_back(std::move(copy));
  return {};
}

template <typename Fn>
void for_each_clip(std::vector<Json>& tracks, Fn&& fn) {
  // Non-object tracks, tracks without a "clips" array and non-object clips are all skipped.
  for (Json& track : tracks) {
    if (!track.is_object()) continue;
    const auto it = track.find("clips");
    if (it == track.end() || !it->is_array()) continue;
    for (Json& clip : *it) {
      if (clip.is_object()) fn(clip);
    }
  }
}

// Clips whose media runs at another rate than the project get that rate as "src_fps".
void apply_source_rates(std::vector<Json>& tracks, const Json& project, const Json& document) {
  // A project without "fps" is taken as 30 frames per second.
  const double project_rate = f64_of(project, "fps").value_or(30.0);
  std::map<std::string, double, std::less<>> rates;
  for (const Json& media : array_of(document, "media")) {
    const Json* url = find_key(media, "url");
    const std::optional<double> fps = f64_of(media, "fps");
    // Media without a string url, or with a missing, zero or negative fps, is skipped. A later
    // entry with the same url replaces an earlier one.
    if (url == nullptr || !url->is_string() || !fps || *fps <= 0.0) continue;
    // Rates within 0.0001 of the project's rate count as the same. For example, against a project
    // at 30, a rate of 29.97 is stored and 30.00005 is not.
    if (std::fabs(*fps - project_rate) > 0.0001) rates[url->get<std::string>()] = *fps;
  }
  if (rates.empty()) return;
  for_each_clip(tracks, [&](Json& clip) {
    const auto it = rates.find(str_of(clip, "src_url"));
    if (it != rates.end()) clip["src_fps"] = it->second;
  });
}

}  // namespace

namespace lower_util {

Json copy_without(const Json& v, std::initializer_list<std::string_view> skip) {
  Json out = Json::object();
  // A value that is not an object gives an empty object.
  if (!v.is_object()) return out;
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    if (std::find(skip.begin(), skip.end(), key) == skip.end()) out[key] = value;
  }
  return out;
}

// The live project is the document's "project" value, or the document itself when that key is
// absent.
const Json& live_project(const Json& document) {
  const Json* project = find_key(document, "project");
  return project != nullptr ? *project : document;
}

const Json* TimelineContent::get(std::string_view key) const {
  // A shelved timeline answers from its own stored value with no defaults, so any key may come
  // back null there.
  if (shelved_ != nullptr) return find_key(*shelved_, key);
  static const Json kFps = 30.0, kWidth = 1920, kHeight = 1080, kEmptyArray = Json::array(),
                    kEmptyObject = Json::object();
  const Json& project = live_project(*document_);
  const auto project_or = [&](std::string_view k, const Json& fallback) {
    const Json* v = find_key(project, k);
    return v != nullptr ? v : &fallback;
  };
  const auto document_or = [&](std::string_view k, const Json& fallback) {
    const Json* v = find_key(*document_, k);
    return v != nullptr ? v : &fallback;
  };
  if (key == "fps") return project_or(key, kFps);
  if (key == "width") return project_or(key, kWidth);
  if (key == "height") return project_or(key, kHeight);
  // Live content takes frame rate, size and tracks from the project, defaulting to 30 fps, 1920 by
  // 1080 and no tracks. Markers and track switches come from the document. Any other key gives
  // null.
  if (key == "tracks") return project_or(key, kEmptyArray);
  if (key == "markers") return document_or(key, kEmptyArray);
  if (key == "trackUi") return document_or(key, kEmptyObject);
  return nullptr;
}

Json TimelineContent::materialize() const {
  if (shelved_ != nullptr) return *shelved_;
  Json content = Json::object();
  // On the live path get returns non-null for each of these six keys, so the dereference holds.
  for (const char* key : {"fps", "width", "height", "tracks", "markers", "trackUi"}) {
    content[key] = *get(key);
  }
  return content;
}

std::optional<TimelineContent> find_timeline_content(const Json& document, std::string_view id) {
  // The first timeline whose id is a string equal to id wins; timelines with other or missing ids
  // are skipped.
  for (const Json& timeline : timeline_list(document)) {
    const Json* tid = find_key(timeline, "id");
    if (tid == nullptr || !tid->is_string() || tid->get_ref<const std::string&>() != id) continue;
    if (is_shelved(timeline)) return TimelineContent::shelved(*find_key(timeline, "shelved"));
    return TimelineContent::live(document);
  }
  return std::nullopt;
}

}  // namespace lower_util

std::vector<Json> timelines_of(const Json& document) {
  const std::span<const Json> list = timeline_list(document);
  return {list.begin(), list.end()};
}

std::optional<Json> timeline_content(const Json& document, std::string_view id) {
  const std::optional<TimelineContent> content = find_timeline_content(document, id);
  if (!content) return std::nullopt;
  return content->materialize();
}

std::expected<std::string, std::string> engine_view_json(const Json& document) {
  const Json& project = live_project(document);
  const Json* switches = find_key(document, "trackUi");
  const std::span<const Json> tracks = array_of(project, "tracks");

  // Frame size defaults to 1920 by 1080 when the project lacks it.
  TrackPass pass{switches != nullptr ? *switches : null_json(),
                 false,
                 f64_of(project, "width").value_or(1920.0),
                 f64_of(project, "height").value_or(1080.0),
                 {}};
  // Solo is tested over every track before any track is lowered, because one soloed track changes
  // how all the others are treated.
  pass.any_solo = std::any_of(tracks.begin(), tracks.end(), [&](const Json& t) {
    return ui_flag(pass.switches, str_of(t, "id"), "solo");
  });

  const std::span<const Json> timelines = timeline_list(document);
  const auto active = std::find_if(timelines.begin(), timelines.end(),
                                   [](const Json& t) { return !is_shelved(t); });
  // The active timeline is the first one that is not shelved, otherwise the first listed.
  // timeline_list is never empty, so front() is valid.
  pass.visited.push_back(str_of(active != timelines.end() ? *active : timelines.front(), "id"));

  Lowering ctx(document);
  std::vector<std::string> silenced;
  for (const Json& track : tracks) {
    PLOVIK_RETURN_IF_ERROR(lower_track(ctx, pass, track, silenced));
  }

  // Output order is video tracks (including flattened ones), then audio tracks, then the companion
  // audio tracks built from that combined list.
  std::vector<Json> out = std::move(ctx.video);
  out.insert(out.end(), std::make_move_iterator(ctx.audio.begin()),
             std::make_move_iterator(ctx.audio.end()));
  std::vector<Json> companions = embedded_audio_tracks(out, silenced, document);
  out.insert(out.end(), std::make_move_iterator(companions.begin()),
             std::make_move_iterator(companions.end()));

  // Source rates are applied after the companions so that companion clips get "src_fps" too. The
  // embedded-sound keys are erased only after embedded_audio_tracks has read them.
  apply_source_rates(out, project, document);
  for_each_clip(out, [](Json& clip) {
    for (const char* key : {"embedded_audio", "audio_xfade_frames", "angle"}) clip.erase(key);
  });

  // A project that is not an object is not sound input; it goes to the engine unchanged, which
  // refuses it with its own words.
  common::Result<std::string> text;
  // The result is the project with its tracks replaced by the lowered ones.
  if (project.is_object()) {
    Json result = copy_without(project, {"tracks"});
    result["tracks"] = std::move(out);
    text = write_compact_json(result);
  } else {
    text = write_compact_json(project);
  }
  if (!text) return std::unexpected("serialize project: " + text.error());
  return std::move(*text);
}

}  // namespace framekiln
