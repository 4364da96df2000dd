// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Resident memory per frame of the worker's render loop at 64x36, over a few thousand frames:
// render_at alone; render_at with read_pixels; render_at with the read-back ring (RGBA and NV12)
// while each frame pushes a newly decoded frame, converted on the CPU or on the GPU, as an
// export does. After a warm-up, an export in its steady state should grow by nothing per frame.
//
// Counters: rss_bytes_per_frame and heap_bytes_per_frame (mallinfo2) from the end of the
// warm-up to the last frame, and device_allocations (vkAllocateMemory calls) in that stretch.
//   PLOVIK_MEMORY_FRAMES=3000 ./gpu_render_memory_bench      (default 3000 frames per case)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "dwelmor_engine/engine.hpp"
#include "framekiln/frames/gpu.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"
#include "platform/gpu/lavapipe_threads.hpp"

namespace {

namespace pg = platform::gpu;
using framekiln::gpu::Gpu;
using framekiln::gpu::RenderTarget;

// Frame size of every case; it matches the width and height in kDocument, and cpu_frame and
// picture both build 64x36 frames from it.
constexpr std::uint32_t W = 64, H = 36;

// Runs at static initialisation so the lavapipe thread count appears in the benchmark's context
// block; the bool exists only to hold the lambda's result.
const bool kContext = [] {
  benchmark::AddCustomContext("LP_NUM_THREADS", platform::gpu::testing::lavapipe_threads());
  return true;
}();

// Ends the whole run with status 1 rather than skipping one case, so a broken setup never yields
// counters.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// An unset, unparsable (atol gives 0) or too small value falls back to 3000; for example "50"
// gives 3000 and "5000" gives 5000.
std::int64_t frames_per_case() {
  const char* v = std::getenv("PLOVIK_MEMORY_FRAMES");
  const long n = v != nullptr ? std::atol(v) : 0;
  return n >= 100 ? n : 3000;
}

// The second field of statm is the resident page count, scaled by a 4096-byte page; an unreadable
// or malformed file gives 0.
std::uint64_t rss_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::uint64_t>(resident) * 4096;
}

// Bytes currently handed out by malloc, per glibc's mallinfo2.
std::uint64_t heap_bytes() { return mallinfo2().uordblks; }

// One clip of 64x36 source frames over the whole timeline.
const char* kDocument =
    R"({"schema_version":1,"fps":30.0,"width":64,"height":36,"tracks":[{"id":"v1","kind":"Video","clips":[)"
    R"({"id":"c1","src_url":"a.mp4","src_in_frame":0,"src_out_frame":1000000,"timeline_start_frame":0}],)"
    R"("transitions":[]}]})";

// An RGBA frame of 64*36*4 = 9216 bytes, byte i set to the low 8 bits of i*7+n, so each frame
// number gives different content.
dwelmor_engine::media::DecodedFrame cpu_frame(std::uint64_t n) {
  dwelmor_engine::media::DecodedFrame f;
  f.width = W;
  f.height = H;
  f.frame = n;
  dwelmor_engine::media::PixelBytes bytes(std::size_t{W} * H * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + n);
  f.pixels = std::move(bytes);
  return f;
}

// av_frame_free takes a pointer to the pointer, so the deleter passes the address of its own copy.
struct PictureDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
// A limited-range BT.709 YUV420P picture with buffers aligned to 64; every plane, padding
// included, is filled from mt19937 seeded by `seed`, and the chroma planes have H/2 = 18 rows.
std::unique_ptr<AVFrame, PictureDeleter> picture(unsigned seed) {
  std::unique_ptr<AVFrame, PictureDeleter> f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = W;
  f->height = H;
  f->colorspace = AVCOL_SPC_BT709;
  f->color_range = AVCOL_RANGE_MPEG;
  if (av_frame_get_buffer(f.get(), 64) != 0) fail("av_frame_get_buffer");
  std::mt19937 rng(seed);
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? int{H} : int{H} / 2;
    for (int i = 0; i < f->linesize[plane] * rows; ++i)
      f->data[plane][i] = static_cast<std::uint8_t>(rng());
  }
  return f;
}

enum class ReadBack { None, ReadPixels, RingRgba, RingNv12 };
// Once pushes frame 0 a single time and renders it on every iteration; CpuFrames and GpuFrames
// push a new frame each iteration, the latter through the converter's GPU upload.
enum class Push { Once, CpuFrames, GpuFrames };

// Each case brings up its own Gpu and engine; the engine lives in the inner block, so it is
// destroyed before gpu.
void run(benchmark::State& state, ReadBack read, Push push) {
  // The last argument 0 keeps any value the caller already set.
  setenv("PLOVIK_ALLOW_SOFTWARE_GPU", "1", 0);
  auto ready = Gpu::new_with_compositor();
  if (!ready) fail(ready.error());
  Gpu gpu = std::move(ready->gpu);
  {
    dwelmor_engine::Engine engine(std::move(ready->compositor));
    // A cache that fills up within the warm-up, so it evicts a frame per frame pushed afterwards.
    engine.cache = dwelmor_engine::cache::FrameCache(std::uint64_t{1} << 20);
    if (auto r = engine.load_timeline_json(kDocument); !r) fail(r.error().to_string());
    auto target = gpu.make_target(W, H);
    if (!target) fail(target.error());
    framekiln::media_ffmpeg::Converter converter;
    // Built for every case but passed to the converter only for Push::GpuFrames.
    const framekiln::media_ffmpeg::Upload upload{gpu.device, gpu.queue, gpu.yuv};
    if (push == Push::GpuFrames && !gpu.yuv) fail("no YUV converter");
    if (push == Push::Once) {
      if (auto r = engine.push_frame(0, cpu_frame(0)); !r) fail(r.error().to_string());
    }
    std::vector<std::uint8_t> bytes;

    // With Iterations(frames) max_iterations equals the frame count, so for 3000 frames the first
    // 600 warm up and 2400 are measured.
    const std::int64_t total = state.max_iterations;
    const std::int64_t warm_up = total / 5;
    std::int64_t n = 0;
    std::uint64_t rss0 = 0, heap0 = 0, alloc0 = 0;
    for (auto _ : state) {
      // The baselines are read once, at the first measured frame, after polling the device.
      if (n == warm_up) {
        gpu.device->poll();
        rss0 = rss_bytes(), heap0 = heap_bytes(), alloc0 = pg::memory_allocations();
      }
      const auto frame = static_cast<std::uint64_t>(n);
      const bool ring = read == ReadBack::RingRgba || read == ReadBack::RingNv12;
      // With all kSlots readbacks pending, the oldest is collected before another is submitted, so
      // at most kSlots are ever in flight; bytes is cleared so each collection fills it from
      // empty.
      if (ring && target->in_flight.size() == RenderTarget::kSlots) {
        bytes.clear();
        target->finish_readback(*gpu.device, bytes);
      }
      if (push == Push::CpuFrames) {
        if (auto r = engine.push_frame(0, cpu_frame(frame)); !r) fail(r.error().to_string());
      } else if (push == Push::GpuFrames) {
        // The picture is seeded with n, so every frame's content differs; the temporary AVFrame is
        // freed at the end of this statement.
        auto converted = converter.convert(*picture(static_cast<unsigned>(n)), frame, upload);
        if (!converted) fail(converted.error());
        if (auto r = engine.push_frame(0, std::move(*converted)); !r) fail(r.error().to_string());
      }
      // With Push::Once only frame 0 exists in the cache, so it is rendered every time.
      const std::uint64_t at = push == Push::Once ? 0 : frame;
      if (auto r = engine.render_at(at, target->view, W, H); !r) fail(r.error().to_string());
      if (read == ReadBack::ReadPixels) {
        benchmark::DoNotOptimize(Gpu::read_pixels(*gpu.device, *gpu.queue, *target));
      } else if (ring) {
        target->submit_readback(*gpu.device, *gpu.queue, gpu.nv12 ? &*gpu.nv12 : nullptr, frame,
                                read == ReadBack::RingNv12);
      }
      ++n;
    }
    // Collects what is still pending so the final samples include the ring's buffers.
    while (!target->in_flight.empty()) {
      bytes.clear();
      target->finish_readback(*gpu.device, bytes);
    }
    // Waits for the device to go idle before the final samples are taken.
    gpu.device->wait();
    // Growth per measured frame: for example, RSS up 240 KiB over 2400 frames reads about 102
    // bytes per frame.
    const double frames = double(total - warm_up);
    state.counters["rss_bytes_per_frame"] = (double(rss_bytes()) - double(rss0)) / frames;
    state.counters["heap_bytes_per_frame"] = (double(heap_bytes()) - double(heap0)) / frames;
    state.counters["device_allocations"] = double(pg::memory_allocations() - alloc0);
    // Absolute resident memory at the end, in MiB, beside the per-frame growth.
    state.counters["rss_mib_end"] = double(rss_bytes()) / double(1 << 20);
  }
}

// Registers the six cases at static initialisation with a fixed iteration count; read and push are
// captured by value for each case.
const bool kRegistered = [] {
  const std::int64_t frames = frames_per_case();
  auto add = [&](const char* name, ReadBack read, Push push) {
    benchmark::RegisterBenchmark(name, [=](benchmark::State& s) { run(s, read, push); })
        ->Iterations(frames)
        ->Unit(benchmark::kMillisecond);
  };
  add("BM_RenderAt", ReadBack::None, Push::Once);
  add("BM_RenderAtReadPixels", ReadBack::ReadPixels, Push::Once);
  add("BM_RenderAtRingRgbaCpuFrames", ReadBack::RingRgba, Push::CpuFrames);
  add("BM_RenderAtRingNv12CpuFrames", ReadBack::RingNv12, Push::CpuFrames);
  add("BM_RenderAtRingRgbaGpuFrames", ReadBack::RingRgba, Push::GpuFrames);
  add("BM_RenderAtRingNv12GpuFrames", ReadBack::RingNv12, Push::GpuFrames);
  return true;
}();

}  // namespace
