// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Title content: the text a title clip shows, with its font, colours, outline, shadow, box,
// animations and per-word timing. Lengths are pixels of the title canvas; colours are straight
// RGBA fractions. Stored as read; the rasteriser clamps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dwelmor_shared {

using Rgba = std::array<float, 4>;

enum class TextCase : std::uint8_t { Normal = 0, Upper, Lower, Title };
enum class TextAlign : std::uint8_t { Left = 0, Center, Right };
enum class WordStyle : std::uint8_t { Highlight = 0, Pop, Box, Reveal, Karaoke };

struct TextShadow {
  std::array<double, 2> offset{};  // x right, y down
  double blur = 0.0;
  Rgba color{};
  bool operator==(const TextShadow&) const = default;
};

struct TextBox {
  Rgba color{};
  double padding = 0.0;
  double radius = 0.0;
  bool operator==(const TextBox&) const = default;
};

struct TextAnimation {
  std::string preset;  // unknown names are kept and animate nothing
  std::uint64_t duration_frames = 0;
  bool operator==(const TextAnimation&) const = default;
};

struct TextWords {
  std::vector<double> starts;  // start frame of each word, from the clip's first frame
  WordStyle style = WordStyle::Highlight;
  Rgba color{1.0f, 0.85f, 0.1f, 1.0f};
  bool operator==(const TextWords&) const = default;
};

struct TextContent {
  std::string content;
  double font_size = 96.0;
  Rgba color{1.0f, 1.0f, 1.0f, 1.0f};
  bool bold = false;
  bool italic = false;
  bool underline = false;
  TextCase text_case = TextCase::Normal;  // JSON key `case`
  std::optional<std::string> font;
  double line_height = 1.0;
  double letter_spacing = 0.0;
  TextAlign align = TextAlign::Center;
  double stroke_width = 0.0;
  Rgba stroke_color{0.0f, 0.0f, 0.0f, 1.0f};
  std::optional<TextShadow> shadow;
  std::optional<TextBox> background;
  std::optional<TextAnimation> animation_in;
  std::optional<TextAnimation> animation_out;
  std::optional<TextWords> words;
  bool operator==(const TextContent&) const = default;
};

std::string_view name(TextCase v);
std::string_view name(TextAlign v);
std::string_view name(WordStyle v);

}  // namespace dwelmor_shared
