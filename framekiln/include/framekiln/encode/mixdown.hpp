// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The export's sound: every source decoded with FFmpeg, mixed by a render engine block by block
// into `mixdown.wav` (32-bit float stereo at 48 kHz, exactly the export range), optionally
// brought to a loudness target with a look-ahead limiter, and on request turned into AAC.
//
// The driver starts the sound thread before it chooses a path, with everything the thread needs
// resolved beforehand, and decides later whether an AAC file is wanted too:
//
//   encode::SoundJob job{.wav = wav, .m4a = m4a, .timeline_json = text, .frame_rate = fps, ...};
//   encode::Sound sound = encode::spawn_audio(std::move(job));
//   sound.set_state(encode::Sound::kWavEnough);
//   while (!sound.finished()) { ... }
//   common::Status mixed = sound.join();
//
// Without the thread (or after it failed), the same mix runs on the calling thread:
//
//   PLOVIK_RETURN_IF_ERROR(encode::mixdown(job.engine, job.resolver, wav, start, end, fps,
//                                          target, [&](double f) { return progress(1, 8 * f); }));
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "framekiln/frames/audio_files.hpp"

namespace dwelmor_engine {
class Engine;
}  // namespace dwelmor_engine

struct AVCodecParameters;
struct AVPacket;

namespace framekiln::encode {

// The rate of the mixdown and of every decoded source.
inline constexpr std::uint32_t kMixRate = 48000;
// The largest number of frames the engine renders in one call.
inline constexpr std::uint64_t kMixBlock = 4096;

// Sound files resolved before the sound thread starts: source key → original and playable copy.
class ResolvedAudio final : public AudioFiles {
 public:
  struct Files {
    std::optional<std::filesystem::path> original;
    std::optional<std::filesystem::path> copy;
  };

  // Errors: "{}: not resolved" and "{}: no local copy to fall back on" (the key).
  common::Result<std::filesystem::path> original(const std::string& key) override;
  common::Result<std::filesystem::path> copy(const std::string& key) override;

  std::map<std::string, Files> files;
};

// The decoded sound of one file: interleaved 32-bit float at 48 kHz, one channel for a mono
// source and two (a downmix where there are more) otherwise.
struct DecodedSound {
  std::uint32_t rate = kMixRate;
  std::uint16_t channels = 0;
  std::vector<float> samples;
};

// Decodes the best sound stream of a local file. No sound stream is no sound, not an error.
// Files are opened with the same rules as video sources (local files of self-contained formats
// only). Errors: "open {}: {}", "audio ctx: {}", "audio decoder: {}",
// "{}: audio stream reports {} Hz, {} channels", "{}: audio converter for {}: {}",
// "{}: audio could not be converted at {:.2} s ({}): {}", "audio converter flush: {}".
common::Result<std::optional<DecodedSound>> decode_audio(const std::string& path);

// As decode_audio; gives up with "export canceled by user" soon after `stop` becomes true.
common::Result<std::optional<DecodedSound>> decode_audio(const std::string& path,
                                                         const std::atomic<bool>& stop);

// As above, keeping at most `max_frames` frames (at the mix rate) of a longer source: the rest of
// the file is not decoded, and a header that claims more reserves no more.
common::Result<std::optional<DecodedSound>> decode_audio(const std::string& path,
                                                         const std::atomic<bool>& stop,
                                                         std::optional<std::uint64_t> max_frames);

// Fraction of the work done (0 to 1) → whether to go on.
using FractionFn = std::function<bool(double fraction)>;

// Mixes the engine's timeline over frames [start, end) at `frame_rate` into a float WAV at
// `wav`: sets the engine's sample rate to 48000, decodes every source through `files` (all at
// once, one thread per file), hands the sound to the engine, measures and sets the gain when a
// loudness `target` (LUFS) is given, and streams the mix into the file. Progress: 0.5 after
// decoding, then the passes up to 1. The engine must not be used by another thread meanwhile.
// A partly written file stays behind on failure; the caller removes it.
common::Status mixdown(dwelmor_engine::Engine& engine, AudioFiles& files,
                       const std::filesystem::path& wav, std::uint64_t start, std::uint64_t end,
                       double frame_rate, std::optional<double> target, const FractionFn& progress);

// The mixdown's length in frames and its first timeline sample, for a range of output frames.
struct MixSpan {
  std::uint64_t frames = 0;
  std::uint64_t start_sample = 0;
};
// Error: "mixdown exceeds the WAV 4 GB limit".
common::Result<MixSpan> mix_span(std::uint64_t start, std::uint64_t end, double frame_rate);

// ---- Streaming, loudness, gain ------------------------------------------------------------

// Receives each block of interleaved stereo frames that stream_master emits.
using BlockSink = std::function<common::Status(std::span<const float> block)>;

// Emits exactly `frames` stereo frames of the engine's mix from `start_sample`, scaled by
// `gain` and, with `limiter`, held under the limiter's ceiling (then 240 more frames are
// rendered for its look-ahead; the output stays aligned with the timeline). One sink call per
// rendered block of at most 4096 frames. Progress (frames emitted / frames) every 30 s of sound.
// Errors: the sink's, and "export canceled by user".
common::Status stream_master(dwelmor_engine::Engine& engine, std::uint64_t start_sample,
                             std::uint64_t frames, bool limiter, const FractionFn& progress,
                             const BlockSink& sink, float gain);

// The K-weighting filter of one channel at 48 kHz: the high shelf, then the high-pass.
class KWeight {
 public:
  double process(double x);

 private:
  double s1_ = 0.0, s2_ = 0.0;  // shelf section: w1, w2
  double h1_ = 0.0, h2_ = 0.0;  // high-pass section: w1, w2
};

// Integrated loudness of stereo sound at 48 kHz: 400 ms blocks every 100 ms, gated at -70 LUFS
// and 10 LU below the ungated level.
class LoudnessMeter {
 public:
  static constexpr std::uint64_t kBlockFrames = 4800;

  // Adds interleaved stereo frames.
  void feed(std::span<const float> block);
  // A sink for stream_master.
  BlockSink sink();
  // LUFS; none with fewer than four blocks or nothing above the gates.
  std::optional<double> integrated() const;
  // The largest absolute sample fed.
  float peak() const { return peak_; }

 private:
  std::vector<double> blocks_;
  KWeight left_;
  KWeight right_;
  double sum_ = 0.0;
  std::uint64_t count_ = 0;
  float peak_ = 0.0f;
};

// The gain of a normalised mixdown and whether the limiter runs.
struct GainChoice {
  float gain = 1.0f;
  bool limiter = false;
  bool operator==(const GainChoice&) const = default;
};

// Measures the mix over [start_sample, start_sample + frames) and picks the gain that brings it
// to `target` LUFS (between -20 and +20 dB), with the limiter when the raised peak would pass
// its ceiling (then up to 3 dB of make-up from a second, limited measurement). Progress runs
// from 0.5 to 0.8 of the whole mixdown. Errors: "export canceled by user".
common::Result<GainChoice> choose_gain(dwelmor_engine::Engine& engine, std::uint64_t start_sample,
                                       std::uint64_t frames, double target,
                                       const FractionFn& progress);

// The gain decision from the measurements: the first pass's loudness and peak, and the second
// pass (run by `measure_limited` with the first gain) when the limiter is needed.
common::Result<GainChoice> decide_gain(
    std::optional<double> loudness, float peak, double target,
    const std::function<common::Result<std::optional<double>>(float gain)>& measure_limited);

// ---- The sound thread -----------------------------------------------------------------------

// What the sound thread is given: nothing it reads is shared with the driver except the handle's
// two flags. Its engine only mixes: it needs no GPU (gpu::NoGpuCompositor).
// The sound as AAC packets, encoded in this process by the sound thread and taken by the smart
// path's assembly while they are encoded: no encoder process to start, no sound file to finish
// before the assembly begins. One producer, one consumer; at most kMaxQueued packets wait.
class AacPackets {
 public:
  static constexpr std::size_t kMaxQueued = 512;  // about 11 s of sound

  AacPackets();
  ~AacPackets();
  AacPackets(const AacPackets&) = delete;
  AacPackets& operator=(const AacPackets&) = delete;

  // Producer: the stream's parameters (time base 1/48000), once its encoder is open.
  void publish(const AVCodecParameters& parameters);
  // Producer: queues a packet, waiting while the queue is full. False when the consumer has gone
  // or `stop` says so (checked every few milliseconds while waiting).
  bool push(AVPacket* packet, const std::function<bool()>& stop);
  // Producer: no packet follows; `complete` when the stream ended as encoded (else it failed or
  // was stopped). Idempotent: the first call counts.
  void finish(bool complete);

  // Consumer: copies the parameters into `out`, waiting for them. False when the stream finished
  // without them or `canceled` was set (checked every few milliseconds while waiting).
  bool parameters(AVCodecParameters& out, const std::atomic<bool>& canceled);
  // Consumer: the next packet, waiting for it; null at the end or when `canceled` was set.
  AVPacket* pop(const std::atomic<bool>& canceled);
  // Consumer: gone; pushes fail from now on.
  void close();
  // Whether the producer finished without a complete stream (it failed or was stopped).
  bool failed();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct SoundJob {
  std::filesystem::path wav;  // mixdown.wav beside the output
  std::filesystem::path m4a;  // audio.m4a beside the output
  std::string timeline_json;
  double frame_rate = 0.0;
  ResolvedAudio audio;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<double> normalize_lufs;
  // A source that could not be resolved: the thread ends with this at once and the driver
  // mixes on its own thread, where the resolver may fetch.
  std::optional<std::string> resolve_error;
  // Where the AAC goes when asked for (kAlsoAac): encoded here into these packets; without them,
  // the `ffmpeg` encoder writes `m4a`.
  std::shared_ptr<AacPackets> aac;
};

// The running sound thread. Owned by the driver (or handed to the smart path's assembly
// thread); dropping it cancels the thread and waits for it.
class Sound {
 public:
  // What the thread does once its WAV is complete.
  static constexpr std::uint8_t kUndecided = 0;
  static constexpr std::uint8_t kAlsoAac = 1;    // encode audio.m4a, then end
  static constexpr std::uint8_t kWavEnough = 2;  // end

  Sound(Sound&&) noexcept = default;
  Sound& operator=(Sound&& other) noexcept;
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;
  ~Sound() { cancel(); }

  void set_state(std::uint8_t state) { shared_->state.store(state); }
  // True once the thread has its result (join then returns at once).
  bool finished() const { return shared_->done.load(std::memory_order_acquire); }
  // Waits for the thread and returns its result; a thread that threw gives
  // "audio thread panicked". Only once; later calls return "sound thread already joined".
  common::Status join();
  // Sets the cancel flag and waits for the thread, discarding its result. Idempotent.
  void cancel();
  // The packets the thread encodes the AAC into, if it was given them.
  const std::shared_ptr<AacPackets>& aac() const { return aac_; }
  // A count the thread raises as its work moves (sources decoded, samples mixed, AAC frames
  // encoded), for a wait on it (common::progress::Meter::watch).
  // None for a moved-from Sound.
  std::shared_ptr<const std::atomic<std::uint64_t>> work() const {
    if (!shared_) return nullptr;
    return {shared_, &shared_->moved};
  }

 private:
  friend Sound spawn_audio(SoundJob job);
  struct Shared {
    std::atomic<std::uint8_t> state{kUndecided};
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> moved{0};
    common::Status result;  // written before `done`
  };
  Sound() = default;

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::shared_ptr<AacPackets> aac_;
};

// Starts the sound thread. A thread that cannot be created is a broken invariant (Panic).
Sound spawn_audio(SoundJob job);

// The sound thread's body, on the calling thread: the resolve error, else an engine of its own
// (drawing nothing), the mixdown, then the wait for the state decision (and the AAC encode).
// Errors: the resolve error, "load_timeline: {}", the mixdown's, encode_aac's and
// encode_aac_packets', "export canceled by user".
// `moved`, when given, is raised as the work moves (Sound::work).
common::Status run_sound(const SoundJob& job, const std::atomic<std::uint8_t>& state,
                         const std::atomic<bool>& cancel,
                         std::atomic<std::uint64_t>* moved = nullptr);

// Encodes the mixdown at `wav` as AAC in this process into `packets` (published parameters,
// then every packet, then finish(true)); `stop` ends it early. Errors: "the sound encoder: {}",
// the WAV's read errors, "export canceled by user" (also when the consumer has gone).
// `moved`, when given, is raised for every frame of sound encoded.
common::Status encode_aac_packets(const std::filesystem::path& wav, AacPackets& packets,
                                  const std::function<bool()>& stop,
                                  std::atomic<std::uint64_t>* moved = nullptr);

}  // namespace framekiln::encode
