// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/engine.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "common/result.hpp"
#include "dwelmor_shared/read.hpp"

namespace dwelmor_engine {

using timeline::Timeline;

// Throws common::Panic on a null compositor, so every other member can use compositor_ without a
// null check.
Engine::Engine(std::unique_ptr<compositor::Compositor> compositor)
    : compositor_(std::move(compositor)) {
  if (!compositor_) throw common::Panic("engine built without a compositor");
}

// Nothing is committed until parsing, the schema check and Timeline::from_project have all
// succeeded. Any failure returns an error and leaves the loaded timeline, its caches and its audio
// stores as they were.
EngineResult<> Engine::load_timeline_json(std::string_view text) {
  auto project = dwelmor_shared::read_project(text);
  if (!project)
    return std::unexpected(error::EngineError::invalid_json(project.error().to_string()));
  // Only an exact match is accepted: both older and newer schema versions are rejected.
  if (project->schema_version != kSchemaVersion) {
    return std::unexpected(
        error::EngineError::unsupported_schema(project->schema_version, kSchemaVersion));
  }
  auto next = Timeline::from_project(std::move(*project));
  if (!next) return std::unexpected(error::EngineError::invalid_timeline(std::move(next).error()));
  commit(std::move(*next));
  return {};
}

// With a timeline already loaded, carry_over moves cached frames, audio stores and stretch data to
// the new numbering. On a first load, those caches are emptied and audio_stores gets one empty
// slot per audio clip. It has to run before `timeline` is replaced at the end, because carry_over
// reads the old timeline.
void Engine::commit(Timeline next) {
  if (timeline) {
    carry_over(*timeline, next);
  } else {
    cache.retire_all();
    stretch_cache.clear();
    audio_stores.assign(next.audio_clip_count, std::nullopt);
  }
  compositor_->clear_slots();
  // EQ filter memory is always dropped on a commit, so every equaliser restarts from silence.
  eq_states.clear();
  std::set<std::string, std::less<>> ids;
  for (const auto& t : next.tracks) {
    for (const auto& c : t.clips) ids.insert(c.id);
  }
  // Per-clip voice state is keyed by clip id and survives a reload only while some track in the
  // new timeline still has a clip with that id.
  std::erase_if(clip_dsp, [&](const auto& kv) { return !ids.contains(kv.first); });
  timeline = std::move(next);
}

namespace {

// Whether clip `to` of `next` draws the same title rasters as clip `from` of `old` (also true when
// neither is a title): same content, same length (the out-animation counts from the end) and the
// same canvas.
bool same_title(const Timeline& old, std::uint64_t from, const Timeline& next, std::uint64_t to) {
  const dwelmor_shared::Clip* was = old.video_clip(from);
  const dwelmor_shared::Clip* now = next.video_clip(to);
  // A clip missing on either side counts as unchanged, so the renumbering alone decides whether
  // its frames are kept.
  if (was == nullptr || now == nullptr || (!was->text && !now->text)) return true;
  // The canvas is the width and height of the last entry in the clip's nest chain, or the
  // timeline's own size when the chain is empty.
  const auto canvas = [](const Timeline& tl, std::uint64_t flat) {
    const auto& chain = tl.nest[flat].chain;
    return chain.empty() ? std::pair{tl.width, tl.height}
                         : std::pair{chain.back().width, chain.back().height};
  };
  return was->text == now->text &&
         timeline::effective_length(*was) == timeline::effective_length(*now) &&
         canvas(old, from) == canvas(next, to);
}

}  // namespace

// Cached frames follow the renumbering. A source below kMatteSourceBase whose title no longer
// matches maps to nothing and is dropped, so its rasters are produced again. Sources at or above
// that base are only remapped.
void Engine::carry_over(const Timeline& old, const Timeline& next) {
  const timeline::Renumbering moved = timeline::renumber(old, next);
  cache.renumber([&](std::uint64_t source) -> std::optional<std::uint64_t> {
    const auto to = moved.source(source);
    if (to && source < timeline::kMatteSourceBase && !same_title(old, source, next, *to))
      return std::nullopt;
    return to;
  });

  // Sized to the new timeline's audio clips. An old store whose clip has no counterpart is not
  // moved and is freed with the old vector.
  std::vector<std::optional<audio::AudioStore>> stores(next.audio_clip_count);
  for (std::size_t i = 0; i < audio_stores.size(); ++i) {
    auto to = moved.audio_clip(i);
    // Two old clips may share one counterpart: the first keeps it.
    if (to && audio_stores[i] && !stores[*to]) stores[*to] = std::move(audio_stores[i]);
  }
  audio_stores = std::move(stores);

  // The stretch cache is keyed by audio clip index and is remapped through the same audio
  // renumbering.
  stretch_cache.renumber([&](std::uint64_t index) { return moved.audio_clip(index); });
}

// The error message reports byte_size(), which for a texture frame is the RGBA size computed from
// the frame's dimensions rather than a real buffer size.
EngineResult<> Engine::push_frame(std::uint64_t source, media::DecodedFrame frame) {
  if (!frame.validate()) {
    return std::unexpected(error::EngineError::bad_frame(fmt::format(
        "frame {}x{} but {} pixel bytes", frame.width, frame.height, frame.byte_size())));
  }
  cache.insert(source, std::move(frame));
  return {};
}

}  // namespace dwelmor_engine
