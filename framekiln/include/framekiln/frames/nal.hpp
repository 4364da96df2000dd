// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Reading H.264 and HEVC streams unit by unit: a packet split into its NAL units (length-prefixed
// as MP4/MOV/MKV keep them, or Annex B start codes), emulation prevention removed, bits read most
// significant first, and the SEI messages that say how a picture is shown (display orientation)
// and where a decoder can begin (recovery point). The decoder's open reads a stream's first
// pictures this way, and smart render reads every unit it would copy.
//
//   for (const nal::ByteSpan unit : nal::packet_units(packet, nal::record_length_size(hevc, rec)))
//     if (const auto matrix = nal::orientation_sei(hevc, unit)) use(*matrix);
//
// Every input is outside bytes: every read is bounds-checked, nothing throws on bad input, and
// the errors are texts beginning "bitstream: " (the smart path falls back to a full render on
// these). Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace framekiln::nal {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Reads bits most significant first from a byte buffer it does not own.
class BitReader {
 public:
  explicit BitReader(ByteSpan data) : data_(data) {}

  // The next bit, or "bitstream: read past end".
  common::Result<std::uint32_t> bit();
  // `n` bits (at most 32; more is a programming error and panics), the first read the most
  // significant; "bitstream: read past end".
  common::Result<std::uint32_t> bits(unsigned n);
  // Exp-Golomb ue(v): up to 31 leading zeros, so at most 2^32 - 2. "bitstream: ue(v) too long" at
  // a 32nd zero bit; "bitstream: read past end".
  common::Result<std::uint32_t> ue();
  // Exp-Golomb se(v), from ue: odd k → (k + 1) / 2, even k → −k / 2.
  common::Result<std::int32_t> se();
  // Advances `n` bits, or "bitstream: skip past end" (and stays) when fewer remain.
  common::Status skip(std::size_t n);

  std::size_t position() const { return pos_; }
  std::size_t bits_left() const { return data_.size() * 8 - pos_; }

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

// `data` without emulation-prevention bytes: every 03 that follows two 00 bytes is dropped, and
// the scan goes on after it (00 00 03 00 00 03 loses both).
Bytes unescape(ByteSpan data);

// The NAL units of an access unit whose units carry `nal_length_size`-byte big-endian lengths
// (1 to 4), as slices of `data`; units of length 0 are returned too.
// Errors: "bitstream: truncated NAL length", "bitstream: NAL overruns its packet", and
// "bitstream: NAL length size {} is not 1 to 4".
common::Result<std::vector<ByteSpan>> split_nals(ByteSpan data, unsigned nal_length_size);

// The NAL units of one packet: length-prefixed (`length_size` 1 to 4) or, with 0, Annex B. None
// for a packet whose lengths do not add up.
std::vector<ByteSpan> packet_units(ByteSpan data, unsigned length_size);

// The NAL length size an avcC (hevc false) or hvcC record declares; 0 for extradata that is no
// such record (Annex B parameter sets, or none).
unsigned record_length_size(bool hevc, ByteSpan record);

// The type of a NAL unit (its header's nal_unit_type); 0 for an empty unit.
unsigned unit_type(bool hevc, ByteSpan nal);

// The display orientation one H.264 (NAL type 6) or HEVC (prefix, 39) SEI unit declares, as the
// display matrix the decoder attaches to its picture. None for another unit or an SEI without
// one; the identity for a cancelled one.
std::optional<std::array<std::int32_t, 9>> orientation_sei(bool hevc, ByteSpan nal);

// Whether an H.264 (type 6) or HEVC (prefix, 39) SEI unit holds a recovery point: a decoder
// beginning at its picture shows it (and the pictures after it) without what came before.
bool recovery_point_sei(bool hevc, ByteSpan nal);

}  // namespace framekiln::nal
