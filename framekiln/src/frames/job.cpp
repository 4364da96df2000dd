// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The render job: construction on a GPU, the frame count, and the fetch of every source before a
// claimed export renders.
#include "framekiln/frames/job.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "framekiln/frames/app.hpp"
#include "framekiln/frames/cancel.hpp"
#include "framekiln/frames/fonts.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"
#include "framekiln/frames/no_gpu.hpp"
#include "framekiln/frames/timing.hpp"

namespace framekiln {
namespace {

// Built on first call and kept for the process; later calls return the same logger.
const auto& logger() {
  static const auto log = common::log::get("framekiln");
  return log;
}

}  // namespace

// True only when the variable is exactly "1"; unset, empty, "true" or "01" all give false.
bool reference_passes_wanted() {
  const char* v = std::getenv("PLOVIK_REFERENCE_PASSES");
  return v != nullptr && std::string_view(v) == "1";
}

// For each track named in video_order and audio_order, takes the end of its last listed clip and
// keeps the greatest. A timeline with no clips counts 0 frames. Example: a video track ending at
// 120 and an audio track ending at 150 give 150.
std::uint64_t frame_count_of(const dwelmor_engine::timeline::Timeline& timeline) {
  std::uint64_t count = 0;
  auto last_of = [&](std::size_t position) {
    const auto& clips = timeline.tracks[position].clips;
    if (!clips.empty()) count = std::max(count, dwelmor_engine::timeline::clip_end(clips.back()));
  };
  for (const std::size_t p : timeline.video_order) last_of(p);
  for (const std::size_t p : timeline.audio_order) last_of(p);
  return count;
}

namespace {

// Builds an engine around the given compositor and loads the document into it. A load error comes
// back as a failure prefixed "load_timeline: ", and the compositor goes down with the engine.
common::Result<dwelmor_engine::Engine> loaded_engine(
    std::unique_ptr<dwelmor_engine::compositor::Compositor> compositor,
    std::string_view timeline_json) {
  dwelmor_engine::Engine engine(std::move(compositor));
  if (auto loaded = engine.load_timeline_json(timeline_json); !loaded) {
    return common::fail("load_timeline: " + loaded.error().to_string());
  }
  return engine;
}

// The job around an engine with its timeline loaded; its GPU and target are the caller's.
common::Result<Job> job_of(const std::filesystem::path& root, std::string_view timeline_json,
                           dwelmor_engine::Engine engine) {
  // A resolver failure ends the job here, before the media warning list is cleared.
  PLOVIK_ASSIGN_OR_RETURN(resolve::Resolver resolver,
                          resolve::Resolver::create(root, app_base_url()));
  const auto& timeline = *engine.timeline;
  const std::uint32_t width = timeline.width;
  const std::uint32_t height = timeline.height;
  const double fps = timeline.fps;
  const std::uint64_t frames = frame_count_of(timeline);
  // Read once per job. send_decoded is set to its inverse, so a job with reference passes does not
  // start out sending decoded frames.
  const bool reference = reference_passes_wanted();
  // One job is one export (or still): its sources warn afresh.
  media_ffmpeg::forget_warnings();
  // Target, GPU and both prefetcher maps start empty: new_on fills target and gpu afterwards,
  // while new_without_gpu leaves them for bring_up_gpu.
  return Job{
      .engine = std::move(engine),
      .resolver = std::move(resolver),
      .target = {},
      .timeline_json = std::string(timeline_json),
      .gpu = {},
      .prefetchers = {},
      .warm_prefetchers = {},
      .fps = fps,
      .frame_count = frames,
      .prefetch_clock = 0,
      .sourceless_frames = {},
      .width = width,
      .height = height,
      .nv12 = false,
      .reference_passes = reference,
      .send_decoded = !reference,
  };
}

}  // namespace

common::Result<Job> Job::new_on(const std::filesystem::path& root, std::string_view timeline_json,
                                std::optional<gpu::Ready> prepared) {
  // Only the first job whose document names a font waits; later ones find no loader to join.
  wait_for_fonts(FONTS, timeline_json);

  // A prepared GPU is taken as handed in and the optional emptied; otherwise a device and
  // compositor are made here. The target is sized from the loaded timeline, so the engine must
  // load before make_target.
  gpu::Ready ready;
  if (prepared) {
    ready = std::move(*prepared);
    prepared.reset();
  } else {
    PLOVIK_ASSIGN_OR_RETURN(ready, gpu::Gpu::new_with_compositor());
  }
  PLOVIK_ASSIGN_OR_RETURN(dwelmor_engine::Engine engine,
                          loaded_engine(std::move(ready.compositor), timeline_json));
  const auto& timeline = *engine.timeline;
  PLOVIK_ASSIGN_OR_RETURN(gpu::RenderTarget target,
                          ready.gpu.make_target(timeline.width, timeline.height));
  PLOVIK_ASSIGN_OR_RETURN(Job job, job_of(root, timeline_json, std::move(engine)));
  job.target = std::move(target);
  job.gpu = std::move(ready.gpu);
  return job;
}

// Loads the timeline on a NoGpuCompositor so that planning and fetching can run before a device
// exists; bring_up_gpu later swaps in an engine on a real GPU.
common::Result<Job> Job::new_without_gpu(const std::filesystem::path& root,
                                         std::string_view timeline_json) {
  wait_for_fonts(FONTS, timeline_json);
  PLOVIK_ASSIGN_OR_RETURN(dwelmor_engine::Engine engine,
                          loaded_engine(std::make_unique<gpu::NoGpuCompositor>(), timeline_json));
  return job_of(root, timeline_json, std::move(engine));
}

namespace {

// The device, a drawing engine with the timeline loaded and a target of width x height.
common::Result<GpuParts> made_gpu(std::string_view timeline_json, std::uint32_t width,
                                  std::uint32_t height) {
  // The time of the whole bring-up, device through target, is reported as the "gpu" stage.
  const auto start = std::chrono::steady_clock::now();
  PLOVIK_ASSIGN_OR_RETURN(gpu::Ready ready, gpu::Gpu::new_with_compositor());
  PLOVIK_ASSIGN_OR_RETURN(dwelmor_engine::Engine drawing,
                          loaded_engine(std::move(ready.compositor), timeline_json));
  PLOVIK_ASSIGN_OR_RETURN(gpu::RenderTarget target, ready.gpu.make_target(width, height));
  timing::stage("gpu", start);
  return GpuParts{
      .engine = std::move(drawing), .target = std::move(target), .gpu = std::move(ready.gpu)};
}

}  // namespace

// Runs made_gpu on a named thread that writes into a heap GpuBringUp. Its address stays fixed
// while the unique_ptr moves into gpu_coming. Does nothing if a GPU exists or one is already
// coming. If the thread cannot start, only a warning is logged, and bring_up_gpu later builds the
// GPU itself.
void Job::start_gpu_bring_up() {
  if (has_gpu() || gpu_coming) return;
  auto coming = std::make_unique<GpuBringUp>();
  GpuBringUp* into = coming.get();
  auto thread = common::try_spawn_named(
      "gpu-start",
      [into, json = timeline_json, w = width, h = height] { into->made = made_gpu(json, w, h); });
  if (!thread) {
    logger()->warn("could not start the GPU beside the plan: {}", thread.error());
    return;
  }
  coming->thread = std::move(*thread);
  gpu_coming = std::move(coming);
  logger()->debug("GPU bring-up started beside the plan");
}

// Joins a started bring-up, timing the wait as "gpu wait", or with none builds one inline. A
// bring-up failure is returned and the job keeps its current engine.
common::Status Job::bring_up_gpu() {
  if (has_gpu()) return {};
  std::optional<common::Result<GpuParts>> made;
  if (gpu_coming) {
    const auto wait_start = std::chrono::steady_clock::now();
    gpu_coming->thread.join();
    made = std::move(gpu_coming->made);
    gpu_coming.reset();
    timing::stage("gpu wait", wait_start);
  }
  if (!made) made = made_gpu(timeline_json, width, height);
  PLOVIK_ASSIGN_OR_RETURN(GpuParts parts, std::move(*made));
  // The thread used the width and height of the moment it was started; if the job's size differs
  // now, a new target is made.
  if (parts.target.width != width || parts.target.height != height) {
    PLOVIK_ASSIGN_OR_RETURN(parts.target, parts.gpu.make_target(width, height));
  }
  // LUTs gathered by the GPU-less compositor are moved into the new engine's compositor before the
  // old engine is replaced, or they would go with it.
  if (auto* kept = dynamic_cast<gpu::NoGpuCompositor*>(&engine.compositor())) {
    for (auto& [url, cube] : kept->take_luts()) {
      parts.engine.compositor().insert_lut(url, std::move(cube));
    }
  }
  // The job's engine, target and gpu are replaced only after every step that can fail has passed.
  engine = std::move(parts.engine);
  target = std::move(parts.target);
  gpu = std::move(parts.gpu);
  logger()->debug("GPU brought up for the render");
  return {};
}

// Fetches each source the resolver still needs before rendering, reporting progress as a
// percentage across all of them. Returns at once when no timeline is loaded or nothing remains to
// fetch.
common::Status Job::prefetch_sources(const std::function<bool(double)>& progress) {
  if (!engine.timeline) return {};
  const auto& timeline = *engine.timeline;

  // (URL, is sound) in the order the render meets them; a URL used as video and as sound is
  // fetched once for each, since the sound side may prefer another recording of it.
  std::vector<std::pair<std::string, bool>> wanted;
  std::set<std::pair<std::string, bool>> seen;
  auto offer = [&](const std::string& url, bool audio) {
    // Empty URLs and "seq:" references are skipped; the set drops repeats of the same URL and
    // side.
    if (url.empty() || url.starts_with("seq:")) return;
    if (seen.emplace(url, audio).second) wanted.emplace_back(url, audio);
  };
  // flat counts video clips in video_order's track order and indexes mattes by that position.
  // Clips past the end of mattes, or with an empty slot, add no matte.
  std::uint64_t flat = 0;
  for (const std::size_t p : timeline.video_order) {
    for (const auto& clip : timeline.tracks[p].clips) {
      offer(clip.src_url, false);
      if (flat < timeline.mattes.size() && timeline.mattes[flat]) {
        offer(timeline.mattes[flat]->matte_url, false);
      }
      ++flat;
    }
  }
  for (const std::size_t p : timeline.audio_order) {
    for (const auto& clip : timeline.tracks[p].clips) offer(clip.src_url, true);
  }

  // For sound, the original recording the resolver names for the URL decides whether a fetch is
  // needed; otherwise the URL itself does.
  std::erase_if(wanted, [&](const auto& pair) {
    const auto& [url, audio] = pair;
    if (audio) {
      if (auto original = resolver.audio_original(url)) return !resolver.needs_fetch(*original);
    }
    return !resolver.needs_fetch(url);
  });
  if (wanted.empty()) return {};
  logger()->info("fetching {} source(s) before rendering", wanted.size());

  const double count = static_cast<double>(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto& [url, audio] = wanted[i];
    const resolve::ProgressFn on_bytes = [&](std::uint64_t done,
                                             std::optional<std::uint64_t> total) {
      // This source's fraction done, clamped to 1, or 0 when the total is unknown; a total of 0 is
      // read as 1. Example: source 2 of 4 (i = 1) half done gives (1 + 0.5) / 4 * 100 = 37.5.
      const double f = total ? std::min(static_cast<double>(done) /
                                            static_cast<double>(std::max<std::uint64_t>(*total, 1)),
                                        1.0)
                             : 0.0;
      return progress((static_cast<double>(i) + f) / count * 100.0);
    };
    auto fetched =
        audio ? resolver.resolve_audio_with(url, on_bytes) : resolver.resolve_with(url, on_bytes);
    if (fetched) continue;
    // Only a user cancel stops the loop. Other failures are logged and the loop goes on, since the
    // render resolves each source again.
    if (fetched.error() == kCanceledByUser) return std::unexpected(std::move(fetched).error());
    logger()->warn("fetching {} ahead of the render failed ({}) — the render will try again", url,
                   fetched.error());
  }
  return {};
}

}  // namespace framekiln
