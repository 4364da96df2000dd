// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The two small `ffmpeg` jobs around the main encode: the AAC sound file and the cover picture.
#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "framekiln/encode/encode.hpp"

namespace framekiln::encode {
namespace {

using namespace std::chrono_literals;

constexpr auto kSoundPoll = 2ms;
constexpr auto kPosterPoll = 5ms;

}  // namespace

common::Status encode_aac(const std::filesystem::path& wav, const std::filesystem::path& out,
                          const std::function<bool()>& cancel,
                          const std::function<void(pid_t)>& started) {
  common::Command cmd = ffmpeg_command();
  cmd.args({"-y", "-v", "error", "-i", ffmpeg_path_arg(wav), "-c:a", aac_encoder(), "-b:a", "192k",
            "-f", "mp4", ffmpeg_path_arg(out)});
  // The work folder reached through its descriptor: the child is handed it.
  cmd.pass_folder_of(wav).pass_folder_of(out);
  cmd.set_stdin(common::Stdio::null())
      .set_stdout(common::Stdio::null())
      .set_stderr(common::Stdio::pipe());
  auto child = cmd.spawn();
  if (!child) return common::fail(spawn_failure(child.error()));
  auto tail = ffmpeg_log::StderrTail::capture(*child, "sound");
  if (started) started(child->id());
  auto outcome = child->wait_polling(kSoundPoll, std::nullopt, [&] { return !cancel || !cancel(); });
  switch (outcome.end) {
    case common::WaitOutcome::End::Exited:
      if (outcome.status->success()) return {};
      return common::fail(
          ffmpeg_log::ffmpeg_failure("the sound encoder", outcome.status, tail.finish(), std::nullopt));
    case common::WaitOutcome::End::Canceled: return common::fail(std::string(kCanceledByUser));
    case common::WaitOutcome::End::TimedOut:
    case common::WaitOutcome::End::Failed: break;
  }
  return common::fail("ffmpeg audio wait: " + outcome.error);
}

common::Status attach_poster(const std::filesystem::path& output, std::span<const std::uint8_t> rgba,
                             std::uint32_t width, std::uint32_t height, bool mov,
                             const ProgressFn& progress) {
  if (mov) return {};
  const auto raw = companion_path(output, "poster.raw");
  const auto postered = companion_path(output, "poster.mp4");
  auto remove_both = [&] {
    std::error_code ignored;
    std::filesystem::remove(raw, ignored);
    std::filesystem::remove(postered, ignored);
  };

  // Written through a new file of its own and renamed into place: a symlink planted at the
  // companion's name is replaced, never followed. A picture of the user's project beside an
  // export that may sit in a shared folder: for the user alone.
  const std::string_view bytes(reinterpret_cast<const char*>(rgba.data()), rgba.size());
  if (auto written = common::write_file_atomic(raw, bytes, 0600); !written) {
    remove_both();  // no half-written picture stays beside the export
    return common::fail("write poster frame: " + written.error());
  }
  // ffmpeg's -y would write through a symlink left at the output name.
  std::error_code ignored;
  std::filesystem::remove(postered, ignored);

  common::Command cmd = ffmpeg_command();
  cmd.args({"-y",
            "-v",
            "error",
            "-i",
            ffmpeg_path_arg(output),
            "-f",
            "rawvideo",
            "-pix_fmt",
            "rgba",
            "-s",
            fmt::format("{}x{}", width, height),
            "-i",
            ffmpeg_path_arg(raw),
            "-map",
            "0",
            "-map",
            "1:v:0",
            "-c",
            "copy",
            "-c:v:1",
            "mjpeg",
            "-pix_fmt:v:1",
            "yuvj420p",
            "-disposition:v:1",
            "attached_pic",
            "-movflags",
            "+faststart",
            ffmpeg_path_arg(postered)});
  cmd.pass_folder_of(output);
  cmd.set_stdin(common::Stdio::null());
  auto child = cmd.spawn();
  if (!child) {
    remove_both();
    return common::fail("spawn ffmpeg for the poster: " + child.error());
  }

  auto outcome = child->wait_polling(kPosterPoll, std::nullopt,
                                     watch_child_work(child->id(), progress, 3, 88.0));
  switch (outcome.end) {
    case common::WaitOutcome::End::Exited: break;
    case common::WaitOutcome::End::Canceled:
      remove_both();
      return common::fail(std::string(kCanceledByUser));
    case common::WaitOutcome::End::TimedOut:
    case common::WaitOutcome::End::Failed:
      remove_both();
      return common::fail("ffmpeg poster wait: " + outcome.error);
  }
  if (!outcome.status->success()) {
    remove_both();
    return common::fail("ffmpeg poster remux exited with " + outcome.status->describe());
  }
  // Synced before and after the rename, so a crash leaves the old or the new export, whole.
  if (auto swapped = common::replace_file_durably(postered, output); !swapped) {
    remove_both();
    return common::fail("swap in the postered file: " + swapped.error());
  }
  std::filesystem::remove(raw, ignored);
  return {};
}

}  // namespace framekiln::encode
