// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Decode-ahead handles: per video source, a chain of threads that decodes the file ahead of need,
// converts each picture into an RGBA texture on the job's GPU and hands it to the job.
//
// The job steers a handle with two commands stamped with a generation: Seek starts a new
// generation at a frame, Extend asks for more frames within the current one. Frames and
// end-of-stream notices come back stamped with the generation they answer; anything older than
// the job's current generation is dropped on the way (before conversion when possible).
//
//   PLOVIK_ASSIGN_OR_RETURN(auto p, prefetch::Prefetch::open(path, upload));
//   PLOVIK_RETURN_IF_ERROR(p.handshake());              // the file opened (sets `still`)
//   PLOVIK_RETURN_IF_ERROR(p.position(s));              // Extend when reachable, else Seek
//   PLOVIK_ASSIGN_OR_RETURN(auto reached, p.wait_for(s, [&](DecodedFrame f) { ... }));
//
// Threads of one handle: "decode-ahead" (always), "decode-convert" (once the file is open) and,
// for large pictures with a keyframe index, three "decode-lane-{}" threads whose decoders work on
// consecutive keyframe ranges in parallel while "decode-ahead" coordinates them. The job sees
// the same protocol either way. PLOVIK_DECODE_LANES set to exactly "1" keeps every source on one
// decoder.
//
// Dropping a handle closes its channels, which wakes every thread of the chain wherever it
// blocks, and joins them: when the destructor returns, the handle's threads (and their FFmpeg
// decoders) are gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "dwelmor_engine/media.hpp"
#include "framekiln/frames/av.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"

namespace framekiln::prefetch {

// A handle can reach a frame less than this far past `next_frame` by decoding forward.
inline constexpr std::uint64_t kForwardReach = 64;
// Capacities of the bounded channels: converted frames waiting for the job; decoded pictures
// waiting for conversion; decoded pictures waiting in each lane for the coordinator.
inline constexpr std::size_t kMessageCapacity = 6;
inline constexpr std::size_t kStageCapacity = 2;
inline constexpr std::size_t kLaneMessageCapacity = 24;
// Frames decoded past the highest request while the job sends nothing.
inline constexpr std::uint64_t kReadAhead = 6;
// Lanes: pictures of at least this many pixels, three decoders, jobs of at least 36 frames cut
// at keyframes, at most 6 jobs in flight.
inline constexpr std::uint64_t kLanePixels = 6'220'800;
inline constexpr std::size_t kLanes = 3;
inline constexpr std::uint64_t kLaneJobMinFrames = 36;
inline constexpr std::size_t kLaneJobsInFlight = 6;

// ---- Commands and messages ------------------------------------------------------------------

struct SeekCmd {
  std::uint64_t gen = 0;
  std::uint64_t frame = 0;
};
struct ExtendCmd {
  std::uint64_t gen = 0;
  std::uint64_t frame = 0;
};

// Job → decode-ahead. Seek: start generation `gen`, deliver from `frame`. Extend: within `gen`,
// keep delivering at least up to `frame`.
struct Cmd : std::variant<SeekCmd, ExtendCmd> {
  using Seek = SeekCmd;
  using Extend = ExtendCmd;
  using variant::variant;
};

struct FrameMsg {
  dwelmor_engine::media::DecodedFrame frame;  // carries its source frame number
  std::uint64_t gen = 0;
};
struct EndMsg {
  std::uint64_t gen = 0;
  std::uint64_t upto = 0;
};
struct RawMsg {
  std::uint64_t number = 0;
  av::FramePtr picture;  // as decoded
  std::uint64_t gen = 0;
};

// Decode-convert → job. Frame: a converted frame of generation `gen`. End: no more pictures
// while serving `gen` up to frame `upto`. Raw: a picture of generation `gen` left unconverted,
// because the job wants that frame as decoded (RawWanted).
struct Msg : std::variant<FrameMsg, EndMsg, RawMsg> {
  using Frame = FrameMsg;
  using End = EndMsg;
  using Raw = RawMsg;
  using variant::variant;
};

// The source frames of one source that the job sends to the encoder as decoded, and the size
// they must have: decode-convert leaves a picture unconverted when its number is wanted and it
// fits (direct::fits), or when it lies past the last frame the export needs at all (read ahead
// of the end: converted only if the job turns out to need it after all). Filled by the job's
// thread, read by decode-convert.
class RawWanted {
 public:
  // Wants frames first..last (inclusive) of pictures of width x height.
  void want(std::uint64_t first, std::uint64_t last, std::uint32_t width, std::uint32_t height);
  // The export needs no frame of this source past `last` (the highest such limit counts).
  void needs_up_to(std::uint64_t last);
  bool wants(std::uint64_t number) const;
  // Whether decode-convert leaves this picture unconverted.
  bool leaves(const AVFrame& picture, std::uint64_t number) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;  // sorted, apart
  std::optional<std::uint64_t> last_needed_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

struct FrameStage {
  std::uint64_t gen = 0;
  std::uint64_t number = 0;
  av::FramePtr picture;  // decoded, not yet converted
};

// Decode-ahead (or the lane coordinator) → decode-convert. End is passed on unchanged.
struct Stage : std::variant<FrameStage, EndMsg> {
  using Frame = FrameStage;
  using End = EndMsg;
  using variant::variant;
};

// The open handshake: the source is a single picture (true) or not, or the open error's text.
using Opened = common::Result<bool>;

// The generation the job has issued last, shared with the decode-convert thread.
using SharedGen = std::shared_ptr<std::atomic<std::uint64_t>>;

// ---- The handle -----------------------------------------------------------------------------

// One source's decode-ahead handle. Owned and used by the job's thread only; moved, never
// shared. The fields are the job's side of the protocol; the methods below keep its rules.
struct Prefetch {
  // Starts the "decode-ahead" thread on `path` (which opens the file, answers the handshake and
  // then serves commands). The handle starts with `next_frame` none, `gen` 0, `requested` 0 and
  // `still` false. Errors: "spawn decode thread: {}" (the system's text).
  static common::Result<Prefetch> open(const std::string& path, media_ffmpeg::Upload upload,
                                       std::shared_ptr<const RawWanted> raw = nullptr);

  // The source frame the decoder will deliver next, as far as the job knows; none after a Seek
  // until the first frame of that generation arrives.
  std::optional<std::uint64_t> next_frame;
  common::Sender<Cmd> cmd_tx;    // job → decode-ahead (unbounded)
  common::Receiver<Msg> msg_rx;  // decode-convert → job (capacity 6)
  // The handshake, taken and used once on first use.
  std::optional<common::Receiver<Opened>> opened_rx;
  SharedGen shared_gen;         // written with release ordering before each Seek is sent
  std::uint64_t gen = 0;        // the job's current generation for this source
  std::uint64_t requested = 0;  // the highest frame asked for in this generation
  bool still = false;           // a single picture (from the handshake)

  // Whether the decoder reaches source frame `s` by decoding forward: not a still, and
  // next_frame <= s < next_frame + 64.
  bool can_serve(std::uint64_t s) const;

  // Takes the handshake on first use and waits for it without time limit; later calls return at
  // once. Sets `still`. Errors: the decode thread's open error (for example "open {}: {}"), or
  // "decode thread died opening the file" when it ended without answering.
  common::Status handshake();

  // Asks for source frame `s`: nothing when this generation already asked for it, Extend when
  // the decoder reaches it forward, otherwise a Seek with a new generation (stored in
  // `shared_gen` first). A failed Extend is not reported (the wait finds the channel closed).
  // Errors: "decode thread is gone" when a Seek cannot be sent.
  common::Status position(std::uint64_t s);

  // How wait_for ended: a frame numbered at or above the wanted one was handed to `push`, or the
  // decoder ran out of pictures at or after it in this generation (the frame stays missing).
  enum class Reached { kFrame, kEnd };

  // Waits without time limit for source frame `s` of the current generation, handing every
  // current frame that arrives on the way (those below `s` too) to `push`, in order, and
  // dropping frames of older generations; pictures that come unconverted go to `push_raw`
  // (dropped without one). The time blocked goes to timing::WAIT_NS.
  // Errors: "decode thread is gone" when the channel closes, or the first error of `push`.
  common::Result<Reached> wait_for(
      std::uint64_t s,
      const std::function<common::Status(dwelmor_engine::media::DecodedFrame)>& push,
      const std::function<void(std::uint64_t, av::FramePtr)>& push_raw = {});

  Prefetch(Prefetch&& other) noexcept = default;
  // Drops this handle's chain (as the destructor does) before taking `other`'s.
  Prefetch& operator=(Prefetch&& other) noexcept;
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  // Closes the channels and joins the chain's threads.
  ~Prefetch();

 private:
  Prefetch() = default;
  void shut_down() noexcept;

  std::jthread thread_;  // "decode-ahead"; joins the rest of the chain before it ends
};

// ---- Threads of the chain -------------------------------------------------------------------

// Body of "decode-convert": converts decoded pictures of current generations into frames and
// sends them to the job; passes End on unchanged. A picture of a generation older than
// `shared_gen` is freed unconverted. A picture that cannot be converted is logged and answered
// with End(gen, its number), so that a job waiting for it moves on instead of waiting forever.
// Ends when the stage channel closes or the job's end is gone.
void worker(common::Receiver<Stage> stage_rx, common::Sender<Msg> msg_tx, SharedGen shared_gen,
            media_ffmpeg::Upload upload, std::shared_ptr<const RawWanted> raw = nullptr);

// ---- Parallel decode lanes --------------------------------------------------------------------

// Coordinator → lane: decode source frames [start, end) for job `id`; with `hold`, frames past
// the last picture are answered with it (the job runs to the end of the file).
struct LaneCmd {
  std::uint64_t id = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool hold = false;
  bool operator==(const LaneCmd&) const = default;
};

struct LaneFrame {
  std::uint64_t id = 0;
  std::uint64_t number = 0;
  av::FramePtr picture;
};
struct LaneDone {
  std::uint64_t id = 0;
};

// Lane → coordinator: a picture of job `id`; or job `id` is finished (also sent for a job the
// lane skipped because a Seek superseded it).
struct LaneMsg : std::variant<LaneFrame, LaneDone> {
  using Frame = LaneFrame;
  using Done = LaneDone;
  using variant::variant;
};

// The job floor: lanes work on a job only while its id is at least this. Raised (release) by the
// coordinator at each Seek; loaded (acquire) by the lanes before a job and before each picture.
using JobFloor = std::shared_ptr<std::atomic<std::uint64_t>>;

// The coordinator's ends of one lane's channels.
struct Lane {
  common::Sender<LaneCmd> cmd_tx;    // unbounded
  common::Receiver<LaneMsg> msg_rx;  // capacity 24
};

// Body of each "decode-lane-{}" thread: opens `path` with its own decoder (share 3) and decodes
// the jobs it is given. Ends when the file cannot be opened (logged "decode lane: {}"), when its
// command channel closes or when the coordinator is gone.
void split_worker(std::string path, JobFloor floor, common::Receiver<LaneCmd> cmd_rx,
                  common::Sender<LaneMsg> msg_tx);

namespace detail {

// The keyframe set that puts a source into lane mode, or none for single-decoder mode: not a
// still; at least 6,220,800 pixels; PLOVIK_DECODE_LANES not exactly "1"; the file opens a second
// time and its first video packet carries a timestamp; the index holds at least two distinct
// keyframes (numbered like the source's pictures, shifted by that packet's reorder delay); the
// frame count is known.
std::optional<std::vector<std::uint64_t>> lane_keyframes(const media_ffmpeg::FfmpegSource& source,
                                                         bool still, const std::string& path);

// The end of the lane job that starts at `cursor`: the first keyframe at or after cursor + 36,
// capped at `frame_count`; `hold` when no keyframe below `frame_count` qualifies.
struct JobCut {
  std::uint64_t end = 0;
  bool hold = false;
};
JobCut cut_job(std::span<const std::uint64_t> keyframes, std::uint64_t cursor,
               std::uint64_t frame_count);

// Three started lanes: the coordinator's ends of their channels, their job floor and their
// threads. Dropping it closes the channels first, which ends the lanes, then joins them.
struct LaneSet {
  std::vector<std::jthread> threads;  // "decode-lane-0" to "decode-lane-2"; joined last
  JobFloor floor;
  std::vector<Lane> lanes;
};

// Starts "decode-lane-{}" for i = 0, 1, 2 on `path`. Errors: the system's text when a thread
// cannot start (lanes already started end as the set is dropped).
common::Result<LaneSet> start_lanes(const std::string& path);

// The coordinator loop over started lanes (lane i at lanes[i]): turns commands into lane jobs and
// passes the lanes' pictures on to `stage_tx` in frame order. Returns when the command channel
// closes, a lane is gone or the stage channel is closed.
void coordinate(std::uint64_t frame_count, std::span<const std::uint64_t> keyframes,
                std::vector<Lane>& lanes, const JobFloor& floor, common::Receiver<Cmd>& cmd_rx,
                common::Sender<Stage>& stage_tx);

// "decode-convert" and the sending end of its stage channel. Dropping it closes the channel first,
// which ends the thread, then joins the thread.
struct ConvertStage {
  std::jthread thread;  // joined last
  common::Sender<Stage> stage_tx;
};

// Starts "decode-convert" (worker) sending to `msg_tx`; none, logged as "could not start a
// conversion thread", when it cannot start.
std::optional<ConvertStage> start_converter(common::Sender<Msg> msg_tx, SharedGen shared_gen,
                                            media_ffmpeg::Upload upload,
                                            std::shared_ptr<const RawWanted> raw);

// The single-decoder loop of "decode-ahead": decodes toward the highest request plus the
// read-ahead, taking commands between pictures. Returns when the command channel closes or the
// stage channel is closed.
void decode_single(media_ffmpeg::FfmpegSource& source, bool still, common::Receiver<Cmd>& cmd_rx,
                   common::Sender<Stage>& stage_tx);

// Lane mode of "decode-ahead" from its start: starts "decode-convert" and the three lanes, then
// coordinates them. Returns (after joining them) when the coordinator ends.
void decode_lanes(const std::string& path, std::uint64_t frame_count,
                  std::vector<std::uint64_t> keyframes, common::Receiver<Cmd>& cmd_rx,
                  common::Sender<Msg> msg_tx, SharedGen shared_gen, media_ffmpeg::Upload upload,
                  std::shared_ptr<const RawWanted> raw);

}  // namespace detail

}  // namespace framekiln::prefetch
