// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/nv12.hpp"

namespace framekiln::nv12 {

namespace pg = platform::gpu;

// `precise` keeps the compiler from fusing multiplies and adds, so the bytes equal the plain
// float formulas (and a CPU reference of them) even at .5 ties.
const std::string_view kShader = R"(
#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D src;
layout(std430, set = 0, binding = 1) buffer OutWords { uint out_words[]; };
// Storage, not uniform: Mesa's software device recompiles (and keeps) a shader whose branches
// read a uniform block every time its pipeline is bound.
layout(std140, set = 0, binding = 2) readonly buffer Dims { uvec4 dims; };

float luma(vec3 c) {
  precise float l = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  return l;
}

// Round half to even, then clamp; the float is in range before the conversion to uint.
uint to_byte(float v) {
  return uint(clamp(roundEven(v), 0.0, 255.0));
}

uint y_byte(vec3 c) {
  precise float v = 16.0 + 219.0 * luma(c);
  return to_byte(v);
}

uint u_byte(vec3 c) {
  float l = luma(c);
  precise float v = 128.0 + 224.0 * ((c.b - l) / 1.8556);
  return to_byte(v);
}

uint v_byte(vec3 c) {
  float l = luma(c);
  precise float v = 128.0 + 224.0 * ((c.r - l) / 1.5748);
  return to_byte(v);
}

vec3 load(uint x, uint y) {
  return texelFetch(src, ivec2(x, y), 0).rgb;
}

void y_main() {
  uint w4 = dims.x / 4u;
  uvec3 g = gl_GlobalInvocationID;
  if (g.x >= w4 || g.y >= dims.y) return;
  uint x0 = 4u * g.x;
  uint word = 0u;
  for (uint i = 0u; i < 4u; ++i) {
    word |= y_byte(load(x0 + i, g.y)) << (8u * i);
  }
  out_words[g.y * w4 + g.x] = word;
}

void uv_main() {
  uint w4 = dims.x / 4u;
  uint h2 = dims.y / 2u;
  uvec3 g = gl_GlobalInvocationID;
  if (g.x >= w4 || g.y >= h2) return;
  uint x0 = 4u * g.x;
  uint y0 = 2u * g.y;
  uint word = 0u;
  for (uint k = 0u; k < 2u; ++k) {
    uint bx = x0 + 2u * k;
    precise vec3 sum = load(bx, y0) + load(bx + 1u, y0) + load(bx, y0 + 1u) + load(bx + 1u, y0 + 1u);
    precise vec3 average = sum * 0.25;
    word |= u_byte(average) << (16u * k);
    word |= v_byte(average) << (16u * k + 8u);
  }
  out_words[dims.z + g.y * w4 + g.x] = word;
}
)";

common::Result<Converter> Converter::create(pg::Device& device) {
  Converter c;
  PLOVIK_ASSIGN_OR_RETURN(auto module, device.create_shader_module({"nv12", std::string(kShader)}));
  const auto compute = pg::ShaderStage::Compute;
  PLOVIK_ASSIGN_OR_RETURN(
      c.layout,
      device.create_bind_group_layout(
          {"nv12-layout",
           {{0, compute, pg::TextureBindingLayout{pg::TextureSampleType::Float, pg::TextureViewDimension::D2}},
            {1, compute, pg::BufferBindingLayout{pg::BufferBindingType::Storage}},
            {2, compute, pg::BufferBindingLayout{pg::BufferBindingType::ReadOnlyStorage}}}}));
  PLOVIK_ASSIGN_OR_RETURN(auto pipeline_layout, device.create_pipeline_layout({"nv12-pipeline-layout", {c.layout}}));
  PLOVIK_ASSIGN_OR_RETURN(c.y, device.create_compute_pipeline({"nv12-y", pipeline_layout, module, "y_main"}));
  PLOVIK_ASSIGN_OR_RETURN(c.uv, device.create_compute_pipeline({"nv12-uv", pipeline_layout, module, "uv_main"}));
  return c;
}

void Converter::record(pg::CommandEncoder& encoder, const pg::BindGroup& bind, std::uint32_t width,
                       std::uint32_t height) const {
  // width / 4 words a row, 64 invocations a workgroup.
  const std::uint32_t gx = (width + 255) / 256;
  auto pass = encoder.begin_compute_pass("nv12");
  pass.set_bind_group(0, bind);
  pass.set_pipeline(*y);
  pass.dispatch_workgroups(gx, height, 1);
  pass.set_pipeline(*uv);
  pass.dispatch_workgroups(gx, height / 2, 1);
  pass.end();
}

}  // namespace framekiln::nv12
