// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The queue: turns recorded command lists into Vulkan commands at submission, with the barriers,
// layout transitions and zero-fills they need; tracks completion with a timeline semaphore; keeps
// what in-flight work uses alive; completes buffer mappings.
//
// Recording happens under the queue mutex in submission order, so the layout and initialisation
// state kept on each texture and buffer is exactly the state the GPU will see.
#include <fmt/format.h>

#include <cstring>

#include "common/log.hpp"
#include "objects.hpp"

namespace platform::gpu {
namespace detail {
namespace {

// Names the color aspect, mip level 0 and array layer 0. Every barrier and clear in this file uses
// this range, so a transition or zero-fill always addresses exactly that one level and layer.
constexpr VkImageSubresourceRange kWholeImage{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// Orders everything before against everything after. Passes here are few and full-screen, so a
// coarse barrier costs little and cannot miss a hazard.
void full_barrier(VkCommandBuffer cb) {
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  // Every write by any stage is made available before any later stage reads or writes. No image
  // barrier is included, so layout changes are recorded separately through transition.
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &barrier, 0,
                       nullptr, 0, nullptr);
}

// Makes GPU writes visible to the CPU reading mapped buffers after the submission completes.
void host_barrier(VkCommandBuffer cb) {
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  // With the host stage as the destination, a CPU read that follows a timeline wait for this
  // submission sees what the GPU wrote into host-visible memory.
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr,
                       0, nullptr);
}

// Takes the layout from the texture's tracked state and records one whole-image change to `to`. If
// the texture is already in `to`, nothing is recorded. The caller holds the queue mutex, which
// guards that state.
void transition(VkCommandBuffer cb, TextureImpl& tex, VkImageLayout to) {
  if (tex.layout == to) return;
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.oldLayout = tex.layout;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = tex.image;
  barrier.subresourceRange = kWholeImage;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
  // The tracked layout is updated when the command is recorded, not when the GPU runs it. This
  // holds only because submissions run in the order they are recorded under the mutex.
  tex.layout = to;
}

// Brings a texture to `layout` for its next use. A texture never written reads as zero: it is
// cleared first, unless this use overwrites all of it anyway.
void prepare(VkCommandBuffer cb, TextureImpl& tex, VkImageLayout layout, bool overwrites_all) {
  if (!tex.initialized) {
    // With UNDEFINED as the old layout, the driver may discard the contents, which are meaningless
    // because nothing has written them yet.
    tex.layout = VK_IMAGE_LAYOUT_UNDEFINED;  // nothing to keep
    if (!overwrites_all) {
      transition(cb, tex, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      const VkClearColorValue zero{};
      vkCmdClearColorImage(cb, tex.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &kWholeImage);
    }
    // The flag is set as soon as the clear is recorded, so later commands in the same list treat
    // the texture as holding data and skip the clear.
    tex.initialized = true;
  }
  transition(cb, tex, layout);
}

// The buffer counterpart of prepare. Buffers have no layout, so only the first use matters: unless
// that use overwrites every byte, the whole buffer, VK_WHOLE_SIZE, is filled with zero.
void prepare(VkCommandBuffer cb, BufferImpl& buf, bool overwrites_all) {
  if (buf.initialized) return;
  if (!overwrites_all) vkCmdFillBuffer(cb, buf.buffer, 0, VK_WHOLE_SIZE, 0);
  buf.initialized = true;
}

// Every texture view in the group goes to SHADER_READ_ONLY_OPTIMAL, whatever kind of binding it
// is. Textures and buffers are passed with overwrites_all false, so any that were never written
// are zeroed before the shader sees them.
void prepare_group(VkCommandBuffer cb, const BindGroupImpl& group) {
  for (const auto& e : group.entries()) {
    if (const auto* v = std::get_if<std::shared_ptr<TextureView>>(&e.resource)) {
      prepare(cb, static_cast<TextureViewImpl&>(**v).tex(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false);
    } else if (const auto* b = std::get_if<BufferBinding>(&e.resource)) {
      prepare(cb, static_cast<BufferImpl&>(*b->buffer), false);
    }
  }
}

// True only for a copy from origin 0 that spans the whole texture. For a 256x256x1 texture, a
// 256x256x1 copy at (0,0,0) covers it. The same size at (1,0,0) does not, so the texture is
// cleared first.
bool covers(const TextureImpl& tex, Origin3d origin, Extent3d size) {
  return origin.x == 0 && origin.y == 0 && origin.z == 0 && size == tex.size();
}

// Whether a copy of `size` texels in `layout` writes every byte of the buffer: tight rows from
// its start to its end.
bool covers(const BufferImpl& buf, const TexelCopyBufferLayout& layout, TextureFormat format,
            Extent3d size) {
  // Example with a 4-byte format: width 64 gives row 256. The buffer counts as covered only if
  // bytes_per_row is 256, offset is 0, rows per image equal the height and 256*64*depth equals the
  // buffer size, 16384 bytes for 64 rows and depth 1.
  const std::uint64_t row = std::uint64_t{size.width} * bytes_per_texel(format);
  // A rows_per_image of 0 means images are packed at the copy height, the same way Vulkan reads a
  // bufferImageHeight of 0.
  const std::uint32_t rows = layout.rows_per_image == 0 ? size.height : layout.rows_per_image;
  return layout.offset == 0 && layout.bytes_per_row == row && rows == size.height &&
         row * size.height * size.depth_or_array_layers == buf.size();
}

VkBufferImageCopy region(const TexelCopyBufferLayout& layout, TextureFormat format, Origin3d origin, Extent3d size) {
  VkBufferImageCopy copy{};
  copy.bufferOffset = layout.offset;
  // Vulkan takes bufferRowLength in texels, not bytes. For example, 1024 bytes per row with 4-byte
  // texels becomes 256.
  copy.bufferRowLength = layout.bytes_per_row / bytes_per_texel(format);
  copy.bufferImageHeight = layout.rows_per_image;
  // Only mip 0 and layer 0 are addressed. For 3D images the z origin and the depth travel in
  // imageOffset and imageExtent.
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageOffset = {static_cast<std::int32_t>(origin.x), static_cast<std::int32_t>(origin.y),
                      static_cast<std::int32_t>(origin.z)};
  copy.imageExtent = {size.width, size.height, size.depth_or_array_layers};
  return copy;
}

// Translates one command list. Commands of a pass are looked at ahead, because every texture a
// pass samples must reach its layout before the pass begins.
class Translator {
 public:
  // A new Translator is made for each command list. Pipeline, bind group and label state therefore
  // start empty for every list, while texture layouts and initialised flags carry over because
  // they live on the objects themselves.
  Translator(const DeviceCore& core, VkCommandBuffer cb) : core_(core), cb_(cb) {}

  // Wraps the whole list in its debug label, then hands each command to the matching on()
  // overload. Each overload gets the full list and its position, so pass beginnings can look
  // ahead.
  void run(const std::vector<Command>& commands, const std::string& label) {
    label_begin(label);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      std::visit([&](const auto& c) { on(c, commands, i); }, commands[i]);
    }
    // Closes only the list label. Pass labels are closed by the End*Pass handlers, and the counter
    // keeps begins and ends paired.
    label_end();
  }

 private:
  // Nothing is recorded, and the counter is not raised, when the label extension was not loaded or
  // the label is empty. label_end then skips the matching end.
  void label_begin(const std::string& label) {
    if (core_.instance->begin_label == nullptr || label.empty()) return;
    VkDebugUtilsLabelEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT;
    info.pLabelName = label.c_str();
    core_.instance->begin_label(cb_, &info);
    ++open_labels_;
  }
  void label_end() {
    if (open_labels_ == 0) return;
    core_.instance->end_label(cb_);
    --open_labels_;
  }

  void on(const cmd::BeginRenderPass& c, const std::vector<Command>& all, std::size_t at) {
    // Orders this pass after all earlier work in the submission, including the previous command
    // list's passes and copies.
    full_barrier(cb_);
    // The scan stops at the pass's EndRenderPass. Every group set anywhere in the pass is
    // prepared, even one that is replaced before any draw uses it.
    for (std::size_t i = at + 1; i < all.size() && !std::holds_alternative<cmd::EndRenderPass>(all[i]); ++i) {
      if (const auto* g = std::get_if<cmd::SetBindGroup>(&all[i])) prepare_group(cb_, *g->group);
    }
    TextureImpl& tex = c.view->tex();
    // Only LoadOp::Load keeps the old contents, so only then is a never-written attachment zeroed
    // first. Clear and the remaining op count as overwriting it all.
    prepare(cb_, tex, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, c.load != LoadOp::Load);
    // The pass label opens after the barrier, the group preparation and the attachment's clear, so
    // those commands fall outside it.
    label_begin(c.label);

    VkRenderingAttachmentInfo attachment{};
    attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    attachment.imageView = c.view->view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = c.load == LoadOp::Clear  ? VK_ATTACHMENT_LOAD_OP_CLEAR
                        : c.load == LoadOp::Load ? VK_ATTACHMENT_LOAD_OP_LOAD
                                                 : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Copied for every pass, but Vulkan reads clearValue only when loadOp is CLEAR.
    attachment.clearValue.color.float32[0] = static_cast<float>(c.clear.r);
    attachment.clearValue.color.float32[1] = static_cast<float>(c.clear.g);
    attachment.clearValue.color.float32[2] = static_cast<float>(c.clear.b);
    attachment.clearValue.color.float32[3] = static_cast<float>(c.clear.a);
    VkRenderingInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    // The render area is taken from the texture's size, not the view's, and always spans the whole
    // first layer.
    info.renderArea = {{0, 0}, {tex.width(), tex.height()}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &attachment;
    // This goes through the device's function pointer, which is either the core Vulkan 1.3 entry
    // point or the KHR extension's, depending on the adapter.
    core_.begin_rendering(cb_, &info);

    // A negative height gives WebGPU's y-up clip space on Vulkan's y-down framebuffer.
    VkViewport viewport{0.0f, static_cast<float>(tex.height()), static_cast<float>(tex.width()),
                        -static_cast<float>(tex.height()), 0.0f, 1.0f};
    // Example: for a 1920x1080 target, the viewport starts at y=1080 with a height of -1080.
    // Viewport and scissor are reset to the full target at every pass beginning, and SetScissor
    // can only narrow the scissor afterwards.
    vkCmdSetViewport(cb_, 0, 1, &viewport);
    VkRect2D scissor{{0, 0}, {tex.width(), tex.height()}};
    vkCmdSetScissor(cb_, 0, 1, &scissor);
    in_render_pass_ = true;
  }
  void on(const cmd::EndRenderPass&, const std::vector<Command>&, std::size_t) {
    // Forgets the render pipeline, so a draw in a later pass cannot pick up this pass's pipeline.
    // Then the pass label is closed.
    core_.end_rendering(cb_);
    in_render_pass_ = false;
    render_pipeline_ = nullptr;
    label_end();
  }
  void on(const cmd::BeginComputePass& c, const std::vector<Command>&, std::size_t) {
    // Vulkan has no compute pass object, so beginning one only opens its label and forgets any
    // earlier compute pipeline.
    label_begin(c.label);
    compute_pipeline_ = nullptr;
  }
  void on(const cmd::EndComputePass&, const std::vector<Command>&, std::size_t) {
    compute_pipeline_ = nullptr;
    label_end();
  }
  void on(const cmd::SetRenderPipeline& c, const std::vector<Command>&, std::size_t) {
    render_pipeline_ = c.pipeline.get();
    // A render pipeline is bound at once. A compute pipeline is only remembered here and bound at
    // every Dispatch, after that dispatch's preparation and barrier.
    vkCmdBindPipeline(cb_, VK_PIPELINE_BIND_POINT_GRAPHICS, c.pipeline->pipeline);
  }
  void on(const cmd::SetComputePipeline& c, const std::vector<Command>&, std::size_t) {
    compute_pipeline_ = c.pipeline.get();
  }
  // The group is only remembered at its index, 0 to 3. Descriptor sets are bound at each draw or
  // dispatch, for as many groups as the current pipeline's layout declares.
  void on(const cmd::SetBindGroup& c, const std::vector<Command>&, std::size_t) { groups_[c.index] = c.group.get(); }
  void on(const cmd::SetScissor& c, const std::vector<Command>&, std::size_t) {
    const VkRect2D scissor{{static_cast<std::int32_t>(c.x), static_cast<std::int32_t>(c.y)}, {c.width, c.height}};
    vkCmdSetScissor(cb_, 0, 1, &scissor);
  }
  void on(const cmd::Draw& c, const std::vector<Command>&, std::size_t) {
    // Groups are rebound for every draw. Their textures and buffers were already prepared when the
    // pass began, because no layout change is recorded inside the pass.
    bind_groups(VK_PIPELINE_BIND_POINT_GRAPHICS, *render_pipeline_->layout());
    vkCmdDraw(cb_, c.vertex_count, c.instance_count, c.first_vertex, c.first_instance);
  }
  void on(const cmd::Dispatch& c, const std::vector<Command>&, std::size_t) {
    // Each dispatch sees the writes of the previous one.
    const auto& layouts = compute_pipeline_->layout()->bind_group_layouts();
    // Groups at indices 0 to n-1 must have been set for a layout that declares n groups. Their
    // clears and transitions come before the barrier, so the barrier also orders them ahead of the
    // dispatch.
    for (std::size_t i = 0; i < layouts.size(); ++i) prepare_group(cb_, *groups_[i]);
    full_barrier(cb_);
    vkCmdBindPipeline(cb_, VK_PIPELINE_BIND_POINT_COMPUTE, compute_pipeline_->pipeline);
    bind_groups(VK_PIPELINE_BIND_POINT_COMPUTE, *compute_pipeline_->layout());
    vkCmdDispatch(cb_, c.x, c.y, c.z);
  }
  void on(const cmd::CopyTextureToBuffer& c, const std::vector<Command>&, std::size_t) {
    prepare(cb_, *c.texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, false);
    // Example: a 64x64 copy of 4-byte texels with bytes_per_row 256, rows_per_image 0 and offset 0
    // into a 16384-byte buffer writes every byte, so no fill is recorded. With bytes_per_row 512,
    // a never-written buffer is zero-filled first.
    prepare(cb_, *c.buffer, covers(*c.buffer, c.layout, c.texture->format(), c.size));
    // Orders the clears above, and any earlier write of either resource, before the copy reads or
    // writes them.
    full_barrier(cb_);
    const VkBufferImageCopy copy = region(c.layout, c.texture->format(), c.origin, c.size);
    vkCmdCopyImageToBuffer(cb_, c.texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, c.buffer->buffer, 1, &copy);
  }
  void on(const cmd::CopyBufferToTexture& c, const std::vector<Command>&, std::size_t) {
    prepare(cb_, *c.buffer, false);
    // The source buffer gets false because a copy only reads it. A never-written staging or user
    // buffer would otherwise hand the texture stale memory.
    prepare(cb_, *c.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, covers(*c.texture, c.origin, c.size));
    full_barrier(cb_);
    const VkBufferImageCopy copy = region(c.layout, c.texture->format(), c.origin, c.size);
    vkCmdCopyBufferToImage(cb_, c.buffer->buffer, c.texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  }
  void on(const cmd::CopyTextureToTexture& c, const std::vector<Command>&, std::size_t) {
    prepare(cb_, *c.source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, false);
    // Offsets use only x and y, and the extent has depth 1, so one slice of width by height texels
    // is copied.
    prepare(cb_, *c.destination, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, covers(*c.destination, c.destination_origin, c.size));
    full_barrier(cb_);
    VkImageCopy copy{};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.srcOffset = {static_cast<std::int32_t>(c.source_origin.x), static_cast<std::int32_t>(c.source_origin.y), 0};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstOffset = {static_cast<std::int32_t>(c.destination_origin.x),
                      static_cast<std::int32_t>(c.destination_origin.y), 0};
    copy.extent = {c.size.width, c.size.height, 1};
    vkCmdCopyImage(cb_, c.source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, c.destination->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  }
  void on(const cmd::CopyBufferToBuffer& c, const std::vector<Command>&, std::size_t) {
    prepare(cb_, *c.source, false);
    // Counts as a full overwrite only for offset 0 and the buffer's whole size, for example 1024
    // bytes at 0 into a 1024-byte buffer. Any other range zero-fills a never-written destination
    // first.
    prepare(cb_, *c.destination, c.destination_offset == 0 && c.size == c.destination->size());
    full_barrier(cb_);
    const VkBufferCopy copy{c.source_offset, c.destination_offset, c.size};
    vkCmdCopyBuffer(cb_, c.source->buffer, c.destination->buffer, 1, &copy);
  }

  void bind_groups(VkPipelineBindPoint point, const PipelineLayout& layout) {
    const auto count = layout.bind_group_layouts().size();
    // A layout with no groups binds nothing. Otherwise the sets at indices 0 to count-1 are bound
    // starting from set 0, at most four because the set array has four slots.
    if (count == 0) return;
    std::array<VkDescriptorSet, 4> sets{};
    for (std::size_t i = 0; i < count; ++i) sets[i] = groups_[i]->set;
    vkCmdBindDescriptorSets(cb_, point, static_cast<const PipelineLayoutImpl&>(layout).layout, 0,
                            static_cast<std::uint32_t>(count), sets.data(), 0, nullptr);
  }

  // A reference: a Translator lives only inside submit_locked, where the device core outlives it.
  const DeviceCore& core_;
  VkCommandBuffer cb_;
  int open_labels_ = 0;
  bool in_render_pass_ = false;
  const RenderPipelineImpl* render_pipeline_ = nullptr;
  const ComputePipelineImpl* compute_pipeline_ = nullptr;
  // Raw pointers that own nothing. The commands in the list hold the shared handles while they are
  // translated.
  std::array<const BindGroupImpl*, 4> groups_{};
};

// Calls `f` with every buffer a command list uses.
template <typename F>
void for_each_buffer(const std::vector<Command>& commands, F&& f) {
  // Textures are not visited. A buffer counts as used when it is in any group that the list sets,
  // whether or not a later draw or dispatch uses that group.
  for (const auto& c : commands) {
    if (const auto* g = std::get_if<cmd::SetBindGroup>(&c)) {
      for (const auto& e : g->group->entries()) {
        if (const auto* b = std::get_if<BufferBinding>(&e.resource)) f(static_cast<BufferImpl&>(*b->buffer));
      }
    } else if (const auto* t = std::get_if<cmd::CopyTextureToBuffer>(&c)) {
      f(*t->buffer);
    } else if (const auto* u = std::get_if<cmd::CopyBufferToTexture>(&c)) {
      f(*u->buffer);
    } else if (const auto* b = std::get_if<cmd::CopyBufferToBuffer>(&c)) {
      f(*b->source);
      f(*b->destination);
    }
  }
}

}  // namespace

// ---- Command buffer recording ---------------------------------------------------------------

CommandBufferFaults g_command_buffer_faults;

namespace {
bool take_fault(std::atomic<int>& count) {
  // Takes one fault if any are left. On a failed exchange `n` is reloaded, and the loop stops at
  // 0, so the count never goes negative. For example, with begin at 2, the next two begin calls
  // fail and the third reaches the driver.
  int n = count.load(std::memory_order_relaxed);
  while (n > 0 && !count.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  return n > 0;
}
}  // namespace

VkResult begin_command_buffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo* info) {
  // An injected fault returns before the driver call, so the buffer is never begun, just as after
  // a real failure of vkBeginCommandBuffer.
  if (take_fault(g_command_buffer_faults.begin)) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return vkBeginCommandBuffer(cb, info);
}

VkResult end_command_buffer(VkCommandBuffer cb) {
  // A failed end still ends the recording; the buffer is reset before its next use.
  const VkResult r = vkEndCommandBuffer(cb);
  // Injected faults are used up only when the driver's own end succeeded, so a real failure does
  // not consume a test's count.
  if (r == VK_SUCCESS && take_fault(g_command_buffer_faults.end))
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return r;
}

// ---- Device life ----------------------------------------------------------------------------

common::Status DeviceImpl::init(std::uint32_t queue_family) {
  // Uses queue 0 of the family chosen for the device.
  vkGetDeviceQueue(core->device, queue_family, 0, &queue);
  core->name(VK_OBJECT_TYPE_QUEUE, reinterpret_cast<std::uint64_t>(queue), label);
  VkSemaphoreTypeCreateInfo type{};
  type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
  // The value-initialised create info gives the timeline an initial value of 0. Submissions then
  // signal 1, 2, 3 and so on, and completed_value reads this counter.
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo create{};
  create.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  create.pNext = &type;
  VK(vkCreateSemaphore(core->device, &create, nullptr, &timeline));
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // RESET_COMMAND_BUFFER lets collect_locked reset finished command buffers one at a time for
  // reuse. TRANSIENT tells the driver they are short-lived.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT | VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool.queueFamilyIndex = queue_family;
  VK(vkCreateCommandPool(core->device, &pool, nullptr, &pool_));
  return {};
}

DeviceImpl::~DeviceImpl() {
  // These locals take ownership of the device's queues of work. Declared before the lock block,
  // they are destroyed after it: first the pending writes, then the map requests, then the
  // in-flight records.
  std::deque<InFlight> released;
  std::vector<MapRequest> requests;
  std::vector<Command> pending;
  {
    std::lock_guard lock(mu_);
    // Waiting first ensures no GPU work still uses the pool, the semaphore or anything the
    // swapped-out commands keep alive.
    if (queue != VK_NULL_HANDLE) vkQueueWaitIdle(queue);
    released.swap(in_flight_);
    requests.swap(map_requests_);
    pending.swap(pending_);
    // Destroying the pool also frees every command buffer allocated from it, including the free
    // list and those in the in-flight records.
    if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(core->device, pool_, nullptr);
    if (timeline != VK_NULL_HANDLE) vkDestroySemaphore(core->device, timeline, nullptr);
  }
  // Objects are released here, after the GPU went idle; callbacks of pending mappings are
  // dropped uncalled.
}

std::uint64_t DeviceImpl::completed_value() const {
  std::uint64_t value = 0;
  // Every submission whose value is at most the result has finished on the GPU. Failure throws a
  // Panic rather than returning a status.
  const VkResult r = vkGetSemaphoreCounterValue(core->device, timeline, &value);
  if (r != VK_SUCCESS) throw common::Panic(fmt::format("GPU device \"{}\": {}", label, vk_failure(r, "vkGetSemaphoreCounterValue", __FILE__, __LINE__)));
  return value;
}

// ---- Submission -----------------------------------------------------------------------------

common::Result<SubmissionIndex> DeviceImpl::submit(std::vector<CommandBuffer> buffers) {
  Completed completed;
  common::Result<SubmissionIndex> result;
  {
    std::lock_guard lock(mu_);
    // Every check returns before `pending_` is touched, so a rejected submission leaves other
    // threads' queue writes queued for the next one.
    for (const auto& b : buffers) {
      // A CommandBuffer that was moved from has no recording.
      if (!b.recording_) return common::fail("submit: a command buffer was moved from");
      if (b.recording_->core != core) return common::fail("submit: a command buffer of another device");
      std::optional<std::string> mapped;
      // Refuses the submission if any buffer the list uses is mapped or has a mapping pending. The
      // label of the first such buffer is reported.
      for_each_buffer(b.recording_->commands, [&](BufferImpl& buf) {
        std::lock_guard map_lock(buf.map_mu);
        if (buf.map_state != BufferImpl::MapState::Unmapped && !mapped) mapped = buf.label();
      });
      if (mapped) return common::fail(fmt::format("submit: buffer \"{}\" is mapped or has a mapping pending", *mapped));
    }
    // This submission takes the pending queue writes, which run before the submitted lists.
    // clear() returns the moved-from vector to a known empty state.
    std::vector<Command> keep = std::move(pending_);
    pending_.clear();
    result = submit_locked(keep, buffers);
    // Collecting after submitting means any work completed meanwhile has its mappings and objects
    // delivered by this same call.
    collect_locked(completed);
  }
  finish(completed);
  return result;
}

common::Result<SubmissionIndex> DeviceImpl::submit_locked(std::vector<Command>& commands,
                                                          const std::vector<CommandBuffer>& buffers) {
  // After a loss, every later submission fails with the same text.
  if (lost_) return common::fail(*lost_);
  // From here on a failure leaves the device lost: the queue writes of other threads were taken
  // out of `pending_`, and once translation has run the layouts recorded on the textures are
  // those of commands the GPU will never see.
  VkCommandBuffer cb = VK_NULL_HANDLE;
  // Reuses a command buffer that collect_locked has reset. Only when none is free is a new one
  // allocated.
  if (!free_commands_.empty()) {
    cb = free_commands_.back();
    free_commands_.pop_back();
  } else {
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = pool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (const VkResult r = vkAllocateCommandBuffers(core->device, &alloc, &cb); r != VK_SUCCESS) {
      return common::fail(lose_locked(r, "vkAllocateCommandBuffers", __LINE__));
    }
  }
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  // On failure the buffer goes back to the free list and the device is marked lost.
  if (const VkResult r = detail::begin_command_buffer(cb, &begin); r != VK_SUCCESS) {
    free_commands_.push_back(cb);
    return common::fail(lose_locked(r, "vkBeginCommandBuffer", __LINE__));
  }
  // Queue writes first (they were made before this submission), then each buffer in order.
  Translator(*core, cb).run(commands, commands.empty() ? "" : "queue-writes");
  for (const auto& b : buffers) {
    Translator(*core, cb).run(b.recording_->commands, b.recording_->label);
  }
  // Every submission ends with the host barrier, so a mapping whose target is this submission's
  // value reads the GPU's writes.
  host_barrier(cb);
  if (const VkResult r = detail::end_command_buffer(cb); r != VK_SUCCESS) {
    free_commands_.push_back(cb);
    return common::fail(lose_locked(r, "vkEndCommandBuffer", __LINE__));
  }

  // Values are consecutive and start at 1, because `last_submitted_` starts at 0. The next
  // submission signals `last_submitted_` + 1, which is the value queue_staged stamps on pages.
  const std::uint64_t value = last_submitted_ + 1;
  VkTimelineSemaphoreSubmitInfo timeline_info{};
  timeline_info.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
  timeline_info.signalSemaphoreValueCount = 1;
  timeline_info.pSignalSemaphoreValues = &value;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.pNext = &timeline_info;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cb;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &timeline;
  // No fence is passed. Completion is observed only through the timeline semaphore.
  const VkResult r = vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
  if (r != VK_SUCCESS) {
    free_commands_.push_back(cb);
    return common::fail(lose_locked(r, "vkQueueSubmit", __LINE__));
  }
  // Advanced only after a successful submit, so a failed attempt leaves no gap in the numbering.
  last_submitted_ = value;

  // The record takes the commands of both the queue writes and the lists, keeping every object
  // they reference alive until collect_locked sees this value completed. The callers' recordings
  // are left with moved-from commands.
  InFlight record{value, cb, std::move(commands)};
  for (const auto& b : buffers) {
    for (auto& c : b.recording_->commands) record.keep.push_back(std::move(c));
  }
  // `last_use` is what request_map waits for. For example, a buffer read by submission 7 becomes
  // mappable once the counter reaches 7.
  for_each_buffer(record.keep, [&](BufferImpl& buf) { buf.last_use = value; });
  in_flight_.push_back(std::move(record));
  return SubmissionIndex{value};
}

std::string DeviceImpl::lose_locked(VkResult result, const char* call, int line) {
  // Each call replaces the stored text and logs it. The caller holds `mu_`.
  lost_ = vk_failure(result, call, __FILE__, line);
  common::log::get("platform::gpu")->error("GPU device \"{}\" is lost: {}", label, *lost_);
  return *lost_;
}

// Submits the queue writes on their own, with no command lists. Map requests, waits for all work,
// and staging pages whose copies are still pending rely on this.
common::Status DeviceImpl::flush_pending_locked() {
  // After a loss, queue writes made earlier may have gone with the failed submission: nothing
  // that waits for them may go on as if they had been flushed.
  if (lost_) return common::fail(*lost_);
  if (pending_.empty()) return {};
  std::vector<Command> keep = std::move(pending_);
  pending_.clear();
  auto submitted = submit_locked(keep, {});
  if (!submitted) return common::fail(submitted.error());
  return {};
}

// ---- Queue writes ---------------------------------------------------------------------------

common::Status DeviceImpl::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) {
  // The public call takes a const reference. The copy command needs a shared owner, obtained
  // through shared_from_this, so the buffer must already be owned by a shared_ptr.
  auto& dst = const_cast<BufferImpl&>(static_cast<const BufferImpl&>(buffer));
  const auto where = fmt::format("write to buffer \"{}\"", dst.label());
  if (dst.core != core) return common::fail(fmt::format("{}: buffer of another device", where));
  if (!has(dst.usage(), BufferUsage::CopyDst)) return common::fail(fmt::format("{}: no CopyDst usage", where));
  // Example: 12 bytes at offset 8 pass, while 6 bytes at any offset fail.
  if (offset % 4 != 0 || data.size() % 4 != 0) {
    return common::fail(fmt::format("{}: offset and size must be multiples of 4", where));
  }
  // Checking the offset first keeps `dst.size() - offset` from wrapping. Example: in a 256-byte
  // buffer, 16 bytes at 248 fail because 16 is more than the 8 bytes left.
  if (offset > dst.size() || data.size() > dst.size() - offset) {
    return common::fail(fmt::format("{}: {} bytes at {} do not fit {} bytes", where, data.size(), offset, dst.size()));
  }
  // Validation runs even for empty data, so an invalid empty write still fails, while a valid one
  // queues nothing.
  if (data.empty()) return {};
  // May block when staging is over budget, until the GPU finishes the submission that consumes the
  // oldest page.
  PLOVIK_ASSIGN_OR_RETURN(auto slice, take_staging(data.size()));
  std::memcpy(slice.host, data.data(), data.size());
  // The copy is queued even if the flush failed, because queue_staged is what lowers the page's
  // `copying` count. The flush status is then returned.
  const auto flushed = slice.page->buffer->flush_host_writes(slice.offset, data.size());
  queue_staged(slice,
               cmd::CopyBufferToBuffer{slice.page->buffer, slice.offset,
                                       std::static_pointer_cast<BufferImpl>(dst.shared_from_this()),
                                       offset, data.size()});
  return flushed;
}

common::Status DeviceImpl::write_texture(const TexelCopyTexture& destination, std::span<const std::byte> data,
                                         const TexelCopyBufferLayout& layout, Extent3d size) {
  auto tex = std::static_pointer_cast<TextureImpl>(destination.texture);
  if (!tex) return common::fail("write to texture: no texture");
  const auto where = fmt::format("write to texture \"{}\"", tex->label());
  if (tex->core != core) return common::fail(fmt::format("{}: texture of another device", where));
  if (!has(tex->usage(), TextureUsage::CopyDst)) return common::fail(fmt::format("{}: no CopyDst usage", where));
  const Extent3d t = tex->size();
  const auto& o = destination.origin;
  // 64-bit sums keep origin plus size from wrapping: an x of 4294967295 with width 2 is refused
  // instead of appearing to fit.
  if (std::uint64_t{o.x} + size.width > t.width || std::uint64_t{o.y} + size.height > t.height ||
      std::uint64_t{o.z} + size.depth_or_array_layers > t.depth_or_array_layers) {
    return common::fail(fmt::format("{}: region outside the texture", where));
  }
  // Checked after the bounds, so an empty region is a valid no-op only when it lies inside the
  // texture.
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return {};
  const std::uint64_t row = std::uint64_t{size.width} * bytes_per_texel(tex->format());
  const std::uint32_t rows = layout.rows_per_image == 0 ? size.height : layout.rows_per_image;
  // Each source row must hold a full texture row, and each image must hold at least `height` rows.
  if (layout.bytes_per_row < row || rows < size.height) {
    return common::fail(fmt::format("{}: rows of {} bytes are shorter than the {} bytes of a texture row", where,
                                    layout.bytes_per_row, row));
  }
  // The end of the last byte read. The final row needs only `row` bytes, not a full pitch.
  // Example: width 10 with 4-byte texels gives row 40, and bytes_per_row 64, height 3 and depth 1
  // give 64*2 + 40 = 168.
  const std::uint64_t needed = layout.offset +
                               std::uint64_t{layout.bytes_per_row} * (std::uint64_t{rows} * (size.depth_or_array_layers - 1) +
                                                                      size.height - 1) +
                               row;
  if (needed > data.size()) {
    return common::fail(fmt::format("{}: {} bytes given, {} needed", where, data.size(), needed));
  }
  // Rows are packed tightly into the staging buffer, so any source row pitch works.
  const std::uint64_t packed = row * size.height * size.depth_or_array_layers;
  PLOVIK_ASSIGN_OR_RETURN(auto slice, take_staging(packed));
  std::byte* out = slice.host;
  for (std::uint32_t z = 0; z < size.depth_or_array_layers; ++z) {
    for (std::uint32_t y = 0; y < size.height; ++y) {
      // Offset of row y of image z in the caller's data. With the numbers above, row 2 starts at
      // 128.
      const std::uint64_t from = layout.offset + std::uint64_t{layout.bytes_per_row} * (std::uint64_t{rows} * z + y);
      std::memcpy(out, data.data() + from, row);
      out += row;
    }
  }
  const auto flushed = slice.page->buffer->flush_host_writes(slice.offset, packed);
  // The staging copy's layout: offset is the slice's start, the row pitch is the packed row, and
  // images are `height` rows apart. region then derives a bufferRowLength equal to the width.
  const TexelCopyBufferLayout packed_layout{slice.offset, static_cast<std::uint32_t>(row),
                                            size.height};
  queue_staged(
      slice, cmd::CopyBufferToTexture{slice.page->buffer, packed_layout, std::move(tex), o, size});
  return flushed;
}

// ---- Staging pages --------------------------------------------------------------------------

namespace {
// Large enough for a 1080p RGBA frame; larger writes get a page of their own size.
constexpr std::uint64_t kStagingPage = std::uint64_t{16} << 20;
// Slices start on this boundary: a copy's buffer offset must be a multiple of the texel size, and
// drivers copy fastest from well-aligned offsets.
constexpr std::uint64_t kStagingAlign = 256;
}  // namespace

common::Result<DeviceImpl::StagingSlice> DeviceImpl::take_staging(std::uint64_t size) {
  std::unique_lock lock(mu_);
  // Rounds the page's used bytes up to the 256-byte boundary and adds `size`. Example: with 1000
  // bytes used, a 4096-byte slice starts at 1024 and fits if 5120 is no more than the page size.
  auto fits = [&](const StagingPage& p) {
    return (p.used + kStagingAlign - 1) / kStagingAlign * kStagingAlign + size <= p.buffer->size();
  };
  // A write to a lost device fails at once: the pages of the copies a failed submission dropped
  // wait for a submission value that will never be signalled.
  if (lost_) return common::fail(*lost_);
  // The current page is kept while the next slice fits. Otherwise every page is scanned again.
  while (staging_current_ == nullptr || !fits(*staging_current_)) {
    if (lost_) return common::fail(*lost_);
    staging_current_ = nullptr;
    // Read once per scan. A page is idle when none of its slices is still being written and the
    // submission that consumes them has completed. A never-used page has `last_use` 0 and is
    // always idle.
    const std::uint64_t done = completed_value();
    std::uint64_t regular_bytes = 0;
    StagingPage* oldest = nullptr;  // the regular page whose copies are submitted first
    for (auto it = staging_.begin(); it != staging_.end();) {
      StagingPage& p = **it;
      const bool idle = p.copying == 0 && p.last_use <= done;
      const bool outsized = p.buffer->size() > kStagingPage;
      // Takes the first idle page that is large enough. An outsized page serves only a write
      // larger than a regular page. Example: a 20 MiB write may reuse an idle 24 MiB page, while a
      // 1 MiB write leaves that page to be erased.
      if (idle && staging_current_ == nullptr && p.buffer->size() >= size &&
          (!outsized || size > kStagingPage)) {
        // Reuse restarts at offset 0, since every earlier slice of the page has been consumed.
        p.used = 0;
        staging_current_ = &p;
      } else if (idle && outsized) {
        it =
            staging_.erase(it);  // an outsized page is kept only while a write of its size needs it
        continue;
      }
      // Counts all regular pages, busy or idle. Of those with no slice being written, the one with
      // the smallest `last_use` is the one to wait for.
      if (!outsized) {
        regular_bytes += p.buffer->size();
        if (p.copying == 0 && (oldest == nullptr || p.last_use < oldest->last_use)) oldest = &p;
      }
      ++it;
    }
    if (staging_current_ != nullptr) break;
    // Writers far ahead of the GPU (decode threads uploading pictures the queue has not reached
    // yet) wait for the oldest page instead of growing the staging memory without bound.
    const bool over_budget = size <= kStagingPage && regular_bytes + kStagingPage > staging_budget_;
    // Needs at least one regular page, since only a writer filling one can notify. With no regular
    // pages, a new one is made below.
    if (over_budget && oldest == nullptr && regular_bytes > 0) {
      // Every regular page is being filled by another writer right now: wait for one of them to
      // queue its copy, then look again.
      staging_filled_.wait(lock);
      continue;
    }
    if (over_budget && oldest != nullptr) {
      // The page's copies are still only in `pending_`, which queue_staged stamped
      // `last_submitted_` + 1. They are submitted first so that the value waited for is actually
      // signalled.
      if (oldest->last_use > last_submitted_) {
        PLOVIK_RETURN_IF_ERROR(flush_pending_locked());
      }
      const std::uint64_t target = oldest->last_use;
      // The mutex is released during the wait, so other threads can submit and queue writes
      // meanwhile.
      lock.unlock();
      PLOVIK_RETURN_IF_ERROR(wait_for_value(target));
      lock.lock();
      continue;  // another thread may have taken or filled pages meanwhile
    }
    // New pages are at least 16 MiB. Larger writes are rounded up to 256 bytes: 20,000,001 bytes
    // become 20,000,256.
    const std::uint64_t bytes =
        std::max(kStagingPage, (size + kStagingAlign - 1) / kStagingAlign * kStagingAlign);
    PLOVIK_ASSIGN_OR_RETURN(auto buffer,
                            make_buffer({"staging", bytes, BufferUsage::CopySrc}, 0, true));
    // Copies read only the slices written here: nothing to clear.
    buffer->initialized = true;
    // Pages are held by unique_ptr so their addresses stay fixed while the vector grows or loses
    // other entries. Slices and `staging_current_` point at them.
    staging_.push_back(std::make_unique<StagingPage>(StagingPage{std::move(buffer)}));
    staging_current_ = staging_.back().get();
  }
  StagingPage& page = *staging_current_;
  // Slices start on 256-byte boundaries. Example: with 1000 bytes used, the next slice starts at
  // 1024.
  const std::uint64_t offset = (page.used + kStagingAlign - 1) / kStagingAlign * kStagingAlign;
  page.used = offset + size;
  // While this count is above zero, the page cannot be reused or chosen as the one to wait for.
  // queue_staged lowers it again.
  ++page.copying;
  return StagingSlice{&page, offset, page.buffer->host + offset};
}

common::Status DeviceImpl::wait_for_value(std::uint64_t target) {
  VkSemaphoreWaitInfo wait_info{};
  wait_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
  wait_info.semaphoreCount = 1;
  wait_info.pSemaphores = &timeline;
  wait_info.pValues = &target;
  // Waits with no timeout until the counter reaches `target`. Any failure comes back as a status.
  const VkResult r = vkWaitSemaphores(core->device, &wait_info, UINT64_MAX);
  if (r != VK_SUCCESS) return common::fail(vk_failure(r, "vkWaitSemaphores", __FILE__, __LINE__));
  return {};
}

std::uint64_t DeviceImpl::staging_bytes() {
  std::lock_guard lock(mu_);
  std::uint64_t bytes = 0;
  // Outsized pages are included as well as regular ones.
  for (const auto& p : staging_) bytes += p->buffer->size();
  return bytes;
}

void DeviceImpl::queue_staged(const StagingSlice& slice, Command copy) {
  {
    std::lock_guard lock(mu_);
    // Lowering the count lets the page be reused or waited on again.
    --slice.page->copying;
    // Queue writes are consumed by the next submission, whichever thread makes it.
    slice.page->last_use = last_submitted_ + 1;
    // The stamp and the push happen under the same lock that submit_locked takes. The next
    // submission, numbered `last_submitted_` + 1, is therefore exactly the one that picks this
    // copy up. Example: with `last_submitted_` at 5, the page is stamped 6 and submission 6
    // carries the copy.
    pending_.push_back(std::move(copy));
  }
  staging_filled_.notify_all();
}

// ---- Completion -----------------------------------------------------------------------------

void DeviceImpl::request_map(std::shared_ptr<BufferImpl> buffer, std::uint64_t offset, std::uint64_t size,
                             std::function<void(common::Status)> done) {
  // Completed later by poll, wait or submit, never from inside this call.
  std::lock_guard lock(mu_);
  {
    // Generation and target start at 0 and are filled in below, once the request passes its
    // checks.
    MapRequest request{buffer, 0, 0, offset, size, std::nullopt, std::move(done)};
    const auto where = fmt::format("map of buffer \"{}\"", buffer->label());
    // Misuse is stored rather than returned. collect_locked completes errored requests at once,
    // through the callback, on the next poll, wait or submit.
    if (!has(buffer->usage(), BufferUsage::MapRead)) {
      request.error = fmt::format("{}: no MapRead usage", where);
    } else if (offset % 8 != 0 || size % 4 != 0) {
      request.error = fmt::format("{}: offset must be a multiple of 8 and size of 4", where);
    } else if (offset > buffer->size() || size > buffer->size() - offset) {
      request.error = fmt::format("{}: range {}+{} outside {} bytes", where, offset, size, buffer->size());
    }
    // Flushing puts any queue writes into a submission. This moves the buffer's `last_use` past
    // them before the target is read below.
    if (!request.error) {
      // Queue writes into the buffer must land before it is read.
      if (auto flushed = flush_pending_locked(); !flushed) request.error = flushed.error();
    }
    if (!request.error) {
      std::lock_guard map_lock(buffer->map_mu);
      // A buffer has at most one mapping, active or pending, at a time.
      if (buffer->map_state != BufferImpl::MapState::Unmapped) {
        request.error = fmt::format("{}: already mapped or pending", where);
      } else {
        buffer->map_state = BufferImpl::MapState::Pending;
        // The request completes only if `map_generation` still has this value when it is
        // collected. Any later change to the generation makes this request fail instead of
        // mapping.
        request.generation = ++buffer->map_generation;
      }
    }
    if (!request.error && !buffer->initialized) {
      // Mapped before the GPU ever wrote it: it reads as zero.
      std::memset(buffer->host, 0, buffer->size());
      buffer->initialized = true;
    }
    // The last submission that used the buffer. A target of 0, for a buffer never submitted, is
    // reached at the very next collect.
    request.target = buffer->last_use;
    map_requests_.push_back(std::move(request));
  }
}

void DeviceImpl::collect_locked(Completed& out) {
  const std::uint64_t done = completed_value();
  // In-flight records are ordered by value, so this pops from the front until it reaches one that
  // has not completed.
  while (!in_flight_.empty() && in_flight_.front().value <= done) {
    InFlight record = std::move(in_flight_.front());
    in_flight_.pop_front();
    // Reset for reuse. The record moves to `out`, so the objects it keeps are released outside the
    // mutex.
    vkResetCommandBuffer(record.commands, 0);
    free_commands_.push_back(record.commands);
    out.released.push_back(std::move(record));
  }
  for (auto it = map_requests_.begin(); it != map_requests_.end();) {
    // Requests with an error complete immediately. The rest wait until their target submission has
    // completed.
    if (!it->error && it->target > done) {
      ++it;
      continue;
    }
    common::Status status;
    if (it->error) {
      status = common::fail(*it->error);
    } else {
      auto& buf = *it->buffer;
      std::lock_guard map_lock(buf.map_mu);
      if (buf.map_state == BufferImpl::MapState::Pending && buf.map_generation == it->generation) {
        // Set to Unmapped before invalidating, so a failed invalidation leaves the buffer unmapped
        // and free to be mapped again.
        buf.map_state = BufferImpl::MapState::Unmapped;
        // GPU writes reach the CPU's view of non-coherent memory only through an invalidation.
        if (auto fresh = core->allocator.invalidate(buf.memory, it->offset, it->size); !fresh) {
          status = common::fail(fresh.error());
        } else {
          buf.map_state = BufferImpl::MapState::Mapped;
          buf.mapped_offset = it->offset;
          buf.mapped_size = it->size;
        }
      } else {
        // Reached when the state or generation changed after the request was made.
        status = common::fail(fmt::format("buffer \"{}\" was unmapped before its mapping completed", buf.label()));
      }
    }
    out.callbacks.emplace_back(std::move(it->done), std::move(status));
    // Erasing in place keeps the callbacks in the order the requests were made.
    it = map_requests_.erase(it);
  }
}

// Callbacks run and objects are released outside the mutex: either may call back into the device.
void DeviceImpl::finish(Completed& completed) {
  // Callbacks run before the finished records are released, each with the status collected for it.
  for (auto& [done, status] : completed.callbacks) {
    if (done) done(std::move(status));
  }
  completed.callbacks.clear();
  // Dropping the records releases the last references to objects used only by finished work. Their
  // destructors may re-enter the device, which is why this happens outside `mu_`.
  completed.released.clear();
}

void DeviceImpl::do_poll() {
  // Never blocks on the GPU. It only delivers what has already completed.
  Completed completed;
  {
    std::lock_guard lock(mu_);
    collect_locked(completed);
  }
  finish(completed);
}

void DeviceImpl::do_wait(std::optional<SubmissionIndex> index) {
  std::uint64_t target = 0;
  {
    std::lock_guard lock(mu_);
    // A lost device throws a Panic here instead of returning a status.
    if (lost_) throw common::Panic(*lost_);
    if (!index) {
      // Waiting for everything first submits the pending queue writes, so they are included in the
      // wait.
      if (auto flushed = flush_pending_locked(); !flushed) throw common::Panic(flushed.error());
    }
    // The index is clamped to the last submitted value, so the wait targets only a value that was
    // submitted. Example: index 10 with 7 submitted waits for 7.
    target = index ? std::min(index->value, last_submitted_) : last_submitted_;
  }
  // A target of 0 means nothing has been submitted, so there is nothing to wait for.
  if (target > 0) {
    if (auto waited = wait_for_value(target); !waited) {
      throw common::Panic(fmt::format("GPU device \"{}\": {}", label, waited.error()));
    }
  }
  // Polling after the wait delivers mapping callbacks and releases finished work.
  do_poll();
}

}  // namespace detail

// ---- Public queue -------------------------------------------------------------------------

common::Result<SubmissionIndex> Queue::submit(std::vector<CommandBuffer> buffers) {
  // Each public queue call forwards to the device that owns the queue.
  return device_.submit(std::move(buffers));
}

common::Result<SubmissionIndex> Queue::submit(CommandBuffer buffer) {
  std::vector<CommandBuffer> list;
  // A single buffer is wrapped in a one-element list, so it is validated and submitted like any
  // list.
  list.push_back(std::move(buffer));
  return device_.submit(std::move(list));
}

common::Status Queue::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) {
  return device_.write_buffer(buffer, offset, data);
}

common::Status Queue::write_texture(const TexelCopyTexture& destination, std::span<const std::byte> data,
                                    const TexelCopyBufferLayout& layout, Extent3d size) {
  return device_.write_texture(destination, data, layout, size);
}

}  // namespace platform::gpu
