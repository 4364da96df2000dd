// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/encode/smart/smart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "dwelmor_engine/timeline/effect.hpp"
#include "framekiln/frames/direct.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"
#include "framekiln/frames/nal.hpp"

namespace framekiln::smart {
namespace {

using dwelmor_engine::timeline::LayerNode;
using dwelmor_engine::timeline::Timeline;

// Plans a smart render: for each output frame of a timeline range it decides whether the picture
// can be taken unchanged from a source H.264/HEVC file or must be rendered. build_plan resolves
// every frame to a single untouched clip and scans each source file once; scan_source refuses
// formats a copy cannot carry, and index_packets maps packets to frame numbers and finds the
// keyframes where a copy may cleanly begin. form_pieces then splits the range into Copy pieces,
// which start and end on those cuts, and Render pieces. source_without_ids checks that all copied
// configuration records fit into one output record's parameter-set ids. While one does not,
// build_plan turns that source's frames back into renders and forms the pieces again.
const auto& logger() {
  static const auto log = common::log::get("framekiln::smart");
  return log;
}

constexpr std::uint64_t kNoPacket = std::numeric_limits<std::uint64_t>::max();

// A zero denominator (an unknown rate) yields 30.0 instead of dividing by zero.
double rate_of(AVRational r) { return r.den != 0 ? static_cast<double>(r.num) / r.den : 30.0; }

// FFmpeg's name lookups give null for values they do not know, so the raw number is printed
// instead.
std::string name_or_number(const char* name, int value) {
  return name != nullptr ? std::string(name) : std::to_string(value);
}

// index_packets refuses the whole source at the first unit of one of these types.
bool nal_refused_h264(std::uint8_t type) {
  // Data partitions (2-4), SPS extensions and prefix units of scalable and multiview coding
  // (13-15), auxiliary pictures and extension slices (19-21): their pictures need more than
  // the plain decoding path the copy rests on.
  static constexpr std::array<std::uint8_t, 9> kRefused = {2, 3, 4, 13, 14, 15, 19, 20, 21};
  return std::ranges::find(kRefused, type) != kRefused.end();
}

// A parameter set's kind and own id; other units give no kind.
enum class SetKind : std::uint8_t { None, Vps, Sps, Pps };

// HEVC uses types 32, 33 and 34 for VPS, SPS and PPS; H.264 uses 7 and 8 and never yields Vps. The
// enum's values (None 0, Vps 1, Sps 2, Pps 3) also serve as map keys and, minus one, as array
// indexes.
SetKind set_kind(bool hevc, std::uint8_t type) {
  if (hevc) {
    return type == 32   ? SetKind::Vps
           : type == 33 ? SetKind::Sps
           : type == 34 ? SetKind::Pps
                        : SetKind::None;
  }
  return type == 7 ? SetKind::Sps : type == 8 ? SetKind::Pps : SetKind::None;
}

// Every kind other than Vps and Sps prints as "PPS", None included; callers pass only real kinds.
std::string_view kind_name(SetKind kind) {
  return kind == SetKind::Vps ? "VPS" : kind == SetKind::Sps ? "SPS" : "PPS";
}

// An HEVC header has the 6-bit type after the first bit, and H.264 keeps it in the low 5 bits. For
// example, HEVC 0x40 gives 32 (VPS) and H.264 0x67 gives 7 (SPS).
std::uint8_t type_of(bool hevc, std::uint8_t first) {
  return hevc ? static_cast<std::uint8_t>((first >> 1) & 0x3F)
              : static_cast<std::uint8_t>(first & 0x1F);
}

// For HEVC these are the picture types 0-9 and the keyframe types 16-21. For H.264 they are only 1
// (non-IDR) and 5 (IDR); partition types 2-4 are refused elsewhere.
bool is_slice(bool hevc, std::uint8_t type) {
  return hevc ? type <= 9 || (type >= 16 && type <= 21) : type == 1 || type == 5;
}

// The id a parameter set declares, plus the id of the set it depends on where the syntax names
// one; an H.264 SPS leaves refers empty.
struct SetId {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> refers;  // a PPS's SPS, an HEVC SPS's VPS
};

// A VPS id is its first 4 payload bits and a PPS starts with two ue(v) values, its own id and then
// its SPS's. An SPS's id comes after profile fields, so the full parsers are used for it. Short
// units and non-set kinds fail.
common::Result<SetId> set_id(bool hevc, SetKind kind, bitstream::ByteSpan nal) {
  const std::size_t header = hevc ? 2 : 1;
  // Checked before subspan so a unit shorter than its header fails rather than reading out of
  // range.
  if (nal.size() < header) return common::fail("bitstream: read past end");
  const bitstream::Bytes payload = bitstream::unescape(nal.subspan(header));
  bitstream::BitReader r(payload);
  SetId id;
  switch (kind) {
    case SetKind::Vps: {
      PLOVIK_ASSIGN_OR_RETURN(id.id, r.bits(4));
      return id;
    }
    case SetKind::Sps:
      if (hevc) {
        PLOVIK_ASSIGN_OR_RETURN(const auto sps, bitstream::parse_hevc_sps(nal));
        id.id = sps.seq_parameter_set_id;
        id.refers = sps.video_parameter_set_id;
      } else {
        PLOVIK_ASSIGN_OR_RETURN(const auto sps, bitstream::parse_h264_sps(nal));
        id.id = sps.seq_parameter_set_id;
      }
      return id;
    case SetKind::Pps: {
      PLOVIK_ASSIGN_OR_RETURN(id.id, r.ue());
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t sps, r.ue());
      id.refers = sps;
      return id;
    }
    // None falls through to the failure below.
    case SetKind::None:
      break;
  }
  return common::fail("not a parameter set");
}

// A parameter set's content without its header's id-free bits and escaping: the unescaped
// payload with trailing zero bytes dropped, so that the same set compares equal however it
// was framed.
bitstream::Bytes content_of(bool hevc, bitstream::ByteSpan nal) {
  // The min clamps the offset, so a unit shorter than its header gives an empty payload instead of
  // an out-of-range subspan.
  const std::size_t header = hevc ? 2 : 1;
  bitstream::Bytes payload = bitstream::unescape(nal.subspan(std::min(header, nal.size())));
  while (!payload.empty() && payload.back() == 0) payload.pop_back();
  return payload;
}

}  // namespace

// The configuration record's parameter sets by kind and id, checked for sets that name sets
// the record does not hold.
common::Result<RecordSets> record_sets(const bitstream::Config& config) {
  // Keys are (kind as a byte, id); a later set with the same kind and id replaces an earlier one.
  RecordSets sets;
  sets.hevc = config.hevc;
  for (const bitstream::ParamSet& set : config.param_sets) {
    const SetKind kind = set_kind(config.hevc, set.nal_type);
    if (kind == SetKind::None) continue;
    PLOVIK_ASSIGN_OR_RETURN(const SetId id, set_id(config.hevc, kind, set.nal));
    sets.by_id[{static_cast<std::uint8_t>(kind), id.id}] = RecordSets::Entry{
        .nal = set.nal, .content = content_of(config.hevc, set.nal), .refers = id.refers};
  }
  // The references are checked only after every set is stored, so the order of sets inside the
  // record does not matter.
  for (const auto& [key, entry] : sets.by_id) {
    if (!entry.refers) continue;
    const auto kind = static_cast<SetKind>(key.first);
    // Only a PPS and an HEVC SPS carry refers: a PPS names an SPS, an SPS names a VPS. A record
    // whose PPS 0 names SPS 1 while holding only SPS 0 fails here.
    const SetKind named = kind == SetKind::Pps ? SetKind::Sps : SetKind::Vps;
    if (!sets.by_id.contains({static_cast<std::uint8_t>(named), *entry.refers})) {
      return common::fail(
          fmt::format("the configuration record's {} {} names {} {}, which it "
                      "does not hold",
                      kind_name(kind), key.second, kind_name(named), *entry.refers));
    }
  }
  return sets;
}

// One NAL unit of a packet against the record: empty units, parameter sets that differ from
// (or are missing in) the record, and slices that name a PPS the record lacks are refused.
common::Status check_unit(const RecordSets& sets, bitstream::ByteSpan unit) {
  // Runs for every NAL unit of every packet from index_packets, against the sets record_sets
  // collected.
  const bool hevc = sets.hevc;
  if (unit.empty()) return common::fail("an empty NAL unit");
  const std::uint8_t type = type_of(hevc, unit[0]);
  if (const SetKind kind = set_kind(hevc, type); kind != SetKind::None) {
    PLOVIK_ASSIGN_OR_RETURN(const SetId id, set_id(hevc, kind, unit));
    const auto found = sets.by_id.find({static_cast<std::uint8_t>(kind), id.id});
    if (found == sets.by_id.end()) {
      return common::fail(fmt::format("{} {} inside the stream is not in the configuration record",
                                      kind_name(kind), id.id));
    }
    const RecordSets::Entry& entry = found->second;
    // A byte-identical unit passes at once. Otherwise the contents are compared with escaping and
    // trailing zero bytes removed, so an in-band repeat that only adds a trailing zero still
    // matches the record.
    if (!std::ranges::equal(entry.nal, unit) && entry.content != content_of(hevc, unit)) {
      return common::fail("parameter sets change inside the stream");
    }
    return {};
  }
  // Units that are neither parameter sets nor slices (SEI and the like) pass unchecked here.
  if (!is_slice(hevc, type)) return {};
  // The PPS id sits within the first few bytes.
  const bitstream::ByteSpan head = unit.first(std::min<std::size_t>(unit.size(), 48));
  const bitstream::Bytes payload =
      bitstream::unescape(head.subspan(std::min<std::size_t>(head.size(), hevc ? 2 : 1)));
  PLOVIK_ASSIGN_OR_RETURN(const bitstream::SliceHeader slice,
                          bitstream::read_slice_header(hevc, head, payload, nullptr));
  // The slice's PPS must be in the record; an in-band-only PPS would already have failed above as
  // missing.
  if (!sets.by_id.contains({static_cast<std::uint8_t>(SetKind::Pps), slice.pps_id})) {
    return common::fail(
        fmt::format("a slice names PPS {}, which the stream does not define", slice.pps_id));
  }
  return {};
}

namespace {

// Everything about one source except its bitrate verdict, or the reason it cannot be copied.
common::Result<SourceScan> scan_source(const std::filesystem::path& path,
                                       const SmartTarget& target) {
  // A failed open is reported with the quoted path and the opener's error.
  auto input = media_ffmpeg::open_local_input(path.string());
  if (!input) {
    return common::fail(
        fmt::format("open {}: {}", common::debug_quoted(path.string()), input.error()));
  }
  AVFormatContext& in = **input;
  // av_find_best_stream picks FFmpeg's preferred video stream; other video streams are ignored.
  const int index = av_find_best_stream(&in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return common::fail("no video stream");
  const AVStream& stream = *in.streams[index];
  const AVCodecParameters& par = *stream.codecpar;
  // avg_frame_rate is used both for the rate test and for turning the packet count into seconds.
  const double rate = rate_of(stream.avg_frame_rate);

  std::optional<bitstream::Codec> codec;
  if (par.codec_id == AV_CODEC_ID_H264) codec = bitstream::Codec::H264;
  if (par.codec_id == AV_CODEC_ID_HEVC) codec = bitstream::Codec::Hevc;
  if (!codec) {
    return common::fail(
        fmt::format("codec {} is not a delivery codec", avcodec_get_name(par.codec_id)));
  }
  if (*codec != target.codec) {
    return common::fail(fmt::format("{} source in a {} delivery", *codec, target.codec));
  }
  // Negative sizes are refused before the casts, which would otherwise turn them into huge
  // unsigned values.
  if (par.width < 0 || par.height < 0 || static_cast<std::uint32_t>(par.width) != target.width ||
      static_cast<std::uint32_t>(par.height) != target.height) {
    return common::fail(fmt::format("{}x{} source in a {}x{} delivery", par.width, par.height,
                                    target.width, target.height));
  }
  // Only planar YUV420P passes; other 4:2:0 layouts and depths are refused here.
  if (par.format != AV_PIX_FMT_YUV420P) {
    return common::fail(fmt::format("pixel format {} is not 8-bit 4:2:0", par.format));
  }
  // An untagged matrix is refused although untagged primaries and transfer pass: the copied
  // pictures land in a BT.709-tagged file, and an untagged source may have been meant otherwise.
  if (par.color_space != AVCOL_SPC_BT709) {
    return common::fail(
        fmt::format("colour matrix {} is not BT.709",
                    name_or_number(av_color_space_name(par.color_space), par.color_space)));
  }
  // Full (JPEG) range is refused; limited and unspecified range pass.
  if (par.color_range == AVCOL_RANGE_JPEG) return common::fail("full-range source");
  if (par.color_primaries != AVCOL_PRI_BT709 && par.color_primaries != AVCOL_PRI_UNSPECIFIED) {
    return common::fail(fmt::format(
        "primaries {}",
        name_or_number(av_color_primaries_name(par.color_primaries), par.color_primaries)));
  }
  if (par.color_trc != AVCOL_TRC_BT709 && par.color_trc != AVCOL_TRC_UNSPECIFIED) {
    return common::fail(
        fmt::format("transfer {} (HDR or log footage renders)",
                    name_or_number(av_color_transfer_name(par.color_trc), par.color_trc)));
  }
  // An unknown field order passes here; field-coded H.264 is still caught by check_parameter_sets.
  if (par.field_order != AV_FIELD_UNKNOWN && par.field_order != AV_FIELD_PROGRESSIVE) {
    return common::fail("interlaced source");
  }
  // The stream's own aspect ratio and the container's: both end up describing the copy.
  for (const AVRational sar : {par.sample_aspect_ratio, stream.sample_aspect_ratio}) {
    // A zero numerator means unknown and num == den means square, so 1:1 passes and 4:3 is
    // refused.
    if (sar.num != 0 && sar.num != sar.den) {
      return common::fail(fmt::format("non-square pixels {}:{}", sar.num, sar.den));
    }
  }
  // The delivery carries no display matrix: a source turned or mirrored by one is drawn, as the
  // matrix says. A matrix of no quarter turn or mirroring is drawn as stored, which a copy is.
  std::size_t matrix_size = 0;
  // Nine 32-bit entries (36 bytes) are needed; shorter side data is ignored.
  if (const std::uint8_t* matrix =
          av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
      matrix != nullptr && matrix_size >= 9 * sizeof(std::int32_t)) {
    std::array<std::int32_t, 9> m{};
    // Copied out because the side data's bytes carry no alignment guarantee for int32 reads.
    std::memcpy(m.data(), matrix, sizeof(m));
    const auto orientation = media_ffmpeg::orientation_of(m);
    if (orientation && *orientation != 0) {
      return common::fail("rotated or mirrored source");
    }
  }
  // Both the average and the stream's base rate must match within 0.001, the base rate only when
  // known. A 29.970 fps source (30000/1001) in a 30 fps delivery is off by 0.03 and refused. The
  // negated form also refuses a NaN rate.
  const bool rate_off = !(std::abs(rate - target.fps) < 0.001) ||
                        (stream.r_frame_rate.den != 0 &&
                         !(std::abs(rate_of(stream.r_frame_rate) - target.fps) < 0.001));
  if (rate_off) {
    return common::fail(
        fmt::format("{:.3f} fps source in a {:.3f} fps delivery", rate, target.fps));
  }

  const bool hevc = *codec == bitstream::Codec::Hevc;
  // Null extradata or a negative size gives an empty span, which parse_config then has to reject.
  const bitstream::ByteSpan extradata(
      par.extradata,
      par.extradata != nullptr ? static_cast<std::size_t>(std::max(par.extradata_size, 0)) : 0);
  PLOVIK_ASSIGN_OR_RETURN(bitstream::Config config, bitstream::parse_config(hevc, extradata));
  PLOVIK_RETURN_IF_ERROR(check_parameter_sets(config));
  // Where a PPS id must change, slice headers are read to their end with these.
  PLOVIK_RETURN_IF_ERROR(bitstream::slice_syntax(hevc, config.param_sets));
  PLOVIK_ASSIGN_OR_RETURN(PacketIndex packets, index_packets(in, index, config));

  // Bits per second over the packet count's duration: 300 packets at 30 fps and 15,000,000 bytes
  // give 10 s and 12 Mb/s. The 1e-6 floor avoids a division by zero.
  const double seconds = static_cast<double>(packets.packet_count) / rate;
  const double bitrate = static_cast<double>(packets.byte_total) * 8.0 / std::max(seconds, 1e-6);
  return SourceScan{
      .path = path, .config = std::move(config), .index = std::move(packets), .bitrate = bitrate};
}

}  // namespace

// Only SPS units are examined, and each must be 8-bit 4:2:0. H.264 must also be frame-only; HEVC
// keeps frames_only true. A record with no SPS at all is refused, because sets carried only
// in-band are never trusted here.
common::Status check_parameter_sets(const bitstream::Config& config) {
  bool any = false;
  for (const bitstream::ParamSet& set : config.param_sets) {
    if (config.hevc ? set.nal_type != 33 : set.nal_type != 7) continue;
    any = true;
    std::uint32_t chroma = 0, luma_depth = 0, chroma_depth = 0;
    bool frames_only = true;
    if (config.hevc) {
      PLOVIK_ASSIGN_OR_RETURN(const bitstream::HevcSps sps, bitstream::parse_hevc_sps(set.nal));
      chroma = sps.chroma_format_idc;
      luma_depth = sps.bit_depth_luma;
      chroma_depth = sps.bit_depth_chroma;
    } else {
      PLOVIK_ASSIGN_OR_RETURN(const bitstream::H264Sps sps, bitstream::parse_h264_sps(set.nal));
      chroma = sps.chroma_format_idc;
      luma_depth = sps.bit_depth_luma;
      chroma_depth = sps.bit_depth_chroma;
      frames_only = sps.frame_mbs_only_flag;
    }
    if (chroma != 1 || luma_depth != 8 || chroma_depth != 8) {
      return common::fail("SPS is not 8-bit 4:2:0");
    }
    if (!frames_only) return common::fail("field/MBAFF coding");
  }
  if (!any) return common::fail("no SPS in the configuration record (in-band only)");
  return {};
}

common::Result<PacketIndex> index_packets(AVFormatContext& input, int stream,
                                          const bitstream::Config& config) {
  const bool hevc = config.hevc;
  const unsigned nal_length_size = config.nal_length_size;
  // A record whose sets name missing sets fails before any packet is read.
  PLOVIK_ASSIGN_OR_RETURN(const RecordSets sets, record_sets(config));
  if (stream < 0 || static_cast<unsigned>(stream) >= input.nb_streams) {
    return common::fail("stream vanished");
  }
  const AVStream& st = *input.streams[stream];
  const double time_base = av_q2d(st.time_base);
  // A missing start time counts as 0 when packet timestamps are turned into frame numbers.
  const std::int64_t start = st.start_time == AV_NOPTS_VALUE ? 0 : st.start_time;
  const double rate = media_ffmpeg::numbering_rate(st);
  // Only the video stream's packets are wanted: the demuxer may skip reading the others.
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (static_cast<int>(i) != stream) input.streams[i]->discard = AVDISCARD_ALL;
  }

  PacketIndex index;
  index.stream_index = static_cast<std::uint64_t>(stream);
  av::PacketPtr packet(av_packet_alloc());
  if (!packet) throw common::Panic("out of memory for a packet");
  int rc = 0;
  while ((rc = av_read_frame(&input, packet.get())) >= 0) {
    // Unreferences the packet at the end of every iteration, including the continue and early
    // returns, so av_read_frame always gets an empty packet.
    struct Unref {
      AVPacket* p;
      ~Unref() { av_packet_unref(p); }
    } unref{packet.get()};
    if (packet->stream_index != stream) continue;
    if (packet->pts == AV_NOPTS_VALUE) return common::fail("a packet without a timestamp");
    // kMaxPackets bounds the index vectors' growth for a huge or broken file.
    if (index.frame_of_packet.size() >= kMaxPackets) {
      return common::fail(fmt::format("more than {} packets", kMaxPackets));
    }
    const bitstream::ByteSpan data(packet->data, static_cast<std::size_t>(packet->size));
    // Packets hold NAL units prefixed by lengths of nal_length_size bytes, as the record declares.
    PLOVIK_ASSIGN_OR_RETURN(const auto units, bitstream::split_nals(data, nal_length_size));
    bool key = false;
    for (const bitstream::ByteSpan unit : units) {
      PLOVIK_RETURN_IF_ERROR(check_unit(sets, unit));
      // A turn the stream declares travels with a copy, and a reader of the delivery takes its
      // first keyframe's for the whole file: such a source is drawn, never copied. So is one of
      // a free angle, which the plain path draws as stored and a copy would keep.
      if (const auto declared = nal::orientation_sei(hevc, unit);
          declared && media_ffmpeg::orientation_of(*declared) != std::uint8_t{0}) {
        return common::fail("rotated or mirrored source");
      }
      if (hevc) {
        // nuh_layer_id spans the low bit of byte 0 and the top 5 bits of byte 1. For example, 0x40
        // 0x01 gives layer 0 and 0x41 0x09 gives (1<<5)|1 = 33, which is refused.
        if (unit.size() >= 2 && (((unit[0] & 1) << 5) | (unit[1] >> 3)) != 0) {
          return common::fail("multi-layer HEVC (spatial video) is not copied");
        }
        const unsigned type = (unit[0] >> 1) & 0x3F;
        // A packet counts as a keyframe if any unit is an HEVC picture of types 16-21 or an H.264
        // IDR (5); other H.264 intra pictures do not count.
        key = key || (type >= 16 && type <= 21);
      } else {
        const auto type = static_cast<std::uint8_t>(unit[0] & 0x1F);
        if (nal_refused_h264(type)) {
          return common::fail(fmt::format("H.264 NAL type {} is not copied", type));
        }
        key = key || type == 5;
      }
    }
    // The three vectors grow together, one entry per video packet in demux order.
    index.frame_of_packet.push_back(
        media_ffmpeg::frame_number(packet->pts, start, time_base, rate));
    index.pts.push_back(packet->pts);
    index.keyframe.push_back(key);
    index.byte_total += static_cast<std::uint64_t>(packet->size);
  }
  // Any end other than EOF is a demux error, even after some packets were indexed.
  if (rc != AVERROR_EOF) return common::fail(fmt::format("demux: {}", av::error_text(rc)));

  const std::uint64_t count = index.frame_of_packet.size();
  if (count == 0) return common::fail("no video packets");
  index.packet_count = count;
  // kNoPacket marks frames not yet claimed, so a second packet for the same frame is detected.
  index.packet_of_frame.assign(count, kNoPacket);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t f = index.frame_of_packet[i];
    // Frame numbers must be a permutation of 0..count-1. With 3 packets, frames 0,2,1 pass, while
    // 0,1,3 fails at 3 and 0,1,1 fails at the repeated 1.
    if (f >= count || index.packet_of_frame[f] != kNoPacket) {
      return common::fail(fmt::format(
          "frame numbering has a gap or a repeat at frame {} (variable frame rate?)", f));
    }
    index.packet_of_frame[f] = i;
  }
  // A keyframe is a clean cut when every earlier packet shows an earlier frame and no later one
  // does. The frames being a permutation of 0..count-1, that is: it shows frame i itself and
  // the packets before it show exactly the frames 0..i-1 (their largest is i - 1).
  std::uint64_t largest_before = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t f = index.frame_of_packet[i];
    if (index.keyframe[i] && f == i && (i == 0 || largest_before == i - 1)) index.cuts.insert(f);
    // Packets showing 0,3,1,2,4 with keyframes at packets 0 and 4 give cuts 0 and 4: at i = 4 the
    // largest earlier frame is 3.
    largest_before = i == 0 ? f : std::max(largest_before, f);
  }
  return index;
}

// Walks the Copy pieces in order and returns the source index of the first one whose record's
// distinct ids of some kind exceed what is left. Records equal to one already counted share its
// ids and use none.
std::optional<std::size_t> source_without_ids(std::span<const Piece> pieces,
                                              std::span<const bitstream::Config> configs,
                                              bool hevc) {
  // Free ids of each kind: VPS, SPS, PPS.
  std::array<std::int64_t, 3> left = {16, hevc ? 16 : 32, hevc ? 64 : 256};
  const bool renders =
      std::ranges::any_of(pieces, [](const Piece& p) { return std::holds_alternative<Render>(p); });
  if (renders) {
    // The encoder's stream comes first with one set of each kind.
    for (std::int64_t& l : left) --l;
  }
  // Records are compared by content, so two sources with byte-equal records cost ids only once.
  std::vector<const bitstream::Bytes*> seen;
  for (const Piece& piece : pieces) {
    const auto* copy = std::get_if<Copy>(&piece);
    if (copy == nullptr) continue;
    const bitstream::Config& config = configs[copy->source];
    // The muxer takes a record it has seen before as the same configuration.
    if (std::ranges::any_of(seen, [&](const auto* r) { return *r == config.record; })) continue;
    std::array<std::set<std::uint32_t>, 3> ids;
    for (const bitstream::ParamSet& set : config.param_sets) {
      const SetKind kind = set_kind(hevc, set.nal_type);
      if (kind == SetKind::None) continue;
      auto id = set_id(hevc, kind, set.nal);
      if (!id) return copy->source;  // the plan's checks parsed it; never here
      // Kind minus one indexes the array (Vps 0, Sps 1, Pps 2); a set repeated in a record counts
      // once.
      ids[static_cast<std::size_t>(kind) - 1].insert(id->id);
    }
    for (std::size_t k = 0; k < 3; ++k) {
      // Every kind is checked before anything is subtracted, so a failing source uses no ids. With
      // HEVC and renders, 15 VPS ids remain, and the sixteenth distinct record with one VPS each
      // finds none.
      if (static_cast<std::int64_t>(ids[k].size()) > left[k]) return copy->source;
    }
    for (std::size_t k = 0; k < 3; ++k) left[k] -= static_cast<std::int64_t>(ids[k].size());
    seen.push_back(&config.record);
  }
  return std::nullopt;
}

// frames[i] is the source frame for output frame start + i, or empty when it must render. Runs of
// consecutive frames from one source become a copy trimmed to cuts, with renders on either side.
std::vector<Piece> form_pieces(std::uint64_t start,
                               std::span<const std::optional<FrameSource>> frames,
                               std::span<const Cuts> sources) {
  std::vector<Piece> pieces;
  // Empty ranges are dropped, and a render that directly follows a Render piece extends it, so
  // adjacent renders merge into one piece.
  const auto render = [&pieces](std::uint64_t a, std::uint64_t b) {
    if (a >= b) return;
    if (!pieces.empty()) {
      if (auto* last = std::get_if<Render>(&pieces.back()); last != nullptr && last->end == a) {
        last->end = b;
        return;
      }
    }
    pieces.push_back(Render{.start = a, .end = b});
  };

  std::size_t i = 0;
  while (i < frames.size()) {
    const std::uint64_t a = start + i;
    if (!frames[i]) {
      render(a, a + 1);
      ++i;
      continue;
    }
    const FrameSource first = *frames[i];
    std::size_t j = i + 1;
    // The run continues only while the source frames advance by exactly one per output frame.
    while (j < frames.size() && frames[j] && frames[j]->source == first.source &&
           frames[j]->frame == first.frame + (j - i)) {
      ++j;
    }
    // Output frames [a, b) show source frames [p, q).
    const std::uint64_t b = start + j;
    const std::uint64_t p = first.frame;
    const std::uint64_t q = p + (j - i);
    i = j;

    if (first.source >= sources.size()) {
      throw common::Panic(
          fmt::format("form_pieces: source {} of {}", first.source, sources.size()));
    }
    const Cuts& cuts = sources[first.source];
    // c1 is the first cut at or after p; the copy may not begin before a clean cut.
    const auto c1 = cuts.cuts.lower_bound(p);
    std::optional<std::uint64_t> c2;
    // If the run reaches the source's end, that end serves as the closing cut. Otherwise c2 is the
    // largest cut not above q, so the next source frame after the copy starts a clean cut.
    if (q >= cuts.frame_count) {
      c2 = cuts.frame_count;
    } else if (auto above = cuts.cuts.upper_bound(q); above != cuts.cuts.begin()) {
      c2 = *std::prev(above);
    }
    // p = 10, q = 100, cuts {0, 30, 90}, 200 frames: c1 = 30 and c2 = 90. This copies 60 frames if
    // that is at least kMinCopyFrames, rendering output a..a+20 before and a+80..b after.
    if (c1 == cuts.cuts.end() || *c1 >= q || !c2 || *c2 <= *c1 || *c2 - *c1 < kMinCopyFrames) {
      render(a, b);
      continue;
    }
    render(a, a + (*c1 - p));
    pieces.push_back(Copy{.source = first.source,
                          .start = a + (*c1 - p),
                          .end = a + (*c2 - p),
                          .source_start = *c1,
                          .source_end = *c2});
    render(a + (*c2 - p), b);
  }
  return pieces;
}

Plan build_plan(const Timeline& timeline, std::uint64_t start, std::uint64_t end,
                const SmartTarget& target, const ResolveFn& resolve) {
  Plan plan;
  // An empty or reversed range gives a plan with no pieces and no scans.
  if (end <= start) return plan;

  struct Counts {
    std::uint64_t layers = 0, edited = 0, unresolved = 0, refused = 0, past_end = 0;
  } counts;
  // Each URL is resolved once and each file is scanned once, however many frames use them.
  std::map<std::string, std::optional<std::filesystem::path>> resolved;  // URL → file
  std::map<std::filesystem::path, std::optional<std::size_t>> verdicts;  // file → scan
  std::vector<std::optional<FrameSource>> frames(end - start);

  // Returns the source's index in plan.scans, or nullopt if the file cannot be copied. Copying is
  // allowed up to twice the target bitrate: with 8 Mb/s asked, a 15 Mb/s source is copied and a 17
  // Mb/s one renders.
  const auto verdict_of = [&](const std::filesystem::path& path) -> std::optional<std::size_t> {
    if (auto known = verdicts.find(path); known != verdicts.end()) return known->second;
    std::optional<std::size_t> verdict;
    auto scan = scan_source(path, target);
    const std::string quoted = common::debug_quoted(path.string());
    if (!scan) {
      logger()->info("smart render: {} not copied — {}", quoted, scan.error());
    } else if (scan->bitrate <= 2.0 * target.bitrate) {
      verdict = plan.scans.size();
      plan.scans.push_back(std::move(*scan));
    } else {
      logger()->info("smart render: {} not copied — {:.1f} Mb/s against {:.1f} asked", quoted,
                     scan->bitrate / 1e6, target.bitrate / 1e6);
    }
    verdicts.emplace(path, verdict);
    return verdict;
  };

  // A frame is copyable only with exactly one layer from an untouched clip, a resolved file, an
  // accepted scan, and a frame number inside that file's packet count.
  for (std::uint64_t t = start; t < end; ++t) {
    const std::vector<LayerNode> layers = timeline.resolve_layers(t);
    if (layers.size() != 1) {
      ++counts.layers;
      continue;
    }
    const LayerNode& layer = layers.front();
    const dwelmor_shared::Clip* clip = timeline.video_clip(layer.source.source);
    if (!direct::untouched_clip(timeline, layer)) {
      ++counts.edited;
      continue;
    }
    auto url = resolved.find(clip->src_url);
    if (url == resolved.end()) url = resolved.emplace(clip->src_url, resolve(clip->src_url)).first;
    if (!url->second) {
      ++counts.unresolved;
      continue;
    }
    const std::optional<std::size_t> source = verdict_of(*url->second);
    if (!source) {
      ++counts.refused;
      continue;
    }
    // The scan's packet count is the source's frame count, since numbering was checked to have no
    // gaps.
    if (layer.source.frame >= plan.scans[*source].index.packet_count) {
      ++counts.past_end;
      continue;
    }
    frames[t - start] = FrameSource{.source = *source, .frame = layer.source.frame};
  }
  logger()->debug(
      "smart render: frames that must render — {} with other than one layer, {} edited, {} "
      "unresolved, {} from sources that cannot be copied, {} past a source's end",
      counts.layers, counts.edited, counts.unresolved, counts.refused, counts.past_end);

  std::vector<Cuts> cuts;
  cuts.reserve(plan.scans.size());
  for (const SourceScan& scan : plan.scans) {
    cuts.push_back(Cuts{.cuts = scan.index.cuts, .frame_count = scan.index.packet_count});
  }
  std::vector<bitstream::Config> configs;
  for (const SourceScan& scan : plan.scans) configs.push_back(scan.config);
  const bool hevc = target.codec == bitstream::Codec::Hevc;
  // Every configuration after the first needs ids of its own in the one output record: a source
  // that would find none left renders (counted now, before anything is rendered).
  for (;;) {
    plan.pieces = form_pieces(start, frames, cuts);
    const std::optional<std::size_t> over = source_without_ids(plan.pieces, configs, hevc);
    if (!over) break;
    logger()->info("smart render: {} not copied — no parameter-set ids left for it",
                   common::debug_quoted(plan.scans[*over].path.string()));
    for (std::optional<FrameSource>& frame : frames) {
      if (frame && frame->source == *over) frame.reset();
    }
  }
  return plan;
}

}  // namespace framekiln::smart
