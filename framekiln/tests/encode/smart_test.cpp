// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The smart-render plan: pieces from frame verdicts, the packet index against ffprobe's reading
// of the same files, the parameter-set check, and whole plans over lowered editor documents and
// real fixture media, with every refusal's reason in the log.
#include "framekiln/encode/smart/smart.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "dwelmor_shared/read.hpp"
#include "encode/smart_test_util.hpp"
#include "framekiln/lower/lower.hpp"
#include "support/log_capture.hpp"

namespace framekiln::smart {

// Readable pieces in failure messages.
void PrintTo(const Piece& piece, std::ostream* os) {
  // GoogleTest finds this printer by argument-dependent lookup, so it must sit in the namespace
  // that declares Piece. Render prints its half-open output range; Copy prints the source index,
  // its output range, and then the source range it takes after "<-".
  if (const auto* r = std::get_if<Render>(&piece)) {
    *os << "Render[" << r->start << "," << r->end << ")";
  } else {
    // Any piece that is not a Render is read as a Copy; std::get throws if Piece ever holds
    // another alternative.
    const auto& c = std::get<Copy>(piece);
    *os << "Copy#" << c.source << "[" << c.start << "," << c.end << ")<-[" << c.source_start
        << "," << c.source_end << ")";
  }
}

namespace {

using smart_test::clip;
using smart_test::document;
using smart_test::fixture;
using smart_test::track;
using testing::LogCapture;
using ::testing::HasSubstr;

// ---- Pieces from verdicts -------------------------------------------------------------------

// Output frames copying source frames first, first + 1, ... of `source`.
std::vector<std::optional<FrameSource>> run(std::size_t source, std::uint64_t first,
                                            std::uint64_t count) {
  // Each output frame names a source frame; run(0, 10, 3) gives {0,10}, {0,11}, {0,12}.
  std::vector<std::optional<FrameSource>> frames;
  // Consecutive source numbers make one unbroken run, which is what form_pieces looks for.
  for (std::uint64_t i = 0; i < count; ++i) frames.push_back(FrameSource{source, first + i});
  return frames;
}
std::vector<std::optional<FrameSource>> renders(std::uint64_t count) {
  // Empty entries are output frames with no source frame, so they can only render.
  return std::vector<std::optional<FrameSource>>(count);
}
std::vector<std::optional<FrameSource>> operator+(std::vector<std::optional<FrameSource>> a,
                                                  const std::vector<std::optional<FrameSource>>& b) {
  // Takes `a` by value so cases can chain run(...) + renders(...) without naming temporaries.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FormPieces, CopiesFromTheFirstCutToTheLastCutOfEachRun) {
  // Sources as cut lists: every30 has a clean cut each 30 frames, short_gop has cuts 6 and 2
  // frames apart, and ends has no cut at its last frame, 100.
  const Cuts every30{.cuts = {0, 30, 60, 90, 120, 150, 180}, .frame_count = 200};
  const Cuts short_gop{.cuts = {0, 30, 36, 38, 60}, .frame_count = 100};
  const Cuts ends{.cuts = {0, 30, 60, 90}, .frame_count = 100};
  // `start` is the output frame number of frames[0], so every expected piece is offset by it.
  // `sources` is indexed by FrameSource::source.
  const struct {
    const char* name;
    std::uint64_t start;
    std::vector<std::optional<FrameSource>> frames;
    std::vector<Cuts> sources;
    std::vector<Piece> want;
  } cases[] = {
      {"100 frames over cuts every 30: render, copy between first and last cut, render", 0,
       run(0, 10, 100), {every30},
       {Render{0, 20}, Copy{0, 20, 80, 30, 90}, Render{80, 100}}},
      {"a run of 6 frames between cuts renders whole", 0, run(0, 30, 6) + renders(2), {short_gop},
       {Render{0, 8}}},
      {"8 frames between cuts copy", 0, run(0, 30, 8), {short_gop}, {Copy{0, 0, 8, 30, 38}}},
      {"a run that reaches the source's end copies to the end without a cut there", 0,
       run(0, 70, 30), {ends}, {Render{0, 20}, Copy{0, 20, 30, 90, 100}}},
      {"a run with no cut inside renders", 0, run(0, 31, 28), {every30}, {Render{0, 28}}},
      {"reversed source frames form no run", 0,
       {FrameSource{0, 50}, FrameSource{0, 49}, FrameSource{0, 48}}, {every30}, {Render{0, 3}}},
      {"a jump in the source starts a new run", 100, run(0, 0, 40) + run(0, 60, 40), {every30},
       {Copy{0, 100, 130, 0, 30}, Render{130, 140}, Copy{0, 140, 170, 60, 90},
        Render{170, 180}}},
      {"runs from two sources back to back", 0, run(0, 0, 30) + run(1, 0, 100), {every30, ends},
       {Copy{0, 0, 30, 0, 30}, Copy{1, 30, 130, 0, 100}}},
      {"render stretches around a run that renders whole merge", 0,
       renders(3) + run(0, 31, 5) + renders(4), {every30}, {Render{0, 12}}},
  };
  // Trace of the first case: output 0..99 shows source 10..109. The first cut inside is 30 (output
  // 20) and the last cut reached is 90 (output 80), giving Copy{0,20,80,30,90} with renders on
  // either side. The short_gop cases fix the minimum copy at 8 frames: 30..36 (6 frames) renders,
  // while 30..38 copies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE labels any mismatch with the case name; PrintTo above makes the pieces
    // readable.
    EXPECT_EQ(form_pieces(c.start, c.frames, c.sources), c.want);
  }
}

// ---- The packet index against ffprobe -----------------------------------------------------------

// Display frame numbers of every packet and the clean cuts, from ffprobe's packets (pts and the
// K flag) by the cut rule: a keyframe whose earlier packets all show earlier frames and whose
// frame is the smallest of all the packets from it on.
struct ProbeIndex {
  // Display frame number of each packet, in the packets' order as ffprobe lists them.
  std::vector<std::uint64_t> frames;
  // Display frames where copying may start or stop.
  std::set<std::uint64_t> cuts;
  // Sum of packet sizes, compared with the index's byte_total.
  std::uint64_t bytes = 0;
};

ProbeIndex probe_index(const std::string& path) {
  const auto stream = smart_test::probe_stream(path);
  const auto packets = smart_test::probe_packets(path);
  ProbeIndex index;
  for (const auto& p : packets) {
    // Converts pts to a frame number: rate × time_base × (pts − start_pts), rounded. For example,
    // at 25 fps with a 1/12800 time base, a pts 512 past the start is frame 1.
    const double f =
        std::round(stream.rate * stream.time_base * static_cast<double>(p.pts - stream.start_pts));
    // A packet with a pts before start_pts would give a negative value; it is clamped to frame 0
    // before the unsigned cast.
    index.frames.push_back(static_cast<std::uint64_t>(std::max(f, 0.0)));
    index.bytes += p.size;
  }
  // The rule is checked pairwise over all packets, which is quadratic but fine for small fixtures.
  // Example: frames 0,3,1,2 in packet order with keyframes on 0 and 3. Packet 0 is a cut. Packet 1
  // is not, because later packets show frames 1 and 2, which are smaller than 3.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto f = index.frames[i];
    const bool earlier_before = std::all_of(index.frames.begin(), index.frames.begin() + i,
                                            [&](auto g) { return g < f; });
    const bool smallest_after =
        *std::min_element(index.frames.begin() + i, index.frames.end()) == f;
    // All three conditions must hold; a keyframe alone is not enough in an open GOP.
    if (packets[i].key && earlier_before && smallest_after) index.cuts.insert(f);
  }
  return index;
}

// The configuration is always read from stream 0, while `stream` goes only to index_packets. A
// missing stream number therefore reaches index_packets itself, as the refusal test needs.
common::Result<PacketIndex> index_of(const std::string& path, int stream = 0) {
  auto input = media_ffmpeg::open_local_input(path);
  if (!input) return common::fail(input.error());
  const AVCodecParameters& par = *(*input)->streams[0]->codecpar;
  // The codec decides how the extradata is parsed: an HEVC record when true, the H.264 record
  // otherwise.
  const bool hevc = par.codec_id == AV_CODEC_ID_HEVC;
  PLOVIK_ASSIGN_OR_RETURN(
      const bitstream::Config config,
      bitstream::parse_config(hevc, bitstream::ByteSpan(par.extradata, static_cast<std::size_t>(
                                                                           par.extradata_size))));
  return index_packets(**input, stream, config);
}

// The index is judged against the independent ffprobe reading. Frame numbers, cuts, packet count
// and total bytes must all match exactly.
TEST(IndexPackets, NumbersFramesAndFindsCutsAsFfprobeReadsThem) {
  const struct {
    const char* file;
    // Guards against both sides agreeing on an empty cut set, which would prove nothing.
    std::size_t min_cuts;  // the cut rule must have something to find
  } cases[] = {
      {"smart_h264_closed.mp4", 8},  // B-frames, a keyframe every 12: each is a cut
      {"smart_h264_open.mp4", 1},    // later keyframes have B-frames showing earlier frames
      {"smart_h264_baseline.mp4", 3},
      {"smart_hevc_closed.mp4", 8},
      {"smart_hevc_open.mp4", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto want = probe_index(fixture(c.file));
    auto index = index_of(fixture(c.file));
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->frame_of_packet, want.frames);
    EXPECT_EQ(index->cuts, want.cuts);
    EXPECT_GE(index->cuts.size(), c.min_cuts);
    EXPECT_EQ(index->packet_count, want.frames.size());
    EXPECT_EQ(index->byte_total, want.bytes);
    // packet_of_frame must have one entry per frame, which holds only if the display numbers form
    // 0..n-1 without gaps.
    ASSERT_EQ(index->packet_of_frame.size(), want.frames.size());
    // Checks that packet_of_frame inverts frame_of_packet for every display frame.
    for (std::uint64_t f = 0; f < want.frames.size(); ++f) {
      EXPECT_EQ(index->frame_of_packet[index->packet_of_frame[f]], f);
    }
  }
  // The open GOPs do have keyframes that are not cuts.
  auto open = index_of(fixture("smart_h264_open.mp4"));
  ASSERT_TRUE(open);
  // Compared with the closed-GOP file's cut count, the open file must lose some keyframes to the
  // cut rule.
  EXPECT_LT(open->cuts.size(), probe_index(fixture("smart_h264_closed.mp4")).cuts.size());
}

TEST(IndexPackets, RefusesAStreamThatIsNotThere) {
  // The fixture has fewer than four streams, so index 3 is refused with this exact text.
  EXPECT_EQ(index_of(fixture("smart_h264_closed.mp4"), 3).error(), "stream vanished");
}

// ---- Parameter sets ---------------------------------------------------------------------------

bitstream::Config config_of(const std::string& file) {
  // Throws on a parse failure so the case table below can build configurations inline.
  const auto stream = smart_test::read_stream(fixture(file));
  auto config = bitstream::parse_config(stream.hevc, stream.extradata);
  if (!config) throw std::runtime_error(config.error());
  return *config;
}

TEST(CheckParameterSets, TakesOnly8Bit420ProgressiveSps) {
  bitstream::Config pps_only = config_of("smart_h264_closed.mp4");
  // H.264 NAL type 7 is the SPS; removing every one leaves a record with the other parameter sets
  // only.
  std::erase_if(pps_only.param_sets, [](const auto& s) { return s.nal_type == 7; });
  bitstream::Config cut_sps = config_of("smart_h264_closed.mp4");
  // Truncates the first parameter set to 4 bytes; the expected error is the bit reader running out
  // partway through the SPS.
  cut_sps.param_sets[0].nal.resize(4);
  const struct {
    const char* name;
    bitstream::Config config;
    std::string want;  // "" = accepted
  } cases[] = {
      {"H.264 High 8-bit 4:2:0", config_of("smart_h264_closed.mp4"), ""},
      {"H.264 baseline (no chroma syntax)", config_of("smart_h264_baseline.mp4"), ""},
      {"HEVC Main", config_of("smart_hevc_closed.mp4"), ""},
      {"H.264 High 10", config_of("smart_h264_high10.mp4"), "SPS is not 8-bit 4:2:0"},
      {"H.264 4:2:2", config_of("smart_h264_422.mp4"), "SPS is not 8-bit 4:2:0"},
      {"H.264 MBAFF", config_of("smart_h264_interlaced.mp4"), "field/MBAFF coding"},
      {"HEVC Main 10", config_of("smart_hevc_main10.mp4"), "SPS is not 8-bit 4:2:0"},
      {"no SPS", pps_only, "no SPS in the configuration record (in-band only)"},
      {"an SPS cut short", cut_sps, "bitstream: read past end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = check_parameter_sets(c.config);
    // Success maps to "" so accepted and refused cases share one comparison.
    EXPECT_EQ(status ? "" : status.error(), c.want);
  }
}

// ---- Whole plans ------------------------------------------------------------------------------

// The engine's timeline for an editor document, lowered as an export lowers it.
dwelmor_engine::timeline::Timeline timeline_of(const std::string& editor_json) {
  // Each stage throws with its own error text, so a broken fixture document fails loudly rather
  // than yielding an empty timeline.
  auto document = parse_editor_document(editor_json);
  if (!document) throw std::runtime_error(document.error());
  auto text = engine_view_json(*document);
  if (!text) throw std::runtime_error(text.error());
  auto project = dwelmor_shared::read_project(*text);
  if (!project) throw std::runtime_error("read_project failed");
  // The project is moved into the timeline; it is not used afterwards.
  auto timeline = dwelmor_engine::timeline::Timeline::from_project(std::move(*project));
  if (!timeline) throw std::runtime_error(timeline.error());
  return std::move(*timeline);
}

// "/media/NAME" is the fixture NAME; anything else cannot be resolved.
std::optional<std::filesystem::path> resolve(const std::string& url) {
  const std::string prefix = "/media/";
  if (!url.starts_with(prefix)) return std::nullopt;
  return fixture(url.substr(prefix.size()));
}

// Matches the fixtures' 25 fps and 160x96 size, so only the property under test can make a source
// refuse.
const SmartTarget kH264{.fps = 25, .bitrate = 8e6, .width = 160, .height = 96,
                        .codec = bitstream::Codec::H264};

// The expected pieces of a plan, from the oracle's cuts of each source by the cut rule: render
// stretches that meet merge; a run copies from its first cut to the last cut it reaches (or the
// source's end), when that is at least 8 frames.
class Expected {
 public:
  // An empty or reversed range adds nothing. A range that starts where the previous render ends
  // extends it, so render(0,20).render(20,40) yields one Render{0,40}.
  Expected& render(std::uint64_t a, std::uint64_t b) {
    if (a >= b) return *this;
    if (!pieces_.empty()) {
      if (auto* last = std::get_if<Render>(&pieces_.back()); last && last->end == a) {
        last->end = b;
        return *this;
      }
    }
    pieces_.push_back(Render{a, b});
    return *this;
  }
  // Output frames [a, b) showing source frames from p of `source` (its index in the plan's scans).
  Expected& run(std::size_t source, const ProbeIndex& probe, std::uint64_t a, std::uint64_t b,
                std::uint64_t p) {
    // `q` is one past the last source frame shown, and `count` is the source's frame count.
    const std::uint64_t q = p + (b - a), count = probe.frames.size();
    // c1 is the first cut inside [p, q); c2 is the last cut at or before q.
    std::optional<std::uint64_t> c1, c2;
    for (const auto cut : probe.cuts) {
      if (!c1 && cut >= p && cut < q) c1 = cut;
      // c2 may fall before p when the only cuts reached lie before the run; the check below then
      // renders.
      if (cut <= q) c2 = cut;
    }
    // A run reaching the source's end may copy through to the end, as if there were a cut there.
    if (q >= count) c2 = count;
    // Example with cuts {0,12,24}: run(s, probe, 10, 30, 5) gives q=25, c1=12, c2=24. That renders
    // [10,17), copies output [17,29) from source [12,24), and renders [29,30).
    if (!c1 || !c2 || *c2 <= *c1 || *c2 - *c1 < 8) return render(a, b);
    render(a, a + *c1 - p);
    pieces_.push_back(Copy{source, a + *c1 - p, a + *c2 - p, *c1, *c2});
    return render(a + *c2 - p, b);
  }
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  std::vector<Piece> pieces_;
};

TEST(BuildPlan, CopiesTheUntouchedStretchesOfRealTimelines) {
  const std::string closed = "smart_h264_closed.mp4";
  const ProbeIndex probe = probe_index(fixture(closed));
  // The expected ends below (100, 45, 70) assume exactly 100 frames in the fixture.
  ASSERT_EQ(probe.frames.size(), 100u);
  const std::string blur = R"(, "effects": [{"type": "blur", "radius": {"static_value": 4}}])";
  // Scale 1 at the clip's frame 0, 1.5 at 20, back to 1 at 40 and from then on.
  const std::string zoom = R"(, "effects": [{"type": "transform", "scale": {"keyframes": [
      {"frame": 0, "value": 1, "interp": {"kind": "linear"}},
      {"frame": 20, "value": 1.5, "interp": {"kind": "linear"}},
      {"frame": 40, "value": 1, "interp": {"kind": "linear"}}]}}])";
  // `end` is the output frame where planning stops, passed to build_plan as the exclusive end.
  const struct {
    const char* name;
    std::string doc;
    std::uint64_t end;
    Expected want;
  } cases[] = {
      {"an untouched clip", document({track("v", {clip("a", closed, 0, 100, 0)})}), 100,
       Expected().run(0, probe, 0, 100, 0)},
      {"a trimmed clip", document({track("v", {clip("a", closed, 5, 50, 0)})}), 45,
       Expected().run(0, probe, 0, 45, 5)},
      {"an effect in the middle",
       document({track("v", {clip("a", closed, 0, 40, 0), clip("b", closed, 40, 60, 40, blur),
                              clip("c", closed, 60, 100, 60)})}),
       100, Expected().run(0, probe, 0, 40, 0).render(40, 60).run(0, probe, 60, 100, 60)},
      {"a transition: the dissolve's frames render",
       document({track("v", {clip("a", closed, 0, 50, 0), clip("b", closed, 50, 100, 50)},
                       R"([{"after_clip_id": "a", "kind": "CrossDissolve",
                            "duration_frames": 10}])")}),
       100, Expected().run(0, probe, 0, 45, 0).render(45, 55).run(0, probe, 55, 100, 55)},
      {"a speed change never forms a run",
       document({track("v", {clip("a", closed, 0, 40, 0), clip("b", closed, 40, 100, 40,
                                                                 R"(, "speed": 2)")})}),
       70, Expected().run(0, probe, 0, 40, 0).render(40, 70)},
      {"a transform keyframe back to the identity copies only where it is neutral",
       document({track("v", {clip("a", closed, 0, 100, 0, zoom)})}), 100,
       Expected().run(0, probe, 0, 1, 0).render(1, 40).run(0, probe, 40, 100, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto timeline = timeline_of(c.doc);
    // Every clip's URL goes through resolve, so all cases read the same fixture file.
    const Plan plan = build_plan(timeline, 0, c.end, kH264, resolve);
    EXPECT_EQ(plan.pieces, c.want.pieces());
    // Every case must copy something; otherwise a planner that renders everything could still
    // match a case whose expectation renders whole.
    const bool copies = std::ranges::any_of(
        plan.pieces, [](const Piece& p) { return std::holds_alternative<Copy>(p); });
    EXPECT_TRUE(copies);
    // All clips use one file, so the plan must scan it only once.
    ASSERT_EQ(plan.scans.size(), 1u);
    EXPECT_EQ(plan.scans[0].path, fixture(closed));
    // The planner's cuts must agree with the ffprobe oracle that built the expected pieces.
    EXPECT_EQ(plan.scans[0].index.cuts, probe.cuts);
  }
}

// The log line of a source that is not copied.
std::string not_copied(const std::string& file, const std::string& reason) {
  // Exact refusal text; the tests below match it as a substring of the captured log.
  return "smart render: " + common::debug_quoted(fixture(file)) + " not copied — " + reason;
}

TEST(BuildPlan, RendersEverythingFromSourcesThatCannotBeCopiedAndSaysWhy) {
  // The refusal names the format by its numeric enum value, so the expected text is built the same
  // way.
  const auto pixel_format = [](AVPixelFormat f) {
    return "pixel format " + std::to_string(static_cast<int>(f)) + " is not 8-bit 4:2:0";
  };
  const SmartTarget hevc{.fps = 25, .bitrate = 8e6, .width = 160, .height = 96,
                         .codec = bitstream::Codec::Hevc};
  const struct {
    const char* name;
    std::string file;
    double fps = 25;
    std::uint32_t width = 160, height = 96;
    SmartTarget target;
    std::string reason;
  } cases[] = {
      {"another size", "smart_h264_closed.mp4", 25, 320, 180,
       SmartTarget{25, 8e6, 320, 180, bitstream::Codec::H264}, "160x96 source in a 320x180 delivery"},
      {"another rate", "smart_h264_closed.mp4", 30, 160, 96,
       SmartTarget{30, 8e6, 160, 96, bitstream::Codec::H264},
       "25.000 fps source in a 30.000 fps delivery"},
      {"another codec", "smart_hevc_closed.mp4", 25, 160, 96, kH264,
       "Hevc source in a H264 delivery"},
      {"an H.264 source in an HEVC delivery", "smart_h264_closed.mp4", 25, 160, 96, hevc,
       "H264 source in a Hevc delivery"},
      {"untagged colour", "h264_closed_gop.mp4", 25, 320, 180,
       SmartTarget{25, 8e6, 320, 180, bitstream::Codec::H264},
       "colour matrix unknown is not BT.709"},
      {"a BT.601 matrix", "smart_bt601.mp4", 25, 160, 96, kH264,
       "colour matrix smpte170m is not BT.709"},
      // The decoder reports full range as its own pixel format, which the format check refuses.
      {"full range", "smart_full_range.mp4", 25, 160, 96, kH264,
       pixel_format(AV_PIX_FMT_YUVJ420P)},
      {"BT.2020 primaries", "smart_bt2020.mp4", 25, 160, 96, kH264, "primaries bt2020"},
      {"an HDR transfer", "smart_hlg.mp4", 25, 160, 96, kH264,
       "transfer arib-std-b67 (HDR or log footage renders)"},
      {"10-bit", "smart_h264_high10.mp4", 25, 160, 96, kH264, pixel_format(AV_PIX_FMT_YUV420P10LE)},
      {"4:2:2", "smart_h264_422.mp4", 25, 160, 96, kH264, pixel_format(AV_PIX_FMT_YUV422P)},
      {"interlaced", "smart_h264_interlaced.mp4", 25, 160, 96, kH264, "interlaced source"},
      {"SAR 4:3", "smart_sar43.mp4", 25, 160, 96, kH264, "non-square pixels 4:3"},
      {"a frame on its neighbour's number", "smart_vfr.mp4", 25, 160, 96, kH264,
       "frame numbering has a gap or a repeat at frame 9 (variable frame rate?)"},
      {"MPEG-TS", "smart_h264_closed.ts", 25, 160, 96, kH264,
       "avcC: not a configuration record (Annex B extradata?)"},
      {"an H.264 prefix NAL unit", "smart_h264_nal14.mp4", 25, 160, 96, kH264,
       "H.264 NAL type 14 is not copied"},
      {"a second HEVC layer", "smart_hevc_layer1.mp4", 25, 160, 96, hevc,
       "multi-layer HEVC (spatial video) is not copied"},
      {"sound only", "audio_only.m4a", 25, 160, 96, kH264, "no video stream"},
      {"ProRes", "prores.mov", 25, 160, 96, kH264, "codec prores is not a delivery codec"},
      {"a playlist", "playlist.mp4", 25, 160, 96, kH264,
       "open " + common::debug_quoted(fixture("playlist.mp4")) +
           ": files of kind hls (Apple HTTP Live Streaming) are not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture covers only this case, so each refusal is checked in its own log.
    LogCapture log("framekiln::smart");
    const auto timeline =
        timeline_of(document({track("v", {clip("a", c.file, 0, 20, 0)})}, c.fps, c.width, c.height));
    const Plan plan = build_plan(timeline, 0, 20, c.target, resolve);
    // A refused source leaves only one render over the clip's 20 frames, and no scan is kept.
    EXPECT_EQ(plan.pieces, (std::vector<Piece>{Render{0, 20}}));
    EXPECT_TRUE(plan.scans.empty());
    // The refusal is logged at info level, as a whole line.
    EXPECT_THAT(log.text(), HasSubstr("info " + not_copied(c.file, c.reason) + "\n"));
  }
}

TEST(BuildPlan, CopiesASourceAtTwiceTheTargetBitrateButNotAbove) {
  const std::string file = "smart_h264_closed.mp4";
  const auto packets = smart_test::probe_packets(fixture(file));
  std::uint64_t bytes = 0;
  for (const auto& p : packets) bytes += p.size;
  // Bits per second at 25 fps: bytes × 8 over the duration. For example, 50000 bytes in 100
  // packets is 400000 bits over 4 s, or 100 kb/s.
  const double measured = static_cast<double>(bytes) * 8.0 / (static_cast<double>(packets.size()) / 25.0);
  const auto timeline = timeline_of(document({track("v", {clip("a", file, 0, 100, 0)})}));

  SmartTarget twice = kH264;
  // The source is then exactly twice the target, which is still copied.
  twice.bitrate = measured / 2.0;
  const Plan copied = build_plan(timeline, 0, 100, twice, resolve);
  EXPECT_EQ(copied.pieces, (std::vector<Piece>{Copy{0, 0, 100, 0, 100}}));
  ASSERT_EQ(copied.scans.size(), 1u);
  // Compared exactly as doubles, so the scan's bitrate must come from the same bytes and duration
  // as `measured`.
  EXPECT_EQ(copied.scans[0].bitrate, measured);

  LogCapture log("framekiln::smart");
  SmartTarget above = kH264;
  // Just over twice the target, which is refused with both rates shown to one decimal in Mb/s.
  above.bitrate = measured / 2.01;
  const Plan rendered = build_plan(timeline, 0, 100, above, resolve);
  EXPECT_EQ(rendered.pieces, (std::vector<Piece>{Render{0, 100}}));
  EXPECT_THAT(log.text(), HasSubstr(not_copied(file, fmt::format("{:.1f} Mb/s against {:.1f} asked",
                                                                 measured / 1e6,
                                                                 above.bitrate / 1e6))));
}

TEST(BuildPlan, CountsWhyFramesRenderAndExaminesEachSourceOnce) {
  const std::string closed = "smart_h264_closed.mp4";
  const std::string blur = R"(, "effects": [{"type": "blur", "radius": {"static_value": 4}}])";
  // Frames 0-4 have two layers; 10-19 are edited; 20-29 come from a URL that cannot be resolved;
  // 30-39 from ProRes (two clips, one verdict); 40-49 could copy, 50-59 lie past the source's end.
  const auto timeline = timeline_of(document({
      track("v", {clip("a", closed, 0, 10, 0), clip("b", closed, 10, 20, 10, blur),
                  R"({"id": "c", "src_url": "https://elsewhere.example/x.mp4", "src_in_frame": 0,
                      "src_out_frame": 10, "timeline_start_frame": 20})",
                  clip("d", "prores.mov", 0, 5, 30), clip("e", "prores.mov", 5, 10, 35),
                  clip("f", closed, 90, 110, 40)}),
      track("top", {clip("g", closed, 0, 5, 0)}),
  }));
  // Counts resolver calls to show that each distinct URL is looked up once, not once per clip.
  int resolves = 0;
  const auto counting = [&](const std::string& url) {
    ++resolves;
    return resolve(url);
  };
  LogCapture log("framekiln::smart");
  // The per-reason summary is a debug line, so the level is raised before planning.
  common::log::get("framekiln::smart")->set_level(spdlog::level::debug);
  const Plan plan = build_plan(timeline, 0, 60, kH264, counting);
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("debug smart render: frames that must render — 5 with other than "
                              "one layer, 10 edited, 10 unresolved, 10 from sources that cannot "
                              "be copied, 10 past a source's end\n"));
  const std::string refusal = not_copied("prores.mov", "codec prores is not a delivery codec");
  // find equals rfind only when the refusal appears at most once, although two clips use the
  // ProRes file.
  EXPECT_EQ(text.find(refusal), text.rfind(refusal)) << text;
  // The three URLs are the closed fixture, the unresolvable https address and the ProRes file.
  EXPECT_EQ(resolves, 3);  // each URL once
  // Frames 40-49 show source frames 90-99: from the cut at 96 to the end is too short to copy.
  EXPECT_EQ(plan.pieces, (std::vector<Piece>{Render{0, 60}}));
}

// Configurations of one VPS, SPS and PPS each, told apart by their record bytes.
std::vector<bitstream::Config> distinct_configs(const std::string& file, std::size_t count) {
  const auto stream = smart_test::read_stream(fixture(file));
  auto config = bitstream::parse_config(stream.hevc, stream.extradata);
  if (!config) throw std::runtime_error(config.error());
  // Every copy starts from the same parsed configuration.
  std::vector<bitstream::Config> configs(count, *config);
  // Appending the index to each record makes the copies compare as different configurations, while
  // their parameter sets stay alike.
  for (std::size_t i = 0; i < count; ++i) configs[i].record.push_back(static_cast<std::uint8_t>(i));
  return configs;
}

TEST(SourceWithoutIds, TheFirstSourceBeyondTheIdsLeftIsNamed) {
  // Seventeen copies, each from its own source with a distinct record, needing one more than the
  // 16 ids available.
  auto hevc = distinct_configs("smart_hevc_closed.mp4", 17);
  std::vector<Piece> copies;
  for (std::size_t i = 0; i < 17; ++i) {
    copies.push_back(
        Copy{.source = i, .start = i * 10, .end = i * 10 + 10, .source_start = 0, .source_end = 10});
  }
  // HEVC has 16 VPS and 16 SPS ids.
  EXPECT_EQ(source_without_ids(copies, hevc, true), 16u);
  std::vector<Piece> sixteen(copies.begin(), copies.begin() + 16);
  EXPECT_EQ(source_without_ids(sixteen, hevc, true), std::nullopt);
  // The encoder's stream takes one of each first.
  sixteen.push_back(Render{.start = 160, .end = 170});
  // With a render present, one id of each kind goes to the encoder. Only 15 sources then fit, so
  // source 15 is named.
  EXPECT_EQ(source_without_ids(sixteen, hevc, true), 15u);
  // A record seen before is the same configuration.
  hevc[16] = hevc[3];
  // Source 16 now shares source 3's record and its ids, so all 17 copies fit.
  EXPECT_EQ(source_without_ids(copies, hevc, true), std::nullopt);

  // H.264 has 32 SPS ids.
  const auto h264 = distinct_configs("smart_h264_closed.mp4", 33);
  std::vector<Piece> more;
  for (std::size_t i = 0; i < 33; ++i) {
    more.push_back(
        Copy{.source = i, .start = i * 10, .end = i * 10 + 10, .source_start = 0, .source_end = 10});
  }
  // The last argument selects HEVC when true and H.264 when false. Under the H.264 limit of 32,
  // sources 0..31 fit and source 32 is named.
  EXPECT_EQ(source_without_ids(more, h264, false), 32u);
  more.pop_back();
  // With 32 sources every one fits.
  EXPECT_EQ(source_without_ids(more, h264, false), std::nullopt);
}

}  // namespace
}  // namespace framekiln::smart
