// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/nal.hpp"

#include <fmt/format.h>

#include <string_view>

extern "C" {
#include <libavutil/display.h>
}

#include "common/panic.hpp"

namespace framekiln::nal {
namespace {

// Shared failure message for every bit read that runs past the data; `skip` uses its own message.
constexpr const char* kReadPastEnd = "bitstream: read past end";

// The SEI unit types and header sizes.
constexpr unsigned kH264Sei = 6;
constexpr unsigned kHevcPrefixSei = 39;

// The NAL header is two bytes in HEVC and one in H.264, and the SEI payload starts right after it.
std::size_t header_size(bool hevc) { return hevc ? 2 : 1; }

// Calls `each(payload_type, payload)` for the messages of a prefix SEI unit (H.264 6, HEVC 39)
// until it returns true; whether one did. Nothing for another unit.
template <typename Each>
bool sei_messages(bool hevc, ByteSpan nal, Each&& each) {
  // An empty unit has type 0, which matches neither SEI type, so it yields false.
  if (unit_type(hevc, nal) != (hevc ? kHevcPrefixSei : kH264Sei)) return false;
  // A unit with nothing past its header has no messages to walk.
  if (nal.size() <= header_size(hevc)) return false;
  // Emulation-prevention bytes are removed first, so that payload sizes and offsets count RBSP
  // bytes.
  const Bytes rbsp = unescape(nal.subspan(header_size(hevc)));
  std::size_t at = 0;
  // Messages until the trailing bits.
  while (at + 1 < rbsp.size()) {
    // Each 0xff byte adds 255 and continues, and the first other byte ends the number: ff ff 05
    // reads as 255 + 255 + 5 = 515. At the end of the data it returns the partial sum.
    const auto read_number = [&] {
      std::size_t n = 0;
      while (at < rbsp.size() && rbsp[at] == 0xff) n += 255, ++at;
      if (at < rbsp.size()) n += rbsp[at++];
      return n;
    };
    const std::size_t payload_type = read_number();
    const std::size_t size = read_number();
    // A size larger than what is left ends the walk quietly rather than failing; `at` never passes
    // `rbsp.size()`, so the subtraction cannot wrap.
    if (size > rbsp.size() - at) break;
    // The span points into the local `rbsp`, so it stays valid only during the call.
    if (each(payload_type, ByteSpan(rbsp).subspan(at, size))) return true;
    at += size;
  }
  return false;
}

}  // namespace

// ---- BitReader ------------------------------------------------------------------------------

common::Result<std::uint32_t> BitReader::bit() {
  if (pos_ >= data_.size() * 8) return common::fail(kReadPastEnd);
  // Bits are read most significant first: position 10 is byte 1, shifted right by 7 - 2 = 5.
  const std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
  ++pos_;
  return b;
}

common::Result<std::uint32_t> BitReader::bits(unsigned n) {
  // Asking for more than 32 bits is treated as a caller error and throws; running out of data is a
  // data error and returns a failure.
  if (n > 32) throw common::Panic(fmt::format("BitReader::bits({}) reads at most 32 bits", n));
  // The check happens before any bit is read, so a failed read leaves `pos_` where it was;
  // `bits(0)` returns 0.
  if (n > bits_left()) return common::fail(kReadPastEnd);
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    ++pos_;
  }
  return static_cast<std::uint32_t>(v);
}

// Exp-Golomb: count the zero bits before the first 1, then read that many bits as a tail. The
// value is 2^zeros - 1 + tail, so 00101 gives zeros 2, tail 1, value 3 + 1 = 4.
common::Result<std::uint32_t> BitReader::ue() {
  unsigned zeros = 0;
  for (;;) {
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t b, bit());
    if (b != 0) break;
    // Refusing at 32 zeros keeps zeros at most 31, so the result fits in 32 bits.
    if (++zeros == 32) return common::fail("bitstream: ue(v) too long");
  }
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t tail, bits(zeros));
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + tail);
}

// Maps the unsigned code to a signed value in the order 0, 1, -1, 2, -2: odd k gives (k + 1) / 2,
// even k gives -k / 2.
common::Result<std::int32_t> BitReader::se() {
  PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t k, ue());
  // k is at most 2^32 - 2, so both halves fit in 32 bits.
  if (k % 2 == 1) return static_cast<std::int32_t>((std::uint64_t{k} + 1) / 2);
  return -static_cast<std::int32_t>(k / 2);
}

// On failure the position does not move.
common::Status BitReader::skip(std::size_t n) {
  if (n > bits_left()) return common::fail("bitstream: skip past end");
  pos_ += n;
  return {};
}

// ---- NAL units ------------------------------------------------------------------------------

Bytes unescape(ByteSpan data) {
  // Drops a 0x03 that follows two or more zero bytes: 00 00 03 01 becomes 00 00 01. The zero count
  // restarts after the dropped byte, so in 00 00 03 03 the second 03 is kept.
  Bytes out;
  out.reserve(data.size());
  unsigned zeros = 0;
  for (const std::uint8_t b : data) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Units are prefixed by a big-endian length of `nal_length_size` bytes: with size 4, the bytes 00
// 00 00 05 give a unit of 5 bytes. A zero length adds an empty span.
common::Result<std::vector<ByteSpan>> split_nals(ByteSpan data, unsigned nal_length_size) {
  if (nal_length_size < 1 || nal_length_size > 4) {
    return common::fail(
        fmt::format("bitstream: NAL length size {} is not 1 to 4", nal_length_size));
  }
  std::vector<ByteSpan> units;
  std::size_t at = 0;
  while (at < data.size()) {
    // Any truncation fails the whole packet instead of returning the units found so far.
    if (data.size() - at < nal_length_size) {
      return common::fail("bitstream: truncated NAL length");
    }
    std::size_t length = 0;
    for (unsigned i = 0; i < nal_length_size; ++i) length = (length << 8) | data[at + i];
    at += nal_length_size;
    // Comparing against the remaining bytes avoids overflow in `at + length`.
    if (data.size() - at < length) return common::fail("bitstream: NAL overruns its packet");
    units.push_back(data.subspan(at, length));
    at += length;
  }
  return units;
}

// A length size of 0 selects start-code framing. With a nonzero size, a framing error yields an
// empty list rather than an error.
std::vector<ByteSpan> packet_units(ByteSpan data, unsigned length_size) {
  if (length_size != 0) {
    auto units = split_nals(data, length_size);
    return units ? std::move(*units) : std::vector<ByteSpan>{};
  }
  std::vector<ByteSpan> units;
  std::size_t start = std::string_view::npos;
  // Scans for 00 00 01. In 00 00 00 01 AA 00 00 01 BB, the first code is found at i = 1, so start
  // = 4. The next is at i = 5, giving unit AA. BB runs to the end. Bytes before the first code are
  // dropped.
  for (std::size_t i = 0; i + 2 < data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (start != std::string_view::npos) {
      std::size_t end = i;
      while (end > start && data[end - 1] == 0) --end;  // a 4-byte start code's leading zero
      units.push_back(data.subspan(start, end - start));
    }
    start = i + 3;
    // Together with the loop's increment, this moves past the three-byte code.
    i += 2;
  }
  // A start code at the very end leaves start == size and adds nothing.
  if (start != std::string_view::npos && start < data.size()) units.push_back(data.subspan(start));
  return units;
}

// Returns 0 when the record is too short or its first byte is not 1; 0 is the value `packet_units`
// takes as start-code framing.
unsigned record_length_size(bool hevc, ByteSpan record) {
  // configurationVersion 1; lengthSizeMinusOne in the low bits of byte 4 (avcC) or 21 (hvcC).
  const std::size_t at = hevc ? 21 : 4;
  if (record.size() <= at + 1 || record[0] != 1) return 0;
  // Yields 1 to 4; a byte of 0xff gives 4.
  return (record[at] & 3u) + 1;
}

unsigned unit_type(bool hevc, ByteSpan nal) {
  if (nal.empty()) return 0;
  // HEVC keeps the type in bits 1 to 6 of the first byte, so 0x4e gives 39; H.264 keeps it in the
  // low five bits, so 0x06 gives 6.
  return hevc ? (nal[0] >> 1) & 0x3fu : nal[0] & 0x1fu;
}

// Flips come after the turn in the decoder's matrix, so the angle is negated once per flip.
std::optional<std::array<std::int32_t, 9>> orientation_sei(bool hevc, ByteSpan nal) {
  std::optional<std::array<std::int32_t, 9>> declared;
  sei_messages(hevc, nal, [&](std::size_t payload_type, ByteSpan payload) {
    // Returning false moves on to the next message; every path below returns true, so the first
    // type-47 message ends the walk, parsed or not.
    if (payload_type != 47) return false;  // display orientation
    BitReader bits(payload);
    const auto cancel = bits.bit();
    // An unreadable payload leaves `declared` empty.
    if (!cancel) return true;
    std::array<std::int32_t, 9> m{};
    if (*cancel != 0) {
      // A cancel flag yields an identity matrix, which callers can tell apart from "no message"
      // (nullopt).
      av_display_rotation_set(m.data(), 0.0);
      declared = m;
      return true;
    }
    const auto hflip = bits.bit();
    const auto vflip = bits.bit();
    const auto turn = bits.bits(16);
    if (!hflip || !vflip || !turn) return true;
    // The turn is in units of 360/65536 degrees: 16384 is 90 degrees.
    double angle = *turn * 360.0 / 65536.0;
    // With turn 90 and no flip the angle is -90; with one flip it becomes 90; with both flips it
    // is -90 again.
    angle = -angle * (*hflip != 0 ? -1 : 1) * (*vflip != 0 ? -1 : 1);
    av_display_rotation_set(m.data(), angle);
    av_display_matrix_flip(m.data(), static_cast<int>(*hflip), static_cast<int>(*vflip));
    declared = m;
    return true;
  });
  return declared;
}

// True as soon as any message in a prefix SEI unit has payload type 6; other units give false.
bool recovery_point_sei(bool hevc, ByteSpan nal) {
  // Payload type 6 in both standards.
  return sei_messages(hevc, nal,
                      [](std::size_t payload_type, ByteSpan) { return payload_type == 6; });
}

}  // namespace framekiln::nal
