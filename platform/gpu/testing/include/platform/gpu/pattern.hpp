// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A known picture for tests and benchmarks: draws, into an Rgba8Unorm view, texels whose bytes
// texel() computes on the CPU with the same integer arithmetic, so read-backs can be compared
// byte for byte.
//
//   PLOVIK_ASSIGN_OR_RETURN(auto painter, PatternPainter::create(*device));
//   PLOVIK_RETURN_IF_ERROR(painter.paint(*queue, *bytes_view, PatternPainter::Mode::Hash, frame));
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/gpu/gpu.hpp"

namespace platform::gpu::testing {

class PatternPainter {
 public:
  enum class Mode : std::uint32_t {
    Hash = 0,     // every byte, alpha included, from a hash of (x, y, frame)
    Solid = 1,    // `value` as R, G, B, A bytes (R in the lowest byte)
    Checker = 2,  // `value` where x + y is even, opaque black elsewhere
  };

  static common::Result<PatternPainter> create(Device& device) {
    PatternPainter p;
    PLOVIK_ASSIGN_OR_RETURN(p.uniform_, device.create_buffer({"pattern-uni", 16, BufferUsage::Uniform | BufferUsage::CopyDst}));
    PLOVIK_ASSIGN_OR_RETURN(auto layout, device.create_bind_group_layout(
                                             {"pattern-layout",
                                              {{0, ShaderStage::Fragment, BufferBindingLayout{BufferBindingType::Uniform}}}}));
    PLOVIK_ASSIGN_OR_RETURN(p.group_, device.create_bind_group({"pattern-bind", layout, {{0, BufferBinding{p.uniform_}}}}));
    PLOVIK_ASSIGN_OR_RETURN(auto pipeline_layout, device.create_pipeline_layout({"pattern-pl", {layout}}));
    PLOVIK_ASSIGN_OR_RETURN(auto module, device.create_shader_module({"pattern", kShader}));
    PLOVIK_ASSIGN_OR_RETURN(p.pipeline_, device.create_render_pipeline({"pattern", pipeline_layout, module, "vs_main",
                                                                        "fs_main", PrimitiveTopology::TriangleStrip,
                                                                        TextureFormat::Rgba8Unorm}));
    p.device_ = device.shared_from_this();
    return p;
  }

  // Draws the whole view and submits.
  common::Status paint(Queue& queue, const std::shared_ptr<TextureView>& view, Mode mode, std::uint32_t value) {
    const std::uint32_t params[4] = {static_cast<std::uint32_t>(mode), value, 0, 0};
    PLOVIK_RETURN_IF_ERROR(queue.write_buffer(*uniform_, 0, std::as_bytes(std::span(params))));
    auto encoder = device_->create_command_encoder("pattern");
    {
      auto pass = encoder.begin_render_pass({"pattern-pass", {view, LoadOp::Clear, {0, 0, 0, 1}}});
      pass.set_pipeline(*pipeline_);
      pass.set_bind_group(0, *group_);
      pass.draw(4);
    }
    PLOVIK_ASSIGN_OR_RETURN(auto commands, encoder.finish());
    PLOVIK_ASSIGN_OR_RETURN(auto index, queue.submit(std::move(commands)));
    (void)index;
    return {};
  }

  static std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
  }

  // The bytes paint() puts at (x, y).
  static std::array<std::uint8_t, 4> texel(Mode mode, std::uint32_t value, std::uint32_t x, std::uint32_t y) {
    std::uint32_t v = value;
    if (mode == Mode::Hash) v = hash(x ^ hash(y ^ hash(value)));
    if (mode == Mode::Checker && ((x + y) & 1u) != 0) v = 0xff000000u;
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
  }

 private:
  static constexpr const char* kShader = R"(
#version 450
#ifdef PLOVIK_VERTEX
void vs_main() {
  vec2 corner = vec2(float(gl_VertexIndex & 1), float((gl_VertexIndex >> 1) & 1));
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
#endif
#ifdef PLOVIK_FRAGMENT
layout(std140, set = 0, binding = 0) uniform Params { uvec4 p; };
layout(location = 0) out vec4 color;
uint hash(uint x) {
  x ^= x >> 16; x *= 0x7feb352du; x ^= x >> 15; x *= 0x846ca68bu; x ^= x >> 16;
  return x;
}
void fs_main() {
  uvec2 xy = uvec2(gl_FragCoord.xy);
  uint v = p.y;
  if (p.x == 0u) v = hash(xy.x ^ hash(xy.y ^ hash(p.y)));
  if (p.x == 2u && ((xy.x + xy.y) & 1u) != 0u) v = 0xff000000u;
  color = vec4(float(v & 255u), float((v >> 8) & 255u), float((v >> 16) & 255u), float(v >> 24)) / 255.0;
}
#endif
)";

  std::shared_ptr<Device> device_;
  std::shared_ptr<Buffer> uniform_;
  std::shared_ptr<BindGroup> group_;
  std::shared_ptr<RenderPipeline> pipeline_;
};

}  // namespace platform::gpu::testing
