// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace dwelmor_engine::error {

EngineError EngineError::invalid_json(std::string reader_message) {
  return EngineError(Kind::InvalidJson, std::move(reader_message));
}

// Carries no detail text; the two version numbers are kept separately and used only by to_string.
EngineError EngineError::unsupported_schema(std::uint32_t found, std::uint32_t supported) {
  EngineError e(Kind::UnsupportedSchema, {});
  e.found_ = found;
  e.supported_ = supported;
  return e;
}

EngineError EngineError::invalid_timeline(std::string text) {
  return EngineError(Kind::InvalidTimeline, std::move(text));
}

EngineError EngineError::no_timeline() { return EngineError(Kind::NoTimeline, {}); }

EngineError EngineError::gpu(std::string text) { return EngineError(Kind::Gpu, std::move(text)); }

EngineError EngineError::bad_frame(std::string text) {
  return EngineError(Kind::BadFrame, std::move(text));
}

// InvalidJson, InvalidTimeline, Gpu and BadFrame append detail_, and UnsupportedSchema prints the
// two versions. The final empty return is reached only by a kind value outside the listed cases.
std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::InvalidJson:
      return fmt::format("invalid timeline JSON: {}", detail_);
    case Kind::UnsupportedSchema:
      return fmt::format("unsupported schema_version {} (engine supports {})", found_, supported_);
    case Kind::InvalidTimeline:
      return fmt::format("invalid timeline: {}", detail_);
    case Kind::NoTimeline:
      return "no timeline loaded";
    case Kind::Gpu:
      return fmt::format("gpu error: {}", detail_);
    case Kind::BadFrame:
      return fmt::format("bad frame data: {}", detail_);
  }
  return {};
}

}  // namespace dwelmor_engine::error
