// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/encode/smart/mux.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "framekiln/encode/encode.hpp"
#include "framekiln/encode/smart/bitstream.hpp"
#include "framekiln/frames/cancel.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"

namespace framekiln::mux {
namespace {

using namespace std::chrono_literals;
using bitstream::Bytes;
using bitstream::ByteSpan;
using bitstream::Config;
using bitstream::IdMap;
using bitstream::ParamSet;
using Clock = std::chrono::steady_clock;

// Built once, on first use, and shared by every thread that logs from the assembly.
const auto& logger() {
  static const auto log = common::log::get("framekiln::mux");
  return log;
}

// Size of the read buffer given to the custom I/O context of the encoder's stream. The context
// owns the buffer once it has been created.
constexpr int kTailBufferSize = 65536;
// Sleep between attempts when the encoder's file does not exist yet, when a read of it finds no
// new bytes, or when the sound thread has not finished.
constexpr auto kPoll = 1ms;
// The go-on callback is asked after every 120 video packets written, for example at the 120th and
// the 240th.
constexpr std::uint64_t kGoOnEvery = 120;
// `audio_end` is counted in samples at this rate, and packets from the sound thread carry times in
// 1/48000 s.
constexpr double kAudioRate = 48000.0;

// The error text equals kCanceledByUser, so callers can tell a cancellation apart from a failure
// by comparing the text.
common::Status canceled() { return common::fail(std::string(kCanceledByUser)); }

std::string quoted(const std::filesystem::path& path) {
  return common::debug_quoted(path.string());
}

// A missing flag counts as not set.
bool is_set(const std::shared_ptr<std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// A packet without data gives an empty span, whatever its size field says.
ByteSpan bytes_of(const AVPacket& packet) {
  return {packet.data, packet.data != nullptr ? static_cast<std::size_t>(packet.size) : 0};
}

// Replaces the packet's payload (its properties are set again when it is written).
void set_payload(AVPacket& packet, const Bytes& bytes) {
  // Unref drops the old payload and its side data. The bound keeps the requested size plus the
  // padding that av_new_packet adds within int range.
  av_packet_unref(&packet);
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 64) ||
      av_new_packet(&packet, static_cast<int>(bytes.size())) < 0) {
    // Thrown rather than returned, because callers of set_payload take no result from it.
    throw common::Panic("out of memory for a packet");
  }
  if (!bytes.empty()) std::memcpy(packet.data, bytes.data(), bytes.size());
}

// An H.264 IDR slice (type 5) or an HEVC IRAP picture (types 16 to 21, which are BLA, IDR and CRA)
// makes the access unit a keyframe.
bool holds_keyframe(const std::vector<ByteSpan>& units, bool hevc) {
  return std::ranges::any_of(units, [hevc](ByteSpan unit) {
    if (unit.empty()) return false;
    if (!hevc) return (unit[0] & 0x1F) == 5;
    const unsigned type = (unit[0] >> 1) & 0x3F;
    return type >= 16 && type <= 21;
  });
}

// HEVC NAL unit types.
constexpr unsigned kBlaWithLeading = 16;
// CRA_NUT. A copied piece that starts on a CRA has that first unit retyped to BLA by cra_to_bla.
constexpr unsigned kCra = 21;

// The HEVC type sits in bits 1 to 6 of the first header byte. For example, 0x2A >> 1 gives 21, a
// CRA.
unsigned hevc_type(std::uint8_t first) { return (first >> 1) & 0x3F; }

// Whether an access unit with 4-byte lengths holds a CRA picture.
bool starts_with_cra(ByteSpan au) {
  // If the split fails, the unit counts as holding no CRA, and the packet is copied unchanged.
  auto units = bitstream::split_nals(au, 4);
  return units && std::ranges::any_of(
                      *units, [](ByteSpan u) { return !u.empty() && hevc_type(u[0]) == kCra; });
}

// A copied piece starts a new coded video sequence, whatever stood before it: its CRA picture
// becomes a BLA picture, which the standard allows for exactly this (the piece holds no leading
// pictures, having been cut where no later packet shows an earlier frame, so the type that
// admits them is never wrong). The access unit has 4-byte lengths.
void cra_to_bla(Bytes& au) {
  // Walks the big-endian 4-byte length prefixes. It goes on only while at least a prefix plus one
  // header byte remain.
  for (std::size_t at = 0; at + 4 < au.size();) {
    const std::size_t length = (std::size_t{au[at]} << 24) | (std::size_t{au[at + 1]} << 16) |
                               (std::size_t{au[at + 2]} << 8) | au[at + 3];
    at += 4;
    // A zero or overrunning length ends the walk, and the units after it stay as they are.
    if (length == 0 || length > au.size() - at) return;
    if (hevc_type(au[at]) == kCra) {
      // The mask keeps the forbidden bit and the high bit of the layer id, and type 16 is written
      // into bits 1 to 6. For example, 0x2A becomes 0x20, and 0x20 >> 1 is 16.
      au[at] = static_cast<std::uint8_t>((au[at] & 0x81) | (kBlaWithLeading << 1));
    }
    at += length;
  }
}

// ---- The encoder's stream ---------------------------------------------------------------------

struct AvioDeleter {
  // The buffer is freed through the context's own pointer, because FFmpeg may have replaced the
  // buffer it was given. avio_context_free does not free the buffer itself.
  void operator()(AVIOContext* p) const noexcept {
    if (p == nullptr) return;
    av_freep(&p->buffer);
    avio_context_free(&p);
  }
};
using AvioPtr = std::unique_ptr<AVIOContext, AvioDeleter>;

// No exception crosses into FFmpeg.
int read_tail(void* opaque, std::uint8_t* buffer, int size) noexcept {
  // Any exception from tail_read reaches the demuxer as an I/O error, which fails that read.
  try {
    return tail_read(*static_cast<TailInput*>(opaque), buffer, size);
  } catch (...) {
    return AVERROR(EIO);
  }
}

// The encoder's fragmented MP4 as it grows. Members are destroyed in reverse order: the
// demuxer, then the I/O context, then the file it reads.
struct EncoderStream {
  TailInput tail;
  AvioPtr avio;
  av::InputFormatPtr input;
  // Index of the video stream in the demuxer, found once the stream info has been read.
  int stream = -1;
  Config config;
  AVRational time_base{1, 1};
  // Start time in stream ticks. It is subtracted from every packet's pts before the frame number
  // is worked out.
  std::int64_t start = 0;
  // The demuxer's B-frame delay. reorder_delay uses it as the lower bound of the output's decode
  // delay.
  int video_delay = 0;
};

// Opens the encoder's file once it exists, then demuxes it as MOV through a custom, read-only,
// non-seeking I/O context fed by tail_read. It waits until enough of the file exists to know the
// stream's parameters, then parses its decoder configuration into `es.config`.
common::Status open_encoder_stream(const AssemblyJob& job, EncoderStream& es) {
  const std::filesystem::path& path = *job.encoder_stream;
  // The tail keeps raw pointers to the job's flags, so the job must outlive the stream.
  es.tail.done = job.encoder_done.get();
  es.tail.cancel = job.cancel.get();
  // The encoder creates its file some time after it starts.
  for (;;) {
    // `done` is read before the open. If the encoder had already finished and the file is still
    // missing, the failure is final rather than an endless wait.
    const bool done = is_set(job.encoder_done);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      es.tail.file.reset(fd);
      break;
    }
    const int err = errno;
    if (is_set(job.cancel)) return canceled();
    // Any error other than a missing file fails at once, as does a missing file after the encoder
    // finished.
    if (done || err != ENOENT) {
      return common::fail(
          fmt::format("mux: open {}: {}", quoted(path), common::os_error_text(err)));
    }
    std::this_thread::sleep_for(kPoll);
  }

  // Allocated with av_malloc because the I/O context frees and may reallocate it. It is freed by
  // hand only when the context cannot be created.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kTailBufferSize));
  if (buffer == nullptr) return common::fail("mux: no memory for the encoder's stream");
  // No seek function: the file is read once, front to back, while it is written.
  es.avio.reset(
      avio_alloc_context(buffer, kTailBufferSize, 0, &es.tail, read_tail, nullptr, nullptr));
  if (!es.avio) {
    av_free(buffer);
    return common::fail("mux: no memory for the encoder's stream");
  }
  AVFormatContext* raw = avformat_alloc_context();
  // If this fails, `es.avio` still frees the context and its buffer.
  if (raw == nullptr) return common::fail("mux: no memory for the encoder's stream");
  raw->pb = es.avio.get();
  // With custom I/O, closing the input leaves `pb` open. `es.avio` frees it later, after
  // `es.input`, by member order.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Frees `raw` itself on failure.
  int rc = avformat_open_input(&raw, nullptr, av_find_input_format("mov"), nullptr);
  if (rc < 0) {
    // A read canceled in tail_read makes the open fail. That is reported as the cancellation, not
    // as the error code.
    if (is_set(job.cancel)) return canceled();
    return common::fail(fmt::format("mux: the encoder's stream would not open ({})", rc));
  }
  es.input.reset(raw);
  // Without it the stream's start time and B-frame delay stay unknown, and every encoded frame
  // would be numbered the delay too high. It blocks on the growing file.
  rc = avformat_find_stream_info(raw, nullptr);
  // Cancellation is checked before `rc`, for the same reason as on open.
  if (is_set(job.cancel)) return canceled();
  if (rc < 0) {
    return common::fail(fmt::format("mux: the encoder's stream would not open ({})", rc));
  }
  es.stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (es.stream < 0) return common::fail("mux: the encoder's stream has no video");
  const AVStream& st = *raw->streams[es.stream];
  const AVCodecParameters& par = *st.codecpar;
  // A null extradata becomes an empty span. parse_config then decides whether that is acceptable.
  const ByteSpan extradata(
      par.extradata,
      par.extradata != nullptr ? static_cast<std::size_t>(std::max(par.extradata_size, 0)) : 0);
  PLOVIK_ASSIGN_OR_RETURN(es.config, bitstream::parse_config(job.hevc, extradata));
  es.time_base = st.time_base;
  // A missing start time counts as 0.
  es.start = st.start_time == AV_NOPTS_VALUE ? 0 : st.start_time;
  es.video_delay = par.video_delay;
  return {};
}

// ---- Parameter-set ids ------------------------------------------------------------------------

enum class IdKind : std::uint8_t { Vps, Sps, Pps, Other };

// Standard NAL types: HEVC 32, 33 and 34 are VPS, SPS and PPS, and H.264 7 and 8 are SPS and PPS.
// Every other type, SEI included, is Other.
IdKind kind_of(std::uint8_t nal_type, bool hevc) {
  if (hevc) {
    if (nal_type == 32) return IdKind::Vps;
    if (nal_type == 33) return IdKind::Sps;
    if (nal_type == 34) return IdKind::Pps;
  } else {
    if (nal_type == 7) return IdKind::Sps;
    if (nal_type == 8) return IdKind::Pps;
  }
  return IdKind::Other;
}

// The unescaped payload of a NAL unit, after its 1-byte (H.264) or 2-byte (HEVC) header.
Bytes payload_of(const Bytes& nal, bool hevc) {
  // A unit holding no more than its header gives an empty payload.
  const std::size_t header = hevc ? 2 : 1;
  if (nal.size() <= header) return {};
  return bitstream::unescape(ByteSpan(nal).subspan(header));
}

// The own id of a VPS, SPS or PPS.
common::Result<std::uint32_t> id_of(const ParamSet& set, IdKind kind, bool hevc) {
  // The VPS id is the first 4 bits of the VPS payload, and the PPS id is its first Exp-Golomb
  // value. The SPS id comes after the profile and level fields, so the SPS is parsed in full.
  switch (kind) {
    case IdKind::Vps: {
      const Bytes payload = payload_of(set.nal, hevc);
      bitstream::BitReader reader(payload);
      return reader.bits(4);
    }
    case IdKind::Sps: {
      if (hevc) {
        PLOVIK_ASSIGN_OR_RETURN(const auto sps, bitstream::parse_hevc_sps(set.nal));
        return sps.seq_parameter_set_id;
      }
      PLOVIK_ASSIGN_OR_RETURN(const auto sps, bitstream::parse_h264_sps(set.nal));
      return sps.seq_parameter_set_id;
    }
    case IdKind::Pps: {
      const Bytes payload = payload_of(set.nal, hevc);
      bitstream::BitReader reader(payload);
      return reader.ue();
    }
    case IdKind::Other:
      break;
  }
  // Only reached for Other, which map_ids skips before it asks for an id.
  return common::fail("mux: not a parameter set");
}

// New ids already handed out, per kind, across every configuration mapped so far, so that two
// configurations never share an id.
struct UsedIds {
  std::set<std::uint32_t> vps, sps, pps;
};

// The largest id of each kind.
std::uint32_t id_limit(IdKind kind, bool hevc) {
  // The standard ranges are VPS 0 to 15; SPS 0 to 15 for HEVC and 0 to 31 for H.264; PPS 0 to 63
  // for HEVC and 0 to 255 for H.264.
  if (kind == IdKind::Vps) return 15;
  if (kind == IdKind::Sps) return hevc ? 15 : 31;
  return hevc ? 63 : 255;
}

// The id map of one configuration. The first keeps its ids; every later one gets the smallest
// free ids (slice headers are rewritten at bit granularity, so any id fits).
common::Result<IdMap> map_ids(const Config& config, bool keep, bool hevc, UsedIds& used) {
  // Maps the old id of each parameter set to a new one, kind by kind, and records the new ids in
  // `used`. Configuration 0 is mapped first with `keep`, so its ids are taken before any later
  // configuration looks for free ones.
  IdMap map;
  for (const ParamSet& set : config.param_sets) {
    const IdKind kind = kind_of(set.nal_type, hevc);
    if (kind == IdKind::Other) continue;
    PLOVIK_ASSIGN_OR_RETURN(const std::uint32_t old_id, id_of(set, kind, hevc));
    IdMap::Pairs& pairs = kind == IdKind::Vps ? map.vps : kind == IdKind::Sps ? map.sps : map.pps;
    std::set<std::uint32_t>& taken = kind == IdKind::Vps   ? used.vps
                                     : kind == IdKind::Sps ? used.sps
                                                           : used.pps;
    // A second set with the same old id keeps the first mapping.
    if (std::ranges::any_of(pairs, [&](const auto& pair) { return pair.first == old_id; })) {
      continue;  // listed twice: one new id serves both
    }
    std::optional<std::uint32_t> new_id;
    // The kept ids are also marked taken, so later configurations avoid them.
    if (keep) {
      new_id = old_id;
    } else {
      const std::uint32_t last = id_limit(kind, hevc);
      // Takes the smallest free id. For example, if the first configuration used SPS 0 and PPS 0,
      // a second configuration's SPS 0 and PPS 0 become SPS 1 and PPS 1.
      for (std::uint32_t id = 0; id <= last && !new_id; ++id) {
        if (!taken.contains(id)) new_id = id;
      }
      // Fails once every id of the kind, up to id_limit, is taken.
      if (!new_id) {
        return common::fail(kind == IdKind::Vps   ? "mux: out of VPS ids"
                            : kind == IdKind::Sps ? "mux: out of SPS ids"
                                                  : "mux: out of PPS ids");
      }
    }
    pairs.emplace_back(old_id, *new_id);
    taken.insert(*new_id);
  }
  // Slices whose PPS id changes length by other than whole bytes are read to their header's end.
  if (!map.is_identity()) {
    // The slice syntax is needed only when some id changes. An identity map leaves slices as they
    // are.
    PLOVIK_ASSIGN_OR_RETURN(map.syntax, bitstream::slice_syntax(hevc, config.param_sets));
  }
  return map;
}

// Big-endian 16 bits. Callers reject values above 0xFFFF before calling.
void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The parameter sets of every configuration with their new ids, grouped by NAL type in
// first-seen order, each distinct set once.
using Groups = std::vector<std::pair<std::uint8_t, std::vector<Bytes>>>;

common::Result<Groups> merged_sets(const std::vector<Config>& configs,
                                   const std::vector<IdMap>& maps, bool hevc) {
  // Collects parameter sets grouped by NAL type, in the order in which the types are first met.
  // Sets are rewritten with their new ids, then deduplicated by byte equality, so identical sets
  // from different configurations appear once.
  Groups groups;
  for (std::size_t c = 0; c < configs.size(); ++c) {
    const bool identity = maps[c].is_identity();
    for (const ParamSet& set : configs[c].param_sets) {
      // Other units of a record (an HEVC SEI array) describe their own stream; kept only from
      // a configuration whose ids stay.
      if (kind_of(set.nal_type, hevc) == IdKind::Other && (!hevc || !identity)) continue;
      Bytes nal = set.nal;
      if (!identity) {
        PLOVIK_ASSIGN_OR_RETURN(nal, bitstream::rewrite_param_set(hevc, set.nal, maps[c]));
      }
      auto group =
          std::ranges::find_if(groups, [&](const auto& g) { return g.first == set.nal_type; });
      if (group == groups.end()) {
        groups.emplace_back(set.nal_type, std::vector<Bytes>{});
        group = std::prev(groups.end());
      }
      // Equal bytes are stored once. Sets that differ only in content keep separate entries,
      // because their ids differ after mapping.
      if (std::ranges::find(group->second, nal) == group->second.end()) {
        group->second.push_back(std::move(nal));
      }
    }
  }
  return groups;
}

// Builds an AVCDecoderConfigurationRecord: version, profile, compatibility, level, length size,
// the SPS count and list, the PPS count and list, and for the high profiles the chroma and
// bit-depth bytes.
common::Result<Bytes> avcc_record(const Groups& groups) {
  // The lambda returns a reference, so the empty list for a missing type needs static storage.
  static const std::vector<Bytes> kNone;
  const auto sets_of = [&](std::uint8_t type) -> const std::vector<Bytes>& {
    auto g = std::ranges::find_if(groups, [&](const auto& group) { return group.first == type; });
    return g == groups.end() ? kNone : g->second;
  };
  const std::vector<Bytes>& sps = sets_of(7);
  const std::vector<Bytes>& pps = sets_of(8);
  if (sps.empty()) return common::fail("avcC: no SPS");
  if (sps.size() > 31) return common::fail("avcC: too many SPS");
  // A count that does not fit its byte would make a record that describes other sets.
  if (pps.size() > 255) return common::fail("avcC: too many PPS");

  std::vector<bitstream::H264Sps> parsed;
  for (const Bytes& nal : sps) {
    PLOVIK_ASSIGN_OR_RETURN(auto s, bitstream::parse_h264_sps(nal));
    parsed.push_back(s);
  }
  // Profile and level are the largest among the SPSs. A constraint flag stays only if every SPS
  // sets it; for example, 0xC0 & 0x40 gives 0x40.
  std::uint8_t profile = 0, level = 0, constraints = 0xFF;
  for (const auto& s : parsed) {
    profile = std::max(profile, s.profile_idc);
    level = std::max(level, s.level_idc);
    constraints &= s.constraint_flags;
  }
  Bytes record = {1, profile, constraints, level, 0xFF /* 4-byte NAL lengths */};
  // The SPS count fills the low 5 bits, which is why more than 31 are rejected above.
  record.push_back(static_cast<std::uint8_t>(0xE0 | sps.size()));
  for (const std::vector<Bytes>* list : {&sps, &pps}) {
    // The PPS count byte goes between the SPS list and the PPS list.
    if (list == &pps) record.push_back(static_cast<std::uint8_t>(pps.size()));
    for (const Bytes& nal : *list) {
      if (nal.size() > 0xFFFF) return common::fail("avcC: a parameter set is too long");
      put_u16(record, nal.size());
      record.insert(record.end(), nal.begin(), nal.end());
    }
  }
  // Chroma format and bit depths are taken from the first SPS alone.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    const auto& first = parsed.front();
    record.push_back(static_cast<std::uint8_t>(0xFC | (first.chroma_format_idc & 3)));
    // Bit depth minus 8 goes in the low 3 bits. An 8-bit stream gives 0xF8.
    record.push_back(static_cast<std::uint8_t>(0xF8 | ((first.bit_depth_luma - 8) & 7)));
    record.push_back(static_cast<std::uint8_t>(0xF8 | ((first.bit_depth_chroma - 8) & 7)));
    record.push_back(0);  // no SPS extensions
  }
  return record;
}

// The first 22 bytes of an HEVCDecoderConfigurationRecord describing every configuration: the
// most general of their profile-tier-level and stream fields (a field that differs and has no
// "more general" value becomes its "unknown"). Pieces of different profiles or sample formats
// cannot share one record.
common::Result<Bytes> hvcc_head(const std::vector<Config>& configs) {
  // parse_config accepted only records longer than 22 bytes.
  Bytes head(configs.front().record.begin(), configs.front().record.begin() + 22);
  // Byte 1 holds profile space, tier and profile; 2 to 11 the compatibility and constraint flags;
  // 12 the level; 13 and 14 the segmentation; 15 the parallelism; 16 to 18 chroma and bit depths;
  // 19 and 20 the average rate; 21 the rate, layer, nesting and length bits. The first record is
  // compared with itself, which changes nothing.
  for (const Config& c : configs) {
    const Bytes& r = c.record;
    // 0xDF masks out the tier bit, so pieces may differ in tier but not in profile space or
    // profile.
    if ((r[1] & 0xDF) != (head[1] & 0xDF)) {
      return common::fail("hvcC: pieces of different profiles");
    }
    if ((r[16] & 3) != (head[16] & 3) || (r[17] & 7) != (head[17] & 7) ||
        (r[18] & 7) != (head[18] & 7)) {
      return common::fail("hvcC: pieces of different chroma formats or bit depths");
    }
    // The tier becomes high if any piece's tier is high.
    head[1] |= r[1] & 0x20;                                // the high tier
    // ANDing keeps a flag only if every record sets it.
    for (std::size_t i = 2; i < 12; ++i) head[i] &= r[i];  // compatibility, constraints
    head[12] = std::max(head[12], r[12]);                  // level
    // Takes the smaller of the two 12-bit values and keeps the reserved top bits set. For example,
    // 0 and 100 give 0.
    const unsigned segmentation =
        std::min(((head[13] & 0x0Fu) << 8) | head[14], ((r[13] & 0x0Fu) << 8) | r[14]);
    head[13] = static_cast<std::uint8_t>(0xF0 | (segmentation >> 8));
    head[14] = static_cast<std::uint8_t>(segmentation);
    if ((head[15] & 3) != (r[15] & 3)) head[15] = 0xFC;                   // parallelism: mixed
    if (head[19] != r[19] || head[20] != r[20]) head[19] = head[20] = 0;  // average rate
    std::uint8_t last = head[21];
    if ((last & 0xC0) != (r[21] & 0xC0)) last &= 0x3F;  // constant rate: unknown
    const unsigned layers = (last >> 3) & 7, other = (r[21] >> 3) & 7;
    // A layer count of 0 is kept as 0; otherwise the larger count is taken. For example, 1 and 2
    // give 2.
    const unsigned merged = layers == 0 || other == 0 ? 0 : std::max(layers, other);
    last = static_cast<std::uint8_t>((last & 0xC7) | (merged << 3));
    if ((r[21] & 4) == 0) last &= static_cast<std::uint8_t>(~4u);  // temporal id nesting
    head[21] = last;
  }
  return head;
}

// Completes the hvcC: the merged head, the length-size bits set to 3, and then one array per NAL
// type in `groups`.
common::Result<Bytes> hvcc_record(const Groups& groups, const std::vector<Config>& configs) {
  PLOVIK_ASSIGN_OR_RETURN(Bytes record, hvcc_head(configs));
  // Length size minus one is 3 in the low 2 bits, which matches the 4-byte lengths that every
  // written access unit carries.
  record[21] |= 3;  // 4-byte NAL lengths
  record.push_back(static_cast<std::uint8_t>(groups.size()));
  for (const auto& [type, sets] : groups) {
    // The top bit marks the array complete, and the low 6 bits hold the NAL type.
    record.push_back(static_cast<std::uint8_t>(0x80 | type));  // array complete
    if (sets.size() > 0xFFFF) return common::fail("hvcC: too many parameter sets");
    put_u16(record, sets.size());
    for (const Bytes& nal : sets) {
      if (nal.size() > 0xFFFF) return common::fail("hvcC: a parameter set is too long");
      put_u16(record, nal.size());
      record.insert(record.end(), nal.begin(), nal.end());
    }
  }
  return record;
}

// ---- Layout -----------------------------------------------------------------------------------

struct Laid {
  // Index into `configs_` and `maps_` of the configuration whose ids this piece's units carry.
  const Piece* piece = nullptr;
  std::size_t config = 0;
  std::uint64_t first_packet = 0;  // copies: the source's packet of frame `start`
  // First output frame of the piece. It is the sum of the lengths of the pieces before it.
  std::uint64_t out_start = 0;
};

// A source being copied from, and the index of the packet its next read returns (none after a
// seek, until the seek's target packet is found).
struct OpenSource {
  // Open demuxer of one source path, reused by every piece copied from it.
  std::filesystem::path path;
  av::InputFormatPtr input;
  std::optional<std::uint64_t> next;
};

// ---- One assembly ------------------------------------------------------------------------------

class Assembly {
 public:
  // Keeps references only, so `job` and `go_on` must outlive the assembly. assemble() holds both
  // for the whole run.
  Assembly(const AssemblyJob& job, const GoOnFn& go_on) : job_(job), go_on_(go_on) {}

  // Order matters. The encoder's configuration is registered first, so it is index 0, keeps its
  // ids, and is the one encoded pieces use. Layout then registers the sources' configurations. The
  // ids, the merged record and the reorder delay must all be known before open_output, because the
  // header carries them. Pieces are written in order, then the remaining audio, then the cover,
  // then the trailer.
  common::Status run(const CoverFn& cover) {
    if (job_.encoder_stream) {
      PLOVIK_RETURN_IF_ERROR(open_encoder_stream(job_, encoder_));
      configs_.push_back(encoder_.config);
    }
    PLOVIK_RETURN_IF_ERROR(lay_out());
    // Reached when there is no encoder stream and there are no pieces.
    if (configs_.empty()) return common::fail("mux: no configurations");
    UsedIds used;
    for (std::size_t c = 0; c < configs_.size(); ++c) {
      PLOVIK_ASSIGN_OR_RETURN(IdMap map, map_ids(configs_[c], c == 0, job_.hevc, used));
      maps_.push_back(std::move(map));
    }
    PLOVIK_ASSIGN_OR_RETURN(const Groups groups, merged_sets(configs_, maps_, job_.hevc));
    PLOVIK_ASSIGN_OR_RETURN(const Bytes record,
                            job_.hevc ? hvcc_record(groups, configs_) : avcc_record(groups));
    delay_ = reorder_delay();
    PLOVIK_RETURN_IF_ERROR(open_output(record));

    for (const Laid& laid : laid_) {
      if (laid.piece->source) {
        PLOVIK_RETURN_IF_ERROR(copy_piece(laid));
      } else {
        PLOVIK_RETURN_IF_ERROR(encoded_piece(laid));
      }
    }
    // With no limit, every audio packet that is left is written.
    PLOVIK_RETURN_IF_ERROR(write_pending_audio(std::nullopt));

    if (job_.cover) {
      // Asked for only after all the video. With run_assembly this waits on the cover channel
      // until the other side sends a cover or closes the channel.
      if (std::optional<std::string> jpeg = cover ? cover() : std::nullopt;
          jpeg && !jpeg->empty()) {
        av::PacketPtr packet(av_packet_alloc());
        if (!packet) throw common::Panic("out of memory for a packet");
        set_payload(*packet, Bytes(jpeg->begin(), jpeg->end()));
        packet->stream_index = cover_stream_;
        // The cover is one keyframe packet at time 0 on its attached-picture stream.
        packet->flags = AV_PKT_FLAG_KEY;
        packet->pts = packet->dts = 0;
        if (const int rc = av_interleaved_write_frame(output_.get(), packet.get()); rc < 0) {
          return common::fail(fmt::format("mux: cover: {}", av::error_text(rc)));
        }
      }
    }
    // A canceled run stops before the trailer, so the output is never finished as a playable file.
    if (is_set(job_.cancel)) return canceled();

    const auto trailer_start = Clock::now();
    if (const int rc = av_write_trailer(output_.get()); rc < 0) {
      return common::fail(fmt::format("mux: trailer: {}", av::error_text(rc)));
    }
    logger()->debug("mux: trailer (moov + faststart) {:.2f}s",
                    std::chrono::duration<double>(Clock::now() - trailer_start).count());
    std::uint64_t frames = 0;
    for (const Piece& piece : job_.pieces) frames += piece.end - piece.start;
    logger()->info("smart render: {} frames in {} pieces from {} stream(s), reorder delay {}",
                   frames, job_.pieces.size(), configs_.size(), delay_);
    return {};
  }

 private:
  // Registers a configuration, or finds the one with the same record bytes.
  std::size_t register_config(const Config& config) {
    // Configurations with identical record bytes share one index, and so one id map. For example,
    // two pieces copied from one source use the same configuration.
    for (std::size_t i = 0; i < configs_.size(); ++i) {
      if (configs_[i].record == config.record) return i;
    }
    configs_.push_back(config);
    return configs_.size() - 1;
  }

  // Gives each piece its configuration and output start; for example, pieces of 30, 45 and 30
  // frames start at 0, 30 and 75. A copied piece must be a clean run: its first packet a keyframe,
  // and the next end − start packets in decode order showing only frames in [start, end), so that
  // nothing outside the piece is needed.
  common::Status lay_out() {
    std::uint64_t out = 0;
    for (const Piece& piece : job_.pieces) {
      Laid laid{.piece = &piece, .config = 0, .first_packet = 0, .out_start = out};
      const std::uint64_t s = piece.start, e = piece.end;
      if (piece.source) {
        const smart::PacketIndex& index = piece.source->index;
        laid.config = register_config(piece.source->config);
        if (!(s < e && e <= index.packet_count)) {
          return common::fail(fmt::format("mux: bad range {}..{} of {}", s, e, index.packet_count));
        }
        // Maps display frame `s` to its packet in decode order.
        const std::uint64_t p = index.packet_of_frame.at(s);
        if (p + (e - s) > index.packet_count)
          return common::fail("mux: range runs past the stream");
        bool clean = index.keyframe.at(p);
        for (std::uint64_t i = p; clean && i < p + (e - s); ++i) {
          clean = index.frame_of_packet.at(i) >= s && index.frame_of_packet.at(i) < e;
        }
        if (!clean) {
          return common::fail(
              fmt::format("mux: frames {}..{} are not a clean run of packets", s, e));
        }
        laid.first_packet = p;
      } else {
        if (!job_.encoder_stream) {
          return common::fail("mux: an encoded piece without an encoded stream");
        }
        // Encoded pieces always use configuration 0, which run registered from the encoder's
        // stream before layout.
        laid.config = 0;
      }
      laid_.push_back(laid);
      out += e - s;
    }
    return {};
  }

  // The fewest frames every packet must decode ahead of its display: the encoder's own delay,
  // and for copied packets how far their decode order runs ahead of their frames.
  std::int64_t reorder_delay() const {
    // `decode` counts output packets in decode order, and `shown` is each copied packet's output
    // frame. The delay is the largest decode − shown. For example, frames 0, 3, 1, 2 in decode
    // order give −0, −2, 1 and 1, so the delay is 1, and write_video's dts = decoded − 1 never
    // exceeds a packet's pts.
    std::int64_t delay =
        job_.encoder_stream && encoder_.video_delay >= 0 ? encoder_.video_delay : 0;
    std::int64_t decode = 0;
    for (const Laid& laid : laid_) {
      const Piece& piece = *laid.piece;
      const std::uint64_t n = piece.end - piece.start;
      if (!piece.source) {
        // Encoded frames advance the decode count; only the encoder's own delay accounts for their
        // reordering.
        decode += static_cast<std::int64_t>(n);
        continue;
      }
      for (std::uint64_t i = laid.first_packet; i < laid.first_packet + n; ++i, ++decode) {
        const auto shown = static_cast<std::int64_t>(
            laid.out_start + piece.source->index.frame_of_packet[i] - piece.start);
        delay = std::max(delay, decode - shown);
      }
    }
    return delay;
  }

  // Creates the output and its streams in a fixed order. Video is stream 0 and audio, if any, is
  // stream 1; write_video and write_audio rely on these indices. The cover stream comes last.
  common::Status open_output(const Bytes& record) {
    const std::string url = encode::ffmpeg_path_arg(job_.output);
    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, nullptr, job_.container.c_str(), url.c_str());
    if (rc < 0 || raw == nullptr) {
      return common::fail(fmt::format("mux: create {}: {}", quoted(job_.output),
                                      av::error_text(rc < 0 ? rc : AVERROR(ENOMEM))));
    }
    output_.reset(raw);
    if ((rc = avio_open(&raw->pb, url.c_str(), AVIO_FLAG_WRITE)) < 0) {
      return common::fail(
          fmt::format("mux: create {}: {}", quoted(job_.output), av::error_text(rc)));
    }

    AVStream* video = avformat_new_stream(raw, nullptr);
    if (video == nullptr) return common::fail("mux: no video stream");
    AVCodecParameters& par = *video->codecpar;
    par.codec_type = AVMEDIA_TYPE_VIDEO;
    par.codec_id = job_.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    // HEVC is given the hvc1 sample entry tag; for H.264, 0 leaves the tag to the muxer.
    par.codec_tag = job_.hevc ? MKTAG('h', 'v', 'c', '1') : 0;
    par.width = job_.width;
    par.height = job_.height;
    // Every output is declared as 8-bit 4:2:0, progressive, limited-range BT.709.
    par.format = AV_PIX_FMT_YUV420P;
    par.field_order = AV_FIELD_PROGRESSIVE;
    par.color_range = AVCOL_RANGE_MPEG;
    par.color_primaries = AVCOL_PRI_BT709;
    par.color_trc = AVCOL_TRC_BT709;
    par.color_space = AVCOL_SPC_BT709;
    // Clamped so that the 64-bit delay fits the int field.
    par.video_delay =
        static_cast<int>(std::min<std::int64_t>(delay_, std::numeric_limits<int>::max()));
    // Zeroed, with input padding. The stream owns the buffer from here, and it is freed with the
    // output context.
    par.extradata =
        static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par.extradata == nullptr)
      throw common::Panic("out of memory for the decoder configuration");
    std::memcpy(par.extradata, record.data(), record.size());
    par.extradata_size = static_cast<int>(record.size());
    // The time base is the inverse of the frame rate, for example 1001/30000 for 30000/1001. The
    // muxer may change it when it writes the header.
    video->time_base = AVRational{job_.frame_rate.den, job_.frame_rate.num};
    video->avg_frame_rate = video->r_frame_rate = job_.frame_rate;

    if (job_.audio_packets) {
      // The sound as it is encoded: the header waits only for the encoder to open.
      AVStream* audio = avformat_new_stream(raw, nullptr);
      if (audio == nullptr) return common::fail("mux: no audio stream");
      // Waits, cancelably, until the sound thread's encoder has opened. It gives false if the
      // sound ended first.
      if (!job_.audio_packets->parameters(*audio->codecpar, *job_.cancel)) {
        if (is_set(job_.cancel)) return canceled();
        return common::fail("mux: the sound ended before its encoder opened");
      }
      audio->codecpar->codec_tag = 0;
      // The sound thread's packets are timed in 1/48000 s.
      audio_in_time_base_ = AVRational{1, static_cast<int>(kAudioRate)};
      audio->time_base = audio_in_time_base_;
      audio_.packets = job_.audio_packets;
      audio_.cancel = job_.cancel;
    } else if (job_.audio) {
      auto input = media_ffmpeg::open_local_input(job_.audio->string());
      if (!input) {
        return common::fail(
            fmt::format("mux: open audio {}: {}", quoted(*job_.audio), input.error()));
      }
      audio_.input = std::move(*input);
      audio_.stream =
          av_find_best_stream(audio_.input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      if (audio_.stream < 0) return common::fail("mux: the audio file has no audio");
      for (unsigned i = 0; i < audio_.input->nb_streams; ++i) {
        if (static_cast<int>(i) != audio_.stream) audio_.input->streams[i]->discard = AVDISCARD_ALL;
      }
      const AVStream& in = *audio_.input->streams[audio_.stream];
      AVStream* audio = avformat_new_stream(raw, nullptr);
      if (audio == nullptr) return common::fail("mux: no audio stream");
      if (avcodec_parameters_copy(audio->codecpar, in.codecpar) < 0) {
        return common::fail("mux: audio parameters");
      }
      audio->codecpar->codec_tag = 0;
      audio->time_base = in.time_base;
      audio_in_time_base_ = in.time_base;
    } else {
      // With no sound, the audio is marked finished, so write_pending_audio writes nothing.
      audio_.finished = true;
    }

    if (job_.cover) {
      AVStream* cover = avformat_new_stream(raw, nullptr);
      if (cover == nullptr) return common::fail("mux: no cover stream");
      cover->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
      cover->codecpar->codec_id = AV_CODEC_ID_MJPEG;
      cover->codecpar->width = job_.width;
      cover->codecpar->height = job_.height;
      cover->codecpar->format = AV_PIX_FMT_YUVJ420P;
      cover->disposition = AV_DISPOSITION_ATTACHED_PIC;
      cover->time_base = AVRational{1, 90000};
      cover_stream_ = cover->index;
    }

    AVDictionary* options = nullptr;
    // faststart moves the moov to the front of the file when the trailer is written, and
    // write_colr writes the colour box from the parameters set above.
    av_dict_set(&options, "movflags", "+faststart+write_colr", 0);
    rc = avformat_write_header(raw, &options);
    av_dict_free(&options);
    if (rc < 0) return common::fail(fmt::format("mux: header: {}", av::error_text(rc)));
    // The muxer picks its own time bases (1/15360 for 30 fps).
    video_time_base_ = raw->streams[0]->time_base;
    return {};
  }

  // Writes every pending audio packet that starts before `video_seconds` (all of them without).
  common::Status write_pending_audio(std::optional<double> video_seconds) {
    // Keeps at most one packet in `pending_audio_` between calls. A packet read but not yet due
    // waits for a later video packet. For example, with video at 1.0 s, a packet with dts 49152 in
    // 1/48000 (1.024 s) stays pending.
    while (!audio_.finished) {
      if (!pending_audio_) {
        PLOVIK_ASSIGN_OR_RETURN(pending_audio_, next_audio(audio_));
        // No more audio: next_audio has marked the input finished, so later calls stop at once.
        if (!pending_audio_) break;
      }
      if (video_seconds) {
        const AVPacket& a = *pending_audio_;
        const std::int64_t at = a.dts != AV_NOPTS_VALUE   ? a.dts
                                : a.pts != AV_NOPTS_VALUE ? a.pts
                                                          : 0;
        if (*video_seconds < static_cast<double>(at) * av_q2d(audio_in_time_base_)) break;
      }
      PLOVIK_RETURN_IF_ERROR(
          write_audio(*output_, std::move(pending_audio_), audio_in_time_base_, job_.audio_end));
    }
    return {};
  }

  // Writes one access unit of the video track, shown at output frame `frame`, after the audio
  // that comes before it.
  common::Status write_video(AVPacket& packet, std::uint64_t frame, bool key) {
    // The dts is the count of packets already written minus the delay, and the pts is the output
    // frame. For example, with a delay of 1, the first packet gets dts −1 and pts 0. Audio due
    // before this dts is written first, so the two tracks interleave in time.
    const auto dts = static_cast<std::int64_t>(decoded_) - delay_;
    const auto pts = static_cast<std::int64_t>(frame);
    if (pts < dts) {
      return common::fail(
          fmt::format("mux: a packet would decode after it shows ({} > {})", dts, pts));
    }
    const AVRational frame_tb{job_.frame_rate.den, job_.frame_rate.num};
    PLOVIK_RETURN_IF_ERROR(write_pending_audio(static_cast<double>(dts) * av_q2d(frame_tb)));

    if (packet.size <= 0) return common::fail("mux: video: an empty access unit");
    packet.stream_index = 0;
    packet.flags = key ? AV_PKT_FLAG_KEY : 0;
    // Converts frame units into the muxer's time base. At 30 fps with 1/15360, frame 1 becomes 512
    // ticks.
    packet.pts = av_rescale_q(pts, frame_tb, video_time_base_);
    packet.dts = av_rescale_q(dts, frame_tb, video_time_base_);
    packet.duration = av_rescale_q(1, frame_tb, video_time_base_);
    packet.pos = -1;
    if (const int rc = av_interleaved_write_frame(output_.get(), &packet); rc < 0) {
      return common::fail(fmt::format("mux: video: {}", av::error_text(rc)));
    }
    ++decoded_;
    // The go-on callback is checked only every kGoOnEvery packets. A false answer ends the
    // assembly as canceled.
    if (decoded_ % kGoOnEvery == 0 && go_on_ && !go_on_()) return canceled();
    return {};
  }

  // Frames [start, end) of the encoder's stream, read as the encoder writes them.
  common::Status encoded_piece(const Laid& laid) {
    // Takes the next end − start video packets of the growing stream. Each packet's frame is (pts
    // − start) × time base × frame rate; for example, pts 1024 in 1/15360 at 30 fps is frame 2.
    // That frame must fall within the piece, and the piece's first packet must be a keyframe.
    const Piece& piece = *laid.piece;
    const IdMap& map = maps_[laid.config];
    const unsigned nal_length = encoder_.config.nal_length_size;
    // A rewrite is needed when ids change or when the stream's length prefixes are not the 4 bytes
    // that the record declares.
    const bool rewrite = !(map.is_identity() && nal_length == 4);
    const double frames_per_tick = av_q2d(job_.frame_rate) * av_q2d(encoder_.time_base);
    av::PacketPtr packet(av_packet_alloc());
    if (!packet) throw common::Panic("out of memory for a packet");
    // `f` counts packets taken for this piece, not display frames. Packets of other streams do not
    // count.
    for (std::uint64_t f = piece.start; f < piece.end;) {
      if (is_set(job_.cancel)) return canceled();
      av_packet_unref(packet.get());
      const int rc = av_read_frame(encoder_.input.get(), packet.get());
      if (rc == AVERROR_EOF) {
        return common::fail(
            fmt::format("mux: the encoder's stream ended at frame {} of {}", f, piece.end));
      }
      // tail_read answers a cancellation with AVERROR_EXIT.
      if (rc == AVERROR_EXIT && is_set(job_.cancel)) return canceled();
      if (rc < 0)
        return common::fail(fmt::format("mux: the encoder's stream: {}", av::error_text(rc)));
      if (packet->stream_index != encoder_.stream) continue;
      if (packet->pts == AV_NOPTS_VALUE)
        return common::fail("mux: an encoded packet without a time");
      const double shown = std::round(frames_per_tick * (static_cast<double>(packet->pts) -
                                                         static_cast<double>(encoder_.start)));
      PLOVIK_ASSIGN_OR_RETURN(const auto units,
                              bitstream::split_nals(bytes_of(*packet), nal_length));
      const bool key = holds_keyframe(units, job_.hevc);
      if (f == piece.start && !key) {
        return common::fail(
            fmt::format("mux: rendered frame {} is not a keyframe in the encoder's stream", f));
      }
      // A frame outside the piece means packets from neighbouring stretches overlap in decode
      // order, and this piece cannot be cut out alone.
      if (!(shown >= static_cast<double>(piece.start) && shown < static_cast<double>(piece.end))) {
        return common::fail(fmt::format("mux: encoded frame {} strayed out of {}..{}", shown,
                                        piece.start, piece.end));
      }
      const auto frame = static_cast<std::uint64_t>(shown);
      if (rewrite) {
        PLOVIK_ASSIGN_OR_RETURN(
            const Bytes unit,
            bitstream::rewrite_access_unit(job_.hevc, bytes_of(*packet), nal_length, map));
        set_payload(*packet, unit);
      } else {
        // Unchanged packets lose their side data. Rewritten ones lose it in set_payload's unref.
        av_packet_free_side_data(packet.get());
      }
      PLOVIK_RETURN_IF_ERROR(write_video(*packet, laid.out_start + frame - piece.start, key));
      ++f;
    }
    return {};
  }

  // One demuxer per path, opened on first use. A fresh one reads from packet 0, so `next` starts
  // at 0. The returned pointer stays valid only until another source is added to the vector.
  common::Result<OpenSource*> source_for(const std::filesystem::path& path) {
    for (OpenSource& open : sources_) {
      if (open.path == path) return &open;
    }
    auto input = media_ffmpeg::open_local_input(path.string());
    if (!input) return common::fail(fmt::format("mux: open {}: {}", quoted(path), input.error()));
    sources_.push_back(OpenSource{.path = path, .input = std::move(*input), .next = 0});
    return &sources_.back();
  }

  // Display frames [start, end) of a source, packet for packet.
  common::Status copy_piece(const Laid& laid) {
    // Copies the piece's packets in decode order from its source. It reads on without a seek when
    // the source stands at the piece's first packet; otherwise it seeks back to a keyframe at or
    // before that packet and skips by pts until it is found. Each packet is checked against the
    // index, has its ids rewritten if needed, and is written at its output frame.
    const Piece& piece = *laid.piece;
    const smart::SourceScan& scan = *piece.source;
    const smart::PacketIndex& index = scan.index;
    const IdMap& map = maps_[laid.config];
    // Same rule as for encoded pieces: rewrite unless the ids stay and the lengths are already 4
    // bytes.
    const bool rewrite = !(map.is_identity() && scan.config.nal_length_size == 4);
    PLOVIK_ASSIGN_OR_RETURN(OpenSource* const source, source_for(scan.path));
    AVFormatContext* input = source->input.get();
    const auto stream = static_cast<int>(index.stream_index);
    if (index.stream_index >= input->nb_streams) {
      return common::fail(
          fmt::format("mux: demux {}: stream {} vanished", quoted(scan.path), stream));
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      if (static_cast<int>(i) != stream) input->streams[i]->discard = AVDISCARD_ALL;
    }

    const std::uint64_t p = laid.first_packet, count = piece.end - piece.start;
    // For example, a piece that copied packets 0 to 59 leaves `next` at 60, so a later piece
    // starting at packet 60 reads on without a seek.
    if (source->next != p) {
      const std::int64_t target = index.pts[p];
      // Any position up to the target, seeking backward, so that the demuxer lands on or before
      // the piece's first packet.
      const int rc = avformat_seek_file(input, stream, std::numeric_limits<std::int64_t>::min(),
                                        target, target, AVSEEK_FLAG_BACKWARD);
      if (rc < 0) {
        return common::fail(fmt::format("mux: seek in {} failed ({})", quoted(scan.path), rc));
      }
      source->next.reset();
    }

    av::PacketPtr packet(av_packet_alloc());
    if (!packet) throw common::Panic("out of memory for a packet");
    for (std::uint64_t written = 0; written < count;) {
      if (is_set(job_.cancel)) return canceled();
      av_packet_unref(packet.get());
      const int rc = av_read_frame(input, packet.get());
      if (rc == AVERROR_EOF) {
        return common::fail(fmt::format("mux: {} ended {} packets into a {}-packet piece",
                                        quoted(scan.path), written, count));
      }
      if (rc < 0) {
        return common::fail(
            fmt::format("mux: demux {}: {}", quoted(scan.path), av::error_text(rc)));
      }
      if (packet->stream_index != stream) continue;
      // After a seek the demuxer may land before the piece's first packet.
      if (!source->next) {
        // Packets before the piece's first one are skipped by matching its indexed pts.
        if (packet->pts != index.pts[p]) continue;
        source->next = p;
      }
      const std::uint64_t i = *source->next;
      // Each packet must carry the pts that the index gives for its position. A mismatch means the
      // source no longer matches its scan.
      if (i >= index.packet_count || packet->pts != index.pts[i]) {
        return common::fail(
            fmt::format("mux: {} packet {} is not the one indexed", quoted(scan.path), i));
      }
      const std::uint64_t frame = index.frame_of_packet[i];
      if (frame < piece.start || frame >= piece.end) {
        return common::fail(
            fmt::format("mux: frame {} strayed into piece {}..{}", frame, piece.start, piece.end));
      }
      if (rewrite) {
        PLOVIK_ASSIGN_OR_RETURN(Bytes unit,
                                bitstream::rewrite_access_unit(job_.hevc, bytes_of(*packet),
                                                               scan.config.nal_length_size, map));
        // Only the first packet of an HEVC piece is retyped, after the ids have been rewritten.
        if (i == p && job_.hevc) cra_to_bla(unit);
        set_payload(*packet, unit);
      } else if (i == p && job_.hevc && starts_with_cra(bytes_of(*packet))) {
        Bytes unit(packet->data, packet->data + packet->size);
        cra_to_bla(unit);
        set_payload(*packet, unit);
      } else {
        av_packet_free_side_data(packet.get());
      }
      PLOVIK_RETURN_IF_ERROR(
          write_video(*packet, laid.out_start + frame - piece.start, index.keyframe[i]));
      // Records the next packet position, so a following piece from the same source can continue
      // without a seek.
      source->next = i + 1;
      ++written;
    }
    return {};
  }

  const AssemblyJob& job_;
  // A reference to the caller's callback, which may be empty; it is then never asked.
  const GoOnFn& go_on_;
  EncoderStream encoder_;
  std::vector<Config> configs_;
  std::vector<IdMap> maps_;
  std::vector<Laid> laid_;
  std::vector<OpenSource> sources_;
  // Set by reorder_delay before open_output, and constant while packets are written.
  std::int64_t delay_ = 0;
  std::uint64_t decoded_ = 0;  // video packets written
  av::OutputFormatPtr output_;
  AVRational video_time_base_{1, 1};
  AudioInput audio_;
  AVRational audio_in_time_base_{1, 1};
  // An audio packet read but not yet written, because it starts after the latest video dts.
  av::PacketPtr pending_audio_;
  // Stays −1 when the job wants no cover.
  int cover_stream_ = -1;
};

}  // namespace

// Returns the bytes read as soon as there are any. An empty read is the end only if `done` was set
// before that read; otherwise it waits kPoll and tries again. Cancellation gives AVERROR_EXIT.
int tail_read(TailInput& input, std::uint8_t* buffer, int size) {
  while (!(input.cancel != nullptr && input.cancel->load(std::memory_order_acquire))) {
    // Read before the attempt: an empty read is the end only if the encoder had already
    // finished, so nothing it wrote can be missed.
    const bool done = input.done != nullptr && input.done->load(std::memory_order_acquire);
    const ssize_t got =
        ::read(input.file.get(), buffer, static_cast<std::size_t>(std::max(size, 0)));
    if (got < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return AVERROR(EIO);
    }
    if (got > 0) return static_cast<int>(got);
    if (done) return AVERROR_EOF;
    std::this_thread::sleep_for(kPoll);
  }
  return AVERROR_EXIT;
}

// Either pops the sound thread's queue, where a null packet means the end or a cancellation, or
// demuxes the finished audio file. In both cases the end gives an empty pointer and marks the
// input finished.
common::Result<av::PacketPtr> next_audio(AudioInput& audio) {
  if (audio.packets && !audio.finished) {
    av::PacketPtr packet(audio.packets->pop(*audio.cancel));
    if (!packet) {
      audio.finished = true;
      if (audio.cancel->load()) return common::fail(std::string(kCanceledByUser));
    }
    return packet;
  }
  // Neither a queue nor a file, or already finished: no packet.
  if (!audio.input || audio.finished) return av::PacketPtr{};
  av::PacketPtr packet(av_packet_alloc());
  if (!packet) throw common::Panic("out of memory for a packet");
  for (;;) {
    const int rc = av_read_frame(audio.input.get(), packet.get());
    if (rc == AVERROR_EOF) {
      audio.finished = true;
      return av::PacketPtr{};
    }
    if (rc < 0) return common::fail(fmt::format("mux: audio demux: {}", av::error_text(rc)));
    // Packets of other streams are dropped and the read goes on.
    if (packet->stream_index == audio.stream) return packet;
    av_packet_unref(packet.get());
  }
}

// Drops packets that start at or after the video's end and shortens one that runs past it. For
// example, 144000 samples in 1/48000 ends at tick 144000, so a packet at 143360 lasting 1024 keeps
// 640.
common::Status write_audio(AVFormatContext& output, av::PacketPtr packet, AVRational in_time_base,
                           std::optional<std::uint64_t> audio_end) {
  if (audio_end && packet->pts != AV_NOPTS_VALUE) {
    const double end_ticks =
        std::round(static_cast<double>(*audio_end) / kAudioRate / av_q2d(in_time_base));
    const auto pts = static_cast<double>(packet->pts);
    // Dropped without error, since the video has ended.
    if (pts >= end_ticks) return {};  // the video has ended
    if (pts + static_cast<double>(packet->duration) > end_ticks) {
      packet->duration = static_cast<std::int64_t>(end_ticks - pts);
    }
  }
  if (packet->size <= 0) return common::fail("mux: audio: an empty packet");
  // Audio is always output stream 1, as open_output creates it.
  packet->stream_index = 1;
  av_packet_rescale_ts(packet.get(), in_time_base, output.streams[1]->time_base);
  packet->pos = -1;
  if (const int rc = av_interleaved_write_frame(&output, packet.get()); rc < 0) {
    return common::fail(fmt::format("mux: audio: {}", av::error_text(rc)));
  }
  return {};
}

// Runs one assembly; the job and callbacks must outlive the call.
common::Status assemble(const AssemblyJob& job, const CoverFn& cover, const GoOnFn& go_on) {
  Assembly assembly(job, go_on);
  return assembly.run(cover);
}

// With a packet queue, assembles while the sound is encoded, then joins the sound thread.
// Otherwise it waits for the sound thread to finish audio.m4a, then assembles from that file.
// Errors that start with kSoundFailed tell the export side to mix the sound itself.
common::Status run_assembly(const AssemblyJob& job, std::optional<encode::Sound> sound,
                            common::Receiver<std::optional<std::string>> cover) {
  constexpr std::string_view kSoundFailed = "the sound thread failed";
  // Without a sound thread the failure carries the same prefix, so the export side mixes the sound
  // itself.
  if (!sound) return common::fail(fmt::format("{}: no sound thread", kSoundFailed));
  // A closed channel with no message gives no cover.
  const auto take_cover = [&cover]() -> std::optional<std::string> {
    auto message = cover.recv();
    return message ? std::move(*message) : std::nullopt;
  };
  const auto go_on = [&job] { return !is_set(job.cancel); };
  if (job.audio_packets) {
    // The assembly takes the sound while it is encoded, then learns how the sound thread ended.
    common::Status assembled = assemble(job, take_cover, go_on);
    // If the queue failed, the assembly's own error may only reflect the sound ending early, so
    // the sound thread's outcome decides what is reported.
    if (!assembled && job.audio_packets->failed()) {
      // A sound that ended early made the assembly fail: the sound thread's reason is the one.
      auto joined = sound->join();
      if (joined) return assembled;
      if (joined.error() == kCanceledByUser || is_set(job.cancel)) return canceled();
      return common::fail(fmt::format("{}: {}", kSoundFailed, joined.error()));
    }
    if (!assembled) {
      // Closes the queue and cancels the sound so the sound thread is not left producing for an
      // assembly that has ended.
      job.audio_packets->close();
      sound->cancel();
      return assembled;
    }
    auto joined = sound->join();
    if (joined) return assembled;
    if (joined.error() == kCanceledByUser) return canceled();
    return common::fail(fmt::format("{}: {}", kSoundFailed, joined.error()));
  }
  // The sound thread writes audio.m4a, which the assembly reads from its start.
  for (;;) {
    // A sound thread that finished cleanly is joined, and the assembly then reads its file.
    if (sound->finished()) {
      auto joined = sound->join();
      if (joined) break;
      if (joined.error() == kCanceledByUser) return canceled();
      return common::fail(fmt::format("{}: {}", kSoundFailed, joined.error()));
    }
    if (is_set(job.cancel)) {
      // Cancellation also stops the sound thread before this returns.
      sound->cancel();
      return canceled();
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The sound thread has already been joined here. The Sound is released before the assembly
  // starts.
  sound.reset();
  return assemble(job, take_cover, go_on);
}

}  // namespace framekiln::mux
