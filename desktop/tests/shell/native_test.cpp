// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/native.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace app_lib {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/plovik-native-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SaveName, IsTheLastComponentOfTheName) {
  const struct {
    std::string name;
    std::string suggested;
    std::optional<std::string> ext;
  } cases[] = {
      {"clip.mp4", "clip.mp4", "mp4"},
      {"exports/2024/clip.mov", "clip.mov", "mov"},
      {"/abs/path/poster.png/", "poster.png", "png"},
      {"a/./notes.txt/.", "notes.txt", "txt"},
      {"notes", "notes", std::nullopt},
      {".profile", ".profile", std::nullopt},
      {"archive.tar.gz", "archive.tar.gz", "gz"},
      {"notes.", "notes.", std::nullopt},
      {"Résumé.ÄBC", "Résumé.ÄBC", "ÄBC"},
      {"", "untitled", std::nullopt},
      {"/", "untitled", std::nullopt},
      {".", "untitled", std::nullopt},
      {"a/..", "untitled", std::nullopt},
      {"bad\xff.txt", "untitled", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suggested_name(c.name), c.suggested);
    EXPECT_EQ(name_extension(suggested_name(c.name)), c.ext);
  }
}

TEST(WriteSaved, CreatesOrReplacesTheWholeFile) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const fs::path file = dir.path / "all.bin";
  ASSERT_TRUE(write_saved(file, bytes).has_value());
  EXPECT_EQ(read(file), bytes);
  ASSERT_TRUE(write_saved(file, "short").has_value());
  EXPECT_EQ(read(file), "short");
}

TEST(WriteSaved, NamesThePathAndTheSystemsError) {
  TempDir dir;
  const fs::path missing = dir.path / "no" / "such.txt";
  EXPECT_EQ(write_saved(missing, "x").error(),
            missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(write_saved(dir.path, "x").error(),
            dir.path.string() + ": Is a directory (os error 21)");
}

TEST(EnsureFolderAccess, ListsFoldersOnly) {
  TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  EXPECT_EQ(ensure_folder_access(dir.path.string()), true);
  EXPECT_EQ(ensure_folder_access((dir.path / "file").string()), false);
  EXPECT_EQ(ensure_folder_access((dir.path / "missing").string()), false);
}

TEST(EnsureFolderAccess, WithoutAPathChecksTheDownloadsFolder) {
  TempDir home;
  ASSERT_EQ(::setenv("HOME", home.path.c_str(), 1), 0);
  EXPECT_EQ(ensure_folder_access(std::nullopt), false);
  fs::create_directory(home.path / "Downloads");
  EXPECT_EQ(ensure_folder_access(std::nullopt), true);
  EXPECT_EQ(ensure_folder_access(""), true);
  ::unsetenv("HOME");
  EXPECT_EQ(ensure_folder_access(std::nullopt), false);
}

TEST(BundlePath, IsTheNearestAppFolderAbove) {
  EXPECT_EQ(bundle_path_of("/Applications/Plovik.app/Contents/MacOS/plovik-desktop"),
            "/Applications/Plovik.app");
  EXPECT_EQ(bundle_path_of("/opt/A.app/B.app/bin/x"), "/opt/A.app/B.app");
  EXPECT_EQ(bundle_path_of("/opt/x.app"), "/opt/x.app");
  EXPECT_EQ(bundle_path_of("/opt/plovik/bin/plovik-desktop"), std::nullopt);
  EXPECT_EQ(bundle_path_of("/opt/apps/.app/x"), std::nullopt);  // ".app" has no extension
  EXPECT_EQ(bundle_path_of("/opt/Plovik.App/x"), std::nullopt);
  EXPECT_EQ(bundle_path().value(), std::nullopt);  // this test is a plain program
}

TEST(HapticTick, DoesNothing) { EXPECT_TRUE(haptic_tick().has_value()); }

}  // namespace
}  // namespace app_lib
