// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/fonts.hpp"

#include <exception>

#include "common/log.hpp"
#include "common/result.hpp"
#include "common/thread.hpp"
#include "dwelmor_engine/text/font.hpp"

namespace framekiln {

FontLoader FONTS;

std::shared_ptr<FontLoader> start_fonts(std::filesystem::path base) {
  auto loader = std::make_shared<FontLoader>();
  loader->thread = common::spawn_named("fonts", [base = std::move(base)] {
    // A failed loader leaves the registry as far as it got; titles fall back to the default face.
    try {
      dwelmor_engine::text::load_fonts(dwelmor_engine::text::font_library(), base);
    } catch (const common::Panic& p) {
      common::log::get("framekiln")->error("font loader: {}", p.message);
    } catch (const std::exception& e) {
      common::log::get("framekiln")->error("font loader: {}", e.what());
    }
  });
  return loader;
}

bool names_a_font(std::string_view document_json) {
  return document_json.find("\"font\":") != std::string_view::npos;
}

void wait_for_fonts(FontLoader& loader, std::string_view document_json) {
  if (!names_a_font(document_json)) return;
  // Joined under the mutex: a second job arriving meanwhile waits too instead of drawing its
  // titles in the default face while the loader still runs.
  std::lock_guard lock(loader.mutex);
  if (loader.thread && loader.thread->joinable()) loader.thread->join();
  loader.thread.reset();
}

}  // namespace framekiln
