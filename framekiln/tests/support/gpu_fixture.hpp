// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shared by the worker's GPU tests: environment and log helpers, and a fixture that brings up
// the worker's GPU and paints known pictures into export targets.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "dwelmor_engine/media.hpp"
#include "framekiln/frames/gpu.hpp"
#include "platform/gpu/pattern.hpp"
#include "platform/gpu/testing.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace framekiln::testing {

// Brings up the worker's GPU (software adapter allowed) for each test.
class WorkerGpuTest : public platform::gpu::testing::GpuTest {
 protected:
  using Painter = platform::gpu::testing::PatternPainter;

  void SetUp() override {
    GpuTest::SetUp();
    ScopedEnv allow("PLOVIK_ALLOW_SOFTWARE_GPU", "1");
    auto ready = gpu::Gpu::new_with_compositor();
    ASSERT_TRUE(ready) << ready.error();
    gpu_ = std::move(ready->gpu);
    auto painter = Painter::create(*gpu_.device);
    ASSERT_TRUE(painter) << painter.error();
    painter_.emplace(std::move(*painter));
  }

  // Releases the device before the validation check, so messages about tearing it down count.
  void TearDown() override {
    painter_.reset();
    gpu_ = gpu::Gpu{};
    GpuTest::TearDown();
  }

  gpu::RenderTarget target(std::uint32_t w, std::uint32_t h) {
    auto t = gpu_.make_target(w, h);
    EXPECT_TRUE(t) << t.error();
    return t ? std::move(*t) : gpu::RenderTarget{};
  }

  // Draws a picture into the target, the way the compositor leaves a frame in it.
  void paint(gpu::RenderTarget& t, Painter::Mode mode, std::uint32_t value) {
    auto view = t.texture->create_view({"test-paint", platform::gpu::TextureFormat::Rgba8Unorm});
    ASSERT_TRUE(view) << view.error();
    auto painted = painter_->paint(*gpu_.queue, *view, mode, value);
    ASSERT_TRUE(painted) << painted.error();
  }

  // The RGBA bytes paint() leaves in a w x h target.
  static std::vector<std::uint8_t> expected_rgba(Painter::Mode mode, std::uint32_t value,
                                                 std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto t = Painter::texel(mode, value, x, y);
        out.insert(out.end(), t.begin(), t.end());
      }
    }
    return out;
  }

  // A GPU frame's texture, read back as packed RGBA (waits for the GPU). Frames of the scaler's
  // path cannot be read back: their textures have no CopySrc usage.
  std::vector<std::uint8_t> read_frame(const dwelmor_engine::media::DecodedFrame& frame) {
    const auto& texture = std::get<dwelmor_engine::media::SharedTexture>(frame.pixels)->texture;
    const std::uint32_t w = texture->width();
    const std::uint32_t h = texture->height();
    const std::uint32_t row = w * 4;
    const std::uint32_t padded = (row + 255) / 256 * 256;
    auto buffer = gpu_.device->create_buffer(
        {"test-readback", std::uint64_t{padded} * h,
         platform::gpu::BufferUsage::MapRead | platform::gpu::BufferUsage::CopyDst});
    EXPECT_TRUE(buffer) << buffer.error();
    auto encoder = gpu_.device->create_command_encoder("test-readback");
    encoder.copy_texture_to_buffer(
        {texture}, {*buffer, {.bytes_per_row = padded, .rows_per_image = h}}, {w, h, 1});
    auto commands = encoder.finish();
    EXPECT_TRUE(commands) << commands.error();
    EXPECT_TRUE(gpu_.queue->submit(std::move(*commands)));
    std::promise<common::Status> mapped;
    (*buffer)->map_async(platform::gpu::MapMode::Read, 0, (*buffer)->size(),
                         [&](common::Status s) { mapped.set_value(std::move(s)); });
    gpu_.device->wait();
    EXPECT_TRUE(mapped.get_future().get());
    auto bytes = (*buffer)->mapped_range(0, (*buffer)->size());
    EXPECT_TRUE(bytes) << bytes.error();
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t{row} * h);
    for (std::uint32_t y = 0; y < h; ++y) {
      const auto* p =
          reinterpret_cast<const std::uint8_t*>(bytes->data()) + std::size_t{y} * padded;
      out.insert(out.end(), p, p + row);
    }
    (*buffer)->unmap();
    return out;
  }

  gpu::Gpu gpu_;
  std::optional<Painter> painter_;
};

}  // namespace framekiln::testing
