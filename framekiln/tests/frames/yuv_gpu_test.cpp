// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The "yuv-to-rgba" pass on the GPU (lavapipe, validation on): its bytes equal the integer
// reference exactly, stay within 3 of FFmpeg's scaler, and the path choice and its errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "dwelmor_engine/engine.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"
#include "framekiln/frames/yuv.hpp"
#include "frames/media_test_util.hpp"
#include "frames/yuv_reference.hpp"
#include "support/gpu_fixture.hpp"

namespace framekiln::yuv {
namespace {
namespace pgpu = platform::gpu;
using dwelmor_engine::media::DecodedFrame;
using dwelmor_engine::media::SharedTexture;
using media_ffmpeg::FfmpegSource;
using media_test::fixture;

class YuvGpuTest : public testing::WorkerGpuTest {
 protected:
  media_ffmpeg::Upload upload() const { return {gpu_.device, gpu_.queue, gpu_.yuv}; }

  // Whether the frame was drawn by the GPU pass (its texture is a render target) rather than
  // uploaded from the scaler.
  static bool drawn_on_gpu(const DecodedFrame& frame) {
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
  f->colorspace = static_cast<AVColorSpace>(colorspace);
  f->color_range = range;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 64), 0);
  std::mt19937 rng(seed);
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? height : height / 2;
    for (int i = 0; i < f->linesize[plane] * rows; ++i) f->data[plane][i] = static_cast<std::uint8_t>(rng());
  }
  return f;
}

TEST_F(YuvGpuTest, BringUpBuildsTheConverter) { ASSERT_TRUE(gpu_.yuv); }

// The pass, and its maths run on the converting thread (the road on a CPU device), give the
// reference's bytes in the same kind of texture.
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
  media_ffmpeg::Converter conv;
  unsigned seed = 1;
  for (const auto& c : cases) for (const bool here : {false, true}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " colour space " << c.colorspace
                                      << " range " << c.range << (here ? " maths here" : " pass"));
    auto picture = random_picture(c.width, c.height, c.colorspace, c.range, seed++);
    auto route = upload();
    route.yuv_maths_here = here;
    auto frame = conv.convert(*picture, 77, route);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_TRUE(frame->validate());
    EXPECT_EQ(frame->frame, 77u);
    EXPECT_EQ(frame->width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(frame->height, static_cast<std::uint32_t>(c.height));
    ASSERT_TRUE(drawn_on_gpu(*frame));
    EXPECT_EQ(std::get<SharedTexture>(frame->pixels)->texture->format(), pgpu::TextureFormat::Rgba8UnormSrgb);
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
    testing::ScopedEnv env("PLOVIK_GPU_YUV", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    auto src = FfmpegSource::open_sharing(fixture(c.file), 1);
    ASSERT_TRUE(src) << src.error();
    auto pic = src->next_raw(false);
    ASSERT_TRUE(pic);
    media_ffmpeg::Converter conv;
    auto frame = conv.convert(*pic->frame, pic->number, upload());
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(drawn_on_gpu(*frame), c.gpu);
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

// A bottom-up 4:2:0 picture (negative luma line size) from a crafted file takes the scaler (whose
// output equals ffmpeg's upright RGBA, see the media tests) instead of crashing the plane upload.
TEST_F(YuvGpuTest, BottomUpPicturesTakeTheScaler) {
  auto src = FfmpegSource::open_sharing(fixture("bottom_up_64x36.nut"), 1);
  ASSERT_TRUE(src) << src.error();
  media_ffmpeg::Converter conv;
  int pictures = 0;
  while (auto pic = src->next_raw(false)) {
    ASSERT_EQ(pic->frame->format, AV_PIX_FMT_YUV420P);
    ASSERT_LT(pic->frame->linesize[0], 0);
    auto frame = conv.convert(*pic->frame, pic->number, upload());
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_FALSE(drawn_on_gpu(*frame));
    EXPECT_TRUE(frame->validate());
    ++pictures;
  }
  EXPECT_EQ(pictures, 5);
  gpu_.device->wait();
}

// An export's steady state: every output frame pushes a newly decoded and converted frame and
// draws it with render_at, read back through the ring. The frame textures, staging and bind
// groups come from memory and pools the first frames made, so after the warm-up no frame calls
// vkAllocateMemory (counted by the GPU layer) however long the export runs.
TEST_F(YuvGpuTest, RenderingDecodedFramesAllocatesNoDeviceMemoryPerFrame) {
  auto ready = gpu::Gpu::new_with_compositor();
  ASSERT_TRUE(ready) << ready.error();
  dwelmor_engine::Engine engine(std::move(ready->compositor));
  // The cache is full (evicting a frame per frame pushed) within the warm-up; at the engine's
  // 768 MiB budget that state comes only after some 3,400 frames of this size.
  engine.cache = dwelmor_engine::cache::FrameCache(std::uint64_t{16} << 20);
  const std::string doc =
      R"({"schema_version":1,"fps":25.0,"width":320,"height":180,"tracks":[{"id":"v1","kind":"Video","clips":[)"
      R"({"id":"c1","src_url":"a.mp4","src_in_frame":0,"src_out_frame":400,"timeline_start_frame":0}],)"
      R"("transitions":[]}]})";
  ASSERT_TRUE(engine.load_timeline_json(doc));
  const gpu::Gpu& g = ready->gpu;
  auto target = g.make_target(320, 180);
  ASSERT_TRUE(target) << target.error();
  media_ffmpeg::Converter conv;
  const media_ffmpeg::Upload up{g.device, g.queue, g.yuv};
  std::vector<std::uint8_t> bytes;
  constexpr std::uint64_t kFrames = 300;
  constexpr std::uint64_t kWarmUp = 100;
  std::uint64_t after_warm_up = 0;
  for (std::uint64_t n = 0; n < kFrames; ++n) {
    if (n == kWarmUp) after_warm_up = platform::gpu::memory_allocations();
    if (target->in_flight.size() == gpu::RenderTarget::kSlots)
      target->finish_readback(*g.device, bytes);
    auto picture =
        random_picture(320, 180, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, static_cast<unsigned>(n));
    auto frame = conv.convert(*picture, n, up);
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_TRUE(engine.push_frame(0, std::move(*frame)));
    auto report = engine.render_at(n, target->view, 320, 180);
    ASSERT_TRUE(report) << report.error().to_string();
    const auto* layers = std::get_if<dwelmor_engine::FrameReport::Layers>(&report->value);
    ASSERT_TRUE(layers != nullptr && layers->reports.size() == 1) << "frame " << n;
    ASSERT_TRUE(
        std::holds_alternative<dwelmor_engine::LayerReport::Shown>(layers->reports[0].value))
        << n;
    target->submit_readback(*g.device, *g.queue, g.nv12 ? &*g.nv12 : nullptr, n, true);
  }
  while (target->finish_readback(*g.device, bytes)) {
  }
  const std::uint64_t steady = platform::gpu::memory_allocations() - after_warm_up;
  RecordProperty("allocations_after_warm_up", static_cast<int>(steady));
  EXPECT_EQ(steady, 0u) << steady << " vkAllocateMemory calls in " << kFrames - kWarmUp
                        << " frames";
}

TEST_F(YuvGpuTest, ConversionErrorsAreReported) {
  media_ffmpeg::Converter conv;
  // The CPU path keeps the scaler of its first picture.
  auto odd = random_picture(200, 120, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 5);
  ASSERT_TRUE(conv.convert(*odd, 0, upload()));
  auto other = random_picture(104, 60, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 6);
  auto changed = conv.convert(*other, 1, upload());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "scale: Input changed");

  auto wide = random_picture(8208, 16, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 7);
  auto refused = conv.convert(*wide, 2, upload());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "picture 8208x16 is larger than 8192 a side");
}

}  // namespace
}  // namespace framekiln::yuv
