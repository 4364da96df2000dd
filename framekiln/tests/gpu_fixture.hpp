// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shared by the worker's GPU tests: environment and log helpers, and a fixture that brings up
// the worker's GPU and paints known pictures into export targets.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "framekiln/gpu.hpp"
#include "log_capture.hpp"
#include "platform/gpu/pattern.hpp"
#include "platform/gpu/testing.hpp"

namespace framekiln::testing {

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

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
  static std::vector<std::uint8_t> expected_rgba(Painter::Mode mode, std::uint32_t value, std::uint32_t w,
                                                 std::uint32_t h) {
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

  gpu::Gpu gpu_;
  std::optional<Painter> painter_;
};

}  // namespace framekiln::testing
