// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The "yuv-to-rgba" pass on the GPU (lavapipe, validation on): its bytes equal the integer
// reference exactly, stay within 3 of FFmpeg's scaler, and the path choice and its errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "framekiln/media_ffmpeg.hpp"
#include "framekiln/yuv.hpp"
#include "gpu_fixture.hpp"
#include "media_test_util.hpp"
#include "yuv_reference.hpp"

namespace framekiln::yuv {
namespace {
namespace pgpu = platform::gpu;
using dwelmor_engine::media::DecodedFrame;
using dwelmor_engine::media::SharedTexture;
using media_ffmpeg::FfmpegSource;
using media_test::fixture;

// Fixture for converter tests: each test gets the worker GPU brought up by WorkerGpuTest,
// including its YUV pass in gpu_.yuv, plus read_frame for checking the bytes a frame ends up with.
class YuvGpuTest : public testing::WorkerGpuTest {
 protected:
  // Passing nullptr instead of gpu_.yuv, as the last part of OtherPicturesAreUploadedFromTheScaler
  // does, leaves the converter no GPU pass, so pictures go through the scaler.
  media_ffmpeg::Upload upload() const { return {gpu_.device, gpu_.queue, gpu_.yuv}; }

  // Whether the frame was drawn by the GPU pass (its texture is a render target) rather than
  // uploaded from the scaler.
  static bool drawn_on_gpu(const DecodedFrame& frame) {
    // std::get throws std::bad_variant_access when the frame holds no shared texture, so this
    // suits only frames converted with an upload.
    return pgpu::has(std::get<SharedTexture>(frame.pixels)->texture->usage(),
                     pgpu::TextureUsage::RenderAttachment);
  }
};

// A yuv420p picture of random samples, with padded rows as decoders make them.
av::FramePtr random_picture(int width, int height, int colorspace, AVColorRange range, unsigned seed) {
  av::FramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = width;
  f->height = height;
  // Colour space is taken as an int so a value outside the enum, such as the 11 case below, can
  // still be tagged on the frame.
  f->colorspace = static_cast<AVColorSpace>(colorspace);
  f->color_range = range;
  // An alignment of 64 lets linesize exceed the width, giving the padded rows that decoders
  // produce.
  EXPECT_EQ(av_frame_get_buffer(f.get(), 64), 0);
  std::mt19937 rng(seed);
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma planes of yuv420p have half the rows: 34 luma rows give 17 chroma rows. Filling
    // linesize * rows makes the padding bytes random as well.
    const int rows = plane == 0 ? height : height / 2;
    for (int i = 0; i < f->linesize[plane] * rows; ++i) f->data[plane][i] = static_cast<std::uint8_t>(rng());
  }
  return f;
}

TEST_F(YuvGpuTest, BringUpBuildsTheConverter) { ASSERT_TRUE(gpu_.yuv); }

TEST_F(YuvGpuTest, GpuPassEqualsTheIntegerReferenceExactly) {
  const struct {
    int width, height;
    int colorspace;
    AVColorRange range;
  } cases[] = {
      {1920, 1080, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG},
      {1920, 1080, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG},
      {48, 34, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},  // chroma planes 24 x 17
      {48, 34, 11, AVCOL_RANGE_JPEG},               // out of range: BT.601
      {336, 190, AVCOL_SPC_SMPTE240M, AVCOL_RANGE_UNSPECIFIED},
  };
  // One converter serves every case, so it must cope with the size, colour space and range
  // changing between pictures.
  media_ffmpeg::Converter conv;
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " colour space " << c.colorspace
                                      << " range " << c.range);
    // The seed rises by one per case, so no two cases share samples.
    auto picture = random_picture(c.width, c.height, c.colorspace, c.range, seed++);
    // 77 is the frame number, which must come back unchanged on the frame.
    auto frame = conv.convert(*picture, 77, upload());
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_TRUE(frame->validate());
    EXPECT_EQ(frame->frame, 77u);
    EXPECT_EQ(frame->width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(frame->height, static_cast<std::uint32_t>(c.height));
    ASSERT_TRUE(drawn_on_gpu(*frame));
    // The texture must be the sRGB format, not the plain Rgba8Unorm format that paint() uses for
    // its view.
    EXPECT_EQ(std::get<SharedTexture>(frame->pixels)->texture->format(), pgpu::TextureFormat::Rgba8UnormSrgb);
    // A frame drawn on the GPU is a render target whose texture read_frame can copy from, unlike
    // frames that take the scaler path.
    EXPECT_TRUE(read_frame(*frame) == media_test::reference_rgba(*picture, params_for(*picture)));
  }
}

// Real decoded pictures: exactly the reference on the GPU, and within 3 of the CPU path's scaler
// (x86-64 swscale rounds its own way).
TEST_F(YuvGpuTest, DecodedPicturesMatchTheReferenceAndStayNearTheScaler) {
  for (const char* file : {"untagged.mp4", "bt709_tagged.mp4"}) {
    SCOPED_TRACE(file);
    auto src = FfmpegSource::open_sharing(fixture(file), 1);
    ASSERT_TRUE(src) << src.error();
    media_ffmpeg::Converter gpu_conv;
    // A second converter keeps the scaler's state apart from the GPU converter's.
    media_ffmpeg::Converter cpu_conv;
    for (int i = 0; i < 3; ++i) {
      auto pic = src->next_raw(false);
      ASSERT_TRUE(pic);
      auto frame = gpu_conv.convert(*pic->frame, pic->number, upload());
      ASSERT_TRUE(frame) << frame.error();
      ASSERT_TRUE(drawn_on_gpu(*frame));
      const auto got = read_frame(*frame);
      EXPECT_TRUE(got == media_test::reference_rgba(*pic->frame, params_for(*pic->frame)));

      auto scaled = cpu_conv.scale_rgba(*pic->frame);
      ASSERT_TRUE(scaled) << scaled.error();
      int worst = 0;
      // scaled rows are linesize apart, while got is packed at width * 4 bytes a row. Alpha bytes
      // count toward worst as well.
      for (int y = 0; y < (*scaled)->height; ++y) {
        for (int x = 0; x < (*scaled)->width * 4; ++x) {
          const int a = (*scaled)->data[0][y * (*scaled)->linesize[0] + x];
          worst = std::max(worst, std::abs(a - got[std::size_t(y) * (*scaled)->width * 4 + x]));
        }
      }
      EXPECT_LE(worst, 3);
    }
  }
}

TEST_F(YuvGpuTest, PlanesFollowThePictureSize) {
  media_ffmpeg::Converter conv;
  // 320x180 comes again after 48x34, so the GPU path must follow a size change both ways. The CPU
  // path below fails instead.
  for (const auto& [w, h] : {std::pair{320, 180}, std::pair{48, 34}, std::pair{320, 180}}) {
    auto picture = random_picture(w, h, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, static_cast<unsigned>(w * h));
    auto frame = conv.convert(*picture, 1, upload());
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_TRUE(read_frame(*frame) == media_test::reference_rgba(*picture, params_for(*picture))) << w << "x" << h;
  }
}

TEST_F(YuvGpuTest, OtherPicturesAreUploadedFromTheScaler) {
  const struct {
    const char* file;
    const char* env;  // PLOVIK_GPU_YUV
    bool gpu;
  } cases[] = {
      {"untagged.mp4", nullptr, true},     {"untagged.mp4", "0", false},
      {"odd_200x120.mp4", nullptr, false}, {"odd_333x77.mkv", nullptr, false},
      {"still.jpg", nullptr, false},       {"prores.mov", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file << " PLOVIK_GPU_YUV=" << (c.env ? c.env : "unset"));
    // Set, or removed when env is null, only for this iteration; the scope's end restores it.
    testing::ScopedEnv env("PLOVIK_GPU_YUV", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    auto src = FfmpegSource::open_sharing(fixture(c.file), 1);
    ASSERT_TRUE(src) << src.error();
    auto pic = src->next_raw(false);
    ASSERT_TRUE(pic);
    media_ffmpeg::Converter conv;
    auto frame = conv.convert(*pic->frame, pic->number, upload());
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(drawn_on_gpu(*frame), c.gpu);
    // Whichever path is taken, the frame keeps the source's size.
    EXPECT_EQ(frame->width, src->width());
    EXPECT_EQ(frame->height, src->height());
    EXPECT_TRUE(frame->validate());
  }

  // Without a converter on the device every picture takes the CPU path.
  auto src = FfmpegSource::open_sharing(fixture("untagged.mp4"), 1);
  ASSERT_TRUE(src);
  media_ffmpeg::Converter conv;
  auto frame = conv.convert(*src->next_raw(false)->frame, 0, {gpu_.device, gpu_.queue, nullptr});
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_FALSE(drawn_on_gpu(*frame));
}

TEST_F(YuvGpuTest, ConversionErrorsAreReported) {
  media_ffmpeg::Converter conv;
  // The CPU path keeps the scaler of its first picture.
  auto odd = random_picture(200, 120, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 5);
  // The first picture fixes the CPU path's scaler, so a later picture of another size fails with
  // the scaler's error.
  ASSERT_TRUE(conv.convert(*odd, 0, upload()));
  auto other = random_picture(104, 60, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 6);
  auto changed = conv.convert(*other, 1, upload());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "scale: Input changed");

  // Width 8208 is over the 8192 limit. The size check is reported even though this converter's
  // previous picture failed.
  auto wide = random_picture(8208, 16, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 7);
  auto refused = conv.convert(*wide, 2, upload());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "picture 8208x16 is larger than 8192 a side");
}

}  // namespace
}  // namespace framekiln::yuv
