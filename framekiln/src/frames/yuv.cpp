// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/yuv.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/gpu/gpu.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace framekiln::yuv {
namespace gpu = platform::gpu;

namespace {

// One triangle covers the target; each pixel reads its luma and the chroma of its 2x2 block with
// integer loads and expands them with the integer maths of the scaler's 4:2:0 code.
constexpr const char* kShader = R"glsl(
#version 450
#extension GL_EXT_samplerless_texture_functions : require

#ifdef PLOVIK_VERTEX
void vs() {
  int i = gl_VertexIndex;
  gl_Position = vec4(float(((i << 1) & 2) * 2 - 1), float((i & 2) * 2 - 1), 0.0, 1.0);
}
#endif

#ifdef PLOVIK_FRAGMENT
layout(set = 0, binding = 0) uniform utexture2D plane_y;
layout(set = 0, binding = 1) uniform utexture2D plane_u;
layout(set = 0, binding = 2) uniform utexture2D plane_v;
// a = (y_offset, y_coeff, v2r, u2g), b = (v2g, u2b, unused, unused)
layout(set = 0, binding = 3, std140) uniform Params {
  ivec4 a;
  ivec4 b;
} params;
layout(location = 0) out vec4 color;

float narrow(int c) {
  return float(clamp((c + 1) >> 1, 0, 255)) / 255.0;
}

void fs() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  int Y = int(texelFetch(plane_y, p, 0).r);
  int U = 8 * int(texelFetch(plane_u, p / 2, 0).r) - 1024;
  int V = 8 * int(texelFetch(plane_v, p / 2, 0).r) - 1024;
  int y = ((8 * Y - params.a.x) * params.a.y) >> 15;
  int r = y + ((V * params.a.z) >> 15);
  int g = y + ((U * params.a.w) >> 15) + ((V * params.b.x) >> 15);
  int b = y + ((U * params.b.y) >> 15);
  color = vec4(narrow(r), narrow(g), narrow(b), 1.0);
}
#endif
)glsl";

// An unsigned-integer 2D texture seen by the fragment stage, matching the shader's utexture2D
// planes.
gpu::BindGroupLayoutEntry plane_entry(std::uint32_t binding) {
  return {binding, gpu::ShaderStage::Fragment,
          gpu::TextureBindingLayout{gpu::TextureSampleType::Uint, gpu::TextureViewDimension::D2}};
}

// One byte per texel, copyable into for uploads and bindable for the shader's integer loads.
common::Result<std::shared_ptr<gpu::Texture>> plane(gpu::Device& device, const char* label,
                                                    std::uint32_t width, std::uint32_t height) {
  return device.create_texture({.label = label,
                                .size = {width, height, 1},
                                .format = gpu::TextureFormat::R8Uint,
                                .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
}

}  // namespace

// The vertex stage is compiled first and its failure returns before the fragment stage is tried.
common::Status Converter::compile_ahead() {
  PLOVIK_RETURN_IF_ERROR(gpu::compile_ahead(kShader, gpu::ShaderStage::Vertex, "vs"));
  return gpu::compile_ahead(kShader, gpu::ShaderStage::Fragment, "fs");
}

// Builds the shader module, the layout for bindings 0 to 3 (three planes and the uniform block, as
// in the shader's set 0) and the pipeline layout; the render pipeline itself is deferred to
// pipeline(). Keeping a shared pointer to the device keeps it alive for that later call.
common::Result<std::shared_ptr<Converter>> Converter::create(gpu::Device& device) {
  auto c = std::make_shared<Converter>();
  c->device_ = device.shared_from_this();
  PLOVIK_ASSIGN_OR_RETURN(c->module_, device.create_shader_module({"yuv-to-rgba", kShader}));
  PLOVIK_ASSIGN_OR_RETURN(
      c->layout,
      device.create_bind_group_layout(
          {"yuv-layout",
           {plane_entry(0), plane_entry(1), plane_entry(2),
            {3, gpu::ShaderStage::Fragment, gpu::BufferBindingLayout{gpu::BufferBindingType::Uniform}}}}));
  PLOVIK_ASSIGN_OR_RETURN(c->pipeline_layout_,
                          device.create_pipeline_layout({"yuv-pipeline-layout", {c->layout}}));
  return c;
}

common::Result<std::shared_ptr<gpu::RenderPipeline>> Converter::pipeline() const {
  // The pipeline is made on the first call and cached; the lock keeps concurrent first calls from
  // both creating it.
  std::lock_guard lock(mu_);
  if (!pipeline_) {
    PLOVIK_ASSIGN_OR_RETURN(pipeline_,
                            device_->create_render_pipeline({.label = "yuv-to-rgba",
                                                             .layout = pipeline_layout_,
                                                             .module = module_,
                                                             .vertex_entry = "vs",
                                                             .fragment_entry = "fs",
                                                             .topology = gpu::PrimitiveTopology::TriangleList,
                                                             .color_format = gpu::TextureFormat::Rgba8Unorm}));
  }
  return pipeline_;
}

// The chroma planes are half size in both directions, as in 4:2:0; width / 2 truncates, so odd
// sizes lose a column or row, which takes_gpu_path excludes for height.
common::Result<Planes> Planes::create(gpu::Device& device, const Converter& converter,
                                      std::uint32_t width, std::uint32_t height) {
  Planes p;
  p.width = width;
  p.height = height;
  PLOVIK_ASSIGN_OR_RETURN(p.y, plane(device, "plane-y", width, height));
  PLOVIK_ASSIGN_OR_RETURN(p.u, plane(device, "plane-u", width / 2, height / 2));
  PLOVIK_ASSIGN_OR_RETURN(p.v, plane(device, "plane-v", width / 2, height / 2));
  // 32 bytes hold the two std140 ivec4 blocks of Params: eight 32-bit integers.
  PLOVIK_ASSIGN_OR_RETURN(
      p.params, device.create_buffer({"yuv-params", 32, gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst}));
  PLOVIK_ASSIGN_OR_RETURN(auto y_view, p.y->create_view());
  PLOVIK_ASSIGN_OR_RETURN(auto u_view, p.u->create_view());
  PLOVIK_ASSIGN_OR_RETURN(auto v_view, p.v->create_view());
  // The entries must match converter.layout binding for binding, or the group cannot be used with
  // the converter's pipeline.
  PLOVIK_ASSIGN_OR_RETURN(p.bind, device.create_bind_group({"yuv-bind",
                                                            converter.layout,
                                                            {{0, y_view},
                                                             {1, u_view},
                                                             {2, v_view},
                                                             {3, gpu::BufferBinding{p.params}}}}));
  return p;
}

// Values 1 to 10 pick the scaler's table for that colorspace; anything else falls back to the
// BT.601 numbers. All outputs are in half-step units, which narrow() halves with rounding:
// limited-range Y 235 gives (8 * 235 - 128) * 9539 >> 15 = 510, narrowed to 255, and Y 16 gives 0.
Params params_for(int colorspace, bool full_range) {
  // (crv, cbu, cgu, cgv) as FFmpeg's scaler holds them.
  static constexpr int kBt601[4] = {104597, 132201, 25675, 53279};
  const int* table = colorspace >= 1 && colorspace <= 10 ? sws_getCoefficients(colorspace) : kBt601;
  std::int32_t crv = table[0];
  std::int32_t cbu = table[1];
  std::int32_t cgu = table[2];
  std::int32_t cgv = table[3];
  Params p;
  if (full_range) {
    // Full range scales chroma by 224/255 with truncation, e.g. crv 104597 becomes 91881; luma
    // then maps Y straight to 2Y, since 8 * 8192 >> 15 is 2.
    crv = crv * 224 / 255;
    cbu = cbu * 224 / 255;
    cgu = cgu * 224 / 255;
    cgv = cgv * 224 / 255;
    p.y_offset = 0;
    p.y_coeff = 8192;
  } else {
    p.y_offset = 128;
    p.y_coeff = 9539;
  }
  // Thirteen-bit coefficients, rounded as the scaler's 4:2:0 code rounds them.
  p.v2r = static_cast<std::int32_t>(((static_cast<std::uint32_t>(crv) << 13) + 32768) >> 16);
  p.u2b = static_cast<std::int32_t>(((static_cast<std::uint32_t>(cbu) << 13) + 32768) >> 16);
  // These come out negative, so the green terms subtract; the right shift of a negative value
  // floors, e.g. cgu 25675 gives -3209.
  p.u2g = (32768 - (cgu << 13)) >> 16;
  p.v2g = (32768 - (cgv << 13)) >> 16;
  return p;
}

// Only AVCOL_RANGE_JPEG counts as full range; an unspecified range is treated as limited.
Params params_for(const AVFrame& picture) {
  return params_for(picture.colorspace, picture.color_range == AVCOL_RANGE_JPEG);
}

// Does on the CPU what the fragment shader does on the GPU, with the same integer steps, writing 4
// bytes per pixel with alpha 255 into rows rgba_stride bytes apart.
void to_rgba(const AVFrame& picture, const Params& p, std::uint8_t* rgba, std::size_t rgba_stride) {
  const int w = picture.width;
  const int h = picture.height;
  // Each 2x2 block shares one chroma sample: its three terms are worked out once per chroma row.
  std::vector<std::int32_t> red(static_cast<std::size_t>(w / 2)), green(red.size()), blue(red.size());
  // Halves the half-step value with rounding and clamps it to a byte, as the shader's narrow()
  // does.
  const auto narrow = [](std::int32_t c) {
    return static_cast<std::uint8_t>(std::clamp((c + 1) >> 1, 0, 255));
  };
  for (int py = 0; py < h; ++py) {
    // Chroma terms are refreshed on even rows only; the odd row below reuses them.
    if (py % 2 == 0) {
      const std::uint8_t* u_row = picture.data[1] + std::ptrdiff_t{py / 2} * picture.linesize[1];
      const std::uint8_t* v_row = picture.data[2] + std::ptrdiff_t{py / 2} * picture.linesize[2];
      for (int cx = 0; cx < w / 2; ++cx) {
        // Scaling by 8 and subtracting 1024 centres chroma on 128, so a byte of 128 contributes
        // nothing.
        const std::int32_t U = 8 * std::int32_t{u_row[cx]} - 1024;
        const std::int32_t V = 8 * std::int32_t{v_row[cx]} - 1024;
        red[cx] = (V * p.v2r) >> 15;
        green[cx] = ((U * p.u2g) >> 15) + ((V * p.v2g) >> 15);
        blue[cx] = (U * p.u2b) >> 15;
      }
    }
    const std::uint8_t* y_row = picture.data[0] + std::ptrdiff_t{py} * picture.linesize[0];
    std::uint8_t* out = rgba + static_cast<std::size_t>(py) * rgba_stride;
    for (int px = 0; px < w; ++px) {
      // Luma and chroma terms share the half-step scale, so adding them before narrowing is exact.
      const std::int32_t y = ((8 * std::int32_t{y_row[px]} - p.y_offset) * p.y_coeff) >> 15;
      out[4 * px] = narrow(y + red[px / 2]);
      out[4 * px + 1] = narrow(y + green[px / 2]);
      out[4 * px + 2] = narrow(y + blue[px / 2]);
      out[4 * px + 3] = 255;
    }
  }
}

bool takes_gpu_path(const AVFrame& picture) {
  const char* env = std::getenv("PLOVIK_GPU_YUV");
  // Setting the variable to exactly "0" forces the CPU path; any other value leaves the checks
  // below in charge.
  if (env != nullptr && std::strcmp(env, "0") == 0) return false;
  if (!(picture.format == AV_PIX_FMT_YUV420P && picture.width % 16 == 0 && picture.width > 0 &&
        picture.height > 0 && picture.height % 2 == 0)) {
    return false;
  }
  // SECURITY: the planes are uploaded as rows of `linesize` bytes from data[i] onwards. A decoder
  // may hand out a bottom-up picture (negative line size, data at the last row) or, from a
  // crafted stream, rows shorter than the picture: only the scaler reads those safely.
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma rows carry half the width, matching the half-width chroma textures; a negative
    // linesize always fails this test.
    const int row_bytes = plane == 0 ? picture.width : picture.width / 2;
    if (picture.data[plane] == nullptr || picture.linesize[plane] < row_bytes) return false;
  }
  return true;
}

}  // namespace framekiln::yuv
