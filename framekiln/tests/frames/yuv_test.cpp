// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Path choice and parameters of the pixel conversion; the integer formula of the GPU pass
// against FFmpeg's scaler.
#include "framekiln/frames/yuv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "framekiln/frames/media_ffmpeg.hpp"
#include "frames/media_test_util.hpp"
#include "frames/yuv_reference.hpp"

namespace framekiln::yuv {
namespace {

using media_test::fixture;

// Each expected block lists six words in constructor order. The cases cover both BT.601 tags at
// both ranges and colour space values outside 1 to 10 (0, 11, ICtCp and -1), which all fall back
// to the BT.601 block of the requested range.
TEST(YuvParams, MatchTheScalerCoefficientsPerColourSpaceAndRange) {
  const Params bt601_limited{128, 9539, 13075, -3209, -6660, 16525};
  const Params bt601_full{0, 8192, 11485, -2819, -5850, 14516};
  const struct {
    int colorspace;
    bool full;
    Params want;
  } cases[] = {
      {AVCOL_SPC_BT470BG, false, bt601_limited}, {AVCOL_SPC_BT470BG, true, bt601_full},
      {AVCOL_SPC_SMPTE170M, false, bt601_limited},
      // Outside 1 to 10: BT.601 whatever the value.
      {AVCOL_SPC_RGB, false, bt601_limited}, {11, false, bt601_limited},
      {AVCOL_SPC_ICTCP, true, bt601_full}, {-1, false, bt601_limited},
  };
  for (const auto& c : cases) {
    // The table has no names, so the streamed colour space value identifies a failing case.
    EXPECT_EQ(params_for(c.colorspace, c.full), c.want) << "colour space " << c.colorspace;
  }
  // BT.709 has coefficients of its own, and the block carries two zero words at the end.
  const Params bt709 = params_for(AVCOL_SPC_BT709, false);
  EXPECT_NE(bt709, bt601_limited);
  EXPECT_EQ(bt709.words()[6], 0);
  EXPECT_EQ(bt709.words()[7], 0);
  // words() yields eight int32 values: the six constructor fields in order, then two zeros. The
  // extra parentheses keep the braced array's commas out of the macro's argument split.
  EXPECT_EQ((bt601_limited.words()), (std::array<std::int32_t, 8>{128, 9539, 13075, -3209, -6660,
                                                                   16525, 0, 0}));
}

// A picture with its planes allocated (when it has a size).
av::FramePtr blank(AVPixelFormat format, int width, int height) {
  // Allocates the frame and sets its format and size; plane buffers, with 32-byte alignment, are
  // added only when both sides are positive.
  av::FramePtr f(av_frame_alloc());
  f->format = format;
  f->width = width;
  f->height = height;
  // Zero-width and zero-height cases keep no planes, so the allocation check runs only for real
  // sizes.
  if (width > 0 && height > 0) {
    EXPECT_EQ(av_frame_get_buffer(f.get(), 32), 0);
  }
  return f;
}

// The gate the table shows: only AV_PIX_FMT_YUV420P qualifies, not the full-range J variant,
// 4:2:2, 10-bit or NV12. The width must be a multiple of 16 (1918 fails), the height must be even
// (1081 fails), and both must be positive. The variable turns the GPU path off only for "0";
// "false" and the empty string leave it on.
TEST(YuvPath, OnlyPlain420WithWidthMultipleOf16AndEvenHeightTakesTheGpu) {
  const struct {
    AVPixelFormat format;
    int width, height;
    const char* env;  // PLOVIK_GPU_YUV, null = unset
    bool want;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, 1920, 1080, nullptr, true},
      {AV_PIX_FMT_YUV420P, 1918, 1080, nullptr, false},
      {AV_PIX_FMT_YUV420P, 1920, 1081, nullptr, false},
      {AV_PIX_FMT_YUVJ420P, 1920, 1080, nullptr, false},
      {AV_PIX_FMT_YUV422P, 1920, 1080, nullptr, false},
      {AV_PIX_FMT_YUV420P10LE, 1920, 1080, nullptr, false},
      {AV_PIX_FMT_NV12, 1920, 1080, nullptr, false},
      {AV_PIX_FMT_YUV420P, 0, 1080, nullptr, false},
      {AV_PIX_FMT_YUV420P, 1920, 0, nullptr, false},
      {AV_PIX_FMT_YUV420P, 1920, 1080, "0", false},
      {AV_PIX_FMT_YUV420P, 1920, 1080, "1", true},
      {AV_PIX_FMT_YUV420P, 1920, 1080, "false", true},
      {AV_PIX_FMT_YUV420P, 1920, 1080, "", true},
  };
  for (const auto& c : cases) {
    if (c.env != nullptr) {
      // The overwrite flag is 1, so each case replaces the value left by the one before.
      setenv("PLOVIK_GPU_YUV", c.env, 1);
    } else {
      unsetenv("PLOVIK_GPU_YUV");
    }
    EXPECT_EQ(takes_gpu_path(*blank(c.format, c.width, c.height)), c.want)
        << av_get_pix_fmt_name(c.format) << " " << c.width << "x" << c.height << " env "
        << (c.env ? c.env : "unset");
  }
  // Later tests in the same process then see the variable unset.
  unsetenv("PLOVIK_GPU_YUV");
}

// Planes the GPU upload cannot read as rows from data[i] onwards go to the scaler instead.
TEST(YuvPath, PlanesWithoutPositiveFullRowsTakeTheScaler) {
  // The frame is 64x36, so luma rows need at least 64 bytes and chroma rows at least 32. Each case
  // overwrites one plane's linesize after allocation: a negative or short stride goes to the
  // scaler, while exactly 32 for a chroma plane still passes.
  const struct {
    const char* name;
    int plane;
    int linesize;  // 0: as allocated
    bool want;
  } cases[] = {
      {"as allocated", 0, 0, true},
      {"bottom-up luma", 0, -64, false},
      {"bottom-up chroma", 2, -32, false},
      {"luma rows shorter than the picture", 0, 48, false},
      {"chroma rows shorter than the picture", 1, 16, false},
      {"exact rows", 1, 32, true},
  };
  // Clearing the variable keeps a leftover "0" from sending every case to the scaler.
  unsetenv("PLOVIK_GPU_YUV");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = blank(AV_PIX_FMT_YUV420P, 64, 36);
    // Only the stride changes; the buffers stay as allocated, so nothing is read through the
    // altered value here.
    if (c.linesize != 0) f->linesize[c.plane] = c.linesize;
    EXPECT_EQ(takes_gpu_path(*f), c.want);
  }
}

// FFmpeg's x86-64 scaler rounds its own way; the GPU's integer formula stays within 3 of it.
TEST(YuvReference, StaysWithinThreeOfTheScalerOnRealPictures) {
  // The three fixtures must all take the GPU path, so the test compares the reference formula with
  // FFmpeg's RGBA scaler on the first three frames of each.
  for (const char* file : {"untagged.mp4", "bt709_tagged.mp4", "h264_closed_gop.mp4"}) {
    SCOPED_TRACE(file);
    auto src = media_ffmpeg::FfmpegSource::open_sharing(fixture(file), 1);
    ASSERT_TRUE(src.has_value()) << src.error();
    media_ffmpeg::Converter cpu;
    for (int i = 0; i < 3; ++i) {
      auto pic = src->next_raw(false);
      ASSERT_TRUE(pic.has_value());
      ASSERT_TRUE(takes_gpu_path(*pic->frame));
      // params_for is given the frame itself, so the parameters come from the frame's own tags.
      const auto want = media_test::reference_rgba(*pic->frame, params_for(*pic->frame));
      auto got = cpu.scale_rgba(*pic->frame);
      ASSERT_TRUE(got.has_value()) << got.error();
      // worst is the largest absolute byte difference over every channel, alpha included.
      int worst = 0;
      for (int y = 0; y < (*got)->height; ++y) {
        for (int x = 0; x < (*got)->width * 4; ++x) {
          const int a = (*got)->data[0][y * (*got)->linesize[0] + x];
          // The reference is packed at width * 4 bytes a row, while the scaler's rows follow
          // linesize[0], so the two buffers are indexed differently.
          const int b = want[static_cast<std::size_t>(y) * (*got)->width * 4 + x];
          worst = std::max(worst, std::abs(a - b));
        }
      }
      EXPECT_LE(worst, 3) << "frame " << pic->number;
    }
  }
}

}  // namespace
}  // namespace framekiln::yuv
