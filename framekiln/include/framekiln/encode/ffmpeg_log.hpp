// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What an `ffmpeg` child said and how its failure reaches the user: its standard error is read on
// a thread of its own, logged and its last lines kept; a failure is told first as one plain
// sentence the user can act on, then after "\nDetails: " in the terms of the process.
//
//   auto tail = ffmpeg_log::StderrTail::capture(child, "encoder");
//   ... wait for the child ...
//   return ffmpeg_log::ffmpeg_failure("the encoder, finishing the file", status, tail.finish(),
//                                     h264_size);
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"

namespace framekiln::ffmpeg_log {

// The size of an H.264 export, handed to the failure texts to recognise over-size pictures.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The last lines of a child's standard error, kept by a reader thread.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 24;

  // An empty tail: no reader, finish() gives no lines.
  StderrTail() = default;
  StderrTail(StderrTail&&) noexcept = default;
  StderrTail& operator=(StderrTail&&) noexcept = default;
  // A tail dropped before finish() leaves its reader to end with the pipe.
  ~StderrTail();

  // Takes the child's standard-error pipe (none: an empty tail) and starts the reader, which
  // logs every line as "ffmpeg (<tag>): <line>" (debug for "probe", warn otherwise).
  static StderrTail capture(common::Child& child, std::string tag);

  // Waits for the reader and returns the kept lines, oldest first. Call it after the child has
  // exited or been killed; before that it waits for the pipe to close.
  std::vector<std::string> finish();

 private:
  struct Lines {
    std::mutex mu;
    std::deque<std::string> lines;
  };
  std::shared_ptr<Lines> lines_;
  common::LineReader reader_;
};

// "exited with code 1", "was stopped by signal 9", "did not exit and was stopped" (no status:
// killed before its exit was seen), "exited".
std::string status_words(const std::optional<common::ExitStatus>& status);

// Up to three of the newest lines that say something (ffmpeg's closing boilerplate skipped), in
// their order, joined with " · "; empty when none is left.
std::string cause_of(const std::vector<std::string>& lines);

// The plain sentence for a failure text; `h264_size` only for H.264 exports.
std::string plain_words(std::string_view text, std::optional<FrameSize> h264_size);

// Whether a failure text names a cause outside the encoder: a full disk, a write refused
// (permission, a read-only filesystem) or a file or folder that is not there. Another encoder
// would fail the same way.
bool outside_the_encoder(std::string_view text);

// Whether a failure text says that a disk is full.
bool says_disk_full(std::string_view text);

// `plain`, then "\nDetails: " and `details` when there are any.
std::string failure(std::string_view plain, std::string_view details);

// The failure of a child that ran: "<context>: ffmpeg <status words>: <cause>" as details.
std::string ffmpeg_failure(std::string_view context, const std::optional<common::ExitStatus>& status,
                           const std::vector<std::string>& lines,
                           std::optional<FrameSize> h264_size);

}  // namespace framekiln::ffmpeg_log
