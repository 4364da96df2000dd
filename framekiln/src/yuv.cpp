// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/yuv.hpp"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace framekiln::yuv {

// Uses the scaler's table for colorspace values 1 to 10 and the built-in BT.601 values for any
// other value; full range scales the four chroma coefficients by 224/255 and drops the luma
// offset.
Params params_for(int colorspace, bool full_range) {
  // (crv, cbu, cgu, cgv) as FFmpeg's scaler holds them.
  static constexpr int kBt601[4] = {104597, 132201, 25675, 53279};
  const int* table = colorspace >= 1 && colorspace <= 10 ? sws_getCoefficients(colorspace) : kBt601;
  std::int32_t crv = table[0];
  std::int32_t cbu = table[1];
  std::int32_t cgu = table[2];
  std::int32_t cgv = table[3];
  Params p;
  if (full_range) {
    crv = crv * 224 / 255;
    cbu = cbu * 224 / 255;
    cgu = cgu * 224 / 255;
    cgv = cgv * 224 / 255;
    p.y_offset = 0;
    p.y_coeff = 8192;
  } else {
    p.y_offset = 128;
    p.y_coeff = 9539;
  }
  // Thirteen-bit coefficients, rounded as the scaler's 4:2:0 code rounds them.
  p.v2r = static_cast<std::int32_t>(((static_cast<std::uint32_t>(crv) << 13) + 32768) >> 16);
  p.u2b = static_cast<std::int32_t>(((static_cast<std::uint32_t>(cbu) << 13) + 32768) >> 16);
  // The green terms come out negative: with cgu 100, 32768 - 819200 = -786432, and the arithmetic
  // shift gives -12.
  p.u2g = (32768 - (cgu << 13)) >> 16;
  p.v2g = (32768 - (cgv << 13)) >> 16;
  return p;
}

Params params_for(const AVFrame& picture) {
  return params_for(picture.colorspace, picture.color_range == AVCOL_RANGE_JPEG);
}

// Only even-height 4:2:0 planar frames whose width is a nonzero multiple of 16 qualify, so
// 1920x1080 does and 1366x768 does not; PLOVIK_GPU_YUV set to exactly 0 turns the path off.
bool takes_gpu_path(const AVFrame& picture) {
  const char* env = std::getenv("PLOVIK_GPU_YUV");
  if (env != nullptr && std::strcmp(env, "0") == 0) return false;
  return picture.format == AV_PIX_FMT_YUV420P && picture.width % 16 == 0 && picture.width != 0 &&
         picture.height != 0 && picture.height % 2 == 0;
}

}  // namespace framekiln::yuv
