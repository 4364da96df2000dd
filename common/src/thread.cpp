// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/thread.hpp"

#include <pthread.h>

#include "common/log.hpp"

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
    } catch (const std::exception& e) {
      log::get("common::thread")->error("thread {} failed: {}", name, e.what());
    } catch (...) {
      log::get("common::thread")->error("thread {} failed", name);
    }
  });
}

}  // namespace common
