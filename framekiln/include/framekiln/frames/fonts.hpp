// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The font loader: at start-up one thread fills the process-wide font registry from the font
// library carried by the program and the font folder. Titles may render while it runs (ids not
// yet registered draw in the default face); a job whose timeline names a font waits for it first.
//
//   auto fonts = framekiln::start_fonts(app_base);            // job service start-up
//   framekiln::wait_for_fonts(*fonts, timeline_json);          // before loading a timeline
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace framekiln {

// The loader thread's join handle, taken by the first job that needs the fonts.
struct FontLoader {
  std::mutex mutex;
  std::optional<std::thread> thread;
};

// The process's loader handle: the worker's start-up puts the loader thread here, and the first
// render job whose timeline names a font joins it (Job::new_on).
extern FontLoader FONTS;

// Spawns the loader thread over the application's base folder (fonts in base/app/public/fonts
// unless PLOVIK_FONTS_DIR says otherwise).
std::shared_ptr<FontLoader> start_fonts(std::filesystem::path base);

// Whether a timeline document's JSON text has a "font" key anywhere.
bool names_a_font(std::string_view document_json);

// Before a timeline document is loaded: when it names a font, waits for the loader to end (only
// the first such caller joins; a caller arriving meanwhile waits with it).
void wait_for_fonts(FontLoader& loader, std::string_view document_json);

}  // namespace framekiln
