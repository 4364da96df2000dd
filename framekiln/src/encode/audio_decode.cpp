// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Decoding a sound source whole, to interleaved float at the mix rate.
#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>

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
      const double lead = static_cast<double>(stream->start_time) * av_q2d(stream->time_base) -
                          static_cast<double>(first_picture) * av_q2d(pictures->time_base);
      if (std::isfinite(lead)) o.lead = lead;
    }
  }
  if (stream->duration > 0 && stream->time_base.num > 0 && stream->time_base.den > 0) {
    o.seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (o.input->duration > 0) {
    o.seconds = static_cast<double>(o.input->duration) / AV_TIME_BASE;
  }
  return std::optional<Opened>(std::move(o));
}

// Converts decoded frames of any shape to the output format, appending to `out`.
class Conversion {
 public:
  // The first `skip` frames converted are left out.
  Conversion(const std::string& path, int out_channels, std::vector<float>& out, std::uint64_t skip)
      : path_(path), out_channels_(out_channels), out_(out), skip_(skip) {
    av_channel_layout_default(&out_layout_, out_channels);
  }
  ~Conversion() { av_channel_layout_uninit(&out_layout_); }
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  common::Status add(const AVFrame& frame) {
    const Shape shape{
        .format = frame.format,
        .channels = frame.ch_layout.nb_channels,
        .rate = frame.sample_rate,
        .mask = frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame.ch_layout.u.mask : 0};
    if (!swr_ || shape != shape_) {
      PLOVIK_RETURN_IF_ERROR(flush());
      PLOVIK_RETURN_IF_ERROR(build(frame, shape));
    }
    const auto room =
        static_cast<int>(std::ceil(static_cast<double>(frame.nb_samples) * kMixRate / shape.rate)) +
        256;
    const int got =
        convert(const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples, room);
    if (got < 0) {
      const double seconds = static_cast<double>(out_.size()) / out_channels_ / kMixRate;
      return common::fail(fmt::format("{}: audio could not be converted at {:.2f} s ({}): {}",
                                      path_, seconds, describe(shape), av::error_text(got)));
    }
    return {};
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

  // Converts into the end of `out_` directly; the number of frames written, or an error code.
  int convert(const std::uint8_t** in, int in_frames, int room) {
    const std::size_t held = out_.size();
    out_.resize(held + static_cast<std::size_t>(room) * out_channels_);
    auto* dst = reinterpret_cast<std::uint8_t*>(out_.data() + held);
    const int got = swr_convert(swr_.get(), &dst, room, in, in_frames);
    out_.resize(held + static_cast<std::size_t>(std::max(got, 0)) * out_channels_);
    if (skip_ > 0 && got > 0) {
      // Only ever the first frames decoded: what is moved is short.
      const std::uint64_t frames = std::min<std::uint64_t>(skip_, out_.size() / out_channels_);
      out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(frames * out_channels_));
      skip_ -= frames;
    }
    return got;
  }

  const std::string& path_;
  int out_channels_;
  std::vector<float>& out_;
  AVChannelLayout out_layout_{};
  av::SwrPtr swr_;
  Shape shape_;
  std::uint64_t skip_ = 0;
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
  const double lead_frames = std::round(opened->lead * kMixRate);
  if (lead_frames > 0) {
    double silence = std::min(lead_frames, kMaxReservedSeconds * kMixRate);
    if (max_frames) silence = std::min(silence, static_cast<double>(*max_frames));
    sound.samples.assign(static_cast<std::size_t>(silence) * sound.channels, 0.0f);
  }
  Conversion conversion(path, sound.channels, sound.samples,
                        lead_frames < 0 ? static_cast<std::uint64_t>(std::min(
                                              -lead_frames, kMaxReservedSeconds * kMixRate))
                                        : 0);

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
      auto added = conversion.add(*frame);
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
