// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Bit-level tools for H.264 and HEVC streams kept in MP4/MOV: the decoder configuration record
// (avcC / hvcC), the few SPS fields that decide whether a stream can be copied, length-prefixed
// access units split into NAL units, and the rewriting of parameter-set ids in VPS, SPS, PPS and
// slice headers, so that pieces from different sources can share one output track. A slice
// header is read to its end (slice_header.cpp) when its new PPS id changes the header's length
// by other than whole bytes.
//
//   PLOVIK_ASSIGN_OR_RETURN(Config config, parse_config(/*hevc=*/false, extradata));
//   IdMap map{.vps = {}, .sps = {{0, 1}}, .pps = {{0, 1}}};
//   PLOVIK_ASSIGN_OR_RETURN(map.syntax, slice_syntax(/*hevc=*/false, config.param_sets));
//   PLOVIK_ASSIGN_OR_RETURN(auto au, rewrite_access_unit(false, packet, config.nal_length_size,
//                                                        map));
//
// The reading of NAL units, bits and SEI that the decoder's open shares (BitReader, unescape,
// split_nals) lives in framekiln/frames/nal.hpp and is named here too.
//
// Every input is outside bytes. Nothing here throws, asserts or logs on bad input: every read is
// bounds-checked and every failure is an error text beginning "bitstream: ", "avcC: ", "hvcC: "
// or "config: " (the smart path falls back to a full render on these). Loops are bounded by the
// syntax or by the bits left (every ue/se consumes at least one bit).
// Pure functions; any thread.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "framekiln/frames/nal.hpp"

namespace framekiln::bitstream {

using nal::BitReader;
using nal::Bytes;
using nal::ByteSpan;
using nal::split_nals;
using nal::unescape;

enum class Codec : std::uint8_t { H264, Hevc };

// "H264" or "Hevc".
std::string_view debug_text(Codec codec);

// One parameter set of a configuration record: its NAL type and the whole NAL unit (header
// included, emulation prevention kept).
struct ParamSet {
  std::uint8_t nal_type = 0;
  Bytes nal;
  bool operator==(const ParamSet&) const = default;
};

// A parsed decoder configuration record.
struct Config {
  std::vector<ParamSet> param_sets;  // in record order
  Bytes record;                      // the whole record as given (the muxer compares it)
  std::uint8_t nal_length_size = 4;  // 1 to 4
  bool hevc = false;
  bool operator==(const Config&) const = default;
};

struct H264Sps {
  std::uint32_t seq_parameter_set_id = 0;
  std::uint32_t chroma_format_idc = 1;
  std::uint32_t bit_depth_luma = 8;  // 8 + the coded value (saturating)
  std::uint32_t bit_depth_chroma = 8;
  std::uint8_t profile_idc = 0;
  std::uint8_t constraint_flags = 0;  // constraint_set0..5 and the two reserved bits
  std::uint8_t level_idc = 0;
  bool frame_mbs_only_flag = true;
  // What shapes a slice header.
  bool separate_colour_plane = false;
  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t pic_order_cnt_type = 0;
  std::uint32_t log2_max_poc_lsb = 4;
  bool delta_pic_order_always_zero = false;
  bool operator==(const H264Sps&) const = default;
};

struct HevcSps {
  // Bit positions in the unescaped payload after the 2-byte NAL header: where
  // sps_seq_parameter_set_id begins, and right after it.
  std::size_t sps_id_begin = 0;
  std::size_t sps_id_end = 0;
  std::uint32_t video_parameter_set_id = 0;
  std::uint32_t seq_parameter_set_id = 0;
  std::uint32_t chroma_format_idc = 1;
  std::uint32_t bit_depth_luma = 8;  // 8 + the coded value (saturating)
  std::uint32_t bit_depth_chroma = 8;
  std::uint8_t general_level_idc = 0;
  bool operator==(const HevcSps&) const = default;
};

// The fields of one PPS and its SPS that decide how long a slice header naming the PPS is.
struct SliceSyntax {
  bool hevc = false;
  std::uint32_t pps_id = 0;
  std::uint32_t chroma_array_type = 1;
  bool separate_colour_plane = false;
  std::uint32_t num_ref_idx_default[2] = {0, 0};  // num_ref_idx_lX_default_active_minus1
  bool weighted_pred = false;
  std::uint32_t weighted_bipred = 0;  // H.264 weighted_bipred_idc, HEVC weighted_bipred_flag
  std::uint32_t log2_max_poc_lsb = 4;
  // H.264
  bool cabac = false;
  std::uint32_t log2_max_frame_num = 4;
  bool frame_mbs_only = true;
  std::uint32_t poc_type = 0;
  bool delta_pic_order_always_zero = false;
  bool bottom_field_pic_order_in_frame_present = false;
  bool redundant_pic_cnt_present = false;
  bool deblocking_filter_control_present = false;
  // HEVC
  struct Rps {  // a short-term reference picture set: (delta POC, used by the current picture)
    std::vector<std::pair<std::int64_t, bool>> s0, s1;
  };
  bool dependent_slice_segments_enabled = false;
  bool output_flag_present = false;
  std::uint32_t num_extra_slice_header_bits = 0;
  std::uint64_t pic_size_in_ctbs = 0;
  std::vector<Rps> st_rps;
  bool long_term_ref_pics_present = false;
  std::vector<bool> lt_sps_used;
  bool temporal_mvp = false;
  bool sao = false;
  bool cabac_init_present = false;
  bool lists_modification_present = false;
  bool slice_chroma_qp_offsets_present = false;
  bool chroma_qp_offset_list_enabled = false;
  bool deblocking_filter_override_enabled = false;
  bool pps_deblocking_filter_disabled = false;
  bool loop_filter_across_slices = false;
  bool entry_points = false;  // tiles or wavefronts
  bool header_extension_present = false;
};

// Slice syntax by PPS id.
using SliceSyntaxTable = std::map<std::uint32_t, SliceSyntax>;

// The slice syntax of every PPS among `sets` (NAL types as in a Config). Errors: reading errors,
// "bitstream: PPS {} names SPS {}, which is not there", "bitstream: slice groups", "bitstream:
// PPS extensions beyond the range extension", and "bitstream: {field} {value} out of range".
common::Result<SliceSyntaxTable> slice_syntax(bool hevc, std::span<const ParamSet> sets);

// Bit positions in a slice's unescaped payload (after the NAL header).
struct SliceHeader {
  std::uint32_t pps_id = 0;
  std::size_t pps_begin = 0;  // where the PPS id's code starts
  std::size_t pps_end = 0;    // and right after it
  // Right after the header's last field (before HEVC's byte_alignment() or H.264's CABAC
  // alignment bits). Equal to pps_end when not read (no table, or H.264 CAVLC).
  std::size_t end = 0;
  bool byte_aligned_data = false;  // the slice data starts on a byte
};

// Reads a slice header up to its PPS id, and with `syntax` to its end. Errors: reading errors,
// "bitstream: slice of PPS {}, which is not there", and values out of the standard's range.
common::Result<SliceHeader> read_slice_header(bool hevc, ByteSpan nal, const Bytes& payload,
                                              const SliceSyntaxTable* syntax);

// New parameter-set ids for one decoder configuration: (old id, new id) pairs per kind.
struct IdMap {
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  Pairs vps;
  Pairs sps;
  Pairs pps;
  // The configuration's slice syntax by old PPS id: needed where a PPS id's code changes length
  // by other than whole bytes.
  SliceSyntaxTable syntax;

  // Whether every pair of all three lists keeps its id.
  bool is_identity() const;
  // The new id of `id` in `list`, or "bitstream: parameter set {} not in the stream's
  // configuration".
  static common::Result<std::uint32_t> get(const Pairs& list, std::uint32_t id);
};

// Collects bits most significant first into bytes.
class BitWriter {
 public:
  void bit(std::uint32_t b);
  // The low `n` bits of `v` (n at most 32), most significant first.
  void bits(std::uint32_t v, unsigned n);
  // Exp-Golomb ue(v) of `v`.
  void ue(std::uint32_t v);
  // The bits [from, to) of `src` (clamped to its size). Bit by bit until both sides are
  // byte-aligned, then whole bytes, then the remaining bits.
  void copy_bits(ByteSpan src, std::size_t from, std::size_t to);
  // Bits of `src` from bit `from` one by one until this writer is byte-aligned, then whole bytes
  // to the end of `src` (bit by bit when the two sides' alignments differ).
  void copy_tail_aligned(ByteSpan src, std::size_t from);

  bool aligned() const { return fill_ == 0; }
  std::size_t bit_count() const { return bytes_.size() * 8 + fill_; }
  // The whole bytes written so far (a partly filled byte is not included).
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::uint8_t current_ = 0;
  unsigned fill_ = 0;  // bits in current_
};

// Bit length of the ue(v) code of `v`: 2 × floor(log2(v + 1)) + 1.
unsigned ue_length(std::uint32_t v);

// A NAL unit made of the header of `nal` (its first byte, or two for HEVC) and the writer's bytes
// escaped: 03 before any 00, 01, 02 or 03 that follows two 00 bytes, and 03 at the end when the
// escaped payload ends in 00.
Bytes with_header(bool hevc, ByteSpan nal, const BitWriter& writer);

// Parses an AVCDecoderConfigurationRecord (hevc false) or an HEVCDecoderConfigurationRecord.
// Errors: "avcC: not a configuration record (Annex B extradata?)", "avcC: truncated",
// "hvcC: not a configuration record", "hvcC: truncated", "config: truncated",
// "config: truncated set".
common::Result<Config> parse_config(bool hevc, ByteSpan record);

// The copy-relevant fields of an H.264 SPS NAL unit (with its 1-byte header). Reading errors.
common::Result<H264Sps> parse_h264_sps(ByteSpan nal);
// The copy-relevant fields of an HEVC SPS NAL unit (with its 2-byte header). Reading errors.
common::Result<HevcSps> parse_hevc_sps(ByteSpan nal);

// A VPS, SPS or PPS NAL unit with its own id and the ids it refers to replaced through `map`;
// other NAL types come back unchanged. The bits after the ids are copied as they are.
// Errors: reading errors, IdMap::get's, "bitstream: no rbsp stop bit", and "bitstream: vps {}
// does not fit in 4 bits" for a new VPS id above 15.
common::Result<Bytes> rewrite_param_set(bool hevc, ByteSpan nal, const IdMap& map);

// A slice NAL unit with its PPS id replaced through `map.pps`. An id that maps to itself returns
// the unit byte for byte. A code that changes length by whole bytes moves the rest bytewise;
// any other length shifts the rest of the header bit by bit (read to its end with
// `map.syntax`), re-aligns byte-aligned slice data and moves that bytewise, or shifts CAVLC slice
// data with the header. Reading, read_slice_header's and IdMap::get errors.
common::Result<Bytes> rewrite_slice(bool hevc, ByteSpan nal, const IdMap& map);

// An access unit with every unit's ids rewritten through `map`, written with 4-byte lengths
// whatever `nal_length_size` was. Units of length 0 are dropped. Unless the map is the identity,
// SEI, end-of-sequence, end-of-stream and filler units are dropped (they may describe the source
// stream rather than the output). With the identity map the units are only re-framed.
// The first error of any step.
common::Result<Bytes> rewrite_access_unit(bool hevc, ByteSpan data, unsigned nal_length_size,
                                          const IdMap& map);

}  // namespace framekiln::bitstream

// "{}" of a Codec is its debug text.
template <>
struct fmt::formatter<framekiln::bitstream::Codec> : fmt::formatter<std::string_view> {
  auto format(framekiln::bitstream::Codec codec, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(framekiln::bitstream::debug_text(codec), ctx);
  }
};
