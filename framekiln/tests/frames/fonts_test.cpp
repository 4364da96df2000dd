// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/fonts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "dwelmor_engine/text/font.hpp"

namespace {

namespace fs = std::filesystem;

TEST(FontLoader, NamesAFontOnlyByTheQuotedKey) {
  const struct {
    const char* json;
    bool names;
  } cases[] = {
      {R"({"text": {"content": "a", "font": "inter"}})", true},
      {R"({"text": {"content": "a", "font":null}})", true},
      {R"({"text": {"content": "a", "font" : "inter"}})", false},  // not the exact key text
      {R"({"text": {"content": "font: inter"}})", false},
      {R"({"fonts": []})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(framekiln::names_a_font(c.json), c.names) << c.json;
}

TEST(FontLoader, FirstJobNamingAFontWaitsForTheRegistry) {
  const fs::path base = fs::temp_directory_path() / ("plovik-fonts-base-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "app/public/fonts");
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                base / "app/public/fonts/Inter-Regular.ttf");
  ::unsetenv("PLOVIK_FONTS_DIR");
  auto loader = framekiln::start_fonts(base);
  framekiln::wait_for_fonts(*loader, R"({"clips": []})");  // names no font: no wait, handle kept
  EXPECT_TRUE(loader->thread.has_value());
  framekiln::wait_for_fonts(*loader, R"({"text": {"content": "a", "font": "inter"}})");
  EXPECT_FALSE(loader->thread.has_value());
  const auto view = dwelmor_engine::text::registry().read();
  ASSERT_NE(view.find("inter"), nullptr);
  EXPECT_EQ(view.find("inter")->bold, nullptr);  // Inter-Bold.ttf is not in the folder
  EXPECT_EQ(view.find("lora"), nullptr);
  framekiln::wait_for_fonts(*loader, R"({"font":1})");  // later jobs find nothing to wait for
  fs::remove_all(base);
}

}  // namespace
