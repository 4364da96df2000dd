// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/native.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/testing/scoped_env.hpp"

namespace app_lib {
namespace {

namespace fs = std::filesystem;

// The destructor first restores full owner permissions on the folder so removal is not stopped by
// its mode, and uses the error_code overloads so a failed cleanup never throws from a destructor.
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
  // Binary mode, so the bytes come back exactly as they were written.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// suggested_name keeps the last real path component, skipping trailing slashes and "."; an empty
// result, the root, ".", "..", or a name that is not valid UTF-8 gives "untitled". name_extension
// takes the text after the last dot, with none for a name whose only dot leads it or for a name
// ending in a dot.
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
  // Each byte value from 0 to 255 once, so the check covers NUL and high bytes that a text or
  // C-string write would alter or cut short.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const fs::path file = dir.path / "all.bin";
  ASSERT_TRUE(write_saved(file, bytes).has_value());
  EXPECT_EQ(read(file), bytes);
  // The shorter second write leaves only "short": the file is replaced, with no old bytes left
  // past its end.
  ASSERT_TRUE(write_saved(file, "short").has_value());
  EXPECT_EQ(read(file), "short");
}

TEST(WriteSaved, NamesThePathAndTheSystemsError) {
  TempDir dir;
  const fs::path missing = dir.path / "no" / "such.txt";
  // The error is the path, a colon, and the system's message with its error number, here for a
  // missing parent folder and for a path that is a folder.
  EXPECT_EQ(write_saved(missing, "x").error(),
            missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(write_saved(dir.path, "x").error(),
            dir.path.string() + ": Is a directory (os error 21)");
}

TEST(EnsureFolderAccess, ListsFoldersOnly) {
  TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  // Only an existing folder answers true; a plain file or a missing path gives false.
  EXPECT_EQ(ensure_folder_access(dir.path.string()), true);
  EXPECT_EQ(ensure_folder_access((dir.path / "file").string()), false);
  EXPECT_EQ(ensure_folder_access((dir.path / "missing").string()), false);
}

TEST(EnsureFolderAccess, WithoutAPathChecksTheDownloadsFolder) {
  TempDir home;
  // Forgets the folders read under this test's environment once it is restored.
  struct Reload {
    ~Reload() { g_reload_user_special_dirs_cache(); }
  } reload;
  // A home and desktop settings of the test's own, whatever the machine has (GLib reads the
  // settings folder once per process: this test runs first in its own).
  common::testing::ScopedEnv home_env("HOME", home.path.string());
  common::testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home.path / ".config").string());
  // GLib keeps the special folders it has read, so the cache is reloaded after each environment or
  // settings change; without it the checks would see an earlier reading.
  g_reload_user_special_dirs_cache();
  // With no settings file the download folder is Downloads under HOME, which does not exist yet;
  // once it does, an empty path counts the same as no path.
  EXPECT_EQ(ensure_folder_access(std::nullopt), false);
  fs::create_directory(home.path / "Downloads");
  EXPECT_EQ(ensure_folder_access(std::nullopt), true);
  EXPECT_EQ(ensure_folder_access(""), true);

  // The download folder the desktop settings name is the one checked.
  fs::create_directories(home.path / ".config");
  std::ofstream(home.path / ".config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << (home.path / "Fetched").string() << "\"\n";
  // Once the settings name Fetched, the existing Downloads no longer counts.
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(ensure_folder_access(std::nullopt), false);
  fs::create_directory(home.path / "Fetched");
  EXPECT_EQ(ensure_folder_access(std::nullopt), true);

  // With HOME unset the answer is false even though both folders still exist.
  common::testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(ensure_folder_access(std::nullopt), false);
}

TEST(BundlePath, IsTheNearestAppFolderAbove) {
  // bundle_path_of returns the nearest enclosing component, the path itself included, whose
  // extension is exactly ".app" with that case; a component named just ".app" has no extension
  // under std::filesystem rules, only a stem.
  EXPECT_EQ(bundle_path_of("/Applications/Plovik.app/Contents/MacOS/plovik-desktop"),
            "/Applications/Plovik.app");
  EXPECT_EQ(bundle_path_of("/opt/A.app/B.app/bin/x"), "/opt/A.app/B.app");
  EXPECT_EQ(bundle_path_of("/opt/x.app"), "/opt/x.app");
  EXPECT_EQ(bundle_path_of("/opt/plovik/bin/plovik-desktop"), std::nullopt);
  EXPECT_EQ(bundle_path_of("/opt/apps/.app/x"), std::nullopt);  // ".app" has no extension
  EXPECT_EQ(bundle_path_of("/opt/Plovik.App/x"), std::nullopt);
  // bundle_path returns a result holding an optional; value() asserts that the lookup itself
  // succeeded.
  EXPECT_EQ(bundle_path().value(), std::nullopt);  // this test is a plain program
}

// The only check is that haptic_tick reports success.
TEST(HapticTick, DoesNothing) { EXPECT_TRUE(haptic_tick().has_value()); }

}  // namespace
}  // namespace app_lib
