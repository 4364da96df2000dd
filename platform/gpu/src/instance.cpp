// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Instance creation with the optional validation layer, adapter enumeration and ordering, and
// device creation.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/log.hpp"
#include "disk_cache.hpp"
#include "driver_pin.hpp"
#include "objects.hpp"

namespace platform::gpu {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// This counts validation messages of every instance since the process started; loader messages are
// not counted. Relaxed order is enough for a bare tally read by validation_messages().
std::atomic<std::uint64_t> g_validation_messages{0};

std::shared_ptr<spdlog::logger> logger() { return common::log::get("platform::gpu"); }

// Called by the validation layer on any thread; must not throw.
VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                void*) noexcept {
  // Formatting or the logger may throw, and an exception must not unwind back into the layer.
  try {
    const char* text = data != nullptr && data->pMessage != nullptr ? data->pMessage : "?";
    // The loader reports through the same channel (a missing driver, say); that is not misuse
    // of the API, and the failing call returns its own error.
    const bool loader = data != nullptr && data->pMessageIdName != nullptr &&
                        std::strcmp(data->pMessageIdName, "Loader Message") == 0;
    if (loader) {
      logger()->warn("vulkan loader: {}", text);
      return VK_FALSE;
    }
    g_validation_messages.fetch_add(1, std::memory_order_relaxed);
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
      logger()->error("validation: {}", text);
    } else {
      logger()->warn("validation: {}", text);
    }
  } catch (...) {
  }
  // Vulkan expects VK_FALSE, so that the call that triggered the message is not aborted.
  return VK_FALSE;
}

// Only warnings and errors are asked for; info and verbose messages never reach the callback.
VkDebugUtilsMessengerCreateInfoEXT messenger_info() {
  VkDebugUtilsMessengerCreateInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  info.pfnUserCallback = on_debug_message;
  return info;
}

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

common::Result<std::vector<VkExtensionProperties>> instance_extensions() {
  std::uint32_t count = 0;
  // This is Vulkan's two-call pattern. The second call may report fewer entries than the first,
  // hence the resize.
  VK(vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr));
  std::vector<VkExtensionProperties> list(count);
  VK(vkEnumerateInstanceExtensionProperties(nullptr, &count, list.data()));
  list.resize(count);
  return list;
}

std::vector<VkExtensionProperties> device_extensions(VkPhysicalDevice physical) {
  std::uint32_t count = 0;
  // A failed query yields an empty list. For a device without dynamic rendering in core, probe
  // then refuses it as having no dynamic rendering.
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr) != VK_SUCCESS) return {};
  std::vector<VkExtensionProperties> list(count);
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, list.data()) != VK_SUCCESS) return {};
  list.resize(count);
  return list;
}

bool layer_installed(const char* name) {
  std::uint32_t count = 0;
  if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> layers(count);
  if (vkEnumerateInstanceLayerProperties(&count, layers.data()) != VK_SUCCESS) return false;
  // Only the first count entries are searched, since the second call may lower count.
  return std::any_of(layers.begin(), layers.begin() + count,
                     [&](const VkLayerProperties& l) { return std::strcmp(l.layerName, name) == 0; });
}

DeviceType device_type(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
    default: return DeviceType::Other;
  }
}

// A lower rank is preferred. Under HighPerformance a discrete GPU is 0 and an integrated one 1;
// LowPower swaps those two. Virtual and other devices are 2, and CPU devices are always last at 3.
int rank(DeviceType type, PowerPreference preference) {
  const bool high = preference == PowerPreference::HighPerformance;
  switch (type) {
    case DeviceType::DiscreteGpu: return high ? 0 : 1;
    case DeviceType::IntegratedGpu: return high ? 1 : 0;
    case DeviceType::VirtualGpu:
    case DeviceType::Other: return 2;
    case DeviceType::Cpu: return 3;
  }
  return 2;
}

// The adapter when the device offers what the layer needs, else why not.
common::Result<std::shared_ptr<detail::AdapterCore>> probe(std::shared_ptr<detail::InstanceCore> instance,
                                                           VkPhysicalDevice physical) {
  VkPhysicalDeviceDriverProperties driver{};
  driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
  VkPhysicalDeviceProperties2 props{};
  props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  props.pNext = &driver;
  vkGetPhysicalDeviceProperties2(physical, &props);
  const auto& p = props.properties;
  // Devices below 1.2 are refused before anything else is queried. The message names the version
  // found, for example "Vulkan 1.1 is older than 1.2".
  if (p.apiVersion < VK_API_VERSION_1_2) {
    return common::fail(fmt::format("{}: Vulkan {}.{} is older than 1.2", p.deviceName,
                                    VK_API_VERSION_MAJOR(p.apiVersion), VK_API_VERSION_MINOR(p.apiVersion)));
  }
  auto core = std::make_shared<detail::AdapterCore>();
  core->instance = std::move(instance);
  core->physical = physical;
  core->info.name = p.deviceName;
  core->info.device_type = device_type(p.deviceType);
  core->info.backend = Backend::Vulkan;
  core->info.driver = fmt::format("{} {}", driver.driverName, driver.driverInfo);
  core->info.api_version = p.apiVersion;
  core->dynamic_rendering_in_core = p.apiVersion >= VK_API_VERSION_1_3;

  const auto extensions = device_extensions(physical);
  core->portability_subset = has_extension(extensions, "VK_KHR_portability_subset");

  VkPhysicalDeviceDynamicRenderingFeatures dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES;
  VkPhysicalDeviceTimelineSemaphoreFeatures timeline{};
  timeline.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES;
  timeline.pNext = &dynamic;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &timeline;
  // Without 1.3, dynamic rendering must come from the extension, so its absence fails here before
  // the feature query.
  if (!core->dynamic_rendering_in_core && !has_extension(extensions, VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME)) {
    return common::fail(fmt::format("{}: no dynamic rendering", p.deviceName));
  }
  // The features chain is features, then timeline, then dynamic. Both flags must be reported true
  // for the adapter to be kept.
  vkGetPhysicalDeviceFeatures2(physical, &features);
  if (!timeline.timelineSemaphore) return common::fail(fmt::format("{}: no timeline semaphores", p.deviceName));
  if (!dynamic.dynamicRendering) return common::fail(fmt::format("{}: no dynamic rendering", p.deviceName));
  return core;
}

// Why the device cannot offer the WebGPU default limits, or nothing.
std::optional<std::string> short_of_limits(const VkPhysicalDeviceLimits& l, const Limits& want) {
  // The first unmet limit is named. Sizes and counts fail when the device offers less; alignments
  // fail when the device needs more, since a smaller alignment is the looser one. If want were
  // 256, a device alignment of 256 passes and 512 fails.
  if (l.maxImageDimension2D < want.max_texture_dimension_2d) return "2D texture size";
  if (l.maxImageDimension3D < want.max_texture_dimension_3d) return "3D texture size";
  if (l.maxUniformBufferRange < want.max_uniform_buffer_binding_size) return "uniform binding size";
  if (l.maxStorageBufferRange < want.max_storage_buffer_binding_size) return "storage binding size";
  if (l.maxBoundDescriptorSets < want.max_bind_groups) return "bind groups";
  if (l.maxComputeWorkGroupInvocations < want.max_compute_invocations_per_workgroup)
    return "workgroup invocations";
  for (std::uint32_t n : l.maxComputeWorkGroupCount) {
    if (n < want.max_compute_workgroups_per_dimension) return "workgroups per dimension";
  }
  if (l.minUniformBufferOffsetAlignment > want.min_uniform_buffer_offset_alignment)
    return "uniform offset alignment";
  if (l.minStorageBufferOffsetAlignment > want.min_storage_buffer_offset_alignment)
    return "storage offset alignment";
  return std::nullopt;
}

}  // namespace

std::uint64_t validation_messages() { return g_validation_messages.load(std::memory_order_relaxed); }

InstanceOptions InstanceOptions::from_env() {
  InstanceOptions options;
  const char* v = std::getenv("PLOVIK_VULKAN_VALIDATION");
  // Only the exact value "1" turns validation on; "true" or "yes" leave it off.
  options.validation = v != nullptr && std::strcmp(v, "1") == 0;
  return options;
}

namespace detail {

// The messenger is a child of the instance, so it is destroyed first. Its destroy function is
// loaded only when debug utils were present.
InstanceCore::~InstanceCore() {
  if (messenger != VK_NULL_HANDLE && destroy_messenger != nullptr) {
    destroy_messenger(instance, messenger, nullptr);
  }
  if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

}  // namespace detail

namespace {

// Debug utils are enabled whenever the loader offers them, validation or not, so object names and
// command labels still work.
common::Result<std::shared_ptr<detail::InstanceCore>> create_core(const InstanceOptions& options) {
  PLOVIK_ASSIGN_OR_RETURN(auto extensions, instance_extensions());
  std::vector<const char*> enabled;
  const bool debug_utils = has_extension(extensions, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  if (debug_utils) enabled.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  VkInstanceCreateFlags flags = 0;
  // Vulkan-on-Metal lists its devices only to instances that ask for portability devices.
  if (has_extension(extensions, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME)) {
    enabled.push_back(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
    flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
  }
  std::vector<const char*> layers;
  if (options.validation) {
    // Asking for validation without the layer or debug utils is an error rather than a silent run
    // without checks.
    if (!layer_installed(kValidationLayer)) {
      return common::fail(fmt::format("PLOVIK_VULKAN_VALIDATION=1 but {} is not installed", kValidationLayer));
    }
    if (!debug_utils) return common::fail("validation needs VK_EXT_debug_utils, which is missing");
    layers.push_back(kValidationLayer);
  }

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "plovik";
  app.pEngineName = "platform::gpu";
  app.apiVersion = VK_API_VERSION_1_3;

  // Chained so that messages about instance creation itself are caught too.
  const VkDebugUtilsMessengerCreateInfoEXT messenger = messenger_info();
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  // The same messenger description is used twice: chained here for the life of vkCreateInstance,
  // then used below to create the lasting messenger.
  info.pNext = options.validation ? &messenger : nullptr;
  info.flags = flags;
  info.pApplicationInfo = &app;
  info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  info.enabledExtensionCount = static_cast<std::uint32_t>(enabled.size());
  info.ppEnabledExtensionNames = enabled.data();

  auto core = std::make_shared<detail::InstanceCore>();
  // This records whether this instance's loader was pointed at the pinned driver alone, which
  // later decides unpinning and whether the driver is remembered.
  core->pinned_driver = detail::driver_pinned();
  VK(vkCreateInstance(&info, nullptr, &core->instance));
  core->validation = options.validation;
  if (debug_utils) {
    // vkGetInstanceProcAddr returns null for a missing function, so each of these pointers may be
    // null.
    auto load = [&](const char* name) { return vkGetInstanceProcAddr(core->instance, name); };
    core->set_object_name =
        reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(load("vkSetDebugUtilsObjectNameEXT"));
    core->begin_label = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(load("vkCmdBeginDebugUtilsLabelEXT"));
    core->end_label = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(load("vkCmdEndDebugUtilsLabelEXT"));
    core->destroy_messenger =
        reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(load("vkDestroyDebugUtilsMessengerEXT"));
    if (options.validation) {
      auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(load("vkCreateDebugUtilsMessengerEXT"));
      if (create == nullptr) return common::fail("vkCreateDebugUtilsMessengerEXT is missing");
      VK(create(core->instance, &messenger, nullptr, &core->messenger));
    }
  }
  return core;
}

}  // namespace

common::Result<Instance> Instance::create(const InstanceOptions& options) {
  auto core = create_core(options);
  // A failed first attempt is retried only when a pin was dropped. unpin_driver has then pointed
  // VK_DRIVER_FILES at every driver folder, so there are at most two attempts, and without a pin
  // the first error is returned.
  if (!core && detail::unpin_driver(core.error())) core = create_core(options);
  if (!core) return common::fail(core.error());
  return Instance(std::move(core).value());
}

bool Instance::validation_enabled() const { return core_->validation; }

std::vector<Adapter> Instance::enumerate_adapters() const {
  std::uint32_t count = 0;
  // A failed enumeration returns an empty list, which request_adapter treats the same as having no
  // adapter.
  if (vkEnumeratePhysicalDevices(core_->instance, &count, nullptr) != VK_SUCCESS) return {};
  std::vector<VkPhysicalDevice> physical(count);
  if (vkEnumeratePhysicalDevices(core_->instance, &count, physical.data()) != VK_SUCCESS) return {};
  std::vector<Adapter> adapters;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto adapter = probe(core_, physical[i]);
    if (adapter) {
      adapters.push_back(Adapter(std::move(adapter).value()));
    } else {
      // A device missing a required feature is logged at info level and skipped; it does not fail
      // enumeration.
      logger()->info("skipping a Vulkan device: {}", adapter.error());
    }
  }
  return adapters;
}

common::Result<Adapter> Instance::request_adapter(PowerPreference preference) const {
  std::vector<Adapter> adapters = enumerate_adapters();
  // After unpin_driver, driver_pinned() is false, so the fresh instance's pinned_driver is false.
  // The recursive call therefore never unpins again and ends after one extra level.
  if (core_->pinned_driver && (adapters.empty() || !detail::pinned_for(preference))) {
    // The pinned driver no longer serves: every driver is asked, as without a pin.
    detail::unpin_driver(adapters.empty() ? "it offers no adapter" : "it was found for another power preference");
    InstanceOptions options;
    options.validation = core_->validation;
    PLOVIK_ASSIGN_OR_RETURN(auto full, create_core(options));
    return Instance(std::move(full)).request_adapter(preference);
  }
  if (adapters.empty()) return common::fail("no Vulkan 1.2 device with dynamic rendering and timeline semaphores");
  // stable_sort keeps the enumeration order among equal ranks, so of two discrete GPUs the one
  // listed first wins.
  std::stable_sort(adapters.begin(), adapters.end(), [&](const Adapter& a, const Adapter& b) {
    return rank(a.info().device_type, preference) < rank(b.info().device_type, preference);
  });
  // The chosen core is copied so that it can carry the requested preference. request_device uses
  // that preference to decide whether to remember the driver.
  auto chosen = std::make_shared<detail::AdapterCore>(*adapters.front().core_);
  chosen->requested = preference;
  return Adapter(std::move(chosen));
}

const AdapterInfo& Adapter::info() const { return core_->info; }

common::Result<std::shared_ptr<Device>> Adapter::request_device(const DeviceDescriptor& descriptor) const {
  const Limits limits;
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(core_->physical, &props);
  if (auto missing = short_of_limits(props.limits, limits)) {
    return common::fail(fmt::format("{} offers less than the WebGPU default limits ({})", core_->info.name, *missing));
  }

  std::uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(core_->physical, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(core_->physical, &family_count, families.data());
  std::optional<std::uint32_t> family;
  // The first family with both graphics and compute is taken; families with only one of them, or
  // transfer-only ones, are skipped.
  for (std::uint32_t i = 0; i < family_count; ++i) {
    const VkQueueFlags want = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    if ((families[i].queueFlags & want) == want) {
      family = i;
      break;
    }
  }
  if (!family) return common::fail(fmt::format("{} has no queue for both graphics and compute", core_->info.name));

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = *family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;

  VkPhysicalDeviceDynamicRenderingFeatures dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES;
  dynamic.dynamicRendering = VK_TRUE;
  // The feature chain on device creation is info, then v12 (timeline semaphores), then dynamic
  // (dynamic rendering), matching what probe checked.
  VkPhysicalDeviceVulkan12Features v12{};
  v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  v12.timelineSemaphore = VK_TRUE;
  v12.pNext = &dynamic;

  std::vector<const char*> extensions;
  // The extension is named only when dynamic rendering is not already core in 1.3.
  if (!core_->dynamic_rendering_in_core) extensions.push_back(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME);
  if (core_->portability_subset) extensions.push_back("VK_KHR_portability_subset");

  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.pNext = &v12;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue_info;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();

  auto core = std::make_shared<detail::DeviceCore>();
  core->instance = core_->instance;
  core->physical = core_->physical;
  VK(vkCreateDevice(core_->physical, &info, nullptr, &core->device));
  vkGetPhysicalDeviceMemoryProperties(core_->physical, &core->memory);
  core->allocator.init(core->device, core->memory, props.limits.nonCoherentAtomSize,
                       props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU);
  core->descriptors.init(core->device);
  {
    // Seeded with what earlier devices of this run built, else with what an earlier run left in
    // the user's cache folder (checked against this device first: drivers are not all trusted to
    // refuse data that is not their own). An empty cache is as good as none.
    core->properties = props;
    // The lock is held across the file read and vkCreatePipelineCache, so devices made at the same
    // moment see one consistent store. A later device on the same physical device is seeded from
    // the bytes kept in this run rather than the file.
    auto& kept = detail::pipeline_cache_data();
    std::lock_guard lock(kept.mu);
    const auto seed = kept.bytes.find(core->physical);
    VkPipelineCacheCreateInfo cache_info{};
    cache_info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    // The seed is kept in the core rather than a local because pInitialData must stay valid
    // through the call, and the kept bytes are what a later save compares against.
    core->stored_pipeline_cache = seed != kept.bytes.end() ? seed->second : detail::load_pipeline_cache(props);
    cache_info.initialDataSize = core->stored_pipeline_cache.size();
    cache_info.pInitialData = core->stored_pipeline_cache.data();
    // On failure the handle is VK_NULL_HANDLE, which Vulkan accepts as "no cache" for pipeline
    // creation.
    if (vkCreatePipelineCache(core->device, &cache_info, nullptr, &core->pipeline_cache) != VK_SUCCESS) {
      core->pipeline_cache = VK_NULL_HANDLE;
    }
  }
  // Core and extension entry points share one signature, so a single pointer type serves both
  // names.
  const char* begin = core_->dynamic_rendering_in_core ? "vkCmdBeginRendering" : "vkCmdBeginRenderingKHR";
  const char* end = core_->dynamic_rendering_in_core ? "vkCmdEndRendering" : "vkCmdEndRenderingKHR";
  core->begin_rendering = reinterpret_cast<PFN_vkCmdBeginRenderingKHR>(vkGetDeviceProcAddr(core->device, begin));
  core->end_rendering = reinterpret_cast<PFN_vkCmdEndRenderingKHR>(vkGetDeviceProcAddr(core->device, end));
  if (core->begin_rendering == nullptr || core->end_rendering == nullptr) {
    return common::fail(fmt::format("{} is missing {}", core_->info.name, begin));
  }
  core->name(VK_OBJECT_TYPE_DEVICE, reinterpret_cast<std::uint64_t>(core->device), descriptor.label);

  // The raw handle is taken before core is moved into the DeviceImpl.
  const VkDevice made = core->device;
  auto device = std::make_shared<detail::DeviceImpl>(std::move(core), core_->info, descriptor.label);
  PLOVIK_RETURN_IF_ERROR(device->init(*family));
  // A layer in between would answer for the driver: only a plain instance's driver is remembered.
  if (core_->requested && !core_->instance->validation && !core_->instance->pinned_driver) {
    detail::remember_driver(made, *core_->requested, core_->info.device_type == DeviceType::Cpu);
  }
  return std::shared_ptr<Device>(std::move(device));
}

}  // namespace platform::gpu
