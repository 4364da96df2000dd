// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// How the worker ends when asked to from outside: SIGTERM, SIGINT or SIGHUP, or its parent going
// away (standard input closed, with PLOVIK_EXIT_ON_STDIN_CLOSE=1). An export that is running is
// cancelled (its ticks answer "stop") and cleans up as a cancel does, unless its file already
// holds its name in the user's folder: that one is kept, and its row and history copy are
// finished first. The process then ends as it would have without any of this: by the signal, or
// with exit code 0 after the parent left.
// Whichever way it ends, it first ends and collects the children it started (encoders, encoder
// probes, also those of threads that nobody joins) and removes its temporary folders and files.
// A signal is always heard: the end signals are blocked in every thread, and one thread takes
// them. Its stop is bounded whatever a thread waits on: an export that has not stopped 5 s after
// the signal gets its children ended, one that still has not 5 s later (stuck in the kernel, on
// a mount that stopped answering) is left, and each step of the way out has a bound of its own.
// An export whose lease lapsed is held to the same bounds (after_lapse).
//
//   shutdown::block_end_signals();         // first of all, before any thread starts
//   shutdown::install();                   // in main, before any thread starts
//   { shutdown::Running running; ... }     // around an export: a signal cancels it
//   if (shutdown::requested()) ...         // every tick
//   shutdown::honour();                    // after an export: ends the process when asked to
//   shutdown::leave_nothing_behind();      // before any other exit (_exit)
#pragma once

#include <string>

namespace framekiln::shutdown {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it starts: only
// the signal thread of install() takes them. Children get them back (common::Command). Safe before
// anything else runs (only system calls).
void block_end_signals() noexcept;

// Starts the thread "signals", which takes the end signals: the first is logged at once ("SIG{}
// received — stopping worker") and stops a running export (see above); with none running it ends
// the process at once, after leave_nothing_behind, by the signal's default action.
void install();

// Whether the worker was asked to end (a signal, or the parent going away).
bool requested();

// The parent went away: the running export stops like a cancel.
void request_after_parent_left();

// The running export's lease lapsed: it stops by itself as on a cancel, and the worker goes on as
// after any lapse. Should it not have stopped within the bounds of a signal's stop (a thread
// waits on a disk or a network that does not answer), it is left, and the process ends as after
// a signal but with kExitError and "framekiln: {text}" on standard error. Only once install() ran.
void after_lapse(std::string text);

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
// still running), then leaves nothing behind: the way out of a worker asked to end. Should a step
// not return within its bound, the children are killed and the process ends at once (by the
// signal that asked, else with 0).
void finish_then_leave_nothing_behind() noexcept;

}  // namespace framekiln::shutdown
