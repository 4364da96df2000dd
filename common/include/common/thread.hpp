// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Named threads whose body cannot let an exception escape (that would end the process).
//
//   auto t = common::spawn_named("fonts", load_fonts);          // throws when it cannot start
//   PLOVIK_ASSIGN_OR_RETURN(std::jthread worker,                 // joined when dropped
//                           common::try_spawn_named("decode-ahead", body));
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace common {

// Starts `body` on a new std::thread named `name` (cut to 15 bytes, the kernel's limit). An
// exception that escapes `body` goes to the process-wide panic hook (common/panic.hpp); the
// default hook logs it under "common::thread" and the thread ends quietly. Throws
// std::system_error when the system cannot start a thread.
std::thread spawn_named(std::string name, std::move_only_function<void()> body);

// The same, for threads whose owner joins them: the handle joins when it is destroyed, and a
// thread that cannot start is reported as the system's error text instead of thrown. `body` is
// destroyed unrun in that case.
common::Result<std::jthread> try_spawn_named(std::string name,
                                             std::move_only_function<void()> body);

// How many processors this process may run on: its CPU affinity (taskset, a container's cpuset),
// else the machine's count; 0 when neither can be told. Pools sized from it do not start threads
// for cores they can never use.
unsigned available_cpus();

// Names the calling thread.
void set_thread_name(const std::string& name);

}  // namespace common
