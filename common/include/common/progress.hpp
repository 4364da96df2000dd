// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The words of progress. A call of a progress callback is a tick when something measurable moved
// since the last one (frames an encoder took, bytes sent or copied, samples mixed, a child's or a
// thread's I/O, and its CPU time for a while after its last I/O), and a question when nothing
// did: a question only asks whether the work goes on. A wait that sees nothing move asks; a long
// step that works ticks.
//
//   common::progress::Meter meter;
//   meter.watch_process(child.id());
//   ... every so often while waiting:
//   if (meter.moved()) { go_on = progress(stage, percent); }
//   else { const common::progress::AskingOnly asking; go_on = progress(stage, percent); }
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace common::progress {

// True inside a progress call that only asks whether the work goes on: it repeats the last figure
// and is no sign of progress (a watchdog must still see a hung step), nor a line to print.
bool is_a_question();

// For its lifetime, the progress calls of this thread are questions (is_a_question).
class AskingOnly {
 public:
  AskingOnly();
  ~AskingOnly();
  AskingOnly(const AskingOnly&) = delete;
  AskingOnly& operator=(const AskingOnly&) = delete;

 private:
  bool outer_;
};

// What a process, or one thread of this process, has done as the kernel counts it: CPU time in
// clock ticks (user + system) and I/O (bytes read and written, a pipe's as a disk's).
struct Work {
  std::uint64_t cpu = 0;
  std::uint64_t io = 0;
  bool operator==(const Work&) const = default;
};

// The counters of the process `pid` (its own threads together, not its children); none when they
// cannot be read (gone, or no /proc).
std::optional<Work> work_of_process(pid_t pid);

// One process by its number and its start time (a number given again is another process).
struct Member {
  pid_t pid = 0;
  std::uint64_t start = 0;
  auto operator<=>(const Member&) const = default;
};
// The counters of the process `pid` and of every process it started that still runs, their
// children too, each on its own; empty when `pid` cannot be read.
std::map<Member, Work> work_of_family(pid_t pid);
// The counters of one thread of this process, by its kernel id (this_thread_id).
std::optional<Work> work_of_thread(pid_t tid);

// The kernel's id of the calling thread.
pid_t this_thread_id();

// CPU time alone (no byte read or written, no count raised) counts as moving for this long after
// the last read, write or count of what a Meter watches (or its making): a child that finishes
// its file writes as it goes, one that only spins moves nothing.
inline constexpr std::chrono::seconds kCpuAlone{60};

// Watches tasks and counters; moved() tells whether any of them moved since the last look. A
// task whose counters cannot be read counts as not moving. Not thread-safe: one waiter owns it.
class Meter {
 public:
  // `clock` tells the time of each look (tests); by default the steady clock.
  explicit Meter(std::function<std::chrono::steady_clock::time_point()> clock = {});

  // A child process and what it starts (an encoder that is a script running the real one as its
  // child); their counters now are the first look.
  void watch_process(pid_t pid);
  // A thread of this process (this_thread_id); its counters now are the first look.
  void watch_thread(pid_t tid);
  // A count that the work raises as it moves (none: nothing to watch).
  void watch(std::shared_ptr<const std::atomic<std::uint64_t>> count);
  // Whether any task's I/O or any count changed, or any task's CPU time grew by a few clock
  // ticks within kCpuAlone of the last such change, since the last call (or since watched). A
  // process of a family is compared with its own last look: one that ended or began in between
  // moves nothing by itself.
  bool moved();

 private:
  struct Task {
    pid_t id;
    std::optional<Work> last;
  };
  struct Family {
    pid_t root;
    std::map<Member, Work> last;
  };
  struct Count {
    std::shared_ptr<const std::atomic<std::uint64_t>> count;
    std::uint64_t last;
  };
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::chrono::steady_clock::time_point last_io_;
  std::vector<Task> tasks_;
  std::vector<Family> families_;
  std::vector<Count> counts_;
};

}  // namespace common::progress
