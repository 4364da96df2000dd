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
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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

// PLOVIK_REFERENCE_PASSES is exactly "1": frames take the reference road through the GPU, every
// pass as first built (present into the export target, NV12 packed from it in two passes, no
// picture sent to the encoder as decoded), against which the shorter roads are checked.
bool reference_passes_wanted();

// Output frames of a timeline: the largest end of the last clip of any video or audio track
// (start + stored length, at least 1, else the derived length); 0 when no track has a clip.
// Earlier clips of a track are not looked at.
std::uint64_t frame_count_of(const dwelmor_engine::timeline::Timeline& timeline);

// The LUT URLs a timeline document names ("lut" effects' "lut_url", "grade" effects' nodes'
// "lut"."lut_url"), in document order, without repeats or empty ones. Read as plain JSON, apart
// from the engine's own reader; members of the wrong kind add nothing.
std::vector<std::string> timeline_lut_urls(const nlohmann::json& document);

// What a GPU bring-up makes for a job: the device, the engine drawing on it with the job's
// timeline loaded, and the render target.
struct GpuParts {
  dwelmor_engine::Engine engine;
  gpu::RenderTarget target;
  gpu::Gpu gpu;
};

// A bring-up running on its own thread; the thread is joined before what it made goes.
struct GpuBringUp {
  std::optional<common::Result<GpuParts>> made;  // written by the thread, read after the join
  std::jthread thread;
};

// Owned by the export's thread; moved, never shared between threads.
struct Job {
  // Builds the job for a timeline document: waits for the font loader when the document names a
  // font, brings up the GPU unless a prepared one is given (a prepared GPU is spent even when the
  // job fails), loads the timeline, makes the render target and the resolver under `root`.
  // Errors: the bring-up's text, "load_timeline: {}", the target's and the resolver's texts.
  static common::Result<Job> new_on(const std::filesystem::path& root,
                                    std::string_view timeline_json,
                                    std::optional<gpu::Ready> prepared);
  // The same job without its GPU: the engine loads the timeline on a compositor that draws
  // nothing (gpu::NoGpuCompositor), and `gpu` and `target` stay empty until bring_up_gpu, so that
  // an export that renders no frame never makes a device. Errors: as new_on's, but no bring-up.
  static common::Result<Job> new_without_gpu(const std::filesystem::path& root,
                                             std::string_view timeline_json);

  // Brings up the GPU of a job made without one: the device, the engine's drawing compositor
  // (the timeline loaded again, the LUTs loaded so far handed over) and the render target at the
  // job's size; recorded as stage "gpu". Nothing when the GPU is up. Call before anything
  // renders, reads back or opens a decoder. Errors: the bring-up's, "load_timeline: {}", the
  // target's.
  common::Status bring_up_gpu();
  bool has_gpu() const { return gpu.device != nullptr; }
  // Starts the bring-up of bring_up_gpu on a thread of its own, at the job's size, for an export
  // that will surely draw: the device comes up while the export plans, and bring_up_gpu joins
  // it (its errors are then bring_up_gpu's). Nothing when the GPU is up or already coming, or
  // when no thread can start (bring_up_gpu then does the work itself). Not needed after all, the
  // thread is joined and what it made dropped with the job.
  void start_gpu_bring_up();

  // Where composite_frame leaves the picture: drawn into `target`, or only on the compositor's
  // canvas (engine.compositor().canvas()), from which the NV12 read-back packs it.
  enum class Present : std::uint8_t { kTarget, kCanvasOnly };

  // Draws output frame `frame` into `target`: makes sure the cached source frames it and the next
  // three frames need are pinned and decoded, then renders. Layers drawn from a held picture or
  // without their source add the frame to `sourceless_frames` (with a warning). Errors:
  // "clip {key} ({url}): {cause}" and "render_at({frame}): {engine error}".
  common::Status composite_frame(std::uint64_t frame, Present present = Present::kTarget);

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
  // Whether those NV12 frames are packed straight from the compositor's canvas (composite with
  // Present::kCanvasOnly, read back with the canvas), off the reference road.
  bool packs_from_canvas() const { return sends_nv12() && !reference_passes; }

  // Composites `frame` and submits its read-back into the ring in the form the encoder takes
  // (sends_nv12): packed from the canvas where the job does so, the target drawn as well only
  // when `present` (for a still of it), else from the target. The submission's time goes to
  // timing::READBACK_NS. Afterwards the frame cache keeps at most 256 MiB besides its pinned
  // pictures (the least recently used go). Errors: those of composite_frame.
  common::Status composite_and_submit(std::uint64_t frame, bool present);

  // One need of composite_frame: brings source frame `source_frame` of source `key` into the
  // frame cache through the source's decode-ahead handle (opened on first use). A picture that
  // came unconverted for an output frame sent as decoded is converted here.
  common::Status fetch_source_frame(std::uint64_t key, std::uint64_t source_frame);
  // A decode-ahead handle on a local file for source `key`, converting on this job's GPU (but
  // leaving the frames in raw_wanted[key] as decoded). A path that is not UTF-8 reaches the
  // decoder as "" (and fails to open there).
  common::Result<prefetch::Prefetch> open_prefetch(const std::filesystem::path& local,
                                                   std::uint64_t key);

  // The (source key, source frame) whose decoded picture output frame `frame` can go to the
  // encoder as (direct::source_of), when this job sends frames so: NV12 to the encoder,
  // send_decoded set, off the reference road. None otherwise.
  std::optional<dwelmor_engine::cache::Key> decoded_need(std::uint64_t frame) const;
  // Gets an export of `frames` going: the pictures of the frames that decoded_need finds are
  // wanted as decoded (want_decoded), and the decoders of the first frame open and seek to it
  // without waiting for them. Returns decoded_need of every frame. May be called again for the
  // same frames (the pump does, after the export driver).
  std::vector<std::optional<dwelmor_engine::cache::Key>> prepare(
      std::span<const std::uint64_t> frames);
  // Tells the decoders what an export of `frames` needs: the pictures of `decoded` (from
  // decoded_need) are left unconverted when they fit, and so are those past the last frame of
  // each source the frames show.
  void want_decoded(std::span<const std::uint64_t> frames,
                    std::span<const dwelmor_engine::cache::Key> decoded);
  // Source frame `source_frame` of `key` as decoded, taken out of raw_pictures (fetched through
  // the source's handle when not there yet), when it fits the encoder (direct::fits). Nothing
  // when it came converted, did not fit (it is then in the frame cache), or did not come at all.
  // Errors: those of fetch_source_frame.
  common::Result<av::FramePtr> take_decoded(std::uint64_t key, std::uint64_t source_frame);
  // Puts a picture taken so into the frame cache after all, converted (for a still of its
  // frame). A picture that cannot be converted is logged and left out, as on a decode thread.
  // Errors: "clip {key}: push_frame: {}".
  common::Status put_decoded(std::uint64_t key, std::uint64_t source_frame, const AVFrame& picture);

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
  // Frames take the reference road (reference_passes_wanted at creation).
  bool reference_passes = false;
  // Untouched frames go to an NV12 encoder as decoded (decoded_need); off on the reference road.
  bool send_decoded = true;
  // Source frames wanted as decoded, by source key; handed to the key's decoders.
  std::unordered_map<std::uint64_t, std::shared_ptr<prefetch::RawWanted>> raw_wanted;
  // Pictures that came unconverted, by source key and source frame, until taken.
  std::unordered_map<std::uint64_t, std::map<std::uint64_t, av::FramePtr>> raw_pictures;
  // A bring-up under way (start_gpu_bring_up) until bring_up_gpu takes what it made.
  std::unique_ptr<GpuBringUp> gpu_coming;
  // Converts an unconverted picture the compositor needs after all (made on first use).
  std::optional<media_ffmpeg::Converter> converter;
  // For each source key, the other keys decoded from the same file (made on first use).
  std::optional<std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>> keys_by_file;

  // The other source keys decoded from the same file as `key`.
  const std::vector<std::uint64_t>& same_file_keys(std::uint64_t key);
  // Whether need `n` of a frame's needs is the same frame of the same file as an earlier one
  // (whose decoder then serves both).
  bool decoded_with_an_earlier(std::span<const dwelmor_engine::timeline::SourceFrame> needs,
                               std::size_t n);

 private:
  // Fetches through the source's handle until frame `s` of `key` has come (converted into the
  // frame cache, or as decoded into raw_pictures), or the source ran out.
  common::Status decode_up_to(std::uint64_t key, std::uint64_t s);
  // Takes an unconverted picture out of raw_pictures (with those before it); none when absent.
  std::optional<av::FramePtr> take_raw(std::uint64_t key, std::uint64_t s);
  // The live decode-ahead handle of `key` (of the file at `url`), opened when there is none, or a
  // warm one that reaches source frame `s` when the live one would have to seek.
  common::Result<prefetch::Prefetch*> live_handle(std::uint64_t key, std::uint64_t s,
                                                 const std::string& url);
  // Whether a need is a frame wanted as decoded.
  bool wanted_decoded(const dwelmor_engine::cache::Key& need) const;
  // Puts another key's decoded frame into the frame cache under `key` as well.
  common::Status share_frame(std::uint64_t key, const dwelmor_engine::media::DecodedFrame& frame);
};

}  // namespace framekiln
