// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test support for code on the GPU layer. Derive GPU test fixtures from GpuTest: a test fails
// when the validation layer reported anything while it ran, and when validation is off (the
// test program must run with PLOVIK_VULKAN_VALIDATION=1; the CMake helpers set it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/gpu/gpu.hpp"

namespace platform::gpu::testing {

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("PLOVIK_VULKAN_VALIDATION");
    ASSERT_TRUE(v != nullptr && std::strcmp(v, "1") == 0) << "GPU tests run with PLOVIK_VULKAN_VALIDATION=1";
    messages_before_ = validation_messages();
  }

  void TearDown() override {
    EXPECT_EQ(validation_messages(), messages_before_) << "the Vulkan validation layer reported problems (see log)";
  }

  // A device on the best adapter (lavapipe on CI), validation on.
  static std::shared_ptr<Device> make_device(const char* label = "test-device") {
    auto instance = Instance::create();
    if (!instance) {
      ADD_FAILURE() << instance.error();
      return nullptr;
    }
    EXPECT_TRUE(instance->validation_enabled());
    auto adapter = instance->request_adapter(PowerPreference::HighPerformance);
    if (!adapter) {
      ADD_FAILURE() << adapter.error();
      return nullptr;
    }
    auto device = adapter->request_device({label});
    if (!device) {
      ADD_FAILURE() << device.error();
      return nullptr;
    }
    return *device;
  }

 private:
  std::uint64_t messages_before_ = 0;
};

}  // namespace platform::gpu::testing
