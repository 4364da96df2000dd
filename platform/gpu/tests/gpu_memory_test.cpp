// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What lavapipe hides and real GPUs do not: memory taken from a few large blocks (no
// vkAllocateMemory per texture, queue write or frame in the steady state), flushes of host memory
// that is not coherent, and a command buffer the driver cannot begin or end leaving the device
// lost rather than half-tracked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "../src/objects.hpp"
#include "platform/gpu/testing.hpp"

namespace platform::gpu {
namespace {

std::span<const std::byte> bytes_of(const auto& v) { return std::as_bytes(std::span(v)); }

class GpuMemory : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    device_ = make_device();
    ASSERT_TRUE(device_);
    queue_ = device_->queue();
  }
  void TearDown() override {
    queue_.reset();
    device_.reset();
    GpuTest::TearDown();
  }

  detail::DeviceImpl& impl() { return static_cast<detail::DeviceImpl&>(*device_); }

  // One "frame" of an export's decode side: a new texture per picture, filled by a queue write,
  // drawn from by a bind group, read back through a mapped buffer; everything dropped again.
  void frame(std::uint32_t n, std::uint32_t w, std::uint32_t h) {
    auto tex = device_->create_texture(
        {"export-frame",
         {w, h},
         TextureDimension::D2,
         TextureFormat::Rgba8Unorm,
         TextureUsage::TextureBinding | TextureUsage::CopyDst | TextureUsage::CopySrc});
    ASSERT_TRUE(tex) << tex.error();
    std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4, static_cast<std::uint8_t>(n));
    ASSERT_TRUE(queue_->write_texture({*tex}, bytes_of(pixels), {0, w * 4, h}, {w, h}));
    auto params =
        device_->create_buffer({"params", 256, BufferUsage::Uniform | BufferUsage::CopyDst});
    ASSERT_TRUE(params);
    const std::uint32_t word[4] = {n, n, n, n};
    ASSERT_TRUE(queue_->write_buffer(**params, 0, bytes_of(word)));
    auto view = (*tex)->create_view();
    ASSERT_TRUE(view);
    auto group = device_->create_bind_group(
        {"frame-bind", layout_, {{0, *view}, {1, BufferBinding{*params}}}});
    ASSERT_TRUE(group) << group.error();
    const std::uint32_t padded = (w * 4 + 255) / 256 * 256;
    auto out = device_->create_buffer(
        {"readback", std::uint64_t{padded} * h, BufferUsage::MapRead | BufferUsage::CopyDst});
    ASSERT_TRUE(out);
    auto encoder = device_->create_command_encoder("frame");
    encoder.copy_texture_to_buffer({*tex}, {*out, {0, padded, h}}, {w, h});
    auto commands = encoder.finish();
    ASSERT_TRUE(commands);
    ASSERT_TRUE(queue_->submit(std::move(*commands)));
    std::promise<common::Status> done;
    (*out)->map_async(MapMode::Read, 0, (*out)->size(),
                      [&](common::Status s) { done.set_value(std::move(s)); });
    device_->wait();
    ASSERT_TRUE(done.get_future().get());
    auto range = (*out)->mapped_range(0, (*out)->size());
    ASSERT_TRUE(range);
    EXPECT_EQ(std::to_integer<std::uint32_t>((*range)[0]), n & 0xFF);
    EXPECT_EQ(std::to_integer<std::uint32_t>((*range)[std::size_t{padded} * (h - 1) + (w * 4 - 1)]),
              n & 0xFF);
    (*out)->unmap();
  }

  void make_layout() {
    auto layout = device_->create_bind_group_layout(
        {"frame-layout",
         {{0, ShaderStage::Fragment,
           TextureBindingLayout{TextureSampleType::Float, TextureViewDimension::D2}},
          {1, ShaderStage::Fragment, BufferBindingLayout{BufferBindingType::Uniform}}}});
    ASSERT_TRUE(layout) << layout.error();
    layout_ = *layout;
  }

  std::shared_ptr<Device> device_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<BindGroupLayout> layout_;
};

TEST_F(GpuMemory, SteadyStateFramesAllocateNoDeviceMemory) {
  make_layout();
  const std::uint64_t before = memory_allocations();
  for (std::uint32_t n = 0; n < 20; ++n) frame(n, 320, 180);
  const std::uint64_t warm = memory_allocations();
  // A few blocks at most while warming up: one per kind of memory use, not one per object.
  EXPECT_LE(warm - before, 4u);
  for (std::uint32_t n = 20; n < 300; ++n) frame(n, 320, 180);
  EXPECT_EQ(memory_allocations(), warm);
}

TEST_F(GpuMemory, LargeResourcesGetMemoryOfTheirOwnAndGiveItBack) {
  // 4096 x 4096 RGBA is 64 MiB: more than half a block.
  const std::uint64_t before = memory_allocations();
  {
    auto big = device_->create_texture({"big",
                                        {4096, 4096},
                                        TextureDimension::D2,
                                        TextureFormat::Rgba8Unorm,
                                        TextureUsage::TextureBinding | TextureUsage::CopyDst});
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(memory_allocations(), before + 1);
  }
  // Small ones share one block.
  std::vector<std::shared_ptr<Texture>> small;
  for (int i = 0; i < 50; ++i) {
    auto t = device_->create_texture({"small",
                                      {64, 64},
                                      TextureDimension::D2,
                                      TextureFormat::Rgba8Unorm,
                                      TextureUsage::TextureBinding | TextureUsage::CopyDst});
    ASSERT_TRUE(t);
    small.push_back(*t);
  }
  EXPECT_EQ(memory_allocations(), before + 2);
}

// Writes and read-backs through memory treated as not coherent: every flush and invalidation
// range is valid (the validation layer checks them) and the bytes arrive.
TEST_F(GpuMemory, NonCoherentHostMemoryIsFlushedAndInvalidated) {
  impl().core->allocator.assume_non_coherent_for_testing();
  make_layout();
  for (std::uint32_t n = 0; n < 5; ++n)
    frame(n + 7, 60 + n, 34);  // odd sizes: ranges off the atoms
  auto b = device_->create_buffer(
      {"odd", 100, BufferUsage::Uniform | BufferUsage::CopyDst | BufferUsage::CopySrc});
  ASSERT_TRUE(b);
  const std::uint32_t words[3] = {1, 2, 3};
  ASSERT_TRUE(queue_->write_buffer(**b, 12, bytes_of(words)));
  auto out = device_->create_buffer({"out", 100, BufferUsage::MapRead | BufferUsage::CopyDst});
  ASSERT_TRUE(out);
  auto encoder = device_->create_command_encoder("copy");
  encoder.copy_buffer_to_buffer(**b, 0, **out, 0, 100);
  auto commands = encoder.finish();
  ASSERT_TRUE(commands);
  ASSERT_TRUE(queue_->submit(std::move(*commands)));
  std::promise<common::Status> done;
  (*out)->map_async(MapMode::Read, 8, 16, [&](common::Status s) { done.set_value(std::move(s)); });
  device_->wait();
  ASSERT_TRUE(done.get_future().get());
  auto range = (*out)->mapped_range(8, 16);
  ASSERT_TRUE(range);
  std::uint32_t got[4];
  std::memcpy(got, range->data(), 16);
  EXPECT_EQ(got[0], 0u);
  EXPECT_EQ(got[1], 1u);
  EXPECT_EQ(got[3], 3u);
}

// The flags the kernel holds for the mapping that contains `address` ("VmFlags" of
// /proc/self/smaps), or nothing when no mapping does.
std::optional<std::string> vm_flags_at(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0, end = 0;
    // Only a mapping's first line starts "begin-end"; field names never parse as two numbers.
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &begin, &end) == 2) {
      inside = at >= begin && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8);
    }
  }
  return std::nullopt;
}

// A CPU device's memory blocks are plain process memory: they ask for huge pages, so the first
// touch of a frame-sized texture costs a few faults instead of thousands.
TEST_F(GpuMemory, BlocksOfACpuDeviceAskForHugePages) {
  if (device_->adapter_info().device_type != DeviceType::Cpu) GTEST_SKIP() << "not a CPU device";
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"))
    GTEST_SKIP() << "a kernel without transparent huge pages";
  auto tex = device_->create_texture({"frame",
                                      {1920, 1080},
                                      TextureDimension::D2,
                                      TextureFormat::Rgba8Unorm,
                                      TextureUsage::TextureBinding | TextureUsage::CopyDst});
  ASSERT_TRUE(tex) << tex.error();
  const auto& memory = static_cast<detail::TextureImpl&>(**tex).memory;
  ASSERT_NE(memory.host, nullptr);
  const auto flags = vm_flags_at(memory.host + memory.size / 2);
  ASSERT_TRUE(flags);
  EXPECT_NE(flags->find(" hg"), std::string::npos) << *flags;
}

// Writers far ahead of the GPU reuse staging pages once the GPU has copied out of them, instead
// of growing the staging memory: every write, on any thread, still lands with its own bytes.
TEST_F(GpuMemory, StagingStaysWithinItsBudgetAndKeepsEveryWrite) {
  constexpr std::uint64_t kBudget = std::uint64_t{32} << 20;  // two pages
  impl().set_staging_budget_for_testing(kBudget);
  constexpr std::uint32_t kSide = 1024;  // 4 MiB a picture: four to a page
  constexpr int kThreads = 3;
  constexpr int kPerThread = 8;  // 96 MiB of writes queued without a submission in between
  std::vector<std::shared_ptr<Texture>> textures(kThreads * kPerThread);
  for (auto& t : textures) {
    auto tex = device_->create_texture({"picture",
                                        {kSide, kSide},
                                        TextureDimension::D2,
                                        TextureFormat::Rgba8Unorm,
                                        TextureUsage::CopyDst | TextureUsage::CopySrc});
    ASSERT_TRUE(tex) << tex.error();
    t = *tex;
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      std::vector<std::uint8_t> pixels(std::size_t{kSide} * kSide * 4);
      for (int i = 0; i < kPerThread; ++i) {
        const int n = w * kPerThread + i;
        std::fill(pixels.begin(), pixels.end(), static_cast<std::uint8_t>(n + 1));
        pixels.back() = static_cast<std::uint8_t>(200 + n);
        if (!queue_->write_texture({textures[n]}, bytes_of(pixels), {0, kSide * 4, kSide},
                                   {kSide, kSide}))
          ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(failures.load(), 0);
  EXPECT_LE(impl().staging_bytes(), kBudget);

  const std::uint64_t row = kSide * 4;
  auto out = device_->create_buffer(
      {"readback", row * kSide * textures.size(), BufferUsage::MapRead | BufferUsage::CopyDst});
  ASSERT_TRUE(out);
  auto encoder = device_->create_command_encoder("read");
  for (std::size_t n = 0; n < textures.size(); ++n)
    encoder.copy_texture_to_buffer(
        {textures[n]}, {*out, {row * kSide * n, static_cast<std::uint32_t>(row), kSide}},
        {kSide, kSide});
  auto commands = encoder.finish();
  ASSERT_TRUE(commands);
  ASSERT_TRUE(queue_->submit(std::move(*commands)));
  std::promise<common::Status> done;
  (*out)->map_async(MapMode::Read, 0, (*out)->size(),
                    [&](common::Status s) { done.set_value(std::move(s)); });
  device_->wait();
  ASSERT_TRUE(done.get_future().get());
  auto range = (*out)->mapped_range(0, (*out)->size());
  ASSERT_TRUE(range);
  for (std::size_t n = 0; n < textures.size(); ++n) {
    SCOPED_TRACE(n);
    const std::size_t base = row * kSide * n;
    EXPECT_EQ(std::to_integer<int>((*range)[base]), static_cast<int>(n + 1));
    EXPECT_EQ(std::to_integer<int>((*range)[base + row * kSide / 2]), static_cast<int>(n + 1));
    EXPECT_EQ(std::to_integer<int>((*range)[base + row * kSide - 1]), static_cast<int>(200 + n));
  }
  (*out)->unmap();
}

TEST_F(GpuMemory, ACommandBufferThatCannotBeBegunOrEndedLosesTheDevice) {
  for (const bool at_end : {false, true}) {
    SCOPED_TRACE(at_end ? "end" : "begin");
    auto device = make_device();
    ASSERT_TRUE(device);
    auto queue = device->queue();
    auto b = device->create_buffer({"b", 256, BufferUsage::Uniform | BufferUsage::CopyDst});
    ASSERT_TRUE(b);
    const std::uint32_t word[1] = {42};
    ASSERT_TRUE(queue->write_buffer(**b, 0, bytes_of(word)));  // another thread's queued write
    auto& faults = detail::g_command_buffer_faults;
    (at_end ? faults.end : faults.begin).store(1);
    auto encoder = device->create_command_encoder("doomed");
    auto commands = encoder.finish();
    ASSERT_TRUE(commands);
    auto first = queue->submit(std::move(*commands));
    ASSERT_FALSE(first.has_value());
    const std::string call = at_end ? "vkEndCommandBuffer" : "vkBeginCommandBuffer";
    EXPECT_EQ(first.error(), call + ": VK_ERROR_OUT_OF_DEVICE_MEMORY (out of device memory)");
    // Lost for good: later work fails with the same words instead of running on stale state.
    auto again = device->create_command_encoder("after");
    auto later = queue->submit(std::move(*again.finish()));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), first.error());
  }
}

// A device lost by a refused submission takes the copies of earlier queue writes with it; their
// staging pages wait for a submission that will never be signalled. Writes past the staging
// budget then fail at once with the loss instead of waiting for them, and so does a wait.
TEST_F(GpuMemory, ALostDeviceFailsEveryLaterWriteAndWaitAtOnce) {
  for (const bool at_end : {false, true}) {
    SCOPED_TRACE(at_end ? "end" : "begin");
    auto device = make_device();
    ASSERT_TRUE(device);
    auto& lost = static_cast<detail::DeviceImpl&>(*device);
    lost.set_staging_budget_for_testing(std::uint64_t{32} << 20);  // two pages
    auto queue = device->queue();
    constexpr std::uint32_t kSide = 1024;  // 4 MiB a write: 16 of them are twice the budget
    auto tex = device->create_texture({"picture",
                                       {kSide, kSide},
                                       TextureDimension::D2,
                                       TextureFormat::Rgba8Unorm,
                                       TextureUsage::CopyDst | TextureUsage::CopySrc});
    ASSERT_TRUE(tex) << tex.error();
    const std::vector<std::uint8_t> pixels(std::size_t{kSide} * kSide * 4, 7);
    ASSERT_TRUE(queue->write_texture({*tex}, bytes_of(pixels), {0, kSide * 4, kSide}, {kSide, kSide}));
    auto& faults = detail::g_command_buffer_faults;
    (at_end ? faults.end : faults.begin).store(1);
    auto encoder = device->create_command_encoder("doomed");
    auto refused = queue->submit(std::move(*encoder.finish()));
    ASSERT_FALSE(refused.has_value());
    const std::string loss = refused.error();

    // On a thread of its own: a write that waits for the lost copies would never return. The
    // thread lets go of the device before it answers: it may still be ending when the process
    // does, and must not be the one that destroys the device then.
    auto done = std::make_shared<std::promise<std::vector<std::string>>>();
    auto answers = done->get_future();
    std::thread([done, writer = queue, picture = *tex, pixels]() mutable {
      std::vector<std::string> errors;
      {
        const auto q = std::move(writer);
        const auto t = std::move(picture);
        for (int i = 0; i < 16; ++i) {
          auto w = q->write_texture({t}, bytes_of(pixels), {0, kSide * 4, kSide}, {kSide, kSide});
          errors.push_back(w ? "written" : w.error());
        }
      }
      done->set_value(std::move(errors));
    }).detach();
    ASSERT_EQ(answers.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a write to the lost device is still waiting";
    for (const auto& e : answers.get()) EXPECT_EQ(e, loss);
    auto b = device->create_buffer({"b", 256, BufferUsage::Uniform | BufferUsage::CopyDst});
    ASSERT_TRUE(b);
    const std::uint32_t word[1] = {1};
    auto written = queue->write_buffer(**b, 0, bytes_of(word));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), loss);
    try {
      device->wait();
      ADD_FAILURE() << "a wait on a lost device returned";
    } catch (const common::Panic& e) {
      EXPECT_EQ(e.message, loss);
    }
  }
}

// The last holder of a device may let go of it while the process ends: a thread that outlives
// main (as a writer stuck on a lost device could), or an exit handler. The device still ends
// cleanly: what the layer keeps for the run outlives every device. An exit handler registered
// before the first device lets go of the last one after the run's own statics are gone; the
// devices run as the programs run them, without the validation layer (whose own state is gone
// by then too).
std::shared_ptr<Device>& held_at_exit() {
  static auto* held = new std::shared_ptr<Device>;
  return *held;
}

std::shared_ptr<Device> plain_device(const char* label) {
  auto instance = Instance::create(InstanceOptions{.validation = false});
  if (!instance) return nullptr;
  auto adapter = instance->request_adapter(PowerPreference::HighPerformance);
  if (!adapter) return nullptr;
  auto device = adapter->request_device({label});
  return device ? *device : nullptr;
}

TEST(GpuExit, ADeviceReleasedWhileTheProcessEndsEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child with nothing of this process made
  EXPECT_EXIT(
      {
        std::atexit([] { held_at_exit().reset(); });
        auto first = plain_device("first");
        held_at_exit() = plain_device("last");
        if (!first || !held_at_exit()) std::_Exit(2);
        first.reset();  // the run's pipeline cache data now holds what the first device left
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The block allocator on a device short of memory, played through stand-ins for the driver's
// allocation calls: memory types 0 and 1 hold the same resources, type 1 is the preferred one
// when the request prefers host-cached memory.
TEST(MemoryAllocator, FallsBackToMemoryOfTheRequestsSizeThenToTheNextType) {
  constexpr VkDeviceSize kMiB = VkDeviceSize{1} << 20;
  constexpr VkDeviceSize kBlock = detail::MemoryAllocator::kBlockSize;
  const struct {
    const char* name;
    VkDeviceSize request;
    VkMemoryPropertyFlags preferred;
    std::uint32_t type_bits;
    std::function<bool(std::uint32_t type, VkDeviceSize size)> refuses;
    std::vector<std::pair<std::uint32_t, VkDeviceSize>> tried;  // in order
    bool made;
  } cases[] = {
      {"a new block fits", kMiB, 0, 3, [](std::uint32_t, VkDeviceSize) { return false; },
       {{0, kBlock}}, true},
      {"no new block, the request's size fits", kMiB, 0, 3,
       [](std::uint32_t, VkDeviceSize size) { return size == kBlock; },
       {{0, kBlock}, {0, kMiB}}, true},
      {"the first type is full", kMiB, 0, 3, [](std::uint32_t type, VkDeviceSize) { return type == 0; },
       {{0, kBlock}, {0, kMiB}, {1, kBlock}}, true},
      {"the preferred type first, then the other", kMiB, VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 3,
       [](std::uint32_t type, VkDeviceSize) { return type == 1; },
       {{1, kBlock}, {1, kMiB}, {0, kBlock}}, true},
      {"a large request in the next type", 40 * kMiB, 0, 3,
       [](std::uint32_t type, VkDeviceSize) { return type == 0; },
       {{0, 40 * kMiB}, {1, 40 * kMiB}}, true},
      {"a type the resource cannot use is not tried", kMiB, 0, 1,
       [](std::uint32_t type, VkDeviceSize) { return type == 0; },
       {{0, kBlock}, {0, kMiB}}, false},
      {"nothing fits", kMiB, 0, 3, [](std::uint32_t, VkDeviceSize) { return true; },
       {{0, kBlock}, {0, kMiB}, {1, kBlock}, {1, kMiB}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VkPhysicalDeviceMemoryProperties properties{};
    properties.memoryTypeCount = 2;
    properties.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    properties.memoryTypes[1].propertyFlags =
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    properties.memoryHeapCount = 1;
    properties.memoryHeaps[0].size = VkDeviceSize{1} << 32;
    std::vector<std::pair<std::uint32_t, VkDeviceSize>> tried;
    std::uint64_t next_handle = 1;
    int live = 0;
    detail::MemoryAllocator allocator;
    allocator.init(VK_NULL_HANDLE, properties, 1);
    allocator.set_memory_calls_for_testing(
        {.allocate =
             [&](const VkMemoryAllocateInfo& info, VkDeviceMemory* memory) {
               tried.emplace_back(info.memoryTypeIndex, info.allocationSize);
               if (c.refuses(info.memoryTypeIndex, info.allocationSize))
                 return VK_ERROR_OUT_OF_DEVICE_MEMORY;
               *memory = reinterpret_cast<VkDeviceMemory>(next_handle++);
               ++live;
               return VK_SUCCESS;
             },
         .free = [&](VkDeviceMemory) { --live; }});
    const VkMemoryRequirements requirements{c.request, 256, c.type_bits};
    auto made = allocator.allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, c.preferred,
                                   detail::ResourceKind::Image);
    EXPECT_EQ(tried, c.tried);
    ASSERT_EQ(made.has_value(), c.made);
    if (made) {
      EXPECT_EQ(made->size, c.request);
      allocator.free(*made);
    } else {
      EXPECT_EQ(made.error(), "vkAllocateMemory: VK_ERROR_OUT_OF_DEVICE_MEMORY (out of device memory)");
    }
    allocator.release_all();
    EXPECT_EQ(live, 0);
  }
}

}  // namespace
}  // namespace platform::gpu
