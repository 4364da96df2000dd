// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The frame pump and the frame writer thread.
#include "framekiln/encode/pump.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "common/log.hpp"
#include "common/progress.hpp"
#include "framekiln/encode/export.hpp"
#include "framekiln/frames/direct.hpp"
#include "framekiln/frames/timing.hpp"

namespace framekiln::encode {
namespace {

using Buffer = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// One frame for the writer: its bytes; or a read-back slot lent as it lies (written from the
// mapping, then given back to the ring); or a decoded picture the writer packs as NV12 into the
// buffer first (off the pump's thread).
struct Outgoing {
  Buffer bytes;
  av::FramePtr picture;
  gpu::LentSlot lent;
};

// Frames of the list looked ahead of for decoders to open and seek.
constexpr std::size_t kPrewarmAhead = 45;
// Prewarming opens no decoder while more than this many are live.
constexpr std::size_t kMaxLivePrewarm = 15;
// Frames waiting for the writer; with one being written and one being filled, at most four
// buffers exist, and a read-back slot lent to the writer stays out of the ring until written.
constexpr std::size_t kFilledCapacity = 2;
// How long the writer goes without telling or asking before it asks whether the export still
// goes on: while the encoder takes nothing, or takes a frame slowly.
constexpr int kAskEveryMs = 1000;

const auto& logger() {
  static const auto log = common::log::get("framekiln::encode");
  return log;
}

using timing::elapsed_ns;

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }
double secs_since(Clock::time_point t) { return seconds(elapsed_ns(t)); }

// The progress of the frames, told and asked from two threads. The writer ticks for every frame
// the encoder took: that is what moved, however slow the encoder. While nothing moves (the
// encoder takes nothing, or drains a frame slowly) the writer asks at least every kAskEveryMs
// whether the export still goes on, and the pump asks once per frame it renders: a stop, a
// cancel or a lapsed lease is heard within about a second at any pace of the encoder. The calls
// go through one lock, so the callback is never called by both threads at once, and never once
// the pump has returned.
class Asking {
 public:
  Asking(const ProgressFn& progress, std::size_t count, double top)
      : progress_(&progress),
        count_(static_cast<double>(std::max<std::size_t>(count, 1))),
        top_(top) {}

  // The writer's tick: the frame at `index` of the list went into the encoder whole. Its figure
  // is the share of the frames before it, so the first frame taken says 8 %.
  bool took(std::size_t index) {
    std::lock_guard lock(mu_);
    if (progress_ == nullptr) return true;
    if (thrown_) return false;
    percent_ = 8.0 + (top_ - 8.0) * static_cast<double>(index) / count_;
    last_call_ = Clock::now();
    return call(false);
  }

  // A question: the last figure again. What the callback throws here stops the writer and is the
  // pump's to throw (rethrow_on_pump).
  bool still_going() {
    std::lock_guard lock(mu_);
    if (progress_ == nullptr) return true;
    if (thrown_) return false;
    last_call_ = Clock::now();
    return call(true);
  }

  // Whether the writer owes a question: nothing told or asked for kAskEveryMs.
  bool question_due() {
    std::lock_guard lock(mu_);
    return Clock::now() - last_call_ >= std::chrono::milliseconds(kAskEveryMs);
  }

  void rethrow_on_pump() {
    std::lock_guard lock(mu_);
    if (thrown_) std::rethrow_exception(thrown_);
  }

  void pump_gone() {
    std::lock_guard lock(mu_);
    progress_ = nullptr;
  }

 private:
  bool call(bool question) {  // mu_ held
    try {
      std::optional<common::progress::AskingOnly> asking;
      if (question) asking.emplace();
      return (*progress_)(kStageRender, percent_);
    } catch (...) {
      thrown_ = std::current_exception();
      return false;
    }
  }

  std::mutex mu_;
  const ProgressFn* progress_;  // mu_
  const double count_;
  const double top_;
  double percent_ = 8.0;                        // mu_
  Clock::time_point last_call_ = Clock::now();  // mu_
  std::exception_ptr thrown_;                   // mu_
};

// Waits until the pipe takes bytes again; while it takes none, asks every kAskEveryMs whether
// the export still goes on, and fails with "export canceled by user" once it does not.
common::Status wait_writable(int fd, Asking& asking) {
  for (;;) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&p, 1, kAskEveryMs);
    if (ready > 0) return {};  // writable, or the reader has gone: the write tells which
    if (ready < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::os_error_text(errno));
    }
    if (!asking.still_going()) return common::fail(std::string(kCanceledByUser));
  }
}

// Writes the pieces in order, each call taking as many as the pipe does (the descriptor does not
// block: a full pipe is waited on in wait_writable).
common::Status write_pieces(int fd, std::span<const std::span<const std::uint8_t>> pieces,
                            Asking& asking) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto& piece : pieces) {
    if (!piece.empty()) iov.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    if (asking.question_due() && !asking.still_going()) {
      return common::fail(std::string(kCanceledByUser));
    }
    const auto count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        PLOVIK_RETURN_IF_ERROR(wait_writable(fd, asking));
        continue;
      }
      return common::fail(common::os_error_text(errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

// How the writer thread ended: cleanly, with an I/O error, stopped because the export was, or by
// an escaping exception.
struct WriterEnd {
  std::optional<std::string> io_error;
  bool canceled = false;
  bool panicked = false;
};

// The writer's thread body: owns the encoder's standard input until it ends. Its ends of both
// channels go with it, so a pump blocked handing over a frame wakes up.
void write_frames(common::UniqueFd input, common::Receiver<Outgoing> filled,
                  common::Sender<Buffer> returned, WriterEnd& end, Asking& asking) {
  std::vector<std::span<const std::uint8_t>> pieces;
  try {
    // Our end of the pipe alone: the encoder's end keeps its own flags.
    const int flags = ::fcntl(input.get(), F_GETFL);
    if (flags < 0 || ::fcntl(input.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      end.io_error = common::os_error_text(errno);
      input.reset();
      return;
    }
    for (std::size_t index = 0;; ++index) {
      auto frame = filled.recv();
      if (!frame) break;
      const auto t = Clock::now();
      Buffer& buffer = frame->bytes;
      pieces.clear();
      if (frame->picture) {
        // The luma plane goes from the picture itself; only the chroma is interleaved.
        buffer.clear();
        direct::pack_chroma(*frame->picture, buffer);
        pieces = direct::luma_rows(*frame->picture);
        pieces.emplace_back(buffer);
      } else if (frame->lent) {
        pieces.push_back(frame->lent.bytes());
      } else {
        pieces.emplace_back(buffer);
      }
      auto written = write_pieces(input.get(), pieces, asking);
      // A failed write gives the slot back too, with the frame it leaves behind.
      frame->lent.give_back();
      frame->picture.reset();
      if (!written) {
        if (written.error() == kCanceledByUser) {
          end.canceled = true;
        } else {
          end.io_error = std::move(written).error();
        }
        break;
      }
      timing::add_since(timing::WRITE_NS, t);
      timing::milestone("first frame into the encoder");
      if (!asking.took(index)) {
        end.canceled = true;
        break;
      }
      // Dropped when nobody takes buffers back any more.
      if (buffer.capacity() != 0) (void)returned.send(std::move(buffer));
    }
  } catch (...) {
    end.panicked = true;
  }
  input.reset();  // the encoder sees the end of its input
}

// The pump's side of the writer. Dropped before the writer was collected (a failed pump), it
// closes the hand-over and lets the writer finish on its own: it writes what is queued, closes
// the encoder's input and ends.
class Writer {
 public:
  Writer(common::UniqueFd input, const ProgressFn& progress, std::size_t count, double top)
      : end_(std::make_shared<WriterEnd>()),
        asking_(std::make_shared<Asking>(progress, count, top)) {
    auto [filled_tx, filled_rx] = common::channel<Outgoing>(kFilledCapacity);
    auto [returned_tx, returned_rx] = common::unbounded_channel<Buffer>();
    filled_ = std::move(filled_tx);
    returned_ = std::move(returned_rx);
    try {
      thread_ = std::thread([input = std::move(input), filled = std::move(filled_rx),
                             returned = std::move(returned_tx), end = end_,
                             asking = asking_]() mutable {
        write_frames(std::move(input), std::move(filled), std::move(returned), *end, *asking);
      });
    } catch (const std::system_error&) {
      throw common::Panic("failed to spawn thread");
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    asking_->pump_gone();
    filled_.close();
    if (thread_.joinable()) thread_.detach();
  }

  // The pump's question, once per frame; whether to go on.
  bool still_going() { return asking_->still_going(); }
  // Throws what the progress callback threw when the writer asked it.
  void rethrow_from_progress() { asking_->rethrow_on_pump(); }

  // A buffer the writer is done with, or a new one; empty either way.
  Buffer spare() {
    Buffer b = returned_.try_recv().value.value_or(Buffer{});
    b.clear();
    return b;
  }

  // Blocks while two frames wait. False when the writer has gone.
  bool hand_over(Outgoing frame) { return filled_.send(std::move(frame)); }

  // Waits for the writer once; afterwards nothing (it was collected before).
  const WriterEnd* collect() {
    if (!thread_.joinable()) return nullptr;
    thread_.join();
    return end_.get();
  }

  // No more frames: waits for the writer to write what is queued and end.
  const WriterEnd& finish() {
    filled_.close();
    if (thread_.joinable()) thread_.join();
    return *end_;
  }

 private:
  common::Sender<Outgoing> filled_;
  common::Receiver<Buffer> returned_;
  std::shared_ptr<WriterEnd> end_;
  std::shared_ptr<Asking> asking_;
  std::thread thread_;
};

enum class Collected : std::uint8_t { Handed, NothingInFlight };

// Hands one frame to the writer; the error names `frame` when the writer has gone.
common::Status hand_over(Writer& writer, Outgoing out, std::uint64_t frame,
                         std::uint64_t& encode_wait_ns) {
  const auto t = Clock::now();
  if (writer.hand_over(std::move(out))) {
    encode_wait_ns += elapsed_ns(t);
    return {};
  }
  if (const WriterEnd* end = writer.collect()) {
    if (end->panicked)
      return common::fail(fmt::format("frame writer panicked at frame {}", frame));
    if (end->canceled) {
      writer.rethrow_from_progress();
      return common::fail(std::string(kCanceledByUser));
    }
    if (end->io_error) {
      return common::fail(fmt::format("the encoder stopped taking frames at frame {} ({})", frame,
                                      *end->io_error));
    }
  }
  return common::fail(fmt::format("the encoder stopped taking frames at frame {}", frame));
}

// Collects the oldest read-back and hands it to the writer: the slot itself when it holds the
// frame as it goes out, else a copy without the rows' padding.
common::Result<Collected> finish_oldest(Job& job, Writer& writer, std::uint64_t& encode_wait_ns) {
  if (job.target.in_flight.empty()) return Collected::NothingInFlight;
  const auto t = Clock::now();
  if (job.target.lends_oldest()) {
    auto lent = job.target.lend_readback(*job.gpu.device);
    timing::add_since(timing::READBACK_NS, t);
    const std::uint64_t frame = lent->frame();
    PLOVIK_RETURN_IF_ERROR(hand_over(writer, Outgoing{{}, nullptr, std::move(*lent)}, frame, encode_wait_ns));
    return Collected::Handed;
  }
  Buffer buffer = writer.spare();
  const auto frame = job.target.finish_readback(*job.gpu.device, buffer);
  timing::add_since(timing::READBACK_NS, t);
  if (!frame) return Collected::NothingInFlight;
  PLOVIK_RETURN_IF_ERROR(hand_over(writer, Outgoing{std::move(buffer), nullptr, {}}, *frame, encode_wait_ns));
  return Collected::Handed;
}

// A free slot for the next frame: the oldest read-back goes to the writer, and while every slot
// is with the writer, the pump waits for it to give one back (it does once a frame is written,
// and for every frame it holds once it fails or ends).
common::Status make_room(Job& job, Writer& writer, std::uint64_t& encode_wait_ns) {
  if (job.target.free_slots() > 0) return {};
  PLOVIK_ASSIGN_OR_RETURN(auto collected, finish_oldest(job, writer, encode_wait_ns));
  (void)collected;
  if (job.target.free_slots() == 0) {
    const auto t = Clock::now();
    job.target.wait_for_return();
    encode_wait_ns += elapsed_ns(t);
  }
  return {};
}

// Collects every read-back in flight, oldest first.
common::Status finish_all(Job& job, Writer& writer, std::uint64_t& encode_wait_ns) {
  for (;;) {
    PLOVIK_ASSIGN_OR_RETURN(auto collected, finish_oldest(job, writer, encode_wait_ns));
    if (collected == Collected::NothingInFlight) return {};
  }
}

// Opens and seeks decoders for output frame `p` before composition needs them: a source without
// a handle gets a live one, a source whose live handle would have to seek gets a warm one that
// composition adopts when it gets there.
void prewarm(Job& job, std::uint64_t p) {
  const auto& timeline = *job.engine.timeline;
  const auto needs = timeline.sample_keys(p);
  for (std::size_t n = 0; n < needs.size(); ++n) {
    const std::uint64_t key = needs[n].source, s = needs[n].frame;
    if (key >= dwelmor_engine::timeline::kMatteSourceBase) continue;
    // Another clip of the same file showing the same frame decodes it for both.
    if (job.decoded_with_an_earlier(needs, n)) continue;
    const auto live = job.prefetchers.find(key);
    if (live != job.prefetchers.end()) {
      const prefetch::Prefetch& handle = live->second.first;
      // A still's one decoder answers every frame: a seek of it costs nothing. A decoder still
      // on its way to an earlier frame reaches this one forward once it gets there.
      if (handle.can_serve(s) || handle.still) continue;
      if (!handle.next_frame && handle.requested <= s &&
          s - handle.requested < prefetch::kForwardReach) {
        continue;
      }
      const auto warm = job.warm_prefetchers.find(key);
      if (warm != job.warm_prefetchers.end() && warm->second.can_serve(s)) continue;
    }
    const auto* clip = timeline.video_clip(key);
    if (clip == nullptr) continue;
    auto path = job.resolver.resolve_with(
        clip->src_url, [](std::uint64_t, std::optional<std::uint64_t>) { return true; });
    if (!path) continue;
    if (job.prefetchers.size() > kMaxLivePrewarm) return;
    auto opened = job.open_prefetch(*path, key);
    if (!opened) continue;
    prefetch::Prefetch handle = std::move(*opened);
    if (!handle.next_frame) {
      ++handle.gen;
      handle.shared_gen->store(handle.gen, std::memory_order_release);
      handle.next_frame = s;
      handle.requested = s;
      (void)handle.cmd_tx.send(prefetch::Cmd{prefetch::Cmd::Seek{handle.gen, s}});
    }
    if (live != job.prefetchers.end()) {
      job.warm_prefetchers.insert_or_assign(key, std::move(handle));
    } else {
      job.prefetchers.emplace(key, std::pair{std::move(handle), ++job.prefetch_clock});
    }
  }
}

void log_summary(std::size_t frames, std::uint64_t render_ns, std::uint64_t encode_ns) {
  const double n = static_cast<double>(std::max<std::size_t>(frames, 1));
  const double total = static_cast<double>(std::max<std::uint64_t>(render_ns + encode_ns, 1));
  logger()->info(
      "timing over {} frames: render {:.1f}s ({:.1f} ms/frame, {:.0f}%) · "
      "encode {:.1f}s ({:.1f} ms/frame, {:.0f}%)",
      frames, seconds(render_ns), seconds(render_ns) * 1000.0 / n,
      static_cast<double>(render_ns) / total * 100.0, seconds(encode_ns),
      seconds(encode_ns) * 1000.0 / n, static_cast<double>(encode_ns) / total * 100.0);

  auto load = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  const double sources =
      static_cast<double>(std::max<std::uint64_t>(load(timing::DECODED_FRAMES), 1));
  const double decode = seconds(load(timing::DECODE_NS));
  const double scale = seconds(load(timing::SCALE_NS));
  const double ensure = seconds(load(timing::ENSURE_NS));
  const double composite = seconds(load(timing::COMPOSITE_NS));
  const double readback = seconds(load(timing::READBACK_NS));
  const double write = seconds(load(timing::WRITE_NS));
  logger()->info(
      "inside render, over {} output frames ({} source frames decoded): "
      "decode {:.1f}s ({:.1f} ms/src) · yuv→rgba {:.1f}s ({:.1f} ms/src) · "
      "ensure total {:.1f}s ({:.1f} ms/frame) · composite {:.1f}s ({:.1f} ms/frame) · "
      "readback {:.1f}s ({:.1f} ms/frame) | writer busy {:.1f}s ({:.1f} ms/frame) | "
      "waited on decode {:.2f}s",
      frames, static_cast<std::uint64_t>(sources), decode, decode * 1000.0 / sources, scale,
      scale * 1000.0 / sources, ensure, ensure * 1000.0 / n, composite, composite * 1000.0 / n,
      readback, readback * 1000.0 / n, write, write * 1000.0 / n, seconds(load(timing::WAIT_NS)));
}

}  // namespace

common::Status pump_frames(Job& job, common::Child& encoder, std::span<const std::uint64_t> frames,
                           bool poster_wanted, std::uint64_t poster_frame,
                           std::optional<std::vector<std::uint8_t>>& poster_out, double top,
                           const ProgressFn& progress) {
  // NV12 bytes to an RGBA encoder (or the reverse) would be a corrupt export, not an error.
  if (job.nv12 && !job.target.nv12) {
    throw common::Panic("NV12 frames asked of a render target that cannot pack them");
  }
  common::UniqueFd input = encoder.take_stdin();
  if (!input) return common::fail("ffmpeg stdin");
  // A reader that goes away must surface as an error of the write, not end the process.
  common::ignore_sigpipe();
  const std::size_t count = frames.size();
  Writer writer(std::move(input), progress, count, top);

  const auto start = Clock::now();
  std::uint64_t span_first = frames.empty() ? 0 : frames.front();
  auto span_start = start;
  std::uint64_t render_ns = 0;
  std::uint64_t encode_wait_ns = 0;
  // Untouched frames whose pictures come unconverted go to the encoder as decoded.
  const std::vector<std::optional<dwelmor_engine::cache::Key>> decoded = job.prepare(frames);

  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t f = frames[i];
    if (i > 0 && f != frames[i - 1] + 1) {
      logger()->debug("rendered {}..{} in {:.2f}s (at {:.2f}s)", span_first, frames[i - 1] + 1,
                      secs_since(span_start), secs_since(start));
      span_first = f;
      span_start = Clock::now();
    }
    if (i % 100 == 0) logger()->trace("frame {} (#{}) at {:.3f}s", f, i, secs_since(start));

    PLOVIK_RETURN_IF_ERROR(make_room(job, writer, encode_wait_ns));
    if (i + kPrewarmAhead < count && job.engine.timeline) prewarm(job, frames[i + kPrewarmAhead]);

    const bool poster_here = poster_wanted && f == poster_frame;
    const auto t0 = Clock::now();
    av::FramePtr picture;
    if (decoded[i]) {
      PLOVIK_ASSIGN_OR_RETURN(picture, job.take_decoded(decoded[i]->source, decoded[i]->frame));
    }
    if (picture) {
      // Frames reach the encoder in order: whatever the GPU still holds goes first.
      PLOVIK_RETURN_IF_ERROR(finish_all(job, writer, encode_wait_ns));
      if (poster_here) {
        // The poster is a still of the frame as rendered; the video keeps the decoded picture.
        PLOVIK_RETURN_IF_ERROR(job.put_decoded(decoded[i]->source, decoded[i]->frame, *picture));
        PLOVIK_RETURN_IF_ERROR(job.composite_frame(f));
        poster_out = gpu::Gpu::read_pixels(*job.gpu.device, *job.gpu.queue, job.target);
      }
      render_ns += elapsed_ns(t0);
      PLOVIK_RETURN_IF_ERROR(
          hand_over(writer, Outgoing{writer.spare(), std::move(picture), {}}, f, encode_wait_ns));
    } else {
      PLOVIK_RETURN_IF_ERROR(job.composite_and_submit(f, poster_here));
      render_ns += elapsed_ns(t0);
      if (poster_here) {
        poster_out = gpu::Gpu::read_pixels(*job.gpu.device, *job.gpu.queue, job.target);
      }
    }
    if (!job.sourceless_frames.empty()) {
      return common::fail(fmt::format(
          "frame {} rendered without its source — the export would contain black or frozen video. "
          "Check that every clip's media is still available.",
          *job.sourceless_frames.begin()));
    }
    if (!writer.still_going()) {
      writer.rethrow_from_progress();
      return common::fail(std::string(kCanceledByUser));
    }
  }

  PLOVIK_RETURN_IF_ERROR(finish_all(job, writer, encode_wait_ns));

  const WriterEnd& end = writer.finish();
  job.target.reclaim();
  if (end.panicked) return common::fail("frame writer panicked");
  if (end.canceled) {
    writer.rethrow_from_progress();
    return common::fail(std::string(kCanceledByUser));
  }
  if (end.io_error) {
    return common::fail(
        fmt::format("the encoder stopped taking frames after the last frame ({})", *end.io_error));
  }

  log_summary(count, render_ns, encode_wait_ns);
  return {};
}

void settle_failed_pump(Job& job) {
  if (!job.gpu.device) return;
  std::vector<std::uint8_t> dropped;
  while (job.target.finish_readback(*job.gpu.device, dropped)) dropped.clear();
  while (job.target.reclaim() > 0) job.target.wait_for_return();
}

}  // namespace framekiln::encode
