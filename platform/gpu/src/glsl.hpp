// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// GLSL 450 to SPIR-V through glslang, for Vulkan 1.2.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform::gpu::detail {

enum class GlslStage { Vertex, Fragment, Compute };

// Compiles the entry point `entry` (a `void entry()` function) of `source` for `stage`: the text
// is compiled with `entry` defined as `main` and PLOVIK_VERTEX, PLOVIK_FRAGMENT or
// PLOVIK_COMPUTE defined. The SPIR-V is validated. Results are cached for the process (layer
// permutations are compiled again for every device), keyed by the whole input.
// Thread-safe. The error text holds the compiler's log.
common::Result<std::shared_ptr<const std::vector<std::uint32_t>>> compile_glsl(
    std::string_view source, GlslStage stage, std::string_view entry);

// The local workgroup size declared by a compute module (1, 1, 1 when none is found).
std::array<std::uint32_t, 3> workgroup_size(const std::vector<std::uint32_t>& spirv);

}  // namespace platform::gpu::detail
