// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"

namespace {

// Fails for an odd `n` with a message that names it, so `half(6)` gives 3 and `half(3)` gives the
// error "odd number 3".
common::Result<int> half(int n) {
  if (n % 2 != 0) return common::fail("odd number " + std::to_string(n));
  return n / 2;
}

// Halves twice, and the first failure is returned unchanged: `quarter(8)` goes 8 → 4 → 2, while
// `quarter(6)` goes 6 → 3 and then stops with the error from `half(3)`.
common::Result<int> quarter(int n) {
  PLOVIK_ASSIGN_OR_RETURN(int h, half(n));
  PLOVIK_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Result, MacrosPassValuesAndErrorsThrough) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd number 3");
}

// Text passes only when every sequence is complete, in its shortest form, not a surrogate and at
// most U+10FFFF; each bad case breaks exactly one of these rules.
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

// A cut-off start of a valid sequence counts as one bad part. A byte that cannot continue a
// sequence ends it, so the overlong pair gives two U+FFFD (EF BF BD), the surrogate gives three
// and the four bytes above U+10FFFF give four.
TEST(Utf8, LossyReplacesEachMaximalBadPartOnce) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94"},  // valid text is kept
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // a stray byte
      {"\xE2\x82"
       "a",
       "\xEF\xBF\xBD"
       "a"},                                                     // a cut-off sequence is one part
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // ... also at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two stray bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::lossy_utf8(c.text), c.want) << common::debug_quoted(c.text);
    // Whatever the input, the lossy output must itself pass the strict check.
    EXPECT_TRUE(common::valid_utf8(common::lossy_utf8(c.text)));
  }
}

// White space is judged by decoded code points. U+0085 is trimmed, but a zero-width space is not,
// and neither is a lone A0 byte or a cut-off C2, because they decode to nothing.
TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string text, want;
  } cases[] = {
      {" \t a b \r\n", "a b"},
      {"\u00a0\u3000x\u2028", "x"},  // no-break space, ideographic space, line separator
      {"\u200b x", "\u200b x"},       // a zero-width space is no white space
      {" \xA0 ", "\xA0"},             // a stray byte is not the no-break space
      {"a\xC2", "a\xC2"},             // nor is a cut-off sequence
      {" \u0085 ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::trim_white_space(c.text), c.want) << common::debug_quoted(c.text);
  }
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

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  // Sorted, so the comparisons with expected lists do not depend on the order in which the folder
  // is listed.
  std::sort(out.begin(), out.end());
  return out;
}

// The count includes the descriptor that the listing itself holds, which is the same on every
// call, so only comparisons between calls mean anything.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per process and test name, so runs in parallel and tests run one after another
    // never share files. It is emptied first in case an earlier run left it behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("plovik-atomic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(AtomicFileTest, TwoWritersLeaveOneWholeVersion) {
  const auto file = dir_ / "state.json";
  // The two sizes differ, so a cut or mixed file can equal neither version. Both stay under the 1
  // MiB limit that the reader uses.
  const std::string a(256 * 1024, 'a');
  const std::string b(200 * 1024, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 40; ++i) {
      if (!common::write_file_atomic(file, text)) ++failures;
    }
  };
  std::thread reader([&] {
    while (!stop) {
      auto got = common::read_file(file, 1 << 20);
      // A failed read, such as one made before the first write lands, is not counted. Only a whole
      // file that matches neither version is.
      if (got && !(*got == a || *got == b)) ++failures;  // a mix or a cut file
    }
  });
  std::thread t1(writer, a);
  std::thread t2(writer, b);
  t1.join();
  t2.join();
  // Stop is set only after both writers have joined, so the reader runs across every write.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  const auto last = common::read_file(file, 1 << 20).value();
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"state.json"});  // no temporary left
}

TEST_F(AtomicFileTest, PlantedSymlinkAtTheTemporaryNameIsNotFollowed) {
  const auto victim = dir_ / "victim";
  ASSERT_TRUE(common::write_file_atomic(victim, "keep me"));
  const auto file = dir_ / "out.txt";
  // The link points to a file that already exists, so a write that followed the link would
  // overwrite "keep me".
  std::filesystem::create_symlink(victim, dir_ / "out.txt.tmp");
  ASSERT_TRUE(common::write_file_atomic(file, "new"));
  EXPECT_EQ(common::read_file(victim, 100).value(), "keep me");
  EXPECT_EQ(common::read_file(file, 100).value(), "new");
  // The link is still there afterwards, so the write neither followed it nor replaced it.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "out.txt.tmp"));
}

TEST_F(AtomicFileTest, FailuresLeaveTheTargetNoTemporaryAndNoDescriptor) {
  const auto target = dir_ / "target";
  ASSERT_TRUE(common::write_file_atomic(target, "old"));
  // A folder in the way makes the rename fail after the temporary was written and synced.
  std::filesystem::create_directories(dir_ / "busy" / "inside");
  // The count is taken after the setup writes. Sixty failing calls follow, so one leaked
  // descriptor per failure would raise it by at least twenty.
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    auto busy = common::write_file_atomic(dir_ / "busy", "x");
    ASSERT_FALSE(busy.has_value());
    EXPECT_THAT(busy.error(), ::testing::HasSubstr("cannot rename to"));
    EXPECT_FALSE(common::write_file_atomic(dir_ / "missing" / "b.txt", "x").has_value());
    EXPECT_FALSE(common::replace_file_durably(dir_ / "absent", target).has_value());
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(common::read_file(target, 100).value(), "old");
  // Only the setup entries remain, so the failed writes left no temporary file in the folder.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"busy", "target"}));
}

TEST_F(AtomicFileTest, APrivateFileIsForItsUserAloneAlsoOverAnOpenOne) {
  const auto file = dir_ / "poster.raw";
  ASSERT_TRUE(common::write_file_atomic(file, "open to all"));
  // The old file is opened to everyone (0777) before the private rewrite, so the mode must come
  // from the call and not from the file it replaces.
  std::filesystem::permissions(file, std::filesystem::perms::all);
  ASSERT_TRUE(common::write_file_atomic(file, "picture", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(common::read_file(file, 100).value(), "picture");
}

TEST_F(AtomicFileTest, ReplaceDurablyMovesAFinishedFileAndRefusesSymlinks) {
  const auto target = dir_ / "clip.mp4";
  ASSERT_TRUE(common::write_file_atomic(target, "unpostered"));
  ASSERT_TRUE(common::write_file_atomic(dir_ / "clip.poster.mp4", "postered"));
  // The source must be gone afterwards, which shows that the file was moved and not copied.
  ASSERT_TRUE(common::replace_file_durably(dir_ / "clip.poster.mp4", target));
  EXPECT_EQ(common::read_file(target, 100).value(), "postered");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "clip.poster.mp4"));

  // The link dangles, because "elsewhere" never exists. Refusing it must leave the target as it
  // was.
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "link.mp4");
  EXPECT_FALSE(common::replace_file_durably(dir_ / "link.mp4", target).has_value());
  EXPECT_EQ(common::read_file(target, 100).value(), "postered");
}

TEST(AtomicFile, WritesReplacesAndLeavesNoTemporary) {
  auto dir =
      std::filesystem::temp_directory_path() / ("plovik-common-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "a.txt";
  ASSERT_TRUE(common::write_file_atomic(file, "first"));
  ASSERT_TRUE(common::write_file_atomic(file, "second"));
  EXPECT_EQ(common::read_file(file, 100).value(), "second");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.txt.tmp"));
  // "second" is six bytes, so a limit of three must fail the read instead of returning a cut
  // value.
  EXPECT_FALSE(common::read_file(file, 3).has_value());
  EXPECT_FALSE(common::write_file_atomic(dir / "missing" / "b.txt", "x").has_value());
  std::filesystem::remove_all(dir);
}

TEST(Thread, EscapingExceptionDoesNotEndTheProcess) {
  std::atomic<bool> ran{false};
  // The name is longer than a thread name may be, and the exception escapes the body. The test
  // passes only if the process survives and join returns.
  auto t = common::spawn_named("a-very-long-thread-name", [&] {
    ran = true;
    throw std::runtime_error("boom");
  });
  t.join();
  EXPECT_TRUE(ran);
}

// Counted from the affinity, as taskset or a cpuset leaves it, not from the machine: a thread
// pinned to one processor is told 1.
TEST(Thread, AvailableCpusFollowsTheAffinity) {
  // The work runs on a thread of its own, because the affinity is set for the calling thread only
  // and pinning it must not narrow the rest of the test process.
  std::thread([] {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(common::available_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
    // The loop stops at the lowest processor in the set. The set cannot be empty, since this
    // thread is running somewhere.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(common::available_cpus(), 1u);
  }).join();
}

TEST(Panic, ReportsTheMessageAndWhereItWasRaised) {
  int line = 0;
  std::exception_ptr raised;
  try {
    // This is the number of the next line, the one that throws, so it matches the place where the
    // Panic is made.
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

  // A plain exception gives its what() text and the file "unknown". A thrown value that is not an
  // exception, such as 42, gives "panic".
  auto other = common::panic_info(std::make_exception_ptr(std::runtime_error("plain")), "t");
  EXPECT_EQ(other.message, "plain");
  EXPECT_EQ(other.file, "unknown");
  EXPECT_EQ(common::panic_info(std::make_exception_ptr(42), "t").message, "panic");
}

TEST(Panic, TheProcessHookSeesEveryEscapedThreadException) {
  std::vector<common::PanicInfo> seen;
  std::mutex mu;
  // The current hook is taken so it can be restored. The hook runs on the spawned thread, which is
  // why `seen` is guarded by `mu`.
  common::PanicHook previous = common::take_panic_hook();
  common::set_panic_hook([&](const common::PanicInfo& info) {
    std::lock_guard lock(mu);
    seen.push_back(info);
  });
  common::spawn_named("hook-test", [] { throw common::Panic("from a thread"); }).join();
  // The hook is restored before the assertions, so an early ASSERT return never leaves a hook that
  // refers to locals that are already gone.
  common::set_panic_hook(previous);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "from a thread");
  EXPECT_EQ(seen[0].thread, "hook-test");
  EXPECT_GT(seen[0].line, 0u);
}

}  // namespace
