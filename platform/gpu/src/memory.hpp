// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Device memory for textures and buffers, sub-allocated from large blocks, and descriptor sets
// from shared pools. Drivers limit the number of live vkAllocateMemory results (4096 on some)
// and make each call slow; an export creates a texture per decoded frame, so resources take
// ranges of a few blocks that are reused once freed instead.
//
// Threads: both allocators may be used from any thread (each has its own mutex).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vk.hpp"

namespace platform::gpu::detail {

// What shares a block. Linear (buffer) and optimal (image) resources never share one, so the
// device's bufferImageGranularity never applies between neighbours.
enum class ResourceKind : std::uint8_t { Buffer, Image };

inline VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) {
  return a <= 1 ? v : (v + a - 1) / a * a;
}

// One vkAllocateMemory result and its free ranges (offset → size, never touching each other).
struct MemoryBlock {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  std::byte* host = nullptr;
  std::uint32_t type = 0;
  ResourceKind kind = ResourceKind::Buffer;
  bool coherent = true;
  bool dedicated = false;  // made for one resource, released with it
  VkDeviceSize used = 0;
  std::map<VkDeviceSize, VkDeviceSize> free;

  // First fit: the offset of `bytes` aligned to `alignment`, taken out of the free list.
  std::optional<VkDeviceSize> take(VkDeviceSize bytes, VkDeviceSize alignment);
  void give_back(VkDeviceSize offset, VkDeviceSize bytes);
};

// A range of device memory owned by one resource.
struct Allocation {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  std::byte* host = nullptr;  // the mapped address of `offset` in host-visible memory
  bool coherent = true;       // host writes and reads need no flush or invalidate
  MemoryBlock* block = nullptr;

  explicit operator bool() const { return memory != VK_NULL_HANDLE; }
};

class MemoryAllocator {
 public:
  // Blocks of this size serve every request up to half of it; larger ones get memory of their
  // own (released with them).
  static constexpr VkDeviceSize kBlockSize = VkDeviceSize{64} << 20;

  MemoryAllocator() = default;
  ~MemoryAllocator();
  MemoryAllocator(const MemoryAllocator&) = delete;
  MemoryAllocator& operator=(const MemoryAllocator&) = delete;

  // `system_memory`: the device's memory is the process's own (a CPU device), so blocks may be
  // backed by huge pages.
  void init(VkDevice device, const VkPhysicalDeviceMemoryProperties& properties,
            VkDeviceSize non_coherent_atom, bool system_memory = false);
  // Releases every block; called before the device is destroyed.
  void release_all();

  // A range for `requirements` in a memory type with all of `required`, preferring one that has
  // all of `preferred` too. Host-visible memory comes mapped. A device short of memory may refuse
  // a new block while it still has room for less: each type in turn (preferred ones first) is
  // tried with a new block, then with memory of the request's own size, before the request fails.
  common::Result<Allocation> allocate(const VkMemoryRequirements& requirements,
                                      VkMemoryPropertyFlags required,
                                      VkMemoryPropertyFlags preferred, ResourceKind kind);
  void free(const Allocation& allocation);

  // Makes host writes to [offset, offset + size) of the allocation visible to the GPU, and GPU
  // writes visible to the host; nothing to do for coherent memory.
  common::Status flush(const Allocation& allocation, VkDeviceSize offset, VkDeviceSize size) const;
  common::Status invalidate(const Allocation& allocation, VkDeviceSize offset,
                            VkDeviceSize size) const;

  // Tests only: treat host-visible memory as not coherent, so the flush paths run on devices
  // whose memory is all coherent.
  void assume_non_coherent_for_testing() { force_non_coherent_ = true; }

  // Tests only: stand-ins for vkAllocateMemory and vkFreeMemory, so that a device that is short
  // of memory, or has more memory types than this one, can be played.
  struct MemoryCalls {
    std::function<VkResult(const VkMemoryAllocateInfo&, VkDeviceMemory*)> allocate;
    std::function<void(VkDeviceMemory)> free;
  };
  void set_memory_calls_for_testing(MemoryCalls calls) { calls_ = std::move(calls); }

 private:
  MemoryBlock* new_block(std::uint32_t type, VkDeviceSize size, ResourceKind kind, bool dedicated);
  void free_memory(VkDeviceMemory memory);
  // The memory types that can hold `requirements`, those with all of `preferred` first.
  std::vector<std::uint32_t> types_for(const VkMemoryRequirements& requirements,
                                       VkMemoryPropertyFlags required,
                                       VkMemoryPropertyFlags preferred) const;
  VkMappedMemoryRange range_of(const Allocation& a, VkDeviceSize offset, VkDeviceSize size) const;

  VkDevice device_ = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties properties_{};
  VkDeviceSize atom_ = 1;
  bool system_memory_ = false;
  bool force_non_coherent_ = false;
  MemoryCalls calls_;

  std::mutex mu_;
  std::vector<std::unique_ptr<MemoryBlock>> blocks_;  // mu_
};

// Descriptor sets from a few shared pools instead of one pool per bind group.
class DescriptorAllocator {
 public:
  // The pool's counts per descriptor type needed by one set.
  struct Needs {
    std::uint32_t uniform_buffers = 0, storage_buffers = 0, sampled_images = 0, samplers = 0;
  };

  void init(VkDevice device) { device_ = device; }
  void release_all();

  common::Result<std::pair<VkDescriptorPool, VkDescriptorSet>> allocate(
      VkDescriptorSetLayout layout, const Needs& needs);
  void free(VkDescriptorPool pool, VkDescriptorSet set);

 private:
  VkDevice device_ = VK_NULL_HANDLE;
  std::mutex mu_;
  std::vector<VkDescriptorPool> pools_;  // mu_, newest last
};

}  // namespace platform::gpu::detail
