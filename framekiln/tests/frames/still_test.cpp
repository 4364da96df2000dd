// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stills: raw RGBA or PNG by the file's extension, checked against an independent decoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "documents.hpp"
#include "framekiln/frames/job.hpp"
#include "frames/job_test_util.hpp"

namespace {

using engine_test::doc;
using engine_test::track;
using job_test::ffmpeg_rgba;
using job_test::read_bytes;

constexpr std::uint32_t kW = 64, kH = 36;
const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

std::uint32_t be32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

class StillTest : public job_test::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    auto job =
        framekiln::Job::new_on(root(), doc({track("v", "Video", {})}, "30", kW, kH), std::nullopt);
    ASSERT_TRUE(job) << job.error();
    job_.emplace(std::move(*job));
    // Without a timeline the engine draws its placeholder: a picture with more than one colour.
    job_->engine.timeline.reset();
  }

  std::optional<framekiln::Job> job_;
};

TEST_F(StillTest, ThePngDecodesToTheSameBytesAsTheRawStill) {
  const auto raw = root() / "frame.rgba";
  const auto png = root() / "frame.png";
  ASSERT_TRUE(job_->render_png(0, raw));
  ASSERT_TRUE(job_->render_png(0, png));

  const std::string raw_bytes = read_bytes(raw);
  ASSERT_EQ(raw_bytes.size(), std::size_t{kW} * kH * 4);
  EXPECT_GT(std::set<char>(raw_bytes.begin(), raw_bytes.end()).size(), 2u)
      << "a picture, not a flat colour";

  const std::string png_bytes = read_bytes(png);
  ASSERT_EQ(png_bytes.substr(0, 8), kPngSignature);
  EXPECT_EQ(png_bytes.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png_bytes, 16), kW);
  EXPECT_EQ(be32(png_bytes, 20), kH);
  EXPECT_EQ(png_bytes.substr(24, 5), std::string("\x08\x06\x00\x00\x00", 5));  // depth, RGBA, ...
  // Nothing but the image data and the end follow the header.
  EXPECT_EQ(png_bytes.substr(37, 4), "IDAT");
  EXPECT_EQ(png_bytes.substr(png_bytes.size() - 8, 4), "IEND");

  EXPECT_EQ(ffmpeg_rgba(png), raw_bytes);
}

TEST_F(StillTest, OnlyTheExactExtensionRgbaGivesRawBytes) {
  const struct {
    const char* name;
    bool raw;
  } cases[] = {
      {"frame.rgba", true}, {"frame.RGBA", false}, {"frame.rgba.png", false}, {".rgba", false},
      {"frame.png", false}, {"frame", false},      {"x.y.rgba", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = root() / c.name;
    ASSERT_TRUE(job_->render_png(0, file));
    const std::string bytes = read_bytes(file);
    if (c.raw) {
      EXPECT_EQ(bytes.size(), std::size_t{kW} * kH * 4);
    } else {
      EXPECT_EQ(bytes.substr(0, 8), kPngSignature);
    }
  }
}

TEST_F(StillTest, AFolderThatDoesNotExistNamesThePath) {
  for (const char* name : {"frame.rgba", "frame.png"}) {
    const auto file = root() / "no-such-folder" / name;
    auto written = job_->render_png(0, file);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "\"" + file.string() + "\": No such file or directory (os error 2)");
  }
}

TEST_F(StillTest, AStillOfAnNv12JobIsRgbaAndLeavesTheFlagAsItWas) {
  ASSERT_TRUE(job_->target.nv12.has_value());
  job_->nv12 = true;
  const auto file = root() / "frame.rgba";
  ASSERT_TRUE(job_->render_png(0, file));
  EXPECT_EQ(std::filesystem::file_size(file), std::size_t{kW} * kH * 4);
  EXPECT_TRUE(job_->nv12);
}

TEST_F(StillTest, AFailedStillLeavesTheNv12FlagAsItWas) {
  // A clip whose media cannot be found fails the composition.
  auto job = framekiln::Job::new_on(
      root(),
      doc({track("v", "Video", {engine_test::clip("c", 0, 0, 10, "", "/missing.mp4")})}, "30", kW,
          kH),
      std::nullopt);
  ASSERT_TRUE(job) << job.error();
  job->nv12 = true;
  auto written = job->render_png(0, root() / "frame.png");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), ::testing::StartsWith("clip 0 (/missing.mp4): "));
  EXPECT_TRUE(job->nv12);
}

}  // namespace
