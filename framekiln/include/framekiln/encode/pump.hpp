// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The frame pump: renders a list of output frames of a job and streams their pixels into the
// standard input of a running encoder. Per frame it opens decoders 45 frames ahead of need,
// composites the frame, moves it through the job's read-back ring (NV12 or RGBA, as the job sends)
// and hands the bytes to a frame writer thread, so that GPU work, read-back and the encoder
// overlap.
//
//   job.nv12 = wants_nv12;                      // before the encoder command is built
//   spec.nv12 = job.sends_nv12();               // the encoder reads what the pump sends
//   PLOVIK_ASSIGN_OR_RETURN(common::Child encoder,
//   command.set_stdin(common::Stdio::pipe()).spawn()); std::optional<std::vector<std::uint8_t>>
//   poster; auto pumped = encode::pump_frames(job, encoder, frames, true, 12, poster, 88.0,
//   progress);
//
// After a failure the writer is left to finish on its own: it writes what was queued, closes the
// encoder's standard input and ends; the caller stops the encoder. A job is pumped again after a
// failure only once settle_failed_pump() has collected what the failed pump left.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/frames/job.hpp"

namespace framekiln::encode {

// Renders `frames` (timeline frames in order, not necessarily contiguous) of `job` into the
// encoder's standard input, which the pump takes over. Progress goes out as stage 2 for every
// frame the encoder took, from 8 % up to `top`; while nothing moves the pump and its writer ask
// (common::progress questions) at least every second. A false answer ends with
// "export canceled by user". When
// `poster_wanted` and `poster_frame` is in the list, its RGBA bytes land in `poster_out`.
// Errors: "ffmpeg stdin", the composition's error, "frame {} rendered without its source — ...",
// "export canceled by user", "the encoder stopped taking frames ..." and "frame writer panicked
// ...". Broken invariants (a ring fault, a thread that cannot start, NV12 asked of a target that
// cannot pack it) throw common::Panic.
common::Status pump_frames(Job& job, common::Child& encoder, std::span<const std::uint64_t> frames,
                           bool poster_wanted, std::uint64_t poster_frame,
                           std::optional<std::vector<std::uint8_t>>& poster_out, double top,
                           const ProgressFn& progress);

// After a failed pump, once its encoder has been stopped and collected: collects the read-backs
// still in flight and waits for every frame lent to the pump's writer (which lets go of them once
// its encoder has gone), so that the job can be pumped again from its first frame.
void settle_failed_pump(Job& job);

}  // namespace framekiln::encode
