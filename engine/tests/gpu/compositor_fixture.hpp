// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A compositor on the test device, flat-colour frames, an sRGB render target and its read-back,
// and the sRGB maths a CPU reference of the layer shader needs.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "dwelmor_engine/compositor/gpu_compositor.hpp"
#include "platform/gpu/testing.hpp"

namespace dwelmor_engine::testing {

namespace gpu = platform::gpu;
using Rgba = std::array<std::uint8_t, 4>;

// sRGB bytes to linear light as the texture unit decodes them (a byte n is n * (1/255)).
inline double srgb_to_linear(std::uint8_t byte) {
  // The texture unit's decode, piecewise: bytes up to 10 fall on the straight segment, for example
  // 10 gives 0.0392 / 12.92 ≈ 0.00304, and higher bytes follow the 2.4 power curve, with 255
  // giving exactly 1.0.
  const double c = double(byte) * (1.0 / 255.0);
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
inline double linear_to_srgb(double c) {
  c = std::clamp(c, 0.0, 1.0);
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}
// Rounds to the nearest byte with halves going up, so 0.4366 * 255 = 111.3 gives 111; NaN-free
// inputs outside 0..1 pin to 0 or 255.
inline int to_byte(double srgb) { return int(std::lround(std::clamp(srgb, 0.0, 1.0) * 255.0)); }

// Tightly packed RGBA8 with w * h copies of `colour`, 4 bytes a pixel, so 64x36 gives 9216 bytes;
// counting in size_t keeps w * h from wrapping in 32 bits.
inline media::DecodedFrame flat_frame(std::uint32_t w, std::uint32_t h, Rgba colour,
                                      std::uint64_t frame = 0) {
  media::PixelBytes bytes;
  bytes.reserve(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
    bytes.insert(bytes.end(), colour.begin(), colour.end());
  return media::DecodedFrame{.pixels = std::move(bytes), .frame = frame, .width = w, .height = h};
}

// Each test gets a fresh device and compositor; subclasses reach both through `device_` and
// `comp_`.
class CompositorTest : public gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    device_ = make_device("compositor-test");
    ASSERT_TRUE(device_);
    // Layers are drawn into the sRGB target format, and Rgba16Float is passed as the second
    // format; only the first pipeline kind is built here, and the rest come through
    // `warm_up_next`.
    auto c = compositor::GpuCompositor::with_deferred_pipelines(device_, device_->queue(),
                                                                gpu::TextureFormat::Rgba8UnormSrgb,
                                                                gpu::TextureFormat::Rgba16Float);
    // A failed ASSERT only leaves SetUp, so `comp_` stays null; subclasses check `comp_` or
    // HasFatalFailure before using it.
    ASSERT_TRUE(c) << c.error();
    comp_ = std::move(c).value();
  }

  // The compositor goes first and the queue is drained before the device is dropped, so no GPU
  // work still refers to its objects.
  void TearDown() override {
    comp_.reset();
    if (device_) device_->wait();
    device_.reset();
    GpuTest::TearDown();
  }

  struct Target {
    std::shared_ptr<gpu::Texture> texture;
    std::shared_ptr<gpu::TextureView> view;
    std::uint32_t width = 0, height = 0;
  };

  // RenderAttachment lets the compositor draw into the texture, and CopySrc lets `read` copy it
  // out.
  Target make_target(std::uint32_t w, std::uint32_t h) {
    Target t{nullptr, nullptr, w, h};
    auto tex = device_->create_texture(
        {.label = "test-target",
         .size = {w, h, 1},
         .format = gpu::TextureFormat::Rgba8UnormSrgb,
         .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
    EXPECT_TRUE(tex) << tex.error();
    t.texture = *tex;
    t.view = *t.texture->create_view();
    return t;
  }

  // The target's bytes, row by row, tightly packed.
  std::vector<std::uint8_t> read(const Target& t) {
    // Buffer rows are padded to a multiple of 256 bytes: width 48 gives 192 bytes, rounded to 256;
    // width 96 gives 384, rounded to 512.
    const std::uint32_t pitch = (t.width * 4 + 255) / 256 * 256;
    auto buf = device_->create_buffer({"test-readback", std::uint64_t{pitch} * t.height,
                                       gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    EXPECT_TRUE(buf) << buf.error();
    auto enc = device_->create_command_encoder("test-readback");
    enc.copy_texture_to_buffer({t.texture}, {*buf, {0, pitch, t.height}}, {t.width, t.height, 1});
    auto cmd = enc.finish();
    EXPECT_TRUE(cmd) << cmd.error();
    EXPECT_TRUE(device_->queue()->submit(std::move(*cmd)));
    // The map callback fills this promise; `device_->wait()` below drives the device until the
    // callback has run, so the `get()` that follows does not block forever.
    std::promise<common::Status> done;
    (*buf)->map_async(gpu::MapMode::Read, 0, (*buf)->size(),
                      [&](common::Status s) { done.set_value(s); });
    device_->wait();
    EXPECT_TRUE(done.get_future().get());
    auto bytes = (*buf)->mapped_range(0, (*buf)->size());
    std::vector<std::uint8_t> out;
    const auto* base = reinterpret_cast<const std::uint8_t*>(bytes->data());
    // Drops each row's padding, keeping the first width * 4 bytes of every pitch-sized row.
    for (std::uint32_t r = 0; r < t.height; ++r)
      out.insert(out.end(), base + r * pitch, base + r * pitch + t.width * 4);
    (*buf)->unmap();
    return out;
  }

  // `width` must be the width of the buffer `read` returned, because rows are tightly packed at
  // width * 4 bytes.
  static Rgba pixel(const std::vector<std::uint8_t>& px, std::uint32_t width, std::uint32_t x,
                    std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
  }

  // The frame number passed to the compositor is the frame's own `frame` field.
  void upload(std::uint32_t slot, std::uint64_t source, const media::DecodedFrame& f) {
    auto r = comp_->upload_layer(slot, source, f.frame, f);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  std::shared_ptr<gpu::Device> device_;
  std::unique_ptr<compositor::GpuCompositor> comp_;
};

// Within `tol` LSB on the colour channels.
inline ::testing::AssertionResult near_rgb(Rgba got, std::array<int, 3> want, int tol) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(int(got[c]) - want[c]) > tol) {
      return ::testing::AssertionFailure()
             << "got (" << int(got[0]) << ", " << int(got[1]) << ", " << int(got[2]) << ") want ("
             << want[0] << ", " << want[1] << ", " << want[2] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace dwelmor_engine::testing
