// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Levelled logging with one named logger per module path ("framekiln::claimed", "app_lib::quit").
// All loggers write to standard error; the level filter comes from SPDLOG_LEVEL (default info),
// read once by init_from_env().
//
//   static auto log = common::log::get("framekiln::claimed");
//   log->info("claimed export {}", id);
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace common::log {

// Reads SPDLOG_LEVEL ("info", "debug", "framekiln::claimed=debug,warn", ...). Call once in main().
void init_from_env();

// The logger of a module path; created on first use. Thread-safe.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Flushes every logger (before _exit and the like).
void flush_all();

}  // namespace common::log
