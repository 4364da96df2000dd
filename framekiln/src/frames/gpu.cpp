// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/gpu.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"
#include "framekiln/frames/timing.hpp"
#include "framekiln/frames/yuv.hpp"

namespace framekiln::gpu {

namespace pg = platform::gpu;

namespace {

// Every log line in this file goes to the logger named framekiln::gpu, looked up through
// common::log::get on each call.
std::shared_ptr<spdlog::logger> logger() { return common::log::get("framekiln::gpu"); }

// True only when the variable is set and equals value exactly. An unset variable, or "1 " when "1"
// is asked for, counts as no.
bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

// A fault only a broken GPU or a broken invariant can cause: abort the render like a crash.
[[noreturn]] void internal_failure(std::string message) { throw common::Panic(std::move(message)); }

// Unwraps a Result whose failure can only be a GPU or invariant fault. The error text is prefixed
// with what, so a failed submit in read_pixels panics with "readback: <error>".
template <typename T>
T must(common::Result<T> r, const char* what) {
  if (!r) internal_failure(fmt::format("{}: {}", what, r.error()));
  return std::move(r).value();
}

// Asks for a read mapping of [0, size) whose completion arrives through the returned future.
// If the layer drops the request without answering, the future reports a broken promise.
std::future<common::Status> request_map(pg::Buffer& buffer, std::uint64_t size) {
  // The promise sits in a shared_ptr so the completion callback can be copied and still fulfil the
  // one promise. The future is taken before map_async, so a callback that fires at once is not
  // lost.
  auto done = std::make_shared<std::promise<common::Status>>();
  auto future = done->get_future();
  buffer.map_async(pg::MapMode::Read, 0, size, [done](common::Status status) { done->set_value(std::move(status)); });
  return future;
}

// The mapping result, or the internal failure for a dropped callback or a failed mapping.
void expect_mapped(std::future<common::Status>& done) {
  // Blocks on the future; callers here wait on the device first. Both a dropped callback and a
  // failed status end in internal_failure; on success the buffer stays mapped for the caller to
  // read and unmap.
  common::Status status;
  try {
    status = done.get();
  } catch (const std::future_error&) {
    internal_failure("map_async callback dropped");
  }
  if (!status) internal_failure("buffer map failed");
}

// Appends `height` rows of `row_bytes` from rows `pitch` apart.
void pack_rows(std::span<const std::byte> src, std::uint32_t pitch, std::uint32_t row_bytes, std::uint32_t height,
               std::vector<std::uint8_t>& out) {
  // Row padding is dropped. With width 100 the GPU rows are 512 bytes apart, but only 400 bytes of
  // each are appended, so out grows by 400 * height, reserved once up front.
  out.reserve(out.size() + std::size_t{row_bytes} * height);
  const auto* base = reinterpret_cast<const std::uint8_t*>(src.data());
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* row = base + std::size_t{r} * pitch;
    out.insert(out.end(), row, row + row_bytes);
  }
}

// Copies the whole texture from origin 0 into a buffer laid out padded_row_bytes per row. The
// buffer must hold padded_row_bytes * height bytes; the readback buffer and every ring slot are
// made at least that large.
void copy_target(pg::CommandEncoder& encoder, const RenderTarget& target, const std::shared_ptr<pg::Buffer>& into) {
  encoder.copy_texture_to_buffer({target.texture, {0, 0, 0}},
                                 {into, {0, target.padded_row_bytes, target.height}},
                                 {target.width, target.height, 1});
}

// The NV12 part of a target when frames of this size can be packed so, else nothing (with the
// info line saying why, where there is one).
common::Result<std::optional<Nv12Target>> make_nv12(const Gpu& gpu, const RenderTarget& target) {
  const std::uint32_t w = target.width, h = target.height;
  // The variable is checked first, so PLOVIK_PIXEL_FORMAT=rgba wins even when an NV12 converter
  // exists.
  if (env_is("PLOVIK_PIXEL_FORMAT", "rgba")) {
    logger()->info("PLOVIK_PIXEL_FORMAT=rgba \u2014 sending full RGBA frames");
    return std::nullopt;
  }
  // With no NV12 converter (its creation failed at bring-up) the target takes RGBA without an info
  // line.
  if (!gpu.nv12) return std::nullopt;
  // NV12 here needs a width divisible by 4 and an even height. 1920x1080 qualifies; 1366x768 does
  // not, since 1366 % 4 == 2.
  if (w % 4 != 0 || w == 0 || h == 0 || h % 2 != 0) {
    logger()->info("{}x{} cannot be packed as NV12 \u2014 sending RGBA frames", w, h);
    return std::nullopt;
  }
  Nv12Target out;
  // A full-size luma plane plus half as much chroma. For 1920x1080 that is 2073600 + 1036800 =
  // 3110400 bytes.
  out.frame_bytes = std::uint64_t{w} * h * 3 / 2;
  PLOVIK_ASSIGN_OR_RETURN(out.storage, gpu.device->create_buffer({"nv12-storage", out.frame_bytes,
                                                                  pg::BufferUsage::Storage | pg::BufferUsage::CopySrc}));
  PLOVIK_ASSIGN_OR_RETURN(out.dims,
                          gpu.device->create_buffer({"nv12-dims", 16, pg::BufferUsage::Storage | pg::BufferUsage::CopyDst}));
  // Four 32-bit words fill the 16-byte dims buffer. For 1920x1080 they are 1920, 1080, 518400 and
  // 0.
  const std::uint32_t words[4] = {w, h, w * h / 4, 0};  // little-endian like the GPU
  PLOVIK_RETURN_IF_ERROR(gpu.queue->write_buffer(*out.dims, 0, std::as_bytes(std::span(words))));
  // Sized at 16 bytes per rectangle the compositor can report. That matches the four 32-bit words
  // record_canvas writes for each rect.
  PLOVIK_ASSIGN_OR_RETURN(
      out.blocks,
      gpu.device->create_buffer({"nv12-blocks",
                                 16 * dwelmor_engine::compositor::GpuCompositor::kMaxDrawnRects,
                                 pg::BufferUsage::Storage | pg::BufferUsage::CopyDst}));
  // The sRGB render texture is viewed as plain Rgba8Unorm, which make_target permits by listing
  // that view format. The pass therefore reads the stored bytes as they are.
  PLOVIK_ASSIGN_OR_RETURN(out.source, target.texture->create_view({"nv12-src", pg::TextureFormat::Rgba8Unorm}));
  PLOVIK_ASSIGN_OR_RETURN(out.bind_group,
                          gpu.device->create_bind_group({"nv12-bind",
                                                         gpu.nv12->layout,
                                                         {{0, out.source}, {1, pg::BufferBinding{out.storage}},
                                                          {2, pg::BufferBinding{out.dims}}}}));
  // On a CPU adapter the passes write straight into the ring slot buffers instead of into storage
  // followed by a copy. make_target adds Storage usage to the slots for this case.
  out.into_slots = gpu.device->adapter_info().device_type == pg::DeviceType::Cpu;
  logger()->info("frames go to the encoder as NV12 ({} bytes) rather than RGBA", out.frame_bytes);
  return std::optional<Nv12Target>(std::move(out));
}

}  // namespace

common::Result<std::unique_ptr<dwelmor_engine::compositor::GpuCompositor>> build_compositor(
    std::shared_ptr<pg::Device> device, std::shared_ptr<pg::Queue> queue) {
  // Rgba8UnormSrgb is the same format make_target gives the export texture the compositor draws
  // into.
  return dwelmor_engine::compositor::GpuCompositor::with_deferred_pipelines(
      std::move(device), std::move(queue), pg::TextureFormat::Rgba8UnormSrgb, pg::TextureFormat::Rgba16Float);
}

// ---- Bring-up -------------------------------------------------------------------------------

common::Result<Ready> Gpu::new_with_compositor() {
  // The milestones mark the stages of bring-up in order: started, adapter found, device made,
  // ready.
  timing::milestone("gpu bring-up started");
  // A Vulkan instance that cannot even be made (no driver) means there is no adapter either.
  auto instance = pg::Instance::create();
  // Failing to create the instance is reported with the same "no GPU adapter" prefix as failing to
  // find an adapter.
  if (!instance) return common::fail(fmt::format("no GPU adapter: {}", instance.error()));
  auto adapter = instance->request_adapter(pg::PowerPreference::HighPerformance);
  if (!adapter) return common::fail(fmt::format("no GPU adapter: {}", adapter.error()));

  timing::milestone("gpu adapter found");
  const pg::AdapterInfo& info = adapter->info();
  // Either PLOVIK_ALLOW_SOFTWARE_GPU=1 or PLOVIK_SOFTWARE_GPU_FALLBACK=1 (read by
  // on_software_fallback) accepts a CPU adapter.
  const bool software_ok = env_is("PLOVIK_ALLOW_SOFTWARE_GPU", "1") || on_software_fallback();
  logger()->info("adapter: \"{}\" ({}, backend {})", info.name, pg::name(info.device_type), pg::name(info.backend));
  // A CPU adapter without permission fails the whole bring-up. With permission, bring-up goes on
  // after a warning.
  if (info.device_type == pg::DeviceType::Cpu) {
    if (!software_ok) {
      return common::fail(fmt::format(
          "refusing to render on a software adapter (\"{}\"). This box has no usable GPU \u2014 on an NVIDIA host the "
          "usual cause is driver capabilities: Vulkan needs `graphics`, and the container toolkit defaults to "
          "`utility,compute`. Set NVIDIA_DRIVER_CAPABILITIES=all, or set PLOVIK_ALLOW_SOFTWARE_GPU=1 to accept "
          "software rendering (~19x slower).",
          info.name));
    }
    logger()->warn("software rendering: expect roughly 19x a hardware GPU");
  }

  auto device = adapter->request_device({"export-device"});
  if (!device) return common::fail(fmt::format("request_device: {}", device.error()));

  timing::milestone("gpu device made");
  Ready ready;
  ready.gpu.device = std::move(device).value();
  ready.gpu.queue = ready.gpu.device->queue();
  ready.gpu.frames = std::make_shared<media_ffmpeg::FramePool>(ready.gpu.device);
  // Records whether the adapter is a CPU one. make_nv12 reads the adapter type again itself to set
  // into_slots.
  ready.gpu.yuv_maths_here = info.device_type == pg::DeviceType::Cpu;
  // A compositor failure ends the bring-up, unlike the two converters below, which only log and
  // leave their member empty.
  auto compositor = build_compositor(ready.gpu.device, ready.gpu.queue);
  if (!compositor) return common::fail(fmt::format("compositor: {}", compositor.error()));
  ready.compositor = std::move(compositor).value();
  // The shader is fixed text; should it ever fail here, targets fall back to RGBA frames.
  if (auto nv12 = nv12::Converter::create(*ready.gpu.device)) {
    ready.gpu.nv12 = std::move(nv12).value();
  } else {
    logger()->error("NV12 converter: {}", nv12.error());
  }
  // Likewise: without the YUV-to-RGBA converter every picture takes the CPU path.
  if (auto yuv = yuv::Converter::create(*ready.gpu.device)) {
    ready.gpu.yuv = std::move(yuv).value();
  } else {
    logger()->error("YUV converter: {}", yuv.error());
  }
  timing::milestone("gpu ready");
  return ready;
}

void start_shader_warm_up() {
  // The compile results are discarded. If no thread can be made, warm-up is skipped; when one is
  // made, it is detached and never joined.
  auto thread = common::try_spawn_named("shader-warmup", [] {
    // A failure here is met again, and reported, where the pipelines are built.
    (void)dwelmor_engine::compositor::GpuCompositor::compile_ahead();
    (void)nv12::Converter::compile_ahead();
    (void)yuv::Converter::compile_ahead();
    timing::milestone("shaders compiled");
  });
  if (thread) thread->detach();
}

// Gives the bring-up limit in seconds from PLOVIK_GPU_START_SECS. "+120" gives 120 and "0" gives
// 1, while "", "+", "12s", "-5" or a value past the uint64 range all give 90.
std::uint64_t start_limit() {
  constexpr std::uint64_t kDefault = 90;
  const char* v = std::getenv("PLOVIK_GPU_START_SECS");
  if (v == nullptr) return kDefault;
  std::string_view s(v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: value * 10 + digit stays within range only while value <= (max -
    // digit) / 10.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
    value = value * 10 + digit;
  }
  return std::max<std::uint64_t>(value, 1);
}

bool on_software_fallback() { return env_is("PLOVIK_SOFTWARE_GPU_FALLBACK", "1"); }

// Only logs and returns the message as a failed Status; nothing here restarts anything.
common::Status restart_on_software(const std::string& message) {
  logger()->error(
      "GPU start-up failed ({}) \u2014 restarting on SOFTWARE graphics. Exports will work but render many times "
      "slower; this host's card needs looking at.",
      message);
  return common::fail(message);
}

std::string did_not_come_up(std::uint64_t limit_secs) {
  return fmt::format("the graphics card did not come up within {}s", limit_secs);
}

Building Building::start() { return start_with([] { return Gpu::new_with_compositor(); }); }

Building Building::start_with(BringUp bring_up) {
  Building b;
  // Shared, because the thread body must be copyable; when the thread cannot start, the body
  // and with it the only promise are destroyed, and the wait sees a broken channel.
  auto sender = std::make_shared<std::promise<common::Result<Ready>>>();
  b.receiver = sender->get_future();
  try {
    // Detached, so start_with returns at once. The thread keeps its own copies of the shared
    // promise and of bring_up.
    common::spawn_named("gpu-start", [sender, bring_up = std::move(bring_up)] {
      sender->set_value(bring_up());
    }).detach();
  } catch (const std::system_error& e) {
    logger()->error("could not start the GPU thread: {}", e.what());
  }
  // The clock starts after the spawn, so wait counts its limit from here rather than from when
  // wait is called.
  b.started = std::chrono::steady_clock::now();
  return b;
}

WaitOutcome Building::wait(std::uint64_t limit_secs) && {
  using namespace std::chrono;
  // The future can be read only once, which is why wait consumes the Building.
  auto future = std::move(receiver);
  const auto now = steady_clock::now();
  const auto elapsed = now - started;
  // Limits beyond what the clock can represent mean no deadline.
  const auto max_secs = static_cast<std::uint64_t>(duration_cast<seconds>(steady_clock::duration::max()).count());
  std::future_status status = std::future_status::ready;
  if (limit_secs >= max_secs) {
    future.wait();
  } else {
    const auto limit = duration_cast<steady_clock::duration>(seconds(static_cast<std::int64_t>(limit_secs)));
    // Time already spent counts against the limit. With a limit of 90 s and 30 s gone, at most 60
    // s more; past the limit, remaining is zero and wait_until only polls.
    const auto remaining = elapsed >= limit ? steady_clock::duration::zero() : limit - elapsed;
    // Avoids overflowing the time point when now + remaining would pass its maximum.
    if (remaining > steady_clock::time_point::max() - now) {
      future.wait();
    } else {
      status = future.wait_until(now + remaining);
    }
  }
  // On timeout the future is dropped. The detached thread keeps running, and its result goes to
  // shared state that nobody reads.
  if (status != std::future_status::ready) return TimedOut{};
  try {
    auto result = future.get();
    if (!result) return Failed{std::move(result).error()};
    return std::move(result).value();
  } catch (const std::future_error&) {
    return Failed{"the GPU thread died"};
  }
}

// ---- Render target --------------------------------------------------------------------------

common::Result<RenderTarget> Gpu::make_target(std::uint32_t width, std::uint32_t height) const {
  // Each side must be 1 to the device's 2D texture limit; the error names that limit.
  const std::uint32_t max_side = device->limits().max_texture_dimension_2d;
  if (width == 0 || height == 0 || width > max_side || height > max_side) {
    return common::fail(fmt::format("cannot render {}x{} frames: each side must be 1 to {} pixels", width, height,
                                    max_side));
  }
  RenderTarget t;
  t.width = width;
  t.height = height;
  PLOVIK_ASSIGN_OR_RETURN(
      t.texture, device->create_texture({"export-target",
                                         {width, height, 1},
                                         pg::TextureDimension::D2,
                                         pg::TextureFormat::Rgba8UnormSrgb,
                                         pg::TextureUsage::CopySrc | pg::TextureUsage::TextureBinding |
                                             pg::TextureUsage::RenderAttachment,
                                         {pg::TextureFormat::Rgba8Unorm}}));
  PLOVIK_ASSIGN_OR_RETURN(t.view, t.texture->create_view({"export-target"}));
  // 64 pixels of 4 bytes make 256 bytes, so rows round up to a multiple of 256. Width 100 gives
  // 512, width 1920 gives 7680.
  t.padded_row_bytes = 256 * ((width + 63) / 64);
  const auto read_usage = pg::BufferUsage::MapRead | pg::BufferUsage::CopyDst;
  PLOVIK_ASSIGN_OR_RETURN(t.readback, device->create_buffer({"export-readback",
                                                             std::uint64_t{t.padded_row_bytes} * height, read_usage}));
  // Buffer or bind-group errors inside make_nv12 fail the whole target. An empty optional only
  // leaves the target RGBA-only.
  PLOVIK_ASSIGN_OR_RETURN(auto nv12_part, make_nv12(*this, t));
  const bool into_slots = nv12_part && nv12_part->into_slots;
  if (nv12_part) t.nv12.emplace(std::move(*nv12_part));
  // Each slot can take either form. For 1920x1080, RGBA needs 7680 * 1080 = 8294400 bytes and NV12
  // 3110400, so each slot gets 8294400.
  const std::uint64_t slot_bytes =
      std::max(std::uint64_t{t.padded_row_bytes} * height, std::uint64_t{width} * height * 3 / 2);
  // NV12 passes that write into the slots need them as storage too.
  const auto slot_usage = into_slots ? read_usage | pg::BufferUsage::Storage : read_usage;
  for (auto& slot : t.ring) {
    PLOVIK_ASSIGN_OR_RETURN(slot.buffer, device->create_buffer({"export-readback-ring", slot_bytes, slot_usage}));
  }
  return t;
}

// A blocking one-off readback through the dedicated readback buffer, separate from the ring.
// device.wait() returns only after the copy, so the map can complete.
std::vector<std::uint8_t> Gpu::read_pixels(pg::Device& device, pg::Queue& queue, const RenderTarget& target) {
  auto encoder = device.create_command_encoder("readback");
  copy_target(encoder, target, target.readback);
  must(queue.submit(must(encoder.finish(), "readback")), "readback");
  auto done = request_map(*target.readback, target.readback->size());
  device.wait();
  expect_mapped(done);
  const auto mapped = must(target.readback->mapped_range(0, target.readback->size()), "readback");
  std::vector<std::uint8_t> out;
  pack_rows(mapped, target.padded_row_bytes, target.width * 4, target.height, out);
  // Unmapped before returning so the next read_pixels call can map the buffer again.
  target.readback->unmap();
  return out;
}

namespace {

// A bind group of the NV12 passes reading `view` and writing `output`, made once per pair (the
// canvas textures and the slots take turns; older pairs belong to a target of another size).
const pg::BindGroup& nv12_bind(pg::Device& device, const std::shared_ptr<pg::BindGroupLayout>& layout,
                               Nv12Target& part, const std::shared_ptr<pg::TextureView>& view,
                               const std::shared_ptr<pg::Buffer>& output, bool with_blocks) {
  // A linear search over at most 16 cached groups. A hit needs the same view, the same output
  // buffer and the same layout.
  auto& binds = part.binds;
  for (const auto& b : binds) {
    if (b.view == view && b.output == output && b.group->layout() == layout) return *b.group;
  }
  // The oldest pair is evicted first, keeping the cache at 16 entries.
  if (binds.size() >= 16) binds.erase(binds.begin());
  std::vector<pg::BindGroupEntry> entries{
      {0, view}, {1, pg::BufferBinding{output}}, {2, pg::BufferBinding{part.dims}}};
  // Only the canvas pass, built on canvas_layout, reads the block list at binding 3.
  if (with_blocks) entries.push_back({3, pg::BufferBinding{part.blocks}});
  auto group = must(device.create_bind_group({"nv12-bind", layout, std::move(entries)}), "nv12-bind");
  binds.push_back({view, output, std::move(group)});
  return *binds.back().group;
}

// Packs the frame of `canvas` into `output`: the base frame's bytes everywhere, then the canvas
// over its drawn rectangles; or, without a base, the canvas everywhere.
void record_canvas(pg::Device& device, pg::Queue& queue, const nv12::Converter& converter,
                   Nv12Target& part, pg::CommandEncoder& encoder,
                   const dwelmor_engine::compositor::Canvas& canvas,
                   const std::shared_ptr<pg::Buffer>& output, std::uint32_t width, std::uint32_t height) {
  // With a base there are two passes: record_blocks packs the base over the whole frame, then
  // record_from_canvas overwrites the listed rectangles.
  std::vector<nv12::Converter::BlockRect> rects;
  if (canvas.base) {
    converter.record_blocks(encoder, nv12_bind(device, converter.layout, part, canvas.base, output, false),
                            width, height);
    for (const auto& r : canvas.drawn) {
      // Pixel rectangles become 4x2-pixel blocks. x0 8, x1 24, y0 4, y1 10 gives column 2, row 2,
      // 4 columns and 3 rows.
      rects.push_back({r.x0 / 4, r.y0 / 2, (r.x1 - r.x0) / 4, (r.y1 - r.y0) / 2});
    }
  } else {
    // With no base, one rectangle covers the frame; 1920x1080 gives 480 columns and 540 rows.
    rects.push_back({0, 0, width / 4, height / 2});
  }
  // A base with nothing drawn on it needs only the base pass, with no block write and no canvas
  // pass.
  if (rects.empty()) return;
  std::vector<std::uint32_t> words;
  for (const auto& r : rects) words.insert(words.end(), {r.column, r.row, r.columns, r.rows});
  // A queue write lands before this submission's commands, after those of earlier frames.
  must(queue.write_buffer(*part.blocks, 0, std::as_bytes(std::span(words))), "nv12-blocks");
  converter.record_from_canvas(
      encoder, nv12_bind(device, converter.canvas_layout, part, canvas.picture, output, true), rects);
}

}  // namespace

// Starts reading the current frame into the next ring slot and returns without waiting.
// finish_readback collects slots in the same order, so up to ring.size() readbacks can be
// outstanding.
void RenderTarget::submit_readback(pg::Device& device, pg::Queue& queue, const nv12::Converter* converter,
                                   std::uint64_t frame, bool want_nv12,
                                   const dwelmor_engine::compositor::Canvas* canvas) {
  // Each submit must be matched by a finish_readback before the ring fills.
  if (in_flight.size() >= ring.size()) internal_failure("readback ring overrun");
  const std::size_t index = static_cast<std::size_t>(next_slot);
  // next_slot wraps after the last slot. Because in_flight is first-in first-out and never exceeds
  // the ring size, the slot reused here is never one still in flight.
  next_slot = (index + 1) % ring.size();
  RingSlot& slot = ring[index];

  auto encoder = device.create_command_encoder("readback-ring");
  std::uint64_t size = 0;
  // Asking for NV12 on a target without an NV12 part falls back to the RGBA copy.
  const bool as_nv12 = want_nv12 && nv12.has_value();
  if (as_nv12) {
    if (converter == nullptr) internal_failure("nv12 target without an nv12 converter");
    const auto& output = nv12->into_slots ? slot.buffer : nv12->storage;
    // The canvas path needs a picture; otherwise the whole target texture is converted.
    if (canvas != nullptr && canvas->picture) {
      record_canvas(device, queue, *converter, *nv12, encoder, *canvas, output, width, height);
    } else if (nv12->into_slots) {
      converter->record(encoder, nv12_bind(device, converter->layout, *nv12, nv12->source, output, false), width,
                        height);
    } else {
      converter->record(encoder, *nv12->bind_group, width, height);
    }
    // Recorded in the same encoder after the pass, so the copy sees the pass's output.
    if (!nv12->into_slots) encoder.copy_buffer_to_buffer(*nv12->storage, 0, *slot.buffer, 0, nv12->frame_bytes);
    // The byte count mapped later: frame_bytes for NV12, padded_row_bytes * height for RGBA.
    size = nv12->frame_bytes;
  } else {
    copy_target(encoder, *this, slot.buffer);
    size = std::uint64_t{padded_row_bytes} * height;
  }
  const auto submission = must(queue.submit(must(encoder.finish(), "readback-ring")), "readback-ring");

  // The frame number and form are kept on the slot so finish_readback reads it back the way it was
  // written.
  slot.frame = frame;
  slot.nv12 = as_nv12;
  slot.submission = submission;
  slot.map_done = request_map(*slot.buffer, size);
  in_flight.push_back(index);
}

// Appends the oldest outstanding frame to out (without clearing it) and returns that frame's
// number. Returns nullopt, adding nothing, when nothing is in flight.
std::optional<std::uint64_t> RenderTarget::finish_readback(pg::Device& device, std::vector<std::uint8_t>& out) {
  if (in_flight.empty()) return std::nullopt;
  const std::size_t index = in_flight.front();
  in_flight.pop_front();
  RingSlot& slot = ring[index];
  if (!slot.map_done) internal_failure("pending slot has a map request");
  auto done = std::move(*slot.map_done);
  slot.map_done.reset();

  // Usually already complete: only wait for the GPU when the copy has not finished yet.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready && slot.submission) {
    device.wait(*slot.submission);
  }
  expect_mapped(done);
  slot.submission.reset();

  // Uses the form recorded at submit time, not the target's current setting.
  if (slot.nv12) {
    if (!nv12) internal_failure("nv12 slot on an nv12 target");
    const auto bytes = must(slot.buffer->mapped_range(0, nv12->frame_bytes), "readback-ring");
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // NV12 bytes carry no row padding, so they are appended as they are.
    out.insert(out.end(), p, p + bytes.size());
  } else {
    const auto bytes = must(slot.buffer->mapped_range(0, std::uint64_t{padded_row_bytes} * height), "readback-ring");
    pack_rows(bytes, padded_row_bytes, width * 4, height, out);
  }
  // Unmapped so the slot can be mapped again when the ring comes round to it.
  slot.buffer->unmap();
  return slot.frame;
}

}  // namespace framekiln::gpu

namespace framekiln {

// Starts the default bring-up on its own thread; the spare holds the Building until wait.
SpareGpu SpareGpu::start() {
  SpareGpu spare;
  spare.state_ = gpu::Building::start();
  return spare;
}

SpareGpu SpareGpu::start_with(gpu::Building::BringUp bring_up) {
  SpareGpu spare;
  spare.state_ = gpu::Building::start_with(std::move(bring_up));
  return spare;
}

// Returns monostate when a Ready device is held or arrives within the limit. Otherwise it returns
// the failure or the timeout.
std::variant<std::monostate, gpu::Failed, gpu::TimedOut> SpareGpu::wait(std::uint64_t limit_secs) {
  if (ready()) return std::monostate{};
  if (!pending()) return gpu::Failed{"no spare GPU device"};
  auto outcome = std::move(std::get<gpu::Building>(state_)).wait(limit_secs);
  // State is cleared before the outcome is examined. After a failure or timeout nothing is left,
  // and a second wait reports "no spare GPU device".
  state_ = std::monostate{};
  if (auto* ready_pair = std::get_if<gpu::Ready>(&outcome)) {
    state_ = std::move(*ready_pair);
    return std::monostate{};
  }
  if (auto* failed = std::get_if<gpu::Failed>(&outcome)) return std::move(*failed);
  return gpu::TimedOut{};
}

// Hands the device over at most once. Any later call, or a call on a spare that never became
// ready, returns nullopt.
std::optional<gpu::Ready> SpareGpu::take() {
  std::optional<gpu::Ready> out;
  if (auto* ready_pair = std::get_if<gpu::Ready>(&state_)) out = std::move(*ready_pair);
  state_ = std::monostate{};
  return out;
}

}  // namespace framekiln
