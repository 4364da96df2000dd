// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What a run leaves for the next one in the user's cache folder ($XDG_CACHE_HOME/com.plovik.editor,
// else ~/.cache/com.plovik.editor): the SPIR-V of every shader compiled, and each device's Vulkan
// pipeline cache. A start-up then skips the GLSL compiler and most of the driver's own compiles.
//
// Both files are written whole through a temporary file and a rename, readable by the user alone.
// A file is only a hint: one that is missing, short, damaged, of another build of the program or
// of another driver is ignored with a debug line under "platform::gpu" and replaced at the end of
// the run; a folder that cannot be made or written to costs the next run its head start, nothing
// more. Nothing read is used before its checksum and, for the Vulkan data, its header (size,
// version, vendor, device, pipelineCacheUUID) have been checked.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::gpu::detail {

// $XDG_CACHE_HOME/com.plovik.editor when XDG_CACHE_HOME is an absolute path, else
// $HOME/.cache/com.plovik.editor; nothing when neither can be had.
std::optional<std::filesystem::path> cache_folder();

// The key of one compile: a hash of the stage, the entry point and the GLSL text.
std::uint64_t shader_key(int stage, std::string_view entry, std::string_view source);

// The SPIR-V of `key` from the shader file (read once per process), or nothing (also for what
// this process compiled itself: the process's own cache of compiles keeps those).
std::shared_ptr<const std::vector<std::uint32_t>> stored_spirv(std::uint64_t key);
// Adds a fresh compile to what save_shaders() writes.
void store_spirv(std::uint64_t key, std::shared_ptr<const std::vector<std::uint32_t>> spirv);
// Writes the shader file when this process compiled something it did not hold.
void save_shaders();

// The stored pipeline cache data of the device `properties` describe, checked against them;
// empty when there is none that fits.
std::vector<std::byte> load_pipeline_cache(const VkPhysicalDeviceProperties& properties);
// Stores `data` (from vkGetPipelineCacheData) for the device unless it equals `loaded`.
void save_pipeline_cache(const VkPhysicalDeviceProperties& properties, std::span<const std::byte> data,
                         std::span<const std::byte> loaded);

// Whether Vulkan pipeline cache data was made by the device `properties` describe (Vulkan's
// version-one header: its length, version, vendor and device ids and the pipelineCacheUUID).
bool pipeline_cache_fits(std::span<const std::byte> data, const VkPhysicalDeviceProperties& properties);

}  // namespace platform::gpu::detail
