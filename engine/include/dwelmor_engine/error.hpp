// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The one error of every engine operation: six variants with fixed display texts.
//
//   auto r = engine.load_timeline_json(text);
//   if (!r) log->error("load_timeline: {}", r.error().to_string());
#pragma once

#include <cstdint>
#include <string>

namespace dwelmor_engine::error {

class EngineError {
 public:
  // Numbered in this order; callers may rely on the values.
  enum class Kind : std::uint8_t {
    InvalidJson = 0,
    UnsupportedSchema = 1,
    InvalidTimeline = 2,
    NoTimeline = 3,
    Gpu = 4,
    BadFrame = 5,
  };

  // The JSON reader's own message, already carrying its position.
  static EngineError invalid_json(std::string reader_message);
  static EngineError unsupported_schema(std::uint32_t found, std::uint32_t supported);
  static EngineError invalid_timeline(std::string text);
  static EngineError no_timeline();
  static EngineError gpu(std::string text);
  static EngineError bad_frame(std::string text);

  Kind kind() const { return kind_; }
  // The payload text (reader message, timeline or frame text); empty for the other variants.
  const std::string& detail() const { return detail_; }
  std::uint32_t found() const { return found_; }
  std::uint32_t supported() const { return supported_; }

  // "invalid timeline JSON: {}", "unsupported schema_version {} (engine supports {})",
  // "invalid timeline: {}", "no timeline loaded", "gpu error: {}", "bad frame data: {}".
  std::string to_string() const;

  bool operator==(const EngineError&) const = default;

 private:
  EngineError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::uint32_t found_ = 0;
  std::uint32_t supported_ = 0;
};

}  // namespace dwelmor_engine::error
