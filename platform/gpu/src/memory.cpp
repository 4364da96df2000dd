// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "memory.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/gpu/device.hpp"

namespace platform::gpu {
namespace {

// Counts successful device memory allocations made by new_block across every allocator in the
// process. Freeing never decrements it, so it counts allocations made, not live ones. Relaxed
// ordering is enough because no other memory is ordered by this count.
std::atomic<std::uint64_t> g_memory_allocations{0};

}  // namespace

std::uint64_t memory_allocations() { return g_memory_allocations.load(std::memory_order_relaxed); }

namespace detail {

namespace {
// A CPU device's memory is ordinary process memory, touched first by the rasteriser or a copy.
// Huge pages make that first touch one fault per 2 MiB instead of one per 4 KiB, and spare the
// shaders' texture reads most TLB misses. Only whole pages inside the block are advised; a
// kernel without transparent huge pages refuses, which changes nothing.
void advise_huge_pages(std::byte* host, VkDeviceSize size) {
  // Advises only whole pages. With 4 KiB pages, host 0x10800 and size 0x3000 round to begin
  // 0x11000 and end 0x13000, so 0x2000 bytes are advised. A block that spans no whole page advises
  // nothing.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(host) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(host) + size) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
}  // namespace

// Walks the free map in offset order and splits the first range that can hold an aligned `bytes`.
// Example: with free {0:100}, take(40, 16) returns 0 and leaves {40:60}. Then take(30, 64) aligns
// 40 up to 64, returns 64 and leaves {40:24, 94:6}.
std::optional<VkDeviceSize> MemoryBlock::take(VkDeviceSize bytes, VkDeviceSize alignment) {
  for (auto it = free.begin(); it != free.end(); ++it) {
    const VkDeviceSize start = align_up(it->first, alignment);
    const VkDeviceSize end = it->first + it->second;
    // Aligning can push `start` to or past the range's end; checking `start >= end` first also
    // keeps `end - start` from wrapping around.
    if (start >= end || end - start < bytes) continue;
    const VkDeviceSize before = start - it->first;
    const VkDeviceSize after = end - (start + bytes);
    // Copied before erase, because erasing invalidates `it`.
    const VkDeviceSize range_start = it->first;
    free.erase(it);
    // Only non-empty leftovers go back, so the map never holds a zero-length range. Alignment
    // padding stays free as `before`.
    if (before > 0) free.emplace(range_start, before);
    if (after > 0) free.emplace(start + bytes, after);
    // `used` counts the requested bytes only, not the padding. `free()` relies on it reaching
    // exactly zero.
    used += bytes;
    return start;
  }
  return std::nullopt;
}

void MemoryBlock::give_back(VkDeviceSize offset, VkDeviceSize bytes) {
  used -= bytes;
  // The map is keyed by offset, so emplace inserts nothing when a range already starts here.
  auto [it, inserted] = free.emplace(offset, bytes);
  if (!inserted) return;  // a double free would be a bug of ours; keep the list consistent
  // Merges with the following range first, so that a merge into the previous range below takes in
  // the combined length. Example: free {0:40, 70:30} with give_back(40, 30) becomes {40:60}, then
  // {0:100}.
  if (auto next = std::next(it); next != free.end() && it->first + it->second == next->first) {
    it->second += next->second;
    free.erase(next);
  }
  if (it != free.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second == it->first) {
      prev->second += it->second;
      free.erase(it);
    }
  }
}

MemoryAllocator::~MemoryAllocator() = default;

// Must run before any allocation. The atom is raised to at least 1 because range_of divides by it.
void MemoryAllocator::init(VkDevice device, const VkPhysicalDeviceMemoryProperties& properties,
                           VkDeviceSize non_coherent_atom, bool system_memory) {
  device_ = device;
  system_memory_ = system_memory;
  properties_ = properties;
  atom_ = std::max<VkDeviceSize>(non_coherent_atom, 1);
}

// Each mapped block is unmapped before its memory is freed.
void MemoryAllocator::release_all() {
  std::lock_guard lock(mu_);
  for (auto& b : blocks_) {
    if (b->host != nullptr) vkUnmapMemory(device_, b->memory);
    free_memory(b->memory);
  }
  blocks_.clear();
}

void MemoryAllocator::free_memory(VkDeviceMemory memory) {
  if (calls_.free) {
    calls_.free(memory);
  } else {
    vkFreeMemory(device_, memory, nullptr);
  }
}

// Bit i of memoryTypeBits allows type i. Example: bits 0b1011 allow types 0, 1 and 3. If only type
// 3 has `preferred`, the result is {3, 0, 1}, with index order kept inside each group.
std::vector<std::uint32_t> MemoryAllocator::types_for(const VkMemoryRequirements& requirements,
                                                      VkMemoryPropertyFlags required,
                                                      VkMemoryPropertyFlags preferred) const {
  std::vector<std::uint32_t> first, then;
  for (std::uint32_t i = 0; i < properties_.memoryTypeCount; ++i) {
    if ((requirements.memoryTypeBits & (1u << i)) == 0) continue;
    const VkMemoryPropertyFlags flags = properties_.memoryTypes[i].propertyFlags;
    if ((flags & required) != required) continue;
    ((flags & preferred) == preferred ? first : then).push_back(i);
  }
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// Takes no lock itself; allocate calls it with mu_ held. The returned pointer stays valid while
// the block is in blocks_, because the vector holds unique_ptrs and growing it moves only the
// pointers.
MemoryBlock* MemoryAllocator::new_block(std::uint32_t type, VkDeviceSize size, ResourceKind kind,
                                        bool dedicated) {
  VkMemoryAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  info.allocationSize = size;
  info.memoryTypeIndex = type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  const VkResult made = calls_.allocate ? calls_.allocate(info, &memory)
                                        : vkAllocateMemory(device_, &info, nullptr, &memory);
  if (made != VK_SUCCESS) return nullptr;
  g_memory_allocations.fetch_add(1, std::memory_order_relaxed);
  auto block = std::make_unique<MemoryBlock>();
  block->memory = memory;
  block->size = size;
  block->type = type;
  block->kind = kind;
  block->dedicated = dedicated;
  const VkMemoryPropertyFlags flags = properties_.memoryTypes[type].propertyFlags;
  // The test hook can mark coherent memory as non-coherent here, which makes flush and invalidate
  // do real work.
  block->coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0 && !force_non_coherent_;
  if ((flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0) {
    void* p = nullptr;
    // The whole block is mapped once. Each allocation's host pointer is this base plus its offset.
    if (vkMapMemory(device_, memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) {
      free_memory(memory);
      return nullptr;
    }
    block->host = static_cast<std::byte*>(p);
    if (system_memory_) advise_huge_pages(block->host, size);
  }
  // A new block starts as one free range covering all of it.
  block->free.emplace(0, size);
  blocks_.push_back(std::move(block));
  return blocks_.back().get();
}

common::Result<Allocation> MemoryAllocator::allocate(const VkMemoryRequirements& requirements,
                                                     VkMemoryPropertyFlags required,
                                                     VkMemoryPropertyFlags preferred,
                                                     ResourceKind kind) {
  // Computed before locking, since it reads only properties_, which is set by init.
  const std::vector<std::uint32_t> types = types_for(requirements, required, preferred);
  if (types.empty()) return common::fail("no suitable GPU memory type");

  std::lock_guard lock(mu_);
  for (const std::uint32_t type : types) {
    const VkMemoryPropertyFlags flags = properties_.memoryTypes[type].propertyFlags;
    const bool host = (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
    const bool coherent =
        (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0 && !force_non_coherent_;
    // Flushes and invalidations work on whole atoms: a range of non-coherent memory starts and
    // ends on atom boundaries, so flushing it never touches a neighbour's bytes.
    VkDeviceSize alignment = std::max<VkDeviceSize>(requirements.alignment, 1);
    // Example: with a 64-byte atom, a 1000-byte request in host-visible non-coherent memory
    // becomes 1024 bytes at a 64-aligned offset.
    VkDeviceSize size = requirements.size;
    if (host && !coherent) {
      alignment = std::max(alignment, atom_);
      size = align_up(size, atom_);
    }

    MemoryBlock* block = nullptr;
    std::optional<VkDeviceSize> offset;
    // Only requests up to 32 MiB (half of kBlockSize) are sub-allocated.
    if (size <= kBlockSize / 2) {
      for (auto& b : blocks_) {
        // A block is shared only by the same memory type and resource kind; dedicated blocks are
        // never reused.
        if (b->dedicated || b->type != type || b->kind != kind) continue;
        if ((offset = b->take(size, alignment))) {
          block = b.get();
          break;
        }
      }
      if (!offset) {
        // A fresh shared block is one free range of kBlockSize, at least twice `size`.
        block = new_block(type, kBlockSize, kind, false);
        if (block != nullptr) offset = block->take(size, alignment);
      }
    }
    // Large resources get memory of their own; so does a small one when no new block fits.
    if (!offset) {
      block = new_block(type, size, kind, true);
      // A dedicated block is exactly `size` bytes and `take` returns offset 0, which satisfies any
      // alignment, so 1 is passed.
      if (block != nullptr) offset = block->take(size, 1);
    }
    // If the device refused every block for this type, the loop tries the next candidate type.
    if (block == nullptr || !offset) continue;

    Allocation out;
    out.memory = block->memory;
    out.offset = *offset;
    out.size = size;
    // Null for memory that is not host-visible.
    out.host = block->host != nullptr ? block->host + *offset : nullptr;
    out.coherent = block->coherent;
    out.block = block;
    return out;
  }
  // Reached only after every candidate type failed.
  return common::fail(fmt::format("vkAllocateMemory: {}", describe(VK_ERROR_OUT_OF_DEVICE_MEMORY)));
}

void MemoryAllocator::free(const Allocation& allocation) {
  // A default Allocation has no memory, so freeing it does nothing.
  if (!allocation) return;
  std::lock_guard lock(mu_);
  MemoryBlock* block = allocation.block;
  // `allocation.size` is the size after atom padding, which matches what take subtracted from
  // `used`.
  block->give_back(allocation.offset, allocation.size);
  if (block->used != 0) return;
  // An empty block is kept for the next resource of its kind, unless it is a dedicated one or
  // another empty block of the same kind is already kept.
  const bool spare =
      !block->dedicated && std::none_of(blocks_.begin(), blocks_.end(), [&](const auto& b) {
        return b.get() != block && !b->dedicated && b->used == 0 && b->type == block->type &&
               b->kind == block->kind;
      });
  if (spare) return;
  // Unmapped before the memory is freed.
  if (block->host != nullptr) vkUnmapMemory(device_, block->memory);
  free_memory(block->memory);
  // Erasing the unique_ptr destroys the MemoryBlock itself.
  std::erase_if(blocks_, [&](const auto& b) { return b.get() == block; });
}

VkMappedMemoryRange MemoryAllocator::range_of(const Allocation& a, VkDeviceSize offset,
                                              VkDeviceSize size) const {
  // Widened to whole atoms; the allocation itself is atom-aligned, so this stays inside it.
  const VkDeviceSize begin = (a.offset + offset) / atom_ * atom_;
  // Offsets are relative to the VkDeviceMemory, so the allocation's offset is added first.
  // Example: atom 64, a.offset 128, a.size 1024, offset 10, size 100 give begin 128 and end
  // min(256, 1152) = 256, a 128-byte range.
  const VkDeviceSize end = std::min(align_up(a.offset + offset + size, atom_), a.offset + a.size);
  VkMappedMemoryRange range{};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  range.memory = a.memory;
  range.offset = begin;
  range.size = end - begin;
  return range;
}

common::Status MemoryAllocator::flush(const Allocation& allocation, VkDeviceSize offset,
                                      VkDeviceSize size) const {
  // Coherent memory, memory that is not mapped, and empty ranges need no flush.
  if (allocation.coherent || allocation.host == nullptr || size == 0) return {};
  const VkMappedMemoryRange range = range_of(allocation, offset, size);
  VK(vkFlushMappedMemoryRanges(device_, 1, &range));
  return {};
}

common::Status MemoryAllocator::invalidate(const Allocation& allocation, VkDeviceSize offset,
                                           VkDeviceSize size) const {
  // Same skips as flush.
  if (allocation.coherent || allocation.host == nullptr || size == 0) return {};
  const VkMappedMemoryRange range = range_of(allocation, offset, size);
  VK(vkInvalidateMappedMemoryRanges(device_, 1, &range));
  return {};
}

// ---- Descriptor sets ------------------------------------------------------------------------

void DescriptorAllocator::release_all() {
  // Destroying a pool also frees every set allocated from it.
  std::lock_guard lock(mu_);
  for (VkDescriptorPool p : pools_) vkDestroyDescriptorPool(device_, p, nullptr);
  pools_.clear();
}

common::Result<std::pair<VkDescriptorPool, VkDescriptorSet>> DescriptorAllocator::allocate(
    VkDescriptorSetLayout layout, const Needs& needs) {
  std::lock_guard lock(mu_);
  VkDescriptorSetAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout;
  // The newest pool first: older ones are mostly full.
  for (auto it = pools_.rbegin(); it != pools_.rend(); ++it) {
    alloc.descriptorPool = *it;
    VkDescriptorSet set = VK_NULL_HANDLE;
    const VkResult r = vkAllocateDescriptorSets(device_, &alloc, &set);
    if (r == VK_SUCCESS) return std::pair{*it, set};
    // Only a full or fragmented pool moves on to an older pool; any other error ends the call.
    if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) {
      return common::fail(vk_failure(r, "vkAllocateDescriptorSets", __FILE__, __LINE__));
    }
  }
  // A new pool for 256 sets of typical groups, and at least room for this one.
  constexpr std::uint32_t kSets = 256;
  // Baseline counts are 512 uniform buffers, 256 storage buffers, 2048 sampled images and 512
  // samplers, each raised to this set's needs.
  const VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, std::max(kSets * 2, needs.uniform_buffers)},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, std::max(kSets, needs.storage_buffers)},
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, std::max(kSets * 8, needs.sampled_images)},
      {VK_DESCRIPTOR_TYPE_SAMPLER, std::max(kSets * 2, needs.samplers)},
  };
  VkDescriptorPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // Needed so `free` can return single sets with vkFreeDescriptorSets.
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = kSets;
  info.poolSizeCount = 4;
  info.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VK(vkCreateDescriptorPool(device_, &info, nullptr, &pool));
  // Pushed last, so the next allocate tries this pool first.
  pools_.push_back(pool);
  alloc.descriptorPool = pool;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VK(vkAllocateDescriptorSets(device_, &alloc, &set));
  return std::pair{pool, set};
}

void DescriptorAllocator::free(VkDescriptorPool pool, VkDescriptorSet set) {
  std::lock_guard lock(mu_);
  // `pool` must be the one allocate returned along with `set`.
  vkFreeDescriptorSets(device_, pool, 1, &set);
}

}  // namespace detail
}  // namespace platform::gpu
