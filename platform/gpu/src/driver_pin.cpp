// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "driver_pin.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/cache_folder.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "platform/gpu/device.hpp"

#ifndef PLOVIK_VERSION
#error "PLOVIK_VERSION must name the program's version"
#endif

namespace platform::gpu {
namespace detail {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPinFile = "vulkan-driver.txt";
constexpr std::string_view kMagic = "plovik vulkan driver 1";
constexpr std::size_t kMaxFile = 64u << 10;

std::shared_ptr<spdlog::logger> logger() { return common::log::get("platform::gpu"); }

std::uint64_t fnv1a(std::string_view text, std::uint64_t h = 0xcbf29ce484222325ull) {
  for (char c : text) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

const char* preference_name(PowerPreference p) {
  return p == PowerPreference::HighPerformance ? "high-performance" : "low-power";
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ':');) {
    if (!item.empty() && item[0] == '/') out.push_back(item);
  }
  return out;
}

// The folders the loader reads driver manifests from, in its order.
std::vector<fs::path> driver_folders() {
  const std::string home = env_or("HOME", "");
  std::vector<std::string> roots;
  roots.push_back(env_or("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config"));
  for (auto& d : split(env_or("XDG_CONFIG_DIRS", "/etc/xdg"))) roots.push_back(d);
  roots.push_back("/etc");
  roots.push_back(env_or("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share"));
  for (auto& d : split(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))) roots.push_back(d);
  std::vector<fs::path> out;
  for (const auto& r : roots) {
    if (r.empty() || r[0] != '/') continue;
    fs::path folder = fs::path(r) / "vulkan" / "icd.d";
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

// The drivers installed and the GPU device nodes, as one text: any driver added, removed or
// changed, or a GPU appearing or going, changes it.
struct Installed {
  std::vector<fs::path> manifests;
  std::vector<std::string> device_nodes;  // the GPUs' (DRM and NVIDIA's, see is_nvidia_gpu_node)
  std::string listing;
  // What the pin and every other answer kept under the GPUs (drivers_and_gpus_fingerprint) hold
  // under.
  std::uint64_t fingerprint() const { return fnv1a(listing); }
};

// Where the device nodes are listed from: /dev, or a folder of a test's own.
fs::path& device_folder() {
  static auto* folder = new fs::path("/dev");
  return *folder;
}

void list_folder(const fs::path& folder, const std::function<void(const std::string&)>& each) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) each(n);
}

// NVIDIA's nodes that come and go with the driver and its GPUs: the control node and one node per
// GPU. Not those that the first use after boot makes (nvidia-uvm and nvidia-uvm-tools on the
// first CUDA use, nvidia-modeset, nvidia-caps): they would change the fingerprint mid-boot.
bool is_nvidia_gpu_node(std::string_view name) {
  if (name == "nvidiactl") return true;
  if (!name.starts_with("nvidia") || name.size() == 6) return false;
  return std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Installed installed() {
  Installed out;
  for (const auto& folder : driver_folders()) {
    list_folder(folder, [&](const std::string& name) {
      if (!name.ends_with(".json")) return;
      const fs::path path = folder / name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
      out.manifests.push_back(path);
      out.listing += fmt::format("{} {} {}.{:09}\n", path.string(), st.st_size, st.st_mtim.tv_sec,
                                 st.st_mtim.tv_nsec);
    });
  }
  const fs::path dev = device_folder();
  list_folder(dev / "dri", [&](const std::string& name) {
    if (name != "." && name != "..") out.device_nodes.push_back((dev / "dri" / name).string());
  });
  list_folder(dev, [&](const std::string& name) {
    if (is_nvidia_gpu_node(name)) out.device_nodes.push_back((dev / name).string());
  });
  for (const auto& node : out.device_nodes) out.listing += node + "\n";
  return out;
}

// The driver library a manifest names ("library_path"), as written; empty when there is none.
std::string manifest_library(const fs::path& manifest) {
  std::ifstream in(manifest);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  std::size_t at = text.find("\"library_path\"");
  if (at == std::string::npos) return "";
  at = text.find(':', at);
  if (at == std::string::npos) return "";
  at = text.find('"', at);
  if (at == std::string::npos) return "";
  std::string out;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '"') return out;
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return "";
}

// Whether `manifest` names the library loaded from `loaded`.
bool names_library(const fs::path& manifest, const fs::path& loaded) {
  const std::string named = manifest_library(manifest);
  if (named.empty()) return false;
  std::error_code ec;
  if (named.find('/') == std::string::npos) return loaded.filename() == named;
  const fs::path path =
      fs::path(named).is_absolute() ? fs::path(named) : manifest.parent_path() / named;
  return fs::equivalent(path, loaded, ec);
}

bool user_chose_drivers() {
  for (const char* name : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES", "VK_ADD_DRIVER_FILES"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

struct State {
  std::mutex mu;
  bool enabled = false;               // pin_vulkan_driver() ran and the user chose no drivers
  std::optional<std::string> pinned;  // mu: the manifest the loader is pointed at
  PowerPreference preference = PowerPreference::HighPerformance;  // mu: the pin's
  std::optional<std::string> kept;  // mu: the manifest written this run
};

State& state() {
  static auto* s = new State;  // never destroyed: GPU threads may outlive main
  return *s;
}

std::optional<fs::path> pin_path() {
  const auto folder = common::cache_folder();
  if (!folder) return std::nullopt;
  return *folder / kPinFile;
}

std::string pin_text(const std::string& manifest, PowerPreference preference,
                     const Installed& now) {
  std::string text =
      fmt::format("{}\nversion {}\nmanifest {}\npreference {}\ninstalled {:016x}\n", kMagic,
                  PLOVIK_VERSION, manifest, preference_name(preference), now.fingerprint());
  return text + fmt::format("sum {:016x}\n", fnv1a(text));
}

// The pin file's manifest and preference when it fits the drivers installed now, else why not.
std::optional<std::pair<std::string, PowerPreference>> read_pin(const fs::path& path,
                                                                std::string& why) {
  auto file = common::read_cache_file(path, kMaxFile);
  if (!file) {
    why = file.error();
    return std::nullopt;
  }
  const std::string& text = *file;

  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto field = [&](std::size_t i, std::string_view name) -> std::optional<std::string> {
    if (i >= lines.size() || !lines[i].starts_with(name) || lines[i].size() <= name.size() ||
        lines[i][name.size()] != ' ') {
      return std::nullopt;
    }
    return lines[i].substr(name.size() + 1);
  };
  const auto sum = field(5, "sum");
  if (lines.empty() || lines[0] != kMagic) {
    why = "not a driver pin";
  } else if (lines.size() != 6 || !sum || !text.ends_with('\n') ||
             *sum != fmt::format("{:016x}",
                                 fnv1a(std::string_view(text).substr(0, text.rfind("sum "))))) {
    why = "checksum mismatch";
  } else if (field(1, "version") != PLOVIK_VERSION) {
    why = "made by another build";
  } else {
    const std::string manifest = field(2, "manifest").value_or("");
    const std::string preference = field(3, "preference").value_or("");
    const Installed now = installed();
    if (std::find(now.manifests.begin(), now.manifests.end(), fs::path(manifest)) ==
        now.manifests.end()) {
      why = fmt::format("its driver manifest {} is gone", manifest);
    } else if (field(4, "installed") != fmt::format("{:016x}", now.fingerprint())) {
      why = "the drivers installed or the GPUs changed";
    } else if (preference != preference_name(PowerPreference::HighPerformance) &&
               preference != preference_name(PowerPreference::LowPower)) {
      why = "an unknown power preference";
    } else {
      return std::pair{manifest, preference == preference_name(PowerPreference::HighPerformance)
                                     ? PowerPreference::HighPerformance
                                     : PowerPreference::LowPower};
    }
  }
  return std::nullopt;
}

void forget_pin() {
  if (const auto path = pin_path()) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
}

}  // namespace

bool driver_pinned() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.pinned.has_value();
}

bool pinned_for(PowerPreference preference) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.pinned && s.preference == preference;
}

bool unpin_driver(std::string_view why) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.pinned) return false;
  logger()->debug("vulkan driver pin {} dropped ({}): scanning every driver", *s.pinned, why);
  s.pinned.reset();
  s.kept.reset();
  forget_pin();
  // The variable exists (set before any thread started): only its value is swapped. The loader
  // takes folders too, so this is the same scan as without the variable.
  std::string folders;
  for (const auto& f : driver_folders()) folders += (folders.empty() ? "" : ":") + f.string();
  common::set_env_for_this_process("VK_DRIVER_FILES", folders);
  return true;
}

void remember_driver(VkDevice device, PowerPreference preference, bool software) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.enabled || s.pinned || s.kept) return;
  const Installed now = installed();
  // A GPU whose node is there but whose driver offered no device this time (not yet allowed,
  // still starting) must not be left out of the next runs: only a scan of every driver finds it
  // again.
  if (software && !now.device_nodes.empty()) {
    logger()->debug(
        "vulkan driver not pinned: a software driver, while the machine has GPU device "
        "nodes ({})",
        now.device_nodes.front());
    return;
  }
  // With no layer in between (validation off), a device command is the driver's own function.
  const auto fn = vkGetDeviceProcAddr(device, "vkQueueSubmit");
  Dl_info info{};
  if (fn == nullptr || ::dladdr(reinterpret_cast<void*>(fn), &info) == 0 ||
      info.dli_fname == nullptr)
    return;
  const fs::path loaded = info.dli_fname;
  const auto manifest = std::find_if(now.manifests.begin(), now.manifests.end(),
                                     [&](const fs::path& m) { return names_library(m, loaded); });
  if (manifest == now.manifests.end()) {
    logger()->debug("vulkan driver {} not pinned: no driver manifest names it", loaded.string());
    return;
  }
  const auto path = pin_path();
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path().parent_path(), ec);
  if (::mkdir(path->parent_path().c_str(), 0700) != 0 && errno != EEXIST) {
    logger()->debug("vulkan driver not pinned: {} cannot be made ({})",
                    path->parent_path().string(), std::strerror(errno));
    return;
  }
  if (auto written =
          common::write_file_atomic(*path, pin_text(manifest->string(), preference, now), 0600);
      !written) {
    logger()->debug("vulkan driver not pinned: {}", written.error());
    return;
  }
  s.kept = manifest->string();
  logger()->debug("vulkan driver kept for the next run: {}", manifest->string());
}

void set_device_folder_for_testing(const std::filesystem::path& folder) {
  device_folder() = folder;
}

void reset_pin_for_testing() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.enabled = false;
  s.pinned.reset();
  s.kept.reset();
  s.preference = PowerPreference::HighPerformance;
}

}  // namespace detail

std::uint64_t drivers_and_gpus_fingerprint() { return detail::installed().fingerprint(); }

void pin_vulkan_driver() {
  detail::State& s = detail::state();
  std::lock_guard lock(s.mu);
  if (detail::user_chose_drivers()) {
    detail::logger()->debug("vulkan drivers chosen by the environment: no driver pinned");
    return;
  }
  s.enabled = true;
  const auto path = detail::pin_path();
  if (!path) return;
  std::string why;
  const auto pin = detail::read_pin(*path, why);
  if (!pin) {
    if (!why.empty()) {
      detail::logger()->debug("vulkan driver pin {} ignored: {}", path->string(), why);
      detail::forget_pin();
    }
    return;
  }
  common::set_env_for_this_process("VK_DRIVER_FILES", pin->first);
  s.pinned = pin->first;
  s.preference = pin->second;
  s.kept = pin->first;
  detail::logger()->debug("vulkan driver pinned: {} (the driver of the previous run)", pin->first);
}

}  // namespace platform::gpu
