// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/encode/smart/bitstream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

namespace framekiln::bitstream {
namespace {

// Error text shared by every check that finds a unit, or a field inside it, shorter than its
// syntax needs, so callers see one message for all such cases.
constexpr const char* kReadPastEnd = "bitstream: read past end";

// NAL header sizes.
constexpr std::size_t kH264Header = 1;
constexpr std::size_t kHevcHeader = 2;

std::size_t header_size(bool hevc) { return hevc ? kHevcHeader : kH264Header; }

// HEVC keeps the unit type in bits 1 to 6 of its first header byte, and H.264 keeps it in the low
// 5 bits; for example 0x40 gives HEVC type 32 and 0x67 gives H.264 type 7.
std::uint8_t nal_type(bool hevc, std::uint8_t first) {
  return hevc ? static_cast<std::uint8_t>((first >> 1) & 0x3F)
              : static_cast<std::uint8_t>(first & 0x1F);
}

// For example, a coded 2 gives a depth of 10. The clamp keeps values near UINT32_MAX from wrapping
// around to small depths.
std::uint32_t depth_of(std::uint32_t coded) {
  // 8 + a coded value from the stream, held at the top of the range.
  return coded > UINT32_MAX - 8 ? UINT32_MAX : coded + 8;
}

// One set of a configuration record: a 2-byte length and that many bytes.
common::Result<ParamSet> read_set(ByteSpan record, std::size_t& at, std::uint8_t type) {
  // Reads one set at `at` and leaves `at` just past it, so calls chain through a record. The
  // length is big-endian: bytes 00 05 give 5. Both size checks subtract from record.size() and
  // rely on `at` never passing the end, which every advance in this file keeps.
  if (record.size() - at < 2) return common::fail("config: truncated");
  const std::size_t length = (std::size_t{record[at]} << 8) | record[at + 1];
  at += 2;
  if (record.size() - at < length) return common::fail("config: truncated set");
  ParamSet set{.nal_type = type, .nal = Bytes(record.begin() + at, record.begin() + at + length)};
  at += length;
  return set;
}

common::Result<Config> parse_avcc(ByteSpan record) {
  // Records of 6 bytes or fewer are turned away, as is any whose first byte is not 1, so
  // start-code extradata fails here instead of being misread.
  if (record.size() <= 6 || record[0] != 1) {
    return common::fail("avcC: not a configuration record (Annex B extradata?)");
  }
  Config config;
  config.hevc = false;
  // The low two bits of byte 4 hold the length-prefix size minus one, so 3 means 4-byte prefixes.
  // SPS entries are tagged type 7 and PPS entries type 8, which lets later code tell them apart.
  config.nal_length_size = static_cast<std::uint8_t>((record[4] & 3) + 1);
  std::size_t at = 6;
  const unsigned sps_count = record[5] & 0x1F;
  for (unsigned i = 0; i < sps_count; ++i) {
    PLOVIK_ASSIGN_OR_RETURN(ParamSet set, read_set(record, at, 7));
    config.param_sets.push_back(std::move(set));
  }
  // A PPS count byte must follow the last SPS; a record that ends right after the SPS list fails.
  if (at >= record.size()) return common::fail("avcC: truncated");
  const unsigned pps_count = record[at++];
  for (unsigned i = 0; i < pps_count; ++i) {
    PLOVIK_ASSIGN_OR_RETURN(ParamSet set, read_set(record, at, 8));
    config.param_sets.push_back(std::move(set));
  }
  // Bytes after the last PPS (the High profiles' chroma and depth fields) are not needed.
  config.record.assign(record.begin(), record.end());
  return config;
}

common::Result<Config> parse_hvcc(ByteSpan record) {
  if (record.size() <= 22 || record[0] != 1)
    return common::fail("hvcC: not a configuration record");
  Config config;
  config.hevc = true;
  // In hvcC, byte 21 carries the length size in its low bits and byte 22 the array count. Each
  // array has a type byte whose low 6 bits name the NAL type, then a 2-byte big-endian count, so
  // every set takes its type from its array.
  config.nal_length_size = static_cast<std::uint8_t>((record[21] & 3) + 1);
  std::size_t at = 23;
  const unsigned arrays = record[22];
  for (unsigned a = 0; a < arrays; ++a) {
    if (record.size() - at < 3) return common::fail("hvcC: truncated");
    const auto type = static_cast<std::uint8_t>(record[at] & 0x3F);
    const unsigned count = (unsigned{record[at + 1]} << 8) | record[at + 2];
    at += 3;
    for (unsigned i = 0; i < count; ++i) {
      PLOVIK_ASSIGN_OR_RETURN(ParamSet set, read_set(record, at, type));
      config.param_sets.push_back(std::move(set));
    }
  }
  config.record.assign(record.begin(), record.end());
  return config;
}

// The payload of a NAL unit after its header, unescaped; "bitstream: read past end" when the
// unit is shorter than its header.
common::Result<Bytes> payload_of(bool hevc, ByteSpan nal) {
  if (nal.size() < header_size(hevc)) return common::fail(kReadPastEnd);
  return unescape(nal.subspan(header_size(hevc)));
}

// The scaling_list() syntax over `size` entries: deltas are read only while the next scale is
// not 0, and the last scale keeps its value once it is.
common::Status skip_scaling_list(BitReader& r, unsigned size) {
  // Both scales start at 8. The double modulo keeps the result in 0..255 for negative sums: with
  // last 8 and delta -300, the sum is -36, -36 % 256 stays -36, and adding 256 gives 220.
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (unsigned j = 0; j < size; ++j) {
    if (next != 0) {
      PLOVIK_ASSIGN_OR_RETURN(const std::int32_t delta, r.se());
      next = (((last + delta + 256) % 256) + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return {};
}

// Profiles in this list carry chroma_format_idc, bit depths and scaling matrices before
// log2_max_frame_num. Any other profile goes straight to that field.
bool has_chroma_syntax(std::uint8_t profile) {
  static constexpr std::array<std::uint8_t, 13> kProfiles = {100, 110, 122, 244, 44,  83, 86,
                                                             118, 128, 138, 139, 134, 135};
  return std::ranges::find(kProfiles, profile) != kProfiles.end();
}

// Fields are read in syntax order, and reading stops after frame_mbs_only_flag. Fields a profile
// does not carry keep their initial values in H264Sps. Any read that runs off the payload returns
// its error at once.
common::Result<H264Sps> parse_h264_sps_payload(ByteSpan payload) {
  BitReader r(payload);
  H264Sps sps;
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t profile, r.bits(8));
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t constraints, r.bits(8));
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t level, r.bits(8));
  sps.profile_idc = static_cast<std::uint8_t>(profile);
  sps.constraint_flags = static_cast<std::uint8_t>(constraints);
  sps.level_idc = static_cast<std::uint8_t>(level);
  PLOVIK_ASSIGN_OR_RETURN(sps.seq_parameter_set_id, r.ue());
  if (has_chroma_syntax(sps.profile_idc)) {
    PLOVIK_ASSIGN_OR_RETURN(sps.chroma_format_idc, r.ue());
    if (sps.chroma_format_idc == 3) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t separate, r.bit());
      sps.separate_colour_plane = separate != 0;
    }
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t luma, r.ue());
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t chroma, r.ue());
    sps.bit_depth_luma = depth_of(luma);
    sps.bit_depth_chroma = depth_of(chroma);
    PLOVIK_RETURN_IF_ERROR(r.skip(1));  // qpprime_y_zero_transform_bypass_flag
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t matrix, r.bit());
    if (matrix != 0) {
      // There are 8 lists, or 12 for chroma_format_idc 3. The first 6 lists have 16 entries and
      // the rest have 64.
      const unsigned lists = sps.chroma_format_idc == 3 ? 12 : 8;
      for (unsigned i = 0; i < lists; ++i) {
        PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t present, r.bit());
        if (present != 0) PLOVIK_RETURN_IF_ERROR(skip_scaling_list(r, i < 6 ? 16 : 64));
      }
    }
  }
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t frame_num_minus4, r.ue());
  // Coded values above 12 are held at 16, so field widths built from this value never exceed 16
  // bits; a coded 0 gives 4.
  sps.log2_max_frame_num = frame_num_minus4 > 12 ? 16 : frame_num_minus4 + 4;
  PLOVIK_ASSIGN_OR_RETURN(sps.pic_order_cnt_type, r.ue());
  if (sps.pic_order_cnt_type == 0) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t lsb_minus4, r.ue());
    sps.log2_max_poc_lsb = lsb_minus4 > 12 ? 16 : lsb_minus4 + 4;
  } else if (sps.pic_order_cnt_type == 1) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t always_zero, r.bit());
    sps.delta_pic_order_always_zero = always_zero != 0;
    PLOVIK_RETURN_IF_ERROR(r.se());  // offset_for_non_ref_pic
    PLOVIK_RETURN_IF_ERROR(r.se());  // offset_for_top_to_bottom_field
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t cycle, r.ue());
    // Each se consumes at least one bit, so a huge count ends at the end of the data.
    for (std::uint32_t i = 0; i < cycle; ++i) PLOVIK_RETURN_IF_ERROR(r.se());
  }
  PLOVIK_RETURN_IF_ERROR(r.ue());     // max_num_ref_frames
  PLOVIK_RETURN_IF_ERROR(r.skip(1));  // gaps_in_frame_num_value_allowed_flag
  PLOVIK_RETURN_IF_ERROR(r.ue());     // pic_width_in_mbs_minus1
  PLOVIK_RETURN_IF_ERROR(r.ue());     // pic_height_in_map_units_minus1
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t frame_mbs_only, r.bit());
  sps.frame_mbs_only_flag = frame_mbs_only != 0;
  return sps;
}

// Parses only up to the bit depths. It also records where the SPS id sits in the payload, which
// rewrite_param_set needs in order to replace that id.
common::Result<HevcSps> parse_hevc_sps_payload(ByteSpan payload) {
  BitReader r(payload);
  HevcSps sps;
  PLOVIK_ASSIGN_OR_RETURN(sps.video_parameter_set_id, r.bits(4));
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t max_sub_layers_minus1, r.bits(3));
  PLOVIK_RETURN_IF_ERROR(r.skip(1));  // sps_temporal_id_nesting_flag
  // profile_tier_level: general profile space, tier, profile idc, compatibility and constraint
  // flags.
  PLOVIK_RETURN_IF_ERROR(r.skip(88));
  // The 88 skipped bits end right before general_level_idc, so the level is the next 8 bits.
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t level, r.bits(8));
  sps.general_level_idc = static_cast<std::uint8_t>(level);
  std::array<bool, 8> profile_present{};
  std::array<bool, 8> level_present{};
  // max_sub_layers_minus1 comes from 3 bits and is at most 7, so indexing the 8-entry arrays stays
  // in range.
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t p, r.bit());
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t l, r.bit());
    profile_present[i] = p != 0;
    level_present[i] = l != 0;
  }
  if (max_sub_layers_minus1 > 0) {
    // When sub-layers exist, the flag pairs are padded out to 8. For example,
    // max_sub_layers_minus1 = 2 reads 2 real pairs here and then skips 6 reserved pairs, which is
    // 12 bits.
    for (std::uint32_t i = max_sub_layers_minus1; i < 8; ++i) PLOVIK_RETURN_IF_ERROR(r.skip(2));
  }
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) PLOVIK_RETURN_IF_ERROR(r.skip(88));
    if (level_present[i]) PLOVIK_RETURN_IF_ERROR(r.skip(8));
  }
  // These are bit offsets into the unescaped payload. rewrite_param_set copies every bit before
  // sps_id_begin and resumes reading at sps_id_end.
  sps.sps_id_begin = r.position();
  PLOVIK_ASSIGN_OR_RETURN(sps.seq_parameter_set_id, r.ue());
  sps.sps_id_end = r.position();
  PLOVIK_ASSIGN_OR_RETURN(sps.chroma_format_idc, r.ue());
  // separate_colour_plane_flag is present only when chroma_format_idc is 3.
  if (sps.chroma_format_idc == 3) PLOVIK_RETURN_IF_ERROR(r.skip(1));
  PLOVIK_RETURN_IF_ERROR(r.ue());  // pic_width_in_luma_samples
  PLOVIK_RETURN_IF_ERROR(r.ue());  // pic_height_in_luma_samples
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t window, r.bit());
  // When the conformance window flag is set, four ue offsets follow it.
  if (window != 0) {
    for (int i = 0; i < 4; ++i) PLOVIK_RETURN_IF_ERROR(r.ue());
  }
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t luma, r.ue());
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t chroma, r.ue());
  sps.bit_depth_luma = depth_of(luma);
  sps.bit_depth_chroma = depth_of(chroma);
  return sps;
}

// Bit position of the rbsp stop bit: the lowest set bit of the last non-zero byte.
common::Result<std::size_t> stop_bit_of(const Bytes& payload) {
  // Scans backward for the last non-zero byte and counts bit positions most significant bit first.
  // A byte 0x40 at index 2 gives 2*8 + 7 - 6 = 17. An empty or all-zero payload fails.
  for (std::size_t i = payload.size(); i-- > 0;) {
    if (payload[i] != 0) {
      return i * 8 + 7 - static_cast<std::size_t>(std::countr_zero(payload[i]));
    }
  }
  return common::fail("bitstream: no rbsp stop bit");
}

common::Status write_vps_id(BitWriter& w, std::uint32_t id) {
  // The VPS id is a 4-bit field everywhere it appears.
  if (id > 15) return common::fail(fmt::format("bitstream: vps {} does not fit in 4 bits", id));
  w.bits(id, 4);
  return {};
}

void append_length(Bytes& out, std::size_t length) {
  // Every prefix is 4 bytes, big-endian; a length of 300 becomes 00 00 01 2C.
  out.push_back(static_cast<std::uint8_t>(length >> 24));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
}

}  // namespace

std::string_view debug_text(Codec codec) { return codec == Codec::Hevc ? "Hevc" : "H264"; }

// Empty lists count as identity. In that case rewrite_access_unit copies every non-empty unit
// without parsing it.
bool IdMap::is_identity() const {
  const auto same = [](const Pairs& list) {
    return std::ranges::all_of(list, [](const auto& p) { return p.first == p.second; });
  };
  return same(vps) && same(sps) && same(pps);
}

// A linear scan: the first pair whose old id matches wins, so later duplicates of that id are
// never used. An id with no pair fails.
common::Result<std::uint32_t> IdMap::get(const Pairs& list, std::uint32_t id) {
  for (const auto& [old_id, new_id] : list) {
    if (old_id == id) return new_id;
  }
  return common::fail(
      fmt::format("bitstream: parameter set {} not in the stream's configuration", id));
}

// ---- BitWriter ------------------------------------------------------------------------------

void BitWriter::bit(std::uint32_t b) {
  // Packs bits most significant first. The byte is pushed once 8 bits have arrived, so current_
  // holds only the fill_ bits still pending.
  current_ = static_cast<std::uint8_t>((current_ << 1) | (b & 1u));
  if (++fill_ == 8) {
    bytes_.push_back(current_);
    current_ = 0;
    fill_ = 0;
  }
}

void BitWriter::bits(std::uint32_t v, unsigned n) {
  // Writes the low n bits of v, highest first; any bits above n are dropped. For example, bits(5,
  // 3) writes 101.
  for (unsigned i = n; i-- > 0;) bit((v >> i) & 1u);
}

void BitWriter::ue(std::uint32_t v) {
  // Exp-Golomb coding: v = 3 gives code 4 (binary 100) and length 2, so the writer emits 00100.
  // The 64-bit code keeps v = UINT32_MAX from wrapping to 0.
  const std::uint64_t code = std::uint64_t{v} + 1;
  const unsigned length = static_cast<unsigned>(std::bit_width(code)) - 1;
  for (unsigned i = 0; i < length; ++i) bit(0);
  for (unsigned i = length + 1; i-- > 0;) bit(static_cast<std::uint32_t>((code >> i) & 1u));
}

void BitWriter::copy_bits(ByteSpan src, std::size_t from, std::size_t to) {
  // Copies source bits [from, to) most significant first, with `to` clamped to the source size.
  // The writer and the source advance one bit per step, so they reach a byte boundary together
  // only if from % 8 equals fill_ at the start. Only then do whole bytes move in bulk; otherwise
  // every bit is copied one at a time.
  to = std::min(to, src.size() * 8);
  if (from >= to) return;
  const auto src_bit = [&](std::size_t p) { return (src[p / 8] >> (7 - p % 8)) & 1u; };
  while (from < to && (fill_ != 0 || from % 8 != 0)) bit(src_bit(from++));
  while (to - from >= 8) {
    bytes_.push_back(src[from / 8]);
    from += 8;
  }
  while (from < to) bit(src_bit(from++));
}

// Copies from bit `from` to the end of src. It first fills the writer up to a byte boundary; if
// the source is then on a byte boundary too, the remaining bytes are appended in one insert.
void BitWriter::copy_tail_aligned(ByteSpan src, std::size_t from) {
  const std::size_t end = src.size() * 8;
  const auto src_bit = [&](std::size_t p) { return (src[p / 8] >> (7 - p % 8)) & 1u; };
  while (from < end && fill_ != 0) bit(src_bit(from++));
  if (from % 8 != 0) {
    // The two sides are not aligned alike: no whole bytes can be moved.
    while (from < end) bit(src_bit(from++));
    return;
  }
  bytes_.insert(bytes_.end(),
                src.begin() + static_cast<std::ptrdiff_t>(std::min(from / 8, src.size())),
                src.end());
}

unsigned ue_length(std::uint32_t v) {
  // Returns the bit count that ue() writes: 0 takes 1 bit, 3 takes 5 and 15 takes 9. The count is
  // always odd.
  return 2 * (static_cast<unsigned>(std::bit_width(std::uint64_t{v} + 1)) - 1) + 1;
}

// ---- NAL units ------------------------------------------------------------------------------

Bytes with_header(bool hevc, ByteSpan nal, const BitWriter& writer) {
  // Rebuilds a unit from the original header bytes plus the writer's bytes with emulation
  // prevention. After two zero bytes, any byte from 0 to 3 gets a 3 inserted before it, so 00 00
  // 01 becomes 00 00 03 01. Every caller aligns the writer before this call.
  const Bytes& payload = writer.bytes();
  const std::size_t header = std::min(header_size(hevc), nal.size());
  Bytes out;
  out.reserve(header + payload.size() + payload.size() / 256 + 4);
  out.insert(out.end(), nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(header));
  unsigned zeros = 0;
  for (const std::uint8_t b : payload) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // A payload that ends in a zero byte gets a 3 appended, so the unit never ends in 00.
  if (out.size() > header && out.back() == 0) out.push_back(3);
  return out;
}

common::Result<Config> parse_config(bool hevc, ByteSpan record) {
  return hevc ? parse_hvcc(record) : parse_avcc(record);
}

common::Result<H264Sps> parse_h264_sps(ByteSpan nal) {
  PLOVIK_ASSIGN_OR_RETURN(const Bytes payload, payload_of(false, nal));
  return parse_h264_sps_payload(payload);
}

common::Result<HevcSps> parse_hevc_sps(ByteSpan nal) {
  PLOVIK_ASSIGN_OR_RETURN(const Bytes payload, payload_of(true, nal));
  return parse_hevc_sps_payload(payload);
}

common::Result<Bytes> rewrite_param_set(bool hevc, ByteSpan nal, const IdMap& map) {
  // This check must come before nal[0] is read for the type.
  if (nal.size() < header_size(hevc)) return common::fail(kReadPastEnd);
  const std::uint8_t type = nal_type(hevc, nal[0]);
  PLOVIK_ASSIGN_OR_RETURN(const Bytes payload, payload_of(hevc, nal));
  PLOVIK_ASSIGN_OR_RETURN(const std::size_t stop, stop_bit_of(payload));

  BitReader r(payload);
  BitWriter w;
  // The PPS type is 34 for HEVC and 8 for H.264.
  const bool pps = hevc ? type == 34 : type == 8;
  if (!hevc && type == 7) {
    PLOVIK_RETURN_IF_ERROR(r.skip(24));  // profile, constraint flags, level
    // The reader skips the same 24 bits that the writer copies, so both stand at the SPS id
    // together.
    w.copy_bits(payload, 0, 24);
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t id, r.ue());
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t new_id, IdMap::get(map.sps, id));
    w.ue(new_id);
  } else if (pps) {
    // A PPS begins with its own id followed by its SPS id; both are remapped, and everything after
    // them is copied unchanged.
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t pps_id, r.ue());
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t sps_id, r.ue());
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t new_pps, IdMap::get(map.pps, pps_id));
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t new_sps, IdMap::get(map.sps, sps_id));
    w.ue(new_pps);
    w.ue(new_sps);
  } else if (hevc && type == 32) {
    // A VPS begins with its 4-bit id.
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t id, r.bits(4));
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t new_id, IdMap::get(map.vps, id));
    PLOVIK_RETURN_IF_ERROR(write_vps_id(w, new_id));
  } else if (hevc && type == 33) {
    // The whole SPS is parsed only to locate its ids. The writer then emits the new VPS id, copies
    // the bits between the old VPS id and the SPS id as they are, and writes the new SPS id.
    // Because the reader is still at 0, skip(sps_id_end) lands just past the old id.
    PLOVIK_ASSIGN_OR_RETURN(const HevcSps sps, parse_hevc_sps_payload(payload));
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t new_vps,
                            IdMap::get(map.vps, sps.video_parameter_set_id));
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t new_sps,
                            IdMap::get(map.sps, sps.seq_parameter_set_id));
    PLOVIK_RETURN_IF_ERROR(write_vps_id(w, new_vps));
    w.copy_bits(payload, 4, sps.sps_id_begin);
    w.ue(new_sps);
    PLOVIK_RETURN_IF_ERROR(r.skip(sps.sps_id_end));
  } else {
    // Units of any other type are returned byte for byte.
    return Bytes(nal.begin(), nal.end());
  }
  // Fields that run into the stop bit mean the set ended before its syntax did.
  if (r.position() > stop) return common::fail(kReadPastEnd);
  // New ids can change length and shift the tail, so the rest is copied up to the old stop bit and
  // a fresh stop bit is written with zero padding.
  w.copy_bits(payload, r.position(), stop);
  w.bit(1);
  while (!w.aligned()) w.bit(0);
  return with_header(hevc, nal, w);
}

common::Result<Bytes> rewrite_slice(bool hevc, ByteSpan nal, const IdMap& map) {
  PLOVIK_ASSIGN_OR_RETURN(const Bytes payload, payload_of(hevc, nal));
  // This first read is made without syntax and locates only the PPS id.
  PLOVIK_ASSIGN_OR_RETURN(const SliceHeader head, read_slice_header(hevc, nal, payload, nullptr));
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t new_id, IdMap::get(map.pps, head.pps_id));
  // A slice whose PPS id maps to itself is returned unchanged.
  if (new_id == head.pps_id) return Bytes(nal.begin(), nal.end());
  BitWriter w;
  w.copy_bits(payload, 0, head.pps_begin);
  w.ue(new_id);
  // For example, remapping 0 to 15 changes the length from 1 bit to 9. Both are 1 mod 8, so the
  // tail moves exactly one byte.
  const unsigned old_length = ue_length(head.pps_id), new_length = ue_length(new_id);
  if (old_length % 8 == new_length % 8) {
    // Everything after the id keeps its bit alignment: the rest moves in whole bytes.
    w.copy_tail_aligned(payload, head.pps_end);
    return with_header(hevc, nal, w);
  }
  // When the lengths differ mod 8, a full header parse with map.syntax finds where the header ends
  // and whether the slice data is byte aligned.
  PLOVIK_ASSIGN_OR_RETURN(const SliceHeader full,
                          read_slice_header(hevc, nal, payload, &map.syntax));
  if (!full.byte_aligned_data) {
    // H.264 CAVLC: the slice data follows the header bit for bit and shifts with it, up to the
    // rbsp stop bit, which is written again with its alignment.
    PLOVIK_ASSIGN_OR_RETURN(const std::size_t stop, stop_bit_of(payload));
    // A stop bit inside the header means the payload ended early.
    if (stop < full.pps_end) return common::fail(kReadPastEnd);
    w.copy_bits(payload, full.pps_end, stop);
    w.bit(1);
    while (!w.aligned()) w.bit(0);
    return with_header(hevc, nal, w);
  }
  // The header's remaining fields, then its alignment, then the slice data from the byte it
  // started on: HEVC's byte_alignment() is a 1 and zeros, H.264's CABAC alignment all ones.
  w.copy_bits(payload, full.pps_end, full.end);
  // `data` tracks the source bit where slice data begins. For HEVC, an end of 37 becomes 38 after
  // the alignment 1 bit and rounds up to 40; for H.264, 37 rounds straight to 40.
  std::size_t data = full.end;
  if (hevc) {
    w.bit(1);
    while (!w.aligned()) w.bit(0);
    data += 1;
  } else {
    while (!w.aligned()) w.bit(1);
  }
  data = (data + 7) / 8 * 8;
  // Slice data that would start past the payload fails instead of being copied.
  if (data > payload.size() * 8) return common::fail(kReadPastEnd);
  w.copy_tail_aligned(payload, data);
  return with_header(hevc, nal, w);
}

// Walks the units in order and re-emits each one with a 4-byte length prefix, whatever
// nal_length_size the input used.
common::Result<Bytes> rewrite_access_unit(bool hevc, ByteSpan data, unsigned nal_length_size,
                                          const IdMap& map) {
  const bool identity = map.is_identity();
  PLOVIK_ASSIGN_OR_RETURN(const std::vector<ByteSpan> units, split_nals(data, nal_length_size));
  Bytes out;
  out.reserve(data.size() + 16);
  const auto keep = [&out](ByteSpan unit) {
    append_length(out, unit.size());
    out.insert(out.end(), unit.begin(), unit.end());
  };
  for (const ByteSpan unit : units) {
    // Empty units are dropped in every case, including the identity case.
    if (unit.empty()) continue;
    if (identity) {
      keep(unit);
      continue;
    }
    const std::uint8_t type = nal_type(hevc, unit[0]);
    if (!hevc) {
      // H.264 SEI, end of sequence, end of stream and filler units (6, 10, 11, 12) are dropped.
      if (type == 6 || type == 10 || type == 11 || type == 12) continue;
      // Types 1 and 5 are non-IDR and IDR slices.
      if (type == 1 || type == 5) {
        PLOVIK_ASSIGN_OR_RETURN(const Bytes slice, rewrite_slice(false, unit, map));
        keep(slice);
      } else if (type == 7 || type == 8) {
        PLOVIK_ASSIGN_OR_RETURN(const Bytes set, rewrite_param_set(false, unit, map));
        keep(set);
      } else {
        keep(unit);
      }
      continue;
    }
    // HEVC types 0 to 31 all go through the slice rewrite, so each of them must parse as a slice
    // header.
    if (type <= 31) {
      PLOVIK_ASSIGN_OR_RETURN(const Bytes slice, rewrite_slice(true, unit, map));
      keep(slice);
    } else if (type <= 34) {
      PLOVIK_ASSIGN_OR_RETURN(const Bytes set, rewrite_param_set(true, unit, map));
      keep(set);
    } else if (type >= 36 && type <= 40) {
      continue;  // end of sequence / bitstream, filler, prefix and suffix SEI
    } else {
      // Type 35 and types above 40 are kept as they are.
      keep(unit);
    }
  }
  return out;
}

}  // namespace framekiln::bitstream
