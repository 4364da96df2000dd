// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Decoding a sound source whole, to interleaved float at the mix rate.
#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "framekiln/encode/encode.hpp"
#include "framekiln/encode/mixdown.hpp"
#include "framekiln/frames/av.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"

namespace framekiln::encode {
namespace {

// Room reserved up front for a source of announced length, so that the sample buffer is not
// copied while it grows; a longer source still grows it. Untouched room costs no memory, but a
// header's claim is not trusted beyond this (nor beyond what the caller needs).
constexpr double kMaxReservedSeconds = 2.0 * 3600.0;

// What a converter is built for: a frame of another shape needs a new one.
struct Shape {
  int format = AV_SAMPLE_FMT_NONE;
  int channels = 0;
  int rate = 0;
  std::uint64_t mask = 0;
  bool operator==(const Shape&) const = default;
};

std::string describe(const Shape& s) {
  const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(s.format));
  return fmt::format("Shape {{ format: {}, channels: {}, rate: {}, mask: {} }}",
                     name != nullptr ? name : "none", s.channels, s.rate, s.mask);
}

// The decoder side of one file: its best sound stream, opened.
struct Opened {
  av::InputFormatPtr input;
  av::CodecContextPtr decoder;
  int stream = -1;
  double seconds = 0.0;  // announced duration, 0 when unknown
  // How long after the file's first picture its first sound sample plays (before it when below
  // 0), as a player lines them up by their timestamps.
  double lead = 0.0;
  // The time of the file's first picture (of its sound's start where there is no picture) in
  // seconds of the sound stream's clock: a decoded frame plays its timestamp minus this into the
  // clip. None when the file does not say.
  std::optional<double> origin;
};

common::Result<std::optional<Opened>> open_sound(const std::string& path) {
  auto input = media_ffmpeg::open_local_input(path);
  if (!input) return common::fail(fmt::format("open {}: {}", path, input.error()));
  const int index = av_find_best_stream(input->get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return std::optional<Opened>{};
  const AVStream* stream = (*input)->streams[index];

  av::CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
  if (!ctx) return common::fail(fmt::format("audio ctx: {}", av::error_text(AVERROR(ENOMEM))));
  if (const int rc = avcodec_parameters_to_context(ctx.get(), stream->codecpar); rc < 0) {
    return common::fail(fmt::format("audio ctx: {}", av::error_text(rc)));
  }
  ctx->pkt_timebase = stream->time_base;
  const AVCodec* codec = ctx->codec != nullptr ? ctx->codec : avcodec_find_decoder(ctx->codec_id);
  if (codec == nullptr) {
    return common::fail(
        fmt::format("audio decoder: {}", av::error_text(AVERROR_DECODER_NOT_FOUND)));
  }
  if (const int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) {
    return common::fail(fmt::format("audio decoder: {}", av::error_text(rc)));
  }
  if (ctx->sample_rate <= 0 || ctx->ch_layout.nb_channels <= 0) {
    return common::fail(fmt::format("{}: audio stream reports {} Hz, {} channels", path,
                                    std::max(ctx->sample_rate, 0),
                                    std::max(ctx->ch_layout.nb_channels, 0)));
  }

  Opened o{.input = std::move(*input), .decoder = std::move(ctx), .stream = index};
  if (stream->start_time != AV_NOPTS_VALUE)
    o.origin = static_cast<double>(stream->start_time) * av_q2d(stream->time_base);
  // A clip's sound is heard from the time of its first picture (frame 0 is the video stream's
  // start): a file whose sound starts later or earlier (a recording cut from a broadcast) is
  // shifted by the difference. A cover picture has no time of its own.
  if (const int video = av_find_best_stream(o.input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
      video >= 0) {
    const AVStream* pictures = o.input->streams[video];
    if ((pictures->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 &&
        pictures->start_time != AV_NOPTS_VALUE && stream->start_time != AV_NOPTS_VALUE) {
      // Frame 0 is the first picture the decoder shows; in a file without an index cut
      // mid-group that comes after the stream's first packets, and the video source finds it.
      // An indexed file numbers from the stream's start: no picture needs opening for that.
      std::int64_t first_picture = pictures->start_time;
      if (const AVCodecID id = pictures->codecpar->codec_id;
          (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_MPEG2VIDEO ||
           id == AV_CODEC_ID_MPEG1VIDEO) &&
          media_ffmpeg::numbered_from_first_shown(*o.input, *pictures)) {
        if (auto video_source = media_ffmpeg::FfmpegSource::open_sharing(path, 1))
          first_picture = video_source->start_pts();
      }
      const double picture_at = static_cast<double>(first_picture) * av_q2d(pictures->time_base);
      const double lead =
          static_cast<double>(stream->start_time) * av_q2d(stream->time_base) - picture_at;
      if (std::isfinite(lead)) {
        o.lead = lead;
        o.origin = picture_at;
      }
    }
  }
  if (stream->duration > 0 && stream->time_base.num > 0 && stream->time_base.den > 0) {
    o.seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (o.input->duration > 0) {
    o.seconds = static_cast<double>(o.input->duration) / AV_TIME_BASE;
  }
  return std::optional<Opened>(std::move(o));
}

// How far a frame's timestamp may stray from where the sound decoded so far ends before the
// sound is moved to it (as FFmpeg's resampler does when it keeps sound to its timestamps): a
// lost stretch (a broadcast dropout) leaves a gap, filled with silence; a stretch sent twice
// overlaps, and is dropped. Less is the timestamps' own jitter, and left alone.
constexpr double kMinCorrection = 0.1;
// The farthest place (frames at the mix rate) a timestamp is taken to name.
constexpr std::int64_t kMaxPlace = std::int64_t{1} << 50;
// A jump ahead longer than a picture is held over is the timestamps starting over (a recording
// of two programmes), not sound that went missing: the sound goes on where it is.
constexpr double kMaxCorrection = media_ffmpeg::kMaxHeldSeconds;
// Silence filled into gaps beyond the sound decoded, at most, in seconds.
constexpr double kMaxUnbackedSilence = 60.0;
// A jump back by more packets than this is the timestamps starting over too (recordings joined
// end to end, a transport stream's discontinuity): the sound is kept in the order it was read.
constexpr double kMaxOverlapPackets = 2.0;

// Converts decoded frames of any shape to the output format, appending to `out` at their places.
class Conversion {
 public:
  // The first sample converted plays at `start` (frames at the mix rate from the clip's picture
  // 0), or at its frame's place where that lies far from it; samples before 0 are left out, and
  // silence comes before a start above 0.
  // Silence before the first sample is at most `max_silence` frames, whatever its time says.
  Conversion(const std::string& path, int out_channels, std::vector<float>& out,
             std::int64_t start, std::int64_t max_silence)
      : path_(path),
        out_channels_(out_channels),
        out_(out),
        start_(start),
        max_silence_(max_silence) {
    av_channel_layout_default(&out_layout_, out_channels);
  }
  ~Conversion() { av_channel_layout_uninit(&out_layout_); }
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // `place`: where the frame's first sample plays by its timestamp (frames at the mix rate from
  // the clip's picture 0), none when it has none: then it follows the frame before.
  common::Status add(const AVFrame& frame, std::optional<std::int64_t> place) {
    const Shape shape{
        .format = frame.format,
        .channels = frame.ch_layout.nb_channels,
        .rate = frame.sample_rate,
        .mask = frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame.ch_layout.u.mask : 0};
    int skip = 0;  // of the frame's samples, those that play where sound was already placed
    if (!started_) {
      // The sound starts at the stream's start time, as players line up the first samples:
      // the timestamps of the first frames are often a frame off (a stream cut mid-packet,
      // a decoder's delay). A first frame timed far from it (a start time the frames belie)
      // plays at its own time.
      started_ = true;
      std::int64_t at = start_;
      if (place && std::abs(static_cast<double>(*place - start_)) > kMinCorrection * kMixRate)
        at = *place;
      at = std::clamp(at, -max_silence_, max_silence_);
      position_ = std::min<std::int64_t>(at, 0);
      silence(at);
    } else if (place) {
      // Where this frame's first sample comes out now: after the sound placed and what the
      // converter still holds.
      const std::int64_t here =
          position_ + (swr_ ? std::max<std::int64_t>(swr_get_delay(swr_.get(), kMixRate), 0) : 0);
      const std::int64_t off = *place - here;
      const double seconds = static_cast<double>(off) / kMixRate;
      // An overlap is sound sent twice only up to a packet or two (give or take half of one for
      // the timestamps' own rounding); less than half a packet is that rounding, and left alone.
      longest_ = std::max(longest_, static_cast<double>(frame.nb_samples) * kMixRate /
                                        std::max(shape.rate, 1));
      const double packet = longest_;
      const auto overlap = static_cast<double>(-off);
      if (seconds > kMaxCorrection || overlap > (kMaxOverlapPackets + 0.5) * packet) {
        // Timestamps that start over: later frames are placed as if this one came on time.
        shift_ = std::clamp<std::int64_t>(shift_ - off, -kMaxPlace, kMaxPlace);
      } else if (seconds > kMinCorrection) {
        PLOVIK_RETURN_IF_ERROR(flush());
        // SECURITY: the timestamps are the file's word: gaps are never filled with more silence
        // than the sound decoded (and a minute), so a file of tiny packets far apart cannot make
        // hours of it.
        const std::int64_t gap = *place - position_;
        if (filled_ + gap <=
            converted_ + static_cast<std::int64_t>(kMaxUnbackedSilence * kMixRate)) {
          filled_ += gap;
          silence(gap);
        }
      } else if (overlap > 0.5 * packet || (dropping_ && off < 0)) {
        // Dropped to the sample: frames wholly played already go, and of the one the overlap
        // ends in, its start.
        const double in_frames = static_cast<double>(-off) * shape.rate / kMixRate;
        dropping_ = in_frames >= frame.nb_samples;
        if (dropping_) return {};
        skip = static_cast<int>(std::lround(in_frames));
      } else {
        dropping_ = false;
      }
    }
    if (!swr_ || shape != shape_) {
      PLOVIK_RETURN_IF_ERROR(flush());
      PLOVIK_RETURN_IF_ERROR(build(frame, shape));
    }
    const int frames = frame.nb_samples - skip;
    const auto room =
        static_cast<int>(std::ceil(static_cast<double>(frames) * kMixRate / shape.rate)) + 256;
    std::array<const std::uint8_t*, AV_NUM_DATA_POINTERS> from{};
    const auto* data = const_cast<const std::uint8_t**>(frame.extended_data);
    const int planes = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format))
                           ? std::min(shape.channels, AV_NUM_DATA_POINTERS)
                           : 1;
    const int step = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame.format)) *
                     (planes == 1 ? shape.channels : 1);
    std::vector<const std::uint8_t*> many;
    const std::uint8_t** in = from.data();
    if (shape.channels > AV_NUM_DATA_POINTERS && planes > 1) {
      many.resize(static_cast<std::size_t>(shape.channels));
      in = many.data();
    }
    const int count = planes > 1 ? shape.channels : 1;
    for (int p = 0; p < count; ++p) in[p] = data[p] + static_cast<std::ptrdiff_t>(skip) * step;
    const int got = convert(in, frames, room);
    if (got < 0) {
      const double seconds = static_cast<double>(out_.size()) / out_channels_ / kMixRate;
      return common::fail(fmt::format("{}: audio could not be converted at {:.2f} s ({}): {}",
                                      path_, seconds, describe(shape), av::error_text(got)));
    }
    return {};
  }

  // Where a frame with timestamp `ts` (seconds) plays, from `origin` (seconds) on the same clock.
  std::int64_t place_of(double ts, double origin) const {
    // SECURITY: the timestamps are the file's word: held far inside the i64 range, so that the
    // sums below cannot overflow.
    const auto limit = static_cast<double>(kMaxPlace);
    const double place =
        std::clamp((ts - origin) * kMixRate + static_cast<double>(shift_), -limit, limit);
    return static_cast<std::int64_t>(std::llround(place));
  }

  // Takes what the converter still holds (the resampler's delay).
  common::Status flush() {
    if (!swr_) return {};
    const int room = std::max(swr_get_out_samples(swr_.get(), 0), 0) + 256;
    const int got = convert(nullptr, 0, room);
    if (got < 0) return common::fail(fmt::format("audio converter flush: {}", av::error_text(got)));
    swr_.reset();
    return {};
  }

 private:
  common::Status build(const AVFrame& frame, const Shape& shape) {
    SwrContext* raw = nullptr;
    // FFmpeg 5.1 takes the layouts as mutable pointers but only reads them.
    int rc = swr_alloc_set_opts2(&raw, &out_layout_, AV_SAMPLE_FMT_FLT, kMixRate,
                                 const_cast<AVChannelLayout*>(&frame.ch_layout),
                                 static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                 nullptr);
    av::SwrPtr swr(raw);
    if (rc >= 0) rc = swr_init(swr.get());
    if (rc < 0) {
      return common::fail(fmt::format("{}: audio converter for {}: {}", path_, describe(shape),
                                      av::error_text(rc)));
    }
    swr_ = std::move(swr);
    shape_ = shape;
    return {};
  }

  // `frames` frames of silence at the end (those before picture 0 left out).
  void silence(std::int64_t frames) {
    if (frames <= 0) return;
    const std::int64_t before = std::min(std::max<std::int64_t>(-position_, 0), frames);
    const std::int64_t kept = frames - before;
    out_.resize(out_.size() + static_cast<std::size_t>(kept) * out_channels_, 0.0f);
    position_ += frames;
  }

  // Converts into the end of `out_` directly; the number of frames written, or an error code.
  int convert(const std::uint8_t** in, int in_frames, int room) {
    const std::size_t held = out_.size();
    out_.resize(held + static_cast<std::size_t>(room) * out_channels_);
    auto* dst = reinterpret_cast<std::uint8_t*>(out_.data() + held);
    const int got = swr_convert(swr_.get(), &dst, room, in, in_frames);
    out_.resize(held + static_cast<std::size_t>(std::max(got, 0)) * out_channels_);
    if (got > 0 && position_ < 0) {
      // Sound from before picture 0: only ever the first frames decoded, so what is moved is
      // short.
      const std::int64_t before = std::min<std::int64_t>(-position_, got);
      out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(held),
                 out_.begin() + static_cast<std::ptrdiff_t>(held + before * out_channels_));
    }
    position_ += std::max(got, 0);
    converted_ += std::max(got, 0);
    return got;
  }

  const std::string& path_;
  int out_channels_;
  std::vector<float>& out_;
  AVChannelLayout out_layout_{};
  av::SwrPtr swr_;
  Shape shape_;
  std::int64_t start_ = 0;
  std::int64_t max_silence_ = 0;
  // An overlap is being dropped, frame after frame.
  bool dropping_ = false;
  // The longest frame decoded, in frames at the mix rate.
  double longest_ = 0.0;
  // Frames of sound converted, and of silence filled into gaps.
  std::int64_t converted_ = 0;
  std::int64_t filled_ = 0;
  bool started_ = false;
  // The place of the next sample converted (frames at the mix rate from picture 0).
  std::int64_t position_ = 0;
  // Added to every place after the timestamps started over.
  std::int64_t shift_ = 0;
};

// Hundreds of megabytes are written once, page by page: with huge pages that is 512 times fewer
// page faults, which on some machines cost more than the decoding itself.
void advise_huge_pages([[maybe_unused]] std::vector<float>& v) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
  const auto end = begin + v.capacity() * sizeof(float);
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  if (end > from + kHuge) {
    ::madvise(reinterpret_cast<void*>(from), (end - from) & ~(kHuge - 1), MADV_HUGEPAGE);
  }
#endif
}

}  // namespace

common::Result<std::optional<DecodedSound>> decode_audio(const std::string& path) {
  const std::atomic<bool> never{false};
  return decode_audio(path, never);
}

common::Result<std::optional<DecodedSound>> decode_audio(const std::string& path,
                                                         const std::atomic<bool>& stop) {
  return decode_audio(path, stop, std::nullopt);
}

common::Result<std::optional<DecodedSound>> decode_audio(const std::string& path,
                                                         const std::atomic<bool>& stop,
                                                         std::optional<std::uint64_t> max_frames) {
  PLOVIK_ASSIGN_OR_RETURN(auto opened, open_sound(path));
  if (!opened) return std::optional<DecodedSound>{};
  AVCodecContext* ctx = opened->decoder.get();

  // A mono source stays mono (the mixer hears it on both sides); more channels than two are
  // folded into stereo so that centre and surround channels are heard too.
  DecodedSound sound{
      .rate = kMixRate,
      .channels = static_cast<std::uint16_t>(ctx->ch_layout.nb_channels == 1 ? 1 : 2)};
  if (opened->seconds > 0.0) {
    double frames = (std::min(opened->seconds, kMaxReservedSeconds) + 1.0) * kMixRate;
    if (max_frames) frames = std::min(frames, static_cast<double>(*max_frames) + kMixRate);
    sound.samples.reserve(static_cast<std::size_t>(frames) * sound.channels);
    advise_huge_pages(sound.samples);
  }
  const auto enough = [&] {
    return max_frames && sound.samples.size() / sound.channels >= *max_frames;
  };
  // Sound that starts after the first picture begins with silence; sound from before it is left
  // out. Silence counts toward `max_frames` like sound.
  double max_silence = kMaxReservedSeconds * kMixRate;
  if (max_frames) max_silence = std::min(max_silence, static_cast<double>(*max_frames));
  const double lead_frames = std::round(opened->lead * kMixRate);
  Conversion conversion(
      path, sound.channels, sound.samples,
      static_cast<std::int64_t>(std::clamp(lead_frames, -max_silence, max_silence)),
      static_cast<std::int64_t>(max_silence));
  // Each frame plays at its timestamp (its best-effort time, FFmpeg's pick of the decoder's and
  // the demuxer's), measured from the first picture.
  const double time_base = av_q2d(opened->input->streams[opened->stream]->time_base);
  std::optional<double> origin = opened->origin;

  av::PacketPtr packet(av_packet_alloc());
  av::FramePtr frame(av_frame_alloc());
  if (!packet || !frame) throw common::Panic("out of memory for audio decoding");
  const int decoder_channels = ctx->ch_layout.nb_channels;

  auto drain = [&]() -> common::Status {
    while (avcodec_receive_frame(ctx, frame.get()) >= 0) {
      if (frame->ch_layout.order != AV_CHANNEL_ORDER_NATIVE || frame->ch_layout.nb_channels <= 0) {
        const int n =
            frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : decoder_channels;
        av_channel_layout_uninit(&frame->ch_layout);
        av_channel_layout_default(&frame->ch_layout, n);
      }
      if (frame->sample_rate <= 0) frame->sample_rate = ctx->sample_rate;
      std::optional<std::int64_t> place;
      if (const std::int64_t ts = frame->best_effort_timestamp; ts != AV_NOPTS_VALUE) {
        const double seconds = static_cast<double>(ts) * time_base;
        if (!origin) origin = seconds;
        if (std::isfinite(seconds)) place = conversion.place_of(seconds, *origin);
      }
      auto added = conversion.add(*frame, place);
      av_frame_unref(frame.get());
      PLOVIK_RETURN_IF_ERROR(added);
    }
    return {};
  };

  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return common::fail(std::string(kCanceledByUser));
    // End of file, or a read error taken as one: what was decoded so far is the sound.
    if (av_read_frame(opened->input.get(), packet.get()) < 0) break;
    const bool ours = packet->stream_index == opened->stream;
    const bool accepted = ours && avcodec_send_packet(ctx, packet.get()) >= 0;
    av_packet_unref(packet.get());
    if (accepted) PLOVIK_RETURN_IF_ERROR(drain());
    if (enough()) break;
  }
  if (!enough()) {
    avcodec_send_packet(ctx, nullptr);
    PLOVIK_RETURN_IF_ERROR(drain());
    PLOVIK_RETURN_IF_ERROR(conversion.flush());
  }
  if (max_frames && sound.samples.size() / sound.channels > *max_frames)
    sound.samples.resize(static_cast<std::size_t>(*max_frames) * sound.channels);
  return std::optional<DecodedSound>(std::move(sound));
}

}  // namespace framekiln::encode
