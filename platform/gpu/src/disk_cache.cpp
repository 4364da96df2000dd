// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "disk_cache.hpp"

#include <fmt/format.h>
#include <glslang/build_info.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/atomic_file.hpp"
#include "common/cache_folder.hpp"
#include "common/log.hpp"

#ifndef PLOVIK_VERSION
#error "PLOVIK_VERSION must name the program's version"
#endif

namespace platform::gpu::detail {
namespace {

std::shared_ptr<spdlog::logger> logger() { return common::log::get("platform::gpu"); }

// Bumped whenever what a file holds, or how GLSL becomes SPIR-V, changes without a new version.
constexpr std::uint32_t kFormat = 1;
// Each magic tags one kind of file; checked_payload compares all eight bytes, the trailing zero
// included, so a pipeline file is never read as a shader file or the other way round.
constexpr char kShaderMagic[8] = {'P', 'L', 'V', 'K', 'S', 'P', 'V', '\0'};
constexpr char kPipelineMagic[8] = {'P', 'L', 'V', 'K', 'P', 'C', 'H', '\0'};
// 64 << 20 is 67,108,864 bytes. It is passed to read_cache_file as the largest file either loader
// will read.
constexpr std::size_t kMaxFile = 64u << 20;  // far above any real cache; a bigger file is not ours
// The standard SPIR-V magic number, which every module must have as its first word.
constexpr std::uint32_t kSpirvMagic = 0x07230203;

// The file header: magic, format, entry count (shaders) or 0, the build, the payload's length
// and hash. The payload follows.
struct Header {
  char magic[8];
  std::uint32_t format;
  std::uint32_t count;
  std::uint64_t build;
  std::uint64_t payload_bytes;
  std::uint64_t payload_hash;
};
// The fields add up to 8+4+4+8+8+8 = 40 bytes with no padding, so copying the struct's raw bytes
// in and out gives the exact on-disk layout, in host byte order.
static_assert(sizeof(Header) == 40);

// 64-bit FNV-1a with the standard offset basis and prime. Passing an earlier result as `h`
// continues the hash, so several pieces hash as if joined.
std::uint64_t fnv1a(std::span<const std::byte> bytes, std::uint64_t h = 0xcbf29ce484222325ull) {
  for (std::byte b : bytes) {
    h ^= static_cast<std::uint8_t>(b);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::uint64_t fnv1a(std::string_view text, std::uint64_t h = 0xcbf29ce484222325ull) {
  return fnv1a(std::as_bytes(std::span(text.data(), text.size())), h);
}

// The program build whose files these are: its version, the compiler's and the file format.
std::uint64_t build_key() {
  static const std::uint64_t key = fnv1a(fmt::format("plovik {} glslang {}.{}.{}{} format {}", PLOVIK_VERSION,
                                                     GLSLANG_VERSION_MAJOR, GLSLANG_VERSION_MINOR,
                                                     GLSLANG_VERSION_PATCH, GLSLANG_VERSION_FLAVOR, kFormat));
  return key;
}

// The payload of a file with `magic`, checked against its header, or nothing with `why`.
std::optional<std::string_view> checked_payload(std::string_view file, const char (&magic)[8], Header& header,
                                                std::string& why) {
  if (file.size() < sizeof(Header)) {
    why = fmt::format("{} bytes is shorter than the header", file.size());
    return std::nullopt;
  }
  // The header is copied out rather than cast in place, because the file's bytes need not be
  // aligned for the struct.
  std::memcpy(&header, file.data(), sizeof header);
  const std::string_view payload = file.substr(sizeof(Header));
  // The checks run in this order and `why` gets only the first failure. Magic and build come
  // before the length and hash, so a foreign file is not reported as corrupt.
  if (std::memcmp(header.magic, magic, sizeof magic) != 0) {
    why = "not a cache file";
  } else if (header.format != kFormat || header.build != build_key()) {
    why = "made by another build";
  } else if (header.payload_bytes != payload.size()) {
    why = fmt::format("{} bytes where the header says {}", payload.size(), header.payload_bytes);
  } else if (header.payload_hash != fnv1a(payload)) {
    why = "checksum mismatch";
  } else {
    return payload;
  }
  return std::nullopt;
}

std::string with_header(const char (&magic)[8], std::uint32_t count, std::string_view payload) {
  Header header{};
  std::memcpy(header.magic, magic, sizeof magic);
  header.format = kFormat;
  header.count = count;
  header.build = build_key();
  header.payload_bytes = payload.size();
  header.payload_hash = fnv1a(payload);
  // The header's raw bytes go first and the payload follows, which is the layout checked_payload
  // expects.
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out.append(payload);
  return out;
}

// Writes a cache file; a failure is only a lost head start for the next run.
void write_cache_file(const std::string& name, std::string_view bytes) {
  const auto folder = cache_folder();
  if (!folder) {
    logger()->debug("no cache folder (neither XDG_CACHE_HOME nor HOME is an absolute path): {} not kept", name);
    return;
  }
  std::error_code ec;
  // Errors here are ignored on purpose. If the parents could not be made, the mkdir below fails
  // and reports it.
  std::filesystem::create_directories(folder->parent_path(), ec);
  // Only the leaf folder gets mode 0700. An existing folder is accepted as it is.
  if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
    logger()->debug("cache folder {} cannot be made ({}): {} not kept", folder->string(), std::strerror(errno), name);
    return;
  }
  if (auto written = common::write_file_atomic(*folder / name, bytes, 0600); !written) {
    logger()->debug("{} not kept: {}", name, written.error());
    return;
  }
  logger()->debug("kept {} ({} bytes) in {}", name, bytes.size(), folder->string());
}

// ---- Shaders --------------------------------------------------------------------------------

constexpr const char* kShaderFile = "spirv-cache.bin";

// All shader state lives here. `loaded` makes the disk read happen once, and the other fields are
// used only under `mu`.
struct Shaders {
  std::once_flag loaded;
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<const std::vector<std::uint32_t>>> entries;  // mu
  // stored_spirv refuses these keys, so only entries that came from disk are served back.
  std::set<std::uint64_t> compiled_here;  // mu: entries this process added, not read
  bool changed = false;                   // mu
};

// Never destroyed: a detached warm-up thread may still be compiling when the process ends.
Shaders& shaders() {
  // The object is allocated and deliberately never freed, so it outlives static destruction.
  static Shaders* s = new Shaders;
  return *s;
}

// Entries: key (8 bytes), word count (4), reserved (4), the words.
std::optional<std::map<std::uint64_t, std::shared_ptr<const std::vector<std::uint32_t>>>> parse_shaders(
    std::string_view payload, std::uint32_t count, std::string& why) {
  std::map<std::uint64_t, std::shared_ptr<const std::vector<std::uint32_t>>> out;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t key = 0;
    std::uint32_t words = 0;
    // `at` only advances by amounts already checked against the size, so `at` never exceeds the
    // size and this subtraction cannot wrap. Each entry starts with 16 fixed bytes.
    if (payload.size() - at < 16) {
      why = "an entry runs past the end";
      return std::nullopt;
    }
    std::memcpy(&key, payload.data() + at, 8);
    std::memcpy(&words, payload.data() + at + 8, 4);
    at += 16;
    // A SPIR-V module header alone is five words, so anything shorter is rejected. Dividing the
    // remaining bytes by 4 avoids multiplying `words`. For example, 19 bytes left holds only 4
    // words, so an entry of 5 words fails.
    if (words < 5 || (payload.size() - at) / 4 < words) {
      why = "an entry runs past the end";
      return std::nullopt;
    }
    auto spirv = std::make_shared<std::vector<std::uint32_t>>(words);
    // The words are copied because the payload may be unaligned for uint32_t.
    std::memcpy(spirv->data(), payload.data() + at, std::size_t{words} * 4);
    at += std::size_t{words} * 4;
    if ((*spirv)[0] != kSpirvMagic) {
      why = "an entry is not SPIR-V";
      return std::nullopt;
    }
    // If a key appears twice, emplace keeps the first entry and drops the later one.
    out.emplace(key, std::move(spirv));
  }
  if (at != payload.size()) {
    why = "bytes after the last entry";
    return std::nullopt;
  }
  return out;
}

void load_shaders(Shaders& s) {
  const auto folder = cache_folder();
  if (!folder) return;
  const auto path = *folder / kShaderFile;
  const auto file = common::read_cache_file(path, kMaxFile);
  if (!file) {
    // A read failure with an empty error message is passed over silently. Any other failure is
    // logged.
    if (!file.error().empty()) {
      logger()->debug("shader cache {} ignored: {}", path.string(), file.error());
    }
    return;
  }
  std::string why;
  Header header{};
  auto payload = checked_payload(*file, kShaderMagic, header, why);
  std::optional<std::map<std::uint64_t, std::shared_ptr<const std::vector<std::uint32_t>>>> entries;
  // If the header check failed, `entries` stays empty and `why` still holds the reason from
  // checked_payload.
  if (payload) entries = parse_shaders(*payload, header.count, why);
  if (!entries) {
    logger()->debug("shader cache {} ignored: {}", path.string(), why);
    return;
  }
  logger()->debug("shader cache loaded: {} shaders from {}", entries->size(), path.string());
  std::lock_guard lock(s.mu);
  // store_spirv and save_shaders both go through loaded_shaders first, so this assignment happens
  // before any store and cannot discard newly compiled entries.
  s.entries = std::move(*entries);
}

Shaders& loaded_shaders() {
  Shaders& s = shaders();
  // Concurrent first callers wait here until the load has finished. A failed load is not retried.
  std::call_once(s.loaded, [&] { load_shaders(s); });
  return s;
}

// ---- Pipeline caches ------------------------------------------------------------------------

std::string pipeline_file(const VkPhysicalDeviceProperties& p) {
  std::string uuid;
  // The 16-byte UUID becomes 32 hex characters. For example, vendor 0x1234 and device 0xab gives
  // "vulkan-pipelines-1234-00ab-….bin".
  for (std::uint8_t b : p.pipelineCacheUUID) uuid += fmt::format("{:02x}", b);
  return fmt::format("vulkan-pipelines-{:04x}-{:04x}-{}.bin", p.vendorID, p.deviceID, uuid);
}

}  // namespace

std::optional<std::filesystem::path> cache_folder() { return common::cache_folder(); }

std::uint64_t shader_key(int stage, std::string_view entry, std::string_view source) {
  // The text "stage:entry\n" is hashed first and the source is chained after it. For example,
  // stage 4 with entry "main" is prefixed by "4:main\n", so the same source in another stage gets
  // a different key.
  std::uint64_t h = fnv1a(fmt::format("{}:{}\n", stage, entry));
  return fnv1a(source, h);
}

std::shared_ptr<const std::vector<std::uint32_t>> stored_spirv(std::uint64_t key) {
  Shaders& s = loaded_shaders();
  std::lock_guard lock(s.mu);
  const auto it = s.entries.find(key);
  // Returning a copy of the shared_ptr keeps the words alive after the lock is released. A null
  // result means a miss.
  return it == s.entries.end() || s.compiled_here.contains(key) ? nullptr : it->second;
}

void store_spirv(std::uint64_t key, std::shared_ptr<const std::vector<std::uint32_t>> spirv) {
  Shaders& s = loaded_shaders();
  std::lock_guard lock(s.mu);
  // An existing key is never overwritten. Storing a key that is already present, including one
  // read from disk, leaves `changed` and `compiled_here` untouched.
  if (s.entries.emplace(key, std::move(spirv)).second) {
    s.compiled_here.insert(key);
    s.changed = true;
  }
}

void save_shaders() {
  Shaders& s = loaded_shaders();
  std::string payload;
  std::uint32_t count = 0;
  {
    std::lock_guard lock(s.mu);
    // The flag is cleared before writing. If the write fails, nothing is retried until another
    // store sets it again.
    if (!s.changed) return;
    s.changed = false;
    // The whole map is written, disk entries included, in ascending key order. The payload is
    // built under the lock but the file is written after the lock is released.
    for (const auto& [key, spirv] : s.entries) {
      const std::uint32_t words = static_cast<std::uint32_t>(spirv->size());
      const std::uint32_t reserved = 0;
      payload.append(reinterpret_cast<const char*>(&key), 8);
      payload.append(reinterpret_cast<const char*>(&words), 4);
      payload.append(reinterpret_cast<const char*>(&reserved), 4);
      payload.append(reinterpret_cast<const char*>(spirv->data()), spirv->size() * 4);
      ++count;
    }
  }
  write_cache_file(kShaderFile, with_header(kShaderMagic, count, payload));
}

bool pipeline_cache_fits(std::span<const std::byte> data, const VkPhysicalDeviceProperties& p) {
  // The Vulkan cache header holds four uint32 fields (length, version, vendor, device) followed by
  // the 16-byte UUID, making 32 bytes.
  constexpr std::size_t kHeader = 16 + VK_UUID_SIZE;  // VkPipelineCacheHeaderVersionOne
  if (data.size() < kHeader) return false;
  std::uint32_t length = 0, version = 0, vendor = 0, device = 0;
  std::memcpy(&length, data.data(), 4);
  std::memcpy(&version, data.data() + 4, 4);
  std::memcpy(&vendor, data.data() + 8, 4);
  std::memcpy(&device, data.data() + 12, 4);
  // The header's stated length must lie between the header size and the data size, and the cache
  // must have been made for this exact vendor, device and cache UUID.
  return length >= kHeader && length <= data.size() && version == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
         vendor == p.vendorID && device == p.deviceID &&
         std::memcmp(data.data() + 16, p.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

std::vector<std::byte> load_pipeline_cache(const VkPhysicalDeviceProperties& properties) {
  const auto folder = cache_folder();
  if (!folder) return {};
  const auto path = *folder / pipeline_file(properties);
  const auto file = common::read_cache_file(path, kMaxFile);
  if (!file) {
    if (!file.error().empty()) {
      logger()->debug("pipeline cache {} ignored: {}", path.string(), file.error());
    }
    return {};
  }
  std::string why;
  Header header{};
  const auto payload = checked_payload(*file, kPipelineMagic, header, why);
  if (!payload) {
    logger()->debug("pipeline cache {} ignored: {}", path.string(), why);
    return {};
  }
  // The bytes are checked against this device a second time, because the file name alone is not
  // proof of where the data came from.
  const auto bytes = std::as_bytes(std::span(payload->data(), payload->size()));
  if (!pipeline_cache_fits(bytes, properties)) {
    logger()->debug("pipeline cache {} ignored: made by another driver or device", path.string());
    return {};
  }
  logger()->debug("pipeline cache loaded: {} bytes from {}", bytes.size(), path.string());
  // The returned vector is a copy, so the caller does not depend on the file buffer. Every failure
  // above returns an empty vector instead.
  return {bytes.begin(), bytes.end()};
}

void save_pipeline_cache(const VkPhysicalDeviceProperties& properties, std::span<const std::byte> data,
                         std::span<const std::byte> loaded) {
  // Empty data, or data not made for this device, is never written.
  if (data.empty() || !pipeline_cache_fits(data, properties)) return;
  // Data identical to what was loaded is skipped, so an unchanged cache does not rewrite the file.
  if (data.size() == loaded.size() && std::memcmp(data.data(), loaded.data(), data.size()) == 0) return;
  const std::string_view payload(reinterpret_cast<const char*>(data.data()), data.size());
  write_cache_file(pipeline_file(properties), with_header(kPipelineMagic, 0, payload));
}

}  // namespace platform::gpu::detail
