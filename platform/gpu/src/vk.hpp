// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Vulkan helpers private to the layer: the VK() check, result names and format tables.
#pragma once

#include <vulkan/vulkan.h>

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/gpu/types.hpp"

namespace platform::gpu::detail {

// "VK_ERROR_OUT_OF_DEVICE_MEMORY (out of device memory)".
std::string describe(VkResult result);

// The text of a failed call: "vkCreateImage: VK_ERROR_... (...)". The whole call text and its
// place in the source go to the debug log.
std::string vk_failure(VkResult result, std::string_view call, const char* file, int line);

VkFormat to_vk(TextureFormat format);

}  // namespace platform::gpu::detail

// Evaluates a Vulkan call; on failure returns its readable error text from the enclosing
// function (which returns common::Result<...> or common::Status).
#define VK(call)                                                                       \
  do {                                                                                 \
    const VkResult plovik_vk_result_ = (call);                                         \
    if (plovik_vk_result_ != VK_SUCCESS)                                               \
      return common::fail(                                                             \
          ::platform::gpu::detail::vk_failure(plovik_vk_result_, #call, __FILE__, __LINE__)); \
  } while (false)
