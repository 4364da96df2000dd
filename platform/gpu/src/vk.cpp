// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "vk.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace platform::gpu {

// Maps the layer's enums to display names, texel sizes and Vulkan formats, and turns a failed
// VkResult into readable error text. vk_failure builds "function: ID (meaning)" from describe()
// and the stringified call text, logs the full call and its source location at debug level, and
// returns only the short text; the VK() macro in vk.hpp calls it for any result other than
// VK_SUCCESS. The tables are stateless switches and can be called in any order.
std::string_view name(DeviceType type) {
  switch (type) {
    case DeviceType::IntegratedGpu: return "IntegratedGpu";
    case DeviceType::DiscreteGpu: return "DiscreteGpu";
    case DeviceType::VirtualGpu: return "VirtualGpu";
    case DeviceType::Cpu: return "Cpu";
    case DeviceType::Other: return "Other";
  }
  // Reached only when the value lies outside the listed enumerators, such as an integer cast to
  // the enum; it then reads as "Other".
  return "Other";
}

std::string_view name(Backend) { return "Vulkan"; }

std::string_view name(TextureFormat format) {
  switch (format) {
    case TextureFormat::R8Unorm: return "R8Unorm";
    case TextureFormat::R8Uint: return "R8Uint";
    case TextureFormat::Rgba8Unorm: return "Rgba8Unorm";
    case TextureFormat::Rgba8UnormSrgb: return "Rgba8UnormSrgb";
    case TextureFormat::Rgba16Float: return "Rgba16Float";
  }
  // Out-of-range values get "?" rather than an empty name.
  return "?";
}

// Rgba16Float has four 16-bit channels, so 4 × 2 = 8 bytes per texel.
std::uint32_t bytes_per_texel(TextureFormat format) {
  switch (format) {
    case TextureFormat::R8Unorm:
    case TextureFormat::R8Uint: return 1;
    case TextureFormat::Rgba8Unorm:
    case TextureFormat::Rgba8UnormSrgb: return 4;
    case TextureFormat::Rgba16Float: return 8;
  }
  // Out-of-range values are sized like the 4-byte Rgba8 formats.
  return 4;
}

bool is_srgb(TextureFormat format) { return format == TextureFormat::Rgba8UnormSrgb; }

namespace detail {

std::string describe(VkResult result) {
  const char* id = "VK_RESULT";
  const char* meaning = "unknown result";
  // Each listed case overwrites id and meaning, then breaks to the shared format at the end;
  // unlisted codes return early from the default branch.
  switch (result) {
#define PLOVIK_VK_CASE(r, m) \
  case r:                    \
    id = #r;                 \
    meaning = m;             \
    break
    PLOVIK_VK_CASE(VK_SUCCESS, "success");
    PLOVIK_VK_CASE(VK_NOT_READY, "not ready");
    PLOVIK_VK_CASE(VK_TIMEOUT, "timed out");
    PLOVIK_VK_CASE(VK_INCOMPLETE, "incomplete");
    PLOVIK_VK_CASE(VK_ERROR_OUT_OF_HOST_MEMORY, "out of host memory");
    PLOVIK_VK_CASE(VK_ERROR_OUT_OF_DEVICE_MEMORY, "out of device memory");
    PLOVIK_VK_CASE(VK_ERROR_INITIALIZATION_FAILED, "initialisation failed");
    PLOVIK_VK_CASE(VK_ERROR_DEVICE_LOST, "the GPU device was lost");
    PLOVIK_VK_CASE(VK_ERROR_MEMORY_MAP_FAILED, "memory could not be mapped");
    PLOVIK_VK_CASE(VK_ERROR_LAYER_NOT_PRESENT, "a requested layer is not installed");
    PLOVIK_VK_CASE(VK_ERROR_EXTENSION_NOT_PRESENT, "a requested extension is not supported");
    PLOVIK_VK_CASE(VK_ERROR_FEATURE_NOT_PRESENT, "a requested feature is not supported");
    PLOVIK_VK_CASE(VK_ERROR_INCOMPATIBLE_DRIVER, "no compatible Vulkan driver found");
    PLOVIK_VK_CASE(VK_ERROR_TOO_MANY_OBJECTS, "too many objects");
    PLOVIK_VK_CASE(VK_ERROR_FORMAT_NOT_SUPPORTED, "format not supported");
    PLOVIK_VK_CASE(VK_ERROR_FRAGMENTED_POOL, "fragmented pool");
    PLOVIK_VK_CASE(VK_ERROR_OUT_OF_POOL_MEMORY, "out of pool memory");
    PLOVIK_VK_CASE(VK_ERROR_UNKNOWN, "unknown error");
#undef PLOVIK_VK_CASE
    // A code with no case here has no name, so value N prints as "VkResult N".
    default:
      return fmt::format("VkResult {}", static_cast<int>(result));
  }
  return fmt::format("{} ({})", id, meaning);
}

std::string vk_failure(VkResult result, std::string_view call, const char* file, int line) {
  // For "vkCreateImage(device, &info, nullptr, &image)" this gives "vkCreateImage"; with no '('
  // find returns npos and substr keeps the whole text.
  const std::string_view function = call.substr(0, call.find('('));
  std::string text = fmt::format("{}: {}", function, describe(result));
  common::log::get("platform::gpu")->debug("{} failed at {}:{}: {}", call, file, line, text);
  return text;
}

VkFormat to_vk(TextureFormat format) {
  switch (format) {
    case TextureFormat::R8Unorm: return VK_FORMAT_R8_UNORM;
    case TextureFormat::R8Uint: return VK_FORMAT_R8_UINT;
    case TextureFormat::Rgba8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
    case TextureFormat::Rgba8UnormSrgb: return VK_FORMAT_R8G8B8A8_SRGB;
    case TextureFormat::Rgba16Float: return VK_FORMAT_R16G16B16A16_SFLOAT;
  }
  // Out-of-range values become VK_FORMAT_UNDEFINED.
  return VK_FORMAT_UNDEFINED;
}

}  // namespace detail
}  // namespace platform::gpu
