// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/thread.hpp"

#include <pthread.h>

#include <system_error>

#include "common/log.hpp"

namespace common {
namespace {

// The body every named thread runs: its name, then `body` with nothing escaping.
auto guarded(std::string name, std::move_only_function<void()> body) {
  return [name = std::move(name), body = std::move(body)]() mutable noexcept {
    set_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      log::get("common::thread")->error("thread {} failed: {}", name, e.what());
    } catch (...) {
      log::get("common::thread")->error("thread {} failed", name);
    }
  };
}

}  // namespace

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
