// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/thread.hpp"

#include <pthread.h>

#include "common/panic.hpp"

namespace common {

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() noexcept {
    set_thread_name(name);
    try {
      body();
    } catch (...) {
      // The process-wide hook decides: the default logs and lets the thread end; the desktop
      // shell's records the panic and ends the process.
      run_panic_hook(panic_info(std::current_exception(), name));
    }
  });
}

}  // namespace common
