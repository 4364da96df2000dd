// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include "platform/webview/menu.hpp"
#include "platform/webview/plugins.hpp"

namespace platform::webview {
namespace {

TEST(Scope, MatchesLabelsUrlsAndPaths) {
  const struct {
    const char* pattern;
    const char* text;
    bool star_crosses_slash;
    bool want;
  } cases[] = {
      {"main", "main", false, true},
      {"main", "main2", false, false},
      {"editor-*", "editor-1f2e", false, true},
      {"editor-*", "editor-", false, true},
      {"editor-*", "library-1", false, false},
      {"https://*", "https://example.com/a/b?c", true, true},
      {"https://*", "http://example.com/", true, false},
      {"/home/u/**/*.mp4", "/home/u/Movies/a/b.mp4", false, true},
      {"/home/u/**/*.mp4", "/home/u/b.mp4", false, true},  // "**/" is zero or more folders
      {"/home/u/**/*.mp4", "/home/uv/b.mp4", false, false},
      {"/home/u/**/*.mp4", "/home/u/Movies/b.mov", false, false},
      {"/home/u/*.mp4", "/home/u/a/b.mp4", false, false},  // one star stays in its folder
      {"/home/u/*.mp4", "/home/u/b.mp4", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(scope_matches(c.pattern, c.text, c.star_crosses_slash), c.want);
  }
}

// Accelerators are translated to GTK's syntax: each modifier becomes a bracketed name in the order
// given, CmdOrCtrl becomes <Primary>, a letter is lowered, and punctuation gets a key name such as
// comma or plus. In "CmdOrCtrl++" the last plus is the key. An unknown modifier, an empty key or
// an unknown key name is refused.
TEST(Accelerator, TranslatesToGtkSyntax) {
  const struct {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"CmdOrCtrl+S", "<Primary>s"},
      {"Shift+CmdOrCtrl+Z", "<Shift><Primary>z"},
      {"Alt+CmdOrCtrl+N", "<Alt><Primary>n"},
      {"CmdOrCtrl+,", "<Primary>comma"},
      {"CmdOrCtrl+1", "<Primary>1"},
      {"CmdOrCtrl++", "<Primary>plus"},
      {"F11", "F11"},
      {"Hyper+S", nullptr},
      {"CmdOrCtrl+", nullptr},
      {"CmdOrCtrl+Banana", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = gtk_accelerator(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      // On a refusal value_or yields "refused: " plus the error, so a failure shows why the
      // translation was refused instead of throwing from value().
      EXPECT_EQ(got.value_or("refused: " + got.error()), c.want);
    }
  }
  // Creation refuses an empty id, and an accelerator that does not translate.
  EXPECT_FALSE(MenuItem::create("", "No id", true, std::nullopt).has_value());
  EXPECT_FALSE(MenuItem::create("x", "Bad key", true, "CmdOrCtrl+Banana").has_value());
  auto item = MenuItem::create("save", "Save", true, "CmdOrCtrl+S");
  ASSERT_TRUE(item.has_value());
  // Before the menu is installed, changes are kept for the installation.
  EXPECT_TRUE(item->set_enabled(false).has_value());
  EXPECT_FALSE(item->is_enabled());
  // A refused accelerator leaves the previous one in place.
  EXPECT_FALSE(item->set_accelerator("Nope+S").has_value());
  EXPECT_EQ(item->accelerator(), "CmdOrCtrl+S");
}

}  // namespace
}  // namespace platform::webview
