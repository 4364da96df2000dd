// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/process.hpp"

namespace {

using common::progress::AskingOnly;
using common::progress::is_a_question;
using common::progress::Meter;
using namespace std::chrono_literals;

// Waits until the task at `proc` (a /proc folder) sits in one of the system calls `numbers`:
// from then on it does nothing until it is woken.
void wait_until_in(const std::string& proc, std::initializer_list<long> numbers) {
  for (;;) {
    std::ifstream in(proc + "/syscall");
    long number = -1;
    if (in >> number && std::find(numbers.begin(), numbers.end(), number) != numbers.end()) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Looks until the meter sees a move; false only when `limit` looks saw none.
bool sees_a_move(Meter& meter, int limit = 6000) {
  for (int look = 0; look < limit; ++look) {
    if (meter.moved()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProgressTest, AskingOnlyMakesThisThreadsCallsQuestionsForItsLifetime) {
  EXPECT_FALSE(is_a_question());
  {
    const AskingOnly outer;
    EXPECT_TRUE(is_a_question());
    {
      const AskingOnly inner;
      EXPECT_TRUE(is_a_question());
    }
    EXPECT_TRUE(is_a_question());
    bool other_thread = true;
    std::thread([&] { other_thread = is_a_question(); }).join();
    EXPECT_FALSE(other_thread);
  }
  EXPECT_FALSE(is_a_question());
}

// A child that writes moves; one that sleeps does not; one that has gone does not.
TEST(ProgressTest, AChildMovesWhileItWritesAndNotWhileItWaits) {
  const struct {
    const char* name;
    const char* script;
    bool moves;
  } cases[] = {
      {"writes now and then", "while :; do echo x; sleep 0.2; done > /dev/null", true},
      {"waits", "exec sleep 600", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = common::Command("sh").args({"-c", c.script}).spawn();
    ASSERT_TRUE(child) << child.error();
    // The shell has started (exec'd or looping) once its counters can be read.
    while (!common::progress::work_of_process(child->id())) std::this_thread::sleep_for(1ms);
    Meter meter;
    meter.watch_process(child->id());
    if (c.moves) {
      EXPECT_TRUE(sees_a_move(meter));
    } else {
      // Once it sleeps, its counters stay where they are.
      wait_until_in("/proc/" + std::to_string(child->id()), {SYS_nanosleep, SYS_clock_nanosleep});
      (void)meter.moved();
      for (int look = 0; look < 20; ++look) {
        EXPECT_FALSE(meter.moved()) << "look " << look;
        std::this_thread::sleep_for(10ms);
      }
    }
    child->kill_and_wait();
    (void)meter.moved();
    EXPECT_FALSE(meter.moved());
  }
}

// Waits until every process of the family of `pid` sits in a sleep or a wait for its children.
void wait_until_family_sleeps(pid_t pid) {
  const std::initializer_list<long> idle = {SYS_nanosleep, SYS_clock_nanosleep, SYS_wait4};
  wait_until_in("/proc/" + std::to_string(pid), idle);
  for (const auto& [member, work] : common::progress::work_of_family(pid)) {
    wait_until_in("/proc/" + std::to_string(member.pid), idle);
  }
}

// A child's work counts with what it started: a script that runs the worker as its own child (not
// by exec) moves while that child works, and not while all of them wait.
TEST(ProgressTest, AChildMovesWhileAProcessItStartedWorks) {
  const struct {
    const char* name;
    const char* script;
    bool moves;
  } cases[] = {
      {"its child writes", "sh -c 'while :; do echo x; sleep 0.2; done > /dev/null'; :", true},
      {"its grandchild writes",
       "sh -c \"sh -c 'while :; do echo x; sleep 0.2; done > /dev/null'; :\"; :", true},
      {"its child waits", "sleep 600; :", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = common::Command("sh").args({"-c", c.script}).spawn();
    ASSERT_TRUE(child) << child.error();
    while (!common::progress::work_of_process(child->id())) std::this_thread::sleep_for(1ms);
    Meter meter;
    meter.watch_process(child->id());
    if (c.moves) {
      EXPECT_TRUE(sees_a_move(meter));
    } else {
      wait_until_family_sleeps(child->id());
      (void)meter.moved();
      for (int look = 0; look < 20; ++look) {
        EXPECT_FALSE(meter.moved()) << "look " << look;
        std::this_thread::sleep_for(10ms);
      }
    }
    child->kill_and_wait();
  }
}

// A thread of this process is watched alone: one that works moves, one that waits does not.
TEST(ProgressTest, AThreadMovesWhileItWorksAndNotWhileItWaits) {
  std::mutex mu;
  std::condition_variable cv;
  bool end = false;
  std::atomic<pid_t> waiter_id{0};
  std::atomic<pid_t> worker_id{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    waiter_id = common::progress::this_thread_id();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return end; });
  });
  std::thread worker([&] {
    worker_id = common::progress::this_thread_id();
    volatile std::uint64_t sum = 0;
    while (!stop.load()) sum = sum + 1;
  });
  while (waiter_id == 0 || worker_id == 0) std::this_thread::yield();
  Meter working;
  working.watch_thread(worker_id);
  EXPECT_TRUE(sees_a_move(working));
  Meter waiting;
  wait_until_in("/proc/self/task/" + std::to_string(waiter_id), {SYS_futex});
  waiting.watch_thread(waiter_id);
  for (int look = 0; look < 20; ++look) {
    EXPECT_FALSE(waiting.moved()) << "look " << look;
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  {
    std::lock_guard lock(mu);
    end = true;
  }
  cv.notify_all();
  waiter.join();
  worker.join();
}

TEST(ProgressTest, ACountMovesWhenItIsRaised) {
  auto count = std::make_shared<std::atomic<std::uint64_t>>(5);
  Meter meter;
  meter.watch(count);
  meter.watch(nullptr);
  EXPECT_FALSE(meter.moved());
  count->fetch_add(1);
  EXPECT_TRUE(meter.moved());
  EXPECT_FALSE(meter.moved());
}

// CPU time alone counts as moving only for a while after the last I/O or count: a thread that
// spins without reading or writing a byte (on nothing, or on reads that bring nothing) moves for
// kCpuAlone, then no more, until something it watches moves again.
TEST(ProgressTest, CpuTimeAloneMovesOnlyForAWhileAfterTheLastIo) {
  const struct {
    const char* name;
    bool reads;
  } cases[] = {{"spins on nothing", false}, {"spins on empty reads", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::atomic<pid_t> spinner_id{0};
    std::thread spinner([&] {
      spinner_id = common::progress::this_thread_id();
      const int empty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      char byte = 0;
      volatile std::uint64_t sum = 0;
      while (!stop.load()) {
        if (c.reads) {
          sum = sum + static_cast<std::uint64_t>(::read(empty, &byte, 1) + 1);
        } else {
          sum = sum + 1;
        }
      }
      ::close(empty);
    });
    while (spinner_id == 0) std::this_thread::yield();
    auto now = std::chrono::steady_clock::now();
    Meter meter([&now] { return now; });
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    meter.watch(count);
    meter.watch_thread(spinner_id);
    // Just within the bound after the meter was made, then just past it.
    now += common::progress::kCpuAlone - 1s;
    EXPECT_TRUE(sees_a_move(meter));
    now += 2s;
    for (int look = 0; look < 20; ++look) {
      EXPECT_FALSE(meter.moved()) << "look " << look;
      std::this_thread::sleep_for(10ms);
    }
    // A count raised is a move, and the CPU time counts again from there.
    count->fetch_add(1);
    EXPECT_TRUE(meter.moved());
    now += common::progress::kCpuAlone - 1s;
    EXPECT_TRUE(sees_a_move(meter));
    stop = true;
    spinner.join();
  }
}

}  // namespace
