// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's GPU: bring-up with the software-adapter policy and a time limit, the export
// target, and the four-slot read-back ring through which frames reach the CPU as packed RGBA or
// NV12.
//
//   // Watch mode: bring-up on the "gpu-start" thread, waited for with a limit.
//   auto building = gpu::Building::start();
//   auto outcome = std::move(building).wait(gpu::start_limit());
//
//   // A job: one target for its output size; per frame composite, submit, collect.
//   PLOVIK_ASSIGN_OR_RETURN(auto target, job_gpu.make_target(1920, 1080));
//   target.submit_readback(*job_gpu.device, *job_gpu.queue, job_gpu.nv12 ? &*job_gpu.nv12 : nullptr, n, true);
//   std::vector<std::uint8_t> frame;
//   if (auto done = target.finish_readback(*job_gpu.device, frame)) write(*done, frame);
//
// Environment: PLOVIK_GPU_START_SECS (start_limit), PLOVIK_ALLOW_SOFTWARE_GPU and
// PLOVIK_SOFTWARE_GPU_FALLBACK (a CPU adapter is accepted only when one is exactly "1"),
// PLOVIK_PIXEL_FORMAT (exactly "rgba" turns NV12 off), PLOVIK_VULKAN_VALIDATION (platform::gpu).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "dwelmor_engine/compositor/compositor.hpp"
#include "dwelmor_engine/compositor/gpu_compositor.hpp"
#include "framekiln/frames/nv12.hpp"
#include "platform/gpu/gpu.hpp"

namespace framekiln::yuv {
struct Converter;  // the decode threads' YUV-to-RGBA pipeline, built on the same device
}  // namespace framekiln::yuv
namespace framekiln::media_ffmpeg {
class FramePool;  // the textures of converted pictures, reused
}  // namespace framekiln::media_ffmpeg

namespace framekiln::gpu {

// The engine's compositor on a freshly made device: Rgba8UnormSrgb output, Rgba16Float layers,
// layer pipelines built on first use.
common::Result<std::unique_ptr<dwelmor_engine::compositor::GpuCompositor>> build_compositor(
    std::shared_ptr<platform::gpu::Device> device, std::shared_ptr<platform::gpu::Queue> queue);

// ---- Render target ------------------------------------------------------------------------

// One read-back slot of the ring.
struct RingSlot {
  std::optional<platform::gpu::SubmissionIndex> submission;  // cleared once waited for
  std::optional<std::future<common::Status>> map_done;       // completion of the map request
  std::shared_ptr<platform::gpu::Buffer> buffer;             // "export-readback-ring"
  std::uint64_t frame = 0;
  bool nv12 = false;
  bool lent = false;  // out as a LentSlot: not used again until it comes back
};

// Where lent slots come back to the ring, from whichever thread lets go of them.
struct SlotReturns {
  std::mutex mu;
  std::condition_variable returned;
  std::uint32_t given_back = 0;  // mu: a bit per slot index
};

// A frame collected from the ring and lent out where it lies: the bytes of its mapped slot,
// valid while this lives. Letting go of it, on any thread (after writing it, or dropped with a
// queue or a thread that failed), unmaps the slot and gives it back; the ring does not use the
// slot for another frame before then. Move-only; an empty one holds nothing.
class LentSlot {
 public:
  LentSlot() = default;
  LentSlot(LentSlot&& other) noexcept { *this = std::move(other); }
  LentSlot& operator=(LentSlot&& other) noexcept;
  LentSlot(const LentSlot&) = delete;
  LentSlot& operator=(const LentSlot&) = delete;
  ~LentSlot() { give_back(); }

  explicit operator bool() const { return buffer_ != nullptr; }
  std::uint64_t frame() const { return frame_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Gives the slot back now; the bytes are gone. Idempotent.
  void give_back() noexcept;

 private:
  friend struct RenderTarget;
  std::shared_ptr<platform::gpu::Buffer> buffer_;  // keeps the mapping alive wherever this goes
  std::shared_ptr<SlotReturns> returns_;
  std::span<const std::uint8_t> bytes_;
  std::size_t index_ = 0;
  std::uint64_t frame_ = 0;
};

struct Nv12Target {
  std::shared_ptr<platform::gpu::BindGroup> bind_group;  // "nv12-bind"
  std::shared_ptr<platform::gpu::TextureView> source;    // "nv12-src"
  std::shared_ptr<platform::gpu::Buffer> storage;        // "nv12-storage"
  std::shared_ptr<platform::gpu::Buffer> dims;           // "nv12-dims"
  std::shared_ptr<platform::gpu::Buffer> blocks;         // "nv12-blocks": rectangles of a canvas
  std::uint64_t frame_bytes = 0;                         // width * height * 3 / 2
  // On a CPU device the passes write straight into the ring slot (no copy from the storage).
  bool into_slots = false;
  // Bind groups of the passes by (source view, output buffer), newest last: the canvas
  // textures take turns, and so do the slots.
  struct Bind {
    std::shared_ptr<platform::gpu::TextureView> view;
    std::shared_ptr<platform::gpu::Buffer> output;
    std::shared_ptr<platform::gpu::BindGroup> group;
  };
  std::vector<Bind> binds;
};

// The export target with its read-back buffers. Used by the job's thread only. Frames leave it
// as RGBA (height rows of width * 4 bytes, as stored: sRGB-encoded) or NV12 (width * height luma
// bytes, then height / 2 rows of interleaved U, V).
//
// Per output frame: if free_slots() is 0, finish_readback (or lend_readback, and with every slot
// lent wait_for_return); the engine composites into `view`; submit_readback. After the last
// frame, finish_readback (or lend_readback) until nothing is in flight.
// Failures here can only come from a broken GPU or a broken invariant: they throw common::Panic
// ("readback ring overrun", "buffer map failed", "map_async callback dropped", ...).
struct RenderTarget {
  // Read-backs in flight at most; and slots beyond them for frames lent to the writer (one being
  // written, two waiting), so that lending takes none of the GPU's room.
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kLendable = 3;
  static_assert(kSlots + kLendable <= 32, "SlotReturns keeps a bit per slot");

  // Records the read-back of the frame just composited into the next slot and submits it: NV12
  // when `want_nv12` and this target has an NV12 part (then `nv12` must be the converter),
  // else RGBA. NV12 is packed from `canvas` when one is given (the compositor's canvas of this
  // frame, which then need not have been presented), else from the target.
  void submit_readback(platform::gpu::Device& device, platform::gpu::Queue& queue, const nv12::Converter* nv12,
                       std::uint64_t frame, bool want_nv12,
                       const dwelmor_engine::compositor::Canvas* canvas = nullptr);

  // Collects the oldest slot in flight: appends its bytes to `out` and returns its frame number;
  // with nothing in flight returns nothing and leaves `out` alone.
  std::optional<std::uint64_t> finish_readback(platform::gpu::Device& device, std::vector<std::uint8_t>& out);

  // Whether the oldest slot in flight holds its frame exactly as it goes out (NV12, or RGBA rows
  // without padding), so that lend_readback can lend it instead of copying it.
  bool lends_oldest() const;
  // Collects the oldest slot in flight and lends it out as it lies, mapped; nothing when nothing
  // is in flight. The oldest slot must lend (lends_oldest).
  std::optional<LentSlot> lend_readback(platform::gpu::Device& device);
  // Takes back the slots given back so far; the number still lent.
  std::size_t reclaim();
  // Read-backs that can be submitted now: within kSlots in flight, on slots neither in flight
  // nor lent (after taking back those given back).
  std::size_t free_slots();
  // Waits until a lent slot is given back and takes it back; with none lent, returns at once.
  void wait_for_return();

  std::array<RingSlot, kSlots + kLendable> ring;
  std::deque<std::size_t> in_flight;  // slot indices, oldest first
  std::shared_ptr<platform::gpu::Texture> texture;  // "export-target", Rgba8UnormSrgb
  std::shared_ptr<platform::gpu::TextureView> view;  // its default view; the engine renders into it
  std::shared_ptr<platform::gpu::Buffer> readback;  // "export-readback", for read_pixels
  std::optional<Nv12Target> nv12;
  std::uint64_t next_slot = 0;
  std::size_t lent = 0;  // slots lent out, given back or not
  std::shared_ptr<SlotReturns> returns = std::make_shared<SlotReturns>();
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t padded_row_bytes = 0;  // width * 4 rounded up to a multiple of 256
};

// ---- The device -----------------------------------------------------------------------------

struct Ready;

// The worker's GPU device with its converters. Moved, never copied; dropped with its job.
struct Gpu {
  std::shared_ptr<platform::gpu::Device> device;  // shared with the decode threads
  std::shared_ptr<platform::gpu::Queue> queue;
  std::shared_ptr<yuv::Converter> yuv;  // set once the YUV-to-RGBA converter is part of bring-up
  std::shared_ptr<media_ffmpeg::FramePool> frames;  // textures of converted pictures
  // A CPU device: the YUV pass's maths run on the converting threads (Upload::yuv_maths_here).
  bool yuv_maths_here = false;
  std::optional<nv12::Converter> nv12;  // present after every successful bring-up

  Gpu() = default;
  Gpu(Gpu&&) noexcept = default;
  Gpu& operator=(Gpu&&) noexcept = default;
  Gpu(const Gpu&) = delete;
  Gpu& operator=(const Gpu&) = delete;

  // Full bring-up on the calling thread: instance, adapter (discrete GPUs first, CPU adapters
  // last), the software-adapter policy, the "export-device" with the WebGPU default limits, the
  // compositor and the converters. Errors: "no GPU adapter: {}", the software refusal, and
  // "request_device: {}".
  static common::Result<Ready> new_with_compositor();

  // The target for frames of width x height. Refuses a zero side or a side above 8192 pixels
  // (the device's limit) with an error text.
  common::Result<RenderTarget> make_target(std::uint32_t width, std::uint32_t height) const;

  // The current content of the target as packed RGBA, whatever the ring carries. Blocks.
  static std::vector<std::uint8_t> read_pixels(platform::gpu::Device& device, platform::gpu::Queue& queue,
                                               const RenderTarget& target);
};

// A successful bring-up: the device and the compositor built on it (for Engine's constructor).
struct Ready {
  Gpu gpu;
  std::unique_ptr<dwelmor_engine::compositor::Compositor> compositor;
};

// Compiles the shaders of a bring-up (compositor, NV12 and YUV converters) on a thread of its
// own ("shader-warmup"), so that a bring-up started while it runs finds them compiled or waits
// only for the rest. Never joined; its only outcome is the process's shader cache.
void start_shader_warm_up();

// PLOVIK_GPU_START_SECS as whole seconds: default 90, at least 1; an unreadable value is 90.
std::uint64_t start_limit();

// PLOVIK_SOFTWARE_GPU_FALLBACK is exactly "1": this worker was restarted to run on a CPU adapter.
bool on_software_fallback();

// Logs the software-restart notice and returns `message` as the error. It restarts nothing: the
// caller ends the worker, and its supervisor starts it again with PLOVIK_SOFTWARE_GPU_FALLBACK=1.
common::Status restart_on_software(const std::string& message);

// The text for a device that did not come up in time at the start of watch mode.
std::string did_not_come_up(std::uint64_t limit_secs);

struct Failed {
  std::string error;
};
struct TimedOut {};
using WaitOutcome = std::variant<Ready, Failed, TimedOut>;

// Bring-up in progress on the "gpu-start" thread. The thread is detached: a result nobody waits
// for any more (a timed-out or dropped Building) is released on that thread.
class Building {
 public:
  using BringUp = std::function<common::Result<Ready>()>;

  static Building start();
  // start() with another bring-up body (tests stand in slow or failing bring-ups).
  static Building start_with(BringUp bring_up);

  // Waits until `limit_secs` after the start at most (no wait at all if that has passed); a
  // limit too large to represent waits without a deadline. Failed with "the GPU thread died"
  // when the thread ended, or never started, without a result. Waits once: consumes the Building.
  WaitOutcome wait(std::uint64_t limit_secs) &&;

  std::future<common::Result<Ready>> receiver;
  std::chrono::steady_clock::time_point started;
};

}  // namespace framekiln::gpu

namespace framekiln {

// The device kept ready between exports in watch mode: pending (bring-up running), ready (a
// device a job can take) or taken (nothing held).
class SpareGpu {
 public:
  SpareGpu() = default;  // taken

  // Starts a bring-up: pending.
  static SpareGpu start();
  // start() with another bring-up body (tests stand in ready, slow or failing devices).
  static SpareGpu start_with(gpu::Building::BringUp bring_up);

  bool pending() const { return std::holds_alternative<gpu::Building>(state_); }
  bool ready() const { return std::holds_alternative<gpu::Ready>(state_); }

  // Collects a pending bring-up: ready on success, taken on failure or time-out (the outcome
  // says which). A spare that is not pending answers as it stands: ready, or failed with
  // "no spare GPU device".
  std::variant<std::monostate, gpu::Failed, gpu::TimedOut> wait(std::uint64_t limit_secs);

  // A ready device for a job; anything else (a pending bring-up is dropped) gives nothing. The
  // spare is taken afterwards.
  std::optional<gpu::Ready> take();

 private:
  std::variant<std::monostate, gpu::Building, gpu::Ready> state_;
};

}  // namespace framekiln
