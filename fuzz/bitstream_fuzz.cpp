// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Fuzz entry: the H.264/HEVC bitstream readers and rewriters, which take bytes from source files.
// The first byte chooses the codec (bit 0), the NAL length size (bits 1-2, plus 1), whether the
// id map is the identity (bit 3) and the layout (bit 4). Without bit 4 the rest goes through every
// reader and rewriter as a configuration record, an access unit and a single NAL unit. With it the
// rest is a 2-byte length, a configuration record of that length and an access unit: the record's
// slice syntax moves each slice's PPS id to codes of other lengths (the header read to its end),
// and the moved slice must read back with its new id and a header as long as before. Besides the
// sanitizers' findings, the written output must frame and escape correctly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framekiln/encode/smart/bitstream.hpp"

namespace bs = framekiln::bitstream;

namespace {

bs::IdMap make_map(bool identity) {
  bs::IdMap map;
  for (std::uint32_t i = 0; i < 16; ++i) map.vps.emplace_back(i, identity ? i : (i + 1) % 16);
  for (std::uint32_t i = 0; i < 32; ++i) map.sps.emplace_back(i, identity ? i : (i + 1) % 32);
  // Without a slice syntax only whole-byte moves succeed: ids 0, 1 and 2 gain 8 bits.
  for (std::uint32_t i = 0; i < 64; ++i) {
    map.pps.emplace_back(i, identity ? i : (i == 0 ? 15 : i < 3 ? i + 30 : i));
  }
  return map;
}

// An escaped payload may hold no start-code prefix (00 00 00, 00 00 01, 00 00 02).
void check_escaped(const bs::Bytes& nal, std::size_t header) {
  for (std::size_t i = header; i + 2 < nal.size(); ++i) {
    if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2) std::abort();
  }
}

// Whether rewrite_param_set writes the unit afresh (other units come back as they are).
bool rewritten_kind(bool hevc, bs::ByteSpan nal) {
  if (nal.empty()) return false;
  const unsigned type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
  return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

// A rewritten access unit is whole 4-byte-length units, none of them empty.
void check_framed(const bs::Bytes& au) {
  auto units = bs::split_nals(au, 4);
  if (!units) std::abort();
  for (const auto unit : *units) {
    if (unit.empty()) std::abort();
  }
}

unsigned type_of(bool hevc, std::uint8_t first) {
  return hevc ? (first >> 1) & 0x3Fu : first & 0x1Fu;
}

// A record and an access unit: every slice moved through the record's slice syntax.
void record_and_access_unit(bool hevc, unsigned nal_length_size, std::uint8_t shift,
                            bs::ByteSpan rest) {
  if (rest.size() < 2) return;
  const std::size_t length = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1],
                                                   rest.size() - 2);
  const bs::ByteSpan record = rest.subspan(2, length);
  const bs::ByteSpan au = rest.subspan(2 + length);
  auto config = bs::parse_config(hevc, record);
  if (!config) return;
  auto syntax = bs::slice_syntax(hevc, config->param_sets);
  if (!syntax) return;
  const std::uint32_t limit = hevc ? 64 : 256;
  bs::IdMap map;
  for (std::uint32_t i = 0; i < 32; ++i) map.sps.emplace_back(i, (i + 1) % 32);
  for (std::uint32_t i = 0; i < 16; ++i) map.vps.emplace_back(i, (i + 1) % 16);
  bs::SliceSyntaxTable moved;
  for (const auto& [id, s] : *syntax) {
    const std::uint32_t to = (id + 1 + shift) % limit;
    map.pps.emplace_back(id, to);
    bs::SliceSyntax m = s;
    m.pps_id = to;
    moved.emplace(to, m);
  }
  map.syntax = *syntax;
  auto units = bs::split_nals(au, nal_length_size);
  if (!units) return;
  const std::size_t header = hevc ? 2 : 1;
  for (const auto unit : *units) {
    if (unit.size() < header) continue;
    const unsigned type = type_of(hevc, unit[0]);
    if (hevc ? type > 31 : type != 1 && type != 5) continue;
    auto out = bs::rewrite_slice(hevc, unit, map);
    if (!out) continue;
    if (!std::equal(out->begin(), out->end(), unit.begin(), unit.end())) check_escaped(*out, header);
    const bs::Bytes before = bs::unescape(unit.subspan(header));
    auto a = bs::read_slice_header(hevc, unit, before, &*syntax);
    if (!a) continue;  // a byte move needs no syntax, so the slice may still have been moved
    const bs::Bytes after = bs::unescape(bs::ByteSpan(*out).subspan(header));
    auto b = bs::read_slice_header(hevc, *out, after, &moved);
    if (!b) std::abort();
    const auto new_id = bs::IdMap::get(map.pps, a->pps_id);
    if (!new_id || b->pps_id != *new_id || b->end - b->pps_end != a->end - a->pps_end) std::abort();
  }
  (void)bs::rewrite_access_unit(hevc, au, nal_length_size, map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 16) != 0) {
    record_and_access_unit((data[0] & 1) != 0, ((data[0] >> 1) & 3) + 1,
                           static_cast<std::uint8_t>(data[0] >> 5), {data + 1, size - 1});
    return 0;
  }
  const bool hevc = (data[0] & 1) != 0;
  const unsigned nal_length_size = ((data[0] >> 1) & 3) + 1;
  const bool identity = (data[0] & 8) != 0;
  const bs::ByteSpan rest(data + 1, size - 1);
  const bs::IdMap map = make_map(identity);
  const std::size_t header = hevc ? 2 : 1;

  if (auto config = bs::parse_config(hevc, rest)) {
    if (config->nal_length_size < 1 || config->nal_length_size > 4) std::abort();
    for (const auto& set : config->param_sets) {
      if (hevc) {
        (void)bs::parse_hevc_sps(set.nal);
      } else {
        (void)bs::parse_h264_sps(set.nal);
      }
      auto rewritten = bs::rewrite_param_set(hevc, set.nal, map);
      if (rewritten && rewritten_kind(hevc, set.nal)) check_escaped(*rewritten, header);
    }
  }

  if (auto au = bs::rewrite_access_unit(hevc, rest, nal_length_size, map)) {
    check_framed(*au);
    if (identity) {
      // With the identity map the units only change their framing.
      auto in = bs::split_nals(rest, nal_length_size);
      auto out = bs::split_nals(*au, 4);
      if (!in || !out) std::abort();
      std::size_t k = 0;
      for (const auto unit : *in) {
        if (unit.empty()) continue;
        if (k >= out->size() ||
            !std::equal(unit.begin(), unit.end(), (*out)[k].begin(), (*out)[k].end())) {
          std::abort();
        }
        ++k;
      }
      if (k != out->size()) std::abort();
    }
  }

  (void)bs::parse_h264_sps(rest);
  (void)bs::parse_hevc_sps(rest);
  // A slice that keeps its id comes back as it is; a moved one is written afresh.
  auto slice = bs::rewrite_slice(hevc, rest, map);
  if (slice && !std::equal(slice->begin(), slice->end(), rest.begin(), rest.end())) {
    check_escaped(*slice, header);
  }
  auto set = bs::rewrite_param_set(hevc, rest, map);
  if (set && rewritten_kind(hevc, rest)) check_escaped(*set, header);

  // Escaping then unescaping gives the payload back, unless a final 00 made the writer add an
  // 03 that no two zeros precede.
  bs::BitWriter writer;
  for (const std::uint8_t b : rest) writer.bits(b, 8);
  const bs::Bytes escaped = bs::with_header(hevc, rest, writer);
  if (rest.size() >= header) {
    check_escaped(escaped, header);
    const bs::Bytes back = bs::unescape(bs::ByteSpan(escaped).subspan(header));
    if (!rest.empty() && rest.back() != 0 && back != bs::Bytes(rest.begin(), rest.end())) {
      std::abort();
    }
  }

  bs::BitReader reader(rest);
  while (reader.ue()) {
  }
  return 0;
}
