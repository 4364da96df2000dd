// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Recording of command lists, with the WebGPU checks made as each call is recorded.
#include <fmt/format.h>

#include "objects.hpp"

namespace platform::gpu {

using detail::Recording;

namespace {

// Two layouts match when they are the same object or when their entries compare equal. A bind
// group made from a separately created layout with identical entries therefore still passes
// check_groups.
bool same_layout(const BindGroupLayout& a, const BindGroupLayout& b) {
  return &a == &b || a.entries() == b.entries();
}

// The textures a bind group samples.
bool group_uses(const detail::BindGroupImpl& group, const Texture& texture) {
  // Only texture-view entries are examined, so buffer and sampler entries never make this true,
  // and a null view is skipped. The test compares texture identity, so two different views of one
  // texture both count as using it.
  for (const auto& e : group.entries()) {
    if (const auto* v = std::get_if<std::shared_ptr<TextureView>>(&e.resource)) {
      if (*v && (*v)->texture().get() == &texture) return true;
    }
  }
  return false;
}

// Checks that the bound groups fit `layout` before a draw or dispatch; returns the misuse.
std::optional<std::string> check_groups(const Recording& r, const PipelineLayout& layout, const std::string& pipeline) {
  // Every index from 0 up to the pipeline layout's group count must hold a bound group whose
  // layout matches. Groups bound at higher indices are ignored. The first misuse found is returned
  // as text for the caller to pass to fail(); nullopt means all groups fit.
  const auto& layouts = layout.bind_group_layouts();
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const auto& group = r.groups[i];
    if (!group) return fmt::format("pipeline \"{}\" needs bind group {}, which is not set", pipeline, i);
    if (!same_layout(*group->layout(), *layouts[i])) {
      return fmt::format("bind group \"{}\" at {} does not match the layout of pipeline \"{}\"", group->label(), i,
                         pipeline);
    }
  }
  return std::nullopt;
}

template <typename T>
bool same_device(const Recording& r, const T& object) {
  // Objects belong to this recording's device only when they hold the very same core pointer; the
  // template serves every object type that has a `core` member.
  return object.core == r.core;
}

void set_group(Recording* r, std::uint32_t index, const BindGroup& group) {
  // A null or already failed recording returns at once, so the first recorded error is the one
  // finish() reports.
  if (r == nullptr || !r->ok()) return;
  // The const is dropped only so that shared_from_this can be called below to take shared
  // ownership of the group.
  auto& g = const_cast<detail::BindGroupImpl&>(static_cast<const detail::BindGroupImpl&>(group));
  // The index is checked against the device limit before it is used to store into r->groups.
  if (index >= r->limits.max_bind_groups) return r->fail(fmt::format("bind group index {} is too large", index));
  if (!same_device(*r, g)) return r->fail(fmt::format("bind group \"{}\" of another device", g.label()));
  // The group is stored for later draw and dispatch checks and also captured in the command, which
  // keeps it alive as long as the recording. Setting another group at the same index changes only
  // the checks made after that.
  r->groups[index] = std::static_pointer_cast<detail::BindGroupImpl>(g.shared_from_this());
  r->commands.push_back(detail::cmd::SetBindGroup{index, r->groups[index]});
}

// Ends the open pass of `r` (nothing when the pass already ended or the recording failed).
void end_pass(const std::shared_ptr<Recording>& r, detail::Command end) {
  if (r == nullptr || !r->ok()) return;
  // Returning to Open lets another pass begin or a copy be recorded. Clearing the attachment drops
  // the recording's reference to the pass's view.
  r->state = Recording::State::Open;
  r->attachment.reset();
  r->commands.push_back(std::move(end));
}

}  // namespace

// ---- Command buffer -------------------------------------------------------------------------

CommandBuffer::CommandBuffer(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
CommandBuffer::CommandBuffer(CommandBuffer&&) noexcept = default;
CommandBuffer& CommandBuffer::operator=(CommandBuffer&&) noexcept = default;
CommandBuffer::~CommandBuffer() = default;

// ---- Encoder --------------------------------------------------------------------------------

CommandEncoder::CommandEncoder(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
CommandEncoder::CommandEncoder(CommandEncoder&&) noexcept = default;
CommandEncoder& CommandEncoder::operator=(CommandEncoder&&) noexcept = default;
CommandEncoder::~CommandEncoder() = default;

// On any failure the pass is returned bound to null, and every method on such a pass returns at
// once, so the error surfaces only from finish(). The checks are: no other pass open, a colour
// view present, the same device, and RenderAttachment usage on the texture.
RenderPass CommandEncoder::begin_render_pass(const RenderPassDescriptor& desc) {
  Recording* r = recording_.get();
  if (r == nullptr || !r->ok()) return RenderPass(nullptr);
  if (r->state != Recording::State::Open) {
    r->fail(fmt::format("render pass \"{}\" begun while another pass is open", desc.label));
    return RenderPass(nullptr);
  }
  // Every TextureView is assumed to be a TextureViewImpl; a null view stays null and is caught by
  // the next check.
  auto view = std::static_pointer_cast<detail::TextureViewImpl>(desc.color.view);
  if (!view) {
    r->fail(fmt::format("render pass \"{}\" has no colour attachment", desc.label));
    return RenderPass(nullptr);
  }
  const auto& tex = view->tex();
  if (!same_device(*r, tex)) {
    r->fail(fmt::format("render pass \"{}\": attachment of another device", desc.label));
    return RenderPass(nullptr);
  }
  if (!has(tex.usage(), TextureUsage::RenderAttachment)) {
    r->fail(fmt::format("render pass \"{}\": texture \"{}\" lacks RenderAttachment usage", desc.label, tex.label()));
    return RenderPass(nullptr);
  }
  // The pipeline and groups are reset so that state left from an earlier pass cannot satisfy this
  // pass's draw checks. set_pipeline and set_bind_group must be called again inside each pass.
  r->state = Recording::State::InRenderPass;
  r->attachment = view;
  r->render_pipeline.reset();
  r->groups = {};
  // The command holds the view, so the attachment lives as long as the recording, and it carries
  // the load operation and clear value for playback.
  r->commands.push_back(detail::cmd::BeginRenderPass{desc.label, std::move(view), desc.color.load, desc.color.clear_value});
  return RenderPass(recording_);
}

// Beyond the Open state there is nothing to validate. The attachment is not touched here; it is
// already empty while the recording is Open.
ComputePass CommandEncoder::begin_compute_pass(std::string label) {
  Recording* r = recording_.get();
  if (r == nullptr || !r->ok()) return ComputePass(nullptr);
  if (r->state != Recording::State::Open) {
    r->fail(fmt::format("compute pass \"{}\" begun while another pass is open", label));
    return ComputePass(nullptr);
  }
  r->state = Recording::State::InComputePass;
  r->compute_pipeline.reset();
  r->groups = {};
  r->commands.push_back(detail::cmd::BeginComputePass{std::move(label)});
  return ComputePass(recording_);
}

void CommandEncoder::copy_texture_to_buffer(const TexelCopyTexture& source, const TexelCopyBuffer& destination,
                                            Extent3d size) {
  Recording* r = recording_.get();
  // All checks run before anything is recorded, and the first failing one marks the recording
  // failed and returns.
  if (r == nullptr || !r->ok()) return;
  auto tex = std::static_pointer_cast<detail::TextureImpl>(source.texture);
  auto buf = std::static_pointer_cast<detail::BufferImpl>(destination.buffer);
  const auto where = fmt::format("copy in \"{}\"", r->label);
  if (r->state != Recording::State::Open) return r->fail(fmt::format("{}: a pass is open", where));
  if (!tex || !buf) return r->fail(fmt::format("{}: needs a texture and a buffer", where));
  if (!same_device(*r, *tex) || !same_device(*r, *buf)) return r->fail(fmt::format("{}: object of another device", where));
  if (!has(tex->usage(), TextureUsage::CopySrc)) {
    return r->fail(fmt::format("{}: texture \"{}\" lacks CopySrc usage", where, tex->label()));
  }
  if (!has(buf->usage(), BufferUsage::CopyDst)) {
    return r->fail(fmt::format("{}: buffer \"{}\" lacks CopyDst usage", where, buf->label()));
  }
  const Extent3d t = tex->size();
  const auto& o = source.origin;
  // The sums are widened to 64 bits so that an origin near the 32-bit maximum cannot wrap and slip
  // past the bound. For example, x = 4294967295 with width 2 gives 4294967297, which exceeds any
  // texture width.
  if (std::uint64_t{o.x} + size.width > t.width || std::uint64_t{o.y} + size.height > t.height ||
      std::uint64_t{o.z} + size.depth_or_array_layers > t.depth_or_array_layers) {
    return r->fail(fmt::format("{}: region outside texture \"{}\"", where, tex->label()));
  }
  const auto& layout = destination.layout;
  const std::uint32_t texel = bytes_per_texel(tex->format());
  // This is checked even for a copy of a single row.
  if (layout.bytes_per_row % kCopyBytesPerRowAlignment != 0) {
    return r->fail(fmt::format("{}: {} bytes per row is not a multiple of {}", where, layout.bytes_per_row,
                               kCopyBytesPerRowAlignment));
  }
  // The product is 64-bit: a width of 100 with 4-byte texels needs at least 400 bytes per row.
  if (std::uint64_t{layout.bytes_per_row} < std::uint64_t{size.width} * texel) {
    return r->fail(fmt::format("{}: {} bytes per row hold less than a row", where, layout.bytes_per_row));
  }
  // A rows_per_image of 0 means images are packed tightly at the copy height. For example, height
  // 8 with rows_per_image 0 gives 8 rows per layer.
  const std::uint32_t rows = layout.rows_per_image == 0 ? size.height : layout.rows_per_image;
  if (rows < size.height) return r->fail(fmt::format("{}: fewer rows per image than rows", where));
  if (layout.offset % texel != 0) return r->fail(fmt::format("{}: offset is not a multiple of the texel size", where));
  // Empty extents return only after the layout checks, so a malformed layout still fails even when
  // nothing would be copied.
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return;  // nothing to copy
  // The last byte written lies at offset + bytes_per_row * (rows * (layers - 1) + height - 1) +
  // width * texel, because the final row needs only width * texel bytes, not a full bytes_per_row.
  // For example, offset 0, 256 bytes per row, 4 rows, height 4, 2 layers, width 10 and 4-byte
  // texels give 256 * 7 + 40 = 1832 bytes.
  const std::uint64_t needed = layout.offset +
                               std::uint64_t{layout.bytes_per_row} * (std::uint64_t{rows} * (size.depth_or_array_layers - 1) +
                                                                      size.height - 1) +
                               std::uint64_t{size.width} * texel;
  if (needed > buf->size()) {
    return r->fail(fmt::format("{}: {} bytes needed in buffer \"{}\" of {}", where, needed, buf->label(), buf->size()));
  }
  // The copy layout is recorded with the resolved row count, not with a raw rows_per_image of 0.
  r->commands.push_back(detail::cmd::CopyTextureToBuffer{std::move(tex), o, std::move(buf),
                                                         {layout.offset, layout.bytes_per_row, rows}, size});
}

// Only one layer can be copied, between two distinct 2D textures of equal format. Using the same
// texture as both source and destination fails even when the regions are disjoint.
void CommandEncoder::copy_texture_to_texture(const TexelCopyTexture& source, const TexelCopyTexture& destination,
                                             Extent3d size) {
  Recording* r = recording_.get();
  if (r == nullptr || !r->ok()) return;
  auto src = std::static_pointer_cast<detail::TextureImpl>(source.texture);
  auto dst = std::static_pointer_cast<detail::TextureImpl>(destination.texture);
  const auto where = fmt::format("copy in \"{}\"", r->label);
  if (r->state != Recording::State::Open) return r->fail(fmt::format("{}: a pass is open", where));
  if (!src || !dst) return r->fail(fmt::format("{}: needs two textures", where));
  if (!same_device(*r, *src) || !same_device(*r, *dst)) return r->fail(fmt::format("{}: object of another device", where));
  if (src == dst) return r->fail(fmt::format("{}: source and destination are the same texture", where));
  if (!has(src->usage(), TextureUsage::CopySrc)) {
    return r->fail(fmt::format("{}: texture \"{}\" lacks CopySrc usage", where, src->label()));
  }
  if (!has(dst->usage(), TextureUsage::CopyDst)) {
    return r->fail(fmt::format("{}: texture \"{}\" lacks CopyDst usage", where, dst->label()));
  }
  if (src->format() != dst->format()) {
    return r->fail(fmt::format("{}: {} and {} differ in format", where, src->label(), dst->label()));
  }
  if (src->dimension() != TextureDimension::D2 || dst->dimension() != TextureDimension::D2 ||
      size.depth_or_array_layers != 1) {
    return r->fail(fmt::format("{}: only one 2D layer can be copied", where));
  }
  // Each side is checked against its own texture size with 64-bit sums. z must be 0 because only a
  // single layer is copied.
  for (const auto& [tex, o] : {std::pair{src.get(), source.origin}, std::pair{dst.get(), destination.origin}}) {
    if (std::uint64_t{o.x} + size.width > tex->width() || std::uint64_t{o.y} + size.height > tex->height() ||
        o.z != 0) {
      return r->fail(fmt::format("{}: region outside texture \"{}\"", where, tex->label()));
    }
  }
  // A depth of 1 is already enforced, so only width or height can make the copy empty.
  if (size.width == 0 || size.height == 0) return;
  r->commands.push_back(
      detail::cmd::CopyTextureToTexture{std::move(src), source.origin, std::move(dst), destination.origin, size});
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset, const Buffer& destination,
                                           std::uint64_t destination_offset, std::uint64_t size) {
  Recording* r = recording_.get();
  if (r == nullptr || !r->ok()) return;
  // The buffers arrive by reference. The const is dropped so that shared_from_this can later put
  // shared ownership of both into the command.
  auto& src = const_cast<detail::BufferImpl&>(static_cast<const detail::BufferImpl&>(source));
  auto& dst = const_cast<detail::BufferImpl&>(static_cast<const detail::BufferImpl&>(destination));
  const auto where = fmt::format("copy in \"{}\"", r->label);
  if (r->state != Recording::State::Open) return r->fail(fmt::format("{}: a pass is open", where));
  if (!same_device(*r, src) || !same_device(*r, dst)) return r->fail(fmt::format("{}: buffer of another device", where));
  if (&src == &dst) return r->fail(fmt::format("{}: source and destination are the same buffer", where));
  if (!has(src.usage(), BufferUsage::CopySrc)) {
    return r->fail(fmt::format("{}: buffer \"{}\" lacks CopySrc usage", where, src.label()));
  }
  if (!has(dst.usage(), BufferUsage::CopyDst)) {
    return r->fail(fmt::format("{}: buffer \"{}\" lacks CopyDst usage", where, dst.label()));
  }
  // All three values must be multiples of 4. A size of 6 fails even when both ranges would fit.
  if (source_offset % 4 != 0 || destination_offset % 4 != 0 || size % 4 != 0) {
    return r->fail(fmt::format("{}: offsets and size must be multiples of 4", where));
  }
  // Each side checks both that its range ends inside the buffer and that offset + size did not
  // wrap past 64 bits. For example, offset 8 with size 2^64 - 4 wraps to 4, which is less than
  // size, so the copy fails.
  if (source_offset + size > src.size() || source_offset + size < size || destination_offset + size > dst.size() ||
      destination_offset + size < size) {
    return r->fail(fmt::format("{}: range outside a buffer", where));
  }
  // A zero size passes every check but records nothing.
  if (size == 0) return;
  r->commands.push_back(detail::cmd::CopyBufferToBuffer{
      std::static_pointer_cast<detail::BufferImpl>(src.shared_from_this()), source_offset,
      std::static_pointer_cast<detail::BufferImpl>(dst.shared_from_this()), destination_offset, size});
}

common::Result<CommandBuffer> CommandEncoder::finish() {
  // The recording is moved out first, so any later call on this encoder sees null. Its copy
  // methods then do nothing and a second finish() reports "already finished". This encoder gives
  // up its reference whether finish succeeds or fails.
  if (!recording_) return common::fail("command encoder already finished");
  std::shared_ptr<Recording> r = std::move(recording_);
  if (r->error) return common::fail(fmt::format("command encoder \"{}\": {}", r->label, *r->error));
  // A pass that is still alive, or one that was never ended, leaves the state away from Open and
  // makes finish fail.
  if (r->state != Recording::State::Open) {
    return common::fail(fmt::format("command encoder \"{}\": a pass was not ended", r->label));
  }
  // The per-pass tracking is cleared so that the command buffer holds only what its recorded
  // commands reference.
  r->render_pipeline.reset();
  r->compute_pipeline.reset();
  r->groups = {};
  r->attachment.reset();
  return CommandBuffer(std::move(r));
}

// ---- Render pass ----------------------------------------------------------------------------

RenderPass::RenderPass(RenderPass&& other) noexcept : recording_(std::move(other.recording_)) {}

// Destroying a pass ends it, so a pass going out of scope still records its end command. The pass
// must end before finish() is called.
RenderPass::~RenderPass() { end(); }

void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
  Recording* r = recording_.get();
  if (r == nullptr || !r->ok()) return;
  auto& p = const_cast<detail::RenderPipelineImpl&>(static_cast<const detail::RenderPipelineImpl&>(pipeline));
  // Only the device is checked here. The colour format and the bind groups are checked at draw
  // time, since groups may be set after the pipeline.
  if (!same_device(*r, p)) return r->fail(fmt::format("render pipeline \"{}\" of another device", p.label()));
  r->render_pipeline = std::static_pointer_cast<detail::RenderPipelineImpl>(p.shared_from_this());
  r->commands.push_back(detail::cmd::SetRenderPipeline{r->render_pipeline});
}

void RenderPass::set_bind_group(std::uint32_t index, const BindGroup& group) {
  set_group(recording_.get(), index, group);
}

void RenderPass::draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
                      std::uint32_t first_instance) {
  Recording* r = recording_.get();
  if (r == nullptr || !r->ok()) return;
  // Draw is where the render pass state is validated: a pipeline is set, its colour format equals
  // the attachment view's format, the bind groups match its layout, and no bound group samples the
  // attachment's texture.
  if (!r->render_pipeline) return r->fail("draw without a pipeline");
  const auto& p = *r->render_pipeline;
  if (p.color_format() != r->attachment->format()) {
    return r->fail(fmt::format("pipeline \"{}\" writes {} but the attachment is {}", p.label(), name(p.color_format()),
                               name(r->attachment->format())));
  }
  if (auto misuse = check_groups(*r, *p.layout(), p.label())) return r->fail(*misuse);
  // This runs after check_groups, which guarantees groups[i] is non-null for every index visited
  // here.
  for (std::size_t i = 0; i < p.layout()->bind_group_layouts().size(); ++i) {
    if (group_uses(*r->groups[i], *r->attachment->texture())) {
      return r->fail(fmt::format("texture \"{}\" is both the attachment and bound in \"{}\"",
                                 r->attachment->texture()->label(), r->groups[i]->label()));
    }
  }
  r->commands.push_back(detail::cmd::Draw{vertex_count, instance_count, first_vertex, first_instance});
}

void RenderPass::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  Recording* r = recording_.get();
  if (r == nullptr || !r->ok()) return;
  const auto& tex = *r->attachment->texture();
  // The rectangle is checked against the attachment texture's full size, with 64-bit sums so that
  // x + width cannot wrap and pass.
  if (std::uint64_t{x} + width > tex.width() || std::uint64_t{y} + height > tex.height()) {
    return r->fail(fmt::format("scissor {}x{} at ({}, {}) outside attachment \"{}\"", width, height, x, y, tex.label()));
  }
  r->commands.push_back(detail::cmd::SetScissor{x, y, width, height});
}

// std::exchange strips the recording from this pass before ending it. end() is therefore
// idempotent, and the destructor's call after an explicit end() does nothing.
void RenderPass::end() { end_pass(std::exchange(recording_, nullptr), detail::cmd::EndRenderPass{}); }

// ---- Compute pass ---------------------------------------------------------------------------

ComputePass::ComputePass(ComputePass&& other) noexcept : recording_(std::move(other.recording_)) {}

ComputePass::~ComputePass() { end(); }

void ComputePass::set_pipeline(const ComputePipeline& pipeline) {
  Recording* r = recording_.get();
  if (r == nullptr || !r->ok()) return;
  auto& p = const_cast<detail::ComputePipelineImpl&>(static_cast<const detail::ComputePipelineImpl&>(pipeline));
  // As with render pipelines, only the device is checked here; the groups are checked at dispatch.
  if (!same_device(*r, p)) return r->fail(fmt::format("compute pipeline \"{}\" of another device", p.label()));
  r->compute_pipeline = std::static_pointer_cast<detail::ComputePipelineImpl>(p.shared_from_this());
  r->commands.push_back(detail::cmd::SetComputePipeline{r->compute_pipeline});
}

void ComputePass::set_bind_group(std::uint32_t index, const BindGroup& group) {
  set_group(recording_.get(), index, group);
}

void ComputePass::dispatch_workgroups(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  Recording* r = recording_.get();
  if (r == nullptr || !r->ok()) return;
  // Dispatch validates the pipeline, the bind groups against its layout, and the per-dimension
  // workgroup limit, in that order.
  if (!r->compute_pipeline) return r->fail("dispatch without a pipeline");
  const auto& p = *r->compute_pipeline;
  if (auto misuse = check_groups(*r, *p.layout(), p.label())) return r->fail(*misuse);
  const std::uint32_t max = r->limits.max_compute_workgroups_per_dimension;
  if (x > max || y > max || z > max) {
    return r->fail(fmt::format("dispatch of {}x{}x{} workgroups exceeds {} per dimension", x, y, z, max));
  }
  // Zero counts in any dimension are valid but record nothing. This check comes after the limit
  // check, so an oversized count fails even when another dimension is 0.
  if (x == 0 || y == 0 || z == 0) return;
  r->commands.push_back(detail::cmd::Dispatch{x, y, z});
}

// Like RenderPass::end, this is idempotent and is also called by the destructor.
void ComputePass::end() { end_pass(std::exchange(recording_, nullptr), detail::cmd::EndComputePass{}); }

}  // namespace platform::gpu
