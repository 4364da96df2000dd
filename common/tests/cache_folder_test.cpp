// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "common/cache_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Whatever stands at a cache file's name is read only when it is this user's regular file within
// the limit; anything else is passed over with its reason and never waited on (a named pipe with
// no writer would block a plain open for ever).
TEST(CacheFileTest, OnlyThisUsersRegularFileWithinTheLimitIsRead) {
  const fs::path dir =
      fs::temp_directory_path() / ("cache-file-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto file = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  const bool root = ::geteuid() == 0;
  const struct Case {
    const char* name;
    std::function<fs::path()> make;
    std::size_t max_bytes;
    std::optional<std::string> bytes;  // read; else refused with `why`
    std::string why;
  } cases[] = {
      {"a regular file", [&] { return file("good", "kept\n"); }, 64, "kept\n", ""},
      {"an empty file", [&] { return file("empty", ""); }, 64, "", ""},
      {"exactly the limit", [&] { return file("full", std::string(64, 'x')); }, 64,
       std::string(64, 'x'), ""},
      {"nothing there", [&] { return dir / "missing"; }, 64, std::nullopt, ""},
      {"one byte over the limit", [&] { return file("over", std::string(65, 'x')); }, 64,
       std::nullopt, "larger than 64 bytes"},
      // Its size says 0; what a read gives is more.
      {"a file that grows past the limit while it is read",
       [] { return fs::path("/proc/self/status"); }, 16, std::nullopt, "larger than 16 bytes"},
      {"a named pipe without a writer",
       [&] {
         ::mkfifo((dir / "fifo").c_str(), 0600);
         return dir / "fifo";
       },
       64, std::nullopt, "not a regular file"},
      {"a folder",
       [&] {
         fs::create_directories(dir / "folder");
         return dir / "folder";
       },
       64, std::nullopt, "not a regular file"},
      {"a device", [] { return fs::path("/dev/null"); }, 64, std::nullopt, "not a regular file"},
      {"a link to a good file",
       [&] {
         fs::create_symlink(file("target", "kept\n"), dir / "link");
         return dir / "link";
       },
       64, std::nullopt, "a symbolic link"},
      {"another user's file",
       [&] {
         if (!root) return fs::path("/etc/passwd");
         const fs::path f = file("foreign", "kept\n");
         (void)::chown(f.c_str(), 65534, 65534);
         return f;
       },
       1 << 20, std::nullopt, "owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = common::read_cache_file(c.make(), c.max_bytes);
    if (c.bytes) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.why);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
