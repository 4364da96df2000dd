// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The decode-ahead handle, its "decode-ahead" thread in single-decoder mode and the
// "decode-convert" thread. Lane mode is in prefetch_lanes.cpp.
#include "framekiln/frames/prefetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <utility>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "framekiln/frames/direct.hpp"
#include "framekiln/frames/timing.hpp"

namespace framekiln::prefetch {
namespace {

const auto& logger() {
  static const auto log = common::log::get("framekiln::prefetch");
  return log;
}

// Returns the largest uint64 instead of wrapping, so 'max - 1' plus 5 gives 'max'. This keeps
// 'number + 1' and the range-merge test below from overflowing at the top of the range.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Body of "decode-ahead": opens the file, answers the handshake, then serves commands in the
// mode the source calls for. Every thread it starts is joined before it returns.
void decode_ahead(const std::string& path, common::Sender<Opened> opened_tx,
                  common::Receiver<Cmd> cmd_rx, common::Sender<Msg> msg_tx, SharedGen shared_gen,
                  media_ffmpeg::Upload upload, std::shared_ptr<const RawWanted> raw) {
  // Held in an optional so that lane mode can reset it before handing over: the lanes open their
  // own decoders on the same file.
  std::optional<media_ffmpeg::FfmpegSource> source;
  {
    auto opened = media_ffmpeg::FfmpegSource::open_sharing(path, 1);
    if (!opened) {
      (void)opened_tx.send(common::fail(std::move(opened).error()));
      return;
    }
    source.emplace(std::move(*opened));
  }
  // A source whose frame count is unknown is not treated as still, because the empty optional
  // compares unequal to 1.
  const bool still = source->frame_count() == std::uint64_t{1};
  auto keyframes = detail::lane_keyframes(*source, still, path);
  (void)opened_tx.send(still);
  opened_tx.close();

  if (keyframes) {
    const std::uint64_t frame_count = source->frame_count().value_or(0);
    logger()->info("{}: {}x{} \u2014 decoding across {} decoders", path, source->width(),
                   source->height(), kLanes);
    source.reset();  // the coordinator decodes nothing itself
    detail::decode_lanes(path, frame_count, std::move(*keyframes), cmd_rx, std::move(msg_tx),
                         std::move(shared_gen), std::move(upload), std::move(raw));
    return;
  }

  // If the converter thread cannot start, returning here drops 'cmd_rx' and ends the thread
  // without serving any command.
  auto converter = detail::start_converter(std::move(msg_tx), std::move(shared_gen),
                                           std::move(upload), std::move(raw));
  if (!converter) return;
  detail::decode_single(*source, still, cmd_rx, converter->stage_tx);
}

}  // namespace

// ---- The handle -----------------------------------------------------------------------------

// ---- Frames wanted as decoded ------------------------------------------------------------------

void RawWanted::want(std::uint64_t first, std::uint64_t last, std::uint32_t width,
                     std::uint32_t height) {
  // 'width_' and 'height_' take the latest call's values for every range. The ranges are re-sorted
  // and merged so that 'wants()' can binary-search them.
  std::lock_guard lock(mu_);
  width_ = width;
  height_ = height;
  ranges_.emplace_back(first, last);
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& r : ranges_) {
    // Adjacent ranges merge as well as overlapping ones: '[1,3]' and '[4,6]' become '[1,6]'
    // because 4 <= 3 + 1.
    if (!merged.empty() && r.first <= saturating_add(merged.back().second, 1)) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
}

bool RawWanted::wants(std::uint64_t number) const {
  std::lock_guard lock(mu_);
  // 'upper_bound' finds the first range starting after 'number', so only the range before it can
  // contain 'number'. With '[1,6],[10,12]' and 8, that range is '[1,6]', and 8 > 6 gives false.
  const auto after = std::upper_bound(
      ranges_.begin(), ranges_.end(), number,
      [](std::uint64_t n, const std::pair<std::uint64_t, std::uint64_t>& r) { return n < r.first; });
  return after != ranges_.begin() && number <= std::prev(after)->second;
}

void RawWanted::needs_up_to(std::uint64_t last) {
  std::lock_guard lock(mu_);
  // Keeps the highest bound asked for, so a smaller later call never lowers it.
  last_needed_ = std::max(last_needed_.value_or(0), last);
}

bool RawWanted::leaves(const AVFrame& picture, std::uint64_t number) const {
  // 'wants()' takes 'mu_' itself, so it is called before this lock is taken, not under it.
  const bool wanted = wants(number);
  std::lock_guard lock(mu_);
  // Frames past the last needed one leave unconverted whether or not they were wanted.
  if (last_needed_ && number > *last_needed_) return true;
  return wanted && direct::fits(picture, width_, height_);
}

// ---- The handle -----------------------------------------------------------------------------

common::Result<Prefetch> Prefetch::open(const std::string& path, media_ffmpeg::Upload upload,
                                        std::shared_ptr<const RawWanted> raw) {
  // Commands are unbounded so 'position()' never blocks. Messages are bounded by
  // 'kMessageCapacity', so the decoder stalls once the consumer falls that far behind.
  auto [cmd_tx, cmd_rx] = common::unbounded_channel<Cmd>();
  auto [msg_tx, msg_rx] = common::channel<Msg>(kMessageCapacity);
  auto [opened_tx, opened_rx] = common::unbounded_channel<Opened>();
  // The generation is shared with the converter thread, which drops pictures of older generations
  // without converting them.
  auto shared_gen = std::make_shared<std::atomic<std::uint64_t>>(0);

  auto thread = common::try_spawn_named(
      "decode-ahead",
      [path, opened_tx = std::move(opened_tx), cmd_rx = std::move(cmd_rx),
       msg_tx = std::move(msg_tx), shared_gen, upload = std::move(upload),
       raw = std::move(raw)]() mutable {
        decode_ahead(path, std::move(opened_tx), std::move(cmd_rx), std::move(msg_tx),
                     std::move(shared_gen), std::move(upload), std::move(raw));
      });
  if (!thread) return common::fail(fmt::format("spawn decode thread: {}", thread.error()));

  Prefetch p;
  p.cmd_tx = std::move(cmd_tx);
  p.msg_rx = std::move(msg_rx);
  p.opened_rx = std::move(opened_rx);
  p.shared_gen = std::move(shared_gen);
  p.thread_ = std::move(*thread);
  return p;
}

bool Prefetch::can_serve(std::uint64_t s) const {
  // The running stream can serve 's' only if it has not passed it yet and 's' lies less than
  // 'kForwardReach' frames ahead. A still source always gets a fresh Seek.
  return !still && next_frame && *next_frame <= s && s - *next_frame < kForwardReach;
}

common::Status Prefetch::handshake() {
  // 'opened_rx' is reset on first use, so later calls succeed at once without waiting again.
  if (!opened_rx) return {};
  auto opened = std::move(*opened_rx);
  opened_rx.reset();
  auto answer = opened.recv();
  // An empty receive means the sender was dropped without an answer.
  if (!answer) return common::fail("decode thread died opening the file");
  if (!*answer) return common::fail(std::move(*answer).error());
  still = **answer;
  return {};
}

common::Status Prefetch::position(std::uint64_t s) {
  if (can_serve(s)) {
    // An Extend that asks no further than an earlier one in this generation is not sent again.
    if (requested >= s) return {};
    requested = s;
    // A failed send surfaces in the wait, which finds the message channel closed.
    (void)cmd_tx.send(Cmd::Extend{gen, s});
    return {};
  }
  // A new generation makes every picture already queued stale. The release store pairs with the
  // converter's acquire load.
  ++gen;
  requested = s;
  next_frame.reset();
  shared_gen->store(gen, std::memory_order_release);
  if (!cmd_tx.send(Cmd::Seek{gen, s})) return common::fail("decode thread is gone");
  return {};
}

common::Result<Prefetch::Reached> Prefetch::wait_for(
    std::uint64_t s,
    const std::function<common::Status(dwelmor_engine::media::DecodedFrame)>& push,
    const std::function<void(std::uint64_t, av::FramePtr)>& push_raw) {
  // Messages of other generations are skipped. Frames before 's' are still pushed in order, and
  // the loop returns on the first one at or past 's'.
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    auto msg = msg_rx.recv();
    // Time spent blocked on the decoder is added to the global wait counter.
    timing::WAIT_NS.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count()),
        std::memory_order_relaxed);
    if (!msg) return common::fail("decode thread is gone");
    if (auto* end = std::get_if<Msg::End>(&*msg)) {
      // An End whose 'upto' is below 's' answered an earlier, shorter request in this generation
      // and does not end this wait.
      if (end->gen != gen || end->upto < s) continue;
      return Reached::kEnd;
    }
    if (auto* raw = std::get_if<Msg::Raw>(&*msg)) {
      if (raw->gen != gen) continue;
      const std::uint64_t number = raw->number;
      next_frame = saturating_add(number, 1);
      if (push_raw) push_raw(number, std::move(raw->picture));
      if (number >= s) return Reached::kFrame;
      continue;
    }
    auto& frame = std::get<Msg::Frame>(*msg);
    if (frame.gen != gen) continue;  // superseded by a later Seek: dropped here
    const std::uint64_t number = frame.frame.frame;
    next_frame = saturating_add(number, 1);
    PLOVIK_RETURN_IF_ERROR(push(std::move(frame.frame)));
    if (number >= s) return Reached::kFrame;
  }
}

Prefetch& Prefetch::operator=(Prefetch&& other) noexcept {
  if (this != &other) {
    // The thread this object owns is stopped and joined before another one's is taken over.
    shut_down();
    next_frame = other.next_frame;
    cmd_tx = std::move(other.cmd_tx);
    msg_rx = std::move(other.msg_rx);
    opened_rx = std::move(other.opened_rx);
    shared_gen = std::move(other.shared_gen);
    gen = other.gen;
    requested = other.requested;
    still = other.still;
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Prefetch::~Prefetch() { shut_down(); }

void Prefetch::shut_down() noexcept {
  // Closing both ends wakes the chain wherever it blocks: decode-ahead waiting for a command,
  // decode-convert waiting to hand a frame over, and through them the lanes. Then join.
  cmd_tx.close();
  msg_rx.close();
  opened_rx.reset();
  if (thread_.joinable()) thread_.join();
}

// ---- decode-convert -------------------------------------------------------------------------

void worker(common::Receiver<Stage> stage_rx, common::Sender<Msg> msg_tx, SharedGen shared_gen,
            media_ffmpeg::Upload upload, std::shared_ptr<const RawWanted> raw) {
  // One converter per thread, reused for every picture this thread receives.
  media_ffmpeg::Converter converter;
  while (auto stage = stage_rx.recv()) {
    if (auto* end = std::get_if<Stage::End>(&*stage)) {
      if (!msg_tx.send(*end)) return;
      continue;
    }
    auto& frame = std::get<Stage::Frame>(*stage);
    // A later Seek made this picture useless: skip the conversion.
    if (frame.gen < shared_gen->load(std::memory_order_acquire)) continue;
    // Pictures chosen by 'RawWanted::leaves' bypass conversion and keep their generation so
    // 'wait_for' can filter them.
    if (raw && raw->leaves(*frame.picture, frame.number)) {
      if (!msg_tx.send(Msg::Raw{frame.number, std::move(frame.picture), frame.gen})) return;
      continue;
    }
    auto converted = converter.convert(*frame.picture, frame.number, upload);
    // The decoded picture is released before the possibly blocking send.
    frame.picture.reset();
    if (!converted) {
      logger()->error("frame {}: {}", frame.number, converted.error());
      // Without an answer a job waiting for this very frame would wait forever. The end of the
      // frame lets it go on without the frame, which it records as drawn without its source.
      if (!msg_tx.send(Msg::End{frame.gen, frame.number})) return;
      continue;
    }
    if (!msg_tx.send(Msg::Frame{std::move(*converted), frame.gen})) return;
  }
}

namespace detail {

std::optional<ConvertStage> start_converter(common::Sender<Msg> msg_tx, SharedGen shared_gen,
                                            media_ffmpeg::Upload upload,
                                            std::shared_ptr<const RawWanted> raw) {
  // The bounded stage channel holds the decoder back when conversion falls behind.
  auto [stage_tx, stage_rx] = common::channel<Stage>(kStageCapacity);
  auto started = common::try_spawn_named(
      "decode-convert",
      [stage_rx = std::move(stage_rx), msg_tx = std::move(msg_tx),
       shared_gen = std::move(shared_gen), upload = std::move(upload),
       raw = std::move(raw)]() mutable {
        worker(std::move(stage_rx), std::move(msg_tx), std::move(shared_gen), std::move(upload),
               std::move(raw));
      });
  if (!started) {
    logger()->error("could not start a conversion thread");
    return std::nullopt;
  }
  ConvertStage stage;
  stage.thread = std::move(*started);
  stage.stage_tx = std::move(stage_tx);
  return stage;
}

}  // namespace detail

// ---- Single-decoder mode --------------------------------------------------------------------

namespace detail {

void decode_single(media_ffmpeg::FfmpegSource& source, bool still, common::Receiver<Cmd>& cmd_rx,
                   common::Sender<Stage>& stage_tx) {
  bool active = false;
  bool at_end = false;
  bool delivered = false;
  bool have_last = false;
  std::uint64_t gen = 0;
  std::uint64_t upto = 0;
  std::uint64_t last = 0;
  // A still source gets no read-ahead: with 'upto' at 10, the loop blocks once frame 10 has been
  // sent.
  const std::uint64_t read_ahead = still ? 0 : kReadAhead;

  for (;;) {
    std::optional<Cmd> cmd;
    // The loop blocks on commands when there is nothing to decode. Otherwise it only polls between
    // pictures so that a Seek interrupts decoding promptly.
    if (at_end || !active || (delivered && last >= saturating_add(upto, read_ahead))) {
      cmd = cmd_rx.recv();
      if (!cmd) return;
    } else {
      auto waiting = cmd_rx.try_recv();
      if (waiting.closed) return;
      cmd = std::move(waiting.value);
    }

    // Each command is applied and the loop restarts, so every waiting command is drained before
    // the next picture is read.
    if (cmd) {
      if (const auto* seek = std::get_if<Cmd::Seek>(&*cmd)) {
        source.seek_to_frame(seek->frame);
        gen = seek->gen;
        upto = seek->frame;
        at_end = false;
        delivered = false;
        have_last = false;
        active = true;
      } else {
        const auto& extend = std::get<Cmd::Extend>(*cmd);
        // An Extend from a superseded generation is ignored. Only a Seek changes 'gen'.
        if (extend.gen != gen) continue;
        // After the end of the file, an Extend reseeks only if it asks past the last picture sent;
        // otherwise nothing is decoded.
        if (at_end && !(have_last && extend.frame <= last)) {
          source.seek_to_frame(extend.frame);
          at_end = false;
        }
        // Before any Seek, an Extend sets 'upto' outright rather than raising it.
        upto = active ? std::max(upto, extend.frame) : extend.frame;
        active = true;
      }
      continue;
    }

    // 'hold' is true until a picture at or past 'upto' has been sent in this generation.
    const bool hold = !have_last || last < upto;
    auto picture = source.next_raw(hold);
    if (!picture) {
      // The End carries 'upto' so that 'wait_for' can tell whether it answers the current request.
      // 'at_end' then blocks the loop until the next command.
      if (!stage_tx.send(Stage::End{gen, upto})) return;
      at_end = true;
      continue;
    }
    const std::uint64_t n = picture->number;
    if (!stage_tx.send(Stage::Frame{gen, n, std::move(picture->frame)})) return;
    last = n;
    have_last = true;
    delivered = true;
  }
}

}  // namespace detail

}  // namespace framekiln::prefetch
