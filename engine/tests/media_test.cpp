// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/media.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using dwelmor_engine::media::CropRect;
using dwelmor_engine::media::DecodedFrame;
using dwelmor_engine::media::OwnedTexture;
using dwelmor_engine::media::PixelBytes;

// Each case wraps a zero-filled buffer of the given byte count in a frame and checks validate().
// For example, 1920 × 1080 × 4 gives 8,294,400 bytes, so one byte fewer fails. A crop must fit
// inside the picture: 48 + 16 = 64 reaches the right edge, but 49 + 16 = 65 does not. A cropped
// frame's buffer holds only the rectangle, 16 × 8 × 4 = 512 bytes. The wrap cases check that
// 0xFFFFFFFF + 2 wrapping to 1 is not accepted as in bounds.
TEST(DecodedFrame, ValidateTable) {
  const struct {
    const char* name;
    std::uint32_t width, height;
    std::size_t bytes;
    std::optional<CropRect> crop;
    bool want;
  } cases[] = {
      {"full hd exact", 1920, 1080, 8'294'400, std::nullopt, true},
      {"full hd one byte short", 1920, 1080, 8'294'399, std::nullopt, false},
      {"crop ends at right edge", 64, 36, 16 * 8 * 4, CropRect{48, 0, 16, 8}, true},
      {"crop one pixel past right edge", 64, 36, 16 * 8 * 4, CropRect{49, 0, 16, 8}, false},
      {"crop ends at bottom edge", 64, 36, 16 * 8 * 4, CropRect{0, 28, 16, 8}, true},
      {"crop one row past bottom", 64, 36, 16 * 8 * 4, CropRect{0, 29, 16, 8}, false},
      {"crop bytes are those of the rectangle", 64, 36, 64 * 36 * 4, CropRect{0, 0, 16, 8}, false},
      {"crop x + w wraps 32 bits", 64, 36, 2 * 1 * 4, CropRect{0xFFFFFFFFu, 0, 2, 1}, false},
      {"crop y + h wraps 32 bits", 64, 36, 1 * 2 * 4, CropRect{0, 0xFFFFFFFFu, 1, 2}, false},
      // 2^31 x 2^31 x 4 is 2^64: in wrapping arithmetic it equals an empty buffer.
      {"size that wraps 64 bits", 0x80000000u, 0x80000000u, 0, std::nullopt, false},
      {"crop size that wraps 64 bits", 0xFFFFFFFFu, 0xFFFFFFFFu, 0,
       CropRect{0, 0, 0x80000000u, 0x80000000u}, false},
      {"empty picture", 0, 0, 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedFrame f{.pixels = PixelBytes(c.bytes),
                   .frame = 0,
                   .crop = c.crop,
                   .width = c.width,
                   .height = c.height};
    EXPECT_EQ(f.validate(), c.want);
  }
}

// A GPU frame validates only with a non-null texture whose sides equal the frame's. Its byte_size
// is still width × height × 4 (9216 here), even though the texture handle is null.
TEST(DecodedFrame, GpuFrameMustMatchItsTexture) {
  auto tex = std::make_shared<const OwnedTexture>(OwnedTexture{nullptr, 64, 36});
  EXPECT_TRUE(DecodedFrame::gpu(64, 36, 5, tex).validate());
  EXPECT_FALSE(DecodedFrame::gpu(64, 35, 5, tex).validate());
  EXPECT_FALSE(DecodedFrame::gpu(64, 36, 5, nullptr).validate());
  auto f = DecodedFrame::gpu(64, 36, 5, tex);
  EXPECT_EQ(f.byte_size(), 64u * 36u * 4u);
  EXPECT_EQ(f.frame, 5u);
  EXPECT_FALSE(f.crop.has_value());
}

// 0xFFFFFFFF² × 4 exceeds 2^64, so byte_size clamps to UINT64_MAX instead of wrapping to a small
// value.
TEST(DecodedFrame, GpuByteSizeSaturates) {
  auto tex = std::make_shared<const OwnedTexture>(OwnedTexture{nullptr, 0xFFFFFFFFu, 0xFFFFFFFFu});
  EXPECT_EQ(DecodedFrame::gpu(0xFFFFFFFFu, 0xFFFFFFFFu, 0, tex).byte_size(), UINT64_MAX);
}

}  // namespace
