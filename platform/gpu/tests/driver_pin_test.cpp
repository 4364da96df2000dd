// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The Vulkan driver pin on this machine's driver, with the GPU device nodes it sees made up.
#include "../src/driver_pin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/testing/scoped_env.hpp"
#include "platform/gpu/device.hpp"

namespace platform::gpu {
namespace {

namespace fs = std::filesystem;
using common::testing::ScopedEnv;

// A software driver is pinned only on a machine without GPU device nodes: where a GPU's node is
// there (its driver offered no device that time), every later run scans all drivers again. Each
// set of device nodes is also a fingerprint of its own, so that answers kept under it (the
// encoder probes') are found again when a GPU comes or goes.
TEST(DriverPinTest, ASoftwareDriverIsPinnedOnlyWithoutGpuDeviceNodes) {
  const fs::path root =
      fs::temp_directory_path() / ("driver-pin-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path pin = root / "cache" / "com.plovik.editor" / "vulkan-driver.txt";
  ScopedEnv cache("XDG_CACHE_HOME", (root / "cache").string());
  ScopedEnv driver_files("VK_DRIVER_FILES", std::nullopt);
  ScopedEnv icd_filenames("VK_ICD_FILENAMES", std::nullopt);
  ScopedEnv add_driver_files("VK_ADD_DRIVER_FILES", std::nullopt);
  const struct Case {
    const char* name;
    std::vector<std::string> nodes;  // under the device folder
    bool pinned;
  } cases[] = {
      {"no GPU device nodes", {}, true},
      {"a render node", {"dri/renderD128"}, false},
      {"a display node alone", {"dri/card0"}, false},
      {"an NVIDIA device", {"nvidia0", "nvidiactl"}, false},
  };
  std::set<std::uint64_t> fingerprints;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dev = root / ("dev-" + std::to_string(&c - cases));
    fs::create_directories(dev);
    for (const auto& node : c.nodes) {
      fs::create_directories((dev / node).parent_path());
      std::ofstream(dev / node) << "";
    }
    fs::remove(pin);
    detail::reset_pin_for_testing();
    detail::set_device_folder_for_testing(dev);
    fingerprints.insert(drivers_and_gpus_fingerprint());

    pin_vulkan_driver();
    auto instance = Instance::create(InstanceOptions{});  // no layer: the driver's own functions
    ASSERT_TRUE(instance) << instance.error();
    auto adapter = instance->request_adapter(PowerPreference::HighPerformance);
    ASSERT_TRUE(adapter) << adapter.error();
    if (adapter->info().device_type != DeviceType::Cpu) {
      GTEST_SKIP() << "the best adapter here is a GPU (" << adapter->info().name << ")";
    }
    auto device = adapter->request_device({"pin-test"});
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(fs::exists(pin), c.pinned);
  }
  EXPECT_EQ(fingerprints.size(), std::size(cases));
  detail::reset_pin_for_testing();
  detail::set_device_folder_for_testing("/dev");
  fs::remove_all(root);
}

// The fingerprint keys the pin and the kept encoder answers by the GPUs and their driver: NVIDIA's
// nodes that the first use after boot makes (the first CUDA use makes nvidia-uvm) leave it as it
// is; a GPU or the driver coming or going changes it.
TEST(DriverPinTest, NodesMadeOnFirstUseLeaveTheFingerprintAlone) {
  const fs::path root =
      fs::temp_directory_path() / ("driver-pin-nodes-" + std::to_string(::getpid()));
  const std::vector<std::string> booted = {"nvidia0", "nvidiactl", "dri/card0", "dri/renderD128"};
  const auto fingerprint = [&](const std::vector<std::string>& nodes) {
    const fs::path dev = root / "dev";
    fs::remove_all(dev);
    fs::create_directories(dev / "dri");
    for (const auto& node : nodes) {
      fs::create_directories((dev / node).parent_path());
      std::ofstream(dev / node) << "";
    }
    detail::set_device_folder_for_testing(dev);
    return drivers_and_gpus_fingerprint();
  };
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), booted.begin(), booted.end());
    return more;
  };
  const auto without = [&](const std::string& node) {
    auto nodes = booted;
    std::erase(nodes, node);
    return nodes;
  };
  const std::uint64_t at_boot = fingerprint(booted);
  const struct {
    const char* name;
    std::vector<std::string> nodes;
    bool same;
  } cases[] = {
      {"the first CUDA use", with({"nvidia-uvm", "nvidia-uvm-tools"}), true},
      {"mode setting and capabilities", with({"nvidia-modeset", "nvidia-caps/nvidia-cap1"}), true},
      {"a second NVIDIA GPU", with({"nvidia1"}), false},
      {"the NVIDIA driver gone", without("nvidiactl"), false},
      {"an NVIDIA GPU gone", without("nvidia0"), false},
      {"another render node", with({"dri/renderD129"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprint(c.nodes) == at_boot, c.same);
  }
  detail::set_device_folder_for_testing("/dev");
  fs::remove_all(root);
}

}  // namespace
}  // namespace platform::gpu
