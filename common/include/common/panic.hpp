// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The process-wide panic hook. A panic is a `common::Panic` (or any exception) that escapes a
// thread body started with `spawn_named`, a callback that must not unwind further, or reaches
// std::terminate. Each of those places turns the exception into a `PanicInfo` and runs the one
// hook of the process. The default hook logs the panic and returns; a program that must record
// panics (the desktop shell) takes the default and installs its own in front of it:
//
//   auto previous = common::take_panic_hook();
//   common::set_panic_hook([previous](const common::PanicInfo& info) {
//     record(info);
//     previous(info);
//   });
//
// Signals (SIGSEGV and the like) are not panics: nothing here runs from a signal handler.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace common {

struct PanicInfo {
  std::string message;  // the exception's text; "panic" when it carries none
  std::string file;     // where a common::Panic was raised; "unknown" for other exceptions
  std::uint32_t line = 0;
  std::string thread;  // the name of the panicking thread
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Returns the installed hook and puts the default one back in its place.
PanicHook take_panic_hook();
// Replaces the hook. Thread-safe; a panic running the old hook finishes with it.
void set_panic_hook(PanicHook hook);

// What a caught exception says: a common::Panic gives its message and location, another
// std::exception its what() text, anything else "panic".
PanicInfo panic_info(const std::exception_ptr& e, std::string thread);
// Runs the installed hook for `info`. An exception thrown by the hook is dropped.
void run_panic_hook(const PanicInfo& info) noexcept;

// For panics that must not unwind any further (C callbacks, std::terminate): runs the hook,
// flushes the logs and ends the process with status 101 without running destructors.
[[noreturn]] void die_of_panic(const std::exception_ptr& e) noexcept;

// Makes std::terminate (an exception that escapes main or a plain std::thread, a throwing
// noexcept function) run the hook before the process aborts. Idempotent.
void install_terminate_handler();

// The name of the calling thread ("main" for the process's first thread).
std::string current_thread_name();

}  // namespace common
