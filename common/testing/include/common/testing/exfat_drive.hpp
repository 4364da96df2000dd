// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// An exFAT drive as a USB stick brings one: a small image on a loop device, mounted through
// exfat-fuse, where every entry shows mode 0777 and the mounter as its owner, whatever chmod
// does. Needs root, a free loop device, mkfs.exfat and mount.exfat-fuse; where any is missing
// the drive is not made and `why` says which, for GTEST_SKIP.
//
//   std::string why;
//   auto drive = common::testing::ExfatDrive::mount(dir / "usb", why);
//   if (!drive) GTEST_SKIP() << why;
//   ... drive->root() / "Exports" ...
#pragma once

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace common::testing {

class ExfatDrive {
 public:
  // Makes the image and its mount point in `where` (made if missing) and mounts it.
  static std::unique_ptr<ExfatDrive> mount(const std::filesystem::path& where, std::string& why) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
      why = "mounting a drive image needs root";
      return nullptr;
    }
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
      if (run(std::string("command -v ") + tool + " >/dev/null") != 0) {
        why = std::string(tool) + " is not installed";
        return nullptr;
      }
    }
    std::unique_ptr<ExfatDrive> drive(new ExfatDrive);
    drive->image_ = where / "drive.img";
    drive->root_ = where / "mnt";
    std::error_code ec;
    fs::create_directories(drive->root_, ec);
    const std::string image = quoted(drive->image_);
    if (run("truncate -s 64M " + image) != 0 || run("mkfs.exfat " + image + " >/dev/null") != 0) {
      why = "the exFAT image could not be made";
      return nullptr;
    }
    drive->loop_ = output("losetup -f --show " + image);
    if (drive->loop_.empty()) {
      why = "no loop device for the image";
      return nullptr;
    }
    if (run("mount.exfat-fuse -o noatime " + drive->loop_ + " " + quoted(drive->root_) +
            " >/dev/null 2>&1") != 0) {
      why = "mount.exfat-fuse could not mount the image (no FUSE?)";
      return nullptr;
    }
    drive->mounted_ = true;
    struct statfs mounted {};
    if (::statfs(drive->root_.c_str(), &mounted) != 0 || mounted.f_type != 0x65735546) {
      why = "the image did not mount through FUSE";
      return nullptr;
    }
    return drive;
  }

  ~ExfatDrive() {
    if (mounted_) run("umount " + quoted(root_) + " || umount -l " + quoted(root_));
    if (!loop_.empty()) run("losetup -d " + loop_);
    std::error_code ec;
    std::filesystem::remove(image_, ec);
  }
  ExfatDrive(const ExfatDrive&) = delete;
  ExfatDrive& operator=(const ExfatDrive&) = delete;

  // The drive's top folder.
  const std::filesystem::path& root() const { return root_; }

 private:
  ExfatDrive() = default;

  static std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  // Every command is bounded: a wedged FUSE mount must not hang the test.
  static int run(const std::string& command) {
    return std::system(("timeout --signal=KILL 60 sh -c \"" + command + "\"").c_str());
  }
  static std::string output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(("timeout --signal=KILL 60 " + command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    if (::pclose(pipe) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  std::filesystem::path image_;
  std::filesystem::path root_;
  std::string loop_;
  bool mounted_ = false;
};

}  // namespace common::testing
