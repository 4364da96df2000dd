// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The export's sound thread: mixes with an engine of its own beside the render, then waits to
// learn whether the export also wants the sound as AAC.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "common/log.hpp"
#include "common/progress.hpp"
#include "common/thread.hpp"
#include "dwelmor_engine/engine.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/encode/mixdown.hpp"
#include "framekiln/frames/av.hpp"
#include "framekiln/frames/no_gpu.hpp"
#include "framekiln/frames/timing.hpp"

namespace framekiln::encode {
namespace {

using namespace std::chrono_literals;

// The logger is looked up once, on the first call, and the same handle is returned after that.
const auto& logger() {
  static const auto log = common::log::get("framekiln::encode");
  return log;
}

// After the mixdown, run_sound sleeps this long between looks at the shared state until the export
// picks WAV only or AAC, and it checks for cancel on each look.
constexpr auto kStatePoll = 1ms;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Each condition-variable wait in AacPackets lasts at most this long. A stop callback or cancel
// flag that changes without a notify is therefore seen within about 5 ms.
constexpr auto kQueuePoll = 5ms;
// 192 kbit/s, the same rate that encode_aac passes to the ffmpeg child as "192k".
constexpr std::uint32_t kAacBitRate = 192'000;
// The mixdown's WAV: a 44-byte header, then 32-bit float stereo frames.
constexpr std::streamoff kWavData = 44;

// The in-process AAC encoder: aac_at where this FFmpeg has it (PLOVIK_AAC=ffmpeg: never), else
// FFmpeg's own, opened for 48 kHz stereo at 192 kbit/s with a global header (for MP4).
common::Result<av::CodecContextPtr> open_aac() {
  // The variable is read on every call. Only the exact value "ffmpeg" limits the search to the
  // built-in encoder.
  const char* setting = std::getenv("PLOVIK_AAC");
  const bool builtin_only = setting != nullptr && std::string_view(setting) == "ffmpeg";
  // The candidates are tried in this order. aac_at is skipped when it is not built into this
  // FFmpeg, when builtin_only is set, or when it fails to open. "aac" is always the last one
  // tried.
  for (const char* name : {"aac_at", "aac"}) {
    if (builtin_only && std::string_view(name) != "aac") continue;
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) continue;
    av::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) throw common::Panic("out of memory for the sound encoder");
    // The sample rate and time base are both the mix rate. A pts therefore counts samples, which
    // is how encode_aac_packets stamps its frames.
    context->sample_rate = static_cast<int>(kMixRate);
    av_channel_layout_default(&context->ch_layout, 2);
    // The encoder takes planar float, so encode_aac_packets splits each interleaved WAV frame into
    // a left plane and a right plane.
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->bit_rate = kAacBitRate;
    context->time_base = AVRational{1, static_cast<int>(kMixRate)};
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // A failed open of aac_at only moves the loop on to the next candidate. A failed open of "aac"
    // is final and is returned with FFmpeg's error text.
    if (const int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0) {
      if (std::string_view(name) == "aac") {
        return common::fail(fmt::format("the sound encoder: {}", av::error_text(rc)));
      }
      continue;
    }
    logger()->debug("sound thread: AAC encoder {}", name);
    return context;
  }
  // Reached when neither encoder is present, or when aac_at failed to open and "aac" is missing.
  return common::fail("the sound encoder: no AAC encoder in this FFmpeg");
}

// Takes every packet the encoder has ready into `packets`.
common::Status drain_aac(AVCodecContext& context, AacPackets& packets,
                         const std::function<bool()>& stop) {
  // One packet is reused for every receive. push stores a clone, so this packet stays owned here
  // and is freed by PacketPtr.
  av::PacketPtr packet(av_packet_alloc());
  if (!packet) throw common::Panic("out of memory for a packet");
  for (;;) {
    const int rc = avcodec_receive_packet(&context, packet.get());
    // EAGAIN means the encoder wants more input, and EOF means it was flushed and has emptied.
    // Neither is an error; both end this drain.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return common::fail(fmt::format("the sound encoder: {}", av::error_text(rc)));
    // push returns false when the consumer has closed the queue, or when stop fires while the
    // queue is full. Both cases are reported as a cancel by the user.
    if (!packets.push(packet.get(), stop)) return common::fail(std::string(kCanceledByUser));
  }
}

}  // namespace

// Every field is guarded by mu, and `changed` is notified after each change. `finished` is set by
// the first finish call only. `complete` records whether that call reported a whole stream.
// `closed` is set by the consumer so that further pushes fail.
struct AacPackets::State {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<AVCodecParameters*> parameters;  // owned once set
  std::deque<AVPacket*> queue;                   // owned
  bool finished = false;
  bool complete = false;
  bool closed = false;
};

AacPackets::AacPackets() : state_(std::make_unique<State>()) {}

// Frees the parameters and any packets still queued. A packet already popped belongs to whoever
// popped it.
AacPackets::~AacPackets() {
  if (state_->parameters) avcodec_parameters_free(&*state_->parameters);
  for (AVPacket* packet : state_->queue) av_packet_free(&packet);
}

// The copy is made before the lock is taken. A second publish replaces and frees the earlier copy.
// The notify wakes a consumer blocked in parameters().
void AacPackets::publish(const AVCodecParameters& parameters) {
  AVCodecParameters* copy = avcodec_parameters_alloc();
  if (copy == nullptr || avcodec_parameters_copy(copy, &parameters) < 0) {
    throw common::Panic("out of memory for the sound's parameters");
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->parameters) avcodec_parameters_free(&*state_->parameters);
    state_->parameters = copy;
  }
  state_->changed.notify_all();
}

// Blocks while kMaxQueued packets wait, rechecking every kQueuePoll. It returns false, freeing its
// clone, when the queue is closed or when stop fires while the queue is still full. The caller
// keeps ownership of `packet`.
bool AacPackets::push(AVPacket* packet, const std::function<bool()>& stop) {
  AVPacket* copy = av_packet_clone(packet);
  if (copy == nullptr) throw common::Panic("out of memory for a packet");
  std::unique_lock lock(state_->mu);
  while (!state_->closed && state_->queue.size() >= kMaxQueued) {
    if (stop && stop()) break;
    state_->changed.wait_for(lock, kQueuePoll);
  }
  // The loop ends either because a slot opened or because it was closed or stopped. This second
  // test tells those cases apart, so a stop while full never enqueues.
  if (state_->closed || state_->queue.size() >= kMaxQueued) {
    lock.unlock();
    av_packet_free(&copy);
    return false;
  }
  state_->queue.push_back(copy);
  lock.unlock();
  // The notify comes after the unlock and wakes a consumer blocked in pop.
  state_->changed.notify_all();
  return true;
}

// The first call wins and later calls change nothing. For example, finish(true) followed by the
// thread's finish(false) still leaves `complete` true.
void AacPackets::finish(bool complete) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->finished = true;
    state_->complete = complete;
  }
  state_->changed.notify_all();
}

// Waits until parameters are published, the stream is finished, or `canceled` is set. It returns
// false on cancel or on a finish without parameters; otherwise it copies the parameters into `out`
// and reports whether the copy succeeded.
bool AacPackets::parameters(AVCodecParameters& out, const std::atomic<bool>& canceled) {
  std::unique_lock lock(state_->mu);
  while (!state_->parameters && !state_->finished && !canceled.load()) {
    state_->changed.wait_for(lock, kQueuePoll);
  }
  if (!state_->parameters || canceled.load()) return false;
  return avcodec_parameters_copy(&out, *state_->parameters) >= 0;
}

// The caller owns the returned packet. It waits for a packet, a finish, or a cancel. nullptr means
// either the stream is finished and drained, or a cancel happened, even if packets are still
// queued; failed() tells a good end from a bad one.
AVPacket* AacPackets::pop(const std::atomic<bool>& canceled) {
  std::unique_lock lock(state_->mu);
  while (state_->queue.empty() && !state_->finished && !canceled.load()) {
    state_->changed.wait_for(lock, kQueuePoll);
  }
  if (state_->queue.empty() || canceled.load()) return nullptr;
  AVPacket* packet = state_->queue.front();
  state_->queue.pop_front();
  lock.unlock();
  // Wakes a producer blocked in push on a full queue.
  state_->changed.notify_all();
  return packet;
}

// Marks the consumer gone: any push after this returns false, and encode_aac_packets then stops as
// if canceled. Packets already queued stay until destruction.
void AacPackets::close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

// True only when the first finish call reported an incomplete stream.
bool AacPackets::failed() {
  std::lock_guard lock(state_->mu);
  return state_->finished && !state_->complete;
}

// Publishes the encoder's parameters first, so the consumer can set up its stream before any
// packet arrives. It then reads the WAV body in encoder-sized frames, encodes them, pushes each
// packet, flushes, and finally marks the stream complete. `moved` gains one per frame read.
common::Status encode_aac_packets(const std::filesystem::path& wav, AacPackets& packets,
                                  const std::function<bool()>& stop,
                                  std::atomic<std::uint64_t>* moved) {
  PLOVIK_ASSIGN_OR_RETURN(av::CodecContextPtr context, open_aac());
  {
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    if (parameters == nullptr ||
        avcodec_parameters_from_context(parameters, context.get()) < 0) {
      avcodec_parameters_free(&parameters);
      throw common::Panic("out of memory for the sound's parameters");
    }
    packets.publish(*parameters);
    // publish keeps its own copy, so this one is freed at once.
    avcodec_parameters_free(&parameters);
  }
  std::ifstream in(wav, std::ios::binary);
  if (!in.seekg(kWavData)) {
    return common::fail(fmt::format("{:?}: {}", wav.string(), common::os_error_text(errno)));
  }
  // An encoder that reports no fixed frame size is fed 1024 samples per frame.
  const int frame_size = context->frame_size > 0 ? context->frame_size : 1024;
  // True when the encoder accepts a final frame shorter than frame_size. Otherwise the last frame
  // must be padded to full size.
  const bool short_last = (context->codec->capabilities &
                           (AV_CODEC_CAP_VARIABLE_FRAME_SIZE | AV_CODEC_CAP_SMALL_LAST_FRAME)) != 0;
  av::FramePtr frame(av_frame_alloc());
  if (!frame) throw common::Panic("out of memory for a sound frame");
  // Room for frame_size stereo sample pairs, stored L, R, L, R as they lie in the file.
  std::vector<float> interleaved(static_cast<std::size_t>(frame_size) * 2);
  std::int64_t samples = 0;
  for (;;) {
    if (stop()) return common::fail(std::string(kCanceledByUser));
    if (moved != nullptr) moved->fetch_add(1, std::memory_order_relaxed);
    in.read(reinterpret_cast<char*>(interleaved.data()),
            static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
    // Counts whole stereo frames of 8 bytes each. For example, a last read of 2400 bytes gives got
    // = 300. Trailing bytes that do not make a whole frame are dropped.
    const auto got = static_cast<int>(in.gcount() / static_cast<std::streamsize>(2 * sizeof(float)));
    // Zero means the data ended exactly on a frame boundary, so no empty frame is sent.
    if (got == 0) break;
    // The frame is unreferenced before reuse, so av_frame_get_buffer allocates fresh buffers for
    // each send.
    av_frame_unref(frame.get());
    // A short last frame is padded with silence where the encoder takes only whole frames.
    frame->nb_samples = got < frame_size && !short_last ? frame_size : got;
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0) {
      throw common::Panic("out of memory for a sound frame");
    }
    auto* left = reinterpret_cast<float*>(frame->extended_data[0]);
    auto* right = reinterpret_cast<float*>(frame->extended_data[1]);
    for (int i = 0; i < frame->nb_samples; ++i) {
      left[i] = i < got ? interleaved[2 * static_cast<std::size_t>(i)] : 0.0f;
      right[i] = i < got ? interleaved[2 * static_cast<std::size_t>(i) + 1] : 0.0f;
    }
    // pts is the count of samples sent so far, padding included, in the 1/kMixRate time base.
    frame->pts = samples;
    samples += frame->nb_samples;
    if (const int rc = avcodec_send_frame(context.get(), frame.get()); rc < 0) {
      return common::fail(fmt::format("the sound encoder: {}", av::error_text(rc)));
    }
    // Draining after every send keeps the encoder's output from building up and passes a stop
    // along at once.
    PLOVIK_RETURN_IF_ERROR(drain_aac(*context, packets, stop));
    // A short read can only be the end of the data, so the frame just sent was the last.
    if (got < frame_size) break;
  }
  // bad() marks a real read error. Reaching the end of the file sets only eof and fail, which is
  // expected here.
  if (in.bad()) return common::fail(fmt::format("{:?}: read failed", wav.string()));
  // A null frame flushes the encoder, and the drain after it collects the remaining packets.
  if (const int rc = avcodec_send_frame(context.get(), nullptr); rc < 0) {
    return common::fail(fmt::format("the sound encoder: {}", av::error_text(rc)));
  }
  PLOVIK_RETURN_IF_ERROR(drain_aac(*context, packets, stop));
  // This is the only finish(true). Every early return leaves the stream to spawn_audio's
  // finish(false).
  packets.finish(true);
  return {};
}

// Mixes the timeline into job.wav with a private engine. It then polls `state` until told whether
// the WAV alone is enough or AAC is also wanted. `cancel` is checked in the mixdown callback, in
// the state poll, and during the encode.
common::Status run_sound(const SoundJob& job, const std::atomic<std::uint8_t>& state,
                         const std::atomic<bool>& cancel, std::atomic<std::uint64_t>* moved) {
  // A job whose resolving failed stops here, before any engine is built.
  if (job.resolve_error) return common::fail(*job.resolve_error);

  {
    const auto built = std::chrono::steady_clock::now();
    // An engine of its own (an engine is used by one thread at a time) that only mixes: it
    // draws nothing, so the sound starts before any GPU is up, and without one.
    dwelmor_engine::Engine engine(std::make_unique<gpu::NoGpuCompositor>());
    if (auto loaded = engine.load_timeline_json(job.timeline_json); !loaded) {
      return common::fail(fmt::format("load_timeline: {}", loaded.error().to_string()));
    }
    const double engine_secs = seconds_since(built);

    const auto mixing = std::chrono::steady_clock::now();
    // mixdown gets its own copy of the job's audio list, since the job is const.
    ResolvedAudio files = job.audio;
    PLOVIK_RETURN_IF_ERROR(mixdown(engine, files, job.wav, job.start, job.end, job.frame_rate,
                                   job.normalize_lufs, [&](double) {
                                     // Each mixdown step adds a heartbeat to `moved`, except while
                                     // common::progress::is_a_question() is true. Returning false
                                     // once `cancel` is set stops the mixdown.
                                     if (moved != nullptr && !common::progress::is_a_question()) {
                                       moved->fetch_add(1, std::memory_order_relaxed);
                                     }
                                     return !cancel.load();
                                   }));
    logger()->debug("sound thread: engine {:.2f}s, mixdown {:.2f}s", engine_secs,
                    seconds_since(mixing));
    timing::milestone("sound mixed");
  }

  for (;;) {
    switch (state.load()) {
      case Sound::kWavEnough:
        return {};
      case Sound::kAlsoAac: {
        const auto encoding = std::chrono::steady_clock::now();
        // With a packet queue, the encoder runs in-process and feeds the queue. Without one, an
        // ffmpeg child writes job.m4a from the WAV.
        auto encoded = job.aac ? encode_aac_packets(
                                     job.wav, *job.aac, [&] { return cancel.load(); }, moved)
                               : encode_aac(job.wav, job.m4a, [&] { return cancel.load(); });
        logger()->debug("sound thread: aac {:.2f}s", seconds_since(encoding));
        return encoded;
      }
      // The state is still undecided: wait, unless the export was canceled meanwhile.
      default:
        if (cancel.load()) return common::fail(std::string(kCanceledByUser));
        std::this_thread::sleep_for(kStatePoll);
    }
  }
}

// The thread writes its Status into the shared block and then sets `done`. join reads the result
// after joining. The thread starts before the Sound is returned.
Sound spawn_audio(SoundJob job) {
  Sound sound;
  sound.shared_ = std::make_shared<Sound::Shared>();
  // The Sound keeps its own handle to the same packet queue the thread feeds.
  sound.aac_ = job.aac;
  try {
    // The lambda holds its own reference to the shared block, so the state lives as long as the
    // thread does.
    sound.thread_ = common::spawn_named("sound", [shared = sound.shared_, job = std::move(job)] {
      common::Status result;
      try {
        // Any exception becomes a failed Status, so none escapes the thread.
        result = run_sound(job, shared->state, shared->cancel, &shared->moved);
      } catch (const std::exception& e) {
        logger()->error("sound thread: {}", e.what());
        result = common::fail("audio thread panicked");
      } catch (...) {
        result = common::fail("audio thread panicked");
      }
      // Whatever ended the thread ends the packets too (a complete stream was finished already).
      if (job.aac) job.aac->finish(false);
      shared->result = std::move(result);
      // The release store makes `result` visible to a thread that reads `done` with acquire.
      shared->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // std::system_error from starting the thread is turned into a Panic.
    throw common::Panic(fmt::format("cannot start the sound thread: {}", e.what()));
  }
  return sound;
}

// Any thread this Sound still owns is canceled and joined before the other Sound's thread, state
// and queue are taken over.
Sound& Sound::operator=(Sound&& other) noexcept {
  if (this != &other) {
    cancel();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
    aac_ = std::move(other.aac_);
  }
  return *this;
}

// Only the first call joins and moves the result out. Later calls fail because the thread is no
// longer joinable.
common::Status Sound::join() {
  if (!thread_.joinable()) return common::fail("sound thread already joined");
  thread_.join();
  return std::move(shared_->result);
}

// Sets the flag and blocks until run_sound notices it at its next check. The thread's result is
// left unread. Does nothing once the thread has been joined.
void Sound::cancel() {
  if (!thread_.joinable()) return;
  shared_->cancel.store(true);
  thread_.join();
}

}  // namespace framekiln::encode
