// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/engine.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "common/result.hpp"
#include "dwelmor_shared/read.hpp"

namespace dwelmor_engine {
namespace {

using dwelmor_shared::Clip;
using timeline::Timeline;

// Where each old clip went: entry i is the new index of old clip i, when it has a counterpart.
using Renumbering = std::vector<std::optional<std::uint64_t>>;

// Pairs each old clip (walked in flat order) with the first new clip of the same identity; a
// clip whose identity is absent has no counterpart.
template <typename OldWalk, typename OldId, typename NewWalk, typename NewId>
Renumbering renumber(OldWalk walk_old, OldId id_old, NewWalk walk_new, NewId id_new) {
  std::map<std::pair<std::string, std::string>, std::uint64_t> first_new;
  walk_new([&](const Clip& c, std::uint64_t flat) {
    if (auto id = id_new(c, flat)) first_new.emplace(std::move(*id), flat);
  });
  Renumbering out;
  walk_old([&](const Clip& c, std::uint64_t flat) {
    std::optional<std::uint64_t> to;
    if (auto id = id_old(c, flat)) {
      if (auto it = first_new.find(*id); it != first_new.end()) to = it->second;
    }
    out.push_back(to);
  });
  return out;
}

auto video_walk(const Timeline& tl) {
  return [&tl](const auto& visit) {
    std::uint64_t flat = 0;
    for (std::size_t p : tl.video_order) {
      for (const Clip& c : tl.tracks[p].clips) visit(c, flat++);
    }
  };
}

auto audio_walk(const Timeline& tl) {
  return [&tl](const auto& visit) {
    std::uint64_t flat = 0;
    for (std::size_t p : tl.audio_order) {
      for (const Clip& c : tl.tracks[p].clips) visit(c, flat++);
    }
  };
}

std::optional<std::pair<std::string, std::string>> id_and_source(const Clip& c, std::uint64_t) {
  return std::pair{c.id, c.src_url};
}

std::optional<std::uint64_t> lookup(const Renumbering& r, std::uint64_t i) {
  return i < r.size() ? r[i] : std::nullopt;
}

}  // namespace

Engine::Engine(std::unique_ptr<compositor::Compositor> compositor)
    : compositor_(std::move(compositor)) {
  if (!compositor_) throw common::Panic("engine built without a compositor");
}

EngineResult<> Engine::load_timeline_json(std::string_view text) {
  auto project = dwelmor_shared::read_project(text);
  if (!project)
    return std::unexpected(error::EngineError::invalid_json(project.error().to_string()));
  if (project->schema_version != kSchemaVersion) {
    return std::unexpected(
        error::EngineError::unsupported_schema(project->schema_version, kSchemaVersion));
  }
  auto next = Timeline::from_project(std::move(*project));
  if (!next) return std::unexpected(error::EngineError::invalid_timeline(std::move(next).error()));
  commit(std::move(*next));
  return {};
}

void Engine::commit(Timeline next) {
  if (timeline) {
    carry_over(*timeline, next);
  } else {
    cache.retire_all();
    stretch_cache.clear();
    stretch_bytes = 0;
    audio_stores.assign(next.audio_clip_count, std::nullopt);
  }
  compositor_->clear_slots();
  eq_states.clear();
  std::set<std::string, std::less<>> ids;
  for (const auto& t : next.tracks) {
    for (const auto& c : t.clips) ids.insert(c.id);
  }
  std::erase_if(clip_dsp, [&](const auto& kv) { return !ids.contains(kv.first); });
  timeline = std::move(next);
}

void Engine::carry_over(const Timeline& old, const Timeline& next) {
  const Renumbering video =
      renumber(video_walk(old), id_and_source, video_walk(next), id_and_source);
  // A matte keeps its frames when its clip keeps its id and the matte its URL.
  auto matte_identity = [](const Timeline& tl) {
    return [&tl](const Clip& c,
                 std::uint64_t flat) -> std::optional<std::pair<std::string, std::string>> {
      if (flat >= tl.mattes.size() || !tl.mattes[flat]) return std::nullopt;
      return std::pair{c.id, tl.mattes[flat]->matte_url};
    };
  };
  const Renumbering matte =
      renumber(video_walk(old), matte_identity(old), video_walk(next), matte_identity(next));
  cache.renumber([&](std::uint64_t source) -> std::optional<std::uint64_t> {
    if (source < timeline::kMatteSourceBase) return lookup(video, source);
    auto to = lookup(matte, source - timeline::kMatteSourceBase);
    if (!to) return std::nullopt;
    return *to + timeline::kMatteSourceBase;
  });

  const Renumbering sound =
      renumber(audio_walk(old), id_and_source, audio_walk(next), id_and_source);
  std::vector<std::optional<audio::AudioStore>> stores(next.audio_clip_count);
  for (std::size_t i = 0; i < audio_stores.size(); ++i) {
    auto to = lookup(sound, i);
    if (to && *to < stores.size() && audio_stores[i] && !stores[*to]) {
      stores[*to] = std::move(audio_stores[i]);
    }
  }
  audio_stores = std::move(stores);
  std::map<std::uint64_t, stretch::StretchEntry> stretched;
  stretch_bytes = 0;
  for (auto& [index, entry] : stretch_cache) {
    auto to = lookup(sound, index);
    if (!to || stretched.contains(*to)) continue;
    stretch_bytes += entry.bytes();
    stretched.emplace(*to, std::move(entry));
  }
  stretch_cache = std::move(stretched);
}

EngineResult<> Engine::push_frame(std::uint64_t source, media::DecodedFrame frame) {
  if (!frame.validate()) {
    return std::unexpected(error::EngineError::bad_frame(fmt::format(
        "frame {}x{} but {} pixel bytes", frame.width, frame.height, frame.byte_size())));
  }
  cache.insert(source, std::move(frame));
  return {};
}

}  // namespace dwelmor_engine
