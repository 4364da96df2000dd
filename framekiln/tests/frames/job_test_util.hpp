// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shared by the render job's tests: a workspace folder per test whose public folder the job's
// resolver reads, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/process.hpp"
#include "support/gpu_fixture.hpp"

namespace job_test {

// A fresh folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "framekiln-job-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The picture of a file as ffmpeg decodes it, as packed RGBA.
inline std::string ffmpeg_rgba(const std::filesystem::path& file) {
  auto child = common::Command("ffmpeg")
                   .args({"-nostdin", "-v", "error", "-i", file.string(), "-f", "rawvideo",
                          "-pix_fmt", "rgba", "-"})
                   .set_stdout(common::Stdio::pipe())
                   .spawn();
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  common::UniqueFd out = child->take_stdout();
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, std::size_t(n));
  EXPECT_TRUE(child->wait()->success());
  return bytes;
}

// An identity 3D LUT of edge n in .cube text.
inline std::string identity_cube(int n) {
  std::ostringstream out;
  out << "TITLE \"identity\"\nLUT_3D_SIZE " << n << "\n";
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r)
        out << double(r) / (n - 1) << ' ' << double(g) / (n - 1) << ' ' << double(b) / (n - 1)
            << '\n';
  return out.str();
}

// A workspace (root/app/public is where site paths such as "/luts/a.cube" resolve), no
// application server to look for, no media folders from the environment.
class JobTest : public platform::gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    std::filesystem::create_directories(public_dir());
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path public_dir() const { return dir_.path() / "app" / "public"; }

  // Writes a file under the public folder.
  void write_file(const std::string& relative, const std::string& bytes) const {
    const auto file = public_dir() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

  framekiln::testing::ScopedEnv allow_{"PLOVIK_ALLOW_SOFTWARE_GPU", "1"};
  framekiln::testing::ScopedEnv base_{"APP_BASE_URL", "http://127.0.0.1:9"};
  framekiln::testing::ScopedEnv public_{"PLOVIK_PUBLIC_DIR", std::nullopt};
  framekiln::testing::ScopedEnv media_{"PLOVIK_MEDIA_DIR", std::nullopt};
  framekiln::testing::ScopedEnv unsynced_{"PLOVIK_MEDIA_UNSYNCED_DIR", std::nullopt};
  framekiln::testing::ScopedEnv direct_{"PLOVIK_DIRECT_STORAGE", std::nullopt};
  framekiln::testing::ScopedEnv pixel_{"PLOVIK_PIXEL_FORMAT", std::nullopt};
  TempDir dir_;
};

}  // namespace job_test
