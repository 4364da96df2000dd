// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/nv12.hpp"

#include <algorithm>
#include <string>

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

#ifdef NV12_FROM_CANVAS
// The canvas holds linear light at half precision; what the export target would store of it is
// the sRGB encoding rounded to 8 bits, read back as byte / 255.
vec3 load(uint x, uint y) {
  vec3 c = clamp(texelFetch(src, ivec2(x, y), 0).rgb, 0.0, 1.0);
  vec3 lo = c * 12.92;
  vec3 hi = 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055;
  vec3 e = mix(hi, lo, vec3(lessThanEqual(c, vec3(0.0031308))));
  return floor(e * 255.0 + 0.5) * (1.0 / 255.0);
}
#else
vec3 load(uint x, uint y) {
  return texelFetch(src, ivec2(x, y), 0).rgb;
}
#endif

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

#ifdef NV12_FROM_CANVAS
// The blocks to pack, one rectangle per dispatch layer: first block column and row, columns,
// rows.
layout(std430, set = 0, binding = 3) readonly buffer Blocks { uvec4 blocks[]; };
#endif

// Both planes of one 4x2 block at once, each texel loaded once: the two luma words of its rows
// and the chroma word of its two 2x2 blocks, with the arithmetic of y_main and uv_main.
void block_main() {
  uint w4 = dims.x / 4u;
  uvec3 g = gl_GlobalInvocationID;
#ifdef NV12_FROM_CANVAS
  uvec4 r = blocks[g.z];
  if (g.x >= r.z || g.y >= r.w) return;
  uint bx = r.x + g.x;
  uint by = r.y + g.y;
#else
  if (g.x >= w4 || g.y >= dims.y / 2u) return;
  uint bx = g.x;
  uint by = g.y;
#endif
  uint x0 = 4u * bx;
  uint y0 = 2u * by;
  vec3 t[8];
  for (uint r = 0u; r < 2u; ++r) {
    for (uint i = 0u; i < 4u; ++i) t[4u * r + i] = load(x0 + i, y0 + r);
  }
  uint top = 0u;
  uint bottom = 0u;
  for (uint i = 0u; i < 4u; ++i) {
    top |= y_byte(t[i]) << (8u * i);
    bottom |= y_byte(t[4u + i]) << (8u * i);
  }
  out_words[y0 * w4 + bx] = top;
  out_words[(y0 + 1u) * w4 + bx] = bottom;
  uint word = 0u;
  for (uint k = 0u; k < 2u; ++k) {
    uint b = 2u * k;
    precise vec3 sum = t[b] + t[b + 1u] + t[4u + b] + t[5u + b];
    precise vec3 average = sum * 0.25;
    word |= u_byte(average) << (16u * k);
    word |= v_byte(average) << (16u * k + 8u);
  }
  out_words[dims.z + by * w4 + bx] = word;
}
)";

namespace {

// The module that reads the compositor's canvas instead of the export target.
std::string canvas_shader() {
  // Inserts the define right after the version line, since GLSL needs #version first. With
  // NV12_FROM_CANVAS set, `load` turns linear half-float texels into 8-bit sRGB steps, and
  // `block_main` takes its blocks from binding 3.
  std::string text(kShader);
  const std::string_view version = "#version 450\n";
  text.insert(text.find(version) + version.size(), "#define NV12_FROM_CANVAS 1\n");
  return text;
}

}  // namespace

common::Status Converter::compile_ahead() {
  // Passes the same source and entry points `create` builds pipelines from: the plain module's
  // three entries, then the canvas variant's `block_main`. The first failure is returned.
  for (const char* entry : {"y_main", "uv_main", "block_main"}) {
    PLOVIK_RETURN_IF_ERROR(pg::compile_ahead(kShader, pg::ShaderStage::Compute, entry));
  }
  // Only `block_main` is built from the canvas module, so only that entry is compiled for it.
  return pg::compile_ahead(canvas_shader(), pg::ShaderStage::Compute, "block_main");
}

common::Result<Converter> Converter::create(pg::Device& device) {
  // Each failing device call returns its error at once, so a Converter comes back only with both
  // layouts and all four pipelines set.
  Converter c;
  PLOVIK_ASSIGN_OR_RETURN(auto module, device.create_shader_module({"nv12", std::string(kShader)}));
  const auto compute = pg::ShaderStage::Compute;
  // Binding 0 is the source texture and 1 is the output words that both planes go into. Binding 2
  // is the dims block: x is the width, y the height, and z the word offset of the chroma plane,
  // which the shader adds to every chroma index.
  PLOVIK_ASSIGN_OR_RETURN(
      c.layout,
      device.create_bind_group_layout(
          {"nv12-layout",
           {{0, compute, pg::TextureBindingLayout{pg::TextureSampleType::Float, pg::TextureViewDimension::D2}},
            {1, compute, pg::BufferBindingLayout{pg::BufferBindingType::Storage}},
            {2, compute, pg::BufferBindingLayout{pg::BufferBindingType::ReadOnlyStorage}}}}));
  PLOVIK_ASSIGN_OR_RETURN(auto pipeline_layout, device.create_pipeline_layout({"nv12-pipeline-layout", {c.layout}}));
  // `y`, `uv` and `base` share one module and pipeline layout and differ only in entry point.
  PLOVIK_ASSIGN_OR_RETURN(c.y, device.create_compute_pipeline({"nv12-y", pipeline_layout, module, "y_main"}));
  PLOVIK_ASSIGN_OR_RETURN(c.uv, device.create_compute_pipeline({"nv12-uv", pipeline_layout, module, "uv_main"}));
  PLOVIK_ASSIGN_OR_RETURN(c.base, device.create_compute_pipeline({"nv12-block", pipeline_layout, module, "block_main"}));
  // The same bindings plus 3, the block rectangles the canvas `block_main` reads, one uvec4 per
  // dispatch layer: first block column, first row, column count and row count.
  PLOVIK_ASSIGN_OR_RETURN(
      c.canvas_layout,
      device.create_bind_group_layout(
          {"nv12-canvas-layout",
           {{0, compute, pg::TextureBindingLayout{pg::TextureSampleType::Float, pg::TextureViewDimension::D2}},
            {1, compute, pg::BufferBindingLayout{pg::BufferBindingType::Storage}},
            {2, compute, pg::BufferBindingLayout{pg::BufferBindingType::ReadOnlyStorage}},
            {3, compute, pg::BufferBindingLayout{pg::BufferBindingType::ReadOnlyStorage}}}}));
  PLOVIK_ASSIGN_OR_RETURN(auto canvas_layout,
                          device.create_pipeline_layout({"nv12-canvas-pipeline-layout", {c.canvas_layout}}));
  // Built from the text with NV12_FROM_CANVAS defined, so it needs its own module.
  PLOVIK_ASSIGN_OR_RETURN(auto canvas_module, device.create_shader_module({"nv12-canvas", canvas_shader()}));
  PLOVIK_ASSIGN_OR_RETURN(c.canvas,
                          device.create_compute_pipeline({"nv12-canvas", canvas_layout, canvas_module, "block_main"}));
  return c;
}

// Packs four bytes per word. Luma words start at index 0, width/4 per row; chroma words start at
// dims.z, one row per two pixel rows. Columns past the last multiple of four and an odd last row
// are not written, because the shader divides width by 4 and height by 2.
void Converter::record(pg::CommandEncoder& encoder, const pg::BindGroup& bind, std::uint32_t width,
                       std::uint32_t height) const {
  // width / 4 words a row, 64 invocations a workgroup.
  const std::uint32_t gx = (width + 255) / 256;
  auto pass = encoder.begin_compute_pass("nv12");
  pass.set_bind_group(0, bind);
  pass.set_pipeline(*y);
  pass.dispatch_workgroups(gx, height, 1);
  pass.set_pipeline(*uv);
  // Each chroma invocation averages two 2x2 pixel squares and writes U,V,U,V into one word, so
  // only height / 2 rows are dispatched.
  pass.dispatch_workgroups(gx, height / 2, 1);
  pass.end();
}

// Produces the same bytes as `record` in a single dispatch. Each invocation loads one 4x2 block
// once and writes its two luma words and one chroma word.
void Converter::record_blocks(pg::CommandEncoder& encoder, const pg::BindGroup& bind, std::uint32_t width,
                              std::uint32_t height) const {
  auto pass = encoder.begin_compute_pass("nv12-block");
  pass.set_bind_group(0, bind);
  pass.set_pipeline(*base);
  // X matches `record`; Y counts block rows, that is, height / 2.
  pass.dispatch_workgroups((width + 255) / 256, height / 2, 1);
  pass.end();
}

void Converter::record_from_canvas(pg::CommandEncoder& encoder, const pg::BindGroup& bind,
                                   std::span<const BlockRect> rects) const {
  // With no rectangles nothing is recorded, which avoids a dispatch with zero layers.
  if (rects.empty()) return;
  std::uint32_t columns = 0, rows = 0;
  // The dispatch covers the widest and tallest rectangle, and invocations outside a smaller one
  // return in the shader. For rects of 10x3 and 100x1 blocks, this gives x = (100 + 63) / 64 = 2
  // groups, 3 rows and 2 layers.
  for (const BlockRect& r : rects) {
    columns = std::max(columns, r.columns);
    rows = std::max(rows, r.rows);
  }
  auto pass = encoder.begin_compute_pass("nv12-canvas");
  pass.set_bind_group(0, bind);
  pass.set_pipeline(*canvas);
  // X counts blocks at 64 per workgroup. That is the same coverage as `record`'s pixels / 256,
  // because a block spans four columns.
  pass.dispatch_workgroups((columns + 63) / 64, rows, static_cast<std::uint32_t>(rects.size()));
  pass.end();
}

}  // namespace framekiln::nv12
