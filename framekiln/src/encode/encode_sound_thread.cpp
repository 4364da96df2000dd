// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The export's sound thread: mixes with an engine of its own beside the render, then waits to
// learn whether the export also wants the sound as AAC.
#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "dwelmor_engine/engine.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/encode/encode_mixdown.hpp"
#include "framekiln/frames/timing.hpp"
#include "dwelmor_engine/compositor/compositor.hpp"

namespace framekiln::encode {
namespace {

using namespace std::chrono_literals;

const auto& logger() {
  static const auto log = common::log::get("framekiln::encode");
  return log;
}

// Once the mix is written, the sound thread checks the shared state this often until the export
// picks WAV only or AAC too, or cancels.
constexpr auto kStatePoll = 1ms;

// The sound side of an engine draws nothing: its compositor needs no device and builds no
// pipeline, so the mix never waits for, nor competes with, the GPU's start.
struct SoundOnlyCompositor final : dwelmor_engine::compositor::Compositor {
  void clear_slots() override {}
  void insert_lut(const std::string&, dwelmor_engine::lut::CubeLut) override {}
};

// Time elapsed since `t`, in seconds as a double, for the debug timings.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// The mix waits for no decision; only the AAC step depends on `state`, which the export may set
// before or after the mix ends.
common::Status run_sound(const SoundJob& job, const std::atomic<std::uint8_t>& state,
                         const std::atomic<bool>& cancel) {
  // A source that failed to resolve on the caller's side fails the thread before any engine is
  // built.
  if (job.resolve_error) return common::fail(*job.resolve_error);

  {
    // The engine lives only in this block, so it is destroyed once the WAV is written, before the
    // wait below.
    const auto built = std::chrono::steady_clock::now();
    dwelmor_engine::Engine engine(std::make_unique<SoundOnlyCompositor>());
    if (auto loaded = engine.load_timeline_json(job.timeline_json); !loaded) {
      return common::fail(fmt::format("load_timeline: {}", loaded.error().to_string()));
    }
    const double engine_secs = seconds_since(built);

    const auto mixing = std::chrono::steady_clock::now();
    ResolvedAudio files = job.audio;
    // The progress callback returns false once `cancel` is set, which stops the mixdown.
    PLOVIK_RETURN_IF_ERROR(mixdown(engine, files, job.wav, job.start, job.end, job.frame_rate,
                                   job.normalize_lufs, [&](double) { return !cancel.load(); }));
    logger()->debug("sound thread: engine {:.2f}s, mixdown {:.2f}s", engine_secs,
                    seconds_since(mixing));
    timing::milestone("sound mixed");
  }

  for (;;) {
    switch (state.load()) {
      case Sound::kWavEnough:
        return {};
      // The AAC is made from the finished WAV; here the callback reports cancellation itself, the
      // opposite sense to the mixdown's go-on callback.
      case Sound::kAlsoAac: {
        const auto encoding = std::chrono::steady_clock::now();
        auto encoded = encode_aac(job.wav, job.m4a, [&] { return cancel.load(); });
        logger()->debug("sound thread: aac {:.2f}s", seconds_since(encoding));
        return encoded;
      }
      // Any other state means the export has not decided yet; a cancel during the wait ends it as
      // canceled by the user.
      default:
        if (cancel.load()) return common::fail(std::string(kCanceledByUser));
        std::this_thread::sleep_for(kStatePoll);
    }
  }
}

Sound spawn_audio(SoundJob job) {
  Sound sound;
  sound.shared_ = std::make_shared<Sound::Shared>();
  try {
    // The shared state is held both by the returned Sound and by the thread, so it lives as long
    // as either of them does.
    sound.thread_ = common::spawn_named("sound", [shared = sound.shared_, job = std::move(job)] {
      common::Status result;
      // Every exception becomes a failed status, so the thread never ends by throwing.
      try {
        result = run_sound(job, shared->state, shared->cancel);
      } catch (const std::exception& e) {
        logger()->error("sound thread: {}", e.what());
        result = common::fail("audio thread panicked");
      } catch (...) {
        result = common::fail("audio thread panicked");
      }
      shared->result = std::move(result);
      // `done` is set only after `result` is stored, and the release order publishes that result
      // to any reader that sees `done`.
      shared->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    throw common::Panic(fmt::format("cannot start the sound thread: {}", e.what()));
  }
  return sound;
}

// Any thread this Sound already holds is canceled and joined before the other's is taken, so no
// thread is left running unjoined.
Sound& Sound::operator=(Sound&& other) noexcept {
  if (this != &other) {
    cancel();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

common::Status Sound::join() {
  if (!thread_.joinable()) return common::fail("sound thread already joined");
  thread_.join();
  // The result is moved out, so it can be taken only once, as a second join fails above.
  return std::move(shared_->result);
}

void Sound::cancel() {
  if (!thread_.joinable()) return;
  // The flag is seen by the mixdown callback, the wait loop or encode_aac, and the join then waits
  // for that exit.
  shared_->cancel.store(true);
  thread_.join();
}

}  // namespace framekiln::encode
