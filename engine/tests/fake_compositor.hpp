// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A compositor without a GPU that counts slot clears: enough for engine tests that draw nothing.
#pragma once

#include <string>

#include "dwelmor_engine/compositor/compositor.hpp"

namespace engine_test {

struct FakeCompositor : dwelmor_engine::compositor::Compositor {
  explicit FakeCompositor(int* counter) : clears(counter) {}
  void clear_slots() override { ++*clears; }
  void insert_lut(const std::string&, dwelmor_engine::lut::CubeLut) override {}
  int* clears;
};

}  // namespace engine_test
