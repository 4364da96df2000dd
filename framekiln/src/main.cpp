// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// framekiln, the render worker. Exit codes: 0 done, 1 failed ("framekiln: {error}" on standard
// error), 70 ended by the job watchdog.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/process.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"
#include "framekiln/service/shutdown.hpp"
#include "framekiln/service/worker.hpp"
#include "framekiln/service/workspace.hpp"

namespace {

// Before any library's initialiser (one may start a thread) and before main: every thread the
// process ever has keeps the end signals blocked, and the signal thread alone takes them.
void block_end_signals_first(int, char**, char**) { framekiln::shutdown::block_end_signals(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const block_end_signals_early)(
    int, char**, char**) = block_end_signals_first;

// Threads (the font loader, the stdin watcher, an encoder warm-up) may still run: end without
// running static destructors under them, and without leaving their children running.
[[noreturn]] void finish(int code) {
  framekiln::shutdown::leave_nothing_behind();
  common::log::flush_all();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: a closed pipe must be an error, not a signal, and curl's global start is
  // not thread-safe.
  common::ignore_sigpipe();
  // What an encoder's family leaves (a daemon that left its process group) comes back here, to
  // be ended with the family.
  common::adopt_orphans();
  // Whatever ends the worker, an encoder (and what it left in its group) ends with it.
  common::tie_children_to_this_process();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  framekiln::media_ffmpeg::route_ffmpeg_log();
  common::log::init_from_env();
  framekiln::shutdown::install();
  framekiln::start_stdin_watcher();

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  common::Status ran;
  try {
    ran = framekiln::run(arguments);
  } catch (const common::Panic& p) {
    ran = common::fail(p.message);
  } catch (const std::exception& e) {
    ran = common::fail(e.what());
  }
  // Asked to end from outside: the export was cancelled and cleaned up; end as asked.
  framekiln::shutdown::honour();
  if (!ran) {
    std::fprintf(stderr, "framekiln: %s\n", ran.error().c_str());
    finish(framekiln::kExitError);
  }
  finish(framekiln::kExitOk);
}
