// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Owning pointers for FFmpeg objects, and FFmpeg error codes as text.
//
// Every FFmpeg object the worker holds sits in one of these types, so no path (error, early
// return, exception) can leak or double-free it. Input and output format contexts are distinct
// types because they are closed differently.
//
//   framekiln::av::FramePtr frame(av_frame_alloc());
//   PLOVIK_ASSIGN_OR_RETURN(auto input, framekiln::av::open_input(path, opts));
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace framekiln::av {

struct CodecContextDeleter {
  void operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct DictionaryDeleter {
  void operator()(AVDictionary* p) const noexcept { av_dict_free(&p); }
};
// A context opened with avformat_open_input.
struct InputFormatDeleter {
  void operator()(AVFormatContext* p) const noexcept { avformat_close_input(&p); }
};
// A context made for writing: its I/O is closed first, then the context is freed.
struct OutputFormatDeleter {
  void operator()(AVFormatContext* p) const noexcept {
    if (p == nullptr) return;
    if (p->pb != nullptr && (p->oformat == nullptr || !(p->oformat->flags & AVFMT_NOFILE))) {
      avio_closep(&p->pb);
    }
    avformat_free_context(p);
  }
};
struct SwsDeleter {
  void operator()(SwsContext* p) const noexcept { sws_freeContext(p); }
};

struct SwrDeleter {
  void operator()(SwrContext* p) const noexcept { swr_free(&p); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryDeleter>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

// FFmpeg's own text for an AVERROR code.
inline std::string error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace framekiln::av
