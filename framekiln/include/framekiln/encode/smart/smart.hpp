// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The smart-render plan: which output frames of an export show a source file untouched and can
// be copied packet for packet, and which must be rendered.
//
// build_plan walks the export range frame by frame, asks the engine what each frame shows,
// examines each source file such a frame comes from once (codec, size, colour, rate, parameter
// sets, packet layout, bitrate), and turns the result into ordered pieces: stretches to render and
// copies of frames from one source, which start on a clean cut of that source.
//
//   const auto resolve = [&](const std::string& url) -> std::optional<std::filesystem::path> {
//     auto file = resolver.resolve_with(url, go_on);
//     return file ? std::optional(*file) : std::nullopt;
//   };
//   smart::Plan plan = smart::build_plan(timeline, range.start, range.end, target, resolve);
//   for (const smart::Piece& piece : plan.pieces) { ... }
//
// Every reason not to copy is logged under "framekiln::smart" and only makes frames render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "dwelmor_engine/timeline/timeline.hpp"
#include "framekiln/encode/smart/bitstream.hpp"
#include "framekiln/frames/av.hpp"

namespace framekiln::smart {

// More packets than this in one video stream and the source is not copied: copying only saves
// time, while a hostile file's index would cost memory.
inline constexpr std::uint64_t kMaxPackets = 10'000'000;

// Frames in a copy piece at least: shorter copies cost more in joins than they save.
inline constexpr std::uint64_t kMinCopyFrames = 8;

// What the delivery will be.
struct SmartTarget {
  double fps = 0.0;
  double bitrate = 0.0;  // bits per second
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bitstream::Codec codec = bitstream::Codec::H264;
};

// Every packet of one video stream, in decode order.
struct PacketIndex {
  std::vector<std::uint64_t> frame_of_packet;  // display frame number of each packet
  std::vector<std::int64_t> pts;               // in the stream's time base
  std::vector<bool> keyframe;                  // holds an IDR / IRAP NAL unit
  std::vector<std::uint64_t> packet_of_frame;  // per display frame, its packet's index
  std::set<std::uint64_t> cuts;                // clean cut frames
  std::uint64_t stream_index = 0;
  std::uint64_t packet_count = 0;  // equal to the number of frames
  std::uint64_t byte_total = 0;
};

// One source file that may be copied from.
struct SourceScan {
  std::filesystem::path path;
  bitstream::Config config;
  PacketIndex index;
  double bitrate = 0.0;  // measured, bits per second
};

// Timeline frames [start, end) to render.
struct Render {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const Render&) const = default;
};

// Timeline frames [start, end) are the display frames [source_start, source_end) of
// Plan::scans[source]; both ranges have the same length.
struct Copy {
  std::size_t source = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t source_start = 0;
  std::uint64_t source_end = 0;
  bool operator==(const Copy&) const = default;
};

using Piece = std::variant<Render, Copy>;

struct Plan {
  std::vector<Piece> pieces;      // in output order, covering the range without gaps or overlaps
  std::vector<SourceScan> scans;  // the sources copy pieces name
};

// A source's clean cuts and frame count, as piece forming reads them.
struct Cuts {
  std::set<std::uint64_t> cuts;
  std::uint64_t frame_count = 0;
};

// The local file of a source URL, or none when it cannot be had.
using ResolveFn = std::function<std::optional<std::filesystem::path>(const std::string& url)>;

// The plan for timeline frames [start, end). Never fails: an unsuitable, unreadable or
// unresolvable source, an edited frame or any other reason only makes frames render. Each source
// file is opened (only through media_ffmpeg::open_local_input) and demuxed once, and its verdict
// remembered for the plan; each URL is resolved once. Runs on the caller's thread; its time is
// export time. `resolve` may download.
Plan build_plan(const dwelmor_engine::timeline::Timeline& timeline, std::uint64_t start,
                std::uint64_t end, const SmartTarget& target, const ResolveFn& resolve);

// Every SPS of the configuration must parse and be 8-bit 4:2:0 (and progressive frames for
// H.264). Errors: parse errors, "SPS is not 8-bit 4:2:0", "field/MBAFF coding", "no SPS in the
// configuration record (in-band only)".
common::Status check_parameter_sets(const bitstream::Config& config);

// Reads every packet of `input` from its current position to the end and indexes the video
// stream `stream` (other streams are set to be discarded), whose configuration record is
// `config`: every NAL unit is checked against the record (check_unit), so a copied packet never
// depends on a parameter set the output's record does not describe. The frame numbering is the
// decoder's (media_ffmpeg::frame_number), so a copied frame is the frame the renderer would draw.
// Errors: "stream vanished", "demux: {}", "a packet without a timestamp", split_nals' errors,
// "multi-layer HEVC (spatial video) is not copied", "H.264 NAL type {} is not copied",
// "more than {} packets", "no video packets", "frame numbering has a gap or a repeat at frame {}
// (variable frame rate?)", and the reasons of record_sets and check_unit.
common::Result<PacketIndex> index_packets(AVFormatContext& input, int stream,
                                          const bitstream::Config& config);

// The parameter sets of a configuration record by (kind, id): kind 1 VPS, 2 SPS, 3 PPS.
struct RecordSets {
  struct Entry {
    bitstream::Bytes nal;
    bitstream::Bytes content;             // unescaped payload without trailing zero bytes
    std::optional<std::uint32_t> refers;  // a PPS's SPS id, an HEVC SPS's VPS id
  };
  bool hevc = false;
  std::map<std::pair<std::uint8_t, std::uint32_t>, Entry> by_id;
};

// The record's sets; a set that names one the record lacks is an error (a reason not to copy).
common::Result<RecordSets> record_sets(const bitstream::Config& config);

// One NAL unit of a packet against the record's sets. Reasons: "an empty NAL unit", "{kind} {id}
// inside the stream is not in the configuration record", "parameter sets change inside the
// stream", "a slice names PPS {}, which the stream does not define", and reading errors.
common::Status check_unit(const RecordSets& sets, bitstream::ByteSpan unit);

// The source frame an output frame copies, when it can be copied.
struct FrameSource {
  std::size_t source = 0;  // index into the sources' Cuts
  std::uint64_t frame = 0;
  bool operator==(const FrameSource&) const = default;
};

// Pieces for the output frames start, start + 1, ... with their verdicts `frames` (none =
// render). A run of copies from one source with source frames rising by one is copied from its
// first cut in the run up to the last cut it reaches (or the source's end when it reaches that),
// when that spans at least kMinCopyFrames; the rest renders. Adjacent render stretches merge.
// Every verdict's source must index `sources` (a broken caller panics).
std::vector<Piece> form_pieces(std::uint64_t start,
                               std::span<const std::optional<FrameSource>> frames,
                               std::span<const Cuts> sources);

// The first source, in the muxer's order of configurations, whose parameter sets would find no
// free ids left in the output's record (the encoder's stream first with one set of each kind
// when any piece renders; a record seen before is the same configuration), or none.
std::optional<std::size_t> source_without_ids(std::span<const Piece> pieces,
                                              std::span<const bitstream::Config> configs,
                                              bool hevc);

}  // namespace framekiln::smart
