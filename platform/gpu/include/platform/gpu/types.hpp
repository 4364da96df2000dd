// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Plain types of the GPU layer: formats, usage flags, limits and the descriptors that create
// objects. Nothing here touches Vulkan; see device.hpp for the objects themselves.
//
// The layer follows WebGPU's model rather than Vulkan's: objects are created from descriptors,
// every object carries a debug label, new textures and buffers read as zero, the WebGPU default
// limits hold, and barriers, layout transitions and the lifetime of objects still used by the GPU
// are the layer's business.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform::gpu {

class Buffer;
class BindGroupLayout;
class Sampler;
class ShaderModule;
class PipelineLayout;
class TextureView;

// Bit-flag helpers for the usage and stage enumerations below.
template <typename E>
struct IsFlagEnum : std::false_type {};
template <typename E>
concept FlagEnum = IsFlagEnum<E>::value;

template <FlagEnum E>
constexpr E operator|(E a, E b) {
  using U = std::underlying_type_t<E>;
  return static_cast<E>(static_cast<U>(a) | static_cast<U>(b));
}

// True when every bit of `bits` is set in `flags`.
template <FlagEnum E>
constexpr bool has(E flags, E bits) {
  using U = std::underlying_type_t<E>;
  return (static_cast<U>(flags) & static_cast<U>(bits)) == static_cast<U>(bits);
}

template <FlagEnum E>
constexpr bool empty(E flags) {
  return static_cast<std::underlying_type_t<E>>(flags) == 0;
}

// ---- Adapters -------------------------------------------------------------------------------

// Printed as single identifiers ("DiscreteGpu", "Cpu", ...) by name().
enum class DeviceType { IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu, Other };
enum class Backend { Vulkan };

std::string_view name(DeviceType type);
std::string_view name(Backend backend);

struct AdapterInfo {
  std::string name;  // as the driver reports it, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)"
  DeviceType device_type = DeviceType::Other;
  Backend backend = Backend::Vulkan;
  std::string driver;            // driver name and version, for logs
  std::uint32_t api_version = 0;  // VK_MAKE_API_VERSION form
};

enum class PowerPreference { HighPerformance, LowPower };

// The WebGPU default limits. Every device enforces exactly these: a request beyond them is an
// error value, even where the driver would accept more.
struct Limits {
  std::uint32_t max_texture_dimension_2d = 8192;
  std::uint32_t max_texture_dimension_3d = 2048;
  std::uint64_t max_buffer_size = 268'435'456;
  std::uint64_t max_uniform_buffer_binding_size = 65'536;
  std::uint64_t max_storage_buffer_binding_size = 134'217'728;
  std::uint32_t min_uniform_buffer_offset_alignment = 256;
  std::uint32_t min_storage_buffer_offset_alignment = 256;
  std::uint32_t max_bind_groups = 4;
  std::uint32_t max_compute_invocations_per_workgroup = 256;
  std::uint32_t max_compute_workgroups_per_dimension = 65'535;
};

// Rows of a texture-to-buffer copy start at multiples of this many bytes.
inline constexpr std::uint32_t kCopyBytesPerRowAlignment = 256;

// ---- Textures -------------------------------------------------------------------------------

enum class TextureFormat { R8Unorm, R8Uint, Rgba8Unorm, Rgba8UnormSrgb, Rgba16Float };

std::string_view name(TextureFormat format);
std::uint32_t bytes_per_texel(TextureFormat format);
bool is_srgb(TextureFormat format);

enum class TextureDimension { D2, D3 };

enum class TextureUsage : std::uint32_t {
  None = 0,
  CopySrc = 1,
  CopyDst = 2,
  TextureBinding = 4,
  RenderAttachment = 16,
};
template <>
struct IsFlagEnum<TextureUsage> : std::true_type {};

struct Extent3d {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t depth_or_array_layers = 1;
  bool operator==(const Extent3d&) const = default;
};

struct Origin3d {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t z = 0;
};

// One mip level and one sample always. A 2D texture has depth 1 (no arrays).
struct TextureDescriptor {
  std::string label;
  Extent3d size;
  TextureDimension dimension = TextureDimension::D2;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  TextureUsage usage = TextureUsage::None;
  // Other formats views may take; only the sRGB / non-sRGB twin of `format` is allowed.
  std::vector<TextureFormat> view_formats;
};

struct TextureViewDescriptor {
  std::string label;
  std::optional<TextureFormat> format;  // default: the texture's format
};

// ---- Buffers and samplers -------------------------------------------------------------------

enum class BufferUsage : std::uint32_t {
  None = 0,
  MapRead = 1,  // only together with CopyDst and Storage (shaders writing what the CPU reads)
  CopySrc = 4,
  CopyDst = 8,
  Uniform = 64,
  Storage = 128,
};
template <>
struct IsFlagEnum<BufferUsage> : std::true_type {};

struct BufferDescriptor {
  std::string label;
  std::uint64_t size = 0;
  BufferUsage usage = BufferUsage::None;
};

enum class AddressMode { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode { Nearest, Linear };

// No comparison, anisotropy 1.
struct SamplerDescriptor {
  std::string label;
  AddressMode address_mode_u = AddressMode::ClampToEdge;
  AddressMode address_mode_v = AddressMode::ClampToEdge;
  AddressMode address_mode_w = AddressMode::ClampToEdge;
  FilterMode mag_filter = FilterMode::Nearest;
  FilterMode min_filter = FilterMode::Nearest;
  FilterMode mipmap_filter = FilterMode::Nearest;
  float lod_min_clamp = 0.0f;
  float lod_max_clamp = 32.0f;
};

// ---- Bind groups ----------------------------------------------------------------------------

enum class ShaderStage : std::uint32_t {
  None = 0,
  Vertex = 1,
  Fragment = 2,
  Compute = 4,
};
template <>
struct IsFlagEnum<ShaderStage> : std::true_type {};

enum class BufferBindingType { Uniform, Storage, ReadOnlyStorage };
enum class TextureSampleType { Float, UnfilterableFloat, Uint, Sint };
enum class TextureViewDimension { D2, D3 };

struct BufferBindingLayout {
  BufferBindingType type = BufferBindingType::Uniform;
  bool operator==(const BufferBindingLayout&) const = default;
};
struct SamplerBindingLayout {
  bool filtering = true;
  bool operator==(const SamplerBindingLayout&) const = default;
};
struct TextureBindingLayout {
  TextureSampleType sample_type = TextureSampleType::Float;
  TextureViewDimension view_dimension = TextureViewDimension::D2;
  bool operator==(const TextureBindingLayout&) const = default;
};

// In GLSL: `uniform`/`buffer` blocks, `sampler`, and `texture2D`/`texture3D`/`utexture2D`
// (combine with `sampler2D(tex, samp)`; texelFetch on a bare texture needs
// GL_EXT_samplerless_texture_functions).
struct BindGroupLayoutEntry {
  std::uint32_t binding = 0;
  ShaderStage visibility = ShaderStage::None;
  std::variant<BufferBindingLayout, SamplerBindingLayout, TextureBindingLayout> type;
  bool operator==(const BindGroupLayoutEntry&) const = default;
};

struct BindGroupLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

// A range of a buffer; without a size, the rest of the buffer from `offset`.
struct BufferBinding {
  std::shared_ptr<Buffer> buffer;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> size;
};

using BindingResource =
    std::variant<BufferBinding, std::shared_ptr<Sampler>, std::shared_ptr<TextureView>>;

struct BindGroupEntry {
  std::uint32_t binding = 0;
  BindingResource resource;
};

struct BindGroupDescriptor {
  std::string label;
  std::shared_ptr<BindGroupLayout> layout;
  std::vector<BindGroupEntry> entries;
};

struct PipelineLayoutDescriptor {
  std::string label;
  std::vector<std::shared_ptr<BindGroupLayout>> bind_group_layouts;  // group 0, 1, ...
};

// ---- Shaders and pipelines ------------------------------------------------------------------

// GLSL 450 text that may hold several entry points, like a WGSL module. An entry point is a
// `void name()` function; when a pipeline uses it, the text is compiled with `name` defined as
// `main` and one of PLOVIK_VERTEX, PLOVIK_FRAGMENT or PLOVIK_COMPUTE defined, so stage-specific
// inputs and outputs go under #ifdef.
struct ShaderModuleDescriptor {
  std::string label;
  std::string glsl;
};

enum class PrimitiveTopology { TriangleList, TriangleStrip };

// No vertex buffers (positions come from gl_VertexIndex), no depth, one sample, one colour target
// written without blending. Clip space is y-up as in WebGPU: the layer flips the viewport, so
// (-1, 1) is the top-left corner and gl_FragCoord has its origin at the top-left pixel.
struct RenderPipelineDescriptor {
  std::string label;
  std::shared_ptr<PipelineLayout> layout;
  std::shared_ptr<ShaderModule> module;
  std::string vertex_entry;
  std::string fragment_entry;
  PrimitiveTopology topology = PrimitiveTopology::TriangleStrip;
  TextureFormat color_format = TextureFormat::Rgba8Unorm;
};

struct ComputePipelineDescriptor {
  std::string label;
  std::shared_ptr<PipelineLayout> layout;
  std::shared_ptr<ShaderModule> module;
  std::string entry;
};

// ---- Commands -------------------------------------------------------------------------------

struct Color {
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
  double a = 0.0;
};

// Discard: the pass draws every pixel, so the old content is neither kept nor cleared (no fill
// of a texture never written, no clear of the attachment).
enum class LoadOp { Clear, Load, Discard };

struct RenderPassColorAttachment {
  std::shared_ptr<TextureView> view;
  LoadOp load = LoadOp::Clear;
  Color clear_value;  // used with LoadOp::Clear; results are always stored
};

struct RenderPassDescriptor {
  std::string label;
  RenderPassColorAttachment color;
};

struct TexelCopyBufferLayout {
  std::uint64_t offset = 0;
  std::uint32_t bytes_per_row = 0;
  std::uint32_t rows_per_image = 0;
};

// Mip level 0, all aspects.
struct TexelCopyTexture {
  std::shared_ptr<class Texture> texture;
  Origin3d origin;
};

struct TexelCopyBuffer {
  std::shared_ptr<Buffer> buffer;
  TexelCopyBufferLayout layout;
};

// Identifies one queue submission; submissions complete in increasing order.
struct SubmissionIndex {
  std::uint64_t value = 0;
  auto operator<=>(const SubmissionIndex&) const = default;
};

enum class MapMode { Read };

}  // namespace platform::gpu
