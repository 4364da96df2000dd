// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/compositor/compositor.hpp"

namespace dwelmor_engine::compositor {

namespace {

// Every drawing method of this Compositor returns this error, so callers get a GPU error instead
// of a picture.
std::unexpected<error::EngineError> cannot_draw() {
  return std::unexpected(error::EngineError::gpu("the engine's compositor cannot draw"));
}

}  // namespace

CompResult<> Compositor::upload_layer(std::uint32_t, std::uint64_t, std::uint64_t,
                                      const media::DecodedFrame&) {
  return cannot_draw();
}

// No slot ever reports content, so no upload is ever treated as already present.
std::optional<std::pair<std::uint64_t, std::uint64_t>> Compositor::slot_content(
    std::uint32_t) const {
  return std::nullopt;
}

CompResult<> Compositor::composite(std::span<const LayerDesc>,
                                   const std::shared_ptr<platform::gpu::TextureView>&,
                                   std::uint32_t, std::uint32_t, std::uint8_t) {
  return cannot_draw();
}

CompResult<> Compositor::draw_placeholder(const std::shared_ptr<platform::gpu::TextureView>&,
                                          std::uint32_t, std::uint32_t) {
  return cannot_draw();
}

}  // namespace dwelmor_engine::compositor
