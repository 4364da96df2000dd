// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's tests name the shared helper in their own namespace.
#pragma once

#include "common/testing/scoped_env.hpp"

namespace framekiln::testing {

using common::testing::ScopedEnv;

}  // namespace framekiln::testing
