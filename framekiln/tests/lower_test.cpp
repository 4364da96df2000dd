// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <gtest/gtest.h>

#include "framekiln/lower.hpp"

namespace {
// Passes unconditionally, so this suite builds and runs with at least one test.
TEST(Lower, Placeholder) { EXPECT_TRUE(true); }
}  // namespace
