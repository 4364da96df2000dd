// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Pixel conversion of decoded pictures to RGBA: which path a picture takes, and the integer
// parameters of the GPU "yuv-to-rgba" pass.
//
// The GPU pass expands plain 8-bit 4:2:0 pictures from their three planes with integer maths:
//   Y = luma, U = 8 * u - 1024, V = 8 * v - 1024 (one chroma sample per 2x2 block)
//   y = ((8 * Y - y_offset) * y_coeff) >> 15
//   r = y + ((V * v2r) >> 15); g = y + ((U * u2g) >> 15) + ((V * v2g) >> 15); b = y + ((U * u2b) >> 15)
//   byte = clamp((c + 1) >> 1, 0, 255), alpha 255
// Every other picture takes the CPU path (FFmpeg's scaler).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

extern "C" {
#include <libavutil/frame.h>
}

#include "common/result.hpp"

namespace platform::gpu {
class BindGroup;
class BindGroupLayout;
class Buffer;
class Device;
class PipelineLayout;
class RenderPipeline;
class ShaderModule;
class Texture;
}  // namespace platform::gpu

namespace framekiln::yuv {

// The parameter block of the "yuv-to-rgba" pass (32 bytes, eight little-endian i32).
struct Params {
  std::int32_t y_offset = 0;
  std::int32_t y_coeff = 0;
  std::int32_t v2r = 0;
  std::int32_t u2g = 0;
  std::int32_t v2g = 0;
  std::int32_t u2b = 0;

  // The block as the shader reads it: (y_offset, y_coeff, v2r, u2g), (v2g, u2b, 0, 0).
  std::array<std::int32_t, 8> words() const { return {y_offset, y_coeff, v2r, u2g, v2g, u2b, 0, 0}; }
  bool operator==(const Params&) const = default;
};

// Parameters for FFmpeg's colour-space value (AVColorSpace) and range of a picture: the
// coefficients FFmpeg's scaler uses for values 1 to 10, BT.601 for any other value.
Params params_for(int colorspace, bool full_range);
Params params_for(const AVFrame& picture);

// The pass's integer maths on the CPU, row by row: writes the RGBA picture of `picture` (which
// takes_gpu_path) with `rgba_stride` bytes a row into `rgba`, bytes equal to the pass's. A CPU
// device runs the pass as CPU work with a rasteriser's overhead; there this is cheaper.
void to_rgba(const AVFrame& picture, const Params& params, std::uint8_t* rgba,
             std::size_t rgba_stride);

// True when the GPU pass may convert this picture: PLOVIK_GPU_YUV is not "0" (read for every
// picture), and the picture is plain 8-bit 4:2:0 (not the full-range variant) with a width that
// is a multiple of 16, a non-zero size and an even height, whose three planes each have a
// positive line size of at least one row's bytes (bottom-up pictures go to the scaler).
bool takes_gpu_path(const AVFrame& picture);

// The "yuv-to-rgba" render pipeline and its bind group layout: made once per GPU at bring-up and
// shared by every decode-convert thread (both are immutable, so any thread may use them).
struct Converter {
  // Compiles the pass's shader into the process's shader cache ahead of any device.
  static common::Status compile_ahead();
  // Errors: the GPU layer's text (a shader that does not compile, an object it refuses).
  static common::Result<std::shared_ptr<Converter>> create(platform::gpu::Device& device);

  // The "yuv-to-rgba" pipeline, built at its first use: a device whose pictures are converted on
  // the CPU never builds it. Any thread. Errors: the GPU layer's text.
  common::Result<std::shared_ptr<platform::gpu::RenderPipeline>> pipeline() const;

  std::shared_ptr<platform::gpu::BindGroupLayout> layout;  // "yuv-layout"

 private:
  std::shared_ptr<platform::gpu::Device> device_;
  std::shared_ptr<platform::gpu::ShaderModule> module_;
  std::shared_ptr<platform::gpu::PipelineLayout> pipeline_layout_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<platform::gpu::RenderPipeline> pipeline_;  // mu_
};

// The plane textures, parameter buffer and bind group of one decode-convert thread, made for one
// picture size and reused while the size stays.
struct Planes {
  // Errors: the GPU layer's text (for example a side above its limit).
  static common::Result<Planes> create(platform::gpu::Device& device, const Converter& converter,
                                       std::uint32_t width, std::uint32_t height);

  std::shared_ptr<platform::gpu::Texture> y;         // "plane-y", width x height, R8Uint
  std::shared_ptr<platform::gpu::Texture> u;         // "plane-u", (width / 2) x (height / 2)
  std::shared_ptr<platform::gpu::Texture> v;         // "plane-v"
  std::shared_ptr<platform::gpu::Buffer> params;     // "yuv-params", 32 bytes
  std::shared_ptr<platform::gpu::BindGroup> bind;    // "yuv-bind"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace framekiln::yuv
