// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "common/atomic_file.hpp"
#include "common/result.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"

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

TEST(Utf8, AcceptsStrictUtf8Only) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAC", true},  // two, three and four bytes
      {"caf\xE9", false},                                   // Latin-1
      {"\xC0\xAF", false},                                  // overlong "/"
      {"\xED\xA0\x80", false},                              // a surrogate
      {"\xF4\x90\x80\x80", false},                          // past U+10FFFF
      {"\xE2\x80", false},                                  // cut off
      {"\x80", false},                                      // a lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(common::valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, DebugQuotedEscapesWhatCouldForgeALogLine) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"/tmp/out.mp4", R"("/tmp/out.mp4")"},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},  // kept as they are
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\r\t", R"("line\nnext\r\t")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1B[31m\x7F", R"("\u{1b}[31m\u{7f}")"},
      {"caf\xE9", R"("caf\xE9")"},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(common::debug_quoted(c.text), c.want) << c.want;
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

}  // namespace
