// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The export driver: one prepared render job becomes a finished MP4 or MOV file. It checks the
// options, starts the encoder warm-up and the sound thread, picks the path and returns success or
// one error text ("export canceled by user" when the progress callback said stop). The smart path
// copies the stretches that show a source untouched and renders only the rest; the plain path
// renders every frame, and also serves when the smart path cannot assemble its file.
//
//   PLOVIK_ASSIGN_OR_RETURN(framekiln::Job job, framekiln::Job::new_on(root, timeline, {}));
//   job.load_luts(timeline);
//   PLOVIK_RETURN_IF_ERROR(encode::export_video(job, "clip.mp4", args, progress));
//
// Progress stages (index: name, percent range on the plain path): 1 audio 0..8 when the sound is
// mixed on the calling thread, 2 render 8..88, 3 finalize (0 while the sound thread finishes, 88
// while the encoder finishes). The smart path renders up to 84 and stays at 88 while the encoder
// and the assembly finish (audio at 88 when it mixes the sound itself). Stages 0 fetch, 4 upload
// and 5 save belong to claimed exports.
// The export runs in a folder of its own made beside the output (".plovik-export-XXXXXX", mode
// 0700): the output grows there under its own name with its companion files beside it
// ("clip.mixdown.wav", "clip.poster.raw", ...), and only the finished output is renamed into
// place. Nothing of the user's beside the output is written, followed or removed, and the folder
// goes on every way out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "framekiln/encode/args.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/encode/ffmpeg_log.hpp"
#include "framekiln/encode/mixdown.hpp"
#include "framekiln/frames/av.hpp"
#include "framekiln/frames/job.hpp"

namespace framekiln::smart {
struct Plan;
}  // namespace framekiln::smart

namespace framekiln::encode {

// The start of the name of an export's work folder, made beside its output while it runs
// (owned: a killed export's is removed by a later sweep, common/owned_dir.hpp).
inline constexpr std::string_view kWorkFolderPrefix = ".plovik-export-";

// Stage indices of ProgressFn.
inline constexpr std::uint8_t kStageFetch = 0;
inline constexpr std::uint8_t kStageAudio = 1;
inline constexpr std::uint8_t kStageRender = 2;
inline constexpr std::uint8_t kStageFinalize = 3;
inline constexpr std::uint8_t kStageUpload = 4;
inline constexpr std::uint8_t kStageSave = 5;

// `progress` as a user sees it, never going down: a figure below one already reported (a new
// attempt after a failed encoder, the plain path after the smart one) is reported as the stage
// and figure reached, until the new attempt passes them. Every call reaches `progress`, whose
// answer it returns. Callable from several threads.
ProgressFn forward_only(ProgressFn progress);

// "fetch", "audio", "render", "finalize", "upload", "save"; "?" past the last.
std::string_view stage_name(std::uint8_t stage);

// The render percentage reached at the end of the plain path's frame loop.
inline constexpr double kPlainRenderTop = 88.0;
// ...and of the smart path's, which leaves room for the assembly after it.
inline constexpr double kSmartRenderTop = 84.0;

// The beginning of the smart path's errors after which the export is rendered whole instead.
inline constexpr std::string_view kSmartAssemblyFailed = "smart render could not assemble the file";

// The largest side of a frame the GPU renders (and so of an export).
inline constexpr std::uint32_t kMaxSide = 8192;

// The most frames one export renders: 24 hours at 240 fps, more than any real timeline has.
inline constexpr std::uint64_t kMaxExportFrames = std::uint64_t{24} * 3600 * 240;

// Frames [start, end) of the timeline, numbered from 0 at the timeline's rate.
struct ExportRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ExportRange&) const = default;
};

// --in-frame and --out-frame clamped to the total (0 and the total when absent).
ExportRange export_range(std::uint64_t total, std::optional<std::uint64_t> in_frame,
                         std::optional<std::uint64_t> out_frame);

// Bits per second of a bitrate text: trimmed, an optional last "G", "M" or "K" (either case)
// multiplying by 1e9, 1e6 or 1e3, the rest a decimal float ("12.5M" → 12 500 000). None for text
// that does not read so ("fast", "", "M").
std::optional<double> parse_bitrate(std::string_view text);

// Renders, encodes and writes the export of `job` to `output`. Changes the job (output size, NV12
// flag, render target). Its figures reach `progress` through forward_only(). Errors: "timeline is empty", the texts of Format::from_params,
// "the export size {w}x{h} is too large — ...", "empty export range ({start}..{end})",
// "the export is {n} frames long — at most ... can be exported", "the output folder {q} does not
// exist", "the output folder {q} cannot be written to ({why})" (all before any work), those of
// the path, and "could not put the finished export in place: {}".
//
// `early`, from start_early for the same output, options and document, brings the work folder and
// the sound thread it started; one that does not fit the export is dropped (its thread stopped,
// its folder removed) and the export starts its own.
class EarlyStart;
common::Status export_video(Job& job, const std::filesystem::path& output, const Args& args,
                            const ProgressFn& progress,
                            std::shared_ptr<EarlyStart> early = nullptr);

// Starts what the export of `timeline_json` to `output` needs no GPU for, before its job (and
// GPU) is built: the work folder and the sound thread, whose mix then runs while the GPU comes up.
// `resolver` finds the sound sources as the job's would. Nothing when the document or the options
// would fail the export, or when a sound source does not resolve: export_video then does all of
// it and says why.
std::shared_ptr<EarlyStart> start_early(const Args& args, std::string_view timeline_json,
                                        const std::filesystem::path& output,
                                        resolve::Resolver& resolver);

// Starts the encoder warm-up of the export that `args` asks of this timeline document before its
// job is built, so that the probes' ffmpeg start-ups overlap the GPU's bring-up; export_video's
// own warm-up then finds the answers made or being made. Does nothing when the options or the
// document would fail the export: export_video says why.
void warm_up_early(const Args& args, std::string_view timeline_json);

// The encoder of the plain path: sets the job's NV12 flag, chooses the encoder and builds its
// command (raw frames on standard input, the mixdown at `wav`, the sound codec, the output).
struct PlainEncoder {
  common::Command command;
  std::optional<ffmpeg_log::FrameSize> h264_size;  // for H.264 exports: their size
  EncodeTarget target;                             // what the encoder was chosen for
  VideoEncoder encoder;
};
common::Result<PlainEncoder> plain_encoder(Job& job, const Args& args, Format format,
                                           const std::filesystem::path& wav,
                                           const std::filesystem::path& output);

// The plain path: every frame of `range` rendered into one encoder that also reads the mixdown
// at `wav` and writes `output` itself, then the poster. With a `sound` handle the mixdown comes
// from the sound thread (mixed here again if that failed); without one it is mixed here. An
// encoder taken from an answer kept by an earlier run that fails on its own is replaced once by
// the one the probes choose then, and the frames are rendered again.
// On failure the output and the mixdown are removed; on every way out, an exception from the
// pump included, the encoder has been stopped and collected.
common::Status export_plain(Job& job, const std::filesystem::path& output, const Args& args,
                            const ProgressFn& progress, ExportRange range,
                            const std::filesystem::path& wav, Format format,
                            std::optional<Sound> sound);

// The smart path: renders only the plan's render pieces into an encoder writing fragmented MP4
// beside the output, and has the assembly thread write `output` from those and the plan's
// copies, with the sound the `sound` thread encodes and the poster as a cover (MP4). The sound
// is mixed here when its thread failed. An encoder taken from an answer kept by an earlier run
// that fails on its own hands the export to the plain path (export_plain, mixing the sound
// itself), whose encoder the probes choose then. Every file beside the output is removed. Errors:
// the encoder's and the pump's texts, "export canceled by user", "mux thread panicked", and "smart
// render could not assemble the file: {}" when the assembly failed (the driver then renders the
// whole export).
common::Status export_smart(Job& job, const std::filesystem::path& output, const Args& args,
                            const ProgressFn& progress, ExportRange range, Format format,
                            smart::Plan plan, Sound sound);

// The encoder's "-force_key_frames" times for rendered stretches starting at encoder frames
// `starts` (0 needs none): (n − 0.25) / fps with 6 decimals, joined by ","; empty when none.
std::string forced_keyframe_times(std::span<const std::uint64_t> starts, double fps);

// The frame rate as a fraction: the shortest decimal text read by FFmpeg's rate parser, else
// (rate × 1000 rounded, 1000).
AVRational frame_rate_fraction(double fps);

}  // namespace framekiln::encode
