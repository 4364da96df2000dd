// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The full-screen title strip: the arithmetic, the main-thread reading and the command's wait.
#include "app_lib/shell/fullscreen_bar.hpp"

#include <future>
#include <memory>

namespace app_lib::fullscreen_bar {
namespace {

constexpr double kDownTolerance = 1;
constexpr double kHotWidth = 60;
constexpr double kHotMargin = 6;
constexpr double kLowestAlpha = 0.5;
constexpr double kDefaultMenuBar = 24;

}  // namespace

nlohmann::ordered_json to_json(const Strip& strip) {
  nlohmann::ordered_json j;
  j["down"] = strip.down;
  j["centre"] = strip.centre;
  j["menu_bar"] = strip.menu_bar;
  return j;
}

StripReading read_strip(const StripScene& s) {
  if (!s.separate_title_window) return {};
  const Rect& r = s.close_button;
  const bool down =
      r.y < s.window_top - kDownTolerance && s.title_visible && s.title_alpha > kLowestAlpha;
  const bool over = down && s.mouse.x >= r.x - kHotMargin &&
                    s.mouse.x <= r.x + kHotWidth + kHotMargin && s.mouse.y >= r.y - kHotMargin &&
                    s.mouse.y <= r.y + r.height + kHotMargin;
  StripReading out;
  // Clicks pass through the strip except while the mouse is over the buttons.
  if (s.title_ignores_mouse == over) out.set_ignores_mouse = !over;
  out.strip.down = down;
  out.strip.menu_bar =
      s.menu_bar_height && *s.menu_bar_height > 0 ? *s.menu_bar_height : kDefaultMenuBar;
  out.strip.centre = down ? s.window_top - (r.y + r.height * 0.5) : 0;
  return out;
}

std::optional<Strip> clear_and_read(const platform::webview::Window& window) {
  if (window.gtk_window() == nullptr) return std::nullopt;
  // A GTK window's title bar (client-side or the window manager's) is part of the window, in
  // full screen too: there is no strip window to clear or to read.
  StripScene scene;
  scene.separate_title_window = false;
  return read_strip(scene).strip;
}

Strip fullscreen_titlebar(const platform::webview::Window& window) {
  // The promise lives as long as the main-thread task: an answer after the wait is dropped
  // with it, and a task the loop never runs breaks the promise instead of leaving us waiting.
  auto answer = std::make_shared<std::promise<std::optional<Strip>>>();
  auto future = answer->get_future();
  platform::webview::App app = window.app();
  try {
    app.run_on_main([window, answer] { answer->set_value(clear_and_read(window)); });
  } catch (...) {
    return kNeutral;
  }
  if (future.wait_for(kMainThreadWait) != std::future_status::ready) return kNeutral;
  try {
    return future.get().value_or(kNeutral);
  } catch (const std::future_error&) {
    return kNeutral;
  }
}

}  // namespace app_lib::fullscreen_bar
