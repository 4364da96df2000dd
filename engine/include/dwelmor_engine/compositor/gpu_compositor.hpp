// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The engine's compositor on the GPU layer: the twelve layer pipelines built lazily from one
// shader template, layer slots holding source frames, pooled group textures for nested
// sequences, the accumulation ping-pong pair, the present pass and the LUT table with its atlases.
//
//   PLOVIK_ASSIGN_OR_RETURN(auto comp, compositor::GpuCompositor::with_deferred_pipelines(
//       device, queue, gpu::TextureFormat::Rgba8UnormSrgb, gpu::TextureFormat::Rgba16Float));
//   comp->upload_layer(0, source, frame, decoded);
//   compositor::LayerDesc d;  d.a_slot = 0;
//   comp->composite({&d, 1}, target_view, 1920, 1080, 0);
//
// Single-threaded: the thread that owns the engine uses it; submissions run in recorded order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "dwelmor_engine/compositor/compositor.hpp"
#include "dwelmor_engine/error.hpp"
#include "dwelmor_engine/media.hpp"
#include "platform/gpu/gpu.hpp"

namespace dwelmor_engine::compositor {

namespace gpu = platform::gpu;

// One source texture of a layer.
struct LayerSlot {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> content;  // (source, frame) it holds
  std::shared_ptr<gpu::Texture> texture;
  std::shared_ptr<gpu::TextureView> view;
  std::shared_ptr<const media::OwnedTexture> borrowed;  // set when the texture is a GPU frame's
  struct Region {
    bool valid = false;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
  } region;  // the part of an owned texture the last upload filled
  media::Display display;  // how the frame it holds is shown
};

// One pooled offscreen texture of a nested sequence.
struct GroupTex {
  std::shared_ptr<gpu::Texture> texture;
  std::shared_ptr<gpu::TextureView> view;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Where one layer draws and which finished groups it reads.
struct GroupPlan {
  struct Target {
    std::size_t read = 0;   // group texture read as background
    std::size_t write = 0;  // group texture written
    std::uint32_t width = 0, height = 0;
  };
  struct Read {
    std::size_t texture = 0;
    std::uint32_t width = 0, height = 0;
  };
  std::optional<Target> target;  // none: the layer draws on the canvas
  std::optional<Read> a_group;
  std::optional<Read> b_group;
  std::vector<std::size_t> clears;  // group textures cleared to transparent before the pass
  bool skip = false;
};

// The cubes one layer needs, packed into one 3D texture: slice i (depth planes i*edge up to
// (i+1)*edge) holds the i-th URL's cube, or zeros when that cube was not loaded.
struct LutAtlas {
  std::shared_ptr<gpu::Texture> texture;
  std::shared_ptr<gpu::TextureView> view;
  std::vector<bool> ready;  // one flag per URL of the key: its cube is in the atlas
  std::uint32_t edge = 0;
};

// The atlas a layer binds (none when none of its cubes is loaded) and the flags of its block.
struct LutBinding {
  std::shared_ptr<gpu::TextureView> view;
  std::vector<bool> ready;
};

// The canvas pixels a layer drawn on the canvas (not into a group) with `stages` and its packed
// block can change, for a source of src_w x src_h on a width x height canvas; none when the pass
// may change any pixel. The layer shader gives a pixel no coverage unless the pixel maps into
// the source rectangle, and every blend mode but the stencils keeps the picture below exactly
// where the coverage is zero; reads around the mapped point (blur, glow, sharpen) stay behind
// that gate, so only stages that move the mapped point (mirror, lens, glitch, pixelate, shapes),
// mattes, transitions and adjustment layers need the whole frame. An empty rectangle: the layer
// changes nothing. `ink` (source texels), when known, is where the source may be other than
// transparent (a title's inked rectangle, a cropped frame); it narrows the region of a layer
// whose stages read no further than a pixel's footprint.
std::optional<PixelRect> layer_bounds(const LayerDesc& layer, std::uint32_t stages,
                                      std::span<const float> block, float src_w, float src_h,
                                      std::uint32_t width, std::uint32_t height,
                                      std::optional<PixelRect> ink = std::nullopt);

// The disjoint rectangles that cover the union of `rects`, each widened first to whole 4x2
// blocks within width x height. Bands of rows, each band's runs merged, equal runs of
// neighbouring bands joined.
std::vector<PixelRect> block_union(std::span<const PixelRect> rects, std::uint32_t width,
                                   std::uint32_t height);

// Whether no two of `rects`, each widened to whole 4x2 blocks as block_union widens them, share
// a pixel.
bool blocks_apart(std::span<const PixelRect> rects, std::uint32_t width, std::uint32_t height);

// Records a pass labelled "clear" that clears `view` to `colour` and stores it.
void clear_pass(gpu::CommandEncoder& encoder, const std::shared_ptr<gpu::TextureView>& view,
                const gpu::Color& colour);

// The layer shader of a pipeline key: the template with its marker lines replaced, the colour
// chain spliced in and one define per stage bit of the key.
std::string layer_shader_source(PipelineKey key);
// The same for the key of a source kind with no stage bits.
std::string layer_shader_source(SourceKind kind);

class GpuCompositor final : public Compositor {
 public:
  static constexpr std::size_t kGroupPoolLimit = 12;
  // A canvas with a base holds at most this many drawn rectangles; more draw every pass.
  static constexpr std::size_t kMaxDrawnRects = 16;

  // Compiles the shaders construction builds (present pass, Single layer) into the process's
  // shader cache ahead of any device. Errors: the compiler's.
  static common::Status compile_ahead();

  // Creates every fixed GPU object and builds only the Single pipeline.
  static common::Result<std::unique_ptr<GpuCompositor>> with_deferred_pipelines(
      std::shared_ptr<gpu::Device> device, std::shared_ptr<gpu::Queue> queue,
      gpu::TextureFormat target_format, gpu::TextureFormat accum_format);

  void clear_slots() override;
  void insert_lut(const std::string& url, lut::CubeLut cube) override;

  // The largest atlas edge; larger cubes are resampled down to it.
  static constexpr std::uint32_t kMaxAtlasEdge = 65;
  // Finds the atlas of a layer's URL list, building it when missing or when a cube has been
  // loaded since. A list without any loaded cube gives no atlas and no flags.
  CompResult<LutBinding> lut_atlas_for(std::span<const std::string> urls);
  const std::map<std::string, LutAtlas>& lut_atlases() const { return atlases_; }
  std::size_t resampled_count() const { return resampled_.size(); }
  // Sees the packed half-float bytes of each atlas as it is uploaded (the texture itself cannot
  // be copied back). For tests.
  using AtlasUploadObserver =
      std::function<void(const std::string& key, std::span<const std::byte> bytes)>;
  void set_atlas_upload_observer(AtlasUploadObserver observer) {
    atlas_observer_ = std::move(observer);
  }

  // The pipeline of `key`, built on first use.
  common::Result<std::shared_ptr<gpu::RenderPipeline>> pipeline(PipelineKey key);
  // The same by source kind number 0..11; a number out of range is an error.
  common::Result<std::shared_ptr<gpu::RenderPipeline>> pipeline(std::size_t kind);
  // Whether the pipeline of the kind's empty-mask key is built.
  bool is_built(std::size_t kind) const;
  // Every built key, stage variants included, in key order.
  std::vector<PipelineKey> built_keys() const;
  // Idle work: builds the first pipeline never drawn with and draws once with it into a tiny
  // target, because some drivers compile at the first draw: the twelve kinds, then the common
  // variants of a single picture (read through the filter, alone or with the quick grade, the
  // colour operations or a blur). False when all of them have drawn.
  common::Result<bool> warm_up_next();

  // Makes slots up to `index` exist; a slot texture the device cannot make is a Gpu error.
  CompResult<> ensure_slot_index(std::uint32_t index);
  // Puts a decoded frame into a slot: BadFrame "frame {}x{} but {} pixel bytes" when its size and
  // data disagree (the slot is then unchanged).
  CompResult<> upload_layer(std::uint32_t slot, std::uint64_t source, std::uint64_t frame,
                            const media::DecodedFrame& decoded) override;
  const std::vector<LayerSlot>& slots() const { return slots_; }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> slot_content(
      std::uint32_t slot) const override;

  // Renders one output frame into `target`: one pass per layer, group passes, present (without
  // a target, no present: the picture stays on the canvas). Each layer draws with its key's
  // stages plus those it needs (stage_mask), plus the filtered read for a Single layer unless
  // it maps pixel to pixel from a frame of its source size.
  CompResult<> composite(std::span<const LayerDesc> layers,
                         const std::shared_ptr<gpu::TextureView>& target, std::uint32_t width,
                         std::uint32_t height, std::uint8_t present_mode) override;
  Canvas canvas() const override { return canvas_; }

  // Every layer pass covers the whole canvas when set (the reference the region passes are
  // checked against). By default a bounded layer on the canvas copies the picture inside its
  // region to the other accumulation texture and draws just that region, reading the copy, onto
  // the picture in place.
  void set_full_passes(bool full) { full_passes_ = full; }
  bool full_passes() const { return full_passes_; }

  // Tests only: layer pipelines built from now on paint a pixel pure magenta where the picture
  // below would be read outside its texture (pipelines built before are dropped).
  void check_reads_for_testing() {
    check_reads_ = true;
    pipelines_.clear();
    drawn_.clear();
  }

  // Draws the 2x2 placeholder picture, fitted and centred, into `target`.
  CompResult<> draw_placeholder(const std::shared_ptr<gpu::TextureView>& target,
                                std::uint32_t width, std::uint32_t height) override;

  // A group texture the device cannot make (larger than it allows) is a Gpu error.
  CompResult<std::vector<GroupPlan>> plan_groups(std::span<const LayerDesc> layers);
  std::size_t group_pool_size() const { return groups_.size(); }

  bool encode_srgb() const { return encode_srgb_; }
  const std::shared_ptr<gpu::Device>& device() const { return device_; }
  gpu::TextureFormat target_format() const { return target_format_; }
  gpu::TextureFormat accum_format() const { return accum_format_; }

 private:
  GpuCompositor() = default;
  common::Status create_objects();
  common::Status ensure_accum(std::uint32_t width, std::uint32_t height);
  CompResult<std::size_t> allocate_group(std::uint32_t width, std::uint32_t height,
                                         std::vector<bool>& in_use);
  common::Result<std::shared_ptr<gpu::Buffer>> layer_buffer(std::size_t i);
  common::Status write_blit(std::uint32_t mode);
  // Records the present pass of `canvas` into `target` (none without a target), then finishes
  // and submits the encoder; `result`, with `canvas` as its picture, is then the canvas.
  CompResult<> present_and_submit(gpu::CommandEncoder& encoder,
                                  const std::shared_ptr<gpu::TextureView>& canvas,
                                  const std::shared_ptr<gpu::TextureView>& target, Canvas result);
  common::Result<std::shared_ptr<gpu::BindGroup>> layer_bind_group(
      const std::shared_ptr<gpu::TextureView>& bg, const std::shared_ptr<gpu::TextureView>& a,
      const std::shared_ptr<gpu::TextureView>& b, const std::shared_ptr<gpu::TextureView>& matte,
      const std::shared_ptr<gpu::TextureView>& lut, const std::shared_ptr<gpu::Buffer>& uniforms,
      const std::string& label);
  CompResult<const LutAtlas*> build_atlas(const std::string& key, std::span<const std::string> urls,
                                          std::vector<bool> ready);

  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<gpu::Queue> queue_;
  std::shared_ptr<gpu::Sampler> sampler_;
  std::shared_ptr<gpu::BindGroupLayout> layer_layout_;
  std::shared_ptr<gpu::PipelineLayout> layer_pipeline_layout_;
  std::shared_ptr<gpu::BindGroupLayout> blit_layout_;
  std::shared_ptr<gpu::PipelineLayout> blit_pipeline_layout_;
  std::shared_ptr<gpu::RenderPipeline> blit_pipeline_;
  std::shared_ptr<gpu::Buffer> blit_uniform_;
  std::shared_ptr<gpu::Texture> blank_;
  std::shared_ptr<gpu::TextureView> blank_view_;
  std::shared_ptr<gpu::Texture> dummy_lut_;
  std::shared_ptr<gpu::TextureView> dummy_lut_view_;
  std::shared_ptr<gpu::Texture> placeholder_;
  std::shared_ptr<gpu::TextureView> placeholder_view_;
  std::shared_ptr<gpu::Buffer> placeholder_uniform_;
  std::map<PipelineKey, std::shared_ptr<gpu::RenderPipeline>> pipelines_;
  std::set<PipelineKey> drawn_;  // pipelines the driver has compiled by drawing
  std::vector<LayerSlot> slots_;
  std::vector<std::shared_ptr<gpu::Buffer>> uniforms_;
  std::vector<GroupTex> groups_;
  struct Accum {
    std::array<std::shared_ptr<gpu::Texture>, 2> textures;
    std::array<std::shared_ptr<gpu::TextureView>, 2> views;
    // Opaque black at the canvas size, never drawn on after its one clear: the picture below a
    // first layer drawn over the whole canvas.
    std::shared_ptr<gpu::TextureView> black;
    bool black_ready = false;
    std::uint32_t width = 0, height = 0;
  };
  std::optional<Accum> accum_;
  Canvas canvas_;  // the finished picture of the last composite
  gpu::TextureFormat target_format_ = gpu::TextureFormat::Rgba8UnormSrgb;
  gpu::TextureFormat accum_format_ = gpu::TextureFormat::Rgba16Float;
  bool encode_srgb_ = false;
  bool full_passes_ = false;
  bool check_reads_ = false;
  std::map<std::string, lut::CubeLut> luts_;
  std::map<std::pair<std::string, std::uint32_t>, std::vector<float>> resampled_;  // (URL, edge)
  std::map<std::string, LutAtlas> atlases_;  // by the layer's URLs joined with LF
  AtlasUploadObserver atlas_observer_;
};

}  // namespace dwelmor_engine::compositor
