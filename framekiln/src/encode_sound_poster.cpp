// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The two small `ffmpeg` jobs around the main encode: the AAC sound file and the cover picture.
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include "framekiln/encode.hpp"

namespace framekiln::encode {
namespace {

using namespace std::chrono_literals;

// The intervals at which wait_polling looks at the sound encoder and at the poster remux.
constexpr auto kSoundPoll = 2ms;
constexpr auto kPosterPoll = 5ms;

// O_TRUNC reuses an existing file. The 0600 mode in open applies only when the file is created, so
// fchmod forces 0600 on a file that already existed too. O_CLOEXEC keeps the descriptor out of the
// ffmpeg child.
common::Status write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // A picture of the user's project beside the export: for the user alone.
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || ::fchmod(fd.get(), 0600) != 0) return common::fail(common::os_error_text(errno));
  PLOVIK_RETURN_IF_ERROR(common::write_all(
      fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // Closing is checked because a write failure may only show up at close. release() hands the
  // descriptor over so that UniqueFd does not close it a second time.
  if (::close(fd.release()) != 0) return common::fail(common::os_error_text(errno));
  return {};
}

}  // namespace

// Runs an ffmpeg child that encodes the WAV to AAC in an MP4 container at `out`. Its stderr is
// piped into a tail that supplies the failure text when the exit is not a success.
common::Status encode_aac(const std::filesystem::path& wav, const std::filesystem::path& out,
                          const std::function<bool()>& cancel) {
  common::Command cmd(ffmpeg_bin());
  cmd.args({"-y", "-v", "error", "-i", wav.string(), "-c:a", aac_encoder(), "-b:a", "192k", "-f",
            "mp4", out.string()});
  cmd.set_stdin(common::Stdio::null())
      .set_stdout(common::Stdio::null())
      .set_stderr(common::Stdio::pipe());
  auto child = cmd.spawn();
  if (!child) return common::fail(spawn_failure(child.error()));
  auto tail = ffmpeg_log::StderrTail::capture(*child, "sound");
  // The child is waited on while the callback returns true. A null cancel function never stops it.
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
  // MOV exports get no poster, and that counts as success.
  if (mov) return {};
  const auto raw = companion_path(output, "poster.raw");
  const auto postered = companion_path(output, "poster.mp4");
  auto remove_both = [&] {
    std::error_code ignored;
    std::filesystem::remove(raw, ignored);
    std::filesystem::remove(postered, ignored);
  };

  // The raw file holds the bare RGBA pixels that the second -i reads, width × height × 4 bytes,
  // with size and format given by -s and -pix_fmt.
  if (auto written = write_whole_file(raw, rgba); !written) {
    remove_both();  // no half-written picture stays beside the export
    return common::fail("write poster frame: " + written.error());
  }

  common::Command cmd(ffmpeg_bin());
  // Every stream of the export is copied unchanged. The picture becomes a second video stream
  // encoded as MJPEG and marked attached_pic. +faststart puts the MP4 index at the front of the
  // file.
  cmd.args({"-y", "-v", "error", "-i", output.string(), "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
            fmt::format("{}x{}", width, height), "-i", raw.string(), "-map", "0", "-map", "1:v:0",
            "-c", "copy", "-c:v:1", "mjpeg", "-pix_fmt:v:1", "yuvj420p", "-disposition:v:1",
            "attached_pic", "-movflags", "+faststart", postered.string()});
  cmd.set_stdin(common::Stdio::null());
  auto child = cmd.spawn();
  if (!child) {
    remove_both();
    return common::fail("spawn ffmpeg for the poster: " + child.error());
  }

  // Stage 3 at 88 % is reported on each poll. A false return from progress stops the wait as a
  // cancel.
  auto outcome = child->wait_polling(kPosterPoll, std::nullopt,
                                     [&] { return !progress || progress(3, 88.0); });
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
  std::error_code ec;
  // The postered file replaces the export under its own name. On failure, both companion files are
  // removed and the export is left as it was.
  std::filesystem::rename(postered, output, ec);
  if (ec) {
    remove_both();
    return common::fail("swap in the postered file: " + common::os_error_text(ec.value()));
  }
  // A failure to remove the raw frame is ignored; the export is already in place.
  std::filesystem::remove(raw, ec);
  return {};
}

}  // namespace framekiln::encode
