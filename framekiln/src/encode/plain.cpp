// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The plain export path: every frame rendered and piped into one `ffmpeg` encoder, which also
// reads the mixdown and writes the delivery file itself.
#include <fmt/format.h>

#include <chrono>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/cleanup.hpp"
#include "common/log.hpp"
#include "common/progress.hpp"
#include "framekiln/encode/export.hpp"
#include "framekiln/encode/ffmpeg_log.hpp"
#include "framekiln/encode/pump.hpp"
#include "framekiln/frames/timing.hpp"

namespace framekiln::encode {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto& logger() {
  static const auto log = common::log::get("framekiln::encode");
  return log;
}

constexpr auto kSoundPoll = 1ms;
// Where the render of the frames starts, after the sound.
constexpr double kRenderFrom = 8.0;
constexpr auto kProgressEvery = 250ms;

void remove_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

common::Status canceled() { return common::fail(std::string(kCanceledByUser)); }

// Step 1: the finished mixdown, from the sound thread or mixed here. The WAV is removed on
// every failure.
common::Status wait_for_sound(Job& job, const Args& args, const ProgressFn& progress,
                              ExportRange range, const std::filesystem::path& wav,
                              std::optional<Sound> sound) {
  if (sound) {
    sound->set_state(Sound::kWavEnough);
    // What the sound thread did since the last look is what moved; a look that sees nothing
    // only asks whether to go on.
    common::progress::Meter meter;
    meter.watch(sound->work());
    auto next_report = Clock::now();
    while (!sound->finished()) {
      if (Clock::now() >= next_report) {
        std::optional<common::progress::AskingOnly> asking;
        if (!meter.moved()) asking.emplace();
        if (!progress(kStageFinalize, 0.0)) {
          sound->cancel();
          remove_file(wav);
          return canceled();
        }
        next_report = Clock::now() + kProgressEvery;
      }
      std::this_thread::sleep_for(kSoundPoll);
    }
    auto joined = sound->join();
    if (joined) return {};
    if (joined.error() == kCanceledByUser) {
      remove_file(wav);
      return canceled();
    }
    logger()->warn("sound on its own thread failed ({}) — mixing it here", joined.error());
  }
  auto mixed =
      mixdown(job.engine, job.resolver, wav, range.start, range.end, job.fps, args.normalize_lufs,
              [&](double f) { return progress(kStageAudio, 8.0 * f); });
  if (!mixed) remove_file(wav);
  return mixed;
}

// How one encode of the frames ended. `again`: its encoder, an answer kept by an earlier run,
// failed on its own and the probes chose another; the output is gone, the mixdown is kept and the
// job can be pumped again.
struct Encoded {
  common::Status status;
  std::optional<std::vector<std::uint8_t>> poster;
  bool again = false;
};

// Step 2: the encoder started, every frame pumped into it and the encoder awaited. On a failure
// the encoder has been stopped and collected and the output removed, and the mixdown too unless
// the export goes on with another encoder.
Encoded encode_frames(Job& job, const std::filesystem::path& output, const Args& args,
                      const ProgressFn& progress, std::span<const std::uint64_t> frames,
                      ExportRange range, const std::filesystem::path& wav, Format format) {
  const auto spawn_start = Clock::now();
  auto encode = plain_encoder(job, args, format, wav, output);
  if (!encode) {
    remove_file(wav);
    return {std::unexpected(std::move(encode).error())};
  }
  common::Command& command = encode->command;
  const auto& h264_size = encode->h264_size;
  auto child = command.spawn();
  if (!child) {
    remove_file(wav);
    return {common::fail(spawn_failure(child.error()))};
  }
  auto tail = ffmpeg_log::StderrTail::capture(*child, "encoder");
  timing::stage("spawn", spawn_start);
  // A broken GPU throws out of the pump: the encoder is stopped before anything else unwinds, so
  // that it finishes no file and outlives nothing. After a wait that saw its exit this does
  // nothing.
  common::Cleanup stop_encoder([&child] { child->kill_and_wait(); });

  // Every failure from here on: the encoder stopped and collected, no file left behind.
  auto clean_up = [&] {
    child->kill_and_wait();
    remove_file(output);
    remove_file(wav);
  };
  // The encoder's own failure: another encoder may take over when this one was a kept answer.
  auto encoder_failed = [&](std::string text) {
    child->kill_and_wait();
    if (text != kCanceledByUser && failed_on_its_own(*child) &&
        choose_again_after_failure(encode->target, encode->encoder, text,
                                   [&] { return progress(kStageRender, kRenderFrom); })) {
      remove_file(output);
      settle_failed_pump(job);
      return Encoded{common::fail(std::move(text)), std::nullopt, true};
    }
    clean_up();
    return Encoded{common::fail(std::move(text))};
  };

  const bool poster_wanted = args.poster_frame.has_value();
  const std::uint64_t poster_frame =
      poster_wanted ? std::clamp(*args.poster_frame, range.start, range.end - 1) : 0;
  Encoded done;

  const auto render_start = Clock::now();
  auto pumped = pump_frames(job, *child, frames, poster_wanted, poster_frame, done.poster,
                            kPlainRenderTop, progress);
  if (!pumped) {
    return encoder_failed(explain_pump_error(std::move(pumped).error(), *child, tail, h264_size));
  }
  timing::stage("render", render_start);

  const auto finish_start = Clock::now();
  auto waited = wait_child(*child, progress);
  if (!waited) {
    clean_up();
    return {std::unexpected(std::move(waited).error())};
  }
  if (!waited->success()) {
    return encoder_failed(ffmpeg_log::ffmpeg_failure("the encoder, finishing the file", *waited,
                                                     tail.finish(), h264_size));
  }
  remove_file(wav);
  tail.finish();
  timing::stage("finalize", finish_start);
  return done;
}

}  // namespace

common::Result<PlainEncoder> plain_encoder(Job& job, const Args& args, Format format,
                                           const std::filesystem::path& wav,
                                           const std::filesystem::path& output) {
  const EncodeOptions options = args.encode_options();
  job.nv12 = format.codec != Codec::ProRes && job.target.nv12.has_value();
  const EncoderSpec spec{
      .bitrate = args.bitrate.value_or("8M"),
      .audio_input = wav,
      .input_frame_rate = job.fps,
      .output_frame_rate = args.fps.value_or(job.fps),
      .input_width = job.width,
      .input_height = job.height,
      .output_width = args.width.value_or(job.width),
      .output_height = args.height.value_or(job.height),
      .nv12 = job.sends_nv12(),
  };
  const EncodeTarget target = encode_target(job.width, job.height, job.fps, options, format.codec);
  PLOVIK_ASSIGN_OR_RETURN(const VideoEncoder encoder, video_encoder(target));

  PlainEncoder plain{.command = encoder_command(spec, encoder, options),
                     .h264_size = {},
                     .target = target,
                     .encoder = encoder};
  if (format.codec == Codec::H264) {
    plain.h264_size = ffmpeg_log::FrameSize{target.width, target.height};
  }
  if (format.codec == Codec::ProRes) {
    plain.command.args({"-c:a", "pcm_s16le"});
  } else {
    // The built-in AAC encoder here, whatever the sound-only encodes choose.
    plain.command.args({"-c:a", "aac", "-b:a", "192k"});
  }
  plain.command.args({"-movflags", "+faststart+write_colr", "-shortest"});
  plain.command.arg(ffmpeg_path_arg(output)).pass_folder_of(output);
  plain.command.set_stdin(common::Stdio::pipe())
      .set_stdout(common::Stdio::null())
      .set_stderr(common::Stdio::pipe());
  return plain;
}

common::Status export_plain(Job& job, const std::filesystem::path& output, const Args& args,
                            const ProgressFn& progress, ExportRange range,
                            const std::filesystem::path& wav, Format format,
                            std::optional<Sound> sound) {
  std::vector<std::uint64_t> frames(range.end - range.start);
  std::iota(frames.begin(), frames.end(), range.start);
  // While the sound is finished, the first frame's decoders open and start (in the form the
  // encoder will take its frames, which the flag decides).
  job.nv12 = format.codec != Codec::ProRes && job.target.nv12.has_value();
  (void)job.prepare(frames);

  const auto audio_start = Clock::now();
  PLOVIK_RETURN_IF_ERROR(wait_for_sound(job, args, progress, range, wav, std::move(sound)));
  timing::stage("audio", audio_start);

  Encoded encoded = encode_frames(job, output, args, progress, frames, range, wav, format);
  // A kept encoder that failed: once more, with the one the probes chose instead.
  if (encoded.again) {
    encoded = encode_frames(job, output, args, progress, frames, range, wav, format);
  }
  PLOVIK_RETURN_IF_ERROR(encoded.status);

  if (encoded.poster) {
    const auto poster_start = Clock::now();
    auto attached =
        attach_poster(output, *encoded.poster, job.width, job.height, format.mov, progress);
    if (!attached) {
      if (attached.error() == kCanceledByUser) {
        remove_file(output);
        return canceled();
      }
      logger()->warn("could not attach the export poster: {}", attached.error());
    }
    timing::stage("poster", poster_start);
  }
  return {};
}

}  // namespace framekiln::encode
