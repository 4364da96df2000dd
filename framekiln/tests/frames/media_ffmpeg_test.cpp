// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The FFmpeg video source against the real ffmpeg: numbering, seeking, stills, the end of a
// file, and the refusal of files that would open other files.
#include "framekiln/frames/media_ffmpeg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

extern "C" {
#include <libavutil/display.h>
}

#include "common/cleanup.hpp"
#include "framekiln/frames/direct.hpp"
#include "framekiln/frames/timing.hpp"
#include "frames/media_test_util.hpp"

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

TEST(FfmpegSource, OpenFailuresNameTheFileAndTheCause) {
  const struct {
    const char* file;
    std::string want;
  } cases[] = {
      {"missing.mp4", "open " + fixture("missing.mp4") + ": No such file or directory"},
      {"audio_only.m4a", fixture("audio_only.m4a") + ": no video stream"},
      {"too_wide_8200x16.jpg",
       fixture("too_wide_8200x16.jpg") + ": picture 8200x16 is larger than 8192 a side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto src = FfmpegSource::open_sharing(fixture(c.file), 1);
    ASSERT_FALSE(src.has_value());
    EXPECT_EQ(src.error(), c.want);
  }
}

// A playlist or concat script disguised as a video would make the demuxer read the files it
// names; plain ffprobe follows them, the worker must not.
TEST(FfmpegSource, FilesThatNameOtherMediaAreRefused) {
  const struct {
    const char* file;
    const char* kind;
  } cases[] = {
      {"playlist.mp4", "hls (Apple HTTP Live Streaming)"},
      {"concat.mov", "concat (Virtual concatenation script)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_THAT(media_test::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                 "-of", "compact", fixture(c.file)}),
                HasSubstr("codec_name=h264"));
    auto src = FfmpegSource::open_sharing(fixture(c.file), 1);
    ASSERT_FALSE(src.has_value());
    EXPECT_EQ(src.error(),
              "open " + fixture(c.file) + ": files of kind " + c.kind + " are not read");
  }
}

TEST(FfmpegSource, StreamFactsComeFromTheContainer) {
  const struct {
    const char* file;
    std::optional<std::uint64_t> frame_count;
    double fps;
    std::uint32_t width, height;
  } cases[] = {
      {"h264_closed_gop.mp4", 60, 25.0, 320, 180},
      {"h264_open_gop.mkv", 60, 25.0, 320, 180},  // no frame count: from the duration
      {"hevc.mp4", 30, 30.0, 320, 180},
      {"still.jpg", 1, 25.0, 320, 180},
      {"odd_333x77.mkv", 25, 25.0, 333, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto src = open_or_die(fixture(c.file));
    EXPECT_EQ(src.frame_count(), c.frame_count);
    EXPECT_EQ(src.fps(), c.fps);
    EXPECT_EQ(src.width(), c.width);
    EXPECT_EQ(src.height(), c.height);
  }
}

TEST(FfmpegSource, APictureBeforeTheStartTimeIsNumberedZero) {
  auto src = open_or_die(fixture("h264_closed_gop.mp4"));
  EXPECT_EQ(src.frame_number_of(src.start_pts() - 100000), 0u);
  EXPECT_EQ(src.frame_number_of(src.start_pts() + 512), 1u);  // 1/12800 time base, 25 fps
}

// A still's one picture is decoded once, whatever is asked of it afterwards (a clip of a photo
// asks for every frame).
TEST(FfmpegSource, AStillAnswersEveryNumberWithItsOnePictureDecodedOnce) {
  const auto want = ffmpeg_framemd5(fixture("still.jpg"));
  ASSERT_EQ(want.size(), 1u);
  auto src = open_or_die(fixture("still.jpg"));
  ASSERT_TRUE(src.is_still());
  const std::uint64_t decoded = timing::DECODED_FRAMES.load();
  for (const std::uint64_t n : {7u, 3u, 3u, 1000u, 0u, 1u, 2u}) {
    SCOPED_TRACE(n);
    src.seek_to_frame(n);
    auto pic = src.next_raw(true);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->number, n);
    EXPECT_EQ(frame_md5(*pic->frame), want.begin()->second);
  }
  EXPECT_EQ(timing::DECODED_FRAMES.load() - decoded, 1u);
  // Without `hold`, the picture answers the number sought, and then there is no more.
  src.seek_to_frame(9);
  auto pic = src.next_raw(false);
  ASSERT_TRUE(pic.has_value());
  EXPECT_EQ(pic->number, 9u);
  EXPECT_FALSE(src.next_raw(false).has_value());
}

TEST(FfmpegSource, PastTheEndHoldRepeatsTheLastPictureAndWithoutHoldEnds) {
  const auto want = ffmpeg_framemd5(fixture("h264_closed_gop.mp4"));
  const auto& [last, last_md5] = *want.rbegin();
  auto src = open_or_die(fixture("h264_closed_gop.mp4"));
  src.seek_to_frame(last + 11);
  for (std::uint64_t n = last + 11; n < last + 14; ++n) {
    auto pic = src.next_raw(true);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->number, n);
    EXPECT_EQ(frame_md5(*pic->frame), last_md5);
  }
  EXPECT_FALSE(src.next_raw(false).has_value());

  // A request below the held picture after the end seeks back into the file.
  src.seek_to_frame(5);
  auto pic = src.next_raw(true);
  ASSERT_TRUE(pic.has_value());
  EXPECT_EQ(pic->number, 5u);
  EXPECT_EQ(frame_md5(*pic->frame), want.at(5));
}

// A rate of zero or below counts as unknown: the pictures are numbered at the rate their
// timestamps step by (25 per second), in order, not all as frame 0.
TEST(FfmpegSource, ARateBelowZeroIsTakenAsUnknown) {
  auto src = open_or_die(fixture("rate_negative.flv"));
  EXPECT_EQ(src.fps(), 25.0);
  std::vector<std::uint64_t> numbers;
  while (auto pic = src.next_raw(false)) numbers.push_back(pic->number);
  EXPECT_THAT(numbers, ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));  // 40 ms apart
  src.seek_to_frame(4);
  auto pic = src.next_raw(true);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->number, 4u);
}

// What this process has read so far, in bytes (any file, any thread).
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  throw std::runtime_error("no rchar in /proc/self/io");
}

// A file whose picture comes only after minutes of sound (115 MB of it): opening it reads no
// more of the sound than the opening's bound before it, not the file up to the picture, and the
// picture is still decoded.
TEST(FfmpegSource, OpeningAFileWhosePictureComesLateReadsABoundedPartOfIt) {
  const std::string dir = ::testing::TempDir() + "/late-picture-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // The file is large: it goes whatever the outcome.
  const common::Cleanup remove_dir([&] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  const std::string file = dir + "/late.mkv";
  media_test::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "anullsrc=r=96000:cl=stereo", "-itsoffset", "300", "-f", "lavfi", "-i",
                   "testsrc2=s=64x36:r=25", "-map", "1:v", "-map", "0:a", "-t", "301",
                   "-frames:v", "5", "-c:v", "mjpeg", "-c:a", "pcm_s16le", file});
  const auto size = std::filesystem::file_size(file);
  const auto want = ffmpeg_framemd5(file);
  ASSERT_FALSE(want.empty());

  const std::uint64_t before = bytes_read();
  auto src = open_or_die(file);
  const std::uint64_t opening = bytes_read() - before;
  EXPECT_LT(opening, size * 3 / 4) << opening << " of " << size << " bytes read to open";
  const auto pic = src.next_raw(false);
  ASSERT_TRUE(pic.has_value());
  EXPECT_EQ(frame_md5(*pic->frame), want.begin()->second);
}

// An AVI cut short (a recording stopped by a power loss) has no index: its demuxer's seek lands
// far from where it aims. Every picture asked for, first or after a seek either way, is still
// the one ffmpeg decodes from the start.
TEST(FfmpegSource, AnAviWithoutItsIndexGivesEveryPictureAskedFor) {
  const std::string dir = ::testing::TempDir() + "/cut-avi-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string whole = dir + "/whole.avi";
  const std::string file = dir + "/cut.avi";
  media_test::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc2=s=160x90:r=30", "-t", "20", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                   whole});
  {
    std::ifstream in(whole, std::ios::binary);
    std::string bytes(200000, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(file, std::ios::binary) << bytes;
  }
  const auto want = media_test::framemd5_in_order(file);
  ASSERT_GT(want.size(), 200u);

  for (const std::uint64_t first : {0, 99}) {
    auto src = open_or_die(file);
    for (const std::uint64_t n : {first, std::uint64_t{100}, std::uint64_t{99}, std::uint64_t{0},
                                  std::uint64_t{150}}) {
      SCOPED_TRACE(n);
      src.seek_to_frame(n);
      auto pic = src.next_raw(true);
      ASSERT_TRUE(pic.has_value());
      EXPECT_EQ(pic->number, n);
      EXPECT_EQ(frame_md5(*pic->frame), want.at(n));
    }
  }
  std::filesystem::remove_all(dir);
}

// Timestamps near the top of the 64-bit range: numbering, far seeks and the start-time
// subtraction neither wrap nor overflow (UBSan checks the latter under `make asan`).
TEST(FfmpegSource, WildTimestampsSaturateInsteadOfWrapping) {
  auto src = open_or_die(fixture("wild_timestamps.nut"));
  EXPECT_EQ(src.start_pts(), std::int64_t{1} << 62);
  EXPECT_EQ(src.frame_number_of(INT64_MIN), 0u);
  EXPECT_GT(src.frame_number_of(INT64_MAX), src.frame_number_of(src.start_pts() + 1));
  // 2^59 ticks of 1/51200 s apart at 25 per second: 2^48 frames apart, exactly.
  std::vector<std::uint64_t> numbers;
  std::string last_md5;
  while (auto pic = src.next_raw(false)) {
    numbers.push_back(pic->number);
    last_md5 = frame_md5(*pic->frame);
  }
  const std::uint64_t step = std::uint64_t{1} << 48;
  EXPECT_THAT(numbers, ::testing::ElementsAre(0, step, 2 * step, 3 * step, 4 * step));

  const std::uint64_t far = UINT64_MAX / 2;
  src.seek_to_frame(far);
  auto held = src.next_raw(true);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->number, far);
  EXPECT_EQ(frame_md5(*held->frame), last_md5);
}

// The CPU path is FFmpeg's own scaler: its bytes equal those of `ffmpeg -pix_fmt rgba`.
TEST(Converter, ScaleRgbaEqualsFfmpegRgbaOutput) {
  for (const char* file :
       {"untagged.mp4", "bt709_tagged.mp4", "still.jpg", "odd_333x77.mkv", "odd_200x120.mp4",
        "prores.mov", "hevc.mp4", "bottom_up_64x36.nut"}) {  // negative luma line size
    SCOPED_TRACE(file);
    const auto want = ffmpeg_framemd5(fixture(file), {"-pix_fmt", "rgba"});
    auto src = open_or_die(fixture(file));
    Converter conv;
    int checked = 0;
    while (auto pic = src.next_raw(false)) {
      auto rgba = conv.scale_rgba(*pic->frame);
      ASSERT_TRUE(rgba.has_value()) << rgba.error();
      EXPECT_EQ((*rgba)->width, pic->frame->width);
      EXPECT_EQ((*rgba)->height, pic->frame->height);
      EXPECT_EQ(frame_md5(**rgba), want.at(pic->number)) << "frame " << pic->number;
      if (++checked == 4) break;
    }
    EXPECT_EQ(checked, std::min<int>(4, static_cast<int>(want.size())));
  }
}

TEST(Converter, APictureOfAnotherSizeOrFormatIsRefused) {
  auto small = open_or_die(fixture("h264_closed_gop.mp4"));
  auto other = open_or_die(fixture("odd_200x120.mp4"));
  auto odd = open_or_die(fixture("odd_333x77.mkv"));
  Converter conv;
  ASSERT_TRUE(conv.scale_rgba(*small.next_raw(false)->frame).has_value());
  for (auto* src : {&other, &odd}) {
    auto rgba = conv.scale_rgba(*src->next_raw(false)->frame);
    ASSERT_FALSE(rgba.has_value());
    EXPECT_EQ(rgba.error(), "scale: Input changed");
  }
  EXPECT_TRUE(conv.scale_rgba(*small.next_raw(false)->frame).has_value());
}

TEST(Converter, PicturesLargerThan8192ASideAreRefused) {
  av::FramePtr big(av_frame_alloc());
  big->format = AV_PIX_FMT_YUV420P;
  big->width = 8194;
  big->height = 2;
  ASSERT_EQ(av_frame_get_buffer(big.get(), 32), 0);
  Converter conv;
  auto rgba = conv.scale_rgba(*big);
  ASSERT_FALSE(rgba.has_value());
  EXPECT_EQ(rgba.error(), "picture 8194x2 is larger than 8192 a side");
}

TEST(FfmpegSource, DecoderThreadsShareTheCpusAndStayWithinTwoToSixteen) {
  const struct {
    unsigned cpus;
    std::uint64_t share;
    int want;
  } cases[] = {
      {8, 1, 8}, {8, 3, 4}, {8, 2, 8}, {0, 1, 4}, {0, 3, 2},
      {1, 1, 2}, {64, 1, 16}, {64, 3, 16}, {2, 3, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoder_threads(c.cpus, c.share), c.want) << c.cpus << " cpus, share " << c.share;
  }
}

// The writer sends an untouched picture as its luma rows where they lie and the interleaved
// chroma after them: byte for byte the NV12 frame, whether or not the rows carry padding.
TEST(Direct, LumaWhereItLiesAndInterleavedChromaMakeTheNv12Frame) {
  const struct {
    int width, align;
    std::size_t pieces;
  } cases[] = {{64, 1, 1}, {66, 64, 4}, {2, 32, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " wide, rows aligned to " + std::to_string(c.align));
    av::FramePtr picture(av_frame_alloc());
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = c.width;
    picture->height = 4;
    ASSERT_EQ(av_frame_get_buffer(picture.get(), c.align), 0);
    std::vector<std::uint8_t> want;
    for (int plane = 0; plane < 3; ++plane) {
      for (int y = 0; y < (plane == 0 ? 4 : 2); ++y) {
        for (int x = 0; x < picture->linesize[plane]; ++x) {
          picture->data[plane][y * picture->linesize[plane] + x] = static_cast<std::uint8_t>(plane * 80 + y * 16 + x);
        }
      }
    }
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < c.width; ++x) want.push_back(picture->data[0][y * picture->linesize[0] + x]);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < c.width / 2; ++x) {
        want.push_back(picture->data[1][y * picture->linesize[1] + x]);
        want.push_back(picture->data[2][y * picture->linesize[2] + x]);
      }
    }
    std::vector<std::uint8_t> packed{9};
    direct::pack_nv12(*picture, packed);
    EXPECT_EQ(std::vector<std::uint8_t>(packed.begin() + 1, packed.end()), want);

    const auto rows = direct::luma_rows(*picture);
    EXPECT_EQ(rows.size(), c.pieces);
    std::vector<std::uint8_t> sent;
    for (const auto& row : rows) sent.insert(sent.end(), row.begin(), row.end());
    std::vector<std::uint8_t> chroma;
    direct::pack_chroma(*picture, chroma);
    sent.insert(sent.end(), chroma.begin(), chroma.end());
    EXPECT_EQ(sent, want);
  }
}

// An HEVC stream that begins at a recovery point, not at an IRAP picture (a cut of a stream
// refreshed without IRAP pictures): the decoder shows that first picture, so its SEI's turn is
// the source's, as ffmpeg shows it (rotation=90 on every picture), even where a later IRAP
// picture declares none.
TEST(FfmpegSource, AnHevcStreamBeginningAtARecoveryPointIsTurnedByItsSei) {
  const std::string dir = ::testing::TempDir() + "/hevc-recovery-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string whole = dir + "/whole.hevc";
  media_test::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc2=s=160x96:r=25", "-frames:v", "40", "-c:v", "libx265", "-x265-params",
                   "keyint=20:min-keyint=20:scenecut=0:bframes=0:repeat-headers=1:aud=1:"
                   "log-level=error",
                   "-f", "hevc", whole});
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // The stream's units by their start codes, grouped into access units at each delimiter (35).
  std::vector<std::vector<std::string>> units;
  std::size_t at = bytes.find(std::string("\0\0\1", 3));
  while (at != std::string::npos) {
    const std::size_t begin = at + 3;
    at = bytes.find(std::string("\0\0\1", 3), begin);
    std::string unit = bytes.substr(begin, at == std::string::npos ? at : at - begin);
    while (at != std::string::npos && !unit.empty() && unit.back() == '\0') unit.pop_back();
    const unsigned type = (static_cast<unsigned char>(unit[0]) >> 1) & 0x3f;
    if (type == 35) units.emplace_back();
    ASSERT_FALSE(units.empty());
    units.back().push_back(unit);
  }
  ASSERT_EQ(units.size(), 40u);
  const auto type_of = [](const std::string& unit) {
    return (static_cast<unsigned char>(unit[0]) >> 1) & 0x3f;
  };
  // From the sixth picture on (the next IRAP is the 21st). The first gets the parameter sets
  // and a prefix SEI: a recovery point (poc count 0, exact) and a display orientation of a
  // quarter turn anticlockwise (0x4000), persisting.
  const std::string sei("\x4e\x01\x06\x01\xd0\x2f\x03\x08\x00\x14\x80", 11);
  std::string cut;
  for (std::size_t i = 5; i < units.size(); ++i) {
    for (std::size_t u = 0; u < units[i].size(); ++u) {
      cut += std::string("\0\0\0\1", 4) + units[i][u];
      if (i == 5 && u == 0) {
        for (const std::string& set : units[0]) {
          if (type_of(set) >= 32 && type_of(set) <= 34) cut += std::string("\0\0\0\1", 4) + set;
        }
        cut += std::string("\0\0\0\1", 4) + sei;
      }
    }
  }
  const std::string file = dir + "/recovery.hevc";
  std::ofstream(file, std::ios::binary) << cut;

  FfmpegSource src = open_or_die(file);
  const auto first = src.next_raw(false);
  ASSERT_TRUE(first);
  using dwelmor_engine::media::Display;
  EXPECT_EQ(display_of(*first->frame).orientation, Display::kTranspose | Display::kFlipX);
  src.seek_to_frame(30);
  const auto later = src.next_raw(false);
  ASSERT_TRUE(later);
  EXPECT_EQ(display_of(*later->frame).orientation, Display::kTranspose | Display::kFlipX);
  std::filesystem::remove_all(dir);
}

// Display matrices as FFmpeg makes them (a clockwise rotation, then mirroring): every turn by
// quarters, with and without a mirror image, is named; anything else is drawn as stored.
TEST(Display, QuarterTurnsAndMirrorsAreNamedAndOtherMatricesAreNot) {
  using dwelmor_engine::media::Display;
  const auto matrix = [](double degrees, bool hflip, bool vflip) {
    std::array<std::int32_t, 9> m{};
    av_display_rotation_set(m.data(), degrees);
    av_display_matrix_flip(m.data(), hflip ? 1 : 0, vflip ? 1 : 0);
    return m;
  };
  constexpr std::uint8_t kT = Display::kTranspose, kX = Display::kFlipX, kY = Display::kFlipY;
  const struct {
    const char* name;
    std::array<std::int32_t, 9> m;
    std::optional<std::uint8_t> want;
  } rows[] = {
      {"identity", matrix(0, false, false), 0},
      {"a quarter turn clockwise", matrix(90, false, false), kT | kY},
      {"a quarter turn counter-clockwise (a rotate=90 tag)", matrix(-90, false, false), kT | kX},
      {"half turn", matrix(180, false, false), kX | kY},
      {"mirrored", matrix(0, true, false), kX},
      {"upside down mirrored", matrix(0, false, true), kY},
      {"transposed", matrix(90, true, false), kT},
      {"transposed across the other diagonal", matrix(-90, true, false), kT | kX | kY},
      {"30 degrees", matrix(30, false, false), std::nullopt},
      {"scaled", {2 << 16, 0, 0, 0, 2 << 16, 0, 0, 0, 1 << 30}, std::nullopt},
      {"perspective", {1 << 16, 0, 1, 0, 1 << 16, 0, 0, 0, 1 << 30}, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(orientation_of(row.m), row.want) << row.name;
  }

  // Sample aspect ratios: unknown, unusable and square ones are square pixels.
  av::FramePtr picture(av_frame_alloc());
  for (const auto& [sar, want] :
       std::initializer_list<std::pair<AVRational, double>>{{{0, 1}, 1.0},
                                                            {{1, 0}, 1.0},
                                                            {{-2, 1}, 1.0},
                                                            {{3, 3}, 1.0},
                                                            {{2, 1}, 2.0},
                                                            {{4, 3}, 4.0 / 3.0}}) {
    picture->sample_aspect_ratio = sar;
    EXPECT_EQ(display_of(*picture).pixel_aspect, want) << sar.num << ":" << sar.den;
    EXPECT_EQ(shown_as_stored(*picture), want == 1.0) << sar.num << ":" << sar.den;
  }
  EXPECT_EQ((Display{kT | kX, 2.0}.shown_size(80, 96)), (std::array<double, 2>{96, 160}));
}

}  // namespace
}  // namespace framekiln::media_ffmpeg
