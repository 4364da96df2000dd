// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/fullscreen_bar.hpp"

#include <gtest/gtest.h>

#include "app_lib/shell/lib.hpp"
#include "platform/webview/headless.hpp"

namespace app_lib::fullscreen_bar {
namespace {

// A full-screen window 900 points high whose top edge is at y = 900, with the strip shown:
// the close button's frame is 14..28 across and 870..886 up, 14 points below the top edge.
StripScene shown() {
  StripScene s;
  s.separate_title_window = true;
  s.close_button = Rect{14, 870, 14, 16};
  s.window_top = 900;
  s.title_visible = true;
  s.title_alpha = 1;
  s.mouse = Point{500, 500};
  s.title_ignores_mouse = false;
  s.menu_bar_height = 37;
  return s;
}

TEST(ReadStrip, FollowsTheStripAndTheMouse) {
  const struct {
    const char* what;
    std::function<void(StripScene&)> change;
    Strip want;
    std::optional<bool> set_ignores_mouse;
  } cases[] = {
      {"not in full screen", [](StripScene& s) { s.separate_title_window = false; }, Strip{},
       std::nullopt},
      {"shown: centre from the top edge", [](StripScene&) {}, Strip{true, 22, 37}, true},
      {"the button 1 point below the top is not down",
       [](StripScene& s) { s.close_button.y = 899; }, Strip{false, 0, 37}, true},
      {"a little more is down", [](StripScene& s) { s.close_button.y = 898.9; },
       Strip{true, 900 - (898.9 + 8), 37}, true},
      {"hidden strip window", [](StripScene& s) { s.title_visible = false; }, Strip{false, 0, 37},
       true},
      {"alpha 0.5 is not shown", [](StripScene& s) { s.title_alpha = 0.5; }, Strip{false, 0, 37},
       true},
      {"alpha 0.51 is", [](StripScene& s) { s.title_alpha = 0.51; }, Strip{true, 22, 37}, true},
      {"no menu bar height: 24", [](StripScene& s) { s.menu_bar_height.reset(); },
       Strip{true, 22, 24}, true},
      {"menu bar height 0: 24", [](StripScene& s) { s.menu_bar_height = 0; }, Strip{true, 22, 24},
       true},
      {"already passing clicks through", [](StripScene& s) { s.title_ignores_mouse = true; },
       Strip{true, 22, 37}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StripScene s = shown();
    c.change(s);
    StripReading r = read_strip(s);
    EXPECT_EQ(r.strip, c.want);
    EXPECT_EQ(r.set_ignores_mouse, c.set_ignores_mouse);
  }
}

TEST(ReadStrip, TakesClicksOnlyNearTheButtons) {
  // The hot area: from 6 points left of the close button to 66 points right of its left edge,
  // from 6 points below it to 6 points above it.
  const struct {
    Point mouse;
    bool over;
  } cases[] = {
      {{8, 878}, true},     {{7.9, 878}, false},  {{80, 878}, true},
      {{80.1, 878}, false}, {{20, 864}, true},    {{20, 863.9}, false},
      {{20, 892}, true},    {{20, 892.1}, false}, {{500, 500}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mouse.x << "," << c.mouse.y);
    for (bool ignoring : {false, true}) {
      StripScene s = shown();
      s.mouse = c.mouse;
      s.title_ignores_mouse = ignoring;
      // Changed only when it must: over the buttons clicks go to the strip, elsewhere through.
      std::optional<bool> want;
      if (ignoring == c.over) want = !c.over;
      EXPECT_EQ(read_strip(s).set_ignores_mouse, want);
    }
  }
  // A strip that is not down takes no clicks anywhere.
  StripScene s = shown();
  s.title_visible = false;
  s.mouse = Point{20, 878};
  EXPECT_EQ(read_strip(s).set_ignores_mouse, true);
}

TEST(Strip, JsonKeysInOrder) {
  EXPECT_EQ(to_json(Strip{true, 22.5, 24}).dump(),
            R"({"down":true,"centre":22.5,"menu_bar":24.0})");
}

TEST(FullscreenTitlebar, AnswersTheNeutralStripWhenTheWindowCannotBeRead) {
  auto app = platform::webview::headless_app(generate_context().config);
  EXPECT_EQ(fullscreen_titlebar(platform::webview::Window(app.core(), "main")), kNeutral);
}

}  // namespace
}  // namespace app_lib::fullscreen_bar
