// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Reads a timeline document and builds its tables, failing the current test when either step
// fails.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "dwelmor_engine/timeline/timeline.hpp"
#include "dwelmor_shared/read.hpp"

namespace engine_test {

inline dwelmor_engine::timeline::Timeline load(const std::string& text) {
  auto project = dwelmor_shared::read_project(text);
  EXPECT_TRUE(project.has_value()) << project.error().to_string();
  auto tl = dwelmor_engine::timeline::Timeline::from_project(std::move(*project));
  EXPECT_TRUE(tl.has_value()) << tl.error();
  return std::move(*tl);
}

}  // namespace engine_test
