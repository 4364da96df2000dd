// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test program: installs the shell's crash hook for the file given and panics the way the
// second argument says. Before it panics it prints where (file:line) the panic is raised.
//
//   crash_probe /tmp/x/crash.json panic|error|other|terminate
#include <cstdio>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

#include "app_lib/shell/crash.hpp"
#include "common/result.hpp"
#include "common/thread.hpp"

namespace {

void say_where(std::source_location here) {
  std::printf("%s:%u\n", here.file_name(), here.line() + 1);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  app_lib::install_panic_hook(argv[1]);
  const std::string mode = argv[2];
  if (mode == "terminate") {
    // A plain std::thread: the exception reaches std::terminate.
    std::thread([] {
      say_where(std::source_location::current());
      throw common::Panic("escaped a plain thread");
    }).join();
    return 0;
  }
  common::spawn_named("probe", [mode] {
    if (mode == "panic") {
      say_where(std::source_location::current());
      throw common::Panic("probe panicked: " + std::to_string(42));
    }
    if (mode == "error") throw std::runtime_error("a runtime error");
    throw 42;
  }).join();
  return 0;  // not reached: the hook ends the process
}
