// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "common/thread.hpp"

namespace {

common::Result<int> half(int n) {
  if (n % 2 != 0) return common::fail("odd number " + std::to_string(n));
  return n / 2;
}

common::Result<int> quarter(int n) {
  PLOVIK_ASSIGN_OR_RETURN(int h, half(n));
  PLOVIK_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Result, MacrosPassValuesAndErrorsThrough) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd number 3");
}

TEST(AtomicFile, WritesReplacesAndLeavesNoTemporary) {
  auto dir = std::filesystem::temp_directory_path() / ("plovik-common-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "a.txt";
  ASSERT_TRUE(common::write_file_atomic(file, "first"));
  ASSERT_TRUE(common::write_file_atomic(file, "second"));
  EXPECT_EQ(common::read_file(file, 100).value(), "second");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.txt.tmp"));
  EXPECT_FALSE(common::read_file(file, 3).has_value());
  EXPECT_FALSE(common::write_file_atomic(dir / "missing" / "b.txt", "x").has_value());
  std::filesystem::remove_all(dir);
}

TEST(Thread, EscapingExceptionDoesNotEndTheProcess) {
  std::atomic<bool> ran{false};
  auto t = common::spawn_named("a-very-long-thread-name", [&] {
    ran = true;
    throw std::runtime_error("boom");
  });
  t.join();
  EXPECT_TRUE(ran);
}

TEST(Panic, ReportsTheMessageAndWhereItWasRaised) {
  int line = 0;
  std::exception_ptr raised;
  try {
    line = static_cast<int>(std::source_location::current().line()) + 1;
    throw common::Panic("broken invariant");
  } catch (...) {
    raised = std::current_exception();
  }
  common::PanicInfo info = common::panic_info(raised, "t");
  EXPECT_EQ(info.message, "broken invariant");
  EXPECT_TRUE(std::string(info.file).ends_with("common_test.cpp")) << info.file;
  EXPECT_EQ(info.line, static_cast<std::uint32_t>(line));
  EXPECT_EQ(info.thread, "t");

  auto other = common::panic_info(std::make_exception_ptr(std::runtime_error("plain")), "t");
  EXPECT_EQ(other.message, "plain");
  EXPECT_EQ(other.file, "unknown");
  EXPECT_EQ(common::panic_info(std::make_exception_ptr(42), "t").message, "panic");
}

TEST(Panic, TheProcessHookSeesEveryEscapedThreadException) {
  std::vector<common::PanicInfo> seen;
  std::mutex mu;
  common::PanicHook previous = common::take_panic_hook();
  common::set_panic_hook([&](const common::PanicInfo& info) {
    std::lock_guard lock(mu);
    seen.push_back(info);
  });
  common::spawn_named("hook-test", [] { throw common::Panic("from a thread"); }).join();
  common::set_panic_hook(previous);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "from a thread");
  EXPECT_EQ(seen[0].thread, "hook-test");
  EXPECT_GT(seen[0].line, 0u);
}

}  // namespace
