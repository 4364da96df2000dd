// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The export driver: the checks and the work both paths share, then the path.
#include "framekiln/encode/export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/process.hpp"
#include "common/progress.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"
#include "dwelmor_engine/engine.hpp"
#include "dwelmor_shared/read.hpp"
#include "framekiln/encode/ffmpeg_log.hpp"
#include "framekiln/encode/smart/smart.hpp"
#include "framekiln/frames/direct.hpp"
#include "framekiln/frames/no_gpu.hpp"
#include "framekiln/frames/timing.hpp"

namespace framekiln::encode {
namespace {

const auto& logger() {
  static const auto log = common::log::get("framekiln::encode");
  return log;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Starts the encoder probes and the AAC check while the job prepares. Never joined: its results
// land in process-wide caches, also for later exports. Its probes do not outlive the process:
// every exit ends and collects the children of threads nobody joins (common::end_all_children).
void start_warm_up(const EncodeTarget& target) {
  try {
    std::thread([target] {
      try {
        warm_up(target);
      } catch (const std::exception& e) {
        logger()->warn("encoder warm-up: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Only a head start is lost: the path chooses its encoder itself.
    logger()->warn("could not start the encoder warm-up: {}", e.what());
  }
}

// The sound sources of the timeline, resolved here so that the sound thread never downloads:
// audio tracks in order, each key once. The last resolve error, if any, goes with them.
std::pair<ResolvedAudio, std::optional<std::string>> resolve_sound_sources(
    const std::optional<dwelmor_engine::timeline::Timeline>& loaded, resolve::Resolver& resolver) {
  ResolvedAudio audio;
  std::optional<std::string> error;
  if (!loaded) return {std::move(audio), std::move(error)};
  const auto& timeline = *loaded;
  const resolve::ProgressFn go_on = [](std::uint64_t, std::optional<std::uint64_t>) {
    return true;
  };
  for (std::uint64_t i = 0; i < timeline.audio_clip_count; ++i) {
    const std::string& key = timeline.audio_clip(i)->src_url;
    if (audio.files.contains(key)) continue;
    auto original = resolver.resolve_audio_with(key, go_on);
    if (!original) {
      error = original.error();
      continue;
    }
    ResolvedAudio::Files files{.original = *original, .copy = std::nullopt};
    if (!resolver.needs_fetch(key)) {
      if (auto copy = resolver.resolve_with(key, go_on)) files.copy = *copy;
    }
    audio.files.emplace(key, std::move(files));
  }
  return {std::move(audio), std::move(error)};
}

// Bytes as a user reads them: "850 bytes", "3.4 MB", "72 GB".
std::string size_words(std::uint64_t bytes) {
  constexpr std::array<const char*, 5> kUnits = {"bytes", "KB", "MB", "GB", "TB"};
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  return value < 10 ? fmt::format("{:.1f} {}", value, kUnits[unit])
                    : fmt::format("{:.0f} {}", value, kUnits[unit]);
}

// The space a folder's file system has free for this user (none: not told).
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// Whether nobody but this user reaches `folder` (a FUSE mount without allow_other).
bool only_we_reach(const std::filesystem::path& folder) {
  const common::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && !common::what_the_file_system_proves(fd.get()).others_reach;
}

// Where an export writes while it runs: a folder of its own beside the output (mode 0700, a name
// nobody else can hold), so that its files (the growing output, the mixdown, the sound and poster
// files, each named by companion_path from the output inside it) never meet a user's file or a
// planted link of the same name beside the output. Every path into it goes through the folder's
// descriptor ("/proc/self/fd/N/..."), never its name. The finished output is renamed into place;
// the folder goes with whatever is left in it on every way out, an exception included.
class WorkFolder {
 public:
  // Made before any work, so that a folder that is missing or cannot be written to is named at
  // once, in one sentence.
  static common::Result<WorkFolder> make(const std::filesystem::path& output) {
    const std::filesystem::path parent =
        output.has_parent_path() ? output.parent_path() : std::filesystem::path(".");
    // Work folders of exports whose process was killed beside this output, and their copies.
    common::sweep_orphans(parent, {kWorkFolderPrefix}, {kWorkFolderPrefix});
    // Written down first: after a kill the next start sweeps this folder, whatever it exports.
    auto entry = common::JournalEntry::begin_sweep(parent, kWorkFolderPrefix);
    auto made = common::OwnedDir::make(parent, kWorkFolderPrefix, entry ? &*entry : nullptr);
    bool apart = false;
    if (!made && (made.error() == common::kErrorFolderNotShownOurs ||
                  (made.error() == common::kErrorFolderOpenToOthers && only_we_reach(parent)))) {
      // A folder whose file system shows every new folder as another user's (NFS with
      // all_squash, sshfs without idmap): no folder there can be proven ours, so the work goes
      // on in the temporary folder and the output is copied into place, as across devices.
      // So too where modes are fixed open but nobody else reaches the folder (a FUSE mount
      // without allow_other); one that others reach and may write in is still refused.
      const char* tmpdir = std::getenv("TMPDIR");
      const std::filesystem::path tmp =
          tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir) : "/tmp";
      logger()->info("{}: {} — working in {}", common::debug_quoted(parent.string()),
                     common::os_error_text(made.error()), common::debug_quoted(tmp.string()));
      // The entry begun for the output's folder names a folder given up there; the one in the
      // temporary folder gets an entry of its own from make().
      entry.reset();
      made = common::OwnedDir::make(tmp, kWorkFolderPrefix);
      apart = true;
    }
    std::optional<std::uint64_t> free_apart;
    if (made && apart) free_apart = free_space(made->path());
    if (!made) {
      const int e = made.error();
      const std::string folder = common::debug_quoted(parent.string());
      if (e == ENOENT) {
        return common::fail(fmt::format("the output folder {} does not exist", folder));
      }
      if (e == ENOTDIR) {
        return common::fail(fmt::format(
            "the output folder {} is not a folder: a part of its path is a file", folder));
      }
      return common::fail(fmt::format("the output folder {} cannot be written to ({})", folder,
                                      common::os_error_text(e)));
    }
    WorkFolder work;
    work.entry_ = std::move(entry);
    work.dir_ = std::move(*made);
    // SECURITY: from here on the folder is reached through its descriptor alone, by this
    // process and by the children handed it: in a shared folder without the sticky bit another
    // user may rename it aside and put a folder of theirs, holding links, at its name.
    work.output_ = work.dir_.through_fd() / output.filename();
    work.apart_ = apart;
    work.free_apart_ = free_apart;
    return work;
  }

  // A failure of the work as the user reads it. Where a work folder apart filled up, the
  // temporary folder is named with the space it had and what the export needed there: the
  // output's own folder may have plenty, so "this computer ran out" would mislead.
  std::string failure(std::string error) const {
    if (!apart_ || !ffmpeg_log::says_disk_full(error)) return error;
    const std::filesystem::path folder = dir_.path().parent_path();
    // The paths' own sentence for a full disk gives way; its details stay.
    constexpr std::string_view kDetails = "\nDetails: ";
    if (const auto cut = error.find(kDetails); cut != std::string::npos) {
      error.erase(0, cut + kDetails.size());
    }
    const std::string had =
        free_apart_ ? fmt::format(
                          "it had {} free as the export began, and the export needed more "
                          "than that there",
                          size_words(*free_apart_))
                    : std::string("the export needed more space there than it had");
    return ffmpeg_log::failure(
        fmt::format("The temporary folder {} ran out of space while exporting — {}. Free up "
                    "some space there, then export again.",
                    common::debug_quoted(folder.string()), had),
        error);
  }

  WorkFolder(WorkFolder&& other) noexcept = default;
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() = default;  // the folder goes with whatever is left in it

  // The output as the paths write it.
  const std::filesystem::path& output() const { return output_; }

  // The finished output, synced and renamed over `to`; from a work folder apart, first copied
  // beside `to` under a name of its own (made exclusively, never through a link).
  common::Status publish(const std::filesystem::path& to) const {
    if (!apart_) {
      if (auto moved = common::replace_file_durably(output_, to); !moved) {
        return common::fail("could not put the finished export in place: " + moved.error());
      }
      return {};
    }
    const auto failed = [&to](int err) {
      return common::fail(fmt::format("could not put the finished export in place: {}: {}",
                                      common::debug_quoted(to.string()),
                                      common::os_error_text(err)));
    };
    const common::UniqueFd in(::open(output_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return failed(errno);
    auto part = common::OwnedFile::create(
        to.has_parent_path() ? to.parent_path() : std::filesystem::path("."), kWorkFolderPrefix);
    if (!part) return failed(part.error());
    // The work folder vouches for the copy: a folder that shows every file as another user's
    // cannot, so a kill from here on leaves it to the sweep of the work folder.
    if (const int err = dir_.record_beside(*part, false); err != 0) return failed(err);
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      if (n == 0) break;
      if (auto written = common::write_all(
              part->fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
          !written) {
        return common::fail("could not put the finished export in place: " + written.error());
      }
    }
    // Whole now: its size and time name it for the next start should a kill come in the flush.
    (void)part->whole(to);
    if (::fsync(part->fd()) != 0) return failed(errno);
    // Whole and flushed: its second name says so, and no sweep takes it from here on (the work
    // folder's record names its first name, which is gone).
    if (const int err = part->made_whole(to); err != 0) return failed(err);
    if (::rename(part->path().c_str(), to.c_str()) != 0) return failed(errno);
    part->keep();
    if (auto synced = common::sync_folder_of(to); !synced) logger()->warn("{}", synced.error());
    return {};
  }

 private:
  WorkFolder() = default;
  std::optional<common::JournalEntry> entry_;  // goes after the folder (members go in reverse)
  common::OwnedDir dir_;
  std::filesystem::path output_;
  bool apart_ = false;  // in the temporary folder: the output is copied into place
  std::optional<std::uint64_t> free_apart_;  // there, as the work began
};

}  // namespace

class EarlyStart {
 public:
  EarlyStart(WorkFolder work, std::filesystem::path output, ExportRange range,
             std::string timeline_json, std::optional<double> normalize_lufs, Sound sound)
      : work(std::move(work)),
        output(std::move(output)),
        range(range),
        timeline_json(std::move(timeline_json)),
        normalize_lufs(normalize_lufs),
        sound(std::move(sound)) {}

  WorkFolder work;
  // What the sound was started for: an export that differs in any of these mixes its own.
  std::filesystem::path output;
  ExportRange range;
  std::string timeline_json;
  std::optional<double> normalize_lufs;
  std::optional<Sound> sound;
};

namespace {

// Whether this export could copy untouched stretches of its sources instead of rendering them.
bool smart_render_candidate(const Job& job, const Args& args, Format format) {
  const char* setting = std::getenv("PLOVIK_SMART_RENDER");
  if (setting != nullptr && std::string_view(setting) == "0") return false;
  if (format.codec == Codec::ProRes) return false;
  if (args.fps && std::abs(*args.fps - job.fps) > 1e-9) return false;
  // The smart path writes the job's size. A size the job was not rendered at (a lone --width or
  // --height, or a 0) is the plain path's encoder scaling.
  if (args.width.value_or(job.width) != job.width ||
      args.height.value_or(job.height) != job.height) {
    return false;
  }
  if (!parse_bitrate(args.bitrate.value_or("8M"))) return false;
  return job.engine.timeline.has_value();
}

// Whether the export surely draws a frame, told before the plan from the document alone: the
// plain path draws every frame, an MP4 cover is drawn, and a frame with other than one layer or
// with an edited one is never copied. Only the range's first frame and the frames where video
// clips start and end are looked at, so "no" promises nothing.
bool surely_draws(const Job& job, const Args& args, Format format, ExportRange range) {
  if (!smart_render_candidate(job, args, format)) return true;
  if (args.poster_frame && !format.mov) return true;
  const auto& timeline = *job.engine.timeline;
  const auto drawn = [&](std::uint64_t t) {
    if (t < range.start || t >= range.end) return false;
    const auto layers = timeline.resolve_layers(t);
    return layers.size() != 1 || !direct::untouched_clip(timeline, layers.front());
  };
  if (drawn(range.start)) return true;
  for (const std::size_t p : timeline.video_order) {
    for (const auto& clip : timeline.tracks[p].clips) {
      if (drawn(clip.timeline_start_frame) || drawn(dwelmor_engine::timeline::clip_end(clip))) {
        return true;
      }
    }
  }
  return false;
}

// The smart-render plan of the export, when it is worth taking: it copies a frame, or it gives
// an MP4 its poster as a cover without a remux.
std::optional<smart::Plan> smart_plan(Job& job, const Args& args, Format format,
                                      ExportRange range) {
  const smart::SmartTarget target{
      .fps = job.fps,
      .bitrate = parse_bitrate(args.bitrate.value_or("8M")).value_or(0.0),
      .width = job.width,
      .height = job.height,
      .codec = format.codec == Codec::Hevc ? bitstream::Codec::Hevc : bitstream::Codec::H264,
  };
  const resolve::ProgressFn go_on = [](std::uint64_t, std::optional<std::uint64_t>) {
    return true;
  };
  const auto resolve = [&](const std::string& url) -> std::optional<std::filesystem::path> {
    auto file = job.resolver.resolve_with(url, go_on);
    return file ? std::optional(std::move(*file)) : std::nullopt;
  };
  smart::Plan plan =
      smart::build_plan(*job.engine.timeline, range.start, range.end, target, resolve);

  std::uint64_t copied = 0, rendered = 0;
  for (const smart::Piece& piece : plan.pieces) {
    if (const auto* copy = std::get_if<smart::Copy>(&piece)) {
      copied += copy->end - copy->start;
    } else {
      const auto& render = std::get<smart::Render>(piece);
      rendered += render.end - render.start;
    }
  }
  logger()->info("smart render: {} of {} frames copied, {} rendered, in {} segments", copied,
                 range.end - range.start, rendered, plan.pieces.size());
  for (const smart::Piece& piece : plan.pieces) {
    if (const auto* copy = std::get_if<smart::Copy>(&piece)) {
      logger()->debug("smart render: copy {}..{} from {} frames {}..{}", copy->start, copy->end,
                      common::debug_quoted(plan.scans.at(copy->source).path.string()),
                      copy->source_start, copy->source_end);
    } else {
      const auto& render = std::get<smart::Render>(piece);
      logger()->debug("smart render: render {}..{}", render.start, render.end);
    }
  }
  if (copied >= 1 || (args.poster_frame && !format.mov)) return plan;
  return std::nullopt;
}

}  // namespace

void warm_up_early(const Args& args, std::string_view timeline_json) {
  auto format = Format::from_params(args.codec, args.container);
  if (!format) return;
  // The document is read on the warm-up thread: the caller goes on to the GPU at once.
  const auto body = [options = args.encode_options(), codec = format->codec,
                     text = std::string(timeline_json)] {
    auto project = dwelmor_shared::read_project(text);
    if (!project || project->width == 0 || project->height == 0 ||
        !(std::isfinite(project->fps) && project->fps > 0.0)) {
      return;
    }
    // The same target export_video builds from the job, whose size and rate are the document's.
    warm_up(encode_target(project->width, project->height, project->fps, options, codec));
    timing::milestone("encoder probes done");
  };
  auto thread = common::try_spawn_named("encoder-warmup", [body] {
    try {
      body();
    } catch (const std::exception& e) {
      logger()->warn("encoder warm-up: {}", e.what());
    }
  });
  if (!thread) {
    logger()->warn("could not start the encoder warm-up: {}", thread.error());
    return;
  }
  thread->detach();
}

ProgressFn forward_only(ProgressFn progress) {
  struct Reached {
    std::mutex mu;
    std::uint8_t stage = kStageFetch;                           // mu
    double percent = -std::numeric_limits<double>::infinity();  // mu
  };
  return [progress = std::move(progress), reached = std::make_shared<Reached>()](std::uint8_t stage,
                                                                                 double percent) {
    {
      std::lock_guard lock(reached->mu);
      // A question repeats a figure and reaches nothing.
      if (percent >= reached->percent && !common::progress::is_a_question()) {
        reached->stage = stage;
        reached->percent = percent;
      } else {
        stage = reached->stage;
        percent = reached->percent;
      }
    }
    return progress(stage, percent);
  };
}

std::string_view stage_name(std::uint8_t stage) {
  static constexpr std::string_view kNames[] = {"fetch",    "audio",  "render",
                                                "finalize", "upload", "save"};
  return stage < std::size(kNames) ? kNames[stage] : "?";
}

ExportRange export_range(std::uint64_t total, std::optional<std::uint64_t> in_frame,
                         std::optional<std::uint64_t> out_frame) {
  return {.start = std::min(in_frame.value_or(0), total),
          .end = std::min(out_frame.value_or(total), total)};
}

std::optional<double> parse_bitrate(std::string_view text) {
  std::string_view t = trim_ascii(text);
  if (t.empty()) return std::nullopt;
  double scale = 1.0;
  switch (t.back()) {
    case 'G':
    case 'g':
      scale = 1e9;
      break;
    case 'M':
    case 'm':
      scale = 1e6;
      break;
    case 'K':
    case 'k':
      scale = 1e3;
      break;
    default:
      break;
  }
  if (scale != 1.0) t.remove_suffix(1);
  auto number = parse_float(t);
  if (!number) return std::nullopt;
  return *number * scale;
}

std::shared_ptr<EarlyStart> start_early(const Args& args, std::string_view timeline_json,
                                        const std::filesystem::path& output,
                                        resolve::Resolver& resolver) {
  if (!Format::from_params(args.codec, args.container)) return nullptr;
  dwelmor_engine::Engine engine(std::make_unique<gpu::NoGpuCompositor>());
  if (!engine.load_timeline_json(timeline_json) || !engine.timeline) return nullptr;
  const double fps = engine.timeline->fps;
  const std::uint64_t frames = frame_count_of(*engine.timeline);
  const ExportRange range = export_range(frames, args.in_frame, args.out_frame);
  if (frames == 0 || range.start >= range.end || range.end - range.start > kMaxExportFrames) {
    return nullptr;
  }
  auto [audio, resolve_error] = resolve_sound_sources(engine.timeline, resolver);
  // A source that does not resolve is named by the export's own attempt.
  if (resolve_error) return nullptr;
  auto work = WorkFolder::make(output);
  if (!work) return nullptr;
  Sound sound = spawn_audio(SoundJob{
      .wav = companion_path(work->output(), "mixdown.wav"),
      .m4a = companion_path(work->output(), "audio.m4a"),
      .timeline_json = std::string(timeline_json),
      .frame_rate = fps,
      .audio = std::move(audio),
      .start = range.start,
      .end = range.end,
      .normalize_lufs = args.normalize_lufs,
      .resolve_error = std::nullopt,
      .aac = std::make_shared<AacPackets>(),
  });
  timing::milestone("sound started");
  return std::make_shared<EarlyStart>(std::move(*work), output, range, std::string(timeline_json),
                                      args.normalize_lufs, std::move(sound));
}

common::Status export_video(Job& job, const std::filesystem::path& output, const Args& args,
                            const ProgressFn& reported, std::shared_ptr<EarlyStart> early) {
  // A second attempt (another encoder, or the plain path after the smart one) starts its figures
  // from the bottom again; the user's stay where they were until it passes them.
  const ProgressFn progress = forward_only(reported);
  if (job.frame_count == 0) return common::fail("timeline is empty");
  timing::zero_counters();

  PLOVIK_ASSIGN_OR_RETURN(const Format format, Format::from_params(args.codec, args.container));
  // The GPU cannot render a larger frame, and neither side may be scaled past it either: the
  // error says so plainly before anything is started.
  const std::uint32_t width = args.width.value_or(job.width);
  const std::uint32_t height = args.height.value_or(job.height);
  if (width > kMaxSide || height > kMaxSide) {
    return common::fail(fmt::format(
        "the export size {}x{} is too large — width and height can be at most {} pixels", width,
        height, kMaxSide));
  }

  const ExportRange range = export_range(job.frame_count, args.in_frame, args.out_frame);
  if (range.start >= range.end) {
    return common::fail(fmt::format("empty export range ({}..{})", range.start, range.end));
  }
  // The paths hold a list of the frames (and the sound of all of them): a document whose rate or
  // length no real timeline has is refused before it asks for that memory.
  if (range.end - range.start > kMaxExportFrames) {
    return common::fail(fmt::format(
        "the export is {} frames long — at most {} frames (24 hours at 240 fps) can be exported",
        range.end - range.start, kMaxExportFrames));
  }
  // An early start made for another export is let go: its sound thread is stopped and its folder
  // removed.
  const bool early_fits = early && early->output == output && early->range.start == range.start &&
                          early->range.end == range.end &&
                          early->timeline_json == job.timeline_json &&
                          early->normalize_lufs == args.normalize_lufs;
  if (!early_fits) early.reset();
  std::optional<WorkFolder> made_here;
  if (!early) {
    PLOVIK_ASSIGN_OR_RETURN(auto folder, WorkFolder::make(output));
    made_here.emplace(std::move(folder));
  }
  const WorkFolder& work = early ? early->work : *made_here;

  const EncodeOptions options = args.encode_options();
  start_warm_up(encode_target(job.width, job.height, job.fps, options, format.codec));

  // Only a size given in full re-renders; a lone --width or --height is left to the encoder's
  // scaler.
  if (args.width && args.height && width != 0 && height != 0 &&
      (width != job.width || height != job.height)) {
    // Without a GPU yet, the target is made at this size when the GPU comes up.
    if (job.has_gpu()) {
      PLOVIK_ASSIGN_OR_RETURN(job.target, job.gpu.make_target(width, height));
    }
    job.width = width;
    job.height = height;
  }
  // A job made without a GPU that will surely draw brings it up while the sound starts and the
  // plan reads the sources; a copy-only export keeps making no device.
  if (!job.has_gpu() && surely_draws(job, args, format, range)) job.start_gpu_bring_up();

  const auto wav = companion_path(work.output(), "mixdown.wav");
  const auto m4a = companion_path(work.output(), "audio.m4a");

  std::optional<Sound> started;
  if (early) started = std::move(early->sound);
  if (!started) {
    auto [audio, resolve_error] = resolve_sound_sources(job.engine.timeline, job.resolver);
    started = spawn_audio(SoundJob{
        .wav = wav,
        .m4a = m4a,
        .timeline_json = job.timeline_json,
        .frame_rate = job.fps,
        .audio = std::move(audio),
        .start = range.start,
        .end = range.end,
        .normalize_lufs = args.normalize_lufs,
        .resolve_error = std::move(resolve_error),
        // The smart path takes the AAC packet by packet; the plain path never asks for it.
        .aac = std::make_shared<AacPackets>(),
    });
  }
  Sound sound = std::move(*started);

  const auto planning = std::chrono::steady_clock::now();
  std::optional<smart::Plan> plan;
  if (smart_render_candidate(job, args, format)) plan = smart_plan(job, args, format, range);
  timing::stage("plan", planning);
  common::Status made;
  if (!plan) {
    // The smart path brings the GPU up itself, only when it renders.
    made = job.bring_up_gpu();
    if (made) {
      made = export_plain(job, work.output(), args, progress, range, wav, format, std::move(sound));
    }
  } else {
    made = export_smart(job, work.output(), args, progress, range, format, std::move(*plan),
                        std::move(sound));
    if (!made && made.error().starts_with(kSmartAssemblyFailed)) {
      logger()->warn("{} — rendering the whole export instead", made.error());
      std::error_code ignored;
      std::filesystem::remove(work.output(), ignored);
      // The sound thread went with the smart path: the plain path mixes the sound itself.
      made = job.bring_up_gpu();
      if (made) {
        made = export_plain(job, work.output(), args, progress, range, wav, format, std::nullopt);
      }
    }
  }
  if (!made) return common::fail(work.failure(std::move(made).error()));
  PLOVIK_RETURN_IF_ERROR(work.publish(output));
  logger()->info("{}", timing::report_stages());
  logger()->info("wrote {}", common::debug_quoted(output.string()));
  return {};
}

}  // namespace framekiln::encode
