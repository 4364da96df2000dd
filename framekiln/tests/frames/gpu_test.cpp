// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Bring-up policy, the "gpu-start" thread with its time limit, the spare device, and the export
// target with its read-back ring, on lavapipe with the validation layer on.
#include "framekiln/frames/gpu.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "common/channel.hpp"
#include "dwelmor_engine/engine.hpp"
#include "support/gpu_fixture.hpp"

namespace framekiln::gpu {
namespace {

using framekiln::testing::LogCapture;
using framekiln::testing::ScopedEnv;
using Mode = platform::gpu::testing::PatternPainter::Mode;

TEST(StartLimit, ReadsWholeSecondsWithADefaultAndAFloor) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t want;
  } cases[] = {
      {std::nullopt, 90},
      {"0", 1},
      {"1", 1},
      {"+30", 30},
      {"-5", 90},
      {"30s", 90},
      {"abc", 90},
      {"", 90},
      {"+", 90},
      {"18446744073709551616", 90},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("PLOVIK_GPU_START_SECS", c.value);
    EXPECT_EQ(start_limit(), c.want);
  }
}

TEST(SoftwareRestart, LogsTheNoticeAndReturnsTheMessage) {
  LogCapture log("framekiln::gpu");
  auto r = restart_on_software("the graphics card did not come up within 90s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the graphics card did not come up within 90s");
  EXPECT_TRUE(log.contains(
      "error GPU start-up failed (the graphics card did not come up within 90s) \u2014 restarting on SOFTWARE "
      "graphics. Exports will work but render many times slower; this host's card needs looking at."));
}

// Waits until no "gpu-start" thread is left, so a test does not end (and the process does not
// exit) while a detached bring-up thread is still releasing its device.
void join_gpu_start_threads() {
  for (int i = 0; i < 3000; ++i) {
    bool running = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      running = running || name == "gpu-start";
    }
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "a gpu-start thread is still running";
}

class BringUp : public platform::gpu::testing::GpuTest {
 protected:
  void TearDown() override {
    join_gpu_start_threads();
    GpuTest::TearDown();
  }

  // The name of the adapter bring-up picks, when it is a CPU adapter.
  static std::optional<std::string> software_adapter_name() {
    auto instance = platform::gpu::Instance::create();
    if (!instance) return std::nullopt;
    auto adapter = instance->request_adapter(platform::gpu::PowerPreference::HighPerformance);
    if (!adapter || adapter->info().device_type != platform::gpu::DeviceType::Cpu) return std::nullopt;
    return adapter->info().name;
  }
};

TEST_F(BringUp, ReportsNoAdapterWhenNoDriverLoads) {
  ScopedEnv icd("VK_ICD_FILENAMES", "/nonexistent.json");
  auto r = Gpu::new_with_compositor();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("no GPU adapter: ")) << r.error();
}

TEST_F(BringUp, RefusesTheSoftwareAdapterUnlessAVariableIsExactlyOne) {
  const auto name = software_adapter_name();
  if (!name) GTEST_SKIP() << "the best adapter here is not a CPU device";
  const std::string refusal =
      "refusing to render on a software adapter (\"" + *name +
      "\"). This box has no usable GPU \u2014 on an NVIDIA host the usual cause is driver capabilities: Vulkan needs "
      "`graphics`, and the container toolkit defaults to `utility,compute`. Set NVIDIA_DRIVER_CAPABILITIES=all, or set "
      "PLOVIK_ALLOW_SOFTWARE_GPU=1 to accept software rendering (~19x slower).";
  const struct {
    std::optional<std::string> allow, fallback;
    bool accepted;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"true", std::nullopt, false},
      {"yes", "true", false},
      {std::nullopt, "yes", false},
      {"1", std::nullopt, true},
      {std::nullopt, "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow.value_or("-") + " / " + c.fallback.value_or("-"));
    ScopedEnv allow("PLOVIK_ALLOW_SOFTWARE_GPU", c.allow);
    ScopedEnv fallback("PLOVIK_SOFTWARE_GPU_FALLBACK", c.fallback);
    LogCapture log("framekiln::gpu");
    auto r = Gpu::new_with_compositor();
    EXPECT_TRUE(log.contains("info adapter: \"" + *name + "\" (Cpu, backend Vulkan)")) << log.text();
    if (!c.accepted) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), refusal);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(log.contains("warning software rendering: expect roughly 19x a hardware GPU")) << log.text();
    EXPECT_EQ(r->gpu.device->label(), "export-device");
    EXPECT_TRUE(r->gpu.nv12.has_value());
    const auto* compositor = dynamic_cast<const dwelmor_engine::compositor::GpuCompositor*>(r->compositor.get());
    ASSERT_NE(compositor, nullptr);
    EXPECT_EQ(compositor->device(), r->gpu.device);
    EXPECT_EQ(compositor->target_format(), platform::gpu::TextureFormat::Rgba8UnormSrgb);
    EXPECT_EQ(compositor->accum_format(), platform::gpu::TextureFormat::Rgba16Float);
    EXPECT_TRUE(compositor->is_built(0));
  }
}

TEST_F(BringUp, RunsOnTheGpuStartThread) {
  ScopedEnv allow("PLOVIK_ALLOW_SOFTWARE_GPU", "1");
  auto thread_name = std::make_shared<std::string>();
  auto building = Building::start_with([thread_name] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    *thread_name = name;
    return Gpu::new_with_compositor();
  });
  auto outcome = std::move(building).wait(start_limit());
  ASSERT_TRUE(std::holds_alternative<Ready>(outcome));
  EXPECT_EQ(*thread_name, "gpu-start");
}

// A bring-up body that finishes only when the test lets it.
struct Gate {
  std::atomic<bool> open{false};
  void wait() const {
    while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

TEST_F(BringUp, AWaitPastItsLimitTimesOut) {
  auto gate = std::make_shared<Gate>();
  auto building = Building::start_with([gate]() -> common::Result<Ready> {
    gate->wait();
    return common::fail("too late");
  });
  auto outcome = std::move(building).wait(1);
  gate->open = true;
  EXPECT_TRUE(std::holds_alternative<TimedOut>(outcome));
  EXPECT_EQ(did_not_come_up(1), "the graphics card did not come up within 1s");
}

TEST_F(BringUp, AWaitStartedAfterTheLimitStillTakesAResultAlreadySent) {
  auto building = Building::start_with([]() -> common::Result<Ready> { return common::fail("no GPU adapter: x"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto outcome = std::move(building).wait(1);
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_EQ(std::get<Failed>(outcome).error, "no GPU adapter: x");

  auto gate = std::make_shared<Gate>();
  auto slow = Building::start_with([gate]() -> common::Result<Ready> {
    gate->wait();
    return common::fail("late");
  });
  EXPECT_TRUE(std::holds_alternative<TimedOut>(std::move(slow).wait(0)));
  gate->open = true;
}

TEST_F(BringUp, ALimitBeyondTheClockWaitsForTheResult) {
  auto building = Building::start_with([]() -> common::Result<Ready> {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return common::fail("slow failure");
  });
  auto outcome = std::move(building).wait(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_EQ(std::get<Failed>(outcome).error, "slow failure");
}

TEST_F(BringUp, AThreadThatEndsWithoutAnAnswerHasDied) {
  auto building = Building::start_with([]() -> common::Result<Ready> { throw std::runtime_error("crashed"); });
  auto outcome = std::move(building).wait(30);
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_EQ(std::get<Failed>(outcome).error, "the GPU thread died");
}

TEST_F(BringUp, ADroppedBringUpReleasesItsDeviceOnItsOwnThread) {
  ScopedEnv allow("PLOVIK_ALLOW_SOFTWARE_GPU", "1");
  auto gate = std::make_shared<Gate>();
  auto device = std::make_shared<std::weak_ptr<platform::gpu::Device>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    auto building = Building::start_with([gate, device, finished] {
      gate->wait();
      auto r = Gpu::new_with_compositor();
      if (r) *device = r->gpu.device;
      finished->store(true);
      return r;
    });
  }  // dropped while pending
  gate->open = true;
  for (int i = 0; i < 3000 && !finished->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(finished->load());
  join_gpu_start_threads();
  EXPECT_TRUE(device->expired());
}

TEST_F(BringUp, ASpareGoesFromPendingToReadyToTaken) {
  ScopedEnv allow("PLOVIK_ALLOW_SOFTWARE_GPU", "1");
  auto spare = SpareGpu::start();
  EXPECT_TRUE(spare.pending());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(spare.wait(start_limit())));
  EXPECT_TRUE(spare.ready());
  auto taken = spare.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->gpu.nv12.has_value());
  EXPECT_FALSE(spare.take().has_value());
  // A job hands the compositor to its engine.
  EXPECT_NO_THROW(dwelmor_engine::Engine engine(std::move(taken->compositor)));

  ScopedEnv refuse("PLOVIK_ALLOW_SOFTWARE_GPU", std::nullopt);
  if (!software_adapter_name()) return;
  auto failing = SpareGpu::start();
  auto outcome = failing.wait(start_limit());
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_TRUE(std::get<Failed>(outcome).error.starts_with("refusing to render on a software adapter"));
  EXPECT_FALSE(failing.ready());
  EXPECT_FALSE(failing.take().has_value());
}

// ---- Render target and ring -------------------------------------------------------------

class ReadbackRing : public framekiln::testing::WorkerGpuTest {};

TEST_F(ReadbackRing, OddSizedFramesComeBackByteForByteWithFramesInFlight) {
  LogCapture log("framekiln::gpu");
  auto t = target(333, 77);
  EXPECT_FALSE(t.nv12.has_value());
  EXPECT_TRUE(log.contains("info 333x77 cannot be packed as NV12 \u2014 sending RGBA frames")) << log.text();
  EXPECT_EQ(t.padded_row_bytes, 1536u);

  constexpr std::uint64_t kFrames = 11;
  std::uint64_t next_expected = 0;
  auto collect = [&] {
    std::vector<std::uint8_t> bytes;
    const auto frame = t.finish_readback(*gpu_.device, bytes);
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(*frame, next_expected);
    EXPECT_EQ(bytes, expected_rgba(Mode::Hash, static_cast<std::uint32_t>(*frame), 333, 77)) << "frame " << *frame;
    ++next_expected;
  };
  for (std::uint64_t f = 0; f < kFrames; ++f) {
    if (t.in_flight.size() == RenderTarget::kSlots) collect();
    paint(t, Mode::Hash, static_cast<std::uint32_t>(f));
    t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, f, true);
  }
  EXPECT_EQ(t.in_flight.size(), RenderTarget::kSlots);
  while (!t.in_flight.empty()) collect();
  EXPECT_EQ(next_expected, kFrames);
  std::vector<std::uint8_t> untouched{1, 2, 3};
  EXPECT_FALSE(t.finish_readback(*gpu_.device, untouched).has_value());
  EXPECT_EQ(untouched, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(ReadbackRing, SizesRowsAndSlotsForEitherForm) {
  const struct {
    std::uint32_t w, h;
    std::uint32_t padded_row_bytes;
    std::uint64_t slot_bytes;
    std::optional<std::uint64_t> nv12_bytes;
  } cases[] = {
      {1920, 1080, 7680, 8'294'400, 3'110'400},
      {1000, 2, 4096, 8192, 3000},
      {64, 2, 256, 512, 192},
      {1, 1, 256, 256, std::nullopt},
      {1918, 1080, 7680, 8'294'400, std::nullopt},
      {1080, 1081, 4352, 4352u * 1081, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto t = target(c.w, c.h);
    EXPECT_EQ(t.padded_row_bytes, c.padded_row_bytes);
    EXPECT_EQ(t.readback->size(), std::uint64_t{c.padded_row_bytes} * c.h);
    for (const auto& slot : t.ring) EXPECT_EQ(slot.buffer->size(), c.slot_bytes);
    ASSERT_EQ(t.nv12.has_value(), c.nv12_bytes.has_value());
    if (t.nv12) {
      EXPECT_EQ(t.nv12->frame_bytes, *c.nv12_bytes);
    }
  }
}

TEST_F(ReadbackRing, RefusesSizesTheDeviceCannotRender) {
  for (auto [w, h] : {std::pair{0u, 10u}, {10u, 0u}, {8193u, 10u}, {10u, 8193u}}) {
    auto t = gpu_.make_target(w, h);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "cannot render " + std::to_string(w) + "x" + std::to_string(h) +
                             " frames: each side must be 1 to 8192 pixels");
  }
}

TEST_F(ReadbackRing, OnlyExactlyRgbaTurnsNv12Off) {
  {
    ScopedEnv format("PLOVIK_PIXEL_FORMAT", "rgba");
    LogCapture log("framekiln::gpu");
    EXPECT_FALSE(target(64, 36).nv12.has_value());
    EXPECT_TRUE(log.contains("info PLOVIK_PIXEL_FORMAT=rgba \u2014 sending full RGBA frames")) << log.text();
  }
  ScopedEnv format("PLOVIK_PIXEL_FORMAT", "RGBA");
  LogCapture log("framekiln::gpu");
  EXPECT_TRUE(target(64, 36).nv12.has_value());
  EXPECT_TRUE(log.contains("info frames go to the encoder as NV12 (3456 bytes) rather than RGBA")) << log.text();
}

TEST_F(ReadbackRing, ReadPixelsGivesRgbaWhileTheRingCarriesNv12) {
  auto t = target(64, 36);
  ASSERT_TRUE(t.nv12.has_value());
  paint(t, Mode::Hash, 3);
  t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, 3, true);
  EXPECT_EQ(Gpu::read_pixels(*gpu_.device, *gpu_.queue, t), expected_rgba(Mode::Hash, 3, 64, 36));
  std::vector<std::uint8_t> nv12;
  EXPECT_EQ(t.finish_readback(*gpu_.device, nv12), 3u);
  EXPECT_EQ(nv12.size(), 64u * 36 * 3 / 2);
}

// A slot lent out keeps its frame while the other slots carry more frames, is never the slot a
// read-back goes to, and is used again once given back. Lent slots leave the GPU its four
// read-backs in flight, up to three of them; beyond that they count against the room.
TEST_F(ReadbackRing, ALentSlotIsNotReusedUntilGivenBack) {
  constexpr std::size_t kRing = RenderTarget::kSlots + RenderTarget::kLendable;
  for (const bool nv12 : {true, false}) {
    SCOPED_TRACE(nv12 ? "NV12" : "RGBA");
    auto t = target(64, 36);
    ASSERT_EQ(t.ring.size(), kRing);
    paint(t, Mode::Hash, 0);
    t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, 0, nv12);
    // The copy a collect would have made: what the lent bytes must stay.
    std::vector<std::uint8_t> frame0;
    {
      auto probe = target(64, 36);
      paint(probe, Mode::Hash, 0);
      probe.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, 0, nv12);
      ASSERT_EQ(probe.finish_readback(*gpu_.device, frame0), 0u);
    }
    ASSERT_TRUE(t.lends_oldest());
    auto lent = t.lend_readback(*gpu_.device);
    ASSERT_TRUE(lent && *lent);
    EXPECT_EQ(lent->frame(), 0u);
    ASSERT_EQ(std::vector<std::uint8_t>(lent->bytes().begin(), lent->bytes().end()), frame0);
    EXPECT_EQ(t.lent, 1u);
    EXPECT_EQ(t.free_slots(), RenderTarget::kSlots);

    // More frames than the ring has slots go through the others; four are left in flight.
    std::uint64_t f = 1, collected = 1;
    for (; f < 2 * kRing; ++f) {
      if (t.free_slots() == 0) {
        std::vector<std::uint8_t> out;
        ASSERT_EQ(t.finish_readback(*gpu_.device, out), collected++);
      }
      paint(t, Mode::Hash, static_cast<std::uint32_t>(f));
      t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, f, nv12);
      for (const std::size_t index : t.in_flight) EXPECT_FALSE(t.ring[index].lent) << "frame " << f;
    }
    EXPECT_EQ(t.in_flight.size(), RenderTarget::kSlots);
    // Those four lent too, and two more in flight: every slot is taken.
    std::vector<LentSlot> held;
    while (auto more = t.lend_readback(*gpu_.device)) held.push_back(std::move(*more));
    EXPECT_EQ(t.lent, 1 + RenderTarget::kSlots);
    for (; t.free_slots() > 0; ++f) t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, f, nv12);
    EXPECT_EQ(t.in_flight.size() + t.lent, kRing);
    for (const std::size_t index : t.in_flight) EXPECT_FALSE(t.ring[index].lent);
    try {
      t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, f, nv12);
      FAIL() << "no failure";
    } catch (const common::Panic& e) {
      EXPECT_EQ(e.message, "readback ring overrun");
    }
    std::vector<std::uint8_t> out;
    while (t.finish_readback(*gpu_.device, out)) {
    }
    EXPECT_EQ(std::vector<std::uint8_t>(lent->bytes().begin(), lent->bytes().end()), frame0);

    lent->give_back();
    EXPECT_FALSE(*lent);
    EXPECT_TRUE(lent->bytes().empty());
    held.clear();
    EXPECT_EQ(t.reclaim(), 0u);
    EXPECT_EQ(t.free_slots(), RenderTarget::kSlots);
    // Every slot, those given back too, carries frames again.
    for (std::size_t n = 0; n < 2; ++n) {
      while (t.free_slots() > 0) t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, f++, nv12);
      while (auto again = t.lend_readback(*gpu_.device)) held.push_back(std::move(*again));
    }
    EXPECT_EQ(t.lent, kRing) << "every slot, the one lent first too";
    held.clear();
    EXPECT_EQ(t.reclaim(), 0u);
  }
}

// Wherever the writer lets go of a slot (after writing it on its thread, or dropped unwritten
// with its queue when it fails), the ring gets it back; a pump waiting for room wakes up.
TEST_F(ReadbackRing, LentSlotsComeBackFromAnyThreadAndFromADroppedQueue) {
  auto t = target(64, 36);
  constexpr std::size_t kRing = RenderTarget::kSlots + RenderTarget::kLendable;
  auto [tx, rx] = common::channel<LentSlot>(kRing);
  std::uint64_t f = 0;
  while (t.lent < kRing) {
    while (t.free_slots() > 0) t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, f++, true);
    while (auto lent = t.lend_readback(*gpu_.device)) ASSERT_TRUE(tx.send(std::move(*lent)));
  }
  EXPECT_EQ(t.free_slots(), 0u);

  // A writer takes one frame and fails: it drops that one, then its queue with the others.
  std::thread writer([rx = std::move(rx)]() mutable {
    auto first = rx.recv();
    first.reset();
  });
  t.wait_for_return();
  EXPECT_GE(t.free_slots(), 1u);
  writer.join();
  EXPECT_EQ(t.reclaim(), 0u);
  EXPECT_EQ(t.free_slots(), RenderTarget::kSlots);
  EXPECT_FALSE(tx.send(LentSlot{}));
  t.wait_for_return();  // nothing lent: returns at once
}

std::uint64_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::uint64_t>(resident) * 4096;
}

// The export's loop (compose, convert to NV12, read back) grows by nothing once warmed up. Mesa's
// software device used to compile and keep a new copy of each shader per frame: some 300 KB a
// frame at this size, 100 MB over these frames.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLOVIK_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PLOVIK_TEST_UNDER_ASAN 1
#endif

TEST_F(ReadbackRing, ASteadyRenderLoopKeepsItsMemory) {
#ifdef PLOVIK_TEST_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine: resident size says nothing";
#endif
  ScopedEnv allow("PLOVIK_ALLOW_SOFTWARE_GPU", "1");
  auto ready = Gpu::new_with_compositor();
  ASSERT_TRUE(ready) << ready.error();
  Gpu gpu = std::move(ready->gpu);
  {
    dwelmor_engine::Engine engine(std::move(ready->compositor));
    ASSERT_TRUE(engine.load_timeline_json(
        R"({"schema_version":1,"fps":30.0,"width":64,"height":36,"tracks":[{"id":"v1","kind":"Video",)"
        R"("clips":[{"id":"c1","src_url":"a.mp4","src_in_frame":0,"src_out_frame":100000,)"
        R"("timeline_start_frame":0,"effects":[{"type":"transform","rotation":{"static_value":10.0}}]}],)"
        R"("transitions":[]}]})"));
    dwelmor_engine::media::DecodedFrame frame;
    frame.width = 64;
    frame.height = 36;
    dwelmor_engine::media::PixelBytes bytes(64 * 36 * 4, 200);
    frame.pixels = std::move(bytes);
    ASSERT_TRUE(engine.push_frame(0, std::move(frame)));
    auto t = gpu.make_target(64, 36);
    ASSERT_TRUE(t) << t.error();
    std::vector<std::uint8_t> out;
    std::uint64_t before = 0;
    constexpr std::uint64_t kWarmUp = 100, kFrames = 400;
    for (std::uint64_t f = 0; f < kWarmUp + kFrames; ++f) {
      if (f == kWarmUp) before = resident_bytes();
      if (t->in_flight.size() == RenderTarget::kSlots) t->finish_readback(*gpu.device, out);
      ASSERT_TRUE(engine.render_at(0, t->view, 64, 36));
      t->submit_readback(*gpu.device, *gpu.queue, &*gpu.nv12, f, true);
    }
    while (t->finish_readback(*gpu.device, out)) {
    }
    EXPECT_LT(resident_bytes(), before + (std::uint64_t{16} << 20));
  }
}

TEST_F(ReadbackRing, AFifthReadbackInFlightIsAnInternalFailure) {
  auto t = target(16, 4);
  for (std::uint64_t f = 0; f < RenderTarget::kSlots; ++f) {
    t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, f, false);
  }
  try {
    t.submit_readback(*gpu_.device, *gpu_.queue, &*gpu_.nv12, 4, false);
    FAIL() << "no failure";
  } catch (const common::Panic& e) {
    EXPECT_EQ(e.message, "readback ring overrun");
  }
  std::vector<std::uint8_t> out;
  while (t.finish_readback(*gpu_.device, out)) {
  }
}

}  // namespace
}  // namespace framekiln::gpu
