// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <vector>

namespace common::log {
namespace {

std::shared_ptr<spdlog::sinks::stderr_sink_mt> shared_sink() {
  static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return sink;
}

// Never destroyed, like the loggers below.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Every logger handed out lives until the process is gone: a detached thread (a progress
// reporter, an ffmpeg log reader) may still hold or use one while statics are destroyed at exit.
std::vector<std::shared_ptr<spdlog::logger>>& kept_loggers() {
  static auto* loggers = new std::vector<std::shared_ptr<spdlog::logger>>;
  return *loggers;
}

}  // namespace

void init_from_env() {
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  std::lock_guard lock(registry_mutex());
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = std::make_shared<spdlog::logger>(target, shared_sink());
  // initialize_logger applies the levels loaded from SPDLOG_LEVEL to late-created loggers too.
  // It also installs the registry's default pattern, so ours is set after it.
  spdlog::initialize_logger(logger);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  kept_loggers().push_back(logger);
  return logger;
}

void flush_all() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

}  // namespace common::log
