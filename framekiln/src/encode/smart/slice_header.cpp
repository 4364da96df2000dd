// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Where a slice header ends. A new PPS id whose code differs in length by other than whole bytes
// shifts the rest of the header; slice data that must start on a byte (CABAC in H.264, always in
// HEVC) is then re-aligned, so the header has to be read to its end, which takes the fields of
// its PPS and SPS that shape it.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

#include "framekiln/encode/smart/bitstream.hpp"

namespace framekiln::bitstream {
namespace {

// Limits of the standards, used to bound what a hostile stream can make us hold.
constexpr std::uint32_t kMaxRefPics = 16;  // entries of a short-term reference picture set
constexpr std::uint32_t kMaxStRps = 64;    // num_short_term_ref_pic_sets
constexpr std::uint32_t kMaxLtSps = 32;    // num_long_term_ref_pics_sps
constexpr std::uint32_t kMaxRefIdx = 31;   // num_ref_idx_lX_active_minus1 (fields: 31)

// Picks the NAL unit type out of the first header byte. HEVC keeps it in the six bits after the
// forbidden bit, so a first byte of 0x26 gives 19. H.264 keeps it in the low five bits, so 0x65
// gives 5.
std::uint8_t type_of(bool hevc, std::uint8_t first) {
  return hevc ? static_cast<std::uint8_t>((first >> 1) & 0x3F)
              : static_cast<std::uint8_t>(first & 0x1F);
}

// Ceil(Log2(n)) for n ≥ 1; 0 for 0 and 1.
unsigned ceil_log2(std::uint64_t n) {
  // bit_width(n - 1) rounds up: n = 5 gives bit_width(4) = 3, and n = 4 gives bit_width(3) = 2, so
  // four choices fit in two bits.
  return n <= 1 ? 0 : static_cast<unsigned>(std::bit_width(n - 1));
}

// Drops the 2-byte HEVC or 1-byte H.264 NAL header and hands the rest to unescape. Bit positions
// read from the result therefore count from the first payload byte.
common::Result<Bytes> payload_after_header(bool hevc, ByteSpan nal) {
  const std::size_t header = hevc ? 2 : 1;
  if (nal.size() < header) return common::fail("bitstream: read past end");
  return unescape(nal.subspan(header));
}

// The limit is inclusive: value == limit passes and limit + 1 fails. A single message template
// names the field and the offending value.
common::Status check_limit(std::uint64_t value, std::uint64_t limit, std::string_view what) {
  if (value > limit) return common::fail(fmt::format("bitstream: {} {} out of range", what, value));
  return {};
}

// ---- H.264 --------------------------------------------------------------------------------------

common::Result<SliceSyntax> h264_pps_syntax(
    ByteSpan pps_nal, const std::vector<std::pair<std::uint32_t, H264Sps>>& sps) {
  // Builds the per-PPS record that h264_header_end consumes. It copies the shaping SPS fields from
  // the matching SPS, then reads the PPS in syntax order up to redundant_pic_cnt_present_flag.
  // Reading stops there because h264_header_end uses no later PPS field. A PPS whose SPS id is
  // absent from `sps` fails.
  PLOVIK_ASSIGN_OR_RETURN(const Bytes payload, payload_after_header(false, pps_nal));
  BitReader r(payload);
  SliceSyntax s;
  s.hevc = false;
  PLOVIK_ASSIGN_OR_RETURN(s.pps_id, r.ue());
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t sps_id, r.ue());
  // If two SPS entries share an id, find_if returns the first one in the vector.
  const auto found = std::ranges::find_if(sps, [&](const auto& p) { return p.first == sps_id; });
  if (found == sps.end()) {
    return common::fail(
        fmt::format("bitstream: PPS {} names SPS {}, which is not there", s.pps_id, sps_id));
  }
  const H264Sps& q = found->second;
  s.separate_colour_plane = q.separate_colour_plane;
  // With separate colour planes each plane is coded as monochrome, so the chroma array type
  // becomes 0 and chroma weights are never read for such a stream.
  s.chroma_array_type = q.separate_colour_plane ? 0 : q.chroma_format_idc;
  s.log2_max_frame_num = q.log2_max_frame_num;
  s.frame_mbs_only = q.frame_mbs_only_flag;
  s.poc_type = q.pic_order_cnt_type;
  s.log2_max_poc_lsb = q.log2_max_poc_lsb;
  s.delta_pic_order_always_zero = q.delta_pic_order_always_zero;

  // The order of these reads must follow the PPS syntax exactly. Dropping or reordering any read,
  // including the skipped ones, misplaces every field after it.
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t cabac, r.bit());
  s.cabac = cabac != 0;
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t bottom, r.bit());
  s.bottom_field_pic_order_in_frame_present = bottom != 0;
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t slice_groups, r.ue());
  // Slice groups (Baseline's FMO) add a field sized by the picture and the group map.
  if (slice_groups != 0) return common::fail("bitstream: slice groups");
  // The minus1 values are stored as read, so 0 means one active reference. Callers use count + 1
  // entries.
  PLOVIK_ASSIGN_OR_RETURN(s.num_ref_idx_default[0], r.ue());
  PLOVIK_ASSIGN_OR_RETURN(s.num_ref_idx_default[1], r.ue());
  PLOVIK_RETURN_IF_ERROR(check_limit(s.num_ref_idx_default[0], kMaxRefIdx, "num_ref_idx"));
  PLOVIK_RETURN_IF_ERROR(check_limit(s.num_ref_idx_default[1], kMaxRefIdx, "num_ref_idx"));
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t weighted, r.bit());
  s.weighted_pred = weighted != 0;
  // weighted_bipred_idc is a 2-bit code. Only the value 1 makes the slice header carry an explicit
  // weight table for B slices (see h264_header_end).
  PLOVIK_ASSIGN_OR_RETURN(s.weighted_bipred, r.bits(2));
  PLOVIK_RETURN_IF_ERROR(r.se());  // pic_init_qp_minus26
  PLOVIK_RETURN_IF_ERROR(r.se());  // pic_init_qs_minus26
  PLOVIK_RETURN_IF_ERROR(r.se());  // chroma_qp_index_offset
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t deblocking, r.bit());
  s.deblocking_filter_control_present = deblocking != 0;
  PLOVIK_RETURN_IF_ERROR(r.skip(1));  // constrained_intra_pred_flag
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t redundant, r.bit());
  s.redundant_pic_cnt_present = redundant != 0;
  return s;
}

// Skips ref_pic_list_modification for one list. A zero flag means the list has no entries.
// Otherwise each entry is an idc followed by one ue value, for idc 0, 1, 2, 4 and 5, until idc 3
// ends the list. Idc values above 5 fail instead of looping on garbage.
common::Status skip_h264_list_modification(BitReader& r) {
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t flag, r.bit());
  if (flag == 0) return {};
  for (;;) {  // every round reads at least one bit
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t idc, r.ue());
    if (idc == 3) return {};
    if (idc > 5) return common::fail("bitstream: bad modification_of_pic_nums_idc");
    PLOVIK_RETURN_IF_ERROR(r.ue());
  }
}

// `count` is num_ref_idx_active_minus1, so the loop visits count + 1 entries; count 2 reads three
// luma flags. Each set flag adds a weight and offset pair, and each chroma flag adds two pairs.
common::Status skip_h264_weights(BitReader& r, const SliceSyntax& s, std::uint32_t count) {
  for (std::uint32_t i = 0; i <= count; ++i) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t luma, r.bit());
    if (luma != 0) {
      PLOVIK_RETURN_IF_ERROR(r.se());
      PLOVIK_RETURN_IF_ERROR(r.se());
    }
    if (s.chroma_array_type != 0) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t chroma, r.bit());
      if (chroma != 0) {
        for (int k = 0; k < 4; ++k) PLOVIK_RETURN_IF_ERROR(r.se());
      }
    }
  }
  return {};
}

// The bit after the last field of an H.264 slice header; `r` stands right after the PPS id.
common::Result<std::size_t> h264_header_end(BitReader& r, std::uint8_t nal_header,
                                            std::uint32_t slice_type, const SliceSyntax& s) {
  // IDR comes from nal_unit_type 5, and reference status from a non-zero nal_ref_idc in bits 5 and
  // 6 of the header byte.
  const bool idr = (nal_header & 0x1F) == 5;
  const bool ref = ((nal_header >> 5) & 3) != 0;
  const std::uint32_t type = slice_type % 5;
  const bool p = type == 0, b = type == 1, i = type == 2, sp = type == 3, si = type == 4;
  // Two bits of colour_plane_id are present only when colour planes are coded separately.
  if (s.separate_colour_plane) PLOVIK_RETURN_IF_ERROR(r.skip(2));
  // frame_num is a fixed-length field whose width comes from the SPS value copied into the record.
  PLOVIK_RETURN_IF_ERROR(r.skip(s.log2_max_frame_num));
  bool field = false;
  // field_pic_flag appears only when the SPS allows field coding. A field picture then carries one
  // more bit, bottom_field_flag.
  if (!s.frame_mbs_only) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t f, r.bit());
    field = f != 0;
    if (field) PLOVIK_RETURN_IF_ERROR(r.skip(1));
  }
  // idr_pic_id is present only in IDR slices.
  if (idr) PLOVIK_RETURN_IF_ERROR(r.ue());
  // POC type 0 codes a fixed-width LSB, plus a delta for the bottom field when the picture is a
  // frame. Type 1 codes one or two signed deltas unless the SPS fixes them at zero. Type 2 codes
  // nothing here.
  if (s.poc_type == 0) {
    PLOVIK_RETURN_IF_ERROR(r.skip(s.log2_max_poc_lsb));
    if (s.bottom_field_pic_order_in_frame_present && !field) PLOVIK_RETURN_IF_ERROR(r.se());
  }
  if (s.poc_type == 1 && !s.delta_pic_order_always_zero) {
    PLOVIK_RETURN_IF_ERROR(r.se());
    if (s.bottom_field_pic_order_in_frame_present && !field) PLOVIK_RETURN_IF_ERROR(r.se());
  }
  if (s.redundant_pic_cnt_present) PLOVIK_RETURN_IF_ERROR(r.ue());
  if (b) PLOVIK_RETURN_IF_ERROR(r.skip(1));  // direct_spatial_mv_pred_flag
  // The counts start as the PPS defaults. An override below replaces them, and the weight tables
  // must use whichever values are in effect.
  std::array<std::uint32_t, 2> refs = {s.num_ref_idx_default[0], s.num_ref_idx_default[1]};
  if (p || sp || b) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t override_flag, r.bit());
    if (override_flag != 0) {
      PLOVIK_ASSIGN_OR_RETURN(refs[0], r.ue());
      if (b) {
        PLOVIK_ASSIGN_OR_RETURN(refs[1], r.ue());
      }
      // Both lists are checked even for P slices. refs[1] then still holds the PPS default, which
      // was already checked.
      PLOVIK_RETURN_IF_ERROR(check_limit(refs[0], kMaxRefIdx, "num_ref_idx"));
      PLOVIK_RETURN_IF_ERROR(check_limit(refs[1], kMaxRefIdx, "num_ref_idx"));
    }
  }
  // List 0 modification exists for P, SP and B slices. List 1 modification exists only for B
  // slices.
  if (!i && !si) PLOVIK_RETURN_IF_ERROR(skip_h264_list_modification(r));
  if (b) PLOVIK_RETURN_IF_ERROR(skip_h264_list_modification(r));
  // Explicit weight tables come from weighted_pred_flag for P and SP slices, or from
  // weighted_bipred_idc == 1 for B slices. The chroma denominator is present only with chroma.
  if ((s.weighted_pred && (p || sp)) || (s.weighted_bipred == 1 && b)) {
    PLOVIK_RETURN_IF_ERROR(r.ue());  // luma_log2_weight_denom
    if (s.chroma_array_type != 0) PLOVIK_RETURN_IF_ERROR(r.ue());
    PLOVIK_RETURN_IF_ERROR(skip_h264_weights(r, s, refs[0]));
    if (b) PLOVIK_RETURN_IF_ERROR(skip_h264_weights(r, s, refs[1]));
  }
  // dec_ref_pic_marking appears only in reference pictures. For IDR it is two flags. Otherwise it
  // is an optional list of memory management operations.
  if (ref) {  // dec_ref_pic_marking
    if (idr) {
      PLOVIK_RETURN_IF_ERROR(r.skip(2));
    } else {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t adaptive, r.bit());
      // `adaptive` never changes, so the loop ends only on an op of 0 (the end marker) or on a
      // read failure. An op above 6 fails.
      while (adaptive != 0) {
        PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t op, r.ue());
        if (op == 0) break;
        if (op > 6) return common::fail("bitstream: bad memory_management_control_operation");
        // Operations 1 and 3 read difference_of_pic_nums_minus1, 2 reads long_term_pic_num, 3 and
        // 6 read long_term_frame_idx, and 4 reads max_long_term_frame_idx_plus1. Op 3 therefore
        // reads two values, and op 5 reads none.
        if (op == 1 || op == 3) PLOVIK_RETURN_IF_ERROR(r.ue());
        if (op == 2) PLOVIK_RETURN_IF_ERROR(r.ue());
        if (op == 3 || op == 6) PLOVIK_RETURN_IF_ERROR(r.ue());
        if (op == 4) PLOVIK_RETURN_IF_ERROR(r.ue());
      }
    }
  }
  if (s.cabac && !i && !si) PLOVIK_RETURN_IF_ERROR(r.ue());  // cabac_init_idc
  PLOVIK_RETURN_IF_ERROR(r.se());                            // slice_qp_delta
  // SP slices add sp_for_switch_flag. SP and SI slices both add slice_qs_delta.
  if (sp || si) {
    if (sp) PLOVIK_RETURN_IF_ERROR(r.skip(1));
    PLOVIK_RETURN_IF_ERROR(r.se());
  }
  // disable_deblocking_filter_idc equal to 1 turns the filter off, so the alpha and beta offsets
  // follow only for other values.
  if (s.deblocking_filter_control_present) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t idc, r.ue());
    if (idc != 1) {
      PLOVIK_RETURN_IF_ERROR(r.se());
      PLOVIK_RETURN_IF_ERROR(r.se());
    }
  }
  // The position is a bit count into the unescaped payload. It marks where slice data begins for
  // CABAC streams.
  return r.position();
}

// ---- HEVC ---------------------------------------------------------------------------------------

struct HevcSpsSyntax {
  // The SPS facts that shape an HEVC slice header, gathered by hevc_sps_syntax and copied into
  // each PPS record that names this SPS.
  std::uint32_t sps_id = 0;
  // Defaults to 1, so chroma-dependent fields are read unless the SPS says otherwise. Set to 0 for
  // separate colour planes.
  std::uint32_t chroma_array_type = 1;
  bool separate_colour_plane = false;
  std::uint32_t log2_max_poc_lsb = 4;
  // The picture size in coding tree blocks. Its ceiling log2 gives the width of
  // slice_segment_address.
  std::uint64_t pic_size_in_ctbs = 0;
  // The SPS's short-term reference picture sets in index order. Later sets and slices may predict
  // from earlier ones.
  std::vector<SliceSyntax::Rps> st_rps;
  bool long_term_ref_pics_present = false;
  // One used_by_curr_pic flag per SPS long-term candidate. The vector's size is
  // num_long_term_ref_pics_sps.
  std::vector<bool> lt_sps_used;
  bool temporal_mvp = false;
  bool sao = false;
};

// Skips profile_tier_level with profilePresentFlag set, as the SPS has it. The sub-layer flags
// must be read first because they decide which sub-layer blocks follow.
common::Status skip_profile_tier_level(BitReader& r, std::uint32_t max_sub_layers_minus1) {
  // The general part is 2 + 1 + 5 + 32 + 4 + 43 + 1 + 8 = 96 bits.
  PLOVIK_RETURN_IF_ERROR(r.skip(96));  // general profile, tier, flags and level
  // Eight slots are enough, since max_sub_layers_minus1 comes from a 3-bit field and is at most 7.
  std::array<bool, 8> profile{}, level{};
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t p, r.bit());
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t l, r.bit());
    profile[i] = p != 0;
    level[i] = l != 0;
  }
  // With any sub-layers, the flag pairs are padded with 2 reserved bits per slot up to eight
  // slots. For example, 3 sub-layers add 5 × 2 = 10 bits.
  if (max_sub_layers_minus1 > 0) {
    for (std::uint32_t i = max_sub_layers_minus1; i < 8; ++i) PLOVIK_RETURN_IF_ERROR(r.skip(2));
  }
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    // A sub-layer profile takes 88 bits and a sub-layer level 8 bits, each present only when its
    // flag was set.
    if (profile[i]) PLOVIK_RETURN_IF_ERROR(r.skip(88));
    if (level[i]) PLOVIK_RETURN_IF_ERROR(r.skip(8));
  }
  return {};
}

// Skips scaling_list_data. Only its length matters here.
common::Status skip_hevc_scaling_list_data(BitReader& r) {
  for (unsigned size = 0; size < 4; ++size) {
    // The largest block size has matrices 0 and 3 only, so the loop steps by 3 there. That gives 6
    // + 6 + 6 + 2 = 20 lists.
    for (unsigned matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t pred_mode, r.bit());
      // A list predicted from another carries only the reference delta.
      if (pred_mode == 0) {
        PLOVIK_RETURN_IF_ERROR(r.ue());
        continue;
      }
      // The coefficient count is 16 for 4×4 and capped at 64 for larger sizes: size 1 gives 64,
      // and size 2 gives min(64, 256) = 64. Sizes 2 and 3 first carry a DC coefficient.
      const unsigned coefs = std::min(64u, 1u << (4 + (size << 1)));
      if (size > 1) PLOVIK_RETURN_IF_ERROR(r.se());
      for (unsigned i = 0; i < coefs; ++i) PLOVIK_RETURN_IF_ERROR(r.se());
    }
  }
  return {};
}

// st_ref_pic_set(idx) of the SPS, or of a slice header (idx is then the SPS's set count);
// `sets` holds the sets before idx.
common::Result<SliceSyntax::Rps> read_st_rps(BitReader& r, std::uint32_t idx,
                                             const std::vector<SliceSyntax::Rps>& sets,
                                             bool in_slice) {
  // `s0` holds negative POC deltas and `s1` positive ones, each entry with its used_by_curr_pic
  // flag. Only the flags feed NumPicTotalCurr in slice headers, but the deltas must be kept
  // because later sets may predict from them.
  SliceSyntax::Rps rps;
  bool inter = false;
  // The first set of the SPS cannot be predicted, so the prediction flag is absent for idx 0.
  if (idx != 0) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t flag, r.bit());
    inter = flag != 0;
  }
  if (inter) {
    std::uint32_t delta_idx = 1;
    // Only a slice-coded set names how far back its reference is. SPS sets predict from the set
    // just before them. minus1 must leave idx - delta_idx ≥ 0.
    if (in_slice) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t minus1, r.ue());
      if (minus1 >= idx) return common::fail("bitstream: bad delta_idx_minus1");
      delta_idx = minus1 + 1;
    }
    // `sets` holds exactly idx entries when called from hevc_sps_syntax, and all SPS sets in the
    // slice case. Either way idx - delta_idx is within range, and at() throws otherwise.
    const SliceSyntax::Rps& ref = sets.at(idx - delta_idx);
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t sign, r.bit());
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t abs_minus1, r.ue());
    PLOVIK_RETURN_IF_ERROR(check_limit(abs_minus1, 32767, "abs_delta_rps_minus1"));
    // A set sign bit negates the delta. For example, sign 1 with abs_minus1 0 gives delta_rps =
    // -1.
    const std::int64_t delta_rps = (sign != 0 ? -1 : 1) * (std::int64_t{abs_minus1} + 1);
    const std::size_t n0 = ref.s0.size(), n1 = ref.s1.size(), n = n0 + n1;
    // One flag pair per reference entry plus one extra for delta_rps itself, at index n.
    // use_delta_flag is read only when the entry is unused and is otherwise inferred to be 1.
    std::vector<bool> used(n + 1), use_delta(n + 1);
    for (std::size_t j = 0; j <= n; ++j) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t u, r.bit());
      used[j] = u != 0;
      use_delta[j] = true;
      if (!used[j]) {
        PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t d, r.bit());
        use_delta[j] = d != 0;
      }
    }
    // Derives the new set from the reference set shifted by delta_rps, keeping negatives
    // nearest-first in s0 and positives nearest-first in s1. For example, with ref s0 = {-1}, s1
    // empty, delta_rps = -1 and all flags set, step one adds -1 (delta_rps itself) and step two
    // adds -1 + -1 = -2, giving s0 = {-1, -2}.
    for (std::size_t j = n1; j-- > 0;) {
      const std::int64_t d = ref.s1[j].first + delta_rps;
      if (d < 0 && use_delta[n0 + j]) rps.s0.emplace_back(d, used[n0 + j]);
    }
    if (delta_rps < 0 && use_delta[n]) rps.s0.emplace_back(delta_rps, used[n]);
    for (std::size_t j = 0; j < n0; ++j) {
      const std::int64_t d = ref.s0[j].first + delta_rps;
      if (d < 0 && use_delta[j]) rps.s0.emplace_back(d, used[j]);
    }
    for (std::size_t j = n0; j-- > 0;) {
      const std::int64_t d = ref.s0[j].first + delta_rps;
      if (d > 0 && use_delta[j]) rps.s1.emplace_back(d, used[j]);
    }
    if (delta_rps > 0 && use_delta[n]) rps.s1.emplace_back(delta_rps, used[n]);
    for (std::size_t j = 0; j < n1; ++j) {
      const std::int64_t d = ref.s1[j].first + delta_rps;
      if (d > 0 && use_delta[n0 + j]) rps.s1.emplace_back(d, used[n0 + j]);
    }
  } else {
    // An explicitly coded set gives gaps as minus1 values. Counts are capped before any loop so a
    // stream cannot request huge vectors.
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t negative, r.ue());
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t positive, r.ue());
    PLOVIK_RETURN_IF_ERROR(check_limit(negative, kMaxRefPics, "num_negative_pics"));
    PLOVIK_RETURN_IF_ERROR(check_limit(positive, kMaxRefPics, "num_positive_pics"));
    std::int64_t poc = 0;
    for (std::uint32_t k = 0; k < negative; ++k) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t delta, r.ue());
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t u, r.bit());
      // POCs accumulate from 0: negative gaps 0 and 1 give -1 and then -3.
      poc -= std::int64_t{delta} + 1;
      rps.s0.emplace_back(poc, u != 0);
    }
    poc = 0;
    for (std::uint32_t k = 0; k < positive; ++k) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t delta, r.ue());
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t u, r.bit());
      poc += std::int64_t{delta} + 1;
      rps.s1.emplace_back(poc, u != 0);
    }
  }
  // The combined size is checked for predicted sets too, because their size comes from the
  // reference set and the flags rather than from a coded count.
  if (rps.s0.size() + rps.s1.size() > kMaxRefPics) {
    return common::fail("bitstream: too many pictures in a reference picture set");
  }
  return rps;
}

// Reads an HEVC SPS only as far as sps_temporal_mvp_enabled_flag, the last SPS field the slice
// header depends on. Every field in between is read or skipped in syntax order, since their widths
// vary.
common::Result<HevcSpsSyntax> hevc_sps_syntax(ByteSpan nal) {
  PLOVIK_ASSIGN_OR_RETURN(const Bytes payload, payload_after_header(true, nal));
  BitReader r(payload);
  HevcSpsSyntax s;
  // Four bits of VPS id, three of max_sub_layers_minus1 and one of sps_temporal_id_nesting_flag
  // come before profile_tier_level.
  PLOVIK_RETURN_IF_ERROR(r.skip(4));  // sps_video_parameter_set_id
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t max_sub_layers_minus1, r.bits(3));
  PLOVIK_RETURN_IF_ERROR(r.skip(1));
  PLOVIK_RETURN_IF_ERROR(skip_profile_tier_level(r, max_sub_layers_minus1));
  PLOVIK_ASSIGN_OR_RETURN(s.sps_id, r.ue());
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t chroma, r.ue());
  s.chroma_array_type = chroma;
  // separate_colour_plane_flag exists only for 4:4:4 (chroma_format_idc 3).
  if (chroma == 3) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t separate, r.bit());
    s.separate_colour_plane = separate != 0;
    if (s.separate_colour_plane) s.chroma_array_type = 0;
  }
  // The width and height are in luma samples and are needed only for the picture size in CTBs.
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t width, r.ue());
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t height, r.ue());
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t window, r.bit());
  if (window != 0) {
    for (int i = 0; i < 4; ++i) PLOVIK_RETURN_IF_ERROR(r.ue());
  }
  PLOVIK_RETURN_IF_ERROR(r.ue());  // bit_depth_luma_minus8
  PLOVIK_RETURN_IF_ERROR(r.ue());  // bit_depth_chroma_minus8
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t poc_lsb_minus4, r.ue());
  // A limit of 12 caps the POC LSB width at 16 bits.
  PLOVIK_RETURN_IF_ERROR(check_limit(poc_lsb_minus4, 12, "log2_max_pic_order_cnt_lsb_minus4"));
  s.log2_max_poc_lsb = poc_lsb_minus4 + 4;
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t ordering_all, r.bit());
  // Ordering info is coded for every sub-layer when the flag is set, and otherwise only for the
  // highest one.
  for (std::uint32_t i = ordering_all != 0 ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1;
       ++i) {
    for (int k = 0; k < 3; ++k) PLOVIK_RETURN_IF_ERROR(r.ue());
  }
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t min_cb_minus3, r.ue());
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t diff_max_min_cb, r.ue());
  // The sum is capped at 4, so ctb_log2 is at most 7 and the shift below stays small.
  PLOVIK_RETURN_IF_ERROR(
      check_limit(std::uint64_t{min_cb_minus3} + diff_max_min_cb, 4, "coding block size"));
  const unsigned ctb_log2 = min_cb_minus3 + 3 + diff_max_min_cb;
  const std::uint64_t ctb = std::uint64_t{1} << ctb_log2;
  // A ceiling division in both directions. For example, 1920×1080 with 64-sample CTBs gives 30 ×
  // 17 = 510 CTBs, so slice addresses take ceil_log2(510) = 9 bits.
  s.pic_size_in_ctbs = ((std::uint64_t{width} + ctb - 1) >> ctb_log2) *
                       ((std::uint64_t{height} + ctb - 1) >> ctb_log2);
  for (int k = 0; k < 4; ++k) PLOVIK_RETURN_IF_ERROR(r.ue());  // transform sizes and depths
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t scaling, r.bit());
  if (scaling != 0) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t present, r.bit());
    if (present != 0) PLOVIK_RETURN_IF_ERROR(skip_hevc_scaling_list_data(r));
  }
  PLOVIK_RETURN_IF_ERROR(r.skip(1));  // amp_enabled_flag
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t sao, r.bit());
  s.sao = sao != 0;
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t pcm, r.bit());
  if (pcm != 0) {
    // The PCM part is the two 4-bit sample depths, two ue block sizes and the loop-filter-disabled
    // flag.
    PLOVIK_RETURN_IF_ERROR(r.skip(8));
    PLOVIK_RETURN_IF_ERROR(r.ue());
    PLOVIK_RETURN_IF_ERROR(r.ue());
    PLOVIK_RETURN_IF_ERROR(r.skip(1));
  }
  // Set i may predict from sets 0 to i-1, so each set is appended before the next one is read.
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t st_count, r.ue());
  PLOVIK_RETURN_IF_ERROR(check_limit(st_count, kMaxStRps, "num_short_term_ref_pic_sets"));
  for (std::uint32_t i = 0; i < st_count; ++i) {
    PLOVIK_ASSIGN_OR_RETURN(SliceSyntax::Rps rps, read_st_rps(r, i, s.st_rps, false));
    s.st_rps.push_back(std::move(rps));
  }
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t long_term, r.bit());
  s.long_term_ref_pics_present = long_term != 0;
  if (s.long_term_ref_pics_present) {
    // Only the used flags are kept. The LSB values do not affect slice-header layout.
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t count, r.ue());
    PLOVIK_RETURN_IF_ERROR(check_limit(count, kMaxLtSps, "num_long_term_ref_pics_sps"));
    for (std::uint32_t i = 0; i < count; ++i) {
      PLOVIK_RETURN_IF_ERROR(r.skip(s.log2_max_poc_lsb));
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t used, r.bit());
      s.lt_sps_used.push_back(used != 0);
    }
  }
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t tmvp, r.bit());
  s.temporal_mvp = tmvp != 0;
  return s;
}

// Builds the HEVC per-PPS record by copying the shaping fields of its SPS and reading the PPS in
// syntax order. A missing SPS fails, as does any PPS extension other than the range extension.
common::Result<SliceSyntax> hevc_pps_syntax(ByteSpan pps_nal,
                                            const std::vector<HevcSpsSyntax>& sps) {
  PLOVIK_ASSIGN_OR_RETURN(const Bytes payload, payload_after_header(true, pps_nal));
  BitReader r(payload);
  SliceSyntax s;
  s.hevc = true;
  PLOVIK_ASSIGN_OR_RETURN(s.pps_id, r.ue());
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t sps_id, r.ue());
  const auto found = std::ranges::find_if(sps, [&](const auto& q) { return q.sps_id == sps_id; });
  if (found == sps.end()) {
    return common::fail(
        fmt::format("bitstream: PPS {} names SPS {}, which is not there", s.pps_id, sps_id));
  }
  const HevcSpsSyntax& q = *found;
  s.chroma_array_type = q.chroma_array_type;
  s.separate_colour_plane = q.separate_colour_plane;
  s.log2_max_poc_lsb = q.log2_max_poc_lsb;
  s.pic_size_in_ctbs = q.pic_size_in_ctbs;
  // The record holds its own copies of the SPS sets, so it stays usable after the SPS vector is
  // gone.
  s.st_rps = q.st_rps;
  s.long_term_ref_pics_present = q.long_term_ref_pics_present;
  s.lt_sps_used = q.lt_sps_used;
  s.temporal_mvp = q.temporal_mvp;
  s.sao = q.sao;

  // Reads one bit into a bool. It captures the reader by reference, so reads through it advance
  // the same position as the direct reads.
  const auto flag = [&r](bool& out) -> common::Status {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t b, r.bit());
    out = b != 0;
    return {};
  };
  PLOVIK_RETURN_IF_ERROR(flag(s.dependent_slice_segments_enabled));
  PLOVIK_RETURN_IF_ERROR(flag(s.output_flag_present));
  // num_extra_slice_header_bits counts reserved slice-header bits, which hevc_header_end skips.
  PLOVIK_ASSIGN_OR_RETURN(s.num_extra_slice_header_bits, r.bits(3));
  PLOVIK_RETURN_IF_ERROR(r.skip(1));  // sign_data_hiding_enabled_flag
  PLOVIK_RETURN_IF_ERROR(flag(s.cabac_init_present));
  PLOVIK_ASSIGN_OR_RETURN(s.num_ref_idx_default[0], r.ue());
  PLOVIK_ASSIGN_OR_RETURN(s.num_ref_idx_default[1], r.ue());
  // HEVC allows at most 15 active references per list, so the minus1 values cap at 14. This also
  // keeps the weight arrays in skip_hevc_weights in bounds.
  PLOVIK_RETURN_IF_ERROR(check_limit(s.num_ref_idx_default[0], 14, "num_ref_idx"));
  PLOVIK_RETURN_IF_ERROR(check_limit(s.num_ref_idx_default[1], 14, "num_ref_idx"));
  PLOVIK_RETURN_IF_ERROR(r.se());     // init_qp_minus26
  PLOVIK_RETURN_IF_ERROR(r.skip(1));  // constrained_intra_pred_flag
  bool transform_skip = false;
  PLOVIK_RETURN_IF_ERROR(flag(transform_skip));
  bool cu_qp_delta = false;
  PLOVIK_RETURN_IF_ERROR(flag(cu_qp_delta));
  if (cu_qp_delta) PLOVIK_RETURN_IF_ERROR(r.ue());
  PLOVIK_RETURN_IF_ERROR(r.se());  // pps_cb_qp_offset
  PLOVIK_RETURN_IF_ERROR(r.se());  // pps_cr_qp_offset
  PLOVIK_RETURN_IF_ERROR(flag(s.slice_chroma_qp_offsets_present));
  PLOVIK_RETURN_IF_ERROR(flag(s.weighted_pred));
  bool bipred = false;
  PLOVIK_RETURN_IF_ERROR(flag(bipred));
  // HEVC's weighted_bipred_flag is stored in the same field as H.264's idc. hevc_header_end tests
  // it against 0.
  s.weighted_bipred = bipred ? 1 : 0;
  PLOVIK_RETURN_IF_ERROR(r.skip(1));  // transquant_bypass_enabled_flag
  bool tiles = false, wpp = false;
  PLOVIK_RETURN_IF_ERROR(flag(tiles));
  PLOVIK_RETURN_IF_ERROR(flag(wpp));
  // Tiles or wavefront parallel processing make slice headers carry entry point offsets.
  s.entry_points = tiles || wpp;
  if (tiles) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t columns, r.ue());
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t rows, r.ue());
    PLOVIK_RETURN_IF_ERROR(check_limit(columns, 1024, "num_tile_columns_minus1"));
    PLOVIK_RETURN_IF_ERROR(check_limit(rows, 1024, "num_tile_rows_minus1"));
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t uniform, r.bit());
    if (uniform == 0) {
      // Non-uniform spacing lists num_tile_columns_minus1 widths and num_tile_rows_minus1 heights,
      // one ue each.
      for (std::uint32_t i = 0; i < columns + rows; ++i) PLOVIK_RETURN_IF_ERROR(r.ue());
    }
    PLOVIK_RETURN_IF_ERROR(r.skip(1));  // loop_filter_across_tiles_enabled_flag
  }
  PLOVIK_RETURN_IF_ERROR(flag(s.loop_filter_across_slices));
  bool deblocking_control = false;
  PLOVIK_RETURN_IF_ERROR(flag(deblocking_control));
  // The override and disabled flags are 0 when deblocking control is absent, so the slice header
  // reads no override flag and treats deblocking as enabled.
  if (deblocking_control) {
    PLOVIK_RETURN_IF_ERROR(flag(s.deblocking_filter_override_enabled));
    PLOVIK_RETURN_IF_ERROR(flag(s.pps_deblocking_filter_disabled));
    if (!s.pps_deblocking_filter_disabled) {
      PLOVIK_RETURN_IF_ERROR(r.se());
      PLOVIK_RETURN_IF_ERROR(r.se());
    }
  }
  bool scaling = false;
  PLOVIK_RETURN_IF_ERROR(flag(scaling));
  if (scaling) PLOVIK_RETURN_IF_ERROR(skip_hevc_scaling_list_data(r));
  PLOVIK_RETURN_IF_ERROR(flag(s.lists_modification_present));
  PLOVIK_RETURN_IF_ERROR(r.ue());  // log2_parallel_merge_level_minus2
  // slice_segment_header_extension_present_flag makes each slice header end with a length-prefixed
  // extension.
  PLOVIK_RETURN_IF_ERROR(flag(s.header_extension_present));
  bool extensions = false;
  PLOVIK_RETURN_IF_ERROR(flag(extensions));
  if (extensions) {
    // The four extension-kind flags are range, multilayer, 3D and screen content, followed by
    // pps_extension_4bits. They are read as one bit and then three.
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t range, r.bit());
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t others, r.bits(3));
    PLOVIK_RETURN_IF_ERROR(r.skip(4));  // pps_extension_4bits: data no decoder of today reads
    // Multilayer, 3D and screen-content extensions add slice-header fields of their own.
    if (others != 0) return common::fail("bitstream: PPS extensions beyond the range extension");
    // Within the range extension, only chroma_qp_offset_list_enabled_flag matters to the slice
    // header. Reading stops after it.
    if (range != 0) {
      if (transform_skip) PLOVIK_RETURN_IF_ERROR(r.ue());
      PLOVIK_RETURN_IF_ERROR(r.skip(1));  // cross_component_prediction_enabled_flag
      PLOVIK_RETURN_IF_ERROR(flag(s.chroma_qp_offset_list_enabled));
    }
  }
  return s;
}

// HEVC's pred_weight_table groups flags before values: all luma flags, then all chroma flags, then
// the values per entry. `count` is minus1, so count + 1 entries are read.
common::Status skip_hevc_weights(BitReader& r, const SliceSyntax& s, std::uint32_t count) {
  // 32 slots are more than enough, since callers pass counts already capped at 14.
  std::array<bool, kMaxRefIdx + 1> luma{}, chroma{};
  for (std::uint32_t i = 0; i <= count; ++i) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t b, r.bit());
    luma[i] = b != 0;
  }
  if (s.chroma_array_type != 0) {
    for (std::uint32_t i = 0; i <= count; ++i) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t b, r.bit());
      chroma[i] = b != 0;
    }
  }
  for (std::uint32_t i = 0; i <= count; ++i) {
    if (luma[i]) {
      PLOVIK_RETURN_IF_ERROR(r.se());
      PLOVIK_RETURN_IF_ERROR(r.se());
    }
    if (chroma[i]) {
      for (int k = 0; k < 4; ++k) PLOVIK_RETURN_IF_ERROR(r.se());
    }
  }
  return {};
}

// The bit after the last field of an HEVC slice segment header, before its byte_alignment();
// `r` stands right after the PPS id.
common::Result<std::size_t> hevc_header_end(BitReader& r, std::uint8_t type, bool first_in_pic,
                                            const SliceSyntax& s) {
  // Dependent slice segments reuse the previous segment's header fields, so they carry only the
  // address, entry points and extension.
  bool dependent = false;
  if (!first_in_pic) {
    if (s.dependent_slice_segments_enabled) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t d, r.bit());
      dependent = d != 0;
    }
    // slice_segment_address takes ceil_log2 of the picture size in CTBs. A 510-CTB picture uses 9
    // bits, and a one-CTB picture uses 0 bits.
    PLOVIK_RETURN_IF_ERROR(r.skip(ceil_log2(s.pic_size_in_ctbs)));
  }
  if (!dependent) {
    PLOVIK_RETURN_IF_ERROR(r.skip(s.num_extra_slice_header_bits));
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t slice_type, r.ue());
    if (slice_type > 2) return common::fail("bitstream: bad slice_type");
    // HEVC codes slice_type as 0 for B, 1 for P and 2 for I.
    const bool b = slice_type == 0, p = slice_type == 1;
    if (s.output_flag_present) PLOVIK_RETURN_IF_ERROR(r.skip(1));
    if (s.separate_colour_plane) PLOVIK_RETURN_IF_ERROR(r.skip(2));
    std::uint64_t total_curr = 0;
    bool temporal_mvp = false;
    // Types 19 and 20 are the IDR types. They carry no POC LSB, reference picture sets or
    // long-term pictures, so total_curr stays 0.
    if (type != 19 && type != 20) {  // not IDR
      PLOVIK_RETURN_IF_ERROR(r.skip(s.log2_max_poc_lsb));
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t from_sps, r.bit());
      const auto sets = static_cast<std::uint32_t>(s.st_rps.size());
      SliceSyntax::Rps own;
      const SliceSyntax::Rps* rps = nullptr;
      if (from_sps == 0) {
        // A slice-coded set takes the index equal to the SPS set count, so it may predict from any
        // SPS set.
        PLOVIK_ASSIGN_OR_RETURN(own, read_st_rps(r, sets, s.st_rps, true));
        rps = &own;
      } else {
        if (sets == 0) return common::fail("bitstream: no reference picture set to name");
        std::uint32_t idx = 0;
        if (sets > 1) {
          // The index is coded in ceil_log2(sets) bits, for example 3 bits for 5 sets. With a
          // single set it is absent and inferred to be 0.
          PLOVIK_ASSIGN_OR_RETURN(idx, r.bits(ceil_log2(sets)));
        }
        if (idx >= sets) return common::fail("bitstream: bad short_term_ref_pic_set_idx");
        rps = &s.st_rps[idx];
      }
      // total_curr counts the pictures marked used by the current picture in both short-term
      // lists, then adds used long-term pictures below. The sum is NumPicTotalCurr.
      for (const auto* list : {&rps->s0, &rps->s1}) {
        for (const auto& [poc, used] : *list) total_curr += used ? 1 : 0;
      }
      if (s.long_term_ref_pics_present) {
        std::uint32_t from_sps_count = 0;
        // num_long_term_sps appears only when the SPS lists long-term candidates.
        if (!s.lt_sps_used.empty()) {
          PLOVIK_ASSIGN_OR_RETURN(from_sps_count, r.ue());
        }
        PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t own_count, r.ue());
        // Capped before the loop so a huge count cannot drive long reads.
        PLOVIK_RETURN_IF_ERROR(check_limit(std::uint64_t{from_sps_count} + own_count, kMaxRefPics,
                                           "long-term pictures"));
        for (std::uint32_t i = 0; i < from_sps_count + own_count; ++i) {
          bool used = false;
          if (i < from_sps_count) {
            std::uint32_t idx = 0;
            if (s.lt_sps_used.size() > 1) {
              // lt_idx_sps takes ceil_log2 of the candidate count in bits, and 0 bits when there
              // is only one candidate.
              PLOVIK_ASSIGN_OR_RETURN(idx, r.bits(ceil_log2(s.lt_sps_used.size())));
            }
            if (idx >= s.lt_sps_used.size()) return common::fail("bitstream: bad lt_idx_sps");
            used = s.lt_sps_used[idx];
          } else {
            PLOVIK_RETURN_IF_ERROR(r.skip(s.log2_max_poc_lsb));
            PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t u, r.bit());
            used = u != 0;
          }
          total_curr += used ? 1 : 0;
          // delta_poc_msb_present_flag may add a ue delta_poc_msb_cycle_lt. It does not affect the
          // count.
          PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t msb, r.bit());
          if (msb != 0) PLOVIK_RETURN_IF_ERROR(r.ue());
        }
      }
      // The slice's temporal MVP flag is read only for non-IDR slices. For IDR slices it stays
      // false, so collocated fields are skipped there.
      if (s.temporal_mvp) {
        PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t t, r.bit());
        temporal_mvp = t != 0;
      }
    }
    // SAO flags matter again at the end, where they decide whether
    // slice_loop_filter_across_slices_enabled_flag is coded.
    bool sao_luma = false, sao_chroma = false;
    if (s.sao) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t l, r.bit());
      sao_luma = l != 0;
      if (s.chroma_array_type != 0) {
        PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t c, r.bit());
        sao_chroma = c != 0;
      }
    }
    if (p || b) {
      std::array<std::uint32_t, 2> refs = {s.num_ref_idx_default[0], s.num_ref_idx_default[1]};
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t override_flag, r.bit());
      if (override_flag != 0) {
        PLOVIK_ASSIGN_OR_RETURN(refs[0], r.ue());
        if (b) {
          PLOVIK_ASSIGN_OR_RETURN(refs[1], r.ue());
        }
        PLOVIK_RETURN_IF_ERROR(check_limit(refs[0], 14, "num_ref_idx"));
        PLOVIK_RETURN_IF_ERROR(check_limit(refs[1], 14, "num_ref_idx"));
      }
      // Each list entry takes ceil_log2(total_curr) bits. For example, total_curr 3 gives 2 bits,
      // and refs[0] = 1 gives two entries, so list 0 modification is 4 bits after its flag.
      if (s.lists_modification_present && total_curr > 1) {
        const unsigned bits = ceil_log2(total_curr);
        PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t l0, r.bit());
        if (l0 != 0) PLOVIK_RETURN_IF_ERROR(r.skip(std::size_t{bits} * (refs[0] + 1)));
        if (b) {
          PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t l1, r.bit());
          if (l1 != 0) PLOVIK_RETURN_IF_ERROR(r.skip(std::size_t{bits} * (refs[1] + 1)));
        }
      }
      if (b) PLOVIK_RETURN_IF_ERROR(r.skip(1));  // mvd_l1_zero_flag
      if (s.cabac_init_present) PLOVIK_RETURN_IF_ERROR(r.skip(1));
      if (temporal_mvp) {
        // P slices infer collocated_from_l0 as 1. collocated_ref_idx is present only if the chosen
        // list has more than one active reference.
        std::uint32_t from_l0 = 1;
        if (b) {
          PLOVIK_ASSIGN_OR_RETURN(from_l0, r.bit());
        }
        if ((from_l0 != 0 && refs[0] > 0) || (from_l0 == 0 && refs[1] > 0)) {
          PLOVIK_RETURN_IF_ERROR(r.ue());  // collocated_ref_idx
        }
      }
      // HEVC sends a weight table for P slices with weighted_pred or B slices with
      // weighted_bipred. The chroma denominator delta is signed here, unlike H.264's ue.
      if ((s.weighted_pred && p) || (s.weighted_bipred != 0 && b)) {
        PLOVIK_RETURN_IF_ERROR(r.ue());  // luma_log2_weight_denom
        if (s.chroma_array_type != 0) PLOVIK_RETURN_IF_ERROR(r.se());
        PLOVIK_RETURN_IF_ERROR(skip_hevc_weights(r, s, refs[0]));
        if (b) PLOVIK_RETURN_IF_ERROR(skip_hevc_weights(r, s, refs[1]));
      }
      // Every P and B header ends its inter part with five_minus_max_num_merge_cand.
      PLOVIK_RETURN_IF_ERROR(r.ue());  // five_minus_max_num_merge_cand
    }
    PLOVIK_RETURN_IF_ERROR(r.se());  // slice_qp_delta
    if (s.slice_chroma_qp_offsets_present) {
      PLOVIK_RETURN_IF_ERROR(r.se());
      PLOVIK_RETURN_IF_ERROR(r.se());
    }
    if (s.chroma_qp_offset_list_enabled) PLOVIK_RETURN_IF_ERROR(r.skip(1));
    bool override_deblocking = false;
    if (s.deblocking_filter_override_enabled) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t o, r.bit());
      override_deblocking = o != 0;
    }
    // Without an override the slice inherits the PPS disabled flag. This affects whether the final
    // loop-filter flag is present.
    bool deblocking_disabled = s.pps_deblocking_filter_disabled;
    if (override_deblocking) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t d, r.bit());
      deblocking_disabled = d != 0;
      if (!deblocking_disabled) {
        PLOVIK_RETURN_IF_ERROR(r.se());
        PLOVIK_RETURN_IF_ERROR(r.se());
      }
    }
    // slice_loop_filter_across_slices_enabled_flag is coded only when the PPS enables it and some
    // in-loop filter is active in this slice.
    if (s.loop_filter_across_slices && (sao_luma || sao_chroma || !deblocking_disabled)) {
      PLOVIK_RETURN_IF_ERROR(r.skip(1));
    }
  }
  // Entry points are read for dependent segments as well. The total width is count ×
  // (offset_len_minus1 + 1), for example 3 offsets of 16 bits each give 48 bits.
  if (s.entry_points) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t count, r.ue());
    if (count > 0) {
      PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t length_minus1, r.ue());
      PLOVIK_RETURN_IF_ERROR(check_limit(length_minus1, 31, "offset_len_minus1"));
      PLOVIK_RETURN_IF_ERROR(r.skip(std::uint64_t{count} * (length_minus1 + 1)));
    }
  }
  if (s.header_extension_present) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t length, r.ue());
    // The extension length is in bytes, so it is skipped as 8 bits per byte.
    PLOVIK_RETURN_IF_ERROR(r.skip(std::uint64_t{length} * 8));
  }
  // The returned position excludes the byte_alignment() that follows. Callers re-align from this
  // bit.
  return r.position();
}

}  // namespace

// Builds the PPS id → slice syntax table from a set of parameter set NAL units. All SPS are parsed
// before any PPS, so a PPS may precede its SPS in `sets`. A failure in any set fails the whole
// table.
common::Result<SliceSyntaxTable> slice_syntax(bool hevc, std::span<const ParamSet> sets) {
  SliceSyntaxTable table;
  if (hevc) {
    std::vector<HevcSpsSyntax> sps;
    for (const ParamSet& set : sets) {
      // 33 and 34 are the HEVC SPS and PPS NAL types. Other NAL units in `sets` are ignored.
      if (set.nal_type != 33) continue;
      PLOVIK_ASSIGN_OR_RETURN(HevcSpsSyntax s, hevc_sps_syntax(set.nal));
      sps.push_back(std::move(s));
    }
    for (const ParamSet& set : sets) {
      if (set.nal_type != 34) continue;
      PLOVIK_ASSIGN_OR_RETURN(SliceSyntax s, hevc_pps_syntax(set.nal, sps));
      // A later PPS with the same id replaces the earlier entry.
      table.insert_or_assign(s.pps_id, std::move(s));
    }
    return table;
  }
  std::vector<std::pair<std::uint32_t, H264Sps>> sps;
  for (const ParamSet& set : sets) {
    // 7 and 8 are the H.264 SPS and PPS NAL types.
    if (set.nal_type != 7) continue;
    PLOVIK_ASSIGN_OR_RETURN(const H264Sps s, parse_h264_sps(set.nal));
    sps.emplace_back(s.seq_parameter_set_id, s);
  }
  for (const ParamSet& set : sets) {
    if (set.nal_type != 8) continue;
    PLOVIK_ASSIGN_OR_RETURN(SliceSyntax s, h264_pps_syntax(set.nal, sps));
    table.insert_or_assign(s.pps_id, std::move(s));
  }
  return table;
}

// Locates the PPS id in a slice header and, when a syntax table is given, the end of the header.
// `payload` is read as the slice payload after the NAL header, and `nal` supplies only the header
// byte(s).
common::Result<SliceHeader> read_slice_header(bool hevc, ByteSpan nal, const Bytes& payload,
                                              const SliceSyntaxTable* syntax) {
  // The NAL header byte(s) must exist, because nal[0] is read below.
  if (nal.size() < (hevc ? 2u : 1u)) return common::fail("bitstream: read past end");
  BitReader r(payload);
  SliceHeader h;
  std::uint32_t slice_type = 0;
  bool first_in_pic = false;
  if (hevc) {
    // HEVC starts with first_slice_segment_in_pic_flag. IRAP types 16 to 23 then carry
    // no_output_of_prior_pics_flag before the PPS id.
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t first, r.bit());
    first_in_pic = first != 0;
    const std::uint8_t type = type_of(true, nal[0]);
    if (type >= 16 && type <= 23) PLOVIK_RETURN_IF_ERROR(r.skip(1));
  } else {
    // H.264 puts first_mb_in_slice and slice_type before the PPS id. Values above 9 fail.
    PLOVIK_RETURN_IF_ERROR(r.ue());  // first_mb_in_slice
    PLOVIK_ASSIGN_OR_RETURN(slice_type, r.ue());
    if (slice_type > 9) return common::fail("bitstream: bad slice_type");
  }
  // pps_begin and pps_end bracket the PPS id's bits, which is what a caller needs to replace the
  // id in place.
  h.pps_begin = r.position();
  PLOVIK_ASSIGN_OR_RETURN(h.pps_id, r.ue());
  h.pps_end = r.position();
  // Without a table, only the PPS id span is filled in.
  if (syntax == nullptr) return h;
  const auto found = syntax->find(h.pps_id);
  if (found == syntax->end()) {
    return common::fail(fmt::format("bitstream: slice of PPS {}, which is not there", h.pps_id));
  }
  const SliceSyntax& s = found->second;
  // HEVC slice data and H.264 CABAC slice data start on a byte boundary, so only those need the
  // header end.
  h.byte_aligned_data = hevc || s.cabac;
  if (hevc) {
    PLOVIK_ASSIGN_OR_RETURN(h.end, hevc_header_end(r, type_of(true, nal[0]), first_in_pic, s));
  } else if (s.cabac) {
    PLOVIK_ASSIGN_OR_RETURN(h.end, h264_header_end(r, nal[0], slice_type, s));
  } else {
    // CAVLC slice data follows the header bit for bit: its end need not be known.
    h.end = h.pps_end;
  }
  // For CAVLC, `end` equals pps_end.
  return h;
}

}  // namespace framekiln::bitstream
