// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Encoding with `ffmpeg` children: the output format, the encoder command lines, the choice of
// the `ffmpeg` program and of a working encoder (proven by encoding one black frame, hardware
// first, cached for the life of the process), the AAC sound file and the poster frame, and the
// waits on those children.
//
//   PLOVIK_ASSIGN_OR_RETURN(auto format, encode::Format::from_params(codec, container));
//   auto target = encode::encode_target(width, height, fps, options, format.codec);
//   PLOVIK_ASSIGN_OR_RETURN(auto encoder, encode::video_encoder(target));
//   common::Command cmd = encode::encoder_command(spec, encoder, options);
//   cmd.args({"-c:a", "aac", "-b:a", "192k", out});
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"
#include "framekiln/encode/ffmpeg_log.hpp"
#include "framekiln/frames/cancel.hpp"

namespace framekiln::encode {

using framekiln::kCanceledByUser;

// Progress of an export: (stage index, percent) → whether to go on.
using ProgressFn = std::function<bool(std::uint8_t stage, double percent)>;

enum class Codec : std::uint8_t { H264 = 0, Hevc = 1, ProRes = 2 };

// The validated codec and container of an export.
struct Format {
  bool mov = false;  // else MP4
  Codec codec = Codec::H264;

  // Codec "h264" (default), "hevc"/"h265", "prores" (exact case); container "mp4" or "mov",
  // by default MOV for ProRes and MP4 otherwise. Errors: "unknown codec {}",
  // "ProRes exports are MOV-only", "unknown container {}".
  static common::Result<Format> from_params(std::optional<std::string_view> codec,
                                            std::optional<std::string_view> container);
  bool operator==(const Format&) const = default;
};

// The export options the encoder reads; each is optional.
struct EncodeOptions {
  std::optional<std::string> bitrate;         // --bitrate, "8M" when absent
  std::optional<std::string> prores_profile;  // --prores-profile, "2" when absent
  std::optional<double> fps;                  // --fps
  std::optional<std::uint32_t> width;         // --width
  std::optional<std::uint32_t> height;        // --height
};

// What to encode; (width, height, codec, bitrate) is also the key of the encoder cache.
struct EncodeTarget {
  std::string bitrate;
  std::string prores_profile;
  double frame_rate = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Codec codec = Codec::H264;
};

// The target of an export from the job's size and rate and the options.
EncodeTarget encode_target(std::uint32_t job_width, std::uint32_t job_height, double job_frame_rate,
                           const EncodeOptions& options, Codec codec);

// --prores-profile, else "2".
std::string prores_profile_of(const EncodeOptions& options);

// One encode of raw frames from standard input.
struct EncoderSpec {
  std::string bitrate;
  std::optional<std::filesystem::path> audio_input;  // a second input (the sound mixdown)
  double input_frame_rate = 0;
  double output_frame_rate = 0;  // also sets the keyframe interval
  std::uint32_t input_width = 0, input_height = 0;
  std::uint32_t output_width = 0, output_height = 0;
  bool nv12 = false;  // raw frames are NV12, else RGBA
};

// A chosen video encoder of the `ffmpeg` program.
class VideoEncoder {
 public:
  enum class Kind : std::uint8_t { Nvenc, VideoToolbox, X26x, ProRes };

  static VideoEncoder nvenc(std::string name) { return {Kind::Nvenc, std::move(name), false}; }
  static VideoEncoder videotoolbox(std::string name, bool software) {
    return {Kind::VideoToolbox, std::move(name), software};
  }
  static VideoEncoder x26x(std::string name) { return {Kind::X26x, std::move(name), false}; }
  static VideoEncoder prores() { return {Kind::ProRes, "prores_ks", false}; }

  Kind kind() const { return kind_; }
  bool software() const { return software_; }
  // The encoder's name in `ffmpeg` ("h264_nvenc", "libx264", "prores_ks", ...).
  const std::string& name() const { return name_; }
  // The name, with " (software)" for a VideoToolbox encoder held to software.
  std::string label() const;
  bool operator==(const VideoEncoder&) const = default;

 private:
  VideoEncoder(Kind kind, std::string name, bool software)
      : kind_(kind), name_(std::move(name)), software_(software) {}
  Kind kind_;
  std::string name_;
  bool software_;
};

// 2 × the frame rate rounded half away from zero, at least 1.
std::uint32_t keyframe_interval(double frame_rate);

// The NVENC buffer size: twice the leading whole number of the bitrate, its suffix kept
// ("8M" → "16M", "12.5M" → "24.5M"); text that starts with no number is kept as it is.
std::string bufsize_text(std::string_view bitrate);

// The shortest decimal text that reads back as the same double ("30", "29.97").
std::string rate_text(double rate);

// The encoder invocation for raw frames on standard input, without the sound codec and the
// output arguments. The streams of the returned command are not set.
common::Command encoder_command(const EncoderSpec& spec, const VideoEncoder& encoder,
                                const EncodeOptions& options);

// Appends the arguments of one encoder.
void codec_args(common::Command& cmd, const VideoEncoder& encoder, std::string_view bitrate,
                std::uint32_t keyframe_interval, std::string_view prores_profile);

// The command of an `ffmpeg` child: `program` (ffmpeg_bin() when not named) with the worker's
// secrets (PLOVIK_WORKER_TOKEN, SUPABASE_SERVICE_ROLE_KEY) removed from its environment, leading
// a process group of its own (its family ends in one signal). Every ffmpeg child is started from
// one of these.
common::Command ffmpeg_command();
common::Command ffmpeg_command(std::string program);

// What the bounded checks of ffmpeg (`-version`, the aac_at check) ask while they wait: whether
// the process was asked to stop. A check stopped so ends its child at once and counts as not
// working, and its answer is not kept. Set once at start-up (the job service's stop); none: the
// checks end only by themselves or at their limit.
void set_stop_pending(bool (*pending)());

// The `ffmpeg` program: FFMPEG_BIN, else the first of the standard places that runs; decided on
// first use for the life of the process.
const std::string& ffmpeg_bin();

// "aac_at" when it works, else "aac" (PLOVIK_AAC "ffmpeg" forces "aac"); decided on first use.
const std::string& aac_encoder();

// The first candidate encoder for the target that encodes a black frame; cached per (width,
// height, codec, bitrate). Concurrent callers wait for one another. The error, when none works,
// is a plain sentence with details naming every candidate's reason. A side above 8192 is refused
// before anything is probed ("The export size {}x{} is too large — ...").
common::Result<VideoEncoder> video_encoder(const EncodeTarget& target);

// After `failed`, the encoder video_encoder() chose for `target`, ended on its own with a failure
// (`failure` says how): when that choice was an answer kept by an earlier run, which a change
// of the machine may have undone (a GPU's driver gone), `failed` is probed again; when it fails
// that probe too, its answer for this key is forgotten (here and in the user's cache folder; the
// AAC answer and the other keys' answers stay) and the probes choose again. The new choice when
// it differs from `failed`, for the caller to start instead, once; nothing otherwise, and the
// failure stands: a choice the probes of this process made, the same one again, an encoder that
// still passes its probe, a failure that names a cause outside the encoder
// (ffmpeg_log::outside_the_encoder: a full disk, a missing folder), or a stop. `go_on`, when
// given, is asked before each step; `false` (the export is asked to stop) changes nothing.
std::optional<VideoEncoder> choose_again_after_failure(const EncodeTarget& target,
                                                       const VideoEncoder& failed,
                                                       std::string_view failure,
                                                       const std::function<bool()>& go_on = {});

// The warm-up thread body: prepares the encoder choice and the AAC choice for later calls.
void warm_up(const EncodeTarget& target);

// Whether an ffmpeg child was ended from outside rather than by a fault of its own: by the SIGKILL
// of a stop of ours, by a SIGTERM, SIGINT, SIGHUP or SIGQUIT (a user's stop or quit reaches the
// whole process group), or with ffmpeg's exit code 255 after it caught one of those.
bool stopped_from_outside(const common::ExitStatus& end);

// Whether the child ended on its own with a failure: an exit status other than 0 that is not
// stopped_from_outside(). False while it runs.
bool failed_on_its_own(common::Child& child);

// The failure text of an `ffmpeg` child that could not be started.
std::string spawn_failure(std::string_view start_error);

// For a wait on a child that only finishes a file (wait_polling's keep_going): at most every
// 250 ms it calls `progress` (when given) with (stage, percent), as a tick at the first call and
// whenever the child's CPU time or I/O moved since the last look, else as a question
// (common::progress); its answer is whether to go on.
std::function<bool()> watch_child_work(pid_t child, const ProgressFn& progress, std::uint8_t stage,
                                       double percent);

// Closes the child's standard input (a child still reading it would never end), then waits for
// it, calling (3, 88) at most every 250 ms: a tick at first and whenever the child's CPU time or
// I/O moved since the last call, else a question (common::progress); a `false` answer kills and
// collects it and fails with "export canceled by user".
common::Result<common::ExitStatus> wait_child(common::Child& child, const ProgressFn& progress);

// For the frame pump's "the encoder stopped taking frames..." errors: gives the encoder up to 2 s
// to exit (then kills it) and explains its failure with the pump's text as context. Other errors
// come back unchanged.
std::string explain_pump_error(std::string error, common::Child& child,
                               ffmpeg_log::StderrTail& tail,
                               std::optional<ffmpeg_log::FrameSize> h264_size);

// Encodes the mixdown WAV into an AAC file in MP4; `cancel` answers true when it must stop, and
// `started` (when given) is told the encoder's process id before the first question.
common::Status encode_aac(const std::filesystem::path& wav, const std::filesystem::path& out,
                          const std::function<bool()>& cancel,
                          const std::function<void(pid_t)>& started = nullptr);

// Adds a picture of `width` × `height` RGBA bytes to the finished MP4 at `output` as its cover
// (attached picture), by a remux. Does nothing for MOV.
common::Status attach_poster(const std::filesystem::path& output,
                             std::span<const std::uint8_t> rgba, std::uint32_t width,
                             std::uint32_t height, bool mov, const ProgressFn& progress);

// A local path as an `ffmpeg` input or output argument: "file:" + path. SECURITY: without the
// prefix a path that begins with "-" is read as an option and one that holds "name:" as a
// protocol ("concat:", "http:", "pipe:").
std::string ffmpeg_path_arg(const std::filesystem::path& path);

// A file beside the export: its extension replaced by `extension` ("clip.mp4" →
// "clip.mixdown.wav"), or appended when it has none.
std::filesystem::path companion_path(const std::filesystem::path& output,
                                     std::string_view extension);

namespace detail {

// The search behind ffmpeg_bin(), run afresh on every call.
std::string find_ffmpeg();
// The probe behind aac_encoder(), run afresh on every call.
std::string choose_aac_encoder();
// The candidates of a codec in trial order (PLOVIK_ENCODER "software" leaves out hardware).
std::vector<VideoEncoder> candidates(Codec codec);
// Encodes one black frame of the target with the candidate; the error is the reason it failed.
common::Status probe(const EncodeTarget& target, const VideoEncoder& candidate);

}  // namespace detail

}  // namespace framekiln::encode
