// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/progress.hpp"

#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace common::progress {
namespace {

thread_local bool t_asking = false;

// CPU time counts as moving from two clock ticks on between looks: a thread or child that only
// polls for something that never comes creeps by less, one that works moves by more, even on a
// loaded machine, at least now and then.
constexpr std::uint64_t kCpuMoved = 2;

std::optional<std::string> read_small(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// utime + stime of a stat line: fields 14 and 15, counted after the command's closing
// parenthesis (the command itself may hold spaces and parentheses).
std::optional<std::uint64_t> cpu_of(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::uint64_t total = 0;
  // Field 3 (state) is the first after the parenthesis.
  for (int at = 3; at <= 15 && fields >> field; ++at) {
    if (at < 14) continue;
    const auto value = number(field);
    if (!value) return std::nullopt;
    total += *value;
  }
  return total;
}

// rchar, wchar, syscr and syscw summed: any read or write moves it, a pipe's as a disk's.
std::uint64_t io_of(const std::string& io) {
  std::uint64_t total = 0;
  std::istringstream lines(io);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key(line.data(), colon);
    if (key != "rchar" && key != "wchar" && key != "syscr" && key != "syscw") continue;
    std::string_view value(line);
    value.remove_prefix(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    total += number(value).value_or(0);
  }
  return total;
}

std::optional<Work> work_in(const std::string& base) {
  const auto stat = read_small(base + "/stat");
  if (!stat) return std::nullopt;
  const auto cpu = cpu_of(*stat);
  if (!cpu) return std::nullopt;
  Work work{.cpu = *cpu};
  // Without the I/O counters (a kernel built without them) the CPU time alone tells.
  if (const auto io = read_small(base + "/io")) work.io = io_of(*io);
  return work;
}

// A block device's counters, a partition's as a whole disk's.
std::string block_stat_path(dev_t dev) {
  return "/sys/dev/block/" + std::to_string(::major(dev)) + ":" + std::to_string(::minor(dev)) +
         "/stat";
}

// The sectors written, field 7 of a block device's stat file (the same in a partition's).
std::optional<std::uint64_t> sectors_in_stat(const std::string& stat) {
  std::istringstream fields(stat);
  std::string field;
  for (int at = 1; at <= 7 && fields >> field; ++at) {
    if (at == 7) return number(field);
  }
  return std::nullopt;
}

// The sectors written to the device `dev`, or, when it is no block device of its own, to every
// disk together (from /proc/diskstats, where they are field 10 of each line).
std::optional<std::uint64_t> sectors_written(dev_t dev) {
  if (::major(dev) != 0) {
    if (const auto stat = read_small(block_stat_path(dev))) return sectors_in_stat(*stat);
  }
  const auto all = read_small("/proc/diskstats");
  if (!all) return std::nullopt;
  std::uint64_t total = 0;
  bool any = false;
  std::istringstream lines(*all);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int at = 1; at <= 10 && fields >> field; ++at) {
      if (at != 10) continue;
      if (const auto value = number(field)) {
        total += *value;
        any = true;
      }
    }
  }
  if (!any) return std::nullopt;
  return total;
}

// Dirty plus Writeback of /proc/meminfo, in kB.
std::optional<std::uint64_t> pending_writeback() {
  const auto info = read_small("/proc/meminfo");
  if (!info) return std::nullopt;
  std::uint64_t total = 0;
  int found = 0;
  std::istringstream lines(*info);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key(line.data(), colon);
    if (key != "Dirty" && key != "Writeback") continue;
    std::string_view value(line);
    value.remove_prefix(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    const auto kb = number(value);
    if (!kb) return std::nullopt;
    total += *kb;
    ++found;
  }
  if (found != 2) return std::nullopt;
  return total;
}

}  // namespace

bool is_a_question() { return t_asking; }

AskingOnly::AskingOnly() : outer_(std::exchange(t_asking, true)) {}

AskingOnly::~AskingOnly() { t_asking = outer_; }

std::optional<Work> work_of_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return work_in("/proc/" + std::to_string(pid));
}

std::optional<Work> work_of_thread(pid_t tid) {
  if (tid <= 0) return std::nullopt;
  // Under task/: /proc/<tid> would count the whole process.
  return work_in("/proc/self/task/" + std::to_string(tid));
}

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void Meter::watch_process(pid_t pid) { tasks_.push_back({pid, false, work_of_process(pid)}); }

void Meter::watch_thread(pid_t tid) { tasks_.push_back({tid, true, work_of_thread(tid)}); }

void Meter::watch(std::shared_ptr<const std::atomic<std::uint64_t>> count) {
  if (!count) return;
  const std::uint64_t now = count->load(std::memory_order_relaxed);
  counts_.push_back({std::move(count), now});
}

void Meter::watch_writeback(dev_t dev) {
  writebacks_.push_back({dev, sectors_written(dev), pending_writeback()});
}

bool Meter::moved() {
  bool any = false;
  for (auto& w : writebacks_) {
    const auto sectors = sectors_written(w.dev);
    const auto pending = pending_writeback();
    if (sectors && w.sectors && *sectors != *w.sectors) any = true;
    if (pending && w.pending && *pending < *w.pending) any = true;
    w.sectors = sectors;
    w.pending = pending;
  }
  for (auto& task : tasks_) {
    auto now = task.thread ? work_of_thread(task.id) : work_of_process(task.id);
    if (now && task.last && (now->io != task.last->io || now->cpu >= task.last->cpu + kCpuMoved)) {
      any = true;
    }
    task.last = now;
  }
  for (auto& count : counts_) {
    const std::uint64_t now = count.count->load(std::memory_order_relaxed);
    if (now != count.last) any = true;
    count.last = now;
  }
  return any;
}

}  // namespace common::progress
