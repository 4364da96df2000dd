// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A loaded timeline document with the tables derived once at load: track order, flat clip
// numbering (the source keys of the frame cache), transition windows, nested-sequence chains,
// tracked mattes and the sound mix table. Building the tables also checks the document.
//
//   auto tl = timeline::Timeline::from_project(std::move(project));
//   if (!tl) return error::EngineError::invalid_timeline(tl.error());
//   const dwelmor_shared::Clip* clip = tl->video_clip(key);
//
// Per-frame work only reads these tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dwelmor_engine/timeline/effect.hpp"
#include "dwelmor_shared/project.hpp"

namespace dwelmor_engine::timeline {

// Source keys from here up are tracked-matte sequences: kMatteSourceBase + flat video clip index.
inline constexpr std::uint64_t kMatteSourceBase = std::uint64_t{1} << 30;
inline constexpr std::size_t kMaxNestDepth = 8;
inline constexpr std::size_t kMaxLuts = 8;

// max(1, timeline_duration_frames) when stored, else the length derived from span and speed.
std::uint64_t effective_length(const dwelmor_shared::Clip& clip);
// timeline_start_frame + effective_length, saturating at 2^64 - 1 rather than wrapping.
std::uint64_t clip_end(const dwelmor_shared::Clip& clip);

struct TransitionWindow {
  std::uint64_t start = 0;     // cut - floor(d / 2)
  std::uint64_t end = 0;       // start + d, one past the last frame
  std::uint64_t cut = 0;       // start of the incoming clip
  std::uint64_t out_clip = 0;  // position in the track of side A
  std::uint64_t in_clip = 0;   // side B, out_clip + 1
  float softness = 0.0f;
  std::uint8_t kind = 0;
  std::uint8_t direction = 0;
  std::uint8_t easing = 0;
  bool operator==(const TransitionWindow&) const = default;
};

struct MatteInfo {
  std::string matte_url;
  std::uint64_t matte_src_start_frame = 0;
  std::uint64_t matte_frames = 0;  // never 0
  bool operator==(const MatteInfo&) const = default;
};

struct NestLevel {
  std::uint64_t head = 0;  // flat index of the sequence head clip
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const NestLevel&) const = default;
};

struct NestInfo {
  std::vector<NestLevel> chain;  // enclosing sequences, outermost first
  bool is_head = false;          // the clip shows its nested sequence instead of a source
  std::uint32_t width = 0;       // the clip's own sequence size when is_head
  std::uint32_t height = 0;
  bool operator==(const NestInfo&) const = default;
};

struct FrameSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const FrameSpan&) const = default;
};

struct MixEntry {
  std::optional<FrameSpan> fade_out;  // first window of the track where the clip is side A
  std::optional<FrameSpan> fade_in;   // first window where it is side B
  std::uint64_t audio_clip = 0;       // flat audio clip index
  std::uint64_t audio_position = 0;   // position in audio_order
  std::uint64_t track = 0;            // position in tracks
  std::uint64_t clip = 0;             // position in its track
  double gain = 1.0;                  // track gain, not below 0
  double pan = 0.0;                   // track pan in [-1, 1]
  std::uint64_t start = 0;            // fade-in window start, else the clip's start
  std::uint64_t end = 0;              // fade-out window end, else the clip's end; plus the tail
  bool operator==(const MixEntry&) const = default;
};

// A picture to draw: (source key, frame).
struct SourceFrame {
  std::uint64_t source = 0;
  std::uint64_t frame = 0;
  bool operator==(const SourceFrame&) const = default;
};

// Side B of a transition, or the frame-blend partner (kind CrossDissolve, direction 0, motion 0,
// softness 0, progress = the partner's weight).
struct SecondSource {
  std::uint64_t source = 0;
  std::uint64_t frame = 0;
  float progress = 0.0f;
  float motion = 0.0f;  // eased progress change across one output frame
  float softness = 0.0f;
  std::uint8_t kind = 0;       // TransitionKind value
  std::uint8_t direction = 0;  // TransitionDirection value
  bool operator==(const SecondSource&) const = default;
};

struct HeadInfo {
  bool is_head = false;  // the picture is a nested sequence
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const HeadInfo&) const = default;
};

// One video track's layer at one output frame: its picture(s), matte, nesting and effects
// evaluated at that frame.
struct LayerNode {
  std::optional<SourceFrame> matte;  // tracked-matte frame of the clip whose effects are used
  std::optional<dwelmor_shared::TextContent> text;
  std::optional<effect::ResolvedGrade> node_grade;  // the last grade effect, resolved
  std::vector<effect::ColorOp> color_ops;
  std::vector<NestLevel> chain;
  std::vector<std::string> luts;  // at most 8, lut_urls_of the clip's effects
  std::optional<SecondSource> second;
  SourceFrame source;  // the clip itself, or side A of a transition
  effect::FoldedTransform transform;
  std::array<float, 4> grade{1.0f, 1.0f, 1.0f, 0.0f};
  std::uint64_t length = 0;  // effective length of the clip
  std::optional<effect::ColorGradeFold> color_grade;
  std::optional<effect::HslFold> hsl;
  std::optional<effect::CurveKnots> tone_curve;
  std::optional<effect::CurveKnots> hue_curves;
  HeadInfo head;         // of the primary source's clip
  HeadInfo second_head;  // of side B (transitions only)
  float opacity = 1.0f;
  effect::FoldedFx fx;       // with the stabiliser correction
  float local_frame = 0.0f;  // frame minus the start of the clip whose effects are used
  bool adjustment = false;
  std::uint8_t blend_mode = 0;
  bool operator==(const LayerNode&) const = default;
};

// A clip found on a track at a frame, with its position in the track.
struct TrackHit {
  const dwelmor_shared::Clip* clip = nullptr;
  std::size_t position = 0;
};

struct Timeline {
  std::vector<dwelmor_shared::Track> tracks;  // document order
  double fps = 0.0;
  std::uint32_t schema_version = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::size_t> video_order;  // positions in tracks of the video tracks
  std::vector<std::uint64_t> clip_base;  // per video position: flat index of its first clip
  std::vector<std::vector<TransitionWindow>> video_windows;  // per video position, by start
  std::vector<std::size_t> audio_order;
  std::vector<std::vector<TransitionWindow>> audio_windows;  // per audio position, by start
  std::vector<MixEntry> mix;                                 // flat audio order
  std::vector<std::size_t> mix_order;            // mix sorted by start, ties in flat order
  std::vector<std::uint64_t> mix_reach;          // running maximum of end along mix_order
  std::vector<std::optional<MatteInfo>> mattes;  // per flat video clip
  std::vector<NestInfo> nest;                    // per flat video clip
  std::uint64_t video_clip_count = 0;
  std::uint64_t audio_clip_count = 0;

  // Checks a read document and builds every table, in the load order. On failure returns the
  // first failure's text (without the "invalid timeline: " prefix).
  static std::expected<Timeline, std::string> from_project(dwelmor_shared::Project project);

  // The sorted transition windows of one track, or the first failure's text.
  static std::expected<std::vector<TransitionWindow>, std::string> build_windows(
      const dwelmor_shared::Track& track);
  // One NestInfo per flat video clip, or the first failure's text.
  static std::expected<std::vector<NestInfo>, std::string> build_nest_table(
      const std::vector<dwelmor_shared::Track>& tracks, const std::vector<std::size_t>& video_order,
      const std::vector<std::uint64_t>& clip_base);
  // Need every other field set; cannot fail.
  void build_mix_table();
  void build_matte_table();

  // The clip with this flat video index, or null when there is none.
  const dwelmor_shared::Clip* video_clip(std::uint64_t flat) const;
  // The clip with this flat audio index, or null when there is none.
  const dwelmor_shared::Clip* audio_clip(std::uint64_t flat) const;

  // Per output frame. Video position p indexes video_order.
  // The clip of video track p under frame f, if any.
  std::optional<TrackHit> sample_track(std::size_t p, std::uint64_t f) const;
  // The transition window of video track p covering frame f, if any.
  const TransitionWindow* window_at(std::size_t p, std::uint64_t f) const;
  // Source frames of side A and side B of window w at frame f.
  std::pair<std::uint64_t, std::uint64_t> window_frames(std::size_t p, const TransitionWindow& w,
                                                        std::uint64_t f) const;
  // The (source key, frame) pairs output frame f needs decoded, video track by video track; a
  // pair may repeat.
  std::vector<SourceFrame> sample_keys(std::uint64_t f) const;
  // The layer stack at output frame f in video order (the first is drawn at the bottom).
  std::vector<LayerNode> resolve_layers(std::uint64_t f) const;
};

// The frame-blend partner of a clip at output frame f: the next source frame with the fractional
// weight, when that weight is at least 0.02 and the frame lies inside the clip's span.
std::optional<SecondSource> blend_mix(const dwelmor_shared::Clip& clip, std::uint64_t flat,
                                      std::uint64_t f);

// Where the clips of a replaced timeline went in its successor. A video clip's counterpart is the
// first new video clip with the same id and src_url; a matte's, the first new video clip with the
// same id and a matte of the same URL; an audio clip's, the first new audio clip with the same id
// and src_url.
struct Renumbering {
  std::vector<std::optional<std::uint64_t>> video;  // per old flat video index
  std::vector<std::optional<std::uint64_t>> matte;  // per old flat video index
  std::vector<std::optional<std::uint64_t>> audio;  // per old flat audio index

  // The new source key of an old cache source key (clip or matte), if it has a counterpart.
  std::optional<std::uint64_t> source(std::uint64_t old_key) const;
  // The new flat audio index of an old one, if it has a counterpart.
  std::optional<std::uint64_t> audio_clip(std::uint64_t old_index) const;
};

Renumbering renumber(const Timeline& old, const Timeline& next);

// The tracked matte of an effect list: the last magic mask with a usable matte.
std::optional<MatteInfo> matte_of(const std::vector<dwelmor_shared::Effect>& effects);
// At most 8 LUT URLs: the last lut effect's first, then the node LUTs of the last grade's first
// 8 enabled nodes, without repeats.
std::vector<std::string> lut_urls_of(const std::vector<dwelmor_shared::Effect>& effects);

namespace detail {

// What the matte and LUT lists read of an effect: effect_facts() maps the magic_mask, lut and
// grade kinds; every other kind reads as monostate.
struct MaskFacts {
  std::optional<std::string> matte_url;
  std::uint64_t matte_src_start_frame = 0;
  std::uint64_t matte_frames = 0;
};
struct LutFacts {
  std::string lut_url;
};
struct GradeNodeFacts {
  bool enabled = true;
  std::optional<std::string> lut_url;  // absent when the node has no LUT
};
struct GradeFacts {
  std::vector<GradeNodeFacts> nodes;
};
using EffectFacts = std::variant<std::monostate, MaskFacts, LutFacts, GradeFacts>;

EffectFacts effect_facts(const dwelmor_shared::Effect& effect);
std::optional<MatteInfo> matte_of(std::span<const EffectFacts> effects);
std::vector<std::string> lut_urls_of(std::span<const EffectFacts> effects);

// Shortest decimal digits of v laid out without exponent: 0 -> "0", 29.97 -> "29.97",
// 1e-7 -> "0.0000001", -0.0 -> "-0"; "inf", "-inf", "NaN".
std::string plain_decimal(double v);

}  // namespace detail

}  // namespace dwelmor_engine::timeline
