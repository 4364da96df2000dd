// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/direct.hpp"

#include <cstring>

#include "framekiln/frames/media_ffmpeg.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace framekiln::direct {

namespace tl = dwelmor_engine::timeline;
namespace fx = dwelmor_engine::effect;

// True only when the node carries no text, matte, grade, curves, LUTs, effects chain or
// adjustment, and its transform, grade, opacity, fx and blend mode all equal the values of an
// unedited clip. The decoded picture can then stand in for the rendered one.
bool untouched(const tl::LayerNode& node) {
  // The neutral values are those the engine resolves for a clip without effects.
  static const fx::FoldedFx kNeutralFx = fx::fold_fx({});
  static constexpr std::array<float, 4> kNeutralGrade{1.0f, 1.0f, 1.0f, 0.0f};
  return !node.text && !node.matte && !node.second && !node.node_grade && node.color_ops.empty() &&
         node.luts.empty() && node.chain.empty() && !node.head.is_head && !node.color_grade &&
         !node.hsl && !node.tone_curve && !node.hue_curves &&
         node.transform == fx::FoldedTransform{} && node.grade == kNeutralGrade &&
         node.opacity == 1.0f && node.fx == kNeutralFx && !node.adjustment &&
         node.blend_mode == 0;
}

// The clip must also exist, and must not be text, an adjustment, a sequence, a still or
// frame-blended. A missing clip gives false.
bool untouched_clip(const tl::Timeline& timeline, const tl::LayerNode& node) {
  const dwelmor_shared::Clip* clip = timeline.video_clip(node.source.source);
  return clip != nullptr && !clip->text && !clip->adjustment && !clip->sequence && !clip->still &&
         !clip->frame_blend && untouched(node);
}

// Gives the cache key of the single source frame when the whole output frame is one untouched
// layer from a clip with a src_url. nullopt means the frame must be rendered.
std::optional<dwelmor_engine::cache::Key> source_of(const tl::Timeline& timeline,
                                                    std::uint64_t frame) {
  const std::vector<tl::LayerNode> nodes = timeline.resolve_layers(frame);
  if (nodes.size() != 1 || !untouched_clip(timeline, nodes.front())) return std::nullopt;
  const tl::SourceFrame& source = nodes.front().source;
  if (timeline.video_clip(source.source)->src_url.empty()) return std::nullopt;
  return dwelmor_engine::cache::Key{source.source, source.frame};
}

// Accepts only limited-range BT.709 YUV 4:2:0 at exactly the output size, with even width and
// height, so the chroma planes are exactly half in each direction.
bool fits(const AVFrame& picture, std::uint32_t width, std::uint32_t height) {
  if (picture.format != AV_PIX_FMT_YUV420P || picture.colorspace != AVCOL_SPC_BT709 ||
      picture.color_range == AVCOL_RANGE_JPEG) {
    return false;
  }
  // A picture shown turned, mirrored or stretched is drawn, so that it looks alike on both roads.
  if (!media_ffmpeg::shown_as_stored(picture)) return false;
  if (picture.width <= 0 || picture.height <= 0 || static_cast<std::uint32_t>(picture.width) != width ||
      static_cast<std::uint32_t>(picture.height) != height || width % 2 != 0 || height % 2 != 0) {
    return false;
  }
  // Bottom-up pictures (negative line sizes) and short rows are left to the converting road.
  for (int plane = 0; plane < 3; ++plane) {
    // A chroma row is half a luma row. For example, a width of 1920 needs at least 960 bytes per U
    // or V row.
    const int row_bytes = plane == 0 ? picture.width : picture.width / 2;
    if (picture.data[plane] == nullptr || picture.linesize[plane] < row_bytes) return false;
  }
  return true;
}

// Appends the Y plane with each row's padding dropped, then the interleaved chroma. `out` grows by
// w·h·3/2 bytes; for 1920×1080 that is 2073600 + 1036800.
void pack_nv12(const AVFrame& picture, std::vector<std::uint8_t>& out) {
  const auto w = static_cast<std::size_t>(picture.width);
  const auto h = static_cast<std::size_t>(picture.height);
  const std::size_t at = out.size();
  out.resize(at + w * h);
  std::uint8_t* dst = out.data() + at;
  for (std::size_t y = 0; y < h; ++y) {
    std::memcpy(dst + y * w, picture.data[0] + y * static_cast<std::size_t>(picture.linesize[0]), w);
  }
  pack_chroma(picture, out);
}

// Returns one span covering the whole plane when rows have no padding, otherwise one span per row.
// The spans point into the picture and are valid only while it lives.
std::vector<std::span<const std::uint8_t>> luma_rows(const AVFrame& picture) {
  const auto w = static_cast<std::size_t>(picture.width);
  const auto h = static_cast<std::size_t>(picture.height);
  const auto pitch = static_cast<std::size_t>(picture.linesize[0]);
  if (pitch == w) return {{picture.data[0], w * h}};
  std::vector<std::span<const std::uint8_t>> rows;
  rows.reserve(h);
  for (std::size_t y = 0; y < h; ++y) rows.emplace_back(picture.data[0] + y * pitch, w);
  return rows;
}

// Appends h/2 rows of w bytes, each U V U V …, taking one U and one V per pair of pixels. This
// relies on the even sizes that fits checks.
void pack_chroma(const AVFrame& picture, std::vector<std::uint8_t>& out) {
  const auto w = static_cast<std::size_t>(picture.width);
  const auto h = static_cast<std::size_t>(picture.height);
  const std::size_t at = out.size();
  out.resize(at + w * h / 2);
  std::uint8_t* uv = out.data() + at;
  for (std::size_t y = 0; y < h / 2; ++y) {
    const std::uint8_t* u = picture.data[1] + y * static_cast<std::size_t>(picture.linesize[1]);
    const std::uint8_t* v = picture.data[2] + y * static_cast<std::size_t>(picture.linesize[2]);
    std::uint8_t* row = uv + y * w;
    for (std::size_t x = 0; x < w / 2; ++x) {
      row[2 * x] = u[x];
      row[2 * x + 1] = v[x];
    }
  }
}

}  // namespace framekiln::direct
