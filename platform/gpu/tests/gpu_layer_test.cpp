// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include "platform/gpu/testing.hpp"

namespace platform::gpu {
namespace {

class GpuLayer : public testing::GpuTest {};

TEST_F(GpuLayer, DeviceComesUp) {
  auto device = make_device();
  ASSERT_TRUE(device);
}

}  // namespace
}  // namespace platform::gpu
