// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <system_error>

#include "common/panic.hpp"

namespace common {
namespace {

// The body every named thread runs: its name, then `body` with nothing escaping.
auto guarded(std::string name, std::move_only_function<void()> body) {
  return [name = std::move(name), body = std::move(body)]() mutable noexcept {
    set_thread_name(name);
    try {
      body();
    } catch (...) {
      // The process-wide hook decides: the default logs and lets the thread end; the desktop
      // shell's records the panic and ends the process.
      run_panic_hook(panic_info(std::current_exception(), name));
    }
  };
}

}  // namespace

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::thread spawn_named(std::string name, std::move_only_function<void()> body) {
  return std::thread(guarded(std::move(name), std::move(body)));
}

common::Result<std::jthread> try_spawn_named(std::string name,
                                             std::move_only_function<void()> body) {
  try {
    return std::jthread(guarded(std::move(name), std::move(body)));
  } catch (const std::system_error& e) {
    return common::fail(e.code().message());
  }
}

}  // namespace common
