// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's video source: one media file's video stream decoded with FFmpeg, handed out in
// display order with each picture numbered by its source frame number.
//
// The numbering (timestamp → frame number) is the worker's common numbering of a source: the
// frame cache, the decode threads and the lanes all use it.
//
//   PLOVIK_ASSIGN_OR_RETURN(auto src, FfmpegSource::open_sharing(path, 1));
//   src.seek_to_frame(120);
//   while (auto pic = src.next_raw(/*hold=*/true)) { use(pic->number, *pic->frame); }
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/result.hpp"
#include "dwelmor_engine/media.hpp"
#include "framekiln/frames/av.hpp"
#include "framekiln/frames/yuv.hpp"

namespace platform::gpu {
class Device;
class Queue;
}  // namespace platform::gpu

namespace framekiln::media_ffmpeg {

// The largest picture side the worker accepts, in pixels (the GPU's texture limit).
inline constexpr int kMaxPictureSide = 8192;

// The longest stretch, in seconds, where the file has no pictures (a broadcast dropout) that the
// picture before it is held over, and the sound is silent over. A longer jump of the timestamps
// is no dropout (a crafted file's, or a clock that started over).
inline constexpr double kMaxHeldSeconds = 600.0;

// Routes FFmpeg's log through the worker's filter (complaints about pictures nothing shows are
// held back). FFmpeg's log callback is process-wide and read unlocked by every thread that logs:
// call this before any thread uses FFmpeg. Later calls do nothing.
void route_ffmpeg_log();

// Whether a stream's pictures are numbered from the first one the decoder shows (a recording
// joined mid-group) rather than from the container's timeline: true unless the container stores
// an index of its own (MP4/MOV, Matroska cues, AVI, MXF...). Entries that a demuxer adds while it
// reads or seeks (raw streams, MPEG program and transport streams) are no stored index.
bool numbered_from_first_shown(const AVFormatContext& input, const AVStream& stream);

// Opens a local media file as demuxer input and reads its stream information.
// SECURITY: media files are untrusted. Only the "file" protocol is allowed, and only container
// formats that hold their media themselves: a "video" that is really a playlist or a concat
// script must not make the worker open other files or URLs.
// Errors: FFmpeg's text for the failure; for a file of a kind left out, which kind it is.
common::Result<av::InputFormatPtr> open_local_input(const std::string& path);

// The rate a stream's pictures are numbered by: its average frame rate, or 30 when that is not a
// finite number above 0 (unknown, or not to be trusted).
double numbering_rate(AVRational avg_frame_rate);

// The rate `stream`'s pictures are numbered by: its average frame rate (the rate its timestamps
// step by where the average is a whole number of clock ticks a picture that only comes near it,
// a millisecond clock's 1000/33); where the container gives none (a camera's multipart JPEG, an
// Ogg file), the stream's own: the rate its timestamps step by, the codec's, or a time base of
// one frame; 30 when none of these is a plausible rate.
double numbering_rate(const AVStream& stream);

// The worker's frame number of a presentation timestamp: rate × time base × (pts − start),
// rounded half away from zero and floored at 0. Everything that numbers a source's pictures (the
// decoder, the decode lanes, the smart-render plan) goes through here, so that a frame number
// names the same picture everywhere.
std::uint64_t frame_number(std::int64_t pts, std::int64_t start_pts, double time_base, double rate);

// The turn or mirroring of a display matrix (FFmpeg's 3 x 3, 16.16 fixed point, mapping stored
// to shown points) as media::Display orientation bits: 0 for the identity; quarter, half and
// three-quarter turns, mirrorings and their combinations. None for any other matrix (a free
// angle, a scale, a perspective).
std::optional<std::uint8_t> orientation_of(std::span<const std::int32_t, 9> matrix);

// How a decoded picture is shown: turned or mirrored by its display matrix (side data; none, or
// one that orientation_of cannot name, draws it as stored) and stretched by its sample aspect
// ratio (0/1 or any unusable ratio meaning square pixels).
dwelmor_engine::media::Display display_of(const AVFrame& picture);

// Whether a decoded picture is shown as it is stored: no display matrix other than the identity
// and square pixels.
bool shown_as_stored(const AVFrame& picture);

// Starts a new export: a source's warning about its display matrix is written once per export,
// however often the source is opened. What was noted of where streams without timestamps can be
// entered is forgotten with them (their files may have changed since).
void forget_warnings();

// One decoded picture and its source frame number. The frame is owned by the holder.
struct Picture {
  std::uint64_t number = 0;
  av::FramePtr frame;
};

// Where a stream without timestamps can be entered again, shared by every source of its file.
struct KeyNotes;

// Owned by one thread at a time; may be moved to another thread before use.
class FfmpegSource : public dwelmor_engine::media::MediaSource {
 public:
  // Opens `path` for a decoder that shares the file (and the CPUs) with `share` - 1 others:
  // 1 for a decode-ahead thread, 3 for a decode lane.
  // Errors: "open {}: {}", "{}: no video stream", "codec ctx: {}", "video decoder: {}", and
  // "{}: picture {}x{} is larger than 8192 a side".
  static common::Result<FfmpegSource> open_sharing(const std::string& path, std::uint64_t share);

  FfmpegSource(FfmpegSource&&) noexcept = default;
  FfmpegSource& operator=(FfmpegSource&&) noexcept = default;
  ~FfmpegSource() override = default;

  // The next picture numbered at least as high as the last seek target (or the one after the
  // previous picture). A picture is numbered by its presentation time against the stream's first
  // shown picture, at the stream's rate; a stream without any timestamps (a raw H.264 stream)
  // numbers its pictures by counting them. A number the file has no picture for (a broadcast
  // dropout) is answered with the picture before it, as a player holds it. With `hold`, a
  // request past the end of the file is answered with the last picture again, numbered as
  // asked. None when there is nothing more to deliver.
  std::optional<Picture> next_raw(bool hold);

  // Positions the source so that the next `next_raw` returns `frame` (or the nearest later one).
  // Decodes forward when that is cheaper than a seek. A still keeps its one picture: it is
  // decoded once, whatever is asked of it afterwards.
  void seek_to_frame(std::uint64_t frame) override;

  // Opens the file afresh and replaces the whole state; on failure logs and keeps the old state.
  void reopen();

  // The worker's frame number of a presentation timestamp of this stream.
  std::uint64_t frame_number_of(std::int64_t pts) const;

  std::optional<std::uint64_t> frame_count() const { return frame_count_; }
  // A source of one picture (a picture file, or a video of one frame): the one picture answers
  // every frame number. A file of many pictures is a video whatever its demuxer.
  bool is_still() const { return image_ || frame_count_ == std::uint64_t{1}; }
  double fps() const { return fps_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::string& path() const { return path_; }
  int stream_index() const { return stream_index_; }
  double time_base() const { return time_base_; }
  // The timestamp picture 0 is numbered from.
  std::int64_t start_pts() const { return start_pts_; }
  // The demuxer (for its keyframe index); owned by the source.
  AVFormatContext* input() const { return input_.get(); }

 private:
  FfmpegSource() = default;

  // How a stream's pictures are timed: by presentation timestamps (their packets carry them), by
  // decoding timestamps alone (AVI, raw MPEG-2: the decoder's best effort gives each picture a
  // time some frames after its own, by the decoder's delay), or not at all (raw H.264 and HEVC).
  enum class Timing { kPresentation, kDecoding, kNone };

  std::optional<std::uint64_t> forward_window_;
  std::optional<std::uint64_t> frame_count_;
  double fps_ = 30.0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::string path_;
  Timing timing_ = Timing::kPresentation;
  // Decoding times only: picture 0's time is the first decoded picture's, found at the open.
  bool origin_known_ = true;
  // The presentation times the stream's packets carry are not to be trusted (a raw MPEG-1/2
  // stream's): the decoder is given none.
  bool decoding_times_only_ = false;
  std::optional<Picture> last_picture_;
  // Whether the last picture was decoded since the last seek (then it stands in for numbers the
  // file has no picture for).
  bool last_in_run_ = false;
  // A decoded picture not delivered yet: the first one, decoded at the open, or the one after
  // numbers the file lacks, while the picture before stands in for them.
  std::optional<Picture> ahead_;
  // A still has delivered its picture since the last seek (without `hold` it then has no more).
  bool still_given_ = false;
  av::InputFormatPtr input_;
  av::CodecContextPtr decoder_;
  av::PacketPtr packet_;
  std::uint64_t share_ = 1;
  int stream_index_ = 0;
  double time_base_ = 0.0;
  std::int64_t start_pts_ = 0;
  std::uint64_t next_by_count_ = 0;
  std::uint64_t want_ = 0;
  std::uint64_t past_end_warnings_ = 0;
  bool positioned_ = true;
  bool flushed_ = false;
  // After a seek: the decode timestamp of the first packet read (the keyframe the demuxer landed
  // on) and how often the seek has been moved further back because it landed past the target.
  bool awaiting_landing_ = false;
  std::int64_t landed_ts_ = AV_NOPTS_VALUE;
  std::int64_t retried_from_ts_ = AV_NOPTS_VALUE;
  int landing_retries_ = 0;
  // A demuxer without an index (MPEG-TS) lands on any packet: until the first keyframe after a
  // landing, packets are dropped. The timestamp the landing aimed at, the decode timestamp of
  // the keyframe it found (and of the previous landing's), and how far back in time the next
  // attempt goes when keyframes alone give no earlier landing (0: one tick, to the keyframe
  // before in an indexed file).
  bool awaiting_key_ = false;
  std::int64_t landing_aim_ = AV_NOPTS_VALUE;
  std::int64_t landing_key_ts_ = AV_NOPTS_VALUE;
  std::int64_t previous_key_ts_ = AV_NOPTS_VALUE;
  std::int64_t landing_back_ = 0;

  // A stream without timestamps: its packets are stamped with their place in the stream, so that
  // a decoded picture tells which packet it came from. The keyframes read are noted with the
  // number of the picture they show, and a seek lands on the nearest noted one at or before its
  // target (by byte position); the pictures are counted from there. The notes are the file's, for
  // the export: every source of it (reopened, a warm decoder, a lane) lands on what any read.
  std::int64_t packet_seq_ = 0;
  bool anchored_ = true;
  std::int64_t landing_packet_ = AV_NOPTS_VALUE;
  std::uint64_t landing_number_ = 0;
  std::deque<std::pair<std::int64_t, std::int64_t>> keys_read_;  // (packet, byte position)
  std::shared_ptr<KeyNotes> notes_;

  // The source's display matrix (decided at open) when it is not the identity, and the sample
  // aspect ratio every picture is shown with when the source decides one (the container's, or
  // square for an image): stamped on every picture, so that each carries how it is shown
  // (display_of). Without a ratio here each picture keeps its own.
  std::optional<std::array<std::int32_t, 9>> display_matrix_;
  std::optional<AVRational> sample_aspect_;
  bool image_ = false;
  // Where neither container nor stream declares a turn, the picture's own (a JPEG's EXIF
  // orientation) is the source's, read from the first picture decoded.
  bool turn_from_picture_ = false;
  // The stream's packets up to its first keyframe, read at open for what it declares, until the
  // decoder takes them.
  std::deque<av::PacketPtr> opening_packets_;

  // Marks a decoded picture with how the stream is shown.
  void stamp_display(AVFrame& picture);

  // Seeks to the last keyframe at or before `ts` and resets the decoder; FFmpeg's error code
  // (and nothing changed) when the demuxer refuses.
  int seek_demuxer(std::int64_t ts);

  // The landing of the last seek shows nothing at or before the target: seeks again further
  // back. False (nothing changed) when there is no earlier landing to be had.
  bool land_earlier();

  // The next picture the decoder gives, numbered (a picture that cannot be numbered is passed
  // over), whatever the target; none once the decoder has drained.
  std::optional<Picture> decode_numbered();

  // The number of a picture of a stream without timestamps; none for a picture shown before the
  // keyframe a seek landed on.
  std::optional<std::uint64_t> counted_number(const AVFrame& picture);

  // seek_to_frame for a stream without timestamps.
  void seek_counted(std::uint64_t frame);

  // The keyframe a seek of a stream without timestamps landed on never showed its picture: its
  // note goes, and the stream is read from its start again.
  void land_from_start();

  // Forgets where decoding was: after any seek.
  void lose_position();
};

// The number of FFmpeg decoder threads for a decoder sharing the CPUs with `share` - 1 others.
int decoder_threads(unsigned cpus, std::uint64_t share);

// The textures converted pictures live in ("export-frame"), kept when the engine lets go of a
// frame and handed to the next picture of the same size, instead of a new texture (and a fill of
// its fresh memory) for every picture. Shared by the decode-convert threads of one GPU.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  // Idle textures kept per picture size; more are released.
  static constexpr std::size_t kIdlePerSize = 8;

  explicit FramePool(std::shared_ptr<platform::gpu::Device> device);

  // An idle texture of width x height, or a new one: Rgba8UnormSrgb for sampling, and either
  // `drawn` into by the YUV pass (viewable as Rgba8Unorm) or uploaded to. Errors: the GPU
  // layer's text.
  common::Result<std::shared_ptr<platform::gpu::Texture>> take(std::uint32_t width,
                                                               std::uint32_t height, bool drawn);
  // `texture` (from take) as a GPU frame numbered `number` (`opaque`: every texel's alpha is 1);
  // the texture comes back here when the last reference to the frame goes. A texture given back
  // is written again only by work submitted later, which the queue runs after the work that
  // read it.
  dwelmor_engine::media::DecodedFrame frame(std::shared_ptr<platform::gpu::Texture> texture,
                                            std::uint64_t number, bool opaque);
  std::size_t idle() const;

 private:
  void give_back(std::shared_ptr<platform::gpu::Texture> texture);

  std::shared_ptr<platform::gpu::Device> device_;
  mutable std::mutex mu_;
  std::map<std::tuple<std::uint32_t, std::uint32_t, bool>,
           std::vector<std::shared_ptr<platform::gpu::Texture>>>
      idle_;  // by (width, height, drawn)
};

// Shared handles to the job's GPU, given to the decode-convert threads so that converted frames
// end up as textures. Without a YUV converter every picture takes the CPU path; without a pool
// every picture gets a texture of its own. With `yuv_maths_here`, pictures of the GPU path are
// converted by the same integer maths on the converting thread and uploaded (for a CPU device).
struct Upload {
  std::shared_ptr<platform::gpu::Device> device;
  std::shared_ptr<platform::gpu::Queue> queue;
  std::shared_ptr<yuv::Converter> yuv;
  std::shared_ptr<FramePool> pool;
  bool yuv_maths_here = false;
};

// Conversion state of one decode-convert thread: the scaler of the CPU path and the plane
// textures of the GPU path. Not shared between threads.
class Converter {
 public:
  // Turns a decoded picture numbered `number` into an RGBA texture on the job's GPU: the
  // "yuv-to-rgba" pass for plain 4:2:0 pictures (yuv::takes_gpu_path), the scaler plus an upload
  // otherwise. Submits and returns without waiting for the GPU. The time goes to SCALE_NS.
  // Errors: those of scale_rgba, the 8192 limit, and the GPU layer's texts.
  common::Result<dwelmor_engine::media::DecodedFrame> convert(const AVFrame& picture,
                                                              std::uint64_t number,
                                                              const Upload& upload);

  // Converts a decoded picture to packed RGBA of the same size with swscale. The scaler is made
  // for the first picture and kept; a later picture of another format or size is refused.
  // Errors: "scaler: {}", "scale: {}", and "picture {}x{} is larger than 8192 a side".
  common::Result<av::FramePtr> scale_rgba(const AVFrame& picture);

 private:
  common::Result<dwelmor_engine::media::DecodedFrame> convert_on_gpu(const AVFrame& picture,
                                                                     std::uint64_t number,
                                                                     const Upload& upload);
  common::Result<dwelmor_engine::media::DecodedFrame> convert_on_cpu(const AVFrame& picture,
                                                                     std::uint64_t number,
                                                                     const Upload& upload);
  common::Result<dwelmor_engine::media::DecodedFrame> convert_maths_here(const AVFrame& picture,
                                                                         std::uint64_t number,
                                                                         const Upload& upload);

  av::SwsPtr sws_;
  std::optional<yuv::Planes> planes_;
  std::vector<std::uint8_t> rgba_;  // the picture converted here, before its upload
  int in_format_ = -1;
  int in_width_ = 0;
  int in_height_ = 0;
};

}  // namespace framekiln::media_ffmpeg
