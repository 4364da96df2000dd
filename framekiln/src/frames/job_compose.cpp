// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Frame composition: before the engine draws an output frame, every source frame it and the next
// three frames need is pinned in the frame cache and, when missing, fetched from the job's
// decode-ahead handles, one at a time.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "framekiln/frames/direct.hpp"
#include "framekiln/frames/job.hpp"
#include "framekiln/frames/timing.hpp"

namespace framekiln {
namespace {

using Clock = std::chrono::steady_clock;
using dwelmor_engine::cache::Key;
using dwelmor_engine::timeline::kMatteSourceBase;

// Output frames looked at: the one drawn and the three after it.
constexpr std::uint64_t kLookAhead = 4;
// What an export keeps of the frame cache after each frame, at most (pinned needs aside).
constexpr std::uint64_t kExportCacheBytes = std::uint64_t{256} << 20;
// Unconverted pictures held per source for frames sent as decoded; older ones are let go (a
// picture asked for after it was let go is decoded again).
constexpr std::size_t kMaxRawPictures = 16;
// The look-ahead keeps at least this many needs even past its share of the cache budget.
constexpr std::size_t kMinNeeds = 8;
constexpr double kBudgetShare = 0.6;

const auto& logger() {
  static const auto log = common::log::get("framekiln");
  return log;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The file a source key is decoded from: a clip's source, or a clip's tracked-matte video.
// Nothing when the clip or matte does not exist or names no file.
std::optional<std::string> source_url(const dwelmor_engine::timeline::Timeline& timeline,
                                      std::uint64_t key) {
  if (key < kMatteSourceBase) {
    const auto* clip = timeline.video_clip(key);
    if (clip == nullptr) return std::nullopt;
    return clip->src_url;
  }
  const std::uint64_t n = key - kMatteSourceBase;
  if (n >= timeline.mattes.size() || !timeline.mattes[n] || timeline.mattes[n]->matte_url.empty()) {
    return std::nullopt;
  }
  return timeline.mattes[n]->matte_url;
}

}  // namespace

common::Status Job::composite_frame(std::uint64_t f, Present present) {
  const auto t0 = Clock::now();
  if (engine.timeline) {
    const auto& timeline = *engine.timeline;
    auto& cache = engine.cache;

    // Gather the look-ahead window. Sizes come from what is cached, or an estimate per source.
    const std::uint64_t default_size = std::max<std::uint64_t>(
        cache.size() != 0 ? cache.bytes() / cache.size()
                          : std::uint64_t{timeline.width} * timeline.height * 4,
        1);
    const auto budget =
        static_cast<std::uint64_t>(kBudgetShare * static_cast<double>(cache.budget()));
    dwelmor_engine::cache::KeySet needed;
    std::vector<Key> to_fetch;
    std::unordered_map<std::uint64_t, std::uint64_t> estimates;
    std::uint64_t total = 0;
    bool full = false;
    for (std::uint64_t i = 0; i < kLookAhead && !full; ++i) {
      if (f > std::numeric_limits<std::uint64_t>::max() - i) break;
      for (const auto& need : timeline.sample_keys(f + i)) {
        const Key key{need.source, need.frame};
        if (needed.contains(key)) continue;
        // A frame ahead that goes to the encoder as decoded needs no texture.
        if (i > 0 && wanted_decoded(key)) continue;
        // find() and lowest_of() leave the cache's recency order alone: a frame only looked at
        // ahead has not been used.
        const auto* entry = cache.find(key);
        std::uint64_t size;
        if (entry != nullptr) {
          size = entry->frame.byte_size();
        } else {
          auto [it, fresh] = estimates.try_emplace(key.source, 0);
          if (fresh) {
            const auto* first = cache.lowest_of(key.source);
            it->second = first != nullptr ? first->frame.byte_size() : default_size;
          }
          size = it->second;
        }
        total = sat_add(total, size);
        // The budget bounds the look-ahead only: the frame being drawn gets every picture it
        // needs, or a layer beyond the eighth would be drawn without its source.
        if (i > 0 && total > budget && needed.size() >= kMinNeeds) {
          full = true;
          break;
        }
        needed.insert(key);
        if (entry == nullptr) to_fetch.push_back(key);
      }
    }
    cache.set_pinned(std::move(needed));

    for (const Key& need : to_fetch) {
      PLOVIK_RETURN_IF_ERROR(fetch_source_frame(need.source, need.frame));
    }
  }
  timing::add_since(timing::ENSURE_NS, t0);

  const auto t1 = Clock::now();
  auto report =
      engine.render_at(f, present == Present::kTarget ? target.view : nullptr, width, height);
  if (!report) return common::fail(fmt::format("render_at({}): {}", f, report.error().to_string()));
  timing::add_since(timing::COMPOSITE_NS, t1);

  if (const auto* layers = std::get_if<dwelmor_engine::FrameReport::Layers>(&report->value)) {
    for (const auto& layer : layers->reports) {
      if (std::holds_alternative<dwelmor_engine::LayerReport::Held>(layer.value)) {
        logger()->warn("frame {}: layer held previous frame", f);
        sourceless_frames.insert(f);
      } else if (const auto* missing =
                     std::get_if<dwelmor_engine::LayerReport::Missing>(&layer.value)) {
        logger()->warn("frame {}: layer clip {} missing source frame {}", f, missing->source,
                       missing->frame);
        sourceless_frames.insert(f);
      }
    }
  }
  return {};
}

common::Status Job::composite_and_submit(std::uint64_t f, bool present) {
  const bool from_canvas = packs_from_canvas();
  PLOVIK_RETURN_IF_ERROR(
      composite_frame(f, from_canvas && !present ? Present::kCanvasOnly : Present::kTarget));
  // An export moves on: beyond what the next frames need (pinned) and what was drawn last (a
  // still title, say), the cache's pictures are behind it. Kept to a fraction of the budget,
  // their textures go round the pool instead of piling up.
  engine.cache.trim_to(kExportCacheBytes);
  const auto t = Clock::now();
  const dwelmor_engine::compositor::Canvas canvas =
      from_canvas ? engine.compositor().canvas() : dwelmor_engine::compositor::Canvas{};
  target.submit_readback(*gpu.device, *gpu.queue, gpu.nv12 ? &*gpu.nv12 : nullptr, f, sends_nv12(),
                         from_canvas ? &canvas : nullptr);
  timing::add_since(timing::READBACK_NS, t);
  return {};
}

common::Status Job::fetch_source_frame(std::uint64_t key, std::uint64_t s) {
  // Clips of one file showing the same frame at once (picture in picture of itself) share one
  // decoded picture: a copy of another's takes no decoder and no conversion. Failing that, a
  // decoder of another such clip that reaches the frame without seeking decodes it.
  std::optional<std::uint64_t> via;
  for (const std::uint64_t other : same_file_keys(key)) {
    if (const auto* entry = engine.cache.find(Key{other, s})) return share_frame(key, entry->frame);
    const auto live = prefetchers.find(other);
    if (!via && live != prefetchers.end() && live->second.first.can_serve(s)) via = other;
  }
  const auto own = prefetchers.find(key);
  if (via && (own == prefetchers.end() || !own->second.first.can_serve(s))) {
    PLOVIK_RETURN_IF_ERROR(fetch_source_frame(*via, s));
    if (const auto* entry = engine.cache.find(Key{*via, s})) return share_frame(key, entry->frame);
  }
  PLOVIK_RETURN_IF_ERROR(decode_up_to(key, s));
  // The compositor needs this frame as a texture even though it came as decoded.
  if (auto raw = take_raw(key, s)) return put_decoded(key, s, **raw);
  return {};
}

common::Status Job::share_frame(std::uint64_t key, const dwelmor_engine::media::DecodedFrame& frame) {
  if (auto pushed = engine.push_frame(key, frame); !pushed) {
    return common::fail(fmt::format("clip {}: push_frame: {}", key, pushed.error().to_string()));
  }
  return {};
}

bool Job::decoded_with_an_earlier(std::span<const dwelmor_engine::timeline::SourceFrame> needs,
                                  std::size_t n) {
  const auto& same_file = same_file_keys(needs[n].source);
  return std::any_of(needs.begin(), needs.begin() + static_cast<std::ptrdiff_t>(n),
                     [&](const auto& earlier) {
                       return earlier.frame == needs[n].frame &&
                              std::find(same_file.begin(), same_file.end(), earlier.source) !=
                                  same_file.end();
                     });
}

const std::vector<std::uint64_t>& Job::same_file_keys(std::uint64_t key) {
  if (!keys_by_file && engine.timeline) {
    const auto& timeline = *engine.timeline;
    std::map<std::string, std::vector<std::uint64_t>> by_url;
    for (std::uint64_t k = 0; k < timeline.video_clip_count; ++k) {
      if (auto url = source_url(timeline, k); url && !url->empty()) by_url[*url].push_back(k);
    }
    for (std::uint64_t n = 0; n < timeline.mattes.size(); ++n) {
      const std::uint64_t k = kMatteSourceBase + n;
      if (auto url = source_url(timeline, k); url && !url->empty()) by_url[*url].push_back(k);
    }
    keys_by_file.emplace();
    for (auto& [url, keys] : by_url) {
      for (const std::uint64_t k : keys) {
        auto& others = (*keys_by_file)[k];
        std::copy_if(keys.begin(), keys.end(), std::back_inserter(others),
                     [&](std::uint64_t o) { return o != k; });
      }
    }
  }
  static const std::vector<std::uint64_t> kNone;
  if (!keys_by_file) return kNone;
  const auto it = keys_by_file->find(key);
  return it == keys_by_file->end() ? kNone : it->second;
}

common::Status Job::decode_up_to(std::uint64_t key, std::uint64_t s) {
  const auto& timeline = *engine.timeline;
  const auto url = source_url(timeline, key);
  if (!url) return {};
  auto fail = [&](const std::string& cause) {
    return common::fail(fmt::format("clip {} ({}): {}", key, *url, cause));
  };
  if (auto held = raw_pictures.find(key); held != raw_pictures.end() && held->second.contains(s)) {
    return {};
  }

  PLOVIK_ASSIGN_OR_RETURN(prefetch::Prefetch * handle, live_handle(key, s, *url));
  if (auto opened = handle->handshake(); !opened) return fail(opened.error());
  if (auto positioned = handle->position(s); !positioned) return fail(positioned.error());
  auto reached = handle->wait_for(
      s,
      [&](dwelmor_engine::media::DecodedFrame frame) -> common::Status {
        if (auto pushed = engine.push_frame(key, std::move(frame)); !pushed) {
          return common::fail("push_frame: " + pushed.error().to_string());
        }
        return {};
      },
      [&](std::uint64_t number, av::FramePtr picture) {
        auto& held = raw_pictures[key];
        held.insert_or_assign(number, std::move(picture));
        // Pictures are taken in order; a few stragglers behind the newest are let go.
        while (held.size() > kMaxRawPictures) held.erase(held.begin());
      });
  if (!reached) return fail(reached.error());
  // The frame stays missing; the engine draws what it can and the frame is marked sourceless.
  if (*reached == prefetch::Prefetch::Reached::kEnd)
    logger()->warn("clip {}: EOF before frame {}", key, s);
  return {};
}

common::Result<prefetch::Prefetch*> Job::live_handle(std::uint64_t key, std::uint64_t s,
                                                     const std::string& url) {
  auto it = prefetchers.find(key);
  if (it == prefetchers.end()) {
    if (prefetchers.size() >= kMaxPrefetchers) {
      auto oldest = std::min_element(
          prefetchers.begin(), prefetchers.end(),
          [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
      prefetchers.erase(oldest);
    }
    auto path = resolver.resolve_with(
        url, [](std::uint64_t, std::optional<std::uint64_t>) { return true; });
    if (!path) return common::fail(fmt::format("clip {} ({}): {}", key, url, path.error()));
    auto opened = open_prefetch(*path, key);
    if (!opened) return common::fail(fmt::format("clip {} ({}): {}", key, url, opened.error()));
    it = prefetchers.emplace(key, std::pair{std::move(*opened), std::uint64_t{0}}).first;
  }
  it->second.second = ++prefetch_clock;
  prefetch::Prefetch* handle = &it->second.first;
  // A handle the pump opened ahead of need takes over when the live one would have to seek.
  if (!handle->can_serve(s)) {
    if (auto warm = warm_prefetchers.find(key);
        warm != warm_prefetchers.end() && warm->second.can_serve(s)) {
      it->second.first = std::move(warm->second);
      warm_prefetchers.erase(warm);
    }
  }
  return handle;
}

std::vector<std::optional<Key>> Job::prepare(std::span<const std::uint64_t> frames) {
  std::vector<std::optional<Key>> decoded(frames.size());
  std::vector<Key> needs;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    decoded[i] = decoded_need(frames[i]);
    if (decoded[i]) needs.push_back(*decoded[i]);
  }
  want_decoded(frames, needs);
  if (frames.empty() || !engine.timeline) return decoded;
  // The first frame's decoders start now; failures are met again, and reported, when it is drawn.
  const auto first = engine.timeline->sample_keys(frames.front());
  for (std::size_t n = 0; n < first.size(); ++n) {
    const std::uint64_t key = first[n].source, s = first[n].frame;
    if (decoded_with_an_earlier(first, n)) continue;
    const auto url = source_url(*engine.timeline, key);
    if (!url || url->empty()) continue;
    if (auto handle = live_handle(key, s, *url)) (void)(*handle)->position(s);
  }
  return decoded;
}

std::optional<av::FramePtr> Job::take_raw(std::uint64_t key, std::uint64_t s) {
  auto held = raw_pictures.find(key);
  if (held == raw_pictures.end()) return std::nullopt;
  auto it = held->second.find(s);
  if (it == held->second.end()) return std::nullopt;
  av::FramePtr picture = std::move(it->second);
  // Frames before it will not be asked for again in order.
  held->second.erase(held->second.begin(), std::next(it));
  return picture;
}

common::Status Job::put_decoded(std::uint64_t key, std::uint64_t s, const AVFrame& picture) {
  if (!converter) converter.emplace();
  auto converted =
      converter->convert(picture, s, media_ffmpeg::Upload{gpu.device, gpu.queue, gpu.yuv, gpu.frames, gpu.yuv_maths_here});
  if (!converted) {
    // As on a decode-convert thread: the frame stays missing and is drawn without its source.
    logger()->error("frame {}: {}", s, converted.error());
    return {};
  }
  if (auto pushed = engine.push_frame(key, std::move(*converted)); !pushed) {
    return common::fail(fmt::format("clip {}: push_frame: {}", key, pushed.error().to_string()));
  }
  return {};
}

bool Job::wanted_decoded(const Key& need) const {
  const auto it = raw_wanted.find(need.source);
  return it != raw_wanted.end() && it->second->wants(need.frame);
}

std::optional<Key> Job::decoded_need(std::uint64_t frame) const {
  if (!send_decoded || reference_passes || !sends_nv12() || !engine.timeline) return std::nullopt;
  return direct::source_of(*engine.timeline, frame);
}

void Job::want_decoded(std::span<const std::uint64_t> frames, std::span<const Key> decoded) {
  auto wanted_of = [&](std::uint64_t source) -> prefetch::RawWanted& {
    auto& wanted = raw_wanted[source];
    if (!wanted) wanted = std::make_shared<prefetch::RawWanted>();
    return *wanted;
  };
  if (engine.timeline) {
    std::map<std::uint64_t, std::uint64_t> last;
    for (const std::uint64_t f : frames) {
      for (const auto& need : engine.timeline->sample_keys(f)) {
        auto [it, fresh] = last.try_emplace(need.source, need.frame);
        if (!fresh) it->second = std::max(it->second, need.frame);
      }
    }
    for (const auto& [source, frame] : last) wanted_of(source).needs_up_to(frame);
  }
  // Runs of consecutive source frames of one source become one range each.
  std::map<std::uint64_t, std::vector<std::uint64_t>> by_source;
  for (const Key& need : decoded) by_source[need.source].push_back(need.frame);
  for (auto& [source, numbers] : by_source) {
    std::sort(numbers.begin(), numbers.end());
    auto& wanted = wanted_of(source);
    std::size_t i = 0;
    while (i < numbers.size()) {
      std::size_t j = i;
      while (j + 1 < numbers.size() && numbers[j + 1] <= numbers[j] + 1) ++j;
      wanted.want(numbers[i], numbers[j], width, height);
      i = j + 1;
    }
  }
}

common::Result<av::FramePtr> Job::take_decoded(std::uint64_t key, std::uint64_t s) {
  std::optional<av::FramePtr> raw = take_raw(key, s);
  if (!raw) {
    if (engine.cache.find(Key{key, s}) != nullptr) return av::FramePtr{};
    PLOVIK_RETURN_IF_ERROR(decode_up_to(key, s));
    raw = take_raw(key, s);
    if (!raw) return av::FramePtr{};
  }
  if (direct::fits(**raw, width, height)) return std::move(*raw);
  // Left unconverted only because it lay past what the export was thought to need.
  PLOVIK_RETURN_IF_ERROR(put_decoded(key, s, **raw));
  return av::FramePtr{};
}

common::Result<prefetch::Prefetch> Job::open_prefetch(const std::filesystem::path& local,
                                                      std::uint64_t key) {
  // Every handle gets its source's list, which an export may fill after the handle is open.
  auto& raw = raw_wanted[key];
  if (!raw) raw = std::make_shared<prefetch::RawWanted>();
  return prefetch::Prefetch::open(
      common::valid_utf8(local.native()) ? local.native() : std::string(),
      media_ffmpeg::Upload{gpu.device, gpu.queue, gpu.yuv, gpu.frames, gpu.yuv_maths_here}, raw);
}

}  // namespace framekiln
