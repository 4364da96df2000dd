// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/progress.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What a stat line tells: utime + stime (fields 14 and 15) and the start time (field 22), counted
// after the command's closing parenthesis (the command itself may hold spaces and parentheses).
struct Stat {
  std::uint64_t cpu = 0;
  std::uint64_t start = 0;
};

std::optional<Stat> stat_of(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  Stat out;
  // Field 3 (state) is the first after the parenthesis.
  int at = 3;
  for (; at <= 22 && fields >> field; ++at) {
    if (at != 14 && at != 15 && at != 22) continue;
    const auto value = number(field);
    if (!value) return std::nullopt;
    (at == 22 ? out.start : out.cpu) += *value;
  }
  if (at <= 22) return std::nullopt;
  return out;
}

// rchar and wchar summed: any byte read or written moves it, a pipe's as a disk's. The counts of
// calls stay out: a loop of reads that bring nothing (an empty pipe, end of file) only spins.
std::uint64_t io_of(const std::string& io) {
  std::uint64_t total = 0;
  std::istringstream lines(io);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key(line.data(), colon);
    if (key != "rchar" && key != "wchar") continue;
    std::string_view value(line);
    value.remove_prefix(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    total += number(value).value_or(0);
  }
  return total;
}

// The counters under `base` (a /proc folder), with the start time of their process.
std::optional<std::pair<Work, std::uint64_t>> work_and_start_in(const std::string& base) {
  const auto stat = read_small(base + "/stat");
  if (!stat) return std::nullopt;
  const auto fields = stat_of(*stat);
  if (!fields) return std::nullopt;
  Work work{.cpu = fields->cpu};
  // Without the I/O counters (a kernel built without them) the CPU time alone tells.
  if (const auto io = read_small(base + "/io")) work.io = io_of(*io);
  return std::pair{work, fields->start};
}


std::optional<Work> work_in(const std::string& base) {
  auto found = work_and_start_in(base);
  if (!found) return std::nullopt;
  return found->first;
}

// The children of every thread of `pid`, as the kernel lists them; none when they cannot be read.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  std::filesystem::directory_iterator it(task, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto list = read_small(it->path().string() + "/children");
    if (!list) continue;
    std::istringstream pids(*list);
    for (pid_t child = 0; pids >> child;) out.push_back(child);
  }
  return out;
}

// More than any encoder starts: a bound on a walk that a fork loop could otherwise keep busy.
constexpr std::size_t kMaxFamily = 4096;

}  // namespace

std::map<Member, Work> work_of_family(pid_t pid) {
  std::map<Member, Work> family;
  if (pid <= 0) return family;
  std::vector<pid_t> next{pid};
  std::set<pid_t> seen;
  while (!next.empty() && family.size() < kMaxFamily) {
    const pid_t at = next.back();
    next.pop_back();
    // A number met twice was given again while we walked: the first look stands.
    if (!seen.insert(at).second) continue;
    const auto found = work_and_start_in("/proc/" + std::to_string(at));
    if (!found) continue;  // gone meanwhile, and what it started with it from this walk
    family.emplace(Member{at, found->second}, found->first);
    for (const pid_t child : children_of(at)) next.push_back(child);
  }
  return family;
}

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

Meter::Meter(std::function<std::chrono::steady_clock::time_point()> clock)
    : clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      last_io_(clock_()) {}

void Meter::watch_process(pid_t pid) { families_.push_back({pid, work_of_family(pid)}); }

void Meter::watch_thread(pid_t tid) { tasks_.push_back({tid, work_of_thread(tid)}); }

void Meter::watch(std::shared_ptr<const std::atomic<std::uint64_t>> count) {
  if (!count) return;
  const std::uint64_t now = count->load(std::memory_order_relaxed);
  counts_.push_back({std::move(count), now});
}

bool Meter::moved() {
  bool io = false;
  bool cpu = false;
  for (auto& task : tasks_) {
    auto now = work_of_thread(task.id);
    if (now && task.last) {
      io = io || now->io != task.last->io;
      cpu = cpu || now->cpu >= task.last->cpu + kCpuMoved;
    }
    task.last = now;
  }
  // A family is compared member by member: one that ended, or one that began, since the last
  // look is no move by itself (the sum would fall, or jump by all a new process did before).
  for (auto& family : families_) {
    auto now = work_of_family(family.root);
    std::uint64_t ticks = 0;
    for (const auto& [member, work] : now) {
      const auto before = family.last.find(member);
      if (before == family.last.end()) continue;
      io = io || work.io != before->second.io;
      if (work.cpu > before->second.cpu) ticks += work.cpu - before->second.cpu;
    }
    cpu = cpu || ticks >= kCpuMoved;
    family.last = std::move(now);
  }
  for (auto& count : counts_) {
    const std::uint64_t now = count.count->load(std::memory_order_relaxed);
    io = io || now != count.last;
    count.last = now;
  }
  const auto now = clock_();
  if (io) last_io_ = now;
  return io || (cpu && now - last_io_ < kCpuAlone);
}

}  // namespace common::progress
