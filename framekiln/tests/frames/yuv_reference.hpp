// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The test oracle of the GPU "yuv-to-rgba" pass: its integer formula written out plainly on the
// CPU, one pixel at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "framekiln/frames/yuv.hpp"

namespace media_test {

// Packed RGBA (width * 4 bytes a row) of a yuv420p picture.
inline std::vector<std::uint8_t> reference_rgba(const AVFrame& f, const framekiln::yuv::Params& p) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(f.width) * f.height * 4);
  const auto narrow = [](std::int32_t c) {
    return static_cast<std::uint8_t>(std::clamp((c + 1) >> 1, 0, 255));
  };
  for (int py = 0; py < f.height; ++py) {
    for (int px = 0; px < f.width; ++px) {
      const std::int32_t Y = f.data[0][py * f.linesize[0] + px];
      const std::int32_t U = 8 * f.data[1][(py / 2) * f.linesize[1] + px / 2] - 1024;
      const std::int32_t V = 8 * f.data[2][(py / 2) * f.linesize[2] + px / 2] - 1024;
      const std::int32_t y = ((8 * Y - p.y_offset) * p.y_coeff) >> 15;
      const std::int32_t r = y + ((V * p.v2r) >> 15);
      const std::int32_t g = y + ((U * p.u2g) >> 15) + ((V * p.v2g) >> 15);
      const std::int32_t b = y + ((U * p.u2b) >> 15);
      std::uint8_t* o = &out[(static_cast<std::size_t>(py) * f.width + px) * 4];
      o[0] = narrow(r);
      o[1] = narrow(g);
      o[2] = narrow(b);
      o[3] = 255;
    }
  }
  return out;
}

}  // namespace media_test
