// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Parameter sets and id rewriting: the byte-level rules on small hand-made units, the fields read
// from real encoder output against ffmpeg's trace of the same stream, and whole files rewritten
// with new ids that still decode to the same pictures.
#include "framekiln/encode/smart/bitstream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bitset>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "encode/smart_test_util.hpp"

namespace framekiln::bitstream {
namespace {

using smart_test::fixture;
using smart_test::TraceSection;

// Keeps only the hex digits, so spaces may group bytes freely; each two digits make a byte and an
// odd last digit is dropped, so "00000001 fffffffe" gives eight bytes.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Lowercase, two digits a byte and no separators, the form every expected string in the cases is
// written in.
std::string hex_of(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A NAL unit from its header bytes (hex) and its payload written as bits ("1 00110 ..."),
// zero-padded to a whole byte. No emulation prevention is added: the cases keep clear of it
// unless they are about it.
Bytes nal(std::string_view header, std::string_view bits) {
  // The header bytes come first as they are; the bits are packed after them, most significant
  // first.
  Bytes out = hex(header);
  std::uint8_t current = 0;
  int fill = 0;
  for (const char c : bits) {
    // Spaces and any other characters are skipped, so the bit strings may be grouped by field.
    if (c != '0' && c != '1') continue;
    current = static_cast<std::uint8_t>((current << 1) | (c == '1'));
    if (++fill == 8) {
      out.push_back(current);
      current = 0;
      fill = 0;
    }
  }
  // A last partial byte is shifted up and padded with zeros, so the three bits 101 become a0; the
  // 16 bits of the P slice below pack to 9a ce after the 41 header.
  if (fill != 0) out.push_back(static_cast<std::uint8_t>(current << (8 - fill)));
  return out;
}

enum class Op { Ue, Config, Unescape, Escape, Slice, ParamSet, AccessUnit };

// What one operation gives, as text: a value with the bits read, a summary, the bytes in hex, or
// the error text.
std::string run(Op op, bool hevc, unsigned n, const Bytes& input, const IdMap& map) {
  // Turns a result into its bytes in hex or its error text, so a single string comparison checks
  // both the success and the failure cases.
  const auto bytes_or_error = [](const common::Result<Bytes>& r) {
    return r ? hex_of(*r) : r.error();
  };
  switch (op) {
    case Op::Ue: {
      BitReader r(input);
      auto v = r.ue();
      // The value, then the bit position after the read: in the 31-zero case the read ends at 31 +
      // 1 + 31 = 63, and the 31 ones that follow give 2^31 - 1 + 2^31 - 1 = 2^32 - 2.
      return v ? std::to_string(*v) + "@" + std::to_string(r.position()) : v.error();
    }
    case Op::Config: {
      auto c = parse_config(hevc, input);
      if (!c) return c.error();
      // The NAL length size, then each parameter set as its NAL type and its bytes in hex.
      std::string out = "n=" + std::to_string(c->nal_length_size);
      for (const auto& set : c->param_sets) {
        out += " " + std::to_string(set.nal_type) + ":" + hex_of(set.nal);
      }
      return out;
    }
    case Op::Unescape:
      return hex_of(unescape(input));
    case Op::Escape: {
      // The input is written eight bits at a time and framed by with_header under the one-byte
      // header 41, which is why each escape case's expected text starts with 41.
      BitWriter w;
      for (const std::uint8_t b : input) w.bits(b, 8);
      const Bytes header = hex("41");
      return hex_of(with_header(false, header, w));
    }
    case Op::Slice:
      return bytes_or_error(rewrite_slice(hevc, input, map));
    case Op::ParamSet:
      return bytes_or_error(rewrite_param_set(hevc, input, map));
    case Op::AccessUnit:
      return bytes_or_error(rewrite_access_unit(hevc, input, n, map));
  }
  // Reached only by an Op value outside the enumeration, since every case above returns.
  return "?";
}

TEST(Bitstream, EdgeCasesOfReadingEscapingAndRewriting) {
  // A P slice header start: first_mb_in_slice 0, slice_type 5, pic_parameter_set_id 0, then
  // seven bits of the rest, the stop bit and one padding bit.
  const Bytes slice = nal("41", "1 00110 1 0110011 1 0");
  // Maps SPS 0 to 1 and PPS 0 to 15 and carries no slice syntax. In the first slice case ue(0),
  // the single bit 1, becomes ue(15), 000010000, a growth of exactly 8 bits, so the 16-bit payload
  // becomes 24 bits; the next case, a growth of 2 bits without the syntax, is expected to fail.
  const IdMap pps_to_15{.vps = {}, .sps = {{0, 1}}, .pps = {{0, 15}}};
  // n is the NAL length size and is read only by the AccessUnit cases; want is the text run gives
  // for the case.
  const struct {
    const char* name;
    Op op;
    bool hevc;
    unsigned n;
    Bytes input;
    IdMap map;
    std::string want;
  } cases[] = {
      {"ue(0) is the single bit 1", Op::Ue, false, 0, hex("80"), {}, "0@1"},
      {"31 leading zeros reach 2^32 - 2", Op::Ue, false, 0, hex("00000001 fffffffe"), {},
       "4294967294@63"},
      {"a 32nd zero bit is too long", Op::Ue, false, 0, hex("00000000 80"), {},
       "bitstream: ue(v) too long"},
      {"ue past the end", Op::Ue, false, 0, hex("00"), {}, "bitstream: read past end"},

      {"PPS 0 may become 15 in a slice (1 bit to 9)", Op::Slice, false, 0, slice, pps_to_15,
       hex_of(nal("41", "1 00110 000010000 0110011 1 0"))},
      {"PPS 0 becomes 1 (1 bit to 3) only with the slice syntax of its PPS", Op::Slice, false, 0,
       slice, {.vps = {}, .sps = {}, .pps = {{0, 1}}},
       "bitstream: slice of PPS 0, which is not there"},
      {"a slice whose id maps to itself comes back byte for byte", Op::Slice, false, 0,
       hex("41 9a 00 00 03 04 80"), {.vps = {}, .sps = {}, .pps = {{0, 0}, {1, 16}}},
       "419a00000304" "80"},
      {"a PPS id the configuration does not have", Op::Slice, false, 0, slice,
       {.vps = {}, .sps = {}, .pps = {{1, 16}}},
       "bitstream: parameter set 0 not in the stream's configuration"},
      {"an HEVC slice keeps its first-slice flag", Op::Slice, true, 0,
       nal("0201", "1 1 0101 1 0"), {.vps = {}, .sps = {}, .pps = {{0, 20}}},
       hex_of(nal("0201", "1 000010101 010110"))},
      {"an HEVC IDR slice keeps no_output_of_prior_pics_flag too", Op::Slice, true, 0,
       nal("2601", "1 0 1 01011"), {.vps = {}, .sps = {}, .pps = {{0, 20}}},
       hex_of(nal("2601", "1 0 000010101 01011"))},

      {"a PPS whose payload grows by 6 bits", Op::ParamSet, false, 0, nal("68", "1 1 01101 1"),
       {.vps = {}, .sps = {{0, 1}}, .pps = {{0, 3}}}, hex_of(nal("68", "00100 010 01101 1"))},
      {"an SPS gets its new id after the first 24 bits", Op::ParamSet, false, 0,
       nal("67", "01100100 00000000 00011111 1 011 1"),
       {.vps = {}, .sps = {{0, 1}}, .pps = {}},
       hex_of(nal("67", "01100100 00000000 00011111 010 011 1"))},
      {"an HEVC VPS id is four bits", Op::ParamSet, true, 0, nal("4001", "0000 1100 1"),
       {.vps = {{0, 5}}, .sps = {}, .pps = {}}, hex_of(nal("4001", "0101 1100 1"))},
      {"a parameter set without a stop bit", Op::ParamSet, false, 0, hex("68 00 00"), pps_to_15,
       "bitstream: no rbsp stop bit"},

      {"two zeros then 01 gain an escape, a final 00 gains one", Op::Escape, false, 0,
       hex("00 00 01 00 00"), {}, "41" "0000030100" "0003"},
      {"three zeros", Op::Escape, false, 0, hex("00 00 00"), {}, "41" "0000030003"},
      {"04 after two zeros needs no escape", Op::Escape, false, 0, hex("00 00 04"), {},
       "41" "000004"},
      {"00 00 03 00 00 03 loses both 03 bytes", Op::Unescape, false, 0,
       hex("00 00 03 00 00 03"), {}, "00000000"},
      {"an 03 right after a dropped one stays", Op::Unescape, false, 0, hex("00 00 03 03"), {},
       "000003"},

      {"an avcC read whole", Op::Config, false, 0, hex("01 64 00 1f fd e1 0002 6764 01 0002 68ee 00"),
       {}, "n=2 7:6764 8:68ee"},
      {"an avcC that stops after its SPS list", Op::Config, false, 0,
       hex("01 64 00 1f ff e1 0004 6764001f"), {}, "avcC: truncated"},
      {"Annex B extradata", Op::Config, false, 0, hex("00000001 6764001f ac"), {},
       "avcC: not a configuration record (Annex B extradata?)"},
      {"a set length without its second byte", Op::Config, false, 0, hex("01 64 00 1f ff e1 00"),
       {}, "config: truncated"},
      {"a set longer than the record", Op::Config, false, 0, hex("01 64 00 1f ff e1 0009 6764"),
       {}, "config: truncated set"},
      {"an hvcC of 22 bytes", Op::Config, true, 0, Bytes(22, 1), {},
       "hvcC: not a configuration record"},
      {"an hvcC array header cut short", Op::Config, true, 0,
       [] {
         // 23 bytes, one more than the 22 the case before rejects. All are zero but for byte 0,
         // byte 21 and the array count in byte 22, so the record ends where its first array header
         // should begin.
         Bytes b(23, 0);
         b[0] = 1;
         b[21] = 3;
         b[22] = 1;  // one array, and nothing of it
         return b;
       }(),
       {}, "hvcC: truncated"},

      {"2-byte lengths come back as 4, empty units dropped", Op::AccessUnit, false, 2,
       hex("0002 0910 0000 0003 419ace"), {}, "00000002" "0910" "00000003" "419ace"},
      {"a new map drops the SEI and rewrites the slice", Op::AccessUnit, false, 4,
       hex("00000003 060580 00000003 419ace"), pps_to_15,
       "00000004" + hex_of(nal("41", "1 00110 000010000 0110011 1 0"))},
      {"a length cut short", Op::AccessUnit, false, 4, hex("000001"), {},
       "bitstream: truncated NAL length"},
      {"a unit longer than its packet", Op::AccessUnit, false, 4, hex("00000005 419a"), {},
       "bitstream: NAL overruns its packet"},
  };
  // SCOPED_TRACE puts the case's name on any failure, and EXPECT_EQ lets the remaining cases run
  // after one fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.op, c.hevc, c.n, c.input, c.map), c.want);
  }
}

// ---- Real encoder output against ffmpeg's trace -------------------------------------------------

// The first section of the trace with this title (the extradata's sets come first).
const TraceSection& section(const std::vector<TraceSection>& trace, const std::string& title) {
  // The first match is returned, so a title that appears again later in the stream is read from
  // its first occurrence; no match throws, which fails the test that asked.
  for (const auto& s : trace) {
    if (s.title == title) return s;
  }
  throw std::runtime_error("no " + title + " in the trace");
}

// The value of a field, or `absent` when the trace has no such field (not coded).
std::int64_t value_or(const TraceSection& s, const std::string& name, std::int64_t absent) {
  // Used for H.264 fields that only some profiles code, with the value the test takes when they
  // are not there, such as 1 for chroma_format_idc.
  const auto* f = s.find(name);
  return f != nullptr ? f->value : absent;
}

// The SPS fields of each fixture, as parse_h264_sps or parse_hevc_sps reads them, must equal
// ffmpeg's trace of the same file, and its PPS must rewrite under ids taken from that trace.
TEST(Bitstream, FieldsOfRealStreamsEqualFfmpegsTrace) {
  const char* files[] = {
      "smart_h264_closed.mp4",     "smart_h264_open.mp4",  "smart_h264_baseline.mp4",
      "smart_h264_sps3.mp4",       "smart_h264_high10.mp4", "smart_h264_422.mp4",
      "smart_h264_interlaced.mp4", "smart_hevc_closed.mp4", "smart_hevc_open.mp4",
      "smart_hevc_main10.mp4",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const auto stream = smart_test::read_stream(fixture(file));
    const auto trace = smart_test::trace_headers(fixture(file));
    auto config = parse_config(stream.hevc, stream.extradata);
    ASSERT_TRUE(config) << config.error();
    // Finds the first set of a NAL type in the configuration record (33 and 34 for HEVC SPS and
    // PPS, 7 and 8 for H.264); a missing type throws.
    const auto set_of = [&](std::uint8_t type) -> const Bytes& {
      for (const auto& s : config->param_sets) {
        if (s.nal_type == type) return s.nal;
      }
      throw std::runtime_error("no set of type " + std::to_string(type));
    };

    const TraceSection& sps_trace = section(trace, "Sequence Parameter Set");
    const TraceSection& pps_trace = section(trace, "Picture Parameter Set");
    IdMap map;  // only the ids the trace shows, each moved: a misread id is not in it
    if (stream.hevc) {
      auto sps = parse_hevc_sps(set_of(33));
      ASSERT_TRUE(sps) << sps.error();
      const auto* id = sps_trace.find("sps_seq_parameter_set_id");
      ASSERT_NE(id, nullptr);
      // The trace's positions run 16 bits ahead of the parser's begin and end, the length of the
      // two-byte HEVC NAL header, so the id's span is shifted by 16 before the comparison.
      EXPECT_EQ(sps->sps_id_begin, id->position - 16);
      EXPECT_EQ(sps->sps_id_end, id->position - 16 + id->bits.size());
      EXPECT_EQ(sps->seq_parameter_set_id, id->value);
      EXPECT_EQ(sps->video_parameter_set_id, sps_trace.value("sps_video_parameter_set_id"));
      EXPECT_EQ(sps->chroma_format_idc, sps_trace.value("chroma_format_idc"));
      EXPECT_EQ(sps->bit_depth_luma, 8 + sps_trace.value("bit_depth_luma_minus8"));
      EXPECT_EQ(sps->bit_depth_chroma, 8 + sps_trace.value("bit_depth_chroma_minus8"));
      EXPECT_EQ(sps->general_level_idc, sps_trace.value("general_level_idc"));
      const auto vps = section(trace, "Video Parameter Set").value("vps_video_parameter_set_id");
      // Every HEVC id moves up by one; the PPS's SPS reference must name the SPS id the trace
      // shows.
      map.vps = {{vps, vps + 1}};
      map.sps = {{id->value, id->value + 1}};
      map.pps = {{pps_trace.value("pps_pic_parameter_set_id"),
                  pps_trace.value("pps_pic_parameter_set_id") + 1}};
      EXPECT_EQ(pps_trace.value("pps_seq_parameter_set_id"), id->value);
    } else {
      auto sps = parse_h264_sps(set_of(7));
      ASSERT_TRUE(sps) << sps.error();
      std::string constraint_bits;
      // The eight bits after the one-byte NAL header and the profile_idc byte, positions 16 to 23,
      // are the constraint flags; the trace gives them as separate fields, which are joined here
      // in order.
      for (const auto& f : sps_trace.fields) {
        if (f.position >= 16 && f.position < 24) constraint_bits += f.bits;
      }
      EXPECT_EQ(sps->profile_idc, sps_trace.value("profile_idc"));
      // std::bitset reads its string with the first character as the most significant bit, which
      // matches the byte as the parser holds it.
      EXPECT_EQ(sps->constraint_flags, std::bitset<8>(constraint_bits).to_ulong());
      EXPECT_EQ(sps->level_idc, sps_trace.value("level_idc"));
      EXPECT_EQ(sps->seq_parameter_set_id, sps_trace.value("seq_parameter_set_id"));
      EXPECT_EQ(sps->chroma_format_idc, value_or(sps_trace, "chroma_format_idc", 1));
      EXPECT_EQ(sps->bit_depth_luma, 8 + value_or(sps_trace, "bit_depth_luma_minus8", 0));
      EXPECT_EQ(sps->bit_depth_chroma, 8 + value_or(sps_trace, "bit_depth_chroma_minus8", 0));
      EXPECT_EQ(sps->frame_mbs_only_flag, sps_trace.value("frame_mbs_only_flag") == 1);
      const auto sps_id = sps_trace.value("seq_parameter_set_id");
      // Each H.264 id also moves up by one, so a PPS whose own id or SPS reference was misread
      // fails below.
      map.sps = {{sps_id, sps_id + 1}};
      map.pps = {{pps_trace.value("pic_parameter_set_id"),
                  pps_trace.value("pic_parameter_set_id") + 1}};
      EXPECT_EQ(pps_trace.value("seq_parameter_set_id"), sps_id);
    }
    // The PPS's own id and its SPS reference are read where the trace shows them.
    const Bytes& pps = set_of(stream.hevc ? 34 : 8);
    // The rewrite succeeds only if the PPS ids the parser finds are in the map built from the
    // trace.
    auto rewritten = rewrite_param_set(stream.hevc, pps, map);
    EXPECT_TRUE(rewritten) << rewritten.error();
  }
}

// ---- Whole streams rewritten ------------------------------------------------------------------

// The per-frame hashes of a file's decoded pictures, ffmpeg's own; -xerror makes any decoding
// error fail the run.
std::vector<std::string> frame_hashes(const std::string& path) {
  // framemd5 prints comment lines starting with # and one line per frame, whose last
  // comma-separated field is the hash.
  auto [out, status] = framekiln::testing::command_output(std::move(
      common::Command("ffmpeg").args({"-nostdin", "-v", "error", "-xerror", "-i", path, "-map",
                                      "0:v:0", "-f", "framemd5", "-"})));
  // EXPECT rather than ASSERT, because gtest's ASSERT can only be used in a function that returns
  // void.
  EXPECT_TRUE(status.success()) << path;
  std::vector<std::string> hashes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

// A four-byte start code before each unit, the raw form ffmpeg reads from an .h264 or .hevc file.
void append_annex_b(Bytes& out, ByteSpan unit) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), unit.begin(), unit.end());
}

// Each fixture is rebuilt as a raw stream with new parameter set ids, then decoded and traced by
// ffmpeg: the pictures, the slice header fields and the new ids must all come out as the case
// expects.
TEST(Bitstream, RewrittenStreamsDecodeToTheSamePicturesWithTheNewIds) {
  const struct {
    const char* file;
    IdMap map;
    std::uint32_t new_sps, new_pps;
  } cases[] = {
      {"smart_h264_closed.mp4", {.vps = {}, .sps = {{0, 1}}, .pps = {{0, 15}}}, 1, 15},
      {"smart_h264_open.mp4", {.vps = {}, .sps = {{0, 1}}, .pps = {{0, 15}}}, 1, 15},
      {"smart_h264_sps3.mp4", {.vps = {}, .sps = {{3, 0}}, .pps = {{3, 63}}}, 0, 63},
      {"smart_hevc_closed.mp4", {.vps = {{0, 2}}, .sps = {{0, 1}}, .pps = {{0, 15}}}, 1, 15},
      {"smart_hevc_open.mp4", {.vps = {{0, 2}}, .sps = {{0, 1}}, .pps = {{0, 15}}}, 1, 15},
      // Codes that change length by other than whole bytes: the header is read to its end.
      // CABAC with B-frames, CAVLC, weighted prediction, a code that shrinks; HEVC with B-frames
      // and with temporal sub-layers.
      {"smart_h264_closed.mp4", {.vps = {}, .sps = {{0, 1}}, .pps = {{0, 1}}}, 1, 1},
      {"smart_h264_open.mp4", {.vps = {}, .sps = {{0, 3}}, .pps = {{0, 200}}}, 3, 200},
      {"smart_h264_baseline.mp4", {.vps = {}, .sps = {{0, 1}}, .pps = {{0, 2}}}, 1, 2},
      {"smart_h264_slow.mp4", {.vps = {}, .sps = {{0, 1}}, .pps = {{0, 5}}}, 1, 5},
      {"smart_h264_sps3.mp4", {.vps = {}, .sps = {{3, 0}}, .pps = {{3, 0}}}, 0, 0},
      {"smart_hevc_closed.mp4", {.vps = {{0, 2}}, .sps = {{0, 1}}, .pps = {{0, 1}}}, 1, 1},
      {"smart_hevc_open.mp4", {.vps = {{0, 2}}, .sps = {{0, 1}}, .pps = {{0, 40}}}, 1, 40},
  };
  // The process id keeps concurrent runs of the test binary out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("framekiln-bitstream-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto stream = smart_test::read_stream(fixture(c.file));
    auto config = parse_config(stream.hevc, stream.extradata);
    ASSERT_TRUE(config) << config.error();
    IdMap map = c.map;
    // The slice syntax taken from the configuration's sets goes into the map, so slices whose id
    // code changes by a number of bits that is not a multiple of eight can be read to the end of
    // their header.
    auto syntax = slice_syntax(stream.hevc, config->param_sets);
    ASSERT_TRUE(syntax) << syntax.error();
    map.syntax = std::move(*syntax);

    Bytes annex_b;
    // The raw stream has no configuration record, so the rewritten parameter sets are written at
    // its head, before any slice.
    for (const auto& set : config->param_sets) {
      auto rewritten = rewrite_param_set(stream.hevc, set.nal, map);
      ASSERT_TRUE(rewritten) << rewritten.error();
      append_annex_b(annex_b, *rewritten);
    }
    for (const auto& packet : stream.packets) {
      // The access unit comes back with four-byte lengths whatever the input used, as the
      // AccessUnit case with two-byte lengths shows, so it is split with 4.
      auto au = rewrite_access_unit(stream.hevc, packet, config->nal_length_size, map);
      ASSERT_TRUE(au) << au.error();
      auto units = split_nals(*au, 4);
      ASSERT_TRUE(units) << units.error();
      for (const auto unit : *units) append_annex_b(annex_b, unit);
    }
    // The extension is how ffmpeg picks the raw H.264 or HEVC reader for the file.
    const auto out = dir / (std::string(c.file) + (stream.hevc ? ".hevc" : ".h264"));
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(annex_b.data()),
               static_cast<std::streamsize>(annex_b.size()));

    // The same hashes, frame for frame, mean the rewritten stream decodes to the same pictures; an
    // empty list would make the comparison prove nothing.
    const auto want = frame_hashes(fixture(c.file));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(frame_hashes(out.string()), want);

    // Every slice header reads as before but for its PPS id (ffmpeg's reading of both).
    const auto slice_fields = [&](const std::vector<TraceSection>& trace) {
      std::vector<std::vector<std::pair<std::string, std::int64_t>>> slices;
      for (const auto& s : trace) {
        if (s.find("slice_pic_parameter_set_id") == nullptr &&
            s.find("first_mb_in_slice") == nullptr) {
          continue;
        }
        auto& fields = slices.emplace_back();
        // The id, and the alignment bits, whose number follows the header's length.
        for (const auto& f : s.fields) {
          if (f.name != "slice_pic_parameter_set_id" && f.name != "pic_parameter_set_id" &&
              !f.name.starts_with("alignment_bit") && f.name != "cabac_alignment_one_bit") {
            fields.emplace_back(f.name, f.value);
          }
        }
      }
      return slices;
    };
    const auto rewritten_trace = smart_test::trace_headers(out.string());
    EXPECT_EQ(slice_fields(rewritten_trace),
              slice_fields(smart_test::trace_headers(fixture(c.file))));

    // Every traced SPS, PPS and VPS must carry the case's new ids, and each slice its new PPS id;
    // the VPS id must be 2, as every HEVC case maps VPS 0 to 2.
    std::size_t slices = 0;
    for (const auto& s : rewritten_trace) {
      if (s.title == "Sequence Parameter Set") {
        EXPECT_EQ(s.value(stream.hevc ? "sps_seq_parameter_set_id" : "seq_parameter_set_id"),
                  c.new_sps);
        if (stream.hevc) {
          EXPECT_EQ(s.value("sps_video_parameter_set_id"), 2);
        }
      } else if (s.title == "Picture Parameter Set") {
        EXPECT_EQ(s.value(stream.hevc ? "pps_pic_parameter_set_id" : "pic_parameter_set_id"),
                  c.new_pps);
        EXPECT_EQ(s.value(stream.hevc ? "pps_seq_parameter_set_id" : "seq_parameter_set_id"),
                  c.new_sps);
      } else if (s.title == "Video Parameter Set") {
        EXPECT_EQ(s.value("vps_video_parameter_set_id"), 2);
      } else if (s.find("slice_pic_parameter_set_id") != nullptr) {
        EXPECT_EQ(s.value("slice_pic_parameter_set_id"), c.new_pps);
        ++slices;
      } else if (s.find("first_mb_in_slice") != nullptr) {
        EXPECT_EQ(s.value("pic_parameter_set_id"), c.new_pps);
        ++slices;
      }
    }
    // At least one slice per decoded frame, so the id checks above did run over the stream.
    EXPECT_GE(slices, want.size());
  }
  std::filesystem::remove_all(dir);
}

// Every slice of real streams moved to PPS ids of every code length and back: each move reads
// back with the new id and the same header length, and the way back gives the slice unchanged.
TEST(Bitstream, SlicesTakeAnyPpsIdAndComeBackUnchanged) {
  // The slices of each fixture are moved to every other PPS id in the codec's range and back
  // again.
  const char* files[] = {"smart_h264_closed.mp4", "smart_h264_baseline.mp4",
                         "smart_h264_slow.mp4",   "smart_hevc_closed.mp4",
                         "smart_hevc_open.mp4"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const auto stream = smart_test::read_stream(fixture(file));
    const bool hevc = stream.hevc;
    auto config = parse_config(hevc, stream.extradata);
    ASSERT_TRUE(config) << config.error();
    auto syntax = slice_syntax(hevc, config->param_sets);
    ASSERT_TRUE(syntax) << syntax.error();
    // A single PPS is expected, so its id is the one every slice names.
    ASSERT_EQ(syntax->size(), 1u);
    const std::uint32_t old_id = syntax->begin()->first;
    std::vector<Bytes> slices;
    for (const auto& packet : stream.packets) {
      auto units = split_nals(packet, config->nal_length_size);
      ASSERT_TRUE(units) << units.error();
      for (const auto unit : *units) {
        // H.264 keeps the NAL type in the low five bits of the first byte, with 1 and 5 being
        // non-IDR and IDR slices; HEVC keeps it in bits 1 to 6, where types below 32 are slices,
        // so a first byte of 26 gives HEVC type 19.
        const unsigned type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        if (hevc ? type < 32 : type == 1 || type == 5) slices.emplace_back(unit.begin(), unit.end());
      }
    }
    ASSERT_FALSE(slices.empty());
    // PPS ids run to 255 in H.264 and to 63 in HEVC, so every ue code length these ids can take is
    // reached.
    const std::uint32_t last = hevc ? 63 : 255;
    for (std::uint32_t new_id = 0; new_id <= last; ++new_id) {
      SCOPED_TRACE(new_id);
      if (new_id == old_id) continue;
      // The way back needs a slice syntax under the new id: a copy of the old one with only its
      // pps_id changed.
      IdMap there{.vps = {}, .sps = {}, .pps = {{old_id, new_id}}, .syntax = *syntax};
      IdMap back{.vps = {}, .sps = {}, .pps = {{new_id, old_id}}, .syntax = {}};
      SliceSyntax moved = syntax->begin()->second;
      moved.pps_id = new_id;
      back.syntax.emplace(new_id, moved);
      for (const Bytes& slice : slices) {
        auto out = rewrite_slice(hevc, slice, there);
        ASSERT_TRUE(out) << out.error();
        // The NAL header is skipped before emulation prevention is removed: one byte in H.264, two
        // in HEVC.
        const std::size_t header = hevc ? 2 : 1;
        const Bytes before = unescape(ByteSpan(slice).subspan(header));
        const Bytes after = unescape(ByteSpan(*out).subspan(header));
        auto a = read_slice_header(hevc, slice, before, &*syntax);
        auto b = read_slice_header(hevc, *out, after, &back.syntax);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(b->pps_id, new_id);
        // The bits from the end of the PPS id to the end of the header number the same before and
        // after, so only the id's code changed length.
        EXPECT_EQ(b->end - b->pps_end, a->end - a->pps_end);
        auto again = rewrite_slice(hevc, *out, back);
        ASSERT_TRUE(again) << again.error();
        // ASSERT stops at the first slice that does not come back byte for byte.
        ASSERT_EQ(hex_of(*again), hex_of(slice));
      }
    }
  }
}

}  // namespace
}  // namespace framekiln::bitstream
