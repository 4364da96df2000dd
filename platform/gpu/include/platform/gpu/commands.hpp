// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Command encoders, render and compute passes, and finished command buffers.
//
//   auto encoder = device->create_command_encoder("readback");
//   {
//     auto pass = encoder.begin_render_pass({.label = "layer-pass",
//                                            .color = {.view = target, .clear_value = {0, 0, 0, 1}}});
//     pass.set_pipeline(*pipeline);
//     pass.set_bind_group(0, *group);
//     pass.draw(4);
//   }  // a pass ends when it goes out of scope, or at end()
//   encoder.copy_texture_to_buffer({texture}, {buffer, {.bytes_per_row = 256 * n}}, size);
//   PLOVIK_ASSIGN_OR_RETURN(auto commands, encoder.finish());
//   PLOVIK_ASSIGN_OR_RETURN(auto index, queue->submit(std::move(commands)));
//
// Recording only writes a list; the Vulkan commands, with their barriers and layout transitions,
// are made when the list is submitted, in submission order. Misuse (a draw without a pipeline, a
// bind group that does not match the pipeline's layout, a copy outside a texture or with rows not
// aligned to 256 bytes, ...) is remembered and returned by finish(); later calls are ignored.
//
// An encoder and its passes are used by one thread; only one pass is open at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "platform/gpu/types.hpp"

namespace platform::gpu {

class Device;
class Buffer;
class Texture;
class BindGroup;
class RenderPipeline;
class ComputePipeline;

namespace detail {
struct Recording;
class DeviceImpl;
}  // namespace detail

class CommandBuffer {
 public:
  CommandBuffer(CommandBuffer&&) noexcept;
  CommandBuffer& operator=(CommandBuffer&&) noexcept;
  ~CommandBuffer();

 private:
  friend class CommandEncoder;
  friend class detail::DeviceImpl;
  explicit CommandBuffer(std::shared_ptr<detail::Recording> recording);
  std::shared_ptr<detail::Recording> recording_;
};

class RenderPass {
 public:
  RenderPass(RenderPass&& other) noexcept;
  RenderPass& operator=(RenderPass&&) = delete;
  ~RenderPass();

  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  // Vertices come from gl_VertexIndex; there are no vertex buffers.
  void draw(std::uint32_t vertex_count, std::uint32_t instance_count = 1,
            std::uint32_t first_vertex = 0, std::uint32_t first_instance = 0);
  // Limits the draws that follow to a rectangle of the attachment (top-left origin, y down);
  // pixels outside it keep what the load left there. The rectangle must lie inside the
  // attachment. A pass begins with the whole attachment.
  void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
  void end();

 private:
  friend class CommandEncoder;
  explicit RenderPass(std::shared_ptr<detail::Recording> recording) : recording_(std::move(recording)) {}
  std::shared_ptr<detail::Recording> recording_;
};

class ComputePass {
 public:
  ComputePass(ComputePass&& other) noexcept;
  ComputePass& operator=(ComputePass&&) = delete;
  ~ComputePass();

  void set_pipeline(const ComputePipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  // At most 65,535 workgroups per dimension.
  void dispatch_workgroups(std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1);
  void end();

 private:
  friend class CommandEncoder;
  explicit ComputePass(std::shared_ptr<detail::Recording> recording) : recording_(std::move(recording)) {}
  std::shared_ptr<detail::Recording> recording_;
};

class CommandEncoder {
 public:
  CommandEncoder(CommandEncoder&&) noexcept;
  CommandEncoder& operator=(CommandEncoder&&) noexcept;
  ~CommandEncoder();

  // The attachment's texture needs RenderAttachment; the pass covers the whole texture.
  RenderPass begin_render_pass(const RenderPassDescriptor& descriptor);
  ComputePass begin_compute_pass(std::string label);

  // Copies `size` texels from the texture (CopySrc) into the buffer (CopyDst).
  // `destination.layout.bytes_per_row` must be a multiple of 256 and hold one row.
  void copy_texture_to_buffer(const TexelCopyTexture& source, const TexelCopyBuffer& destination,
                              Extent3d size);
  // Copies `size` texels between two textures of one format (CopySrc, CopyDst), both 2D with one
  // mip level; the two must be different textures and the region must lie inside both.
  void copy_texture_to_texture(const TexelCopyTexture& source, const TexelCopyTexture& destination,
                               Extent3d size);
  // Offsets and size must be multiples of 4.
  void copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset,
                             const Buffer& destination, std::uint64_t destination_offset,
                             std::uint64_t size);

  // The recorded commands, or the first misuse. An open pass is an error.
  common::Result<CommandBuffer> finish();

 private:
  friend class Device;
  explicit CommandEncoder(std::shared_ptr<detail::Recording> recording);
  std::shared_ptr<detail::Recording> recording_;
};

}  // namespace platform::gpu
