// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The GPU compositor. Longer than the engine's other files on purpose: it is the one class that
// records a frame (slots, groups, layer passes, present), and its passes share the class's
// private state; split apart, one frame's recording would be read across several files.
#include "dwelmor_engine/compositor/gpu_compositor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dwelmor_engine/compositor/layer_layout.hpp"
#include "engine_shaders.hpp"

namespace dwelmor_engine::compositor {

namespace {

constexpr std::string_view kSourceMarker = "//__SOURCE__";
constexpr std::string_view kSrcIsBgLine = "const bool SRC_IS_BG = false; //__SRC_IS_BG__";
constexpr std::string_view kDeclarationsMarker = "//__DECLARATIONS__";
constexpr std::string_view kVertexMarker = "//__FULLSCREEN_VERTEX__";
constexpr std::string_view kColourMarker = "//__COLOUR__";
constexpr std::string_view kVersionLine = "#version 450\n";

// The snippet of each source kind: sets c (straight colour, coverage) at source point s.
constexpr std::array<std::string_view, kSourceKindCount> kSnippets = {
    // Single
    "c = box(0, s, 1.0);",
    // CrossDissolve
    "c = mix(box(0, s, 1.0), box(1, s, 1.0), p);",
    // DipToBlack
    "c = dip(box(0, s, 1.0), box(1, s, 1.0), p, 0.0);",
    // Wipe
    "c = mix(box(0, s, 1.0), box(1, s, 1.0),\n"
    "        reveal(directed(s), p));",
    // Slide
    "c = motion_blurred(4, s, 0.5, max_src_side());",
    // Push
    "c = motion_blurred(3, s, 0.5, max_src_side());",
    // Adjustment
    "c = textureLod(sampler2D(bg_tex, samp), clamp(s, 0.0, 1.0), 0.0);",
    // Iris
    "c = mix(box(0, s, 1.0), box(1, s, 1.0),\n"
    "        reveal(distance(s, vec2(0.5)) / 0.7072, p));",
    // ClockWipe: atan(0, 0) is undefined in GLSL, so the exact centre counts as angle 0.
    "vec2 cw = vec2(s.x - 0.5, -(s.y - 0.5));\n"
    "  float ang = (cw.x == 0.0 && cw.y == 0.0) ? 0.0 : fract(atan(cw.x, cw.y) / 6.2831853 + "
    "1.0);\n"
    "  c = mix(box(0, s, 1.0), box(1, s, 1.0), reveal(ang, p));",
    // ZoomPunch
    "c = motion_blurred(5, s, 0.5, 0.6 * max(radius_px(s), 1.0));",
    // AdditiveDissolve
    "vec4 ca = box(0, s, 1.0), cb = box(1, s, 1.0);\n"
    "  float wa = min(1.0, 2.0 * (1.0 - p)), wb = min(1.0, 2.0 * p);\n"
    "  c = vec4(min(ca.rgb * wa + cb.rgb * wb, vec3(1.0)), ca.a * (1.0 - p) + cb.a * p);",
    // Styled
    "c = styled_transition(s);",
};

void replace_once(std::string& text, std::string_view what, std::string_view with) {
  const auto at = text.find(what);
  if (at == std::string::npos)
    throw common::Panic(fmt::format("layer shader template lacks \"{}\"", what));
  text.replace(at, what.size(), with);
}

error::EngineError gpu_error(const std::string& what) { return error::EngineError::gpu(what); }

template <typename T>
CompResult<T> gpu_result(common::Result<T> r) {
  if (!r) return std::unexpected(gpu_error(r.error()));
  return std::move(r).value();
}

CompResult<> gpu_status(const common::Status& s) {
  if (!s) return std::unexpected(gpu_error(s.error()));
  return {};
}

std::span<const std::byte> bytes_of(std::span<const float> v) { return std::as_bytes(v); }

// Where fx9 starts in a layer's block (its y and z hold the sides' orientations).
constexpr std::size_t kFx9Float = offsetof(LayerUni, fx9) / sizeof(float);

constexpr gpu::TextureUsage kFrameUsage =
    gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst;
constexpr gpu::TextureUsage kTargetUsage =
    gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment;
// The canvas pair also copies regions between its two textures.
constexpr gpu::TextureUsage kAccumUsage =
    kTargetUsage | gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst;
// A layer's block: its head is bound as read-only storage, its node halves as uniforms.
constexpr gpu::BufferUsage kLayerUsage =
    gpu::BufferUsage::Uniform | gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst;
constexpr gpu::BufferBindingLayout kReadOnlyStorage{gpu::BufferBindingType::ReadOnlyStorage};

std::string present_shader_source() {
  std::string text(shaders::kPresent);
  replace_once(text, kVertexMarker, shaders::kFullscreenVertex);
  return text;
}

}  // namespace

std::string layer_shader_source(PipelineKey key) {
  std::string text(shaders::kLayerTemplate);
  replace_once(text, kVertexMarker, shaders::kFullscreenVertex);
  replace_once(text, kDeclarationsMarker, glsl_layer_declarations());
  replace_once(text, kColourMarker, shaders::kLayerColour);
  replace_once(text, kSourceMarker, kSnippets.at(static_cast<std::size_t>(key.source)));
  replace_once(text, kSrcIsBgLine,
               key.source == SourceKind::Adjustment ? "const bool SRC_IS_BG = true;"
                                                    : "const bool SRC_IS_BG = false;");
  std::string defines;
  for (std::uint32_t i = 0; i < kStageCount; ++i) {
    if ((key.stages & (1u << i)) != 0) defines += fmt::format("#define {} 1\n", stage_define(i));
  }
  // Only a Single layer can map pixel to pixel; every other kind always reads through the filter.
  if (key.source == SourceKind::Single && (key.stages & kStageFilteredRead) == 0)
    defines += "#define LAYER_EXACT_READ 1\n";
  replace_once(text, kVersionLine, std::string(kVersionLine) + defines);
  return text;
}

std::string layer_shader_source(SourceKind kind) { return layer_shader_source(PipelineKey{kind}); }

namespace {

bool maps_pixel_to_pixel(std::span<const float> block) {
  // Rows m0 = (a, b, tx, _) and m1 = (c, d, ty, _): the identity with a whole-pixel offset puts
  // every output pixel centre on a source texel centre.
  const float a = block[0], b = block[1], tx = block[2];
  const float c = block[4], d = block[5], ty = block[6];
  return a == 1.0f && b == 0.0f && c == 0.0f && d == 1.0f && tx == std::floor(tx) &&
         ty == std::floor(ty);
}

// `oriented`: a side's picture is stored turned or mirrored (kStageOrient).
std::uint32_t drawing_stages(const LayerDesc& layer, std::span<const float> block,
                             bool a_matches_source, bool oriented) {
  std::uint32_t stages = layer.key.stages | stage_mask(layer) | (oriented ? kStageOrient : 0u);
  // Only stages that keep every read on the pixel's own texel may skip the filtered read. The
  // colour stages may not either: lavapipe decodes an sRGB texel fetched exactly along another
  // path than a filtered one (up to a third of a step apart), which a steep curve or grade turns
  // into a step of its own, so they read as the full key does.
  constexpr std::uint32_t kTexelExact = kStageKeying | kStageMatte | kStageBlend;
  if (layer.key.source == SourceKind::Single &&
      (!a_matches_source || !maps_pixel_to_pixel(block) ||
       (stages & ~kTexelExact & ~kStageFilteredRead) != 0))
    stages |= kStageFilteredRead;
  return stages;
}

}  // namespace

std::optional<PixelRect> layer_bounds(const LayerDesc& layer, std::uint32_t stages,
                                      std::span<const float> block, float src_w, float src_h,
                                      std::uint32_t width, std::uint32_t height,
                                      std::optional<PixelRect> ink) {
  if (layer.key.source != SourceKind::Single) return std::nullopt;
  if ((stages & kStageMatte) != 0) return std::nullopt;
  // Stencil alpha darkens where the layer is absent; silhouette's mix of the picture with itself
  // need not round back to it. Modes past 18 read as 18.
  if ((stages & kStageBlend) != 0 && layer.blend_mode >= 17) return std::nullopt;
  if ((stages & kStageGeometry) != 0) {
    // A crop only takes coverage away; every other geometry effect moves the mapped point.
    const effect::FoldedFx& fx = layer.fx;
    if (!(fx.mirror < 1) || fx.lens != 0 || !(fx.glitch <= 0) || !(fx.pixelate <= 1) ||
        !(std::abs(fx.mask_shape) <= 0.5f) || !(fx.mask_effects_only <= 0.5f))
      return std::nullopt;
  }
  if (block.size() < 8) return std::nullopt;
  // spx = M q + t maps the canvas point q (a pixel centre) to source pixels; coverage needs
  // spx inside [0, sw] x [0, sh] (the shader's source size is at least 1 a side).
  const double a = block[0], b = block[1], tx = block[2];
  const double c = block[4], d = block[5], ty = block[6];
  const double det = a * d - b * c;
  if (!std::isfinite(det) || !std::isfinite(tx) || !std::isfinite(ty) || std::abs(det) < 1e-12)
    return std::nullopt;
  const double sw = std::max<double>(src_w, 1.0), sh = std::max<double>(src_h, 1.0);
  double ux0 = 0.0, uy0 = 0.0, ux1 = sw, uy1 = sh;
  // Transparent texels give no coverage. Without reads around the mapped point (blur, glow,
  // keying), a pixel reads texels at most half its footprint plus one texel away.
  if (ink && (stages & (kStageSampling | kStageKeying)) == 0) {
    if (ink->empty()) return PixelRect{};
    const double reach_x = 0.5 * std::hypot(a, c) + 3.0, reach_y = 0.5 * std::hypot(b, d) + 3.0;
    ux0 = std::max(ux0, ink->x0 - reach_x), ux1 = std::min(ux1, ink->x1 + reach_x);
    uy0 = std::max(uy0, ink->y0 - reach_y), uy1 = std::min(uy1, ink->y1 + reach_y);
    if (!(ux0 < ux1 && uy0 < uy1)) return PixelRect{};
  }
  double qx0 = HUGE_VAL, qy0 = HUGE_VAL, qx1 = -HUGE_VAL, qy1 = -HUGE_VAL;
  const std::array<std::pair<double, double>, 4> corners{
      {{ux0, uy0}, {ux1, uy0}, {ux0, uy1}, {ux1, uy1}}};
  for (const auto& [ux, uy] : corners) {
    const double px = ux - tx, py = uy - ty;
    const double qx = (d * px - b * py) / det, qy = (-c * px + a * py) / det;
    qx0 = std::min(qx0, qx), qx1 = std::max(qx1, qx);
    qy0 = std::min(qy0, qy), qy1 = std::max(qy1, qy);
  }
  // The shader maps in single precision from an interpolated coordinate: two pixels of margin
  // plus the rounding of the map itself, carried back to canvas pixels.
  const double norm = std::abs(a) + std::abs(b) + std::abs(c) + std::abs(d);
  const double spx_error =
      1e-5 * (norm * (double(width) + height) + std::abs(tx) + std::abs(ty) + sw + sh);
  const double margin = 2.0 + spx_error * norm / std::abs(det);
  if (!std::isfinite(margin) || margin > double(width) + height)
    return PixelRect{0, 0, width, height};
  auto clamp_to = [](double v, std::uint32_t hi) {
    if (!(v > 0.0)) return std::uint32_t{0};
    if (v >= double(hi)) return hi;
    return static_cast<std::uint32_t>(v);
  };
  // Pixel i has its centre at i + 0.5.
  PixelRect r{clamp_to(std::floor(qx0 - 0.5 - margin), width),
              clamp_to(std::floor(qy0 - 0.5 - margin), height),
              clamp_to(std::ceil(qx1 - 0.5 + margin) + 1.0, width),
              clamp_to(std::ceil(qy1 - 0.5 + margin) + 1.0, height)};
  if (r.empty()) return PixelRect{};
  return r;
}

namespace {

std::vector<PixelRect> widened_to_blocks(std::span<const PixelRect> rects, std::uint32_t width,
                                         std::uint32_t height) {
  std::vector<PixelRect> widened;
  for (const PixelRect& r : rects) {
    if (r.empty()) continue;
    PixelRect w{r.x0 / 4 * 4, r.y0 / 2 * 2, std::min((r.x1 + 3) / 4 * 4, width),
                std::min((r.y1 + 1) / 2 * 2, height)};
    if (!w.empty()) widened.push_back(w);
  }
  return widened;
}

}  // namespace

bool blocks_apart(std::span<const PixelRect> rects, std::uint32_t width, std::uint32_t height) {
  const auto widened = widened_to_blocks(rects, width, height);
  for (std::size_t i = 0; i < widened.size(); ++i) {
    for (std::size_t j = i + 1; j < widened.size(); ++j) {
      const PixelRect &a = widened[i], &b = widened[j];
      if (a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1) return false;
    }
  }
  return true;
}

std::vector<PixelRect> block_union(std::span<const PixelRect> rects, std::uint32_t width,
                                   std::uint32_t height) {
  const std::vector<PixelRect> widened = widened_to_blocks(rects, width, height);
  std::vector<std::uint32_t> ys;
  for (const PixelRect& r : widened) ys.insert(ys.end(), {r.y0, r.y1});
  std::ranges::sort(ys);
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<PixelRect> out;
  std::vector<PixelRect> open;  // the previous band's runs, still growing downwards
  for (std::size_t b = 0; b + 1 < ys.size(); ++b) {
    const std::uint32_t y0 = ys[b], y1 = ys[b + 1];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (const PixelRect& r : widened) {
      if (r.y0 <= y0 && y1 <= r.y1) runs.emplace_back(r.x0, r.x1);
    }
    std::ranges::sort(runs);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
    for (const auto& run : runs) {
      if (!merged.empty() && run.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, run.second);
      } else {
        merged.push_back(run);
      }
    }
    std::vector<PixelRect> next;
    for (const auto& [x0, x1] : merged) {
      auto same = std::ranges::find_if(open, [&](const PixelRect& o) {
        return o.x0 == x0 && o.x1 == x1 && o.y1 == y0;
      });
      if (same != open.end()) {
        PixelRect grown = *same;
        grown.y1 = y1;
        open.erase(same);
        next.push_back(grown);
      } else {
        next.push_back({x0, y0, x1, y1});
      }
    }
    out.insert(out.end(), open.begin(), open.end());
    open = std::move(next);
  }
  out.insert(out.end(), open.begin(), open.end());
  return out;
}

void clear_pass(gpu::CommandEncoder& encoder, const std::shared_ptr<gpu::TextureView>& view,
                const gpu::Color& colour) {
  auto pass = encoder.begin_render_pass({"clear", {view, gpu::LoadOp::Clear, colour}});
  pass.end();
}

// ---- Construction ---------------------------------------------------------------------------

common::Status GpuCompositor::compile_ahead() {
  for (const std::string& text : {present_shader_source(), layer_shader_source(SourceKind::Single)}) {
    PLOVIK_RETURN_IF_ERROR(gpu::compile_ahead(text, gpu::ShaderStage::Vertex, "vs_main"));
    PLOVIK_RETURN_IF_ERROR(gpu::compile_ahead(text, gpu::ShaderStage::Fragment, "fs_main"));
  }
  return {};
}

common::Result<std::unique_ptr<GpuCompositor>> GpuCompositor::with_deferred_pipelines(
    std::shared_ptr<gpu::Device> device, std::shared_ptr<gpu::Queue> queue,
    gpu::TextureFormat target_format, gpu::TextureFormat accum_format) {
  std::unique_ptr<GpuCompositor> c(new GpuCompositor());
  c->device_ = std::move(device);
  c->queue_ = std::move(queue);
  c->target_format_ = target_format;
  c->accum_format_ = accum_format;
  PLOVIK_RETURN_IF_ERROR(c->create_objects());
  PLOVIK_RETURN_IF_ERROR(c->pipeline(PipelineKey{SourceKind::Single}));
  return c;
}

common::Status GpuCompositor::create_objects() {
  auto& dev = *device_;
  PLOVIK_ASSIGN_OR_RETURN(sampler_,
                          dev.create_sampler({.label = "frame-sampler",
                                              .mag_filter = gpu::FilterMode::Linear,
                                              .min_filter = gpu::FilterMode::Linear,
                                              .mipmap_filter = gpu::FilterMode::Nearest}));
  const auto frag = gpu::ShaderStage::Fragment;
  const gpu::TextureBindingLayout tex2d{};
  const gpu::TextureBindingLayout tex3d{gpu::TextureSampleType::Float,
                                        gpu::TextureViewDimension::D3};
  PLOVIK_ASSIGN_OR_RETURN(layer_layout_,
                          dev.create_bind_group_layout({"layer-bgl",
                                                        {{0, frag, tex2d},
                                                         {1, frag, tex2d},
                                                         {2, frag, tex2d},
                                                         {3, frag, gpu::SamplerBindingLayout{}},
                                                         {4, frag, kReadOnlyStorage},
                                                         {5, frag, tex2d},
                                                         {6, frag, tex3d},
                                                         {7, frag, gpu::BufferBindingLayout{}},
                                                         {8, frag, gpu::BufferBindingLayout{}}}}));
  PLOVIK_ASSIGN_OR_RETURN(layer_pipeline_layout_,
                          dev.create_pipeline_layout({"layer-pl", {layer_layout_}}));
  PLOVIK_ASSIGN_OR_RETURN(blit_layout_,
                          dev.create_bind_group_layout({"blit-bgl",
                                                        {{0, frag, tex2d},
                                                         {1, frag, gpu::SamplerBindingLayout{}},
                                                         {2, frag, kReadOnlyStorage}}}));
  PLOVIK_ASSIGN_OR_RETURN(blit_pipeline_layout_,
                          dev.create_pipeline_layout({"blit-pl", {blit_layout_}}));
  PLOVIK_ASSIGN_OR_RETURN(auto blit_module,
                          dev.create_shader_module({"blit", present_shader_source()}));
  PLOVIK_ASSIGN_OR_RETURN(blit_pipeline_,
                          dev.create_render_pipeline({.label = "blit-pipeline",
                                                      .layout = blit_pipeline_layout_,
                                                      .module = blit_module,
                                                      .vertex_entry = "vs_main",
                                                      .fragment_entry = "fs_main",
                                                      .color_format = target_format_}));
  const auto storage_usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst;
  PLOVIK_ASSIGN_OR_RETURN(blit_uniform_, dev.create_buffer({"blit-uni", 16, storage_usage}));
  // New GPU objects read as zero in our layer, so the LUT stand-in needs no write.
  PLOVIK_ASSIGN_OR_RETURN(dummy_lut_, dev.create_texture({.label = "dummy-lut",
                                                          .size = {1, 1, 1},
                                                          .dimension = gpu::TextureDimension::D3,
                                                          .format = gpu::TextureFormat::Rgba16Float,
                                                          .usage = kFrameUsage}));
  PLOVIK_ASSIGN_OR_RETURN(dummy_lut_view_, dummy_lut_->create_view());
  auto frame_texture = [&](std::uint32_t w, std::uint32_t h) {
    return dev.create_texture({.label = "frame-texture",
                               .size = {w, h, 1},
                               .format = gpu::TextureFormat::Rgba8UnormSrgb,
                               .usage = kFrameUsage});
  };
  PLOVIK_ASSIGN_OR_RETURN(blank_, frame_texture(1, 1));
  const std::uint8_t black[4] = {0, 0, 0, 255};
  PLOVIK_RETURN_IF_ERROR(
      queue_->write_texture({blank_}, std::as_bytes(std::span(black)), {0, 4, 1}, {1, 1, 1}));
  PLOVIK_ASSIGN_OR_RETURN(blank_view_, blank_->create_view());
  PLOVIK_ASSIGN_OR_RETURN(placeholder_, frame_texture(2, 2));
  const std::uint8_t quad[16] = {232, 77,  91,  255, 244, 184, 58,  255,
                                 58,  134, 244, 255, 58,  244, 156, 255};
  PLOVIK_RETURN_IF_ERROR(
      queue_->write_texture({placeholder_}, std::as_bytes(std::span(quad)), {0, 8, 2}, {2, 2, 1}));
  PLOVIK_ASSIGN_OR_RETURN(placeholder_view_, placeholder_->create_view());
  PLOVIK_ASSIGN_OR_RETURN(placeholder_uniform_,
                          dev.create_buffer({"placeholder-uni", kLayerBufferBytes, kLayerUsage}));
  encode_srgb_ = !gpu::is_srgb(target_format_);
  return {};
}

void GpuCompositor::clear_slots() {
  for (auto& slot : slots_) slot.content.reset();
}

// ---- LUTs -----------------------------------------------------------------------------------

void GpuCompositor::insert_lut(const std::string& url, lut::CubeLut cube) {
  // Cubes come from CubeLut::parse; anything else would make the atlas read past the values.
  const std::uint64_t n = cube.edge;
  if (n < lut::kMinEdge || cube.values.size() != n * n * n * 3)
    throw common::Panic(fmt::format("cube of edge {} with {} values", n, cube.values.size()));
  luts_.insert_or_assign(url, std::move(cube));
  std::erase_if(resampled_, [&](const auto& entry) { return entry.first.first == url; });
  atlases_.clear();
}

CompResult<LutBinding> GpuCompositor::lut_atlas_for(std::span<const std::string> urls) {
  std::vector<bool> ready;
  ready.reserve(urls.size());
  for (const auto& url : urls) ready.push_back(luts_.contains(url));
  if (std::ranges::find(ready, true) == ready.end()) return LutBinding{};
  std::string key;
  for (std::size_t i = 0; i < urls.size(); ++i) key += (i == 0 ? "" : "\n") + urls[i];
  const LutAtlas* atlas = nullptr;
  if (auto it = atlases_.find(key); it != atlases_.end() && it->second.ready == ready) {
    atlas = &it->second;
  } else {
    PLOVIK_ASSIGN_OR_RETURN(atlas, build_atlas(key, urls, std::move(ready)));
  }
  return LutBinding{atlas->view, atlas->ready};
}

CompResult<const LutAtlas*> GpuCompositor::build_atlas(const std::string& key,
                                                       std::span<const std::string> urls,
                                                       std::vector<bool> ready) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < urls.size(); ++i)
    if (ready[i]) n = std::max(n, luts_.at(urls[i]).edge);
  n = std::clamp(n, lut::kMinEdge, kMaxAtlasEdge);
  const auto k = static_cast<std::uint32_t>(urls.size());
  const std::size_t texels = std::size_t{n} * n * n;
  // Slices of cubes that are not loaded stay zero in all four channels.
  std::vector<std::uint16_t> halves(texels * 4 * k, 0);
  const std::uint16_t one = lut::float_to_half(1.0f);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!ready[i]) continue;
    auto [entry, made] = resampled_.try_emplace(std::make_pair(urls[i], n));
    if (made) {
      const lut::CubeLut& cube = luts_.at(urls[i]);
      entry->second = lut::resample(cube.values, cube.edge, n);
    }
    const std::vector<float>& values = entry->second;
    std::uint16_t* out = &halves[i * texels * 4];
    for (std::size_t t = 0; t < texels; ++t) {
      for (std::size_t c = 0; c < 3; ++c)
        out[t * 4 + c] = lut::float_to_half(std::clamp(values[t * 3 + c], 0.0f, 1.0f));
      out[t * 4 + 3] = one;
    }
  }
  PLOVIK_ASSIGN_OR_RETURN(
      auto texture, gpu_result(device_->create_texture({.label = "lut-atlas",
                                                        .size = {n, n, n * k},
                                                        .dimension = gpu::TextureDimension::D3,
                                                        .format = gpu::TextureFormat::Rgba16Float,
                                                        .usage = kFrameUsage})));
  const auto bytes = std::as_bytes(std::span(halves));
  if (atlas_observer_) atlas_observer_(key, bytes);
  PLOVIK_RETURN_IF_ERROR(
      gpu_status(queue_->write_texture({texture}, bytes, {0, n * 8, n}, {n, n, n * k})));
  PLOVIK_ASSIGN_OR_RETURN(auto view, gpu_result(texture->create_view()));
  auto& stored =
      atlases_
          .insert_or_assign(key, LutAtlas{std::move(texture), std::move(view), std::move(ready), n})
          .first->second;
  return &stored;
}

// ---- Pipelines ------------------------------------------------------------------------------

common::Result<std::shared_ptr<gpu::RenderPipeline>> GpuCompositor::pipeline(PipelineKey key) {
  if (auto it = pipelines_.find(key); it != pipelines_.end()) return it->second;
  const std::string debug = debug_text(key);
  std::string source = layer_shader_source(key);
  if (check_reads_) replace_once(source, kVersionLine, "#version 450\n#define LAYER_CHECK_READS 1\n");
  PLOVIK_ASSIGN_OR_RETURN(
      auto module, device_->create_shader_module({fmt::format("layer-{}", debug), std::move(source)}));
  PLOVIK_ASSIGN_OR_RETURN(
      auto pipe, device_->create_render_pipeline({.label = fmt::format("layer-pipeline-{}", debug),
                                                  .layout = layer_pipeline_layout_,
                                                  .module = module,
                                                  .vertex_entry = "vs_main",
                                                  .fragment_entry = "fs_main",
                                                  .color_format = accum_format_}));
  pipelines_[key] = pipe;
  return pipe;
}

common::Result<std::shared_ptr<gpu::RenderPipeline>> GpuCompositor::pipeline(std::size_t kind) {
  if (kind >= kSourceKindCount) return common::fail(fmt::format("no layer pipeline kind {}", kind));
  return pipeline(PipelineKey{static_cast<SourceKind>(kind)});
}

bool GpuCompositor::is_built(std::size_t kind) const {
  return kind < kSourceKindCount && pipelines_.contains(PipelineKey{static_cast<SourceKind>(kind)});
}

std::vector<PipelineKey> GpuCompositor::built_keys() const {
  std::vector<PipelineKey> keys;
  for (const auto& [key, pipe] : pipelines_) keys.push_back(key);
  return keys;
}

namespace {

// After the twelve kinds, the variants of a single picture that most timelines draw in their
// first frames: scaled or moved by part of a pixel (read through the filter), and with that the
// quick grade, the colour operations or a blur.
constexpr std::array<PipelineKey, 4> kCommonVariants = {{
    {SourceKind::Single, kStageFilteredRead},
    {SourceKind::Single, kStageFilteredRead | kStageQuickGrade},
    {SourceKind::Single, kStageFilteredRead | kStageColourOps},
    {SourceKind::Single, kStageFilteredRead | kStageSampling},
}};

}  // namespace

common::Result<bool> GpuCompositor::warm_up_next() {
  // Single is built at construction but not drawn yet, so "not warm" means "never drawn".
  std::optional<PipelineKey> next;
  for (std::size_t kind = 0; kind < kSourceKindCount && !next; ++kind) {
    const PipelineKey key{static_cast<SourceKind>(kind)};
    if (!drawn_.contains(key)) next = key;
  }
  for (const PipelineKey& key : kCommonVariants) {
    if (!next && !drawn_.contains(key)) next = key;
  }
  if (!next) return false;
  PLOVIK_RETURN_IF_ERROR(pipeline(*next));
  // One draw of a 1x1 layer: the driver compiles the pipeline's shaders now rather than during
  // the first exported frame. The layer asks for no stage of its own, so it draws with the key.
  LayerDesc layer;
  layer.key = *next;
  PLOVIK_ASSIGN_OR_RETURN(auto target,
                          device_->create_texture({.label = "warm-up-target",
                                                   .size = {1, 1, 1},
                                                   .format = target_format_,
                                                   .usage = gpu::TextureUsage::RenderAttachment}));
  PLOVIK_ASSIGN_OR_RETURN(auto view, target->create_view());
  if (auto r = composite({&layer, 1}, view, 1, 1, 0); !r)
    return common::fail(r.error().to_string());
  return true;
}

// ---- Slots ----------------------------------------------------------------------------------

CompResult<> GpuCompositor::ensure_slot_index(std::uint32_t index) {
  while (slots_.size() <= index) {
    LayerSlot slot;
    PLOVIK_ASSIGN_OR_RETURN(
        slot.texture,
        gpu_result(device_->create_texture({.label = "frame-texture",
                                            .size = {1, 1, 1},
                                            .format = gpu::TextureFormat::Rgba8UnormSrgb,
                                            .usage = kFrameUsage})));
    PLOVIK_ASSIGN_OR_RETURN(slot.view, gpu_result(slot.texture->create_view()));
    slots_.push_back(std::move(slot));
  }
  return {};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> GpuCompositor::slot_content(
    std::uint32_t slot) const {
  return slot < slots_.size() ? slots_[slot].content : std::nullopt;
}

CompResult<> GpuCompositor::upload_layer(std::uint32_t slot_index, std::uint64_t source,
                                         std::uint64_t frame, const media::DecodedFrame& decoded) {
  if (!decoded.validate()) {
    const std::uint64_t bytes = decoded.on_gpu()
                                    ? std::uint64_t{decoded.width} * decoded.height * 4
                                    : std::get<media::PixelBytes>(decoded.pixels).size();
    return std::unexpected(error::EngineError::bad_frame(
        fmt::format("frame {}x{} but {} pixel bytes", decoded.width, decoded.height, bytes)));
  }
  PLOVIK_RETURN_IF_ERROR(ensure_slot_index(slot_index));
  LayerSlot& slot = slots_[slot_index];
  const auto key = std::make_pair(source, frame);
  slot.display = decoded.display;
  if (decoded.on_gpu()) {
    if (slot.content == key) return {};
    const auto& shared = std::get<media::SharedTexture>(decoded.pixels);
    PLOVIK_ASSIGN_OR_RETURN(auto view, gpu_result(shared->texture->create_view()));
    slot.texture = shared->texture;
    slot.view = std::move(view);
    slot.borrowed = shared;
    slot.region = {};
    slot.content = key;
    return {};
  }

  const std::uint32_t w = decoded.width, h = decoded.height;
  if (slot.borrowed || slot.texture->width() != std::max(w, 1u) ||
      slot.texture->height() != std::max(h, 1u)) {
    PLOVIK_ASSIGN_OR_RETURN(
        auto tex, gpu_result(device_->create_texture({.label = "frame-texture",
                                                      .size = {std::max(w, 1u), std::max(h, 1u), 1},
                                                      .format = gpu::TextureFormat::Rgba8UnormSrgb,
                                                      .usage = kFrameUsage})));
    PLOVIK_ASSIGN_OR_RETURN(auto view, gpu_result(tex->create_view()));
    slot.texture = std::move(tex);
    slot.view = std::move(view);
    slot.borrowed.reset();
    slot.content.reset();
    slot.region = {};
  }
  if (slot.content == key) return {};

  const auto& data = std::get<media::PixelBytes>(decoded.pixels);
  const media::CropRect r = decoded.crop.value_or(media::CropRect{0, 0, w, h});
  const bool r_empty = r.w == 0 || r.h == 0;
  media::CropRect u = r;
  if (slot.region.valid && slot.region.width != 0 && slot.region.height != 0) {
    const media::CropRect old{slot.region.x, slot.region.y, slot.region.width, slot.region.height};
    if (r_empty) {
      u = old;
    } else {
      const std::uint32_t x0 = std::min(old.x, r.x), y0 = std::min(old.y, r.y);
      const std::uint32_t x1 = std::max(old.x + old.w, r.x + r.w),
                          y1 = std::max(old.y + old.h, r.y + r.h);
      u = {x0, y0, x1 - x0, y1 - y0};
    }
  }
  if (u.w != 0 && u.h != 0) {
    if (u == r) {
      PLOVIK_RETURN_IF_ERROR(gpu_status(queue_->write_texture({slot.texture, {r.x, r.y, 0}},
                                                              std::as_bytes(std::span(data)),
                                                              {0, r.w * 4, r.h}, {r.w, r.h, 1})));
    } else {
      // The earlier picture outside the new rectangle becomes transparent black.
      std::vector<std::uint8_t> merged(std::size_t{u.w} * u.h * 4, 0);
      if (!r_empty) {
        for (std::uint32_t row = 0; row < r.h; ++row) {
          std::memcpy(&merged[(std::size_t{row + r.y - u.y} * u.w + (r.x - u.x)) * 4],
                      &data[std::size_t{row} * r.w * 4], std::size_t{r.w} * 4);
        }
      }
      PLOVIK_RETURN_IF_ERROR(gpu_status(queue_->write_texture({slot.texture, {u.x, u.y, 0}},
                                                              std::as_bytes(std::span(merged)),
                                                              {0, u.w * 4, u.h}, {u.w, u.h, 1})));
    }
  }
  slot.region = {!r_empty, r.x, r.y, r.w, r.h};
  slot.content = key;
  return {};
}

// ---- Groups ---------------------------------------------------------------------------------

CompResult<std::size_t> GpuCompositor::allocate_group(std::uint32_t width, std::uint32_t height,
                                                      std::vector<bool>& in_use) {
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    if (!in_use[i] && groups_[i].width == width && groups_[i].height == height) {
      in_use[i] = true;
      return i;
    }
  }
  // A group larger than the device allows (a nested sequence scaled up far) fails the frame.
  PLOVIK_ASSIGN_OR_RETURN(
      auto tex,
      gpu_result(device_->create_texture({.label = "accum",
                                          .size = {std::max(width, 1u), std::max(height, 1u), 1},
                                          .format = accum_format_,
                                          .usage = kTargetUsage})));
  PLOVIK_ASSIGN_OR_RETURN(auto view, gpu_result(tex->create_view()));
  groups_.push_back({std::move(tex), std::move(view), width, height});
  in_use.push_back(true);
  return groups_.size() - 1;
}

CompResult<std::vector<GroupPlan>> GpuCompositor::plan_groups(std::span<const LayerDesc> layers) {
  std::vector<GroupPlan> plans(layers.size());
  const bool any = std::ranges::any_of(layers, [](const LayerDesc& l) {
    return !l.nest.empty() || l.a_group.has_value() || l.b_group.has_value();
  });
  if (!any) return plans;
  if (groups_.size() > kGroupPoolLimit) groups_.clear();
  std::vector<bool> in_use(groups_.size(), false);

  struct Open {
    std::array<std::size_t, 2> tex;
    GroupRef ref;
    int current = 0;
  };
  struct Finished {
    GroupRef ref;
    std::size_t tex;
  };
  std::vector<Open> stack;
  std::vector<Finished> finished;

  auto take_finished = [&](std::uint64_t id) -> std::optional<GroupPlan::Read> {
    auto it = std::ranges::find_if(finished, [&](const Finished& f) { return f.ref.id == id; });
    if (it == finished.end()) return std::nullopt;
    GroupPlan::Read read{it->tex, it->ref.width, it->ref.height};
    in_use[it->tex] = false;  // passes run in recorded order: later groups may reuse it
    finished.erase(it);
    return read;
  };

  for (std::size_t i = 0; i < layers.size(); ++i) {
    const LayerDesc& layer = layers[i];
    GroupPlan& plan = plans[i];
    std::size_t prefix = 0;
    while (prefix < stack.size() && prefix < layer.nest.size() &&
           stack[prefix].ref.id == layer.nest[prefix].id)
      ++prefix;
    while (stack.size() > prefix) {
      Open g = stack.back();
      stack.pop_back();
      in_use[g.tex[1 - g.current]] = false;
      finished.push_back({g.ref, g.tex[g.current]});
    }
    if (layer.a_group) plan.a_group = take_finished(*layer.a_group);
    if (layer.b_group) plan.b_group = take_finished(*layer.b_group);
    plan.skip = layer.a_group && !plan.a_group && !plan.b_group && !layer.b_slot;
    for (std::size_t n = prefix; n < layer.nest.size(); ++n) {
      const GroupRef& ref = layer.nest[n];
      Open g{{0, 0}, ref, 0};
      auto same = std::ranges::find_if(finished, [&](const Finished& f) { return f.ref == ref; });
      if (same != finished.end()) {
        g.tex[0] = same->tex;
        finished.erase(same);
      } else {
        PLOVIK_ASSIGN_OR_RETURN(g.tex[0], allocate_group(ref.width, ref.height, in_use));
        plan.clears.push_back(g.tex[0]);
      }
      PLOVIK_ASSIGN_OR_RETURN(g.tex[1], allocate_group(ref.width, ref.height, in_use));
      stack.push_back(g);
    }
    if (!stack.empty()) {
      Open& top = stack.back();
      plan.target = GroupPlan::Target{top.tex[top.current], top.tex[1 - top.current], top.ref.width,
                                      top.ref.height};
      if (!plan.skip) top.current = 1 - top.current;
    }
  }
  return plans;
}

// ---- Compositing ----------------------------------------------------------------------------

common::Status GpuCompositor::ensure_accum(std::uint32_t width, std::uint32_t height) {
  if (accum_ && accum_->width == width && accum_->height == height) return {};
  accum_.reset();
  canvas_ = {};
  Accum acc;
  acc.width = width;
  acc.height = height;
  const gpu::Extent3d size{std::max(width, 1u), std::max(height, 1u), 1};
  for (int i = 0; i < 2; ++i) {
    PLOVIK_ASSIGN_OR_RETURN(
        acc.textures[i],
        device_->create_texture(
            {.label = "accum", .size = size, .format = accum_format_, .usage = kAccumUsage}));
    PLOVIK_ASSIGN_OR_RETURN(acc.views[i], acc.textures[i]->create_view());
  }
  PLOVIK_ASSIGN_OR_RETURN(auto black,
                          device_->create_texture({.label = "canvas-black",
                                                   .size = size,
                                                   .format = gpu::TextureFormat::Rgba8Unorm,
                                                   .usage = kTargetUsage}));
  PLOVIK_ASSIGN_OR_RETURN(acc.black, black->create_view());
  accum_ = std::move(acc);
  return {};
}

common::Result<std::shared_ptr<gpu::Buffer>> GpuCompositor::layer_buffer(std::size_t i) {
  while (uniforms_.size() <= i) {
    PLOVIK_ASSIGN_OR_RETURN(auto buf,
                            device_->create_buffer({"layer-uni", kLayerBufferBytes, kLayerUsage}));
    uniforms_.push_back(std::move(buf));
  }
  return uniforms_[i];
}

common::Status GpuCompositor::write_blit(std::uint32_t mode) {
  const std::uint32_t words[4] = {mode, encode_srgb_ ? 1u : 0u, 0, 0};
  return queue_->write_buffer(*blit_uniform_, 0, std::as_bytes(std::span(words)));
}

common::Result<std::shared_ptr<gpu::BindGroup>> GpuCompositor::layer_bind_group(
    const std::shared_ptr<gpu::TextureView>& bg, const std::shared_ptr<gpu::TextureView>& a,
    const std::shared_ptr<gpu::TextureView>& b, const std::shared_ptr<gpu::TextureView>& matte,
    const std::shared_ptr<gpu::TextureView>& lut, const std::shared_ptr<gpu::Buffer>& uniforms,
    const std::string& label) {
  return device_->create_bind_group(
      {label,
       layer_layout_,
       {{0, bg},
        {1, a},
        {2, b},
        {3, sampler_},
        {4, gpu::BufferBinding{uniforms, 0, kLayerUniBytes}},
        {5, matte},
        {6, lut},
        {7, gpu::BufferBinding{uniforms, kNodesAOffset, kNodeHalfBytes}},
        {8, gpu::BufferBinding{uniforms, kNodesBOffset, kNodeHalfBytes}}}});
}

CompResult<> GpuCompositor::present_and_submit(gpu::CommandEncoder& encoder,
                                               const std::shared_ptr<gpu::TextureView>& canvas,
                                               const std::shared_ptr<gpu::TextureView>& target,
                                               Canvas result) {
  if (target) {
    PLOVIK_ASSIGN_OR_RETURN(
        auto blit, gpu_result(device_->create_bind_group(
                       {"blit-bind",
                        blit_layout_,
                        {{0, canvas}, {1, sampler_}, {2, gpu::BufferBinding{blit_uniform_}}}})));
    // The quad writes every pixel of the target.
    auto pass = encoder.begin_render_pass({"blit-pass", {target, gpu::LoadOp::Discard}});
    pass.set_pipeline(*blit_pipeline_);
    pass.set_bind_group(0, *blit);
    pass.draw(4);
    pass.end();
  }
  PLOVIK_ASSIGN_OR_RETURN(auto commands, gpu_result(encoder.finish()));
  PLOVIK_RETURN_IF_ERROR(gpu_result(queue_->submit(std::move(commands))));
  result.picture = canvas;
  canvas_ = std::move(result);
  return {};
}

CompResult<> GpuCompositor::composite(std::span<const LayerDesc> layers,
                                      const std::shared_ptr<gpu::TextureView>& target,
                                      std::uint32_t width, std::uint32_t height,
                                      std::uint8_t present_mode) {
  PLOVIK_RETURN_IF_ERROR(gpu_status(ensure_accum(width, height)));
  PLOVIK_ASSIGN_OR_RETURN(const std::vector<GroupPlan> plans, plan_groups(layers));
  for (std::size_t i = 0; i < layers.size(); ++i)
    PLOVIK_RETURN_IF_ERROR(gpu_result(layer_buffer(i)));
  std::vector<std::shared_ptr<gpu::TextureView>> lut_views(layers.size());
  std::vector<PipelineKey> keys(layers.size());
  std::vector<std::optional<PixelRect>> regions(layers.size());
  // The first layer shows its A texture texel for texel over the whole canvas.
  bool first_is_copy = false;

  for (std::size_t i = 0; i < layers.size(); ++i) {
    const LayerDesc& layer = layers[i];
    const GroupPlan& plan = plans[i];
    for (auto slot : {layer.a_slot, layer.b_slot}) {
      if (slot && *slot >= slots_.size()) {
        return std::unexpected(
            error::EngineError::bad_frame(fmt::format("layer slot {} missing", *slot)));
      }
    }
    float cw = float(width), ch = float(height);
    if (plan.target) cw = float(plan.target->width), ch = float(plan.target->height);
    float sw = 1.0f, sh = 1.0f;
    if (layer.key.source == SourceKind::Adjustment) {
      sw = cw, sh = ch;
    } else if (plan.a_group) {
      sw = float(plan.a_group->width), sh = float(plan.a_group->height);
    } else if (auto s = layer.a_slot ? layer.a_slot : layer.b_slot) {
      // The layer is laid out at the size its picture is shown at.
      const auto shown =
          slots_[*s].display.shown_size(slots_[*s].texture->width(), slots_[*s].texture->height());
      sw = float(shown[0]), sh = float(shown[1]);
    } else if (plan.b_group) {
      sw = float(plan.b_group->width), sh = float(plan.b_group->height);
    }
    // The A side's own size: an exact texel read needs it to be the source size.
    float aw = 1.0f, ah = 1.0f;
    if (plan.a_group) {
      aw = float(plan.a_group->width), ah = float(plan.a_group->height);
    } else if (layer.a_slot) {
      aw = float(slots_[*layer.a_slot].texture->width());
      ah = float(slots_[*layer.a_slot].texture->height());
    }
    PLOVIK_ASSIGN_OR_RETURN(LutBinding lut, lut_atlas_for(layer.lut_urls));
    lut_views[i] = lut.view ? std::move(lut.view) : dummy_lut_view_;
    const std::unique_ptr<bool[]> ready(new bool[lut.ready.size()]);
    std::ranges::copy(lut.ready, ready.get());
    std::vector<float> block = Compositor::layer_uniform_bytes(
        layer, {ready.get(), lut.ready.size()}, plan.target.has_value(), sw, sh, cw, ch);
    // A side stored turned or mirrored is read through its orientation (group pictures never
    // are); only such layers compile the reading in.
    const auto orientation = [&](const std::optional<std::uint32_t>& slot, bool group) {
      return slot && !group ? slots_[*slot].display.orientation : std::uint8_t{0};
    };
    const std::uint8_t orient_a = orientation(layer.a_slot, plan.a_group.has_value());
    const std::uint8_t orient_b = orientation(layer.b_slot, plan.b_group.has_value());
    // A tracked matte is read through its own turn. Its slot holds this frame's matte only when
    // one was uploaded for it; otherwise the slot may be empty or hold another source's picture.
    const std::uint8_t orient_matte =
        layer.matte_available && layer.matte_slot && *layer.matte_slot < slots_.size()
            ? orientation(layer.matte_slot, false)
            : std::uint8_t{0};
    block[kFx9Float + 1] = float(orient_a);
    block[kFx9Float + 2] = float(orient_b);
    block[kFx9Float + 3] = float(orient_matte);
    keys[i] = {layer.key.source,
               drawing_stages(layer, block, aw == sw && ah == sh,
                              orient_a != 0 || orient_b != 0 || orient_matte != 0)};
    if (i == 0) {
      first_is_copy = layer.key.source == SourceKind::Single && keys[i].stages == 0 &&
                      layer.a_slot && !plan.a_group && !plan.target && layer.opacity == 1.0f &&
                      layer.blend_mode == 0 && aw == float(width) && ah == float(height) &&
                      block[0] == 1.0f && block[1] == 0.0f && block[2] == 0.0f &&
                      block[4] == 0.0f && block[5] == 1.0f && block[6] == 0.0f;
    }
    if (!plan.target && width != 0 && height != 0) {
      // An owned slot texture is transparent outside the rectangle its last upload filled.
      std::optional<PixelRect> ink;
      if (layer.a_slot && !plan.a_group && !slots_[*layer.a_slot].borrowed &&
          slots_[*layer.a_slot].display.plain()) {
        const auto& r = slots_[*layer.a_slot].region;
        ink = r.valid ? PixelRect{r.x, r.y, r.x + r.width, r.y + r.height} : PixelRect{};
      }
      regions[i] = layer_bounds(layer, keys[i].stages, block, sw, sh, width, height, ink);
    }
    PLOVIK_RETURN_IF_ERROR(gpu_result(pipeline(keys[i])));
    for (const auto& region : uniform_regions(block)) {
      PLOVIK_RETURN_IF_ERROR(gpu_status(
          queue_->write_buffer(*uniforms_[i], region.byte_offset, bytes_of(region.values))));
    }
  }
  PLOVIK_RETURN_IF_ERROR(gpu_status(write_blit(layers.empty() ? present_mode : 0)));

  auto encoder = device_->create_command_encoder("composite");
  if (!accum_->black_ready) {
    clear_pass(encoder, accum_->black, {0, 0, 0, 1});
    accum_->black_ready = true;
  }
  int current = 0;
  // The canvas starts black. Until a layer has drawn on it, a layer drawn over the whole canvas
  // reads the black picture below from the never-written black texture, so most frames need no
  // clear of the canvas; a region pass (which draws in place) or the present clears it first.
  bool canvas_set = false;
  const auto set_canvas = [&] {
    if (canvas_set) return;
    clear_pass(encoder, accum_->views[current], {0, 0, 0, 1});
    canvas_set = true;
  };
  const PixelRect frame{0, 0, width, height};
  Canvas result;
  bool apart = false;
  // Without a target the bottom layer's own pass can often be left out: when it shows an opaque
  // frame texel for texel and every later layer draws on the canvas only within a region, the
  // picture is that frame's texels outside the regions, and the canvas is drawn inside them
  // (the bottom layer first, limited to them) for the later layers to draw on.
  if (first_is_copy && !target && !full_passes_) {
    const LayerSlot& slot = slots_[*layers[0].a_slot];
    const auto& formats = slot.texture->view_formats();
    bool regions_only = slot.borrowed && slot.borrowed->opaque &&
                        std::ranges::find(formats, gpu::TextureFormat::Rgba8Unorm) != formats.end();
    std::vector<PixelRect> drawn;
    for (std::size_t i = 1; i < layers.size() && regions_only; ++i) {
      if (plans[i].skip || plans[i].target) continue;
      if (!regions[i] || *regions[i] == frame) regions_only = false;
      else if (!regions[i]->empty()) drawn.push_back(*regions[i]);
    }
    std::vector<PixelRect> joined;
    if (regions_only) joined = block_union(drawn, width, height);
    if (regions_only && joined.size() <= kMaxDrawnRects) {
      PLOVIK_ASSIGN_OR_RETURN(result.base, gpu_result(slot.texture->create_view(
                                               {"canvas-base", gpu::TextureFormat::Rgba8Unorm})));
      // Regions apart from each other (block-widened) each read the picture below from the
      // bottom layer's frame itself: drawn over its widened rectangle (where the layer leaves
      // the picture below as it is), a region needs neither that layer drawn first nor a copy.
      // Counting the union's rectangles is not enough: two overlapping regions can still
      // come out as two bands.
      apart = joined.size() == drawn.size() && blocks_apart(drawn, width, height);
      result.drawn = std::move(joined);
    }
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const LayerDesc& layer = layers[i];
    const GroupPlan& plan = plans[i];
    for (std::size_t c : plan.clears) clear_pass(encoder, groups_[c].view, {0, 0, 0, 0});
    if (plan.skip) continue;
    if (i == 0 && result.base) {
      if (!result.drawn.empty() && !apart) {
        PLOVIK_ASSIGN_OR_RETURN(
            auto bind, gpu_result(layer_bind_group(accum_->black, slots_[*layer.a_slot].view,
                                                   blank_view_, blank_view_, lut_views[0],
                                                   uniforms_[0], "layer-bg")));
        auto pass = encoder.begin_render_pass({"layer-pass", {accum_->views[0], gpu::LoadOp::Load}});
        pass.set_pipeline(*pipelines_.at(keys[0]));
        drawn_.insert(keys[0]);
        pass.set_bind_group(0, *bind);
        for (const PixelRect& r : result.drawn) {
          pass.set_scissor_rect(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
          pass.draw(4);
        }
        pass.end();
      }
      canvas_set = true;
      continue;
    }
    std::shared_ptr<gpu::TextureView> bg, dst;
    std::optional<PixelRect> region;
    if (!plan.target && !full_passes_ && regions[i] && *regions[i] != frame) region = regions[i];
    if (plan.target) {
      bg = groups_[plan.target->read].view;
      dst = groups_[plan.target->write].view;
    } else if (region && apart) {
      if (region->empty()) continue;
      region = block_union(std::span(&*region, 1), width, height).front();
      bg = slots_[*layers[0].a_slot].view;
      dst = accum_->views[current];
    } else if (region) {
      if (region->empty()) continue;  // nothing of the layer falls on the canvas
      set_canvas();
      // The layer reads the picture below only at the pixel it writes: the other texture needs
      // the picture just inside the region, and the current one keeps it everywhere else.
      const auto& textures = accum_->textures;
      encoder.copy_texture_to_texture({textures[current], {region->x0, region->y0, 0}},
                                      {textures[1 - current], {region->x0, region->y0, 0}},
                                      {region->x1 - region->x0, region->y1 - region->y0, 1});
      bg = accum_->views[1 - current];
      dst = accum_->views[current];
    } else {
      bg = canvas_set ? accum_->views[current] : accum_->black;
      dst = accum_->views[1 - current];
      canvas_set = true;
    }
    auto a = plan.a_group   ? groups_[plan.a_group->texture].view
             : layer.a_slot ? slots_[*layer.a_slot].view
                            : blank_view_;
    auto b = plan.b_group   ? groups_[plan.b_group->texture].view
             : layer.b_slot ? slots_[*layer.b_slot].view
                            : blank_view_;
    auto matte = layer.matte_slot && *layer.matte_slot < slots_.size()
                     ? slots_[*layer.matte_slot].view
                     : blank_view_;
    PLOVIK_ASSIGN_OR_RETURN(auto bind, gpu_result(layer_bind_group(bg, a, b, matte, lut_views[i],
                                                                   uniforms_[i], "layer-bg")));
    // Every pass draws each pixel it covers, so none needs a clear first; a pass over the whole
    // target keeps nothing of it either.
    auto pass = encoder.begin_render_pass(
        {"layer-pass", {dst, region ? gpu::LoadOp::Load : gpu::LoadOp::Discard}});
    pass.set_pipeline(*pipelines_.at(keys[i]));
    drawn_.insert(keys[i]);
    pass.set_bind_group(0, *bind);
    if (region)
      pass.set_scissor_rect(region->x0, region->y0, region->x1 - region->x0,
                            region->y1 - region->y0);
    pass.draw(4);
    pass.end();
    if (!plan.target && !region) current = 1 - current;
  }
  set_canvas();
  return present_and_submit(encoder, accum_->views[current], target, std::move(result));
}

CompResult<> GpuCompositor::draw_placeholder(const std::shared_ptr<gpu::TextureView>& target,
                                             std::uint32_t width, std::uint32_t height) {
  // The 2x2 picture is scaled up: its reads are filtered.
  const PipelineKey key{SourceKind::Single, kStageFilteredRead};
  PLOVIK_RETURN_IF_ERROR(gpu_result(pipeline(key)));
  const std::uint32_t w = std::max(width, 1u), h = std::max(height, 1u);
  PLOVIK_RETURN_IF_ERROR(gpu_status(ensure_accum(w, h)));
  // Position 0 is the canvas centre in the inverse map, which is where the picture belongs.
  LayerDesc layer;
  const std::vector<float> block =
      Compositor::layer_uniform_bytes(layer, {}, false, 2.0f, 2.0f, float(w), float(h));
  PLOVIK_RETURN_IF_ERROR(
      gpu_status(queue_->write_buffer(*placeholder_uniform_, 0, bytes_of(block))));
  PLOVIK_RETURN_IF_ERROR(gpu_status(write_blit(0)));
  auto encoder = device_->create_command_encoder("composite-placeholder");
  // The picture goes over the black canvas as a layer does: the shader reads the picture below
  // at each pixel it draws, so that must be a texture of the canvas's size.
  clear_pass(encoder, accum_->views[0], {0, 0, 0, 1});
  PLOVIK_ASSIGN_OR_RETURN(
      auto bind,
      gpu_result(layer_bind_group(accum_->views[0], placeholder_view_, blank_view_, blank_view_,
                                  dummy_lut_view_, placeholder_uniform_, "placeholder-bind")));
  {
    auto pass = encoder.begin_render_pass({"placeholder-pass", {accum_->views[1], gpu::LoadOp::Load}});
    pass.set_pipeline(*pipelines_.at(key));
    drawn_.insert(key);
    pass.set_bind_group(0, *bind);
    pass.draw(4);
    pass.end();
  }
  return present_and_submit(encoder, accum_->views[1], target, {});
}

}  // namespace dwelmor_engine::compositor
