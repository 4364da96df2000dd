// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What lavapipe hides and real GPUs do not: memory taken from a few large blocks (no
// vkAllocateMemory per texture, queue write or frame in the steady state), flushes of host memory
// that is not coherent, and a command buffer the driver cannot begin or end leaving the device
// lost rather than half-tracked.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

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

}  // namespace
}  // namespace platform::gpu
