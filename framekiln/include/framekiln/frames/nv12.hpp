// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// RGBA to NV12 on the GPU: BT.709, limited range (luma 16..235, chroma 16..240 around 128),
// chroma 4:2:0 from the RGB average of each 2x2 block. Two compute passes write one NV12 frame
// into a storage buffer of 32-bit words:
//
//   words 0 .. w*h/4 - 1   luma, w/4 words a row, each word four samples, leftmost in the low byte
//   words w*h/4 ..         chroma, h/2 rows of w/4 words, each word U, V of the left block then
//                          U, V of the right block
//
// Read as little-endian bytes this is exactly an NV12 frame of w*h*3/2 bytes. The width must be
// a positive multiple of 4 and the height positive and even (the render target checks this).
//
// The same arithmetic also runs in one pass per 4x2 block ("nv12-block"), and straight from the
// compositor's canvas (linear light, half floats) over chosen blocks ("nv12-canvas"), encoding
// each texel to 8-bit sRGB itself instead of reading the export target: the present pass and
// the target's write and read drop out. Its bytes may differ from the two-pass route by one code
// value where the sRGB encodings round apart.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "platform/gpu/gpu.hpp"

namespace framekiln::nv12 {

// The GLSL text of the "nv12" module (entry points y_main, uv_main and block_main). Bindings: 0
// the source texture (a Rgba8Unorm view, so loads see the stored sRGB-encoded bytes / 255), 1
// the output words, 2 the dimensions (width, height, luma words, 0). With NV12_FROM_CANVAS
// defined, binding 0 is the canvas and loads encode it to 8-bit sRGB first.
extern const std::string_view kShader;

class Converter {
 public:
  // Compiles the modules of create into the process's shader cache ahead of any device.
  static common::Status compile_ahead();

  // Builds the "nv12" module, the "nv12-layout" bind group layout, the "nv12-pipeline-layout"
  // and the compute pipelines "nv12-y" and "nv12-uv", and "nv12-canvas" from its canvas form.
  // Called once per device at bring-up.
  static common::Result<Converter> create(platform::gpu::Device& device);

  // Adds the "nv12" compute pass (luma, then chroma) for one frame to `encoder`; submits
  // nothing. `bind` is a bind group of `layout` built for this width and height.
  void record(platform::gpu::CommandEncoder& encoder, const platform::gpu::BindGroup& bind, std::uint32_t width,
              std::uint32_t height) const;

  // Adds the one-pass "nv12-block" compute pass over the whole frame (both planes of a 4x2 block
  // per invocation); `bind` is a bind group of `layout`.
  void record_blocks(platform::gpu::CommandEncoder& encoder, const platform::gpu::BindGroup& bind,
                     std::uint32_t width, std::uint32_t height) const;

  // A rectangle of whole 4x2 blocks: first block column and row, columns and rows.
  struct BlockRect {
    std::uint32_t column = 0, row = 0, columns = 0, rows = 0;
  };
  // Adds the "nv12-canvas" compute pass over the blocks of `rects` (listed in that order in the
  // buffer at binding 3); `bind` is a bind group of `canvas_layout` with the canvas at binding 0.
  void record_from_canvas(platform::gpu::CommandEncoder& encoder, const platform::gpu::BindGroup& bind,
                          std::span<const BlockRect> rects) const;

  std::shared_ptr<platform::gpu::ComputePipeline> y;
  std::shared_ptr<platform::gpu::ComputePipeline> uv;
  std::shared_ptr<platform::gpu::ComputePipeline> base;    // "nv12-block" over `layout`
  std::shared_ptr<platform::gpu::ComputePipeline> canvas;  // "nv12-canvas" over `canvas_layout`
  std::shared_ptr<platform::gpu::BindGroupLayout> canvas_layout;  // `layout` and the blocks
  std::shared_ptr<platform::gpu::BindGroupLayout> layout;
};

}  // namespace framekiln::nv12
