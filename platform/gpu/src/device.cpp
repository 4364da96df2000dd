// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Object creation with the WebGPU checks, and the release of every Vulkan handle.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "disk_cache.hpp"
#include "glsl.hpp"
#include "objects.hpp"

namespace platform::gpu {
namespace detail {

// ---- Core and release of handles ------------------------------------------------------------

PipelineCacheData& pipeline_cache_data() {
  // This is a function-local static: one store for the whole process, created on first use. It
  // holds pipeline cache bytes per physical device, guarded by its own mutex.
  static PipelineCacheData data;
  return data;
}

// The order matters. Descriptor pools and allocator memory are released while the VkDevice still
// exists. The pipeline cache is read back and saved before it is destroyed. The device itself is
// destroyed last.
DeviceCore::~DeviceCore() {
  // Every object is gone by now (each holds the core); what the allocators keep goes first.
  descriptors.release_all();
  allocator.release_all();
  if (pipeline_cache != VK_NULL_HANDLE) {
    std::size_t size = 0;
    // This is the two-call pattern: query the size, then fetch the bytes. The second call may
    // report fewer bytes, hence the resize. An empty cache is neither saved nor kept.
    if (vkGetPipelineCacheData(device, pipeline_cache, &size, nullptr) == VK_SUCCESS && size != 0) {
      std::vector<std::byte> bytes(size);
      if (vkGetPipelineCacheData(device, pipeline_cache, &size, bytes.data()) == VK_SUCCESS) {
        bytes.resize(size);
        save_pipeline_cache(properties, bytes, stored_pipeline_cache);
        auto& kept = pipeline_cache_data();
        std::lock_guard lock(kept.mu);
        // Any bytes kept earlier for the same physical device are replaced.
        kept.bytes[physical] = std::move(bytes);
      }
    }
    vkDestroyPipelineCache(device, pipeline_cache, nullptr);
  }
  // Shaders are saved after every pipeline and the cache are gone but before the device is
  // destroyed.
  save_shaders();
  if (device != VK_NULL_HANDLE) vkDestroyDevice(device, nullptr);
}

void DeviceCore::name(VkObjectType type, std::uint64_t handle, const std::string& label) const {
  // Naming is a no-op when the debug-utils function was not loaded, the label is empty, or the
  // handle is null. Every creation path can therefore call it unconditionally.
  if (instance->set_object_name == nullptr || label.empty() || handle == 0) return;
  VkDebugUtilsObjectNameInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = label.c_str();
  instance->set_object_name(device, &info);
}

TextureImpl::~TextureImpl() {
  // Each object holds the core, so the VkDevice outlives every handle destroyed here. The image is
  // destroyed before its memory goes back to the allocator.
  if (image != VK_NULL_HANDLE) vkDestroyImage(core->device, image, nullptr);
  core->allocator.free(memory);
}

TextureViewImpl::~TextureViewImpl() {
  // A view reaches the device through its texture, which it holds, so the texture cannot be
  // destroyed before its views.
  if (view != VK_NULL_HANDLE) vkDestroyImageView(tex().core->device, view, nullptr);
}

BufferImpl::~BufferImpl() {
  // The buffer handle is destroyed before its memory is returned to the allocator.
  if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(core->device, buffer, nullptr);
  core->allocator.free(memory);
}

SamplerImpl::~SamplerImpl() {
  if (sampler != VK_NULL_HANDLE) vkDestroySampler(core->device, sampler, nullptr);
}

BindGroupLayoutImpl::~BindGroupLayoutImpl() {
  if (layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
}

BindGroupImpl::~BindGroupImpl() {
  // The set goes back to the pool recorded when it was allocated.
  if (set != VK_NULL_HANDLE) core->descriptors.free(pool, set);
}

PipelineLayoutImpl::~PipelineLayoutImpl() {
  if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(core->device, layout, nullptr);
}

RenderPipelineImpl::~RenderPipelineImpl() {
  if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(core->device, pipeline, nullptr);
}

ComputePipelineImpl::~ComputePipelineImpl() {
  if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(core->device, pipeline, nullptr);
}

namespace {

// A shader module that lives only while its pipeline is created.
struct ScopedModule {
  VkDevice device;
  VkShaderModule module = VK_NULL_HANDLE;
  // This destroys the module on every return path of pipeline creation, including early error
  // returns. Vulkan allows destroying a module once the pipelines built from it exist.
  ~ScopedModule() {
    if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device, module, nullptr);
  }
};

common::Status make_module(const DeviceCore& core, const std::string& glsl, GlslStage stage,
                           const std::string& entry, const std::string& label, ScopedModule& out,
                           std::array<std::uint32_t, 3>* local_size = nullptr) {
  // The GLSL is compiled to SPIR-V for one stage and entry point. When local_size is given, the
  // workgroup size read from the SPIR-V is written there. On a compile error, `out` is left
  // without a module and the message is prefixed with the shader label.
  auto spirv = compile_glsl(glsl, stage, entry);
  if (!spirv) return common::fail(fmt::format("shader \"{}\": {}", label, spirv.error()));
  if (local_size != nullptr) *local_size = workgroup_size(**spirv);
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // codeSize is counted in bytes, but the SPIR-V is a vector of 32-bit words: 100 words give 400
  // bytes.
  info.codeSize = (*spirv)->size() * sizeof(std::uint32_t);
  info.pCode = (*spirv)->data();
  VK(vkCreateShaderModule(core.device, &info, nullptr, &out.module));
  return {};
}

VkSamplerAddressMode to_vk(AddressMode mode) {
  switch (mode) {
    case AddressMode::ClampToEdge: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case AddressMode::Repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case AddressMode::MirrorRepeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
  }
  // This is reached only for a value outside the three enumerators.
  return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

VkFilter to_vk(FilterMode mode) { return mode == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; }

VkShaderStageFlags to_vk(ShaderStage stages) {
  VkShaderStageFlags out = 0;
  // Each stage maps independently, so Vertex|Fragment yields both Vulkan bits.
  if (has(stages, ShaderStage::Vertex)) out |= VK_SHADER_STAGE_VERTEX_BIT;
  if (has(stages, ShaderStage::Fragment)) out |= VK_SHADER_STAGE_FRAGMENT_BIT;
  if (has(stages, ShaderStage::Compute)) out |= VK_SHADER_STAGE_COMPUTE_BIT;
  return out;
}

VkDescriptorType descriptor_type(const BindGroupLayoutEntry& entry) {
  if (const auto* b = std::get_if<BufferBindingLayout>(&entry.type)) {
    return b->type == BufferBindingType::Uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                 : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  }
  if (std::holds_alternative<SamplerBindingLayout>(entry.type)) return VK_DESCRIPTOR_TYPE_SAMPLER;
  // Any entry that is neither a buffer nor a sampler is treated as a sampled image.
  return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
}

// The sample types a format can be bound with, in WebGPU's terms.
bool sample_type_fits(TextureFormat format, TextureSampleType type) {
  // R8Uint binds only as Uint. Every other format binds only as Float or UnfilterableFloat.
  switch (format) {
    case TextureFormat::R8Uint: return type == TextureSampleType::Uint;
    default: return type == TextureSampleType::Float || type == TextureSampleType::UnfilterableFloat;
  }
}

// This builds an "A|B" list for error messages; MapRead with Storage gives "MapRead|Storage". Only
// the five bits below are named, and no named bit gives "None".
std::string buffer_usage_text(BufferUsage usage) {
  std::string out;
  auto add = [&](BufferUsage bit, const char* n) {
    if (has(usage, bit)) out += out.empty() ? n : fmt::format("|{}", n);
  };
  add(BufferUsage::MapRead, "MapRead");
  add(BufferUsage::CopySrc, "CopySrc");
  add(BufferUsage::CopyDst, "CopyDst");
  add(BufferUsage::Uniform, "Uniform");
  add(BufferUsage::Storage, "Storage");
  return out.empty() ? "None" : out;
}

}  // namespace

common::Result<std::shared_ptr<BufferImpl>> DeviceImpl::make_buffer(const BufferDescriptor& desc,
                                                                    VkBufferUsageFlags extra_usage,
                                                                    bool host_visible) {
  // The buffer object is created before its Vulkan handle. If a later step fails and returns, its
  // destructor destroys whatever handle was already made. The buffer keeps a reference to this
  // device, which map_async locks.
  auto out = std::make_shared<BufferImpl>(core, desc);
  out->device = std::static_pointer_cast<DeviceImpl>(shared_from_this());
  // The extra bits come from the caller. create_buffer always passes TRANSFER_DST.
  VkBufferUsageFlags usage = extra_usage;
  if (has(desc.usage, BufferUsage::CopySrc)) usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  if (has(desc.usage, BufferUsage::CopyDst)) usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (has(desc.usage, BufferUsage::Uniform)) usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (has(desc.usage, BufferUsage::Storage)) usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  VkBufferCreateInfo create{};
  create.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  create.size = desc.size;
  create.usage = usage;
  create.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VK(vkCreateBuffer(core->device, &create, nullptr, &out->buffer));
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(core->device, out->buffer, &req);
  // Host-visible buffers require HOST_VISIBLE memory and name cached and coherent as the further
  // properties. Other buffers name only DEVICE_LOCAL.
  if (host_visible) {
    // Read-back wants cached memory (CPU reads are slow from uncached memory).
    PLOVIK_ASSIGN_OR_RETURN(
        out->memory, core->allocator.allocate(
                         req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                         VK_MEMORY_PROPERTY_HOST_CACHED_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                         ResourceKind::Buffer));
  } else {
    PLOVIK_ASSIGN_OR_RETURN(out->memory,
                            core->allocator.allocate(req, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                                     ResourceKind::Buffer));
  }
  // The buffer is bound at its allocation's offset within the memory object.
  VK(vkBindBufferMemory(core->device, out->buffer, out->memory.memory, out->memory.offset));
  // Some device-local memory is host visible too (every memory of a CPU device); only buffers
  // asked for as host visible use the mapping.
  if (host_visible) {
    // Only here do the mapping pointer and the coherence flag come from the allocation. A buffer
    // that is not host visible keeps whatever defaults BufferImpl gives these fields.
    out->host = out->memory.host;
    out->coherent = out->memory.coherent;
    // Like device memory, host memory reads as zero until written: a GPU write that does not
    // cover it all clears it first, and a mapping before any GPU write zeroes it then. Memory a
    // caller only ever reads where it wrote (read-back slots, most of a staging page) is then
    // never touched beyond that.
  }
  core->name(VK_OBJECT_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(out->buffer), desc.label);
  return out;
}

}  // namespace detail

using detail::DeviceImpl;
using namespace detail;  // the conversion and check helpers above

namespace {
// These casts assume every Device is a DeviceImpl.
DeviceImpl& impl(Device& d) { return static_cast<DeviceImpl&>(d); }
const DeviceImpl& impl(const Device& d) { return static_cast<const DeviceImpl&>(d); }
}  // namespace

const std::string& Device::label() const { return impl(*this).label; }
const AdapterInfo& Device::adapter_info() const { return impl(*this).info; }
const Limits& Device::limits() const { return impl(*this).limits; }
bool Device::validation_enabled() const { return impl(*this).core->instance->validation; }

std::shared_ptr<Queue> Device::queue() {
  // This is the aliasing constructor. The returned pointer shares ownership of the Device but
  // points at its queue_facade member, so holding the queue keeps the device alive.
  return std::shared_ptr<Queue>(shared_from_this(), &impl(*this).queue_facade);
}

void Device::poll() { impl(*this).do_poll(); }
void Device::wait(std::optional<SubmissionIndex> index) { impl(*this).do_wait(index); }

common::Status compile_ahead(std::string_view glsl, ShaderStage stage, std::string_view entry) {
  // Any stage value other than Vertex or Fragment alone, including combined flags, compiles as
  // compute.
  const GlslStage glsl_stage = stage == ShaderStage::Vertex     ? GlslStage::Vertex
                               : stage == ShaderStage::Fragment ? GlslStage::Fragment
                                                                : GlslStage::Compute;
  // The SPIR-V is discarded; only a compile error matters to the caller.
  PLOVIK_ASSIGN_OR_RETURN(auto spirv, compile_glsl(glsl, glsl_stage, entry));
  (void)spirv;
  return {};
}

common::Result<std::shared_ptr<Texture>> Device::create_texture(const TextureDescriptor& desc) {
  auto& d = impl(*this);
  const auto& s = desc.size;
  const std::string& label = desc.label;
  // The checks run in order: zero sides, layer count for 2D, side limits, usage, 3D attachments,
  // view formats, and finally device support. The first failure is returned.
  if (s.width == 0 || s.height == 0 || s.depth_or_array_layers == 0) {
    return common::fail(fmt::format("texture \"{}\": size {}x{}x{} has a zero side", label, s.width, s.height,
                                    s.depth_or_array_layers));
  }
  const bool is_3d = desc.dimension == TextureDimension::D3;
  const std::uint32_t max_side = is_3d ? d.limits.max_texture_dimension_3d : d.limits.max_texture_dimension_2d;
  if (!is_3d && s.depth_or_array_layers != 1) {
    return common::fail(fmt::format("texture \"{}\": 2D textures have one layer", label));
  }
  // For 3D textures the 3D limit applies to all three sides; for 2D only width and height are
  // checked. With a 2D limit of 8192, a width of 8193 fails.
  if (s.width > max_side || s.height > max_side || (is_3d && s.depth_or_array_layers > max_side)) {
    return common::fail(fmt::format("texture \"{}\": size {}x{}x{} exceeds the limit of {} a side", label,
                                    s.width, s.height, s.depth_or_array_layers, max_side));
  }
  if (empty(desc.usage)) return common::fail(fmt::format("texture \"{}\": no usage", label));
  if (is_3d && has(desc.usage, TextureUsage::RenderAttachment)) {
    return common::fail(fmt::format("texture \"{}\": a 3D texture cannot be a render attachment", label));
  }
  // formats[0] is always the texture's own format. A view format equal to it is accepted and not
  // added again. The only other format allowed is the Rgba8Unorm / Rgba8UnormSrgb twin.
  std::vector<VkFormat> formats{detail::to_vk(desc.format)};
  for (TextureFormat f : desc.view_formats) {
    const bool twin = (f == TextureFormat::Rgba8Unorm && desc.format == TextureFormat::Rgba8UnormSrgb) ||
                      (f == TextureFormat::Rgba8UnormSrgb && desc.format == TextureFormat::Rgba8Unorm);
    if (f != desc.format && !twin) {
      return common::fail(fmt::format("texture \"{}\": {} cannot be viewed as {}", label, name(desc.format), name(f)));
    }
    if (f != desc.format) formats.push_back(detail::to_vk(f));
  }

  // Transfer destination always: new textures are cleared to zero by the layer.
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // CopyDst and usage bits not listed here add no Vulkan bits beyond the TRANSFER_DST that is
  // always set.
  if (has(desc.usage, TextureUsage::CopySrc)) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (has(desc.usage, TextureUsage::TextureBinding)) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (has(desc.usage, TextureUsage::RenderAttachment)) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  const VkImageType type = is_3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  // MUTABLE_FORMAT and the format list are used only when a second format was added, so a texture
  // viewed only in its own format stays immutable.
  const VkImageCreateFlags flags = formats.size() > 1 ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;

  VkImageFormatProperties supported{};
  // Support is queried with the same type, tiling, usage and flags used for creation, so an
  // unsupported combination fails with a readable message before vkCreateImage.
  if (vkGetPhysicalDeviceImageFormatProperties(d.core->physical, formats[0], type, VK_IMAGE_TILING_OPTIMAL, usage,
                                               flags, &supported) != VK_SUCCESS) {
    return common::fail(fmt::format("texture \"{}\": the device cannot use {} for this usage", label, name(desc.format)));
  }

  auto out = std::make_shared<detail::TextureImpl>(d.core, desc);
  VkImageFormatListCreateInfo list{};
  list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
  list.viewFormatCount = static_cast<std::uint32_t>(formats.size());
  list.pViewFormats = formats.data();
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.pNext = formats.size() > 1 ? &list : nullptr;
  info.flags = flags;
  info.imageType = type;
  info.format = formats[0];
  // For 2D textures the depth is already forced to 1. A 3D texture carries its depth in the
  // extent, while arrayLayers stays 1.
  info.extent = {s.width, s.height, is_3d ? s.depth_or_array_layers : 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VK(vkCreateImage(d.core->device, &info, nullptr, &out->image));
  VkMemoryRequirements req{};
  vkGetImageMemoryRequirements(d.core->device, out->image, &req);
  // Images are allocated from device-local memory only.
  PLOVIK_ASSIGN_OR_RETURN(out->memory,
                          d.core->allocator.allocate(req, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                                     detail::ResourceKind::Image));
  VK(vkBindImageMemory(d.core->device, out->image, out->memory.memory, out->memory.offset));
  d.core->name(VK_OBJECT_TYPE_IMAGE, reinterpret_cast<std::uint64_t>(out->image), label);
  return std::shared_ptr<Texture>(std::move(out));
}

common::Result<std::shared_ptr<TextureView>> Texture::create_view(const TextureViewDescriptor& desc) {
  auto& tex = static_cast<detail::TextureImpl&>(*this);
  // The view format defaults to the texture's own. Any other format must be listed in
  // view_formats, and create_texture allows only the sRGB twin there.
  const TextureFormat format = desc.format.value_or(desc_.format);
  if (format != desc_.format &&
      std::find(desc_.view_formats.begin(), desc_.view_formats.end(), format) == desc_.view_formats.end()) {
    return common::fail(fmt::format("view \"{}\": texture \"{}\" does not allow the view format {}", desc.label,
                                    desc_.label, name(format)));
  }
  // The view holds the texture through shared_from_this, which its destructor relies on to reach
  // the device.
  auto out = std::make_shared<detail::TextureViewImpl>(desc.label, format, shared_from_this());
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = tex.image;
  // A view has the same dimension as its texture and covers its single mip level and layer.
  info.viewType = desc_.dimension == TextureDimension::D3 ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D;
  info.format = detail::to_vk(format);
  info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VK(vkCreateImageView(tex.core->device, &info, nullptr, &out->view));
  tex.core->name(VK_OBJECT_TYPE_IMAGE_VIEW, reinterpret_cast<std::uint64_t>(out->view), desc.label);
  return std::shared_ptr<TextureView>(std::move(out));
}

common::Result<std::shared_ptr<Buffer>> Device::create_buffer(const BufferDescriptor& desc) {
  auto& d = impl(*this);
  // These checks come first: size 0, size over the device limit, then no usage at all.
  if (desc.size == 0) return common::fail(fmt::format("buffer \"{}\": size 0", desc.label));
  if (desc.size > d.limits.max_buffer_size) {
    return common::fail(fmt::format("buffer \"{}\": {} bytes exceed the limit of {}", desc.label, desc.size,
                                    d.limits.max_buffer_size));
  }
  if (empty(desc.usage)) return common::fail(fmt::format("buffer \"{}\": no usage", desc.label));
  const bool map_read = has(desc.usage, BufferUsage::MapRead);
  // Beyond WebGPU: shaders may write a buffer the CPU maps (memory the CPU reads anyway on a CPU
  // device, which saves a copy).
  if (map_read && !has(BufferUsage::MapRead | BufferUsage::CopyDst | BufferUsage::Storage, desc.usage)) {
    return common::fail(fmt::format("buffer \"{}\": MapRead goes only with CopyDst and Storage, not {}",
                                    desc.label, buffer_usage_text(desc.usage)));
  }
  // Transfer destination always: device buffers are cleared to zero by the layer.
  PLOVIK_ASSIGN_OR_RETURN(auto out, d.make_buffer(desc, VK_BUFFER_USAGE_TRANSFER_DST_BIT, map_read));
  return std::shared_ptr<Buffer>(std::move(out));
}

// No fields are validated. Anisotropy is fixed at 1 and the border colour is a fixed constant.
common::Result<std::shared_ptr<Sampler>> Device::create_sampler(const SamplerDescriptor& desc) {
  auto& d = impl(*this);
  auto out = std::make_shared<detail::SamplerImpl>(d.core, desc.label);
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = to_vk(desc.mag_filter);
  info.minFilter = to_vk(desc.min_filter);
  info.mipmapMode = desc.mipmap_filter == FilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                             : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = to_vk(desc.address_mode_u);
  info.addressModeV = to_vk(desc.address_mode_v);
  info.addressModeW = to_vk(desc.address_mode_w);
  info.maxAnisotropy = 1.0f;
  info.minLod = desc.lod_min_clamp;
  info.maxLod = desc.lod_max_clamp;
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  VK(vkCreateSampler(d.core->device, &info, nullptr, &out->sampler));
  d.core->name(VK_OBJECT_TYPE_SAMPLER, reinterpret_cast<std::uint64_t>(out->sampler), desc.label);
  return std::shared_ptr<Sampler>(std::move(out));
}

common::Result<std::shared_ptr<BindGroupLayout>> Device::create_bind_group_layout(
    const BindGroupLayoutDescriptor& desc) {
  auto& d = impl(*this);
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (const auto& e : desc.entries) {
    // A binding number may appear only once, and each binding must be visible to at least one
    // stage. Every entry becomes exactly one descriptor.
    for (const auto& other : bindings) {
      if (other.binding == e.binding) {
        return common::fail(fmt::format("bind group layout \"{}\": binding {} appears twice", desc.label, e.binding));
      }
    }
    if (empty(e.visibility)) {
      return common::fail(fmt::format("bind group layout \"{}\": binding {} is visible to no stage", desc.label,
                                      e.binding));
    }
    VkDescriptorSetLayoutBinding b{};
    b.binding = e.binding;
    b.descriptorType = detail::descriptor_type(e);
    b.descriptorCount = 1;
    b.stageFlags = to_vk(e.visibility);
    bindings.push_back(b);
  }
  auto out = std::make_shared<detail::BindGroupLayoutImpl>(d.core, desc);
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = static_cast<std::uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  VK(vkCreateDescriptorSetLayout(d.core->device, &info, nullptr, &out->layout));
  d.core->name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, reinterpret_cast<std::uint64_t>(out->layout), desc.label);
  return std::shared_ptr<BindGroupLayout>(std::move(out));
}

common::Result<std::shared_ptr<BindGroup>> Device::create_bind_group(const BindGroupDescriptor& desc) {
  auto& d = impl(*this);
  const std::string& label = desc.label;
  // The layout must be present and of this device, and the entry count must equal the layout's.
  if (!desc.layout) return common::fail(fmt::format("bind group \"{}\": no layout", label));
  auto& layout = static_cast<detail::BindGroupLayoutImpl&>(*desc.layout);
  if (layout.core != d.core) return common::fail(fmt::format("bind group \"{}\": layout of another device", label));
  if (desc.entries.size() != layout.entries().size()) {
    return common::fail(fmt::format("bind group \"{}\": {} entries for a layout of {}", label, desc.entries.size(),
                                    layout.entries().size()));
  }

  // Check every entry first; the Vulkan descriptors are written only when all are valid.
  struct Write {
    // Each pair points into desc and the layout, which outlive this call; nothing is copied before
    // the Vulkan writes.
    const BindGroupLayoutEntry* layout;
    const BindGroupEntry* entry;
  };
  std::vector<Write> writes;
  // With the counts equal, an entry whose binding is not in the layout leaves some layout binding
  // unmatched, and that binding is reported as missing.
  for (const auto& le : layout.entries()) {
    auto it = std::find_if(desc.entries.begin(), desc.entries.end(),
                           [&](const BindGroupEntry& e) { return e.binding == le.binding; });
    if (it == desc.entries.end()) {
      return common::fail(fmt::format("bind group \"{}\": binding {} is missing", label, le.binding));
    }
    const auto where = fmt::format("bind group \"{}\" binding {}", label, le.binding);
    if (const auto* bl = std::get_if<BufferBindingLayout>(&le.type)) {
      const auto* bb = std::get_if<BufferBinding>(&it->resource);
      if (bb == nullptr || !bb->buffer) return common::fail(fmt::format("{}: needs a buffer", where));
      const auto& buf = static_cast<const detail::BufferImpl&>(*bb->buffer);
      if (buf.core != d.core) return common::fail(fmt::format("{}: buffer of another device", where));
      const bool uniform = bl->type == BufferBindingType::Uniform;
      const BufferUsage need = uniform ? BufferUsage::Uniform : BufferUsage::Storage;
      if (!has(buf.usage(), need)) {
        return common::fail(fmt::format("{}: buffer \"{}\" lacks {} usage", where, buf.label(),
                                        uniform ? "Uniform" : "Storage"));
      }
      // The offset is checked before the subtraction below, so buf.size() - offset cannot wrap. An
      // omitted size means the rest of the buffer: a 1024-byte buffer at offset 256 gives 768.
      if (bb->offset > buf.size()) return common::fail(fmt::format("{}: offset beyond the buffer", where));
      const std::uint64_t size = bb->size.value_or(buf.size() - bb->offset);
      if (size == 0 || bb->offset + size > buf.size()) {
        return common::fail(fmt::format("{}: range {}+{} does not fit buffer \"{}\" of {} bytes", where, bb->offset,
                                        size, buf.label(), buf.size()));
      }
      // The offset must be a multiple of the device's alignment for that binding kind. With an
      // alignment of 256, offsets 0, 256, 512 and so on pass.
      const std::uint64_t align =
          uniform ? d.limits.min_uniform_buffer_offset_alignment : d.limits.min_storage_buffer_offset_alignment;
      if (bb->offset % align != 0) {
        return common::fail(fmt::format("{}: offset {} is not a multiple of {}", where, bb->offset, align));
      }
      const std::uint64_t max =
          uniform ? d.limits.max_uniform_buffer_binding_size : d.limits.max_storage_buffer_binding_size;
      if (size > max) {
        return common::fail(fmt::format("{}: {} bytes exceed the binding limit of {}", where, size, max));
      }
    } else if (std::holds_alternative<SamplerBindingLayout>(le.type)) {
      const auto* s = std::get_if<std::shared_ptr<Sampler>>(&it->resource);
      if (s == nullptr || !*s) return common::fail(fmt::format("{}: needs a sampler", where));
      if (static_cast<const detail::SamplerImpl&>(**s).core != d.core) {
        return common::fail(fmt::format("{}: sampler of another device", where));
      }
    } else {
      const auto& tl = std::get<TextureBindingLayout>(le.type);
      const auto* v = std::get_if<std::shared_ptr<TextureView>>(&it->resource);
      if (v == nullptr || !*v) return common::fail(fmt::format("{}: needs a texture view", where));
      const auto& view = static_cast<const detail::TextureViewImpl&>(**v);
      const auto& tex = view.tex();
      if (tex.core != d.core) return common::fail(fmt::format("{}: texture of another device", where));
      if (!has(tex.usage(), TextureUsage::TextureBinding)) {
        return common::fail(fmt::format("{}: texture \"{}\" lacks TextureBinding usage", where, tex.label()));
      }
      if (!sample_type_fits(view.format(), tl.sample_type)) {
        return common::fail(fmt::format("{}: a {} view does not fit the layout's sample type", where,
                                        name(view.format())));
      }
      // The texture's dimension is compared with the layout's. create_view gives a 3D texture a 3D
      // view, so the two agree.
      const bool view_3d = tex.dimension() == TextureDimension::D3;
      if (view_3d != (tl.view_dimension == TextureViewDimension::D3)) {
        return common::fail(fmt::format("{}: view dimension does not match the layout", where));
      }
    }
    writes.push_back({&le, &*it});
  }

  // The descriptor set is allocated only after every entry has passed, so a failed check never
  // leaves a set behind.
  auto out = std::make_shared<detail::BindGroupImpl>(d.core, desc);
  // The descriptors are counted by type and handed to the allocator along with the set layout.
  detail::DescriptorAllocator::Needs needs;
  for (const auto& w : writes) {
    switch (detail::descriptor_type(*w.layout)) {
      case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
        ++needs.uniform_buffers;
        break;
      case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
        ++needs.storage_buffers;
        break;
      case VK_DESCRIPTOR_TYPE_SAMPLER:
        ++needs.samplers;
        break;
      default:
        ++needs.sampled_images;
        break;
    }
  }
  PLOVIK_ASSIGN_OR_RETURN(auto pool_and_set, d.core->descriptors.allocate(layout.layout, needs));
  std::tie(out->pool, out->set) = pool_and_set;

  // Both vectors are sized up front so the pointers stored into each VkWriteDescriptorSet stay
  // valid; a growing vector would move them. Each write uses only one of its two slots.
  std::vector<VkDescriptorBufferInfo> buffer_infos(writes.size());
  std::vector<VkDescriptorImageInfo> image_infos(writes.size());
  std::vector<VkWriteDescriptorSet> vk_writes;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = out->set;
    w.dstBinding = writes[i].layout->binding;
    w.descriptorCount = 1;
    w.descriptorType = detail::descriptor_type(*writes[i].layout);
    const auto& resource = writes[i].entry->resource;
    if (const auto* bb = std::get_if<BufferBinding>(&resource)) {
      const auto& buf = static_cast<const detail::BufferImpl&>(*bb->buffer);
      // The range uses the same default as validation, the rest of the buffer after the offset.
      buffer_infos[i] = {buf.buffer, bb->offset, bb->size.value_or(buf.size() - bb->offset)};
      w.pBufferInfo = &buffer_infos[i];
    } else if (const auto* s = std::get_if<std::shared_ptr<Sampler>>(&resource)) {
      image_infos[i].sampler = static_cast<const detail::SamplerImpl&>(**s).sampler;
      w.pImageInfo = &image_infos[i];
    } else {
      const auto& view = static_cast<const detail::TextureViewImpl&>(*std::get<std::shared_ptr<TextureView>>(resource));
      image_infos[i].imageView = view.view;
      // Sampled textures are written with the shader-read-only layout.
      image_infos[i].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      w.pImageInfo = &image_infos[i];
    }
    vk_writes.push_back(w);
  }
  // All descriptors are written in one call; no copies are made.
  vkUpdateDescriptorSets(d.core->device, static_cast<std::uint32_t>(vk_writes.size()), vk_writes.data(), 0, nullptr);
  d.core->name(VK_OBJECT_TYPE_DESCRIPTOR_SET, reinterpret_cast<std::uint64_t>(out->set), label);
  return std::shared_ptr<BindGroup>(std::move(out));
}

common::Result<std::shared_ptr<PipelineLayout>> Device::create_pipeline_layout(const PipelineLayoutDescriptor& desc) {
  auto& d = impl(*this);
  // More bind group layouts than the device limit fail, as does any null layout.
  if (desc.bind_group_layouts.size() > d.limits.max_bind_groups) {
    return common::fail(fmt::format("pipeline layout \"{}\": more than {} bind groups", desc.label,
                                    d.limits.max_bind_groups));
  }
  std::vector<VkDescriptorSetLayout> sets;
  for (const auto& l : desc.bind_group_layouts) {
    if (!l) return common::fail(fmt::format("pipeline layout \"{}\": a bind group layout is missing", desc.label));
    sets.push_back(static_cast<const detail::BindGroupLayoutImpl&>(*l).layout);
  }
  auto out = std::make_shared<detail::PipelineLayoutImpl>(d.core, desc);
  VkPipelineLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  info.setLayoutCount = static_cast<std::uint32_t>(sets.size());
  info.pSetLayouts = sets.data();
  VK(vkCreatePipelineLayout(d.core->device, &info, nullptr, &out->layout));
  d.core->name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, reinterpret_cast<std::uint64_t>(out->layout), desc.label);
  return std::shared_ptr<PipelineLayout>(std::move(out));
}

common::Result<std::shared_ptr<ShaderModule>> Device::create_shader_module(const ShaderModuleDescriptor& desc) {
  // Only the GLSL text is kept. Compilation happens per stage when a pipeline is created, so
  // source errors surface then.
  if (desc.glsl.empty()) return common::fail(fmt::format("shader \"{}\": no source", desc.label));
  return std::shared_ptr<ShaderModule>(std::make_shared<detail::ShaderModuleImpl>(desc));
}

common::Result<std::shared_ptr<RenderPipeline>> Device::create_render_pipeline(const RenderPipelineDescriptor& desc) {
  auto& d = impl(*this);
  // A missing layout or module fails before any compilation.
  if (!desc.layout || !desc.module) {
    return common::fail(fmt::format("render pipeline \"{}\": needs a layout and a module", desc.label));
  }
  detail::ScopedModule vs{d.core->device}, fs{d.core->device};
  // The vertex and fragment stages are compiled separately from the same source, each with its own
  // entry name. The first compile error is returned, and any module already made is destroyed by
  // its ScopedModule.
  PLOVIK_RETURN_IF_ERROR(detail::make_module(*d.core, desc.module->glsl(), detail::GlslStage::Vertex,
                                             desc.vertex_entry, desc.label, vs));
  PLOVIK_RETURN_IF_ERROR(detail::make_module(*d.core, desc.module->glsl(), detail::GlslStage::Fragment,
                                             desc.fragment_entry, desc.label, fs));
  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs.module;
  // Both stages are created with the entry point name "main", whatever vertex_entry and
  // fragment_entry say; those names go only to compile_glsl.
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fs.module;
  stages[1].pName = "main";

  // The vertex input state is empty: no vertex buffers or attributes are described.
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = desc.topology == PrimitiveTopology::TriangleStrip ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP
                                                                        : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // One viewport and one scissor are declared with no values. Both are dynamic states, so the
  // values come from command recording.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // Nothing is culled, so triangle winding does not matter.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // Blending is off and all four channels are written.
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                              VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo blend{};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  const VkFormat color = detail::to_vk(desc.color_format);
  // The pipeline declares a single colour attachment format instead of a render pass object.
  // RenderPass::draw compares this format with the attachment's.
  VkPipelineRenderingCreateInfo rendering{};
  rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &color;

  VkGraphicsPipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.pNext = &rendering;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = static_cast<const detail::PipelineLayoutImpl&>(*desc.layout).layout;

  // The pipeline keeps its layout so that draw and dispatch can check bound groups against it.
  auto out = std::make_shared<detail::RenderPipelineImpl>(d.core, desc.label, desc.color_format, desc.layout);
  // pipeline_cache may be VK_NULL_HANDLE, in which case Vulkan creates the pipeline without a
  // cache.
  VK(vkCreateGraphicsPipelines(d.core->device, d.core->pipeline_cache, 1, &info, nullptr, &out->pipeline));
  d.core->name(VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<std::uint64_t>(out->pipeline), desc.label);
  return std::shared_ptr<RenderPipeline>(std::move(out));
}

common::Result<std::shared_ptr<ComputePipeline>> Device::create_compute_pipeline(
    const ComputePipelineDescriptor& desc) {
  auto& d = impl(*this);
  if (!desc.layout || !desc.module) {
    return common::fail(fmt::format("compute pipeline \"{}\": needs a layout and a module", desc.label));
  }
  detail::ScopedModule cs{d.core->device};
  std::array<std::uint32_t, 3> local{};
  PLOVIK_RETURN_IF_ERROR(detail::make_module(*d.core, desc.module->glsl(), detail::GlslStage::Compute, desc.entry,
                                             desc.label, cs, &local));
  // The product is 64-bit so large local sizes cannot wrap: 16 x 16 x 4 gives 1024 invocations.
  const std::uint64_t invocations = std::uint64_t{local[0]} * local[1] * local[2];
  if (invocations > d.limits.max_compute_invocations_per_workgroup) {
    return common::fail(fmt::format("compute pipeline \"{}\": {} invocations per workgroup exceed {}", desc.label,
                                    invocations, d.limits.max_compute_invocations_per_workgroup));
  }
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = cs.module;
  // As for render pipelines, the entry point name is "main", while desc.entry went only to
  // compile_glsl.
  info.stage.pName = "main";
  info.layout = static_cast<const detail::PipelineLayoutImpl&>(*desc.layout).layout;
  auto out = std::make_shared<detail::ComputePipelineImpl>(d.core, desc.label, desc.layout);
  VK(vkCreateComputePipelines(d.core->device, d.core->pipeline_cache, 1, &info, nullptr, &out->pipeline));
  d.core->name(VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<std::uint64_t>(out->pipeline), desc.label);
  return std::shared_ptr<ComputePipeline>(std::move(out));
}

CommandEncoder Device::create_command_encoder(std::string label) {
  auto& d = impl(*this);
  // The recording copies the device limits so its checks need nothing else from the device. The
  // core ties every recorded object to this device.
  auto recording = std::make_shared<detail::Recording>();
  recording->core = d.core;
  recording->limits = d.limits;
  recording->label = std::move(label);
  return CommandEncoder(std::move(recording));
}

// ---- Buffer mapping -------------------------------------------------------------------------

void Buffer::map_async(MapMode, std::uint64_t offset, std::uint64_t size, std::function<void(common::Status)> done) {
  // The map mode is unnamed and not used.
  auto& self = static_cast<detail::BufferImpl&>(*this);
  // The buffer holds only a weak reference to its device. If the device is gone, the request is
  // dropped.
  auto device = self.device.lock();
  if (!device) return;  // `done` is dropped uncalled: there is no device to complete it
  device->request_map(std::static_pointer_cast<detail::BufferImpl>(shared_from_this()), offset, size,
                      std::move(done));
}

common::Result<std::span<const std::byte>> Buffer::mapped_range(std::uint64_t offset, std::uint64_t size) const {
  const auto& self = static_cast<const detail::BufferImpl&>(*this);
  // Map state is read under map_mu. The range must lie inside the mapped window, and offset + size
  // must not wrap. For a mapping at 256 of 512 bytes, 300+100 passes and 700+100 fails.
  std::lock_guard lock(self.map_mu);
  if (self.map_state != detail::BufferImpl::MapState::Mapped) {
    return common::fail(fmt::format("buffer \"{}\" is not mapped", desc_.label));
  }
  if (offset < self.mapped_offset || offset + size > self.mapped_offset + self.mapped_size || offset + size < offset) {
    return common::fail(fmt::format("buffer \"{}\": range {}+{} is outside the mapping", desc_.label, offset, size));
  }
  // The span starts at host + offset, so the offset is measured from the start of the buffer.
  return std::span<const std::byte>(self.host + offset, size);
}

void Buffer::unmap() {
  auto& self = static_cast<detail::BufferImpl&>(*this);
  std::lock_guard lock(self.map_mu);
  // A pending request sees the new generation and completes with an error.
  self.map_state = detail::BufferImpl::MapState::Unmapped;
  // Unmapping always resets the state and bumps the generation, even when the buffer was not
  // mapped.
  ++self.map_generation;
}

}  // namespace platform::gpu
