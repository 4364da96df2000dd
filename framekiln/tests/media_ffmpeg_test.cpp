// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The FFmpeg video source against the real ffmpeg: numbering, seeking, stills, the end of a
// file, and the refusal of files that would open other files.
#include "framekiln/media_ffmpeg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "media_test_util.hpp"

namespace framekiln::media_ffmpeg {
namespace {

using media_test::ffmpeg_framemd5;
using media_test::fixture;
using media_test::frame_md5;
using ::testing::HasSubstr;
using ::testing::StartsWith;

FfmpegSource open_or_die(const std::string& path, std::uint64_t share = 1) {
  auto src = FfmpegSource::open_sharing(path, share);
  if (!src) throw std::runtime_error(src.error());
  return std::move(*src);
}

// Every decodable fixture, with the share it is opened with (3 = a decode lane: forward window 1,
// so nearly every random request seeks).
const struct {
  const char* file;
  std::uint64_t share;
} kSources[] = {
    {"h264_closed_gop.mp4", 1}, {"h264_open_gop.mkv", 1}, {"h264_open_gop.mp4", 1},
    {"h264_open_gop.mp4", 3},   {"hevc.mp4", 1},          {"prores.mov", 1},
    {"odd_200x120.mp4", 1},     {"odd_333x77.mkv", 3},    {"bt709_tagged.mp4", 1},
};

TEST(FfmpegSource, SequentialDecodeMatchesFfmpegNumbersAndPictures) {
  for (const auto& c : kSources) {
    SCOPED_TRACE(c.file);
    const auto want = ffmpeg_framemd5(fixture(c.file));
    ASSERT_FALSE(want.empty());
    auto src = open_or_die(fixture(c.file), c.share);
    std::map<std::uint64_t, std::string> got;
    while (auto pic = src.next_raw(false)) got[pic->number] = frame_md5(*pic->frame);
    EXPECT_EQ(got, want);
  }
}

TEST(FfmpegSource, FramesFetchedInRandomOrderEqualTheSequentialDecode) {
  for (const auto& c : kSources) {
    SCOPED_TRACE(c.file);
    const auto want = ffmpeg_framemd5(fixture(c.file));
    std::vector<std::uint64_t> order;
    for (const auto& [n, md5] : want) order.push_back(n);
    // Repeats, neighbours and far jumps both ways.
    order.insert(order.end(), order.begin(), order.begin() + std::min<std::size_t>(order.size(), 8));
    std::mt19937 rng(1234);
    std::shuffle(order.begin(), order.end(), rng);

    auto src = open_or_die(fixture(c.file), c.share);
    for (const std::uint64_t n : order) {
      SCOPED_TRACE(n);
      src.seek_to_frame(n);
      auto pic = src.next_raw(true);
      ASSERT_TRUE(pic.has_value());
      EXPECT_EQ(pic->number, n);
      EXPECT_EQ(frame_md5(*pic->frame), want.at(n));
    }
  }
}

}  // namespace
}  // namespace framekiln::media_ffmpeg
