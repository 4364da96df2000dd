// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// How the worker ends when asked to from outside: SIGTERM or SIGINT, or its parent going away
// (standard input closed, with PLOVIK_EXIT_ON_STDIN_CLOSE=1). An export that is running is
// cancelled (its ticks answer "stop") and cleans up as a cancel does, unless its file already
// holds its name in the user's folder: that one is kept, and its row and history copy are
// finished first. The process then ends as it would have without any of this: by the signal, or
// with exit code 0 after the parent left.
// Whichever way it ends, it first ends and collects the children it started (encoders, encoder
// probes, also those of threads that nobody joins) and removes its temporary folders and files.
//
//   shutdown::install();                   // in main, before any thread starts
//   { shutdown::Running running; ... }     // around an export: a signal cancels it
//   if (shutdown::requested()) ...         // every tick
//   shutdown::honour();                    // after an export: ends the process when asked to
//   shutdown::leave_nothing_behind();      // before any other exit (_exit)
#pragma once

namespace framekiln::shutdown {

// Handlers for SIGTERM and SIGINT that only record the signal when an export runs; with none
// running the signal ends the process at once (after leave_nothing_behind, on a thread of its
// own), as it would without them.
void install();

// Whether the worker was asked to end (a signal, or the parent going away).
bool requested();

// The parent went away: the running export stops like a cancel.
void request_after_parent_left();

// Marks an export in progress for its lifetime.
class Running {
 public:
  Running();
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

// When a signal asked the worker to end: waits for the export-finish threads (within
// claimed::kFinisherGrace), leaves nothing behind, then ends the process by that signal's default
// action (the exit status a supervisor expects). After the parent left: waits for the
// standard-input watcher to end the process (it waits for them too). Otherwise returns.
void honour();

// Ends and collects every child the process started and removes its temporary folders and
// files: the first step of every way out of the process. Any thread; never a signal handler.
void leave_nothing_behind() noexcept;

// Waits for the export-finish threads (within claimed::kFinisherGrace; a warning names those
// still running), then leaves nothing behind: the way out of a worker asked to end.
void finish_then_leave_nothing_behind() noexcept;

}  // namespace framekiln::shutdown
