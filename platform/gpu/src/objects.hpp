// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The layer's implementation classes: Vulkan handles behind the public objects, the recorded
// command list, and the device with its queue state.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "memory.hpp"
#include "platform/gpu/commands.hpp"
#include "platform/gpu/device.hpp"
#include "vk.hpp"

namespace platform::gpu::detail {

// The instance and its debug messenger; shared by adapters and devices.
struct InstanceCore {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  bool validation = false;
  bool pinned_driver = false;  // the loader saw the driver pinned from an earlier run alone
  PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
  PFN_vkCmdBeginDebugUtilsLabelEXT begin_label = nullptr;
  PFN_vkCmdEndDebugUtilsLabelEXT end_label = nullptr;
  PFN_vkDestroyDebugUtilsMessengerEXT destroy_messenger = nullptr;

  InstanceCore() = default;
  InstanceCore(const InstanceCore&) = delete;
  InstanceCore& operator=(const InstanceCore&) = delete;
  ~InstanceCore();
};

struct AdapterCore {
  std::shared_ptr<InstanceCore> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  AdapterInfo info;
  bool dynamic_rendering_in_core = false;  // Vulkan 1.3; else VK_KHR_dynamic_rendering
  bool portability_subset = false;
  std::optional<PowerPreference> requested;  // set on the adapter request_adapter chose
};

// The VkDevice and what releasing handles needs. Every object holds it, so the VkDevice is
// destroyed only after the last object.
// The pipeline cache data of the run's devices gone so far, by physical device.
struct PipelineCacheData {
  std::mutex mu;
  std::map<VkPhysicalDevice, std::vector<std::byte>> bytes;  // mu
};
PipelineCacheData& pipeline_cache_data();

struct DeviceCore {
  std::shared_ptr<InstanceCore> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory{};
  PFN_vkCmdBeginRenderingKHR begin_rendering = nullptr;
  PFN_vkCmdEndRenderingKHR end_rendering = nullptr;
  // Every texture's and buffer's memory, and every bind group's descriptor set.
  MemoryAllocator allocator;
  DescriptorAllocator descriptors;
  // Shared by every pipeline of the device; seeded from, and left to, the process's pipeline
  // cache data (pipeline_cache_data), so that a run's later devices build on its earlier ones.
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
  // What the pipeline cache was seeded with from the user's cache folder, and the device it must
  // fit: the data goes back to the folder when the device goes, if it grew.
  std::vector<std::byte> stored_pipeline_cache;
  VkPhysicalDeviceProperties properties{};

  DeviceCore() = default;
  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;
  ~DeviceCore();

  // Gives a handle its label in validation messages and GPU debuggers.
  void name(VkObjectType type, std::uint64_t handle, const std::string& label) const;
};

// Queue-side state of textures and buffers is guarded by the owning device's queue mutex: it
// describes the resource as of the end of the last recorded submission.

class TextureImpl final : public Texture {
 public:
  TextureImpl(std::shared_ptr<DeviceCore> device_core, TextureDescriptor desc)
      : Texture(std::move(desc)), core(std::move(device_core)) {}
  ~TextureImpl() override;

  const TextureDescriptor& descriptor() const { return desc_; }

  std::shared_ptr<DeviceCore> core;
  VkImage image = VK_NULL_HANDLE;
  Allocation memory;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;  // queue mutex
  bool initialized = false;                          // queue mutex
};

class TextureViewImpl final : public TextureView {
 public:
  TextureViewImpl(std::string label, TextureFormat format, std::shared_ptr<Texture> texture)
      : TextureView(std::move(label), format, std::move(texture)) {}
  ~TextureViewImpl() override;

  TextureImpl& tex() const { return static_cast<TextureImpl&>(*texture_); }

  VkImageView view = VK_NULL_HANDLE;
};

class BufferImpl final : public Buffer {
 public:
  enum class MapState { Unmapped, Pending, Mapped };

  BufferImpl(std::shared_ptr<DeviceCore> device_core, BufferDescriptor desc)
      : Buffer(std::move(desc)), core(std::move(device_core)) {}
  ~BufferImpl() override;

  std::shared_ptr<DeviceCore> core;
  std::weak_ptr<DeviceImpl> device;
  // Makes host writes to [offset, offset + size) visible to the GPU (non-coherent memory).
  common::Status flush_host_writes(std::uint64_t offset, std::uint64_t size) const {
    return core->allocator.flush(memory, offset, size);
  }

  VkBuffer buffer = VK_NULL_HANDLE;
  Allocation memory;
  std::byte* host = nullptr;  // persistent mapping of host-visible memory
  bool coherent = true;
  bool initialized = false;     // queue mutex
  std::uint64_t last_use = 0;   // queue mutex: last submission that used the buffer

  mutable std::mutex map_mu;
  MapState map_state = MapState::Unmapped;  // map_mu
  std::uint64_t map_generation = 0;          // map_mu
  std::uint64_t mapped_offset = 0;           // map_mu
  std::uint64_t mapped_size = 0;             // map_mu
};

class SamplerImpl final : public Sampler {
 public:
  SamplerImpl(std::shared_ptr<DeviceCore> device_core, std::string label)
      : Sampler(std::move(label)), core(std::move(device_core)) {}
  ~SamplerImpl() override;

  std::shared_ptr<DeviceCore> core;
  VkSampler sampler = VK_NULL_HANDLE;
};

class BindGroupLayoutImpl final : public BindGroupLayout {
 public:
  BindGroupLayoutImpl(std::shared_ptr<DeviceCore> device_core, BindGroupLayoutDescriptor desc)
      : BindGroupLayout(std::move(desc)), core(std::move(device_core)) {}
  ~BindGroupLayoutImpl() override;

  std::shared_ptr<DeviceCore> core;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
};

class BindGroupImpl final : public BindGroup {
 public:
  BindGroupImpl(std::shared_ptr<DeviceCore> device_core, BindGroupDescriptor desc)
      : BindGroup(std::move(desc)), core(std::move(device_core)) {}
  ~BindGroupImpl() override;

  const std::vector<BindGroupEntry>& entries() const { return desc_.entries; }

  std::shared_ptr<DeviceCore> core;
  VkDescriptorPool pool = VK_NULL_HANDLE;  // shared with other groups (DescriptorAllocator)
  VkDescriptorSet set = VK_NULL_HANDLE;
};

class PipelineLayoutImpl final : public PipelineLayout {
 public:
  PipelineLayoutImpl(std::shared_ptr<DeviceCore> device_core, PipelineLayoutDescriptor desc)
      : PipelineLayout(std::move(desc)), core(std::move(device_core)) {}
  ~PipelineLayoutImpl() override;

  std::shared_ptr<DeviceCore> core;
  VkPipelineLayout layout = VK_NULL_HANDLE;
};

class ShaderModuleImpl final : public ShaderModule {
 public:
  explicit ShaderModuleImpl(ShaderModuleDescriptor desc) : ShaderModule(std::move(desc)) {}
};

class RenderPipelineImpl final : public RenderPipeline {
 public:
  RenderPipelineImpl(std::shared_ptr<DeviceCore> device_core, std::string label, TextureFormat format,
                     std::shared_ptr<PipelineLayout> layout)
      : RenderPipeline(std::move(label), format, std::move(layout)), core(std::move(device_core)) {}
  ~RenderPipelineImpl() override;

  std::shared_ptr<DeviceCore> core;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

class ComputePipelineImpl final : public ComputePipeline {
 public:
  ComputePipelineImpl(std::shared_ptr<DeviceCore> device_core, std::string label,
                      std::shared_ptr<PipelineLayout> layout)
      : ComputePipeline(std::move(label), std::move(layout)), core(std::move(device_core)) {}
  ~ComputePipelineImpl() override;

  std::shared_ptr<DeviceCore> core;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

// ---- Recorded commands ----------------------------------------------------------------------
// Each command holds shared handles to what it uses, which keeps those objects alive from
// recording until the GPU has finished the submission.

namespace cmd {
struct BeginRenderPass {
  std::string label;
  std::shared_ptr<TextureViewImpl> view;
  LoadOp load;
  Color clear;
};
struct EndRenderPass {};
struct BeginComputePass {
  std::string label;
};
struct EndComputePass {};
struct SetRenderPipeline {
  std::shared_ptr<RenderPipelineImpl> pipeline;
};
struct SetComputePipeline {
  std::shared_ptr<ComputePipelineImpl> pipeline;
};
struct SetBindGroup {
  std::uint32_t index;
  std::shared_ptr<BindGroupImpl> group;
};
struct SetScissor {
  std::uint32_t x, y, width, height;
};
struct Draw {
  std::uint32_t vertex_count, instance_count, first_vertex, first_instance;
};
struct Dispatch {
  std::uint32_t x, y, z;
};
struct CopyTextureToBuffer {
  std::shared_ptr<TextureImpl> texture;
  Origin3d origin;
  std::shared_ptr<BufferImpl> buffer;
  TexelCopyBufferLayout layout;
  Extent3d size;
};
struct CopyBufferToTexture {
  std::shared_ptr<BufferImpl> buffer;
  TexelCopyBufferLayout layout;
  std::shared_ptr<TextureImpl> texture;
  Origin3d origin;
  Extent3d size;
};
struct CopyTextureToTexture {
  std::shared_ptr<TextureImpl> source;
  Origin3d source_origin;
  std::shared_ptr<TextureImpl> destination;
  Origin3d destination_origin;
  Extent3d size;
};
struct CopyBufferToBuffer {
  std::shared_ptr<BufferImpl> source;
  std::uint64_t source_offset;
  std::shared_ptr<BufferImpl> destination;
  std::uint64_t destination_offset;
  std::uint64_t size;
};
}  // namespace cmd

using Command =
    std::variant<cmd::BeginRenderPass, cmd::EndRenderPass, cmd::BeginComputePass,
                 cmd::EndComputePass, cmd::SetRenderPipeline, cmd::SetComputePipeline,
                 cmd::SetBindGroup, cmd::SetScissor, cmd::Draw, cmd::Dispatch,
                 cmd::CopyTextureToBuffer, cmd::CopyBufferToTexture, cmd::CopyTextureToTexture,
                 cmd::CopyBufferToBuffer>;

struct Recording {
  enum class State { Open, InRenderPass, InComputePass };

  std::shared_ptr<DeviceCore> core;
  Limits limits;
  std::string label;
  std::vector<Command> commands;
  std::optional<std::string> error;
  State state = State::Open;

  // Pass state, for checking draws and dispatches as they are recorded.
  std::shared_ptr<RenderPipelineImpl> render_pipeline;
  std::shared_ptr<ComputePipelineImpl> compute_pipeline;
  std::array<std::shared_ptr<BindGroupImpl>, 4> groups;
  std::shared_ptr<TextureViewImpl> attachment;

  // Keeps the first misuse; every later call is then ignored.
  void fail(std::string message) {
    if (!error) error = std::move(message);
  }
  bool ok() const { return !error.has_value(); }
};

// ---- Device ---------------------------------------------------------------------------------

// vkBeginCommandBuffer and vkEndCommandBuffer as the queue calls them. Tests make the next
// `begin` or `end` calls fail (out of device memory), as a driver short of memory does.
struct CommandBufferFaults {
  std::atomic<int> begin{0};
  std::atomic<int> end{0};
};
extern CommandBufferFaults g_command_buffer_faults;
VkResult begin_command_buffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo* info);
VkResult end_command_buffer(VkCommandBuffer cb);

class DeviceImpl final : public Device {
 public:
  DeviceImpl(std::shared_ptr<DeviceCore> device_core, AdapterInfo adapter, std::string device_label)
      : core(std::move(device_core)), info(std::move(adapter)), label(std::move(device_label)), queue_facade(*this) {}
  ~DeviceImpl() override;

  // Finishes construction: queue, timeline semaphore, command pool.
  common::Status init(std::uint32_t queue_family);

  common::Result<std::shared_ptr<BufferImpl>> make_buffer(const BufferDescriptor& desc,
                                                          VkBufferUsageFlags extra_usage,
                                                          bool host_visible);

  common::Result<SubmissionIndex> submit(std::vector<CommandBuffer> buffers);
  common::Status write_buffer(const Buffer& buffer, std::uint64_t offset,
                              std::span<const std::byte> data);
  common::Status write_texture(const TexelCopyTexture& destination, std::span<const std::byte> data,
                               const TexelCopyBufferLayout& layout, Extent3d size);
  void request_map(std::shared_ptr<BufferImpl> buffer, std::uint64_t offset, std::uint64_t size,
                   std::function<void(common::Status)> done);
  void do_poll();
  void do_wait(std::optional<SubmissionIndex> index);

  // Bytes of host memory held for staging queue writes.
  std::uint64_t staging_bytes();
  // Tests only: the staging memory that regular writes may use before they wait for the GPU.
  void set_staging_budget_for_testing(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    staging_budget_ = bytes;
  }

  std::shared_ptr<DeviceCore> core;
  AdapterInfo info;
  std::string label;
  Limits limits;
  VkQueue queue = VK_NULL_HANDLE;
  VkSemaphore timeline = VK_NULL_HANDLE;
  Queue queue_facade;

 private:
  struct InFlight {
    std::uint64_t value;
    VkCommandBuffer commands;
    std::vector<Command> keep;  // what the GPU work uses, released once it has completed
  };
  struct MapRequest {
    std::shared_ptr<BufferImpl> buffer;
    std::uint64_t generation;
    std::uint64_t target;  // submission that must complete first
    std::uint64_t offset, size;
    std::optional<std::string> error;
    std::function<void(common::Status)> done;
  };
  // Work to finish outside the mutex: callbacks to run and submissions to release.
  struct Completed {
    std::vector<std::pair<std::function<void(common::Status)>, common::Status>> callbacks;
    std::vector<InFlight> released;
  };

  // A page of host memory that queue writes are staged in. Slices are handed out front to back;
  // the page is reused once no write is still being copied into it and the last submission
  // that reads it has completed.
  struct StagingPage {
    std::shared_ptr<BufferImpl> buffer;
    std::uint64_t used = 0;
    std::uint64_t last_use = 0;  // submission value that consumes its last slice
    int copying = 0;             // slices handed out and not yet queued
  };
  struct StagingSlice {
    StagingPage* page = nullptr;
    std::uint64_t offset = 0;
    std::byte* host = nullptr;
  };
  // A slice of `size` bytes for a queue write; host memory, mapped.
  common::Result<StagingSlice> take_staging(std::uint64_t size);
  // Queues the copy that reads a slice (after its bytes were written and flushed).
  void queue_staged(const StagingSlice& slice, Command copy);
  // Blocks until the submission numbered `target` has completed; called without the mutex.
  common::Status wait_for_value(std::uint64_t target);

  // Marks the device lost with the failure text of `call`; returns that text.
  std::string lose_locked(VkResult result, const char* call, int line);
  common::Result<SubmissionIndex> submit_locked(std::vector<Command>& commands,
                                                const std::vector<CommandBuffer>& buffers);
  common::Status flush_pending_locked();
  void collect_locked(Completed& out);
  void finish(Completed& completed);
  std::uint64_t completed_value() const;

  std::mutex mu_;
  // Signalled whenever a staging slice is queued, so a writer over the budget that finds every
  // page still being filled can wait for one instead of growing.
  std::condition_variable staging_filled_;
  VkCommandPool pool_ = VK_NULL_HANDLE;             // mu_
  std::vector<VkCommandBuffer> free_commands_;      // mu_
  std::uint64_t last_submitted_ = 0;                // mu_
  std::vector<Command> pending_;                    // mu_: queue writes not yet submitted
  std::deque<InFlight> in_flight_;                  // mu_
  std::vector<MapRequest> map_requests_;            // mu_
  std::optional<std::string> lost_;                 // mu_: set when a submission failed
  std::vector<std::unique_ptr<StagingPage>> staging_;  // mu_
  StagingPage* staging_current_ = nullptr;             // mu_
  // Regular pages beyond this wait for the GPU instead: four pages keep several frames of
  // pictures queued ahead of the GPU, which is all the overlap there is to gain.
  std::uint64_t staging_budget_ = std::uint64_t{64} << 20;  // mu_
};

}  // namespace platform::gpu::detail
