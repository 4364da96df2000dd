// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A render job: everything the worker needs to turn one timeline document into output frames —
// the render engine with the timeline loaded, the GPU it draws on, the render target frames are
// drawn into and read back from, the media resolver, and one decode-ahead handle per video
// source. One job serves one export and lives on the thread that runs it.
//
//   PLOVIK_ASSIGN_OR_RETURN(framekiln::Job job, framekiln::Job::new_on(root, timeline_json,
//   spare.take())); job.load_luts(timeline_json);
//   PLOVIK_RETURN_IF_ERROR(job.prefetch_sources(on_fetch));  // claimed exports only
//   PLOVIK_RETURN_IF_ERROR(job.composite_frame(42));        // drawn into job.target
//   PLOVIK_RETURN_IF_ERROR(job.render_png(42, "frame.png")); // or "frame.rgba" for raw bytes
//
// Frames of a whole export go through framekiln::encode::pump_frames (framekiln/pump.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "dwelmor_engine/engine.hpp"
#include "framekiln/frames/gpu.hpp"
#include "framekiln/frames/prefetch.hpp"
#include "framekiln/frames/resolve.hpp"

namespace framekiln {

// Live decode-ahead handles are capped per job; the least recently used one goes first.
inline constexpr std::size_t kMaxPrefetchers = 16;

// Output frames of a timeline: the largest end of the last clip of any video or audio track
// (start + stored length, at least 1, else the derived length); 0 when no track has a clip.
// Earlier clips of a track are not looked at.
std::uint64_t frame_count_of(const dwelmor_engine::timeline::Timeline& timeline);

// The LUT URLs a timeline document names ("lut" effects' "lut_url", "grade" effects' nodes'
// "lut"."lut_url"), in document order, without repeats or empty ones. Read as plain JSON, apart
// from the engine's own reader; members of the wrong kind add nothing.
std::vector<std::string> timeline_lut_urls(const nlohmann::json& document);

// Owned by the export's thread; moved, never shared between threads.
struct Job {
  // Builds the job for a timeline document: waits for the font loader when the document names a
  // font, brings up the GPU unless a prepared one is given (a prepared GPU is spent even when the
  // job fails), loads the timeline, makes the render target and the resolver under `root`.
  // Errors: the bring-up's text, "load_timeline: {}", the target's and the resolver's texts.
  static common::Result<Job> new_on(const std::filesystem::path& root,
                                    std::string_view timeline_json,
                                    std::optional<gpu::Ready> prepared);

  // Draws output frame `frame` into `target`: makes sure the cached source frames it and the next
  // three frames need are pinned and decoded, then renders. Layers drawn from a held picture or
  // without their source add the frame to `sourceless_frames` (with a warning). Errors:
  // "clip {key} ({url}): {cause}" and "render_at({frame}): {engine error}".
  common::Status composite_frame(std::uint64_t frame);

  // Loads every LUT the timeline document names into the compositor, by URL. Never fails: a LUT
  // that cannot be fetched, read or parsed is skipped with a warning.
  void load_luts(std::string_view timeline_json);

  // Renders one frame into a file: raw RGBA when the file's extension is exactly "rgba", else a
  // PNG. Always RGBA, whatever `nv12` says. Errors: the composition's, "\"{path}\": {os error}",
  // "png: {}".
  common::Status render_png(std::uint64_t frame, const std::filesystem::path& path);

  // Fetches every source of the timeline that has no local copy yet, before rendering starts.
  // `progress` gets the percentage done and answers whether to go on. Only the text "export
  // canceled by user" fails it; other failures are logged and left for the render to retry.
  common::Status prefetch_sources(const std::function<bool(double)>& progress);

  // Whether read-back packs NV12: the `nv12` flag and the target's NV12 part together. The
  // encoder's input format must be chosen from this, never from the flag alone.
  bool sends_nv12() const { return nv12 && target.nv12.has_value(); }

  // One need of composite_frame: brings source frame `source_frame` of source `key` into the
  // frame cache through the source's decode-ahead handle (opened on first use).
  common::Status fetch_source_frame(std::uint64_t key, std::uint64_t source_frame);
  // A decode-ahead handle on a local file, converting on this job's GPU. A path that is not
  // UTF-8 reaches the decoder as "" (and fails to open there).
  common::Result<prefetch::Prefetch> open_prefetch(const std::filesystem::path& local) const;

  dwelmor_engine::Engine engine;
  resolve::Resolver resolver;
  gpu::RenderTarget target;
  std::string timeline_json;
  gpu::Gpu gpu;
  // Live decode-ahead handles by source key, each with its last use stamp.
  std::unordered_map<std::uint64_t, std::pair<prefetch::Prefetch, std::uint64_t>> prefetchers;
  // Handles the frame pump opened ahead of need; composition adopts them.
  std::unordered_map<std::uint64_t, prefetch::Prefetch> warm_prefetchers;
  double fps = 0.0;
  std::uint64_t frame_count = 0;
  std::uint64_t prefetch_clock = 0;
  // Output frames drawn with a layer that held a previous picture or missed its source frame.
  std::set<std::uint64_t> sourceless_frames;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool nv12 = false;
};

}  // namespace framekiln
