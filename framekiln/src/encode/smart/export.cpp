// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The smart export path: only the frames that differ from their sources are rendered and
// encoded; the assembly thread writes the delivery file from those and from packets copied out
// of the sources, while this thread renders. Then the ordered waits: the encoder, the poster,
// the assembly.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

extern "C" {
#include <libavutil/parseutils.h>
}

#include "common/atomic_file.hpp"
#include "common/channel.hpp"
#include "common/log.hpp"
#include "common/progress.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"
#include "framekiln/encode/export.hpp"
#include "framekiln/encode/ffmpeg_log.hpp"
#include "framekiln/encode/pump.hpp"
#include "framekiln/encode/smart/mux.hpp"
#include "framekiln/encode/smart/smart.hpp"
#include "framekiln/frames/gpu.hpp"
#include "framekiln/frames/timing.hpp"

namespace framekiln::encode {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto& logger() {
  static const auto log = common::log::get("framekiln::encode");
  return log;
}

constexpr auto kAssemblyPoll = 1ms;
// Where finalize stands while the encoder finishes and the assembly runs.
constexpr double kFinalizePercent = 88.0;
constexpr auto kProgressEvery = 250ms;
// A JPEG of an 8192 × 8192 picture stays far below this.
constexpr std::size_t kMaxPosterBytes = 256u << 20;
constexpr std::string_view kSoundFailed = "the sound thread failed";
// Frames x264 looks ahead on the rendered stretches (its preset's own is 40).
constexpr int kRenderedLookahead = 10;

common::Status canceled() { return common::fail(std::string(kCanceledByUser)); }

void remove_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The five files beside the output that this path makes.
struct Companions {
  explicit Companions(const std::filesystem::path& output)
      : wav(companion_path(output, "mixdown.wav")),
        m4a(companion_path(output, "audio.m4a")),
        video(companion_path(output, "video.mp4")),
        rgba(companion_path(output, "poster.rgba")),
        jpg(companion_path(output, "poster.jpg")) {}

  void remove() const {
    for (const auto* path : {&wav, &m4a, &video, &rgba, &jpg}) remove_file(*path);
  }

  std::filesystem::path wav, m4a, video, rgba, jpg;
};

// The encoder of the rendered stretches while it runs.
struct Encoder {
  common::Child child;
  ffmpeg_log::StderrTail tail;
  std::optional<ffmpeg_log::FrameSize> h264_size;
  EncodeTarget target;  // what it was chosen for
  VideoEncoder encoder;
};

// Chooses and starts the encoder of the rendered stretches, writing fragmented MP4 to `video`.
common::Result<Encoder> start_encoder(Job& job, const Args& args, Format format,
                                      std::span<const std::uint64_t> starts,
                                      const std::filesystem::path& video) {
  const auto spawn_start = Clock::now();
  job.nv12 = job.target.nv12.has_value();
  const EncoderSpec spec{
      .bitrate = args.bitrate.value_or("8M"),
      .audio_input = std::nullopt,
      .input_frame_rate = job.fps,
      .output_frame_rate = args.fps.value_or(job.fps),
      .input_width = job.width,
      .input_height = job.height,
      .output_width = job.width,
      .output_height = job.height,
      .nv12 = job.sends_nv12(),
  };
  // Rendered and copied frames share the job's size: the options' size is not the encoder's.
  EncodeOptions options = args.encode_options();
  options.width.reset();
  options.height.reset();
  const EncodeTarget target = encode_target(job.width, job.height, job.fps, options, format.codec);
  PLOVIK_ASSIGN_OR_RETURN(const VideoEncoder encoder, video_encoder(target));

  common::Command command = encoder_command(spec, encoder, options);
  // Each rendered stretch after the first must start on a keyframe of its own, where the
  // assembly cuts; a quarter frame early so that rounding cannot push it to the next frame.
  if (const std::string times = forced_keyframe_times(starts, job.fps); !times.empty()) {
    command.args({"-force_key_frames", times});
  }
  if (encoder.name() == "libx264") {
    // x264 holds back as many frames as it looks ahead, so the end of the last rendered stretch
    // waits for that many frames to encode after the render has finished. A short look-ahead
    // costs a rendered frame little against the plain export (above 40 dB on the fixtures).
    command.args({"-rc-lookahead", std::to_string(kRenderedLookahead)});
  }
  if (encoder.kind() == VideoEncoder::Kind::Nvenc) {
    // NVENC's forced keyframes are otherwise not IDR, and its B-frames may reach across them.
    command.args({"-forced-idr", "1", "-bf", "0"});
  } else if (encoder.name() == "libx265") {
    // Otherwise x265 makes a forced keyframe less than its minimum GOP after the last one a plain
    // I picture, which no piece can start on (the keyframe is then a CRA without leading
    // pictures).
    command.args({"-forced-idr", "1"});
  }
  // A fragment at least every fifth of a second as well as at keyframes: the assembly reads a
  // rendered stretch while it is encoded, not only once the next keyframe has come.
  command.args({"-an", "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                "-frag_duration", "200000", ffmpeg_path_arg(video)});
  command.pass_folder_of(video);
  command.set_stdin(common::Stdio::pipe())
      .set_stdout(common::Stdio::null())
      .set_stderr(common::Stdio::pipe());
  // ffmpeg -y would write through a symlink left at the name.
  remove_file(video);
  auto child = command.spawn();
  if (!child) return common::fail(spawn_failure(child.error()));
  Encoder started{.child = std::move(*child),
                  .tail = {},
                  .h264_size = std::nullopt,
                  .target = target,
                  .encoder = encoder};
  started.tail = ffmpeg_log::StderrTail::capture(started.child, "encoder");
  if (format.codec == Codec::H264) {
    started.h264_size = ffmpeg_log::FrameSize{target.width, target.height};
  }
  timing::stage("spawn", spawn_start);
  return started;
}

// The assembly on the thread "smart-mux", and the wait for it. Dropped while it still runs (an
// exception on the way out), it is told to stop and the cover channel is closed first, so that
// its join cannot wait for ever.
class AssemblyThread {
 public:
  using Cover = common::Receiver<std::optional<std::string>>;
  using Body = std::move_only_function<common::Status(Cover)>;

  // `body` assembles, given the cover's receiving end; `sound_work` (none: no sound thread)
  // counts what the sound thread it waits for did.
  AssemblyThread(const mux::AssemblyJob& job,
                 std::shared_ptr<const std::atomic<std::uint64_t>> sound_work, Body body)
      : job_(job), sound_work_(std::move(sound_work)) {
    auto [sender, receiver] = common::channel<std::optional<std::string>>(1);
    cover_ = std::move(sender);
    auto thread = common::try_spawn_named("smart-mux", [state = state_, body = std::move(body),
                                                        cover = std::move(receiver)]() mutable {
      state->thread_id.store(common::progress::this_thread_id(), std::memory_order_release);
      common::Status result;
      try {
        result = body(std::move(cover));
      } catch (const std::exception& e) {
        logger()->error("mux thread: {}", e.what());
        result = common::fail("mux thread panicked");
      } catch (...) {
        result = common::fail("mux thread panicked");
      }
      state->result = std::move(result);
      state->finished.store(true, std::memory_order_release);
    });
    if (!thread) throw common::Panic("cannot start the assembly thread: " + thread.error());
    thread_ = std::move(*thread);
  }
  AssemblyThread(const AssemblyThread&) = delete;
  AssemblyThread& operator=(const AssemblyThread&) = delete;

  ~AssemblyThread() {
    if (!thread_.joinable()) return;
    job_.cancel->store(true);
    job_.encoder_done->store(true);
    cover_.close();
    thread_.join();
  }

  // Sends the cover (or none) once; the channel then closes.
  void send_cover(std::optional<std::string> jpeg) {
    // A receiver that has gone (the assembly ended early) needs no cover.
    (void)cover_.send(std::move(jpeg));
    cover_.close();
  }

  // Waits until the assembly has finished, and its result. Every kProgressEvery the finalize
  // stage is told: the first look as a tick (the step began), later ones as a tick when the
  // assembly moved (its thread's CPU time or I/O, the sound it waits for), else as a question. A
  // `false` answer stops the assembly: "export canceled by user".
  common::Status wait(const ProgressFn& progress) {
    auto next_report = Clock::now();
    bool first = true;
    while (!state_->finished.load(std::memory_order_acquire)) {
      if (Clock::now() >= next_report) {
        std::optional<common::progress::AskingOnly> asking;
        const bool moved = this->moved();
        if (!std::exchange(first, false) && !moved) asking.emplace();
        if (!progress(kStageFinalize, kFinalizePercent)) {
          job_.cancel->store(true);
          (void)join();
          return canceled();
        }
        next_report = Clock::now() + kProgressEvery;
      }
      std::this_thread::sleep_for(kAssemblyPoll);
    }
    return join();
  }

 private:
  struct State {
    std::atomic<bool> finished{false};
    std::atomic<pid_t> thread_id{0};
    common::Status result;  // written before `finished`
  };

  // Whether the assembly moved since the last look.
  bool moved() {
    if (!watching_) {
      meter_.watch(sound_work_);
      watching_ = true;
    }
    if (!thread_watched_) {
      if (const pid_t id = state_->thread_id.load(std::memory_order_acquire); id != 0) {
        meter_.watch_thread(id);
        thread_watched_ = true;
      }
    }
    return meter_.moved();
  }

  // Waits for the thread; its result once it has finished.
  common::Status join() {
    cover_.close();
    if (thread_.joinable()) thread_.join();
    return std::move(state_->result);
  }

  const mux::AssemblyJob& job_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<const std::atomic<std::uint64_t>> sound_work_;
  common::progress::Meter meter_;
  bool watching_ = false;
  bool thread_watched_ = false;
  common::Sender<std::optional<std::string>> cover_;
  std::jthread thread_;
};

void stop_encoder(const mux::AssemblyJob& assembly, std::optional<Encoder>& encoder) {
  assembly.cancel->store(true);
  if (encoder) encoder->child.kill_and_wait();
  assembly.encoder_done->store(true);
}

// Steps from the assembly thread's start to its join: the render, the poster, the ordered
// waits. Every thread and child started here is gone when it returns.
common::Status render_and_assemble(Job& job, const ProgressFn& progress,
                                   const mux::AssemblyJob& assembly, Sound sound,
                                   std::optional<Encoder>& encoder,
                                   std::span<const std::uint64_t> frames,
                                   const std::optional<std::uint64_t>& poster_frame,
                                   const Companions& files) {
  auto sound_work = sound.work();
  AssemblyThread thread(assembly, std::move(sound_work),
                        [job = assembly, sound = std::optional<Sound>(std::move(sound))](
                            AssemblyThread::Cover cover) mutable {
                          return mux::run_assembly(job, std::move(sound), std::move(cover));
                        });
  const bool cover_wanted = assembly.cover && poster_frame.has_value();

  std::optional<std::vector<std::uint8_t>> picture;
  if (encoder) {
    const auto render_start = Clock::now();
    auto pumped = pump_frames(job, encoder->child, frames, cover_wanted, poster_frame.value_or(0),
                              picture, kSmartRenderTop, progress);
    if (!pumped) {
      std::string text = explain_pump_error(std::move(pumped).error(), encoder->child,
                                            encoder->tail, encoder->h264_size);
      stop_encoder(assembly, encoder);
      return common::fail(std::move(text));
    }
    timing::stage("render", render_start);
  }
  const auto drain_start = Clock::now();

  // The poster encoder lives in this scope only: dropped, it is killed and collected before the
  // caller removes poster.jpg.
  std::optional<common::Child> poster;
  std::optional<std::string> cover_failure;
  if (cover_wanted) {
    if (!picture) {
      // The poster frame was copied (or nothing was rendered): render it now.
      common::Status drawn = job.bring_up_gpu();
      if (drawn) drawn = job.composite_frame(*poster_frame);
      if (drawn) {
        picture = gpu::Gpu::read_pixels(*job.gpu.device, *job.gpu.queue, job.target);
      } else {
        logger()->warn("could not render the export poster: {}", drawn.error());
      }
    }
    if (picture) {
      const std::string_view bytes(reinterpret_cast<const char*>(picture->data()), picture->size());
      // A picture of the user's project: for the user alone.
      if (auto written = common::write_file_atomic(files.rgba, bytes, 0600); !written) {
        cover_failure = "write poster frame: " + written.error();
      } else {
        remove_file(files.jpg);  // ffmpeg -y would write through a symlink left there
        common::Command cmd = ffmpeg_command();
        cmd.args({"-y",
                  "-v",
                  "error",
                  "-f",
                  "rawvideo",
                  "-pix_fmt",
                  "rgba",
                  "-s",
                  fmt::format("{}x{}", job.width, job.height),
                  "-i",
                  ffmpeg_path_arg(files.rgba),
                  "-frames:v",
                  "1",
                  "-c:v",
                  "mjpeg",
                  "-pix_fmt",
                  "yuvj420p",
                  "-f",
                  "mjpeg",
                  ffmpeg_path_arg(files.jpg)});
        cmd.pass_folder_of(files.jpg);
        cmd.set_stdin(common::Stdio::null()).set_stdout(common::Stdio::null());
        auto child = cmd.spawn();
        if (child) {
          poster.emplace(std::move(*child));
        } else {
          cover_failure = "spawn ffmpeg (poster): " + child.error();
        }
      }
      picture.reset();
    }
  }

  if (encoder) {
    auto waited = wait_child(encoder->child, progress);
    if (!waited) {
      stop_encoder(assembly, encoder);  // already killed and collected by the wait
      return std::unexpected(std::move(waited).error());
    }
    if (!waited->success()) {
      std::string text = ffmpeg_log::ffmpeg_failure("the encoder, finishing", *waited,
                                                    encoder->tail.finish(), encoder->h264_size);
      stop_encoder(assembly, encoder);
      return common::fail(std::move(text));
    }
    encoder->tail.finish();
  }
  assembly.encoder_done->store(true);
  timing::stage("drain", drain_start);

  std::optional<std::string> cover;
  if (cover_failure) {
    logger()->warn("could not encode the export poster: {}", *cover_failure);
  } else if (poster) {
    auto waited = wait_child(*poster, progress);
    if (!waited) {
      if (waited.error() == kCanceledByUser) {
        stop_encoder(assembly, encoder);
        return canceled();
      }
      logger()->warn("poster: {}", waited.error());
    } else if (!waited->success()) {
      logger()->warn("poster encoder exited with {} — no cover", waited->describe());
    } else if (auto jpeg = common::read_file(files.jpg, kMaxPosterBytes); jpeg && !jpeg->empty()) {
      cover = std::move(*jpeg);
    }
  }
  thread.send_cover(std::move(cover));

  const auto mux_start = Clock::now();
  common::Status result = thread.wait(progress);
  timing::stage("mux", mux_start);
  return result;
}

// The sound thread failed: mix and encode the sound here, then assemble on a thread of its own,
// waited for as the assembly with the sound thread is.
common::Status assemble_with_sound_here(Job& job, const Args& args, const ProgressFn& progress,
                                        ExportRange range, const mux::AssemblyJob& assembly,
                                        const Companions& files) {
  PLOVIK_RETURN_IF_ERROR(mixdown(job.engine, job.resolver, files.wav, range.start, range.end,
                                 job.fps, args.normalize_lufs,
                                 [&](double) { return progress(kStageAudio, kFinalizePercent); }));
  std::function<bool()> encoding;
  PLOVIK_RETURN_IF_ERROR(encode_aac(
      files.wav, files.m4a, [&encoding] { return encoding && !encoding(); },
      [&](pid_t child) {
        encoding = watch_child_work(child, progress, kStageAudio, kFinalizePercent);
      }));
  assembly.encoder_done->store(true);
  mux::AssemblyJob here = assembly;
  here.audio_packets.reset();  // the sound is the file just encoded
  std::optional<std::string> cover;
  if (auto jpeg = common::read_file(files.jpg, kMaxPosterBytes); jpeg && !jpeg->empty()) {
    cover = std::move(*jpeg);
  }
  AssemblyThread thread(assembly, nullptr, [here, cover = std::move(cover)](AssemblyThread::Cover) {
    return mux::assemble(
        here, [&cover] { return cover; }, [&here] { return !here.cancel->load(); });
  });
  return thread.wait(progress);
}

bool assembly_failure(std::string_view error) {
  for (std::string_view prefix : {"mux:", "bitstream:", "config:", "avcC", "hvcC"}) {
    if (error.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string forced_keyframe_times(std::span<const std::uint64_t> starts, double fps) {
  std::string times;
  for (const std::uint64_t n : starts) {
    if (n == 0) continue;
    if (!times.empty()) times += ',';
    times += fmt::format("{:.6f}", (static_cast<double>(n) - 0.25) / fps);
  }
  return times;
}

AVRational frame_rate_fraction(double fps) {
  AVRational rate{0, 0};
  if (av_parse_video_rate(&rate, rate_text(fps).c_str()) >= 0 && rate.num >= 1 && rate.den >= 1) {
    return rate;
  }
  const double thousandths = std::round(fps * 1000.0);
  const int num =
      thousandths >= 1.0 && thousandths <= 2147483647.0 ? static_cast<int>(thousandths) : 1;
  return AVRational{num, 1000};
}

common::Status export_smart(Job& job, const std::filesystem::path& output, const Args& args,
                            const ProgressFn& progress, ExportRange range, Format format,
                            smart::Plan plan, Sound sound) {
  sound.set_state(Sound::kAlsoAac);
  const Companions files(output);

  std::vector<std::shared_ptr<const smart::SourceScan>> scans;
  for (smart::SourceScan& scan : plan.scans) {
    scans.push_back(std::make_shared<const smart::SourceScan>(std::move(scan)));
  }
  mux::AssemblyJob assembly{
      .audio_end = static_cast<std::uint64_t>(
          std::ceil(static_cast<double>(range.end - range.start) / job.fps * kMixRate)),
      .pieces = {},
      .output = output,
      .container = format.mov ? "mov" : "mp4",
      .frame_rate = frame_rate_fraction(job.fps),
      .encoder_stream = std::nullopt,
      .audio = files.m4a,
      .width = static_cast<int>(job.width),
      .height = static_cast<int>(job.height),
      .hevc = format.codec == Codec::Hevc,
      .cover = args.poster_frame.has_value() && !format.mov,
  };
  assembly.audio_packets = sound.aac();
  std::vector<std::uint64_t> frames;  // timeline frames to render, in plan order
  std::vector<std::uint64_t> starts;  // encoder-stream start of each rendered stretch
  for (const smart::Piece& piece : plan.pieces) {
    if (const auto* render = std::get_if<smart::Render>(&piece)) {
      const std::uint64_t n = frames.size();
      starts.push_back(n);
      for (std::uint64_t t = render->start; t < render->end; ++t) frames.push_back(t);
      assembly.pieces.push_back(mux::Piece{.source = nullptr, .start = n, .end = frames.size()});
    } else {
      const auto& copy = std::get<smart::Copy>(piece);
      assembly.pieces.push_back(mux::Piece{
          .source = scans.at(copy.source), .start = copy.source_start, .end = copy.source_end});
    }
  }
  const std::optional<std::uint64_t> poster_frame =
      args.poster_frame ? std::optional(std::clamp(*args.poster_frame, range.start, range.end - 1))
                        : std::nullopt;

  std::optional<Encoder> encoder;
  if (frames.empty()) {
    assembly.encoder_done->store(true);
  } else {
    assembly.encoder_stream = files.video;
    // The GPU comes up here, only for an export that renders.
    common::Result<Encoder> started = std::unexpected(std::string());
    if (auto up = job.bring_up_gpu(); up) {
      started = start_encoder(job, args, format, starts, files.video);
    } else {
      started = std::unexpected(std::move(up).error());
    }
    if (!started) {
      sound.cancel();  // it writes two of the files
      files.remove();
      return std::unexpected(std::move(started).error());
    }
    encoder.emplace(std::move(*started));
  }

  common::Status result = render_and_assemble(job, progress, assembly, std::move(sound), encoder,
                                              frames, poster_frame, files);
  // An encoder kept from an earlier run that failed on its own: the sound thread went with the
  // assembly, so the plain path renders the whole export with the encoder the probes choose now.
  const bool choose_again =
      !result && result.error() != kCanceledByUser && encoder &&
      failed_on_its_own(encoder->child) &&
      choose_again_after_failure(encoder->target, encoder->encoder, result.error(),
                                 [&] { return progress(kStageAudio, 0.0); });
  encoder.reset();
  if (choose_again) {
    files.remove();
    remove_file(output);
    settle_failed_pump(job);
    return export_plain(job, output, args, progress, range, files.wav, format, std::nullopt);
  }

  if (!result && result.error().starts_with(kSoundFailed)) {
    logger()->warn("{} — mixing the sound here", result.error());
    result = assemble_with_sound_here(job, args, progress, range, assembly, files);
  }
  files.remove();

  if (result) return {};  // the driver reports the stages once the file is in place
  remove_file(output);
  if (assembly_failure(result.error())) {
    return common::fail(fmt::format("{}: {}", kSmartAssemblyFailed, result.error()));
  }
  return result;
}

}  // namespace framekiln::encode
