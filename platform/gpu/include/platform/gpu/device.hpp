// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Instance, adapters, the device with its one queue, and the objects the device creates.
//
//   PLOVIK_ASSIGN_OR_RETURN(auto instance, gpu::Instance::create());
//   PLOVIK_ASSIGN_OR_RETURN(auto adapter,
//   instance.request_adapter(gpu::PowerPreference::HighPerformance)); PLOVIK_ASSIGN_OR_RETURN(auto
//   device, adapter.request_device({.label = "export-device"})); auto queue = device->queue();
//   PLOVIK_ASSIGN_OR_RETURN(auto tex, device->create_texture({.label = "export-target", ...}));
//
// Ownership: every object is held through std::shared_ptr. Dropping the last handle of an object
// that queued GPU work still uses is safe: submitted work keeps what it uses alive until the GPU
// has finished with it, and the Vulkan handle is released then (there is no explicit destroy).
// The device may be dropped before its objects; they keep the Vulkan device alive.
//
// Ordering: work runs in submission order across all threads. A texture written by one thread's
// submission (a decode thread's converted frame) and sampled by a later submission of another
// (the compositor) needs nothing more: layouts and barriers follow the submissions. Within a
// render pass a texture is either the attachment or sampled, never both (ping-pong instead).
//
// Threads: a Device, its Queue and all objects may be used from any thread at once (the decode
// threads, the job's thread and the sound thread share one device). The queue is behind a mutex.
// A CommandEncoder and its passes belong to one thread at a time.
//
// Errors: creation and queue writes return error values with readable texts (a zero or oversize
// texture, a buffer beyond the limits, a binding that does not match its layout, GLSL that does
// not compile). A lost device or a failed wait is a broken GPU and throws common::Panic. A
// submission the driver refuses (including a command buffer it cannot begin or end) leaves the
// device lost: that submission and every later one, every later queue write and mapping, fail at
// once with the driver's error text, and every later wait throws it.
//
// Memory: host-visible memory that is not coherent is flushed after the layer writes to it
// (queue writes, zero-fills) and invalidated before a mapping completes. Queue writes are staged
// through reusable pages of host memory, and bind groups take their sets from shared pools.
//
// Validation: with PLOVIK_VULKAN_VALIDATION=1 in the environment, instances load the Khronos
// validation layer; each of its warnings and errors is logged under "platform::gpu" and counted
// by validation_messages().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/gpu/types.hpp"

namespace platform::gpu {

namespace detail {
struct InstanceCore;
struct AdapterCore;
class DeviceImpl;
}  // namespace detail

class Adapter;
class Device;
class Queue;
class CommandEncoder;

// Number of validation-layer warnings and errors seen so far by this process.
std::uint64_t validation_messages();

// Number of vkAllocateMemory calls this process has made so far, on every device. Resources are
// sub-allocated from 64 MiB blocks (larger ones get their own memory) and freed ranges are
// reused, so an export in its steady state makes none.
std::uint64_t memory_allocations();

struct InstanceOptions {
  bool validation = false;
  // validation = (PLOVIK_VULKAN_VALIDATION is exactly "1").
  static InstanceOptions from_env();
};

class Instance {
 public:
  // Fails when no Vulkan driver can be loaded (for example VK_ICD_FILENAMES naming a missing
  // file), or when validation is asked for and the layer is not installed.
  static common::Result<Instance> create(const InstanceOptions& options = InstanceOptions::from_env());

  // Every device that offers Vulkan 1.2 with dynamic rendering and timeline semaphores.
  std::vector<Adapter> enumerate_adapters() const;

  // HighPerformance orders discrete GPUs first, then integrated, then virtual and other devices,
  // and CPU devices last; LowPower puts integrated first. Fails when no usable device exists.
  common::Result<Adapter> request_adapter(PowerPreference preference) const;

  bool validation_enabled() const;

 private:
  explicit Instance(std::shared_ptr<detail::InstanceCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::InstanceCore> core_;
};

// Points this process's Vulkan loader at the one driver whose adapter the previous run used, when
// the drivers installed are as they were then and the user chose none (VK_DRIVER_FILES and its
// kin unset); a later bring-up that finds no adapter with it scans every driver and forgets it.
// From then on the driver of each chosen adapter is remembered in the user's cache folder. Sets
// VK_DRIVER_FILES for this process alone (children started through common::Command get the
// user's environment): call it at start-up, before the threads that read the environment start.
void pin_vulkan_driver();

// What the machine offers for GPU work, as one number: the Vulkan drivers installed (every
// manifest in the loader's folders, with its size and modification time) and the GPU device
// nodes. It changes when a driver is added, removed or changed, or a GPU comes or goes. The
// driver pin holds under it; so may any other answer kept between runs that depends on the
// GPUs (the encoder probes').
std::uint64_t drivers_and_gpus_fingerprint();

struct DeviceDescriptor {
  std::string label;
};

class Adapter {
 public:
  const AdapterInfo& info() const;

  // Creates the device and its queue with the WebGPU default limits (types.hpp). Fails when the
  // device cannot offer those limits or Vulkan refuses the device.
  common::Result<std::shared_ptr<Device>> request_device(const DeviceDescriptor& descriptor) const;

 private:
  friend class Instance;
  explicit Adapter(std::shared_ptr<const detail::AdapterCore> core) : core_(std::move(core)) {}
  std::shared_ptr<const detail::AdapterCore> core_;
};

// ---- Objects --------------------------------------------------------------------------------
// Made only by a Device; the constructors are for the layer's own implementation classes.

class Texture : public std::enable_shared_from_this<Texture> {
 public:
  virtual ~Texture() = default;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  const std::string& label() const { return desc_.label; }
  Extent3d size() const { return desc_.size; }
  std::uint32_t width() const { return desc_.size.width; }
  std::uint32_t height() const { return desc_.size.height; }
  TextureFormat format() const { return desc_.format; }
  TextureDimension dimension() const { return desc_.dimension; }
  TextureUsage usage() const { return desc_.usage; }
  // The other formats its views may have.
  const std::vector<TextureFormat>& view_formats() const { return desc_.view_formats; }

  // A view in the texture's format or one of its view formats.
  common::Result<std::shared_ptr<TextureView>> create_view(const TextureViewDescriptor& descriptor = {});

 protected:
  explicit Texture(TextureDescriptor desc) : desc_(std::move(desc)) {}
  TextureDescriptor desc_;
};

class TextureView : public std::enable_shared_from_this<TextureView> {
 public:
  virtual ~TextureView() = default;
  TextureView(const TextureView&) = delete;
  TextureView& operator=(const TextureView&) = delete;

  const std::string& label() const { return label_; }
  TextureFormat format() const { return format_; }
  const std::shared_ptr<Texture>& texture() const { return texture_; }

 protected:
  TextureView(std::string label, TextureFormat format, std::shared_ptr<Texture> texture)
      : label_(std::move(label)), format_(format), texture_(std::move(texture)) {}
  std::string label_;
  TextureFormat format_;
  std::shared_ptr<Texture> texture_;
};

class Buffer : public std::enable_shared_from_this<Buffer> {
 public:
  virtual ~Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const std::string& label() const { return desc_.label; }
  std::uint64_t size() const { return desc_.size; }
  BufferUsage usage() const { return desc_.usage; }

  // Asks for a read mapping of [offset, offset + size) of a MapRead buffer. `done` runs once,
  // from Device::poll, Device::wait or a Queue::submit on any thread, after all work submitted
  // so far that uses the buffer has completed: with success, or with an error (bad range, buffer
  // already mapped or pending, unmapped before completion). If the device goes away first, `done`
  // is destroyed without being called.
  void map_async(MapMode mode, std::uint64_t offset, std::uint64_t size,
                 std::function<void(common::Status)> done);

  // The bytes of a mapped range; valid until unmap().
  common::Result<std::span<const std::byte>> mapped_range(std::uint64_t offset,
                                                          std::uint64_t size) const;

  // Ends a mapping (or cancels a pending one). The buffer can then be used by the GPU again.
  void unmap();

 protected:
  explicit Buffer(BufferDescriptor desc) : desc_(std::move(desc)) {}
  BufferDescriptor desc_;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  const std::string& label() const { return label_; }

 protected:
  explicit Sampler(std::string label) : label_(std::move(label)) {}
  std::string label_;
};

class BindGroupLayout {
 public:
  virtual ~BindGroupLayout() = default;
  const std::string& label() const { return desc_.label; }
  const std::vector<BindGroupLayoutEntry>& entries() const { return desc_.entries; }

 protected:
  explicit BindGroupLayout(BindGroupLayoutDescriptor desc) : desc_(std::move(desc)) {}
  BindGroupLayoutDescriptor desc_;
};

class BindGroup : public std::enable_shared_from_this<BindGroup> {
 public:
  virtual ~BindGroup() = default;
  const std::string& label() const { return desc_.label; }
  const std::shared_ptr<BindGroupLayout>& layout() const { return desc_.layout; }

 protected:
  explicit BindGroup(BindGroupDescriptor desc) : desc_(std::move(desc)) {}
  BindGroupDescriptor desc_;  // keeps every bound resource alive
};

class PipelineLayout {
 public:
  virtual ~PipelineLayout() = default;
  const std::string& label() const { return desc_.label; }
  const std::vector<std::shared_ptr<BindGroupLayout>>& bind_group_layouts() const {
    return desc_.bind_group_layouts;
  }

 protected:
  explicit PipelineLayout(PipelineLayoutDescriptor desc) : desc_(std::move(desc)) {}
  PipelineLayoutDescriptor desc_;
};

class ShaderModule {
 public:
  virtual ~ShaderModule() = default;
  const std::string& label() const { return desc_.label; }
  const std::string& glsl() const { return desc_.glsl; }

 protected:
  explicit ShaderModule(ShaderModuleDescriptor desc) : desc_(std::move(desc)) {}
  ShaderModuleDescriptor desc_;
};

class RenderPipeline : public std::enable_shared_from_this<RenderPipeline> {
 public:
  virtual ~RenderPipeline() = default;
  const std::string& label() const { return label_; }
  TextureFormat color_format() const { return color_format_; }
  const std::shared_ptr<PipelineLayout>& layout() const { return layout_; }

 protected:
  RenderPipeline(std::string label, TextureFormat color_format, std::shared_ptr<PipelineLayout> layout)
      : label_(std::move(label)), color_format_(color_format), layout_(std::move(layout)) {}
  std::string label_;
  TextureFormat color_format_;
  std::shared_ptr<PipelineLayout> layout_;
};

class ComputePipeline : public std::enable_shared_from_this<ComputePipeline> {
 public:
  virtual ~ComputePipeline() = default;
  const std::string& label() const { return label_; }
  const std::shared_ptr<PipelineLayout>& layout() const { return layout_; }

 protected:
  ComputePipeline(std::string label, std::shared_ptr<PipelineLayout> layout)
      : label_(std::move(label)), layout_(std::move(layout)) {}
  std::string label_;
  std::shared_ptr<PipelineLayout> layout_;
};

class CommandBuffer;

// Compiles GLSL for one stage and entry point as a pipeline built from it would, into the
// process's cache of compiled shaders: a pipeline made later from the same text finds it done.
// For compiling shaders ahead, on another thread, while a program starts. Errors: the compiler's.
common::Status compile_ahead(std::string_view glsl, ShaderStage stage, std::string_view entry);

// ---- Device and queue -----------------------------------------------------------------------

class Device : public std::enable_shared_from_this<Device> {
 public:
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& label() const;
  const AdapterInfo& adapter_info() const;
  const Limits& limits() const;
  bool validation_enabled() const;

  // The device's one queue; the handle keeps the device alive.
  std::shared_ptr<Queue> queue();

  // New textures read as zero. Errors: a zero side, a 2D side above 8192 or a 3D side above
  // 2048, no usage, a view format that is not the sRGB twin, a format the device cannot use so.
  common::Result<std::shared_ptr<Texture>> create_texture(const TextureDescriptor& descriptor);
  // New buffers read as zero. Errors: size 0 or above 268,435,456 bytes, no usage, MapRead with
  // anything but CopyDst.
  common::Result<std::shared_ptr<Buffer>> create_buffer(const BufferDescriptor& descriptor);
  common::Result<std::shared_ptr<Sampler>> create_sampler(const SamplerDescriptor& descriptor);
  common::Result<std::shared_ptr<BindGroupLayout>> create_bind_group_layout(
      const BindGroupLayoutDescriptor& descriptor);
  // Checks every entry against the layout: kinds, usages, sample types, view dimensions, and
  // for buffers the range, the offset alignment (256) and the binding size limits.
  common::Result<std::shared_ptr<BindGroup>> create_bind_group(const BindGroupDescriptor& descriptor);
  common::Result<std::shared_ptr<PipelineLayout>> create_pipeline_layout(
      const PipelineLayoutDescriptor& descriptor);
  // Keeps the text; it is compiled per entry point when a pipeline is made.
  common::Result<std::shared_ptr<ShaderModule>> create_shader_module(
      const ShaderModuleDescriptor& descriptor);
  // Compiles the stages (errors carry the compiler's log). On a CPU device the shader code is
  // generated at the first draw, not here.
  common::Result<std::shared_ptr<RenderPipeline>> create_render_pipeline(
      const RenderPipelineDescriptor& descriptor);
  // Also refuses a workgroup of more than 256 invocations.
  common::Result<std::shared_ptr<ComputePipeline>> create_compute_pipeline(
      const ComputePipelineDescriptor& descriptor);

  CommandEncoder create_command_encoder(std::string label);

  // Runs the callbacks of completed work (buffer mappings) without blocking.
  void poll();
  // Blocks until the submission `index` (by default everything submitted, including pending
  // queue writes) has completed on the GPU, then polls.
  void wait(std::optional<SubmissionIndex> index = std::nullopt);

 protected:
  Device() = default;
};

class Queue {
 public:
  // Submits the command buffers in order, after any queue writes made before this call. Work
  // runs in submission order. Fails when a buffer used by the commands is mapped or has a mapping
  // pending, or when the GPU refuses the submission.
  common::Result<SubmissionIndex> submit(std::vector<CommandBuffer> buffers);
  common::Result<SubmissionIndex> submit(CommandBuffer buffer);

  // Copies `data` into the buffer before the next submission's commands run. Offset and size
  // must be multiples of 4; the buffer needs CopyDst.
  common::Status write_buffer(const Buffer& buffer, std::uint64_t offset,
                              std::span<const std::byte> data);
  // Copies texels into a texture (CopyDst) before the next submission's commands run. Rows of
  // `data` start every `layout.bytes_per_row` bytes (any value of at least one row's bytes).
  common::Status write_texture(const TexelCopyTexture& destination, std::span<const std::byte> data,
                               const TexelCopyBufferLayout& layout, Extent3d size);

 private:
  friend class detail::DeviceImpl;
  explicit Queue(detail::DeviceImpl& device) : device_(device) {}
  detail::DeviceImpl& device_;
};

}  // namespace platform::gpu
