// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Where the full-screen title strip is, for the page ("fullscreen_titlebar"). In a system
// whose full-screen title bar is a separate window that slides down over the page, the page
// moves its own title content out of the strip's way; the shell also lets clicks pass through
// the strip except over the window buttons.
//
// The arithmetic is `read_strip`, a pure function of what the window system reports. GTK has
// no separate title-bar window in full screen (the title bar, when there is one, belongs to the
// window), so here the reading always finds the title bar inside the window and the command
// answers the neutral strip: down false, centre 0, menu bar 0.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/result.hpp"
#include "platform/webview/app.hpp"

namespace app_lib::fullscreen_bar {

struct Strip {
  bool down = false;
  double centre = 0;    // points from the window's top edge to the close button's centre
  double menu_bar = 0;  // the system menu bar's height; 0 when not in full screen
  bool operator==(const Strip&) const = default;
};

// {"down":..., "centre":..., "menu_bar":...} in this order.
nlohmann::ordered_json to_json(const Strip& strip);

// Screen coordinates in points, origin at the bottom left, y growing upwards.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Point {
  double x = 0, y = 0;
};

// What the window system tells about a window and its title bar.
struct StripScene {
  // The title bar lives in a window of its own (full screen) rather than in the window.
  bool separate_title_window = false;
  Rect close_button;      // the close button's frame on the screen
  double window_top = 0;  // the top edge of the window on the screen
  bool title_visible = false;
  double title_alpha = 0;
  Point mouse;
  bool title_ignores_mouse = false;       // the strip's current click pass-through
  std::optional<double> menu_bar_height;  // none when it cannot be read
};

struct StripReading {
  Strip strip;
  // The new click pass-through of the strip, when it must change.
  std::optional<bool> set_ignores_mouse;
};

// The strip is down when the close button lies over a point below the window's top (1 point
// of tolerance) and the strip window is visible with alpha above 0.5. Clicks reach the strip
// only while the mouse is within 6 points of the 60-point-wide button area.
StripReading read_strip(const StripScene& scene);

// The answer when the window cannot be read or the main thread does not answer in time.
inline constexpr Strip kNeutral{};
inline constexpr auto kMainThreadWait = std::chrono::milliseconds(500);

// Reads the strip of `window` on the main thread; nothing when the window is gone.
std::optional<Strip> clear_and_read(const platform::webview::Window& window);

// Command body of "fullscreen_titlebar" (runs on a worker): clear_and_read on the main thread,
// waited for at most 500 ms; the neutral strip otherwise. A late answer is dropped.
Strip fullscreen_titlebar(const platform::webview::Window& window);

}  // namespace app_lib::fullscreen_bar
