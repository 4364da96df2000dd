// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/panic.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "common/result.hpp"

namespace common {
namespace {

// Logs the failing thread's name, message and source location; the slot is reset to this hook
// whenever no hook is given.
void default_hook(const PanicInfo& info) {
  log::get("common::thread")
      ->error("thread {} failed: {} (at {}:{})", info.thread, info.message, info.file, info.line);
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// The one hook slot, read and written only under hook_mutex.
PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

// Reports the exception in flight, or a placeholder when there is none, then flushes the logs and
// aborts.
void on_terminate() {
  std::exception_ptr e = std::current_exception();
  PanicInfo info =
      e ? panic_info(e, current_thread_name())
        : PanicInfo{"terminate called without an exception", "unknown", 0, current_thread_name()};
  run_panic_hook(info);
  log::flush_all();
  std::abort();
}

}  // namespace

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  PanicHook old = std::move(hook_slot());
  hook_slot() = default_hook;
  // The returned hook is never empty, and the slot is left holding default_hook.
  return old ? old : PanicHook(default_hook);
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = hook ? std::move(hook) : PanicHook(default_hook);
}

// Panic fills message, file and line; std::exception fills only the message; anything else keeps
// the defaults.
PanicInfo panic_info(const std::exception_ptr& e, std::string thread) {
  PanicInfo info{"panic", "unknown", 0, std::move(thread)};
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    info.message = p.message;
    info.file = p.location.file_name();
    info.line = p.location.line();
  } catch (const std::exception& x) {
    info.message = x.what();
  } catch (...) {
  }
  return info;
}

void run_panic_hook(const PanicInfo& info) noexcept {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    // The hook is copied out so it runs without the lock held, which lets a hook call
    // set_panic_hook.
    hook = hook_slot();
  }
  try {
    // Anything the hook throws is dropped, since this function is noexcept.
    hook(info);
  } catch (...) {
  }
}

void die_of_panic(const std::exception_ptr& e) noexcept {
  run_panic_hook(panic_info(e, current_thread_name()));
  log::flush_all();
  ::_exit(101);
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

std::string current_thread_name() {
  // The main thread's kernel thread id equals the pid.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "unnamed";
  }
  return name;
}

}  // namespace common
