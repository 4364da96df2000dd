// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The Vulkan driver that served the previous run, remembered in the user's cache folder
// (vulkan-driver.txt) so that the next run's loader opens that one driver instead of every
// driver installed (each of which is loaded, and asked for devices, before an adapter is found).
//
// The loader is pointed at the driver's manifest through VK_DRIVER_FILES, set in this process
// alone, by pin_vulkan_driver() at start-up where the environment file's variables are set too
// (later changes only swap that variable's value, which readers on other threads see whole).
// Never when the user chose the drivers (VK_DRIVER_FILES, VK_ICD_FILENAMES or VK_ADD_DRIVER_FILES
// set, also by the environment file). The pin holds while the drivers installed (every manifest
// in the loader's folders, with its size and modification time) and the machine's GPU device
// nodes are as they were, and for the power preference it was found with; otherwise, and
// whenever the pinned driver offers no adapter, the loader scans every driver at once and the
// pin is forgotten. A software driver is never pinned while the machine has GPU device nodes: a
// GPU that offered no device at that moment would otherwise stay out of every later run. The
// file is a hint like the other cache files: a damaged one is ignored with a debug line under
// "platform::gpu".
#pragma once

#include <vulkan/vulkan.h>

#include <filesystem>
#include <string_view>

#include "platform/gpu/types.hpp"

namespace platform::gpu::detail {

// Whether this instance's loader sees the pinned driver alone.
bool driver_pinned();
// The pinned driver offers no adapter (or none for `preference`): forgets the pin and points the
// loader at every driver again. Returns false when nothing was pinned.
bool unpin_driver(std::string_view why);
// Whether the pin was made for `preference`.
bool pinned_for(PowerPreference preference);
// Remembers the driver of `device` (chosen for `preference`; `software`: a CPU device) for the
// next run, when this process pins drivers and the loader scanned them all. A software driver
// is not remembered while the machine has GPU device nodes.
void remember_driver(VkDevice device, PowerPreference preference, bool software);

// For tests: lists the device nodes in `folder` instead of /dev (before anything else of the pin
// runs), and forgets what pin_vulkan_driver() and remember_driver() did in this process.
void set_device_folder_for_testing(const std::filesystem::path& folder);
void reset_pin_for_testing();

}  // namespace platform::gpu::detail
