// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Named threads whose body cannot let an exception escape (that would end the process).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace common {

// Starts `body` on a new std::thread named `name` (cut to 15 bytes, the kernel's limit). An
// exception that escapes `body` goes to the process-wide panic hook (common/panic.hpp); the
// default hook logs it under "common::thread" and the thread ends quietly.
std::thread spawn_named(std::string name, std::function<void()> body);

// Names the calling thread.
void set_thread_name(const std::string& name);

}  // namespace common
