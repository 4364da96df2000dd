// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Small documents for the model's tests: one video track with one clip, built around the piece
// of JSON a test is about, on one line so that an error's column is a byte offset.
//
// An expected error position is marked in the piece with '|': the marker is removed before
// reading, and the error must stop exactly there (line 1, column = bytes before the marker).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "dwelmor_shared/read.hpp"

namespace dwelmor_shared::testing {

inline constexpr std::string_view kDocHead =
    R"({"schema_version":1,"fps":30.0,"width":64,"height":36,"tracks":[{"id":"v1","kind":"Video","clips":[)";
inline constexpr std::string_view kDocTail = "]}]}";
inline constexpr std::string_view kClipHead =
    R"({"id":"c1","src_url":"a.mp4","src_in_frame":0,"src_out_frame":48,"timeline_start_frame":0,)";

// A document whose only clip is `clip` (a whole clip object or array).
inline std::string doc_with_clip(std::string_view clip) {
  return std::string(kDocHead) + std::string(clip) + std::string(kDocTail);
}

// The clip object text that holds `members` (for example R"("effects":[...])") after its five
// required keys.
inline std::string clip_with(std::string_view members) {
  return std::string(kClipHead) + std::string(members) + "}";
}

inline std::expected<Clip, ReadError> read_clip_text(const std::string& doc) {
  auto p = read_project(doc);
  if (!p) return std::unexpected(p.error());
  return p->tracks.at(0).clips.at(0);
}

// Reads a clip holding `members`.
inline std::expected<Clip, ReadError> read_clip_with(std::string_view members) {
  return read_clip_text(doc_with_clip(clip_with(members)));
}

// Reads `list` as the clip's effect list.
inline std::expected<std::vector<Effect>, ReadError> read_effects(std::string_view list) {
  auto c = read_clip_with("\"effects\":" + std::string(list));
  if (!c) return std::unexpected(c.error());
  return c->effects;
}

// Reads one effect element.
inline std::expected<Effect, ReadError> read_effect(std::string_view element) {
  auto list = read_effects("[" + std::string(element) + "]");
  if (!list) return std::unexpected(list.error());
  return list->at(0);
}

// Expects reading the document made by `wrap` from `marked` (with its '|' removed) to fail with
// `message` at the marker.
template <class Wrap>
void expect_error_at(std::string_view marked, std::string_view message, Wrap wrap) {
  const std::size_t mark = marked.find('|');
  ASSERT_NE(mark, std::string_view::npos) << "no position marker in " << marked;
  std::string piece(marked);
  piece.erase(mark, 1);
  const std::string doc = wrap(piece);
  const std::size_t column = doc.find(piece) + mark;
  auto p = read_project(doc);
  ASSERT_FALSE(p.has_value()) << "read: " << piece;
  EXPECT_EQ(p.error().message, message) << piece;
  EXPECT_EQ(p.error().line, 1u) << piece;
  EXPECT_EQ(p.error().column, column) << piece << "\n  at: " << doc.substr(0, column) << "<-";
}

// `marked` is a clip's member list.
inline void expect_clip_error(std::string_view marked, std::string_view message) {
  expect_error_at(marked, message,
                  [](const std::string& s) { return doc_with_clip(clip_with(s)); });
}

// `marked` is a clip's effect list.
inline void expect_effects_error(std::string_view marked, std::string_view message) {
  expect_error_at(marked, message, [](const std::string& s) {
    return doc_with_clip(clip_with("\"effects\":" + s));
  });
}

struct ErrorCase {
  std::string_view marked;  // the piece, with '|' where the reader must stop
  std::string message;
};

// Runs expect_effects_error / expect_clip_error over a table.
inline void expect_effects_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marked);
    expect_effects_error(c.marked, c.message);
  }
}
inline void expect_clip_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marked);
    expect_clip_error(c.marked, c.message);
  }
}

}  // namespace dwelmor_shared::testing
