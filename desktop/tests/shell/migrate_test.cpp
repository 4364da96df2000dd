// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/migrate.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/scoped_env.hpp"

namespace app_lib::migrate {
namespace {

namespace fs = std::filesystem;

// A fresh, uniquely named folder under /tmp for one test, removed with everything in it when the
// test ends; mkdtemp fills in the trailing X's of the template in place, which is why the template
// is a writable local array.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/plovik-migrate-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Creates any missing parent folders first, so one call can set up a nested source or target; an
// existing file is truncated and replaced.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Returns a file's whole content as one string, which lets a test check which side of a move holds
// which data.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds an environment lookup from a fixed map that planned_moves can take in place of the
// process environment; the map is moved into the lambda, and a name absent from it answers
// nullopt, as an unset variable would.
auto env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(CarryOver, PlansTheSevenMovesInTheXdgFolders) {
  // With only HOME set, each folder falls back to its default under HOME: cache under .cache,
  // WebKit data and cookie storage under .local/share, preferences under .config.
  auto moves = planned_moves(env_of({{"HOME", "/h"}}));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/h/.cache/com.molvek.editor", "/h/.cache/com.plovik.editor"},
      {"/h/.local/share/WebKit/com.molvek.editor", "/h/.local/share/WebKit/com.plovik.editor"},
      {"/h/.local/share/HTTPStorages/com.molvek.editor.binarycookies",
       "/h/.local/share/HTTPStorages/com.plovik.editor.binarycookies"},
      {"/h/.cache/molvek-desktop", "/h/.cache/plovik-desktop"},
      {"/h/.local/share/WebKit/molvek-desktop", "/h/.local/share/WebKit/plovik-desktop"},
      {"/h/.local/share/HTTPStorages/molvek-desktop.binarycookies",
       "/h/.local/share/HTTPStorages/plovik-desktop.binarycookies"},
      {"/h/.config/com.molvek.editor.plist", "/h/.config/com.plovik.editor.plist"},
  };
  // The plan is compared entry by entry, so both the count and the order of the seven moves are
  // fixed by this test.
  ASSERT_EQ(moves.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(moves[i].from, want[i].first);
    EXPECT_EQ(moves[i].to, want[i].second);
  }
  // The absolute XDG_CACHE_HOME and XDG_CONFIG_HOME replace their defaults, while the relative
  // XDG_DATA_HOME falls back to HOME's .local/share, as index 1 shows.
  auto xdg = planned_moves(env_of({{"HOME", "/h"},
                                   {"XDG_CACHE_HOME", "/c"},
                                   {"XDG_DATA_HOME", "relative"},
                                   {"XDG_CONFIG_HOME", "/cf"}}));
  EXPECT_EQ(xdg[0].from, "/c/com.molvek.editor");
  EXPECT_EQ(xdg[1].from, "/h/.local/share/WebKit/com.molvek.editor");  // relative: ignored
  EXPECT_EQ(xdg[6].to, "/cf/com.plovik.editor.plist");
  // An XDG folder alone is not enough: with HOME unset the whole plan is empty, not just the
  // entries that would need HOME.
  EXPECT_TRUE(planned_moves(env_of({{"XDG_CACHE_HOME", "/c"}})).empty());  // no HOME
}

// Each case gets its own subfolder with a different mix of source and target; carry may move only
// when the source exists and the target does not, and otherwise returns no line and touches
// nothing.
TEST(CarryOver, MovesOnceAndNeverOverwrites) {
  TempDir t;
  const struct {
    const char* name;
    bool source, target;
    const char* want_line;  // beginning of the line, nullptr for none
  } cases[] = {
      {"carried", true, false, "[migrate] carried "},
      {"target exists", true, true, nullptr},
      {"no source", false, false, nullptr},
      {"neither", false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target's parent "new" does not exist yet, so the carried case also shows that carry
    // creates the missing parents of the target.
    Move m{t.path / c.name / "old", t.path / c.name / "new" / "dir"};
    if (c.source) write(m.from / "data", "old");
    if (c.target) write(m.to / "data", "new");
    auto line = carry(m);
    if (c.want_line == nullptr) {
      EXPECT_EQ(line, std::nullopt);
    } else {
      ASSERT_TRUE(line.has_value());
      // A successful carry names both full paths joined by a right arrow (U+2192) and ends with a
      // newline.
      EXPECT_EQ(*line, "[migrate] carried " + m.from.string() + " \u2192 " + m.to.string() + "\n");
    }
    // In every case an existing target keeps its own content.
    if (c.target) {
      EXPECT_EQ(read(m.to / "data"), "new");
    }
    if (c.source && c.target) {
      EXPECT_EQ(read(m.from / "data"), "old");
    }
    // The source is gone and its content now sits at the target: a move, not a copy.
    if (c.source && !c.target) {
      EXPECT_EQ(read(m.to / "data"), "old");
      EXPECT_FALSE(fs::exists(m.from));
    }
  }
}

// The callback passed to carry creates the target while carry is running; carry must then report
// that it could not carry rather than overwrite, for a folder and for a single file alike.
TEST(CarryOver, ATargetThatAppearsDuringTheMoveIsKept) {
  TempDir t;
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    Move m{t.path / (folder ? "old-dir" : "old.plist"),
           t.path / (folder ? "new-dir" : "new.plist")};
    if (folder) {
      write(m.from / "data", "old");
    } else {
      write(m.from, "old");
    }
    auto line = carry(m, [&] { write(folder ? m.to / "data" : m.to, "appeared"); });
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->starts_with("[migrate] could not carry " + m.from.string()));
    EXPECT_TRUE(
        line->ends_with(". The previous install's data is still there and nothing has "
                        "been deleted.\n"));
    // Both sides keep their content: the target that appeared and the untouched source.
    EXPECT_EQ(read(folder ? m.to / "data" : m.to), "appeared");
    EXPECT_EQ(read(folder ? m.from / "data" : m.from), "old");
  }
}

TEST(CarryOver, AFailedMoveIsReportedAndNothingIsLost) {
  TempDir t;
  // The target's folder is a file: the rename fails, the source stays.
  Move broken{t.path / "old/com.molvek.editor", t.path / "blocked/com.plovik.editor"};
  write(broken.from / "x", "cache");
  // A regular file named "blocked" stands where the target's parent folder would be, so the move
  // fails with "Not a directory" and the source must stay in place.
  write(t.path / "blocked", "not a folder");
  auto failed = carry(broken);
  ASSERT_TRUE(failed.has_value());
  // The failure line names both paths and the system's message with its error number, then says
  // that nothing was deleted.
  EXPECT_EQ(*failed, "[migrate] could not carry " + broken.from.string() + " \u2192 " +
                         broken.to.string() +
                         ": Not a directory (os error 20). The previous install's data is still "
                         "there and nothing has been deleted.\n");
  EXPECT_EQ(read(broken.from / "x"), "cache");
}

TEST(CarryOver, PrintsOneLinePerMoveOnTheFirstStartOnly) {
  TempDir t;
  // Restored before the folder goes: the tests after this one see the environment they had.
  common::testing::ScopedEnv home("HOME", t.path.string());
  common::testing::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  common::testing::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  common::testing::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  // A cache folder and a WebKit folder have no target yet, while the old preferences file's new
  // name already exists, so exactly two lines are expected and both preferences files keep their
  // content.
  write(t.path / ".cache/com.molvek.editor/x", "cache");
  write(t.path / ".local/share/WebKit/molvek-desktop/y", "web");
  write(t.path / ".config/com.molvek.editor.plist", "prefs");
  write(t.path / ".config/com.plovik.editor.plist", "current prefs");
  auto line = [&](const char* from, const char* to) {
    return "[migrate] carried " + (t.path / from).string() + " \u2192 " + (t.path / to).string() +
           "\n";
  };
  // The lines go to standard error, in plan order: cache before WebKit data.
  testing::internal::CaptureStderr();
  carry_over_previous_install();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            line(".cache/com.molvek.editor", ".cache/com.plovik.editor") +
                line(".local/share/WebKit/molvek-desktop", ".local/share/WebKit/plovik-desktop"));
  EXPECT_EQ(read(t.path / ".cache/com.plovik.editor/x"), "cache");
  EXPECT_EQ(read(t.path / ".config/com.plovik.editor.plist"), "current prefs");
  EXPECT_EQ(read(t.path / ".config/com.molvek.editor.plist"), "prefs");

  // A second run finds each source either moved away or facing an existing target, so it prints
  // nothing; this is what limits the carry to the first start.
  testing::internal::CaptureStderr();
  carry_over_previous_install();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace app_lib::migrate
