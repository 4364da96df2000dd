// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Parallel decode lanes: for large pictures one decoder cannot keep pace with the render, so the
// "decode-ahead" thread becomes a coordinator that cuts the requested range at keyframes into
// jobs, hands them round robin to three lane threads (each with its own decoder on the same
// file) and passes their pictures on in frame order. Downstream sees the single-decoder protocol.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "framekiln/frames/prefetch.hpp"

namespace framekiln::prefetch {
namespace {

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

const auto& logger() {
  static const auto log = common::log::get("framekiln::prefetch");
  return log;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kLargest - b ? kLargest : a + b;
}

// Timestamps come from the file: their sums saturate instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// The presentation-minus-decoding delay of the file's first video packet, read through a second
// input; none when that input does not open or the packet has no presentation timestamp.
std::optional<std::int64_t> first_packet_reorder(const std::string& path, int stream_index) {
  auto input = media_ffmpeg::open_local_input(path);
  if (!input) return std::nullopt;
  av::PacketPtr packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  while (av_read_frame(input->get(), packet.get()) >= 0) {
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    if (packet->pts == AV_NOPTS_VALUE) return std::nullopt;
    if (packet->dts == AV_NOPTS_VALUE) return 0;
    return saturating_sub(packet->pts, packet->dts);
  }
  return std::nullopt;
}

// One job handed to a lane and not yet finished.
struct Pending {
  std::size_t lane = 0;
  std::uint64_t id = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

}  // namespace

// ---- Lane decision --------------------------------------------------------------------------

namespace detail {

std::optional<std::vector<std::uint64_t>> lane_keyframes(const media_ffmpeg::FfmpegSource& source,
                                                         bool still, const std::string& path) {
  if (still) return std::nullopt;
  if (std::uint64_t{source.width()} * source.height() < kLanePixels) return std::nullopt;
  if (const char* lanes = std::getenv("PLOVIK_DECODE_LANES");
      lanes != nullptr && std::strcmp(lanes, "1") == 0) {
    return std::nullopt;
  }
  const auto reorder = first_packet_reorder(path, source.stream_index());
  if (!reorder) return std::nullopt;

  // Index entries of MP4 and MOV files carry decoding times: shifted by the reorder delay they
  // number the keyframes the way the decoder numbers their pictures.
  const AVStream* stream = source.input()->streams[source.stream_index()];
  std::vector<std::uint64_t> keyframes;
  const int entries = avformat_index_get_entries_count(stream);
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(stream), i);
    if (entry == nullptr || !(entry->flags & AVINDEX_KEYFRAME)) continue;
    keyframes.push_back(source.frame_number_of(saturating_add(entry->timestamp, *reorder)));
  }
  std::sort(keyframes.begin(), keyframes.end());
  keyframes.erase(std::unique(keyframes.begin(), keyframes.end()), keyframes.end());
  if (keyframes.size() < 2) return std::nullopt;
  if (!source.frame_count()) return std::nullopt;
  return keyframes;
}

JobCut cut_job(std::span<const std::uint64_t> keyframes, std::uint64_t cursor,
               std::uint64_t frame_count) {
  const auto it = std::lower_bound(keyframes.begin(), keyframes.end(),
                                   saturating_add(cursor, kLaneJobMinFrames));
  const std::uint64_t k = it == keyframes.end() ? frame_count : *it;
  return {std::min(k, frame_count), k >= frame_count};
}

// ---- Coordinator ----------------------------------------------------------------------------

void coordinate(std::uint64_t frame_count, std::span<const std::uint64_t> keyframes,
                std::vector<Lane>& lanes, const JobFloor& floor, common::Receiver<Cmd>& cmd_rx,
                common::Sender<Stage>& stage_tx) {
  const std::uint64_t n = frame_count;
  std::uint64_t gen = 0;
  std::uint64_t emit = 0;    // next source frame to pass on
  std::uint64_t cursor = 0;  // first source frame not yet covered by a job
  std::uint64_t upto = 0;    // highest frame requested in this generation
  bool active = false;
  bool ended = false;
  std::uint64_t count = 0;  // jobs handed out round robin
  std::uint64_t last_id = 0;
  std::deque<Pending> pending;

  const auto apply = [&](Cmd& cmd) {
    if (const auto* seek = std::get_if<Cmd::Seek>(&cmd)) {
      // The next job's id equals the new floor; every job handed out before is stale.
      floor->store(last_id + 1, std::memory_order_release);
      pending.clear();
      gen = seek->gen;
      emit = seek->frame;
      cursor = seek->frame;
      upto = seek->frame;
      ended = false;
      active = true;
      return;
    }
    const auto& extend = std::get<Cmd::Extend>(cmd);
    if (extend.gen != gen) return;
    ended = ended && extend.frame <= upto;
    upto = active ? std::max(upto, extend.frame) : extend.frame;
    active = true;
  };

  for (;;) {
    // 1. Commands. Only a pass in which no command was waiting goes on.
    const bool may_work = (pending.empty() && cursor < n) || upto >= emit;
    if (ended || !active || !may_work) {
      auto cmd = cmd_rx.recv();
      if (!cmd) return;
      apply(*cmd);
      continue;
    }
    auto waiting = cmd_rx.try_recv();
    if (waiting.closed) return;
    if (waiting.value) {
      apply(*waiting.value);
      continue;
    }

    // 2. Hand out jobs, round robin.
    while (pending.size() < kLaneJobsInFlight && cursor < n) {
      const JobCut cut = cut_job(keyframes, cursor, n);
      const std::size_t lane = count % kLanes;
      ++last_id;
      if (!lanes[lane].cmd_tx.send(LaneCmd{last_id, cursor, cut.end, cut.hold})) return;
      pending.push_back({lane, last_id, cursor, cut.end});
      ++count;
      cursor = cut.end;
    }

    // 3. A request past the last frame: a tail job on lane 0 answers it with held pictures.
    if (pending.empty() && cursor >= n && upto >= emit) {
      ++last_id;
      const std::uint64_t start = std::max(n, emit);
      const std::uint64_t end = saturating_add(upto, 1);
      if (!lanes[0].cmd_tx.send(LaneCmd{last_id, start, end, true})) return;
      pending.push_back({0, last_id, start, end});
      cursor = end;
    }

    // 4. Collect one message from the lane of the oldest job: pictures leave in job order.
    if (pending.empty()) continue;
    const Pending front = pending.front();
    auto msg = lanes[front.lane].msg_rx.recv();
    if (!msg) {
      (void)stage_tx.send(Stage::End{gen, kLargest});
      return;
    }
    if (auto* frame = std::get_if<LaneMsg::Frame>(&*msg)) {
      if (frame->id != front.id) continue;  // a leftover of a superseded job: freed here
      const std::uint64_t number = frame->number;
      if (!stage_tx.send(Stage::Frame{gen, number, std::move(frame->picture)})) return;
      emit = saturating_add(number, 1);
      continue;
    }
    if (std::get<LaneMsg::Done>(*msg).id != front.id) continue;
    pending.pop_front();
    if (emit < front.end) {
      // The file ran out of pictures before the job's end.
      pending.clear();
      if (!stage_tx.send(Stage::End{gen, upto})) return;
      ended = true;
      cursor = std::max(n, emit);
    }
  }
}

// ---- Lane mode start ------------------------------------------------------------------------

common::Result<LaneSet> start_lanes(const std::string& path) {
  LaneSet set;
  set.floor = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (std::size_t i = 0; i < kLanes; ++i) {
    auto [cmd_tx, cmd_rx] = common::unbounded_channel<LaneCmd>();
    auto [msg_tx, msg_rx] = common::channel<LaneMsg>(kLaneMessageCapacity);
    PLOVIK_ASSIGN_OR_RETURN(
        auto thread, common::try_spawn_named(fmt::format("decode-lane-{}", i),
                                             [path, floor = set.floor, cmd_rx = std::move(cmd_rx),
                                              msg_tx = std::move(msg_tx)]() mutable {
                                               split_worker(path, floor, std::move(cmd_rx),
                                                            std::move(msg_tx));
                                             }));
    set.threads.push_back(std::move(thread));
    set.lanes.push_back(Lane{std::move(cmd_tx), std::move(msg_rx)});
  }
  return set;
}

void decode_lanes(const std::string& path, std::uint64_t frame_count,
                  std::vector<std::uint64_t> keyframes, common::Receiver<Cmd>& cmd_rx,
                  common::Sender<Msg> msg_tx, SharedGen shared_gen, media_ffmpeg::Upload upload,
                  std::shared_ptr<const RawWanted> raw) {
  auto converter = start_converter(std::move(msg_tx), std::move(shared_gen), std::move(upload),
                                   std::move(raw));
  if (!converter) return;
  auto lanes = start_lanes(path);
  if (!lanes) {
    logger()->error("could not start a decode lane");
    return;
  }
  coordinate(frame_count, keyframes, lanes->lanes, lanes->floor, cmd_rx, converter->stage_tx);
}

}  // namespace detail

// ---- Lane thread ----------------------------------------------------------------------------

void split_worker(std::string path, JobFloor floor, common::Receiver<LaneCmd> cmd_rx,
                  common::Sender<LaneMsg> msg_tx) {
  auto source = media_ffmpeg::FfmpegSource::open_sharing(path, kLanes);
  if (!source) {
    logger()->error("decode lane: {}", source.error());
    return;
  }
  while (auto job = cmd_rx.recv()) {
    if (job->id >= floor->load(std::memory_order_acquire)) {
      source->seek_to_frame(job->start);
      // The floor is read again before each picture: a Seek stops a stale job at once.
      while (job->id >= floor->load(std::memory_order_acquire)) {
        auto picture = source->next_raw(job->hold);
        if (!picture) break;
        const std::uint64_t number = picture->number;
        if (!msg_tx.send(LaneMsg::Frame{job->id, number, std::move(picture->frame)})) return;
        if (saturating_add(number, 1) >= job->end) break;
      }
    }
    if (!msg_tx.send(LaneMsg::Done{job->id})) return;
  }
}

}  // namespace framekiln::prefetch
