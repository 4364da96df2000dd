// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/media_ffmpeg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "common/log.hpp"
#include "common/thread.hpp"
#include "framekiln/frames/nal.hpp"
#include "framekiln/frames/timing.hpp"
#include "platform/gpu/gpu.hpp"

namespace framekiln::media_ffmpeg {
namespace {

const auto& logger() {
  static const auto log = common::log::get("framekiln::media_ffmpeg");
  return log;
}

// Every container and raw stream that holds its media itself, sound files included. Left out on
// purpose: playlists and manifests (hls, dash, imf), concat scripts, subtitle indexes and
// recordings split over numbered files (vobsub, mlv), session descriptions and network
// streams (sdp, rtp, rtsp, sap), filter graphs (lavfi) and capture devices, which would make
// the demuxer open other files, URLs or hardware. Image sequences are held to one file by
// "pattern_type" below.
constexpr const char* kDemuxerWhitelist =
    "3dostr,3g2,3gp,4xm,aa,aac,aax,ac3,ace,acm,act,adf,adp,ads,adx,aea,afc,aiff,aix,alaw,"
    "alias_pix,alp,amr,amrnb,amrwb,anm,apc,ape,apm,apng,aptx,aptx_hd,aqtitle,argo_asf,"
    "argo_brp,argo_cvg,asf,asf_o,ass,ast,au,av1,avi,avr,avs,avs2,avs3,bethsoftvid,bfi,bfstm,"
    "bin,bink,binka,bit,bitpacked,bmp_pipe,bmv,boa,brender_pix,brstm,c93,caf,cavsvideo,cdg,"
    "cdxl,cine,codec2,codec2raw,cri_pipe,data,daud,dcstr,dds_pipe,derf,dfa,dfpwm,dhav,dirac,"
    "dnxhd,dpx_pipe,dsf,dsicin,dss,dts,dtshd,dv,dvbsub,dvbtxt,dxa,ea,ea_cdata,eac3,epaf,"
    "exr_pipe,f32be,f32le,f64be,f64le,ffmetadata,film_cpk,filmstrip,fits,flac,flic,flv,frm,"
    "fsb,fwse,g722,g723_1,g726,g726le,g729,gdv,gem_pipe,genh,gif,gif_pipe,gsm,gxf,h261,h263,"
    "h264,hca,hcom,hevc,hnm,ico,idcin,idf,iff,ifv,ilbc,image2,image2pipe,ingenient,ipmovie,"
    "ipu,ircam,iss,iv8,ivf,ivr,j2k_pipe,jacosub,jpeg_pipe,jpegls_pipe,jpegxl_pipe,jv,kux,"
    "kvag,libgme,libopenmpt,live_flv,lmlm4,loas,lrc,luodat,lvf,lxf,m4a,m4v,matroska,mca,mcc,"
    "mgsts,microdvd,mj2,mjpeg,mjpeg_2000,mlp,mm,mmf,mods,moflex,mov,mp3,mp4,mpc,mpc8,mpeg,"
    "mpegts,mpegtsraw,mpegvideo,mpjpeg,mpl2,mpsub,msf,msnwctcp,msp,mtaf,mtv,mulaw,musx,mv,"
    "mvi,mxf,mxg,nc,nistsphere,nsp,nsv,nut,nuv,obu,ogg,oma,paf,pam_pipe,pbm_pipe,pcx_pipe,"
    "pfm_pipe,pgm_pipe,pgmyuv_pipe,pgx_pipe,phm_pipe,photocd_pipe,pictor_pipe,pjs,pmp,"
    "png_pipe,pp_bnk,ppm_pipe,psd_pipe,psxstr,pva,pvf,qcp,qdraw_pipe,qoi_pipe,r3d,rawvideo,"
    "realtext,redspark,rl2,rm,roq,rpl,rsd,rso,s16be,s16le,s24be,s24le,s32be,s32le,s337m,s8,"
    "sami,sbc,sbg,scc,scd,sdr2,sds,sdx,ser,sga,sgi_pipe,shn,siff,simbiosis_imx,sln,smjpeg,"
    "smk,smush,sol,sox,spdif,srt,stl,subviewer,subviewer1,sunrast_pipe,sup,svag,svg_pipe,svs,"
    "swf,tak,tedcaptions,thp,tiertexseq,tiff_pipe,tmv,truehd,tta,tty,txd,ty,u16be,u16le,"
    "u24be,u24le,u32be,u32le,u8,v210,v210x,vag,vbn_pipe,vc1,vc1test,vidc,vividas,vivo,vmd,"
    "voc,vpk,vplayer,vqf,w64,wav,wc3movie,webm,webm_dash_manifest,webp_pipe,webvtt,wsaud,wsd,"
    "wsvqa,wtv,wv,wve,xa,xbin,xbm_pipe,xmv,xpm_pipe,xvag,xwd_pipe,xwma,yop,yuv4mpegpipe";

// Set on a thread while what FFmpeg's parsers and decoders say there concerns no picture
// shown: while it opens a source, and while it reads past the packets before the keyframe a seek
// waits for. The probe and the open's scan read (and the probe decodes) the file's first
// packets; in a file joined mid-group those are pictures nothing can show, and FFmpeg complains
// about each at every open and at every seek that lands there (a reversed clip seeks before
// every frame). The decoder that shows the pictures is given none of them, and still says what
// is wrong with any picture it is given.
thread_local int quiet_depth = 0;

class QuietCodecLog {
 public:
  QuietCodecLog() { ++quiet_depth; }
  ~QuietCodecLog() { --quiet_depth; }
  QuietCodecLog(const QuietCodecLog&) = delete;
  QuietCodecLog& operator=(const QuietCodecLog&) = delete;
};

// The class name of the context FFmpeg's message comes from ("" for none).
std::string_view class_of(void* context) {
  if (context == nullptr) return {};
  const AVClass* cls = *static_cast<const AVClass* const*>(context);
  return cls != nullptr && cls->class_name != nullptr ? cls->class_name : std::string_view();
}

// Whether FFmpeg's message comes from a codec's context (a decoder, or a demuxer's parser).
bool from_codec(void* context) { return class_of(context) == "AVCodecContext"; }

// Whether it comes from a demuxer's context.
bool from_format(void* context) { return class_of(context) == "AVFormatContext"; }

// What a source's decoder and demuxer said in this export, by the source's path. A reversed clip
// seeks before every frame and reads and decodes the same broken stretch again, from a new
// decoder after a reopen: each complaint is written once. The paths are kept for the process: a
// decoder's or a demuxer's opaque points at its source's.
std::mutex said_mu;
std::set<std::string> source_paths;
std::map<const std::string*, std::set<std::string>> said;

const std::string* source_key(const std::string& path) {
  std::lock_guard lock(said_mu);
  return &*source_paths.insert(path).first;
}

// Whether `source`'s line is still to be written in this export (and now counts as written).
// A demuxer's lines name where in the file it is (a timestamp, a byte position), which differs
// from read to read of the same stretch: its lines are told apart with the numbers left out.
bool first_saying(const std::string* source, std::string line, bool demuxer) {
  if (demuxer) {
    std::string masked;
    masked.reserve(line.size());
    for (const char c : line) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit) {
        masked.push_back(c);
      } else if (masked.empty() || masked.back() != '#') {
        masked.push_back('#');
      }
    }
    line = std::move(masked);
  }
  std::lock_guard lock(said_mu);
  return said[source].insert(std::move(line)).second;
}

void write_line(void* context, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  av_log_default_callback(context, level, format, args);
  va_end(args);
}

// A line FFmpeg writes in pieces (a demuxer's "Packet corrupt (...)" and then ".\n"), gathered on
// the thread that writes it until it is whole, so that the once-rule sees whole lines. The
// context's prefix is taken with the first piece: the context may be gone by the last.
struct PendingLine {
  const void* context = nullptr;  // only told apart from others, never read
  int level = 0;
  const std::string* source = nullptr;
  bool demuxer = false;
  std::string prefix;
  std::string text;
};
thread_local PendingLine pending_line;

void finish_line() {
  PendingLine& line = pending_line;
  if (line.text.empty()) return;
  if (first_saying(line.source, line.text, line.demuxer))
    write_line(nullptr, line.level, "%s%s", line.prefix.c_str(), line.text.c_str());
  line.text.clear();
}

void route_ffmpeg_log_line(void* context, int level, const char* format, va_list args) {
  const bool codec = level > AV_LOG_FATAL && from_codec(context);
  const bool demuxer = level > AV_LOG_FATAL && from_format(context);
  if (codec && quiet_depth > 0) return;
  const void* source = nullptr;
  if (codec) source = static_cast<const AVCodecContext*>(context)->opaque;
  if (demuxer) source = static_cast<const AVFormatContext*>(context)->opaque;
  if (source == nullptr) {
    av_log_default_callback(context, level, format, args);
    return;
  }
  char text[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  if (n <= 0) return;
  PendingLine& line = pending_line;
  // Another context's line begun on this thread is written as far as it got.
  if (line.context != context) finish_line();
  if (line.text.empty()) {
    line.context = context;
    line.level = level;
    line.source = static_cast<const std::string*>(source);
    line.demuxer = demuxer;
    char prefix[256] = "";
    int print_prefix = 1;
    va_copy(copy, args);
    av_log_format_line2(context, level, "", copy, prefix, sizeof prefix, &print_prefix);
    va_end(copy);
    line.prefix = prefix;
  }
  line.text.append(text, std::min(static_cast<std::size_t>(n), sizeof text - 1));
  if (line.text.back() == '\n' || line.text.size() >= 4096) finish_line();
}

}  // namespace

void route_ffmpeg_log() {
  static std::once_flag routed;
  std::call_once(routed, [] { av_log_set_callback(route_ffmpeg_log_line); });
}

bool numbered_from_first_shown(const AVFormatContext& input, const AVStream& stream) {
  if (avformat_index_get_entries_count(&stream) == 0) return true;
  // The generic index is made of the packets read so far. The MPEG system stream demuxers hold
  // no index either: the program stream one notes every timestamp it finds while the open
  // estimates the duration or a seek searches the file.
  const AVInputFormat* format = input.iformat;
  if (format == nullptr) return false;
  if ((format->flags & AVFMT_GENERIC_INDEX) != 0) return true;
  const std::string_view name = format->name != nullptr ? format->name : "";
  return name == "mpeg" || name == "mpegts" || name == "mpegtsraw";
}

namespace {

// How much of a stream's start the open reads, at most, looking for the first picture the
// decoder can show (the packets read are held for the decoder).
constexpr std::size_t kMaxOpeningBytes = std::size_t{64} << 20;
constexpr double kMaxOpeningSeconds = 60.0;

// How many packets after a keyframe its picture is given out at most (the decoder's delay):
// a landing on a keyframe of a stream without timestamps whose picture has not come out by then
// has failed.
constexpr std::int64_t kMaxLeadingPackets = 64;

// How often one seek may be moved further back because it landed past its target. Going back in
// time doubles the step each time: this reaches back hours.
constexpr int kMaxLandingRetries = 16;

bool too_large(int width, int height) {
  return width > kMaxPictureSide || height > kMaxPictureSide;
}

common::Status picture_fits(const AVFrame& picture) {
  if (too_large(picture.width, picture.height)) {
    return common::fail(fmt::format("picture {}x{} is larger than {} a side", picture.width,
                                    picture.height, kMaxPictureSide));
  }
  return {};
}

// a + b, held at the ends of the i64 range instead of wrapping (timestamps come from the file).
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// A double rounded half away from zero and saturated into i64 (NaN gives 0).
std::int64_t round_to_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775807.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

using dwelmor_engine::media::Display;

// A display matrix entry of 16.16 fixed point close to -1, 0 or 1 (the file's own rounding of a
// turn is far smaller than this).
bool near(std::int32_t entry, int value) {
  return std::abs(static_cast<double>(entry) / 65536.0 - value) < 1e-3;
}

bool square(AVRational sar) { return sar.num <= 0 || sar.den <= 0 || sar.num == sar.den; }

bool given(AVRational sar) { return sar.num > 0 && sar.den > 0; }

// Image demuxers (one picture per file): the pattern reader and the "<codec>_pipe" family.
bool image_demuxer(const AVInputFormat* format) {
  if (format == nullptr || format->name == nullptr) return false;
  const std::string_view name = format->name;
  return name == "image2" || name.ends_with("_pipe");
}

}  // namespace

// A keyframe's packet of a stream without timestamps, by its byte position and its place among
// the stream's packets, by the number of the picture it shows.
struct KeyNote {
  std::int64_t pos = 0;
  std::int64_t packet = 0;
};

struct KeyNotes {
  std::mutex mu;
  std::map<std::uint64_t, KeyNote> by_number;
};

namespace {

// The notes of this export's files without timestamps, by path.
std::mutex notes_mu;
std::map<std::string, std::shared_ptr<KeyNotes>> notes_by_path;

std::shared_ptr<KeyNotes> notes_of(const std::string& path) {
  std::lock_guard lock(notes_mu);
  auto& notes = notes_by_path[path];
  if (!notes) notes = std::make_shared<KeyNotes>();
  return notes;
}

// Warnings already written in this export, by kind and file.
std::mutex warned_mu;
std::set<std::pair<std::string, std::string>> warned;

// Whether `path`'s warning of kind `what` is still to be written in this export (and now counts
// as written): one source may be opened and sought many times.
bool first_warning(std::string what, const std::string& path) {
  std::lock_guard lock(warned_mu);
  return warned.emplace(std::move(what), path).second;
}

// What an access unit's NAL units say: whether the decoder can show its picture with none
// before it (an IDR or IRAP picture, or a recovery point), and the display orientation its SEI
// declares (see nal::orientation_sei).
struct Opening {
  bool shown_first = false;
  std::optional<std::array<std::int32_t, 9>> declared;
};

Opening opening_of(bool hevc, nal::ByteSpan packet, unsigned length_size) {
  Opening opening;
  for (const nal::ByteSpan unit : nal::packet_units(packet, length_size)) {
    if (unit.empty()) continue;
    const unsigned type = nal::unit_type(hevc, unit);
    const bool vcl = hevc ? type < 32 : type >= 1 && type <= 5;
    // Every unit is looked at: some writers put the SEI after the picture's slices.
    if (vcl) {
      opening.shown_first = opening.shown_first || (hevc ? type >= 16 && type <= 23 : type == 5);
      continue;
    }
    if (!opening.declared) opening.declared = nal::orientation_sei(hevc, unit);
    opening.shown_first = opening.shown_first || nal::recovery_point_sei(hevc, unit);
  }
  return opening;
}

// The headers in front of an MPEG-1/2 video packet's picture: whether a sequence header is
// among them, the closed flag of a group header, and the picture's coding type (1 I, 2 P, 3 B;
// 0 when the packet holds no picture).
struct MpegHeaders {
  bool sequence = false;
  std::optional<bool> closed;
  unsigned type = 0;
};

MpegHeaders mpeg_headers_of(nal::ByteSpan packet) {
  MpegHeaders headers;
  for (std::size_t i = 0; i + 4 <= packet.size(); ++i) {
    if (packet[i] != 0 || packet[i + 1] != 0 || packet[i + 2] != 1) continue;
    const std::uint8_t code = packet[i + 3];
    const nal::ByteSpan rest = packet.subspan(i + 4);
    if (code >= 0x01 && code <= 0xAF) break;  // the slices: no header comes after them
    if (code == 0xB3) {
      headers.sequence = true;
    } else if (code == 0xB8 && rest.size() >= 4) {
      // 25 bits of time code, then closed_gop.
      headers.closed = ((rest[3] >> 6) & 1) != 0;
    } else if (code == 0x00 && rest.size() >= 2 && headers.type == 0) {
      // 10 bits of temporal reference, then picture_coding_type.
      headers.type = (rest[1] >> 3) & 7;
    }
    i += 3;
  }
  return headers;
}

// The presentation time of the first picture the MPEG-1/2 decoder shows from the start of
// `input`: the first I-picture after a sequence header, or the earliest of the B-pictures that
// follow it when its group is closed (in an open group they need the group before, which the
// decoder never had, and it drops them). The packets read are appended to `held`; `unshown`
// counts those before that I-picture when it carries its own sequence header (the decoder needs
// none of them). None when the stream's start (bounded as above) holds no such picture.
std::optional<std::int64_t> first_mpeg_shown(AVFormatContext& input, const AVStream& stream,
                                             int index, std::deque<av::PacketPtr>& held,
                                             std::size_t& unshown) {
  const double time_base = av_q2d(stream.time_base);
  std::size_t bytes = 0;
  std::int64_t first_ts = AV_NOPTS_VALUE;
  // A sequence header in the stream's extra data stands for the whole stream.
  const AVCodecParameters& par = *stream.codecpar;
  bool sequence = par.extradata != nullptr && par.extradata_size > 0 &&
                  mpeg_headers_of(nal::ByteSpan(par.extradata,
                                                static_cast<std::size_t>(par.extradata_size)))
                      .sequence;
  bool closed = false;
  std::optional<std::int64_t> shown;
  for (;;) {
    av::PacketPtr packet(av_packet_alloc());
    if (!packet) throw common::Panic("out of memory for a video packet");
    if (av_read_frame(&input, packet.get()) < 0) break;
    if (packet->stream_index != index) continue;
    const MpegHeaders headers =
        mpeg_headers_of(nal::ByteSpan(packet->data, static_cast<std::size_t>(packet->size)));
    const std::int64_t pts = packet->pts;
    const std::int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : pts;
    if (first_ts == AV_NOPTS_VALUE) first_ts = ts;
    bytes += static_cast<std::size_t>(std::max(packet->size, 0));
    sequence = sequence || headers.sequence;
    if (headers.closed) closed = *headers.closed;
    if (!shown) {
      if (headers.type == 1 && sequence && pts != AV_NOPTS_VALUE) {
        if (headers.sequence) unshown = held.size();
        shown = pts;
      }
      held.push_back(std::move(packet));
    } else {
      held.push_back(std::move(packet));
      // The next reference picture: the pictures shown before the I-picture are all read.
      if (headers.type != 3) break;
      if (closed && pts != AV_NOPTS_VALUE) shown = std::min(*shown, pts);
    }
    const double span =
        ts == AV_NOPTS_VALUE ? 0.0 : time_base * (static_cast<double>(ts) - first_ts);
    if (bytes >= kMaxOpeningBytes || span > kMaxOpeningSeconds) break;
  }
  return shown;
}

}  // namespace

void forget_warnings() {
  {
    std::lock_guard lock(warned_mu);
    warned.clear();
  }
  {
    std::lock_guard lock(notes_mu);
    notes_by_path.clear();
  }
  std::lock_guard lock(said_mu);
  said.clear();
}

std::optional<std::uint8_t> orientation_of(std::span<const std::int32_t, 9> m) {
  // Rows (a b u), (c d v), (x y w): a stored point (p, q) is shown at (a p + c q, b p + d q), so
  // the stored point of a shown one (p', q') is (a p' + b q', c p' + d q') for a turn or
  // mirroring. u and v must be 0 (no perspective); the translation only places the picture.
  if (m[2] != 0 || m[5] != 0) return std::nullopt;
  const auto sign = [](std::int32_t e) { return e < 0; };
  const bool unit_a = near(m[0], 1) || near(m[0], -1);
  const bool unit_d = near(m[4], 1) || near(m[4], -1);
  const bool unit_b = near(m[1], 1) || near(m[1], -1);
  const bool unit_c = near(m[3], 1) || near(m[3], -1);
  std::uint8_t bits = 0;
  if (unit_a && unit_d && near(m[1], 0) && near(m[3], 0)) {
    if (sign(m[0])) bits |= Display::kFlipX;
    if (sign(m[4])) bits |= Display::kFlipY;
    return bits;
  }
  if (unit_b && unit_c && near(m[0], 0) && near(m[4], 0)) {
    bits = Display::kTranspose;
    if (sign(m[1])) bits |= Display::kFlipX;
    if (sign(m[3])) bits |= Display::kFlipY;
    return bits;
  }
  return std::nullopt;
}

namespace {

// The picture's display matrix when it has one.
std::optional<std::span<const std::int32_t, 9>> matrix_of(const AVFrame& picture) {
  const AVFrameSideData* side = av_frame_get_side_data(&picture, AV_FRAME_DATA_DISPLAYMATRIX);
  if (side == nullptr || side->size < 9 * sizeof(std::int32_t)) return std::nullopt;
  return std::span<const std::int32_t, 9>(reinterpret_cast<const std::int32_t*>(side->data), 9);
}

}  // namespace

Display display_of(const AVFrame& picture) {
  Display display;
  if (const auto matrix = matrix_of(picture))
    display.orientation = orientation_of(*matrix).value_or(0);
  if (!square(picture.sample_aspect_ratio))
    display.pixel_aspect = av_q2d(picture.sample_aspect_ratio);
  return display;
}

bool shown_as_stored(const AVFrame& picture) {
  if (!square(picture.sample_aspect_ratio)) return false;
  const auto matrix = matrix_of(picture);
  return !matrix || orientation_of(*matrix) == std::uint8_t{0};
}

// Why `path` was refused when its kind is one left out of the list above; none otherwise. The
// file is probed again as the open probed it (FFmpeg's own refusal says only "Invalid argument").
std::optional<std::string> kind_not_read(const std::string& path) {
  AVDictionary* raw_opts = nullptr;
  av_dict_set(&raw_opts, "protocol_whitelist", "file", 0);
  AVIOContext* pb = nullptr;
  const int rc = avio_open2(&pb, path.c_str(), AVIO_FLAG_READ, nullptr, &raw_opts);
  av_dict_free(&raw_opts);
  if (rc < 0) return std::nullopt;
  const AVInputFormat* format = nullptr;
  const int probed = av_probe_input_buffer2(pb, &format, path.c_str(), nullptr, 0, 0);
  avio_closep(&pb);
  if (probed < 0 || format == nullptr || format->name == nullptr ||
      av_match_list(format->name, kDemuxerWhitelist, ',') > 0) {
    return std::nullopt;
  }
  return fmt::format("files of kind {} ({}) are not read", format->name,
                     format->long_name != nullptr ? format->long_name : format->name);
}

common::Result<av::InputFormatPtr> open_local_input(const std::string& path) {
  route_ffmpeg_log();
  const QuietCodecLog quiet;
  AVDictionary* raw_opts = nullptr;
  av_dict_set(&raw_opts, "protocol_whitelist", "file", 0);
  av_dict_set(&raw_opts, "format_whitelist", kDemuxerWhitelist, 0);
  // The image demuxer would otherwise read "name%03d.jpg"-style paths as numbered sequences.
  av_dict_set(&raw_opts, "pattern_type", "none", 0);
  av::DictionaryPtr opts(raw_opts);

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return common::fail(av::error_text(AVERROR(ENOMEM)));
  // Read by the log filter above: the demuxer's complaints are the source's.
  raw->opaque = const_cast<std::string*>(source_key(path));
  raw_opts = opts.release();
  // On failure the context is freed here.
  const int rc = avformat_open_input(&raw, path.c_str(), nullptr, &raw_opts);
  opts.reset(raw_opts);
  if (rc == AVERROR(EINVAL)) {
    if (auto why = kind_not_read(path)) return common::fail(std::move(*why));
  }
  if (rc < 0) return common::fail(av::error_text(rc));
  av::InputFormatPtr input(raw);
  // Without this the pixel format, start time and B-frame delay are not known yet.
  const int info = avformat_find_stream_info(input.get(), nullptr);
  if (info < 0) return common::fail(av::error_text(info));
  return input;
}

double numbering_rate(AVRational avg_frame_rate) {
  // SECURITY: the rate is the file's word. A rate of zero or below (or one that is not a finite
  // number) numbers every picture 0 and sends seeks to the ends of the timestamp range: it counts
  // as unknown, like a missing one.
  const double given =
      avg_frame_rate.den != 0 ? static_cast<double>(avg_frame_rate.num) / avg_frame_rate.den : 0.0;
  return std::isfinite(given) && given > 0.0 ? given : 30.0;
}

namespace {

// The highest rate taken from a stream's own timing when the container gives no average: beyond
// it the "rate" is a clock's (milliseconds, 90 kHz), not the pictures'.
constexpr double kMaxGuessedRate = 240.0;

std::optional<double> plausible_rate(AVRational rate) {
  if (rate.num <= 0 || rate.den <= 0) return std::nullopt;
  const double r = av_q2d(rate);
  if (!std::isfinite(r) || r < 1.0 || r > kMaxGuessedRate) return std::nullopt;
  return r;
}

}  // namespace

double numbering_rate(const AVStream& stream) {
  const AVRational avg = stream.avg_frame_rate;
  if (avg.den != 0) {
    const double given = static_cast<double>(avg.num) / avg.den;
    if (std::isfinite(given) && given > 0.0) {
      // An average of a whole number of clock ticks a picture, close to the rate the timestamps
      // step by but not it, is the clock's rounding of a picture's duration (33 ms for 1/30 s in
      // ASF): over a file it numbers pictures ever further from their times.
      const AVRational tb = stream.time_base;
      const AVRational steps = stream.r_frame_rate;
      if (const auto stepped = plausible_rate(steps);
          stepped && av_cmp_q(steps, avg) != 0 && std::abs(given / *stepped - 1.0) < 0.02 &&
          avg.num > 0 && tb.num > 0 && tb.den > 0) {
        const AVRational ticks = av_div_q(AVRational{tb.den, tb.num}, avg);
        if (ticks.den == 1) return *stepped;
      }
      return given;
    }
  }
  // The rate the timestamps step by and the codec's, as FFmpeg weighs them; it only reads the
  // stream.
  if (const auto guessed =
          plausible_rate(av_guess_frame_rate(nullptr, const_cast<AVStream*>(&stream), nullptr))) {
    return *guessed;
  }
  if (const auto own = plausible_rate(AVRational{stream.time_base.den, stream.time_base.num}))
    return *own;
  return numbering_rate(avg);
}

std::uint64_t frame_number(std::int64_t pts, std::int64_t start_pts, double time_base,
                           double rate) {
  // In doubles: a crafted timestamp minus the start time can leave the i64 range.
  const double t = time_base * (static_cast<double>(pts) - static_cast<double>(start_pts));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(round_to_i64(rate * t), 0));
}

int decoder_threads(unsigned cpus, std::uint64_t share) {
  std::uint64_t c = cpus == 0 ? 4 : cpus;
  if (share >= 2) c = (c / share) * 2;
  return static_cast<int>(std::clamp<std::uint64_t>(c, 2, 16));
}

common::Result<FfmpegSource> FfmpegSource::open_sharing(const std::string& path,
                                                        std::uint64_t share) {
  auto input = open_local_input(path);
  if (!input) return common::fail(fmt::format("open {}: {}", path, input.error()));
  // Until the decoder is opened: the packets read below reach the demuxer's parser.
  std::optional<QuietCodecLog> quiet;
  quiet.emplace();

  const int index = av_find_best_stream(input->get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return common::fail(fmt::format("{}: no video stream", path));
  const AVStream* stream = (*input)->streams[index];

  FfmpegSource s;
  s.path_ = path;
  s.share_ = share;
  s.stream_index_ = index;
  s.fps_ = numbering_rate(*stream);
  if (stream->nb_frames > 0) {
    s.frame_count_ = static_cast<std::uint64_t>(stream->nb_frames);
  } else if ((*input)->duration >= 1 &&
             !((*input)->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE &&
               std::string_view((*input)->iformat->name) == "mpegvideo")) {
    // A raw MPEG-1 stream's duration is guessed from the bitrate its header declares, which
    // says nothing of how many pictures it holds.
    const std::int64_t n =
        round_to_i64(s.fps_ * static_cast<double>((*input)->duration) / 1'000'000.0);
    s.frame_count_ = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  }
  s.time_base_ = av_q2d(stream->time_base);
  s.start_pts_ = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  // One orientation for the whole source: the container's matrix, else the one the stream
  // declares in the SEI of its first keyframe, the first picture the decoder shows (it attaches
  // that to that picture alone).
  std::optional<std::array<std::int32_t, 9>> declared;
  // The presentation time of the first picture the decoder shows, where the packets read tell.
  std::optional<std::int64_t> shown_from;
  std::size_t unshown = 0;  // the packets held before that picture's
  bool stream_read = false;
  std::size_t matrix_size = 0;
  if (const std::uint8_t* matrix =
          av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
      matrix != nullptr && matrix_size >= 9 * sizeof(std::int32_t)) {
    declared.emplace();
    std::memcpy(declared->data(), matrix, sizeof(*declared));
  } else if (const AVCodecID id = stream->codecpar->codec_id;
             id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) {
    // The packets read here are kept for the decoder, so nothing is read twice. A file cut
    // mid-group starts with pictures the decoder cannot show (which a demuxer may still flag as
    // keyframes), as many as a long group holds. A bound in bytes and in stream time keeps a
    // stream without a picture shown first from being held whole, and then the first flagged
    // keyframe's declaration stands.
    std::size_t held = 0;
    std::int64_t first_ts = AV_NOPTS_VALUE;
    stream_read = true;
    const bool hevc = id == AV_CODEC_ID_HEVC;
    const AVCodecParameters& par = *stream->codecpar;
    const unsigned length_size = nal::record_length_size(
        hevc, par.extradata == nullptr || par.extradata_size < 1
                  ? nal::ByteSpan()
                  : nal::ByteSpan(par.extradata, static_cast<std::size_t>(par.extradata_size)));
    std::optional<std::optional<std::array<std::int32_t, 9>>> flagged;
    for (;;) {
      av::PacketPtr packet(av_packet_alloc());
      if (!packet) {
        return common::fail(fmt::format("codec ctx: {}", av::error_text(AVERROR(ENOMEM))));
      }
      if (av_read_frame(input->get(), packet.get()) < 0) {
        if (flagged) declared = *flagged;
        break;
      }
      if (packet->stream_index != index) continue;
      const Opening opening = opening_of(
          hevc, nal::ByteSpan(packet->data, static_cast<std::size_t>(packet->size)), length_size);
      if (!flagged && (packet->flags & AV_PKT_FLAG_KEY) != 0) flagged = opening.declared;
      const std::int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
      if (first_ts == AV_NOPTS_VALUE) first_ts = ts;
      held += static_cast<std::size_t>(std::max(packet->size, 0));
      const std::int64_t pts = packet->pts;
      const bool leading = !s.opening_packets_.empty();
      s.opening_packets_.push_back(std::move(packet));
      if (opening.shown_first) {
        declared = opening.declared;
        if (leading && pts != AV_NOPTS_VALUE) {
          shown_from = pts;
          unshown = s.opening_packets_.size() - 1;
        }
        break;
      }
      const double span = ts == AV_NOPTS_VALUE || first_ts == AV_NOPTS_VALUE
                              ? 0.0
                              : s.time_base_ * (static_cast<double>(ts) - first_ts);
      if (held >= kMaxOpeningBytes || span > kMaxOpeningSeconds) {
        if (flagged) declared = *flagged;
        break;
      }
    }
  } else if (id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_MPEG1VIDEO) {
    shown_from = first_mpeg_shown(**input, *stream, index, s.opening_packets_, unshown);
  }
  // In a file without an index (a transport stream joined mid-group), picture 0 is the first
  // picture the decoder shows, as a player numbers them, later than the undecodable packets
  // before it. An indexed file keeps its container's timeline.
  if (shown_from && *shown_from > s.start_pts_ && numbered_from_first_shown(**input, *stream)) {
    if (s.frame_count_ && stream->nb_frames <= 0) {
      const std::uint64_t skipped = frame_number(*shown_from, s.start_pts_, s.time_base_, s.fps_);
      *s.frame_count_ -= std::min(*s.frame_count_, skipped);
    }
    s.start_pts_ = *shown_from;
    // The packets before it show nothing: the decoder would only complain about each.
    for (; unshown > 0 && !s.opening_packets_.empty(); --unshown) s.opening_packets_.pop_front();
  }
  if (declared) {
    const auto orientation = orientation_of(*declared);
    if (orientation != std::uint8_t{0}) s.display_matrix_ = *declared;
    if (!orientation && first_warning("free angle", path)) {
      const double angle = av_display_rotation_get(declared->data());
      logger()->warn(
          "{}: its display matrix is no quarter turn or mirroring ({}) — drawing the "
          "picture as stored",
          path,
          std::isnan(angle) ? std::string("not a rotation") : fmt::format("{:.1f} degrees", angle));
    }
  }
  // The container's ratio, where it gives one, is what players follow; else each picture keeps
  // the codec's own (which may change mid-stream). Images are shown pixel for pixel, and so are
  // GIFs, whose aspect byte browsers ignore.
  const std::string_view demuxer =
      (*input)->iformat->name != nullptr ? (*input)->iformat->name : "";
  const bool gif = demuxer == "gif";
  const bool pictures = image_demuxer((*input)->iformat);
  // A still holds one picture, whatever reads it: a pipe of pictures (an IP camera's JPEGs one
  // after another) is a video. The packets read to tell are kept for the decoder.
  std::size_t shown = 0;
  while (pictures && shown < 2) {
    av::PacketPtr packet(av_packet_alloc());
    if (!packet) {
      return common::fail(fmt::format("codec ctx: {}", av::error_text(AVERROR(ENOMEM))));
    }
    if (av_read_frame(input->get(), packet.get()) < 0) break;
    if (packet->stream_index != index) continue;
    s.opening_packets_.push_back(std::move(packet));
    ++shown;
  }
  s.image_ = (pictures && shown < 2) || (gif && s.frame_count_ == std::uint64_t{1});
  // How the stream is timed, by its first packet (read here, for the decoder, when nothing above
  // read one; within the opening's bound of other streams' bytes before it).
  for (std::size_t passed = 0; s.opening_packets_.empty() && passed < kMaxOpeningBytes;) {
    av::PacketPtr packet(av_packet_alloc());
    if (!packet) {
      return common::fail(fmt::format("codec ctx: {}", av::error_text(AVERROR(ENOMEM))));
    }
    if (av_read_frame(input->get(), packet.get()) < 0) break;
    if (packet->stream_index != index) {
      passed += static_cast<std::size_t>(std::max(packet->size, 0));
      continue;
    }
    s.opening_packets_.push_back(std::move(packet));
  }
  if (!s.opening_packets_.empty() && s.opening_packets_.front()->pts == AV_NOPTS_VALUE) {
    s.timing_ = s.opening_packets_.front()->dts == AV_NOPTS_VALUE ? Timing::kNone
                                                                  : Timing::kDecoding;
  }
  if (demuxer == "mpegvideo") {
    // A raw MPEG-1/2 video stream: its parser gives the first picture a presentation time, and
    // the B-pictures their decoding times for one. Its pictures are timed by decoding alone.
    s.timing_ = Timing::kDecoding;
    s.decoding_times_only_ = true;
  }
  if (s.timing_ == Timing::kNone) s.notes_ = notes_of(path);
  // Where neither the container nor the stream declares a turn, the first picture's own is the
  // source's: a photo's or an MJPEG camera's EXIF orientation. H.264 and HEVC declare theirs in
  // the stream, read above from the first picture shown.
  s.turn_from_picture_ = !declared && !stream_read;
  if (pictures || gif) {
    s.sample_aspect_ = AVRational{0, 1};
  } else if (given(stream->sample_aspect_ratio)) {
    s.sample_aspect_ = stream->sample_aspect_ratio;
  }

  quiet.reset();
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  av::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return common::fail(fmt::format("codec ctx: {}", av::error_text(AVERROR(ENOMEM))));
  if (const int rc = avcodec_parameters_to_context(ctx.get(), stream->codecpar); rc < 0) {
    return common::fail(fmt::format("codec ctx: {}", av::error_text(rc)));
  }
  ctx->pkt_timebase = stream->time_base;
  // Read by the log filter above (frame threads' copies of the context share it).
  ctx->opaque = const_cast<std::string*>(source_key(path));
  ctx->thread_count = decoder_threads(common::available_cpus(), share);
  ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  // SECURITY: a crafted stream may announce a huge picture; the decoder refuses it before it
  // allocates.
  ctx->max_pixels = static_cast<std::int64_t>(kMaxPictureSide) * kMaxPictureSide;
  if (codec == nullptr) {
    return common::fail(
        fmt::format("video decoder: {}", av::error_text(AVERROR_DECODER_NOT_FOUND)));
  }
  if (const int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) {
    return common::fail(fmt::format("video decoder: {}", av::error_text(rc)));
  }
  if (too_large(ctx->width, ctx->height)) {
    return common::fail(fmt::format("{}: picture {}x{} is larger than {} a side", path, ctx->width,
                                    ctx->height, kMaxPictureSide));
  }
  s.width_ = static_cast<std::uint32_t>(std::max(ctx->width, 0));
  s.height_ = static_cast<std::uint32_t>(std::max(ctx->height, 0));
  if (share >= 2) s.forward_window_ = 1;
  s.decoder_ = std::move(ctx);
  s.input_ = std::move(*input);
  s.packet_.reset(av_packet_alloc());
  if (!s.packet_)
    return common::fail(fmt::format("codec ctx: {}", av::error_text(AVERROR(ENOMEM))));
  if (s.timing_ == Timing::kDecoding && !s.image_) {
    // A picture's best-effort time is then the decoding time of the packet the decoder gave it
    // out at, some packets after its own: picture 0's time is the first picture's, which only
    // decoding tells. The picture is kept for the first request.
    s.origin_known_ = false;
    s.ahead_ = s.decode_numbered();
  }
  return s;
}

std::uint64_t FfmpegSource::frame_number_of(std::int64_t pts) const {
  return frame_number(pts, start_pts_, time_base_, fps_);
}

std::optional<Picture> FfmpegSource::decode_numbered() {
  av::FramePtr frame(av_frame_alloc());
  if (!frame) throw common::Panic("out of memory for a video frame");
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (ahead_) {
      // Opened afresh on the way (a reopen decodes the first picture of a stream timed by
      // decoding): that picture comes first.
      std::optional<Picture> first = std::move(ahead_);
      ahead_.reset();
      return first;
    }
    const int rc = avcodec_receive_frame(decoder_.get(), frame.get());
    if (rc < 0) {
      if (flushed_ || rc == AVERROR_EOF) {
        timing::DECODE_NS.fetch_add(timing::elapsed_ns(started), std::memory_order_relaxed);
        return std::nullopt;
      }
      // The decoder wants input: feed it the next packet of our stream.
      int read = 0;
      if (!opening_packets_.empty()) {
        av_packet_move_ref(packet_.get(), opening_packets_.front().get());
        opening_packets_.pop_front();
      } else {
        std::optional<QuietCodecLog> quiet;
        if (awaiting_key_) quiet.emplace();
        read = av_read_frame(input_.get(), packet_.get());
      }
      if (read < 0) {
        if (awaiting_key_) {
          // No keyframe between the landing and the end of the file.
          if (land_earlier()) continue;
          // Not one packet flagged as a keyframe, from as far back as a landing goes: decode
          // the stream from its start instead.
          awaiting_key_ = false;
          const std::uint64_t target = want_;
          if (first_warning("no keyframe", path_)) {
            logger()->warn("{}: no keyframe to land on before frame {}; decoding from the start",
                           path_, target);
          }
          reopen();
          want_ = target;
          continue;
        }
        if (!anchored_) {
          land_from_start();
          continue;
        }
        // End of file, or a read error treated like one: drain what the decoder still holds.
        avcodec_send_packet(decoder_.get(), nullptr);
        flushed_ = true;
      } else {
        if (packet_->stream_index == stream_index_) {
          if (decoding_times_only_) packet_->pts = AV_NOPTS_VALUE;
          const std::int64_t dts = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
          if (awaiting_landing_ && landed_ts_ == AV_NOPTS_VALUE) landed_ts_ = dts;
          bool send = true;
          if (awaiting_key_) {
            // The decoder can show nothing from a packet before the first keyframe (it would
            // drop it, or show a picture made from references it never had).
            send = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
            if (send) {
              awaiting_key_ = false;
              landing_key_ts_ = dts;
              // A keyframe shown after the target: nothing from here shows the target. A
              // picture is shown no earlier than it is decoded: where the demuxer lost the
              // packet's presentation time (a program stream's first packets after a seek),
              // its decoding time tells.
              const std::int64_t shown_from = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : dts;
              if (shown_from != AV_NOPTS_VALUE && frame_number_of(shown_from) > want_ &&
                  land_earlier()) {
                av_packet_unref(packet_.get());
                continue;
              }
            }
          }
          if (send && timing_ == Timing::kNone) {
            // The packet's place in the stream travels with its picture through the decoder.
            packet_->pts = packet_seq_;
            packet_->dts = packet_seq_;
            if ((packet_->flags & AV_PKT_FLAG_KEY) != 0 && packet_->pos >= 0) {
              keys_read_.emplace_back(packet_seq_, packet_->pos);
              // Keyframes whose pictures never came out (a broken stretch) are not kept for long.
              if (keys_read_.size() > 64) keys_read_.pop_front();
            }
            ++packet_seq_;
          }
          // Corrupt packets are skipped; decoding goes on with the next one.
          if (send) avcodec_send_packet(decoder_.get(), packet_.get());
        }
        av_packet_unref(packet_.get());
      }
      continue;
    }

    timing::DECODE_NS.fetch_add(timing::elapsed_ns(started), std::memory_order_relaxed);
    if (timing::DECODED_FRAMES.fetch_add(1, std::memory_order_relaxed) == 0) {
      timing::milestone("first decoded frame");
    }
    std::optional<std::uint64_t> number;
    const std::int64_t ts = frame->best_effort_timestamp;
    if (is_still()) {
      number = want_;
    } else if (timing_ == Timing::kNone) {
      number = counted_number(*frame);
      // The keyframe landed on never shows: the stretch is broken there.
      if (!number && frame->pts != AV_NOPTS_VALUE && landing_packet_ != AV_NOPTS_VALUE &&
          frame->pts - landing_packet_ > kMaxLeadingPackets) {
        land_from_start();
        av_frame_unref(frame.get());
        started = std::chrono::steady_clock::now();
        continue;
      }
    } else if (ts != AV_NOPTS_VALUE) {
      if (!origin_known_) {
        start_pts_ = ts;
        origin_known_ = true;
      }
      number = frame_number_of(ts);
    } else if (positioned_) {
      // A picture without a time in a timed stream follows the one before it. Right after a
      // seek nothing tells where it lies: it is passed over.
      number = next_by_count_;
    }
    if (!number) {
      av_frame_unref(frame.get());
      started = std::chrono::steady_clock::now();
      // The first picture after a seek has no time (the last ones of a stream timed by decoding
      // come out of the drained decoder without one): a landing further back reaches it with a
      // timed picture before it.
      if (awaiting_landing_ && timing_ != Timing::kNone) {
        awaiting_landing_ = false;
        (void)land_earlier();
      }
      continue;
    }
    const std::uint64_t n = *number;
    if (awaiting_landing_) {
      awaiting_landing_ = false;
      // The first picture after a seek lies past the target: the demuxer landed on a keyframe
      // whose leading pictures need the group before it (open GOP; MP4 indexes keyframes by
      // decode time), and the decoder dropped them. Go further back.
      if (n > want_) {
        av_frame_unref(frame.get());
        started = std::chrono::steady_clock::now();
        if (land_earlier()) continue;
        // No landing at or before the target (a file without an index, cut short: its demuxer
        // seeks by guesswork): the stream is read from its start instead.
        const std::uint64_t target = want_;
        reopen();
        want_ = target;
        continue;
      }
    }
    next_by_count_ = n + 1;
    positioned_ = true;
    stamp_display(*frame);
    return Picture{n, std::move(frame)};
  }
}

void FfmpegSource::land_from_start() {
  if (notes_) {
    std::lock_guard lock(notes_->mu);
    const auto note = notes_->by_number.find(landing_number_);
    if (note != notes_->by_number.end() && note->second.packet == landing_packet_)
      notes_->by_number.erase(note);
  }
  const std::uint64_t target = want_;
  reopen();
  want_ = target;
}

std::optional<std::uint64_t> FfmpegSource::counted_number(const AVFrame& picture) {
  // The stamp the picture's packet was given.
  const std::int64_t packet = picture.pts;
  std::uint64_t n = 0;
  if (anchored_) {
    n = next_by_count_;
  } else if (packet == landing_packet_) {
    anchored_ = true;
    n = landing_number_;
  } else {
    // A picture shown before the keyframe landed on (its leading picture): its number is the
    // business of the keyframe before.
    return std::nullopt;
  }
  const auto key = std::find_if(keys_read_.begin(), keys_read_.end(),
                                [&](const auto& k) { return k.first == packet; });
  if (key != keys_read_.end()) {
    // Keyframes closer together than this are not all noted: a landing a few pictures early
    // costs a few decodes, and an all-keyframe stream does not note every picture.
    constexpr std::uint64_t kNoteSpacing = 8;
    if (notes_) {
      std::lock_guard lock(notes_->mu);
      auto& notes = notes_->by_number;
      const auto above = notes.upper_bound(n);
      const bool near_below = above != notes.begin() && n - std::prev(above)->first < kNoteSpacing;
      if (!near_below) notes.emplace(n, KeyNote{key->second, packet});
    }
    keys_read_.erase(keys_read_.begin(), std::next(key));
  }
  return n;
}

std::optional<Picture> FfmpegSource::next_raw(bool hold) {
  if (is_still() && last_picture_) {
    // The one picture answers every number; without `hold`, once after each seek.
    if (!hold && still_given_) return std::nullopt;
    still_given_ = true;
    av::FramePtr again(av_frame_clone(last_picture_->frame.get()));
    if (!again) throw common::Panic("out of memory for a video frame");
    return Picture{want_++, std::move(again)};
  }
  for (;;) {
    std::optional<Picture> picture;
    if (ahead_) {
      picture = std::move(ahead_);
      ahead_.reset();
    } else {
      picture = decode_numbered();
    }
    if (!picture) break;
    const std::uint64_t n = picture->number;
    if (n > want_ && last_in_run_ && last_picture_ && last_picture_->number < want_ &&
        static_cast<double>(n - last_picture_->number) <= kMaxHeldSeconds * fps_) {
      // The file has no picture for the number asked (a dropout, a picture lost in transit):
      // the one before stands in, as a player holds it on screen.
      const std::uint64_t first = last_picture_->number + 1;
      const std::uint64_t last = n - 1;
      // A recording with many dropouts (a screen recording keeps only the pictures that
      // changed) would say so at each: the first tells, once per source and export.
      if (first_warning("missing", path_)) {
        if (first == last) {
          logger()->warn("{}: picture {} is missing from the file; showing the picture before it",
                         path_, first);
        } else {
          logger()->warn(
              "{}: pictures {}-{} are missing from the file; showing the picture before them",
              path_, first, last);
        }
      }
      ahead_ = std::move(picture);
      av::FramePtr again(av_frame_clone(last_picture_->frame.get()));
      if (!again) throw common::Panic("out of memory for a video frame");
      return Picture{want_++, std::move(again)};
    }
    // Decoded frames are reference-counted and never written to, so a new reference is as good
    // as a copy for holding the last picture.
    av::FramePtr kept(av_frame_clone(picture->frame.get()));
    if (!kept) throw common::Panic("out of memory for a video frame");
    last_picture_ = Picture{n, std::move(kept)};
    last_in_run_ = true;
    if (n >= want_) {
      want_ = n + 1;
      still_given_ = true;
      return picture;
    }
    // A picture before the target of a seek: skip it.
  }

  // The decoder has drained.
  if (!hold || !last_picture_ || want_ <= last_picture_->number) return std::nullopt;
  if (past_end_warnings_ == 0 && first_warning("past the end", path_)) {
    logger()->warn(
        "{}: frame {} asked for past its last frame {} — holding the last picture, as "
        "the preview does",
        path_, want_, last_picture_->number);
  }
  ++past_end_warnings_;
  av::FramePtr again(av_frame_clone(last_picture_->frame.get()));
  if (!again) throw common::Panic("out of memory for a video frame");
  const std::uint64_t n = want_++;
  return Picture{n, std::move(again)};
}

void FfmpegSource::stamp_display(AVFrame& picture) {
  if (sample_aspect_) picture.sample_aspect_ratio = *sample_aspect_;
  if (turn_from_picture_) {
    turn_from_picture_ = false;
    if (const AVFrameSideData* side = av_frame_get_side_data(&picture, AV_FRAME_DATA_DISPLAYMATRIX);
        side != nullptr && side->size >= sizeof(std::array<std::int32_t, 9>)) {
      std::array<std::int32_t, 9> m{};
      std::memcpy(m.data(), side->data, sizeof(m));
      if (const auto orientation = orientation_of(m); orientation && *orientation != 0) {
        display_matrix_ = m;
      }
    }
  }
  // A matrix the decoder attached to this picture alone never changes the source's turn.
  av_frame_remove_side_data(&picture, AV_FRAME_DATA_DISPLAYMATRIX);
  if (!display_matrix_) return;
  AVFrameSideData* side =
      av_frame_new_side_data(&picture, AV_FRAME_DATA_DISPLAYMATRIX, sizeof(*display_matrix_));
  if (side == nullptr) throw common::Panic("out of memory for a video frame");
  std::memcpy(side->data, display_matrix_->data(), sizeof(*display_matrix_));
}

void FfmpegSource::lose_position() {
  opening_packets_.clear();
  ahead_.reset();
  last_in_run_ = false;
  still_given_ = false;
  next_by_count_ = 0;
  positioned_ = false;
  flushed_ = false;
}

void FfmpegSource::seek_to_frame(std::uint64_t frame) {
  if (is_still()) {
    // Its one picture, once decoded, answers every number.
    want_ = frame;
    still_given_ = false;
    return;
  }
  if (flushed_ && last_picture_ && frame > last_picture_->number) {
    want_ = frame;  // the held last picture answers
    return;
  }
  // A stream of pictures (a pipe demuxer's) has no index: its demuxer's seek lands where it read
  // a chunk, not where a picture begins, and numbers the pictures after it from there. Its
  // pictures are read again from the start instead, numbered as the first pass numbered them.
  // Each packet is one whole picture that needs no other: the packets before the target are
  // counted off unread by the decoder.
  if (image_demuxer(input_->iformat)) {
    if (flushed_ || next_by_count_ > frame || frame - next_by_count_ > 1) {
      // The turn the first picture gave the source stays the source's.
      const bool turn_decided = !turn_from_picture_;
      const auto matrix = display_matrix_;
      reopen();
      if (turn_decided) {
        turn_from_picture_ = false;
        display_matrix_ = matrix;
      }
      std::uint64_t skipped = 0;
      while (skipped < frame && !opening_packets_.empty()) {
        opening_packets_.pop_front();
        ++skipped;
      }
      while (skipped < frame && av_read_frame(input_.get(), packet_.get()) >= 0) {
        if (packet_->stream_index == stream_index_) ++skipped;
        av_packet_unref(packet_.get());
      }
      next_by_count_ = skipped;
    }
    want_ = frame;
    return;
  }
  if (timing_ == Timing::kNone) {
    seek_counted(frame);
    return;
  }
  // The picture the open decoded ahead is the next one given.
  const std::uint64_t next = ahead_ ? ahead_->number : next_by_count_;
  if (!flushed_ && positioned_ && next <= frame &&
      frame - next < forward_window_.value_or(64)) {
    want_ = frame;  // decoding forward reaches it
    return;
  }
  const double seconds = static_cast<double>(frame) / fps_;
  const std::int64_t ts = saturating_add(start_pts_, round_to_i64(seconds / time_base_));
  landing_retries_ = 0;
  landing_back_ = 0;
  landing_key_ts_ = AV_NOPTS_VALUE;
  retried_from_ts_ = AV_NOPTS_VALUE;
  if (const int rc = seek_demuxer(ts); rc < 0) {
    // A file that cannot be sought fails every seek (each frame of a reversed clip).
    if (first_warning("seek failed", path_)) {
      logger()->warn("{}: seek to frame {} failed ({}); reopening", path_, frame, rc);
    }
    // Decoded from the start again, as opened.
    reopen();
  }
  want_ = frame;
}

void FfmpegSource::seek_counted(std::uint64_t frame) {
  const std::uint64_t window = forward_window_.value_or(64);
  // The nearest noted keyframe at or before the target.
  std::optional<std::pair<std::uint64_t, KeyNote>> note;
  if (notes_) {
    std::lock_guard lock(notes_->mu);
    const auto above = notes_->by_number.upper_bound(frame);
    if (above != notes_->by_number.begin()) note = *std::prev(above);
  }
  if (!flushed_ && positioned_ && anchored_ && next_by_count_ <= frame &&
      (frame - next_by_count_ < window || !note || note->first <= next_by_count_)) {
    want_ = frame;  // decoding forward reaches it, and no keyframe noted on the way is closer
    return;
  }
  if (note) {
    if (av_seek_frame(input_.get(), -1, note->second.pos, AVSEEK_FLAG_BYTE) >= 0) {
      avcodec_flush_buffers(decoder_.get());
      lose_position();
      awaiting_key_ = false;
      awaiting_landing_ = false;
      keys_read_.clear();
      packet_seq_ = note->second.packet;
      anchored_ = false;
      landing_packet_ = note->second.packet;
      landing_number_ = note->first;
      want_ = frame;
      return;
    }
    // The demuxer cannot go back by bytes: read from the start, every time.
    std::lock_guard lock(notes_->mu);
    notes_->by_number.clear();
  }
  // Nothing noted before the target yet: counted from the start. Where the source is still
  // there, decoding on is as good.
  if (flushed_ || !positioned_ || !anchored_ || next_by_count_ > frame) reopen();
  want_ = frame;
}

int FfmpegSource::seek_demuxer(std::int64_t ts) {
  const int rc =
      avformat_seek_file(input_.get(), stream_index_, INT64_MIN, ts, ts, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) return rc;
  avcodec_flush_buffers(decoder_.get());
  lose_position();
  awaiting_landing_ = true;
  landed_ts_ = AV_NOPTS_VALUE;
  awaiting_key_ = true;
  landing_aim_ = ts;
  previous_key_ts_ = landing_key_ts_;
  landing_key_ts_ = AV_NOPTS_VALUE;
  return 0;
}

bool FfmpegSource::land_earlier() {
  // A landing no earlier than the last one means there is nothing further back.
  if (landing_retries_ >= kMaxLandingRetries) return false;
  if (landing_retries_ > 0 && (landed_ts_ == AV_NOPTS_VALUE || retried_from_ts_ == AV_NOPTS_VALUE ||
                               landed_ts_ >= retried_from_ts_)) {
    return false;
  }
  // An indexed demuxer lands on the keyframe at or before its aim: one tick before that keyframe
  // is the one before it. A demuxer without an index lands on any packet, and the keyframe found
  // after it may lie past the aim, or be the one found last time: then go back in time, twice as
  // far each time, which reaches a group of any length in a few landings.
  std::int64_t from = landing_aim_;
  const bool key_before_aim =
      landing_key_ts_ != AV_NOPTS_VALUE && landing_key_ts_ <= landing_aim_ &&
      (previous_key_ts_ == AV_NOPTS_VALUE || landing_key_ts_ < previous_key_ts_);
  if (key_before_aim) {
    from = landing_key_ts_;
  } else {
    const std::int64_t second = std::max<std::int64_t>(round_to_i64(1.0 / time_base_), 1);
    landing_back_ = landing_back_ == 0 ? second : saturating_add(landing_back_, landing_back_);
  }
  const std::int64_t aim = saturating_add(from, -std::max<std::int64_t>(landing_back_, 1));
  const std::int64_t landed = landed_ts_;
  if (seek_demuxer(aim) < 0) return false;
  ++landing_retries_;
  retried_from_ts_ = landed;
  return true;
}

void FfmpegSource::reopen() {
  auto fresh = open_sharing(path_, share_);
  if (!fresh) {
    logger()->warn("reopen {}: {}", path_, fresh.error());
    return;
  }
  *this = std::move(*fresh);
}

common::Result<av::FramePtr> Converter::scale_rgba(const AVFrame& picture) {
  PLOVIK_RETURN_IF_ERROR(picture_fits(picture));
  if (!sws_) {
    const auto format = static_cast<AVPixelFormat>(picture.format);
    SwsContext* raw =
        sws_getContext(picture.width, picture.height, format, picture.width, picture.height,
                       AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (raw == nullptr) {
      return common::fail(fmt::format("scaler: {}", av::error_text(AVERROR(EINVAL))));
    }
    sws_.reset(raw);
    in_format_ = picture.format;
    in_width_ = picture.width;
    in_height_ = picture.height;

    int* inv_table = nullptr;
    int* table = nullptr;
    int src_range = 0;
    int dst_range = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    if (sws_getColorspaceDetails(sws_.get(), &inv_table, &src_range, &table, &dst_range,
                                 &brightness, &contrast, &saturation) >= 0) {
      const bool full = picture.color_range == AVCOL_RANGE_JPEG;
      if (picture.colorspace != AVCOL_SPC_UNSPECIFIED || full) {
        const int* src = picture.colorspace == AVCOL_SPC_UNSPECIFIED
                             ? inv_table
                             : sws_getCoefficients(picture.colorspace);
        sws_setColorspaceDetails(sws_.get(), src, full ? 1 : 0, sws_getCoefficients(SWS_CS_ITU709),
                                 1, brightness, contrast, saturation);
      }
    }
  }

  av::FramePtr out(av_frame_alloc());
  if (!out) throw common::Panic("out of memory for an RGBA frame");
  out->format = AV_PIX_FMT_RGBA;
  out->width = in_width_;
  out->height = in_height_;
  if (const int rc = av_frame_get_buffer(out.get(), 32); rc < 0) {
    return common::fail(fmt::format("scale: {}", av::error_text(rc)));
  }
  if (picture.format != in_format_ || picture.width != in_width_ || picture.height != in_height_) {
    return common::fail(fmt::format("scale: {}", av::error_text(AVERROR_INPUT_CHANGED)));
  }
  sws_scale(sws_.get(), picture.data, picture.linesize, 0, picture.height, out->data,
            out->linesize);
  return out;
}

namespace {
namespace gpu = platform::gpu;

std::span<const std::byte> plane_bytes(const AVFrame& picture, int plane, std::uint32_t rows) {
  return {reinterpret_cast<const std::byte*>(picture.data[plane]),
          static_cast<std::size_t>(picture.linesize[plane]) * rows};
}

dwelmor_engine::media::DecodedFrame gpu_frame(std::shared_ptr<gpu::Texture> texture,
                                              std::uint64_t number, bool opaque) {
  const std::uint32_t w = texture->width();
  const std::uint32_t h = texture->height();
  return dwelmor_engine::media::DecodedFrame::gpu(
      w, h, number,
      std::make_shared<const dwelmor_engine::media::OwnedTexture>(
          dwelmor_engine::media::OwnedTexture{std::move(texture), w, h, opaque}));
}

// The texture of one converted picture: drawn into by the YUV pass, or uploaded to.
gpu::TextureDescriptor frame_descriptor(std::uint32_t w, std::uint32_t h, bool drawn) {
  if (drawn) {
    return {.label = "export-frame",
            .size = {w, h, 1},
            .format = gpu::TextureFormat::Rgba8UnormSrgb,
            .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding |
                     gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst,
            .view_formats = {gpu::TextureFormat::Rgba8Unorm}};
  }
  return {.label = "export-frame",
          .size = {w, h, 1},
          .format = gpu::TextureFormat::Rgba8UnormSrgb,
          .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst};
}

// A texture for one converted picture: the pool's when there is one.
common::Result<std::shared_ptr<gpu::Texture>> frame_texture(const Upload& upload, std::uint32_t w,
                                                            std::uint32_t h, bool drawn) {
  if (upload.pool) return upload.pool->take(w, h, drawn);
  return upload.device->create_texture(frame_descriptor(w, h, drawn));
}

// `opaque`: the picture has no alpha (every texel's alpha is 1).
dwelmor_engine::media::DecodedFrame wrap_frame(const Upload& upload,
                                               std::shared_ptr<gpu::Texture> texture,
                                               std::uint64_t number, bool opaque) {
  if (upload.pool) return upload.pool->frame(std::move(texture), number, opaque);
  return gpu_frame(std::move(texture), number, opaque);
}

}  // namespace

FramePool::FramePool(std::shared_ptr<gpu::Device> device) : device_(std::move(device)) {}

common::Result<std::shared_ptr<gpu::Texture>> FramePool::take(std::uint32_t width,
                                                              std::uint32_t height, bool drawn) {
  {
    std::lock_guard lock(mu_);
    if (auto it = idle_.find({width, height, drawn}); it != idle_.end() && !it->second.empty()) {
      auto texture = std::move(it->second.back());
      it->second.pop_back();
      return texture;
    }
  }
  return device_->create_texture(frame_descriptor(width, height, drawn));
}

dwelmor_engine::media::DecodedFrame FramePool::frame(std::shared_ptr<gpu::Texture> texture,
                                                     std::uint64_t number, bool opaque) {
  using dwelmor_engine::media::OwnedTexture;
  const std::uint32_t w = texture->width();
  const std::uint32_t h = texture->height();
  std::weak_ptr<FramePool> home = weak_from_this();
  std::shared_ptr<OwnedTexture> owned(new OwnedTexture{std::move(texture), w, h, opaque},
                                      [home](OwnedTexture* t) {
                                        if (auto pool = home.lock())
                                          pool->give_back(std::move(t->texture));
                                        delete t;
                                      });
  return dwelmor_engine::media::DecodedFrame::gpu(w, h, number, std::move(owned));
}

void FramePool::give_back(std::shared_ptr<gpu::Texture> texture) {
  if (!texture) return;
  const bool drawn = gpu::has(texture->usage(), gpu::TextureUsage::RenderAttachment);
  std::lock_guard lock(mu_);
  auto& list = idle_[{texture->width(), texture->height(), drawn}];
  if (list.size() < kIdlePerSize) list.push_back(std::move(texture));
}

std::size_t FramePool::idle() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [size, list] : idle_) n += list.size();
  return n;
}

common::Result<dwelmor_engine::media::DecodedFrame> Converter::convert(const AVFrame& picture,
                                                                       std::uint64_t number,
                                                                       const Upload& upload) {
  const auto started = std::chrono::steady_clock::now();
  const bool gpu_path = upload.yuv && yuv::takes_gpu_path(picture);
  auto frame = !gpu_path               ? convert_on_cpu(picture, number, upload)
               : upload.yuv_maths_here ? convert_maths_here(picture, number, upload)
                                       : convert_on_gpu(picture, number, upload);
  // The texture keeps the stored picture; the layer pass turns and stretches it as it reads.
  if (frame) frame->display = display_of(picture);
  timing::SCALE_NS.fetch_add(timing::elapsed_ns(started), std::memory_order_relaxed);
  return frame;
}

common::Result<dwelmor_engine::media::DecodedFrame> Converter::convert_on_gpu(
    const AVFrame& picture, std::uint64_t number, const Upload& upload) {
  PLOVIK_RETURN_IF_ERROR(picture_fits(picture));
  const auto w = static_cast<std::uint32_t>(picture.width);
  const auto h = static_cast<std::uint32_t>(picture.height);
  gpu::Device& device = *upload.device;
  gpu::Queue& queue = *upload.queue;
  if (!planes_ || planes_->width != w || planes_->height != h) {
    planes_.reset();
    PLOVIK_ASSIGN_OR_RETURN(auto planes, yuv::Planes::create(device, *upload.yuv, w, h));
    planes_ = std::move(planes);
  }
  const auto row_layout = [&](int plane) {
    return gpu::TexelCopyBufferLayout{.bytes_per_row =
                                          static_cast<std::uint32_t>(picture.linesize[plane])};
  };
  PLOVIK_RETURN_IF_ERROR(
      queue.write_texture({planes_->y}, plane_bytes(picture, 0, h), row_layout(0), {w, h, 1}));
  PLOVIK_RETURN_IF_ERROR(queue.write_texture({planes_->u}, plane_bytes(picture, 1, h / 2),
                                             row_layout(1), {w / 2, h / 2, 1}));
  PLOVIK_RETURN_IF_ERROR(queue.write_texture({planes_->v}, plane_bytes(picture, 2, h / 2),
                                             row_layout(2), {w / 2, h / 2, 1}));
  const auto words = yuv::params_for(picture).words();
  PLOVIK_RETURN_IF_ERROR(queue.write_buffer(*planes_->params, 0, std::as_bytes(std::span(words))));

  // Stored through a non-sRGB view, so the bytes are exactly the pass's integers; the compositor
  // reads the texture through its sRGB format like any uploaded frame.
  PLOVIK_ASSIGN_OR_RETURN(auto texture, frame_texture(upload, w, h, true));
  PLOVIK_ASSIGN_OR_RETURN(auto bytes_view, texture->create_view({"export-frame-bytes",
                                                                 gpu::TextureFormat::Rgba8Unorm}));
  PLOVIK_ASSIGN_OR_RETURN(const auto pipeline, upload.yuv->pipeline());
  auto encoder = device.create_command_encoder("yuv");
  {
    // The triangle covers every pixel: nothing to clear first.
    auto pass = encoder.begin_render_pass({"yuv-to-rgba", {bytes_view, gpu::LoadOp::Discard}});
    pass.set_pipeline(*pipeline);
    pass.set_bind_group(0, *planes_->bind);
    pass.draw(3);
  }
  PLOVIK_ASSIGN_OR_RETURN(auto commands, encoder.finish());
  PLOVIK_RETURN_IF_ERROR(queue.submit(std::move(commands)));
  return wrap_frame(upload, std::move(texture), number, true);
}

common::Result<dwelmor_engine::media::DecodedFrame> Converter::convert_maths_here(
    const AVFrame& picture, std::uint64_t number, const Upload& upload) {
  PLOVIK_RETURN_IF_ERROR(picture_fits(picture));
  const auto w = static_cast<std::uint32_t>(picture.width);
  const auto h = static_cast<std::uint32_t>(picture.height);
  rgba_.resize(std::size_t{w} * h * 4);
  yuv::to_rgba(picture, yuv::params_for(picture), rgba_.data(), std::size_t{w} * 4);
  // The texture of the pass, so that the frame is in every way the one the pass would draw.
  PLOVIK_ASSIGN_OR_RETURN(auto texture, frame_texture(upload, w, h, true));
  PLOVIK_RETURN_IF_ERROR(upload.queue->write_texture({texture}, std::as_bytes(std::span(rgba_)),
                                                     {.bytes_per_row = w * 4}, {w, h, 1}));
  return wrap_frame(upload, std::move(texture), number, true);
}

common::Result<dwelmor_engine::media::DecodedFrame> Converter::convert_on_cpu(
    const AVFrame& picture, std::uint64_t number, const Upload& upload) {
  PLOVIK_ASSIGN_OR_RETURN(av::FramePtr rgba, scale_rgba(picture));
  const auto w = static_cast<std::uint32_t>(rgba->width);
  const auto h = static_cast<std::uint32_t>(rgba->height);
  PLOVIK_ASSIGN_OR_RETURN(auto texture, frame_texture(upload, w, h, false));
  PLOVIK_RETURN_IF_ERROR(upload.queue->write_texture(
      {texture}, plane_bytes(*rgba, 0, h),
      {.bytes_per_row = static_cast<std::uint32_t>(rgba->linesize[0])}, {w, h, 1}));
  const AVPixFmtDescriptor* format =
      av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
  const bool opaque = format != nullptr && (format->flags & AV_PIX_FMT_FLAG_ALPHA) == 0;
  return wrap_frame(upload, std::move(texture), number, opaque);
}

}  // namespace framekiln::media_ffmpeg
