// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's GPU for benchmarks that convert decoded pictures: brought up once (a software
// adapter is accepted), with the "yuv-to-rgba" pipeline compiled before any clock starts.
#pragma once

#include <cstdlib>
#include <stdexcept>

#include "framekiln/frames/gpu.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"

namespace bench {

inline framekiln::gpu::Gpu& worker_gpu() {
  static framekiln::gpu::Gpu gpu = [] {
    setenv("PLOVIK_ALLOW_SOFTWARE_GPU", "1", 1);
    auto ready = framekiln::gpu::Gpu::new_with_compositor();
    if (!ready) throw std::runtime_error(ready.error());
    // A software device compiles a pipeline at its first draw: draw once, outside the clock.
    framekiln::av::FramePtr tiny(av_frame_alloc());
    tiny->format = AV_PIX_FMT_YUV420P;
    tiny->width = 16;
    tiny->height = 2;
    if (av_frame_get_buffer(tiny.get(), 32) < 0) throw std::runtime_error("warm-up picture");
    framekiln::media_ffmpeg::Converter conv;
    auto warm = conv.convert(*tiny, 0, {ready->gpu.device, ready->gpu.queue, ready->gpu.yuv});
    if (!warm) throw std::runtime_error(warm.error());
    ready->gpu.device->wait();
    return std::move(ready->gpu);
  }();
  return gpu;
}

}  // namespace bench
