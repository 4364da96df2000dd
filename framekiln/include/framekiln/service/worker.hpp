// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker process around everything else: environment file, FFmpeg start, the font loader,
// the command line and its modes (GPU probe, watch, one export, local render).
//
//   int main(int argc, char** argv) {   // after SIGPIPE, curl and the logger
//     auto ran = framekiln::run({argv + 1, argv + argc});
//     ...
//   }
//
//   framekiln --probe-gpu                                   # prints "gpu ok"
//   framekiln --watch [--idle-exit 300]                     # claims and renders exports
//   framekiln --export-id e1                                # claims one export
//   framekiln --timeline project.json --out clip.mp4        # a whole export
//   framekiln --timeline project.json --png f.png --frame 42
//   framekiln --project <uuid> --out clip.mp4               # from the hosted database
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/service/service_timing.hpp"

namespace framekiln {

// Loads the environment file: none when PLOVIK_NO_ENV_FILE is "1", else PLOVIK_ENV_FILE, else
// .env.local in the workspace folder.
void load_env_file();

// Removes what exports of ended processes left in $TMPDIR (temporary outputs, download folders,
// work folders) and in EXPORT_COPY_DIR (work folders, hidden copies): those whose owner mark
// proves them ours and nobody holds, never a live worker's nor a folder without a mark
// (common/owned_dir.hpp).
void sweep_leftovers();

// The whole run after the logger: environment file, FFmpeg, fonts, the command line (the
// arguments after the program name) and the chosen mode. The error is what `main` prints after
// "framekiln: ".
common::Status run(const std::vector<std::string>& arguments);

// The queue modes' waits: the defaults, but for PLOVIK_TEST_TICK_FRESH_MS and PLOVIK_TEST_LEASE_MS
// (how long heartbeats outlive the last tick, how long a quiet export keeps its row), read only so
// that tests of a stalled export need not wait minutes. A value that is not a number of at least
// 1000 is ignored.
Timing queue_timing();

// The progress callback of a local render: logs "progress {stage} · {percent:.1}%" at info level
// and always goes on.
encode::ProgressFn cli_progress();

// When PLOVIK_EXIT_ON_STDIN_CLOSE is "1": a thread that reads standard input to its end and then
// ends the process with exit code 0 (the parent that held the pipe is gone): a running export is
// cancelled, export-finish threads get up to 30 s, and every folder the process owns is removed
// first.
void start_stdin_watcher();

}  // namespace framekiln
