// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Field tables and enumeration names of title content (read straight from the text).
#pragma once

#include <array>
#include <string_view>

#include "dwelmor_shared/title.hpp"
#include "schema.hpp"

namespace dwelmor_shared::detail {

// The writer indexes each names array with the enumerator's integer value, so entries must keep
// the enum's value order and cover every enumerator.
template <>
struct EnumNames<TextCase> {
  static constexpr std::array<std::string_view, 4> names = {"Normal", "Upper", "Lower", "Title"};
};
template <>
struct EnumNames<TextAlign> {
  static constexpr std::array<std::string_view, 3> names = {"Left", "Center", "Right"};
};
// Unlike the other enums these names are lowercase, and document text must match them as written,
// as "karaoke" does in the document test.
template <>
struct EnumNames<WordStyle> {
  static constexpr std::array<std::string_view, 5> names = {"highlight", "pop", "box", "reveal",
                                                            "karaoke"};
};

// The tuple order is the order in which the writer emits keys. Empty members of std::optional type
// are left out of written output; the rest always appear.
template <>
struct Schema<TextShadow> {
  static constexpr std::string_view name = "TextShadow";
  static constexpr auto fields =
      std::make_tuple(req("offset", &TextShadow::offset), req("blur", &TextShadow::blur),
                      req("color", &TextShadow::color));
};

template <>
struct Schema<TextBox> {
  static constexpr std::string_view name = "TextBox";
  static constexpr auto fields =
      std::make_tuple(req("color", &TextBox::color), req("padding", &TextBox::padding),
                      req("radius", &TextBox::radius));
};

// The document test also reads this record from the positional array ["fade_char", 10] and expects
// the same value as the object form.
template <>
struct Schema<TextAnimation> {
  static constexpr std::string_view name = "TextAnimation";
  static constexpr auto fields =
      std::make_tuple(req("preset", &TextAnimation::preset),
                      req("duration_frames", &TextAnimation::duration_frames));
};

// starts may hold fractional values, as 12.5 in the document test.
template <>
struct Schema<TextWords> {
  static constexpr std::string_view name = "TextWords";
  static constexpr auto fields =
      std::make_tuple(req("starts", &TextWords::starts), opt("style", &TextWords::style),
                      opt("color", &TextWords::color));
};

template <>
struct Schema<TextContent> {
  static constexpr std::string_view name = "TextContent";
  // The key "case" fills member text_case, since case is a C++ keyword and cannot name a member;
  // every other key matches its member's name.
  static constexpr auto fields = std::make_tuple(
      req("content", &TextContent::content), opt("font_size", &TextContent::font_size),
      opt("color", &TextContent::color), opt("bold", &TextContent::bold),
      opt("italic", &TextContent::italic), opt("underline", &TextContent::underline),
      opt("case", &TextContent::text_case), opt("font", &TextContent::font),
      opt("line_height", &TextContent::line_height),
      opt("letter_spacing", &TextContent::letter_spacing), opt("align", &TextContent::align),
      opt("stroke_width", &TextContent::stroke_width),
      opt("stroke_color", &TextContent::stroke_color), opt("shadow", &TextContent::shadow),
      opt("background", &TextContent::background), opt("animation_in", &TextContent::animation_in),
      opt("animation_out", &TextContent::animation_out), opt("words", &TextContent::words));
};

}  // namespace dwelmor_shared::detail
