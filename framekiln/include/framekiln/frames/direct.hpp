// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Output frames that go to an NV12 encoder as decoded: a frame whose only layer shows one video
// source untouched, from a decoded picture that already is what the encoder takes (8-bit 4:2:0,
// BT.709, limited range, at the output size), needs no GPU pass. Its luma plane is copied and its
// chroma planes interleaved; the frame is then the source's own samples, which the RGB round
// trip through the compositor only approximates.
//
//   if (auto need = direct::source_of(*engine.timeline, f)) {  // (source key, source frame)
//     ... fetch that picture unconverted; if direct::fits(*picture, w, h):
//     direct::pack_nv12(*picture, bytes);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "dwelmor_engine/cache.hpp"
#include "dwelmor_engine/timeline/timeline.hpp"

namespace framekiln::direct {

// A layer that changes nothing of its source's picture: no effect, transform, grade, LUT,
// colour operation, title, matte, nesting, transition side or frame-blend partner, opacity 1,
// Normal blend, not an adjustment layer (every value as the engine resolves it for a clip
// without effects).
bool untouched(const dwelmor_engine::timeline::LayerNode& node);
// The same, and its clip (the layer's source, a flat video clip) is a plain video clip: not a
// title, an adjustment layer, a nested sequence, a still picture or a frame-blended clip.
bool untouched_clip(const dwelmor_engine::timeline::Timeline& timeline,
                    const dwelmor_engine::timeline::LayerNode& node);

// The (source key, source frame) that output frame `frame` shows as it is: its only layer is an
// untouched video clip. None otherwise.
std::optional<dwelmor_engine::cache::Key> source_of(const dwelmor_engine::timeline::Timeline& timeline,
                                                    std::uint64_t frame);

// Whether a decoded picture can go to the encoder as it is for frames of width x height: planar
// 8-bit 4:2:0 (not the full-range variant), BT.709, limited (or unstated) range, exactly that
// size, shown as stored (media_ffmpeg::shown_as_stored: not turned, mirrored or of non-square
// pixels), with top-down rows of at least a row's bytes in every plane.
bool fits(const AVFrame& picture, std::uint32_t width, std::uint32_t height);

// Appends the picture as one NV12 frame (the luma rows, then the chroma rows with U and V
// interleaved) to `out`. The picture must fit.
void pack_nv12(const AVFrame& picture, std::vector<std::uint8_t>& out);

// The same frame without copying its luma: the luma plane's bytes as they lie in the picture, in
// order (one piece when its rows have no padding), and then pack_chroma's bytes.
std::vector<std::span<const std::uint8_t>> luma_rows(const AVFrame& picture);
// Appends the chroma rows of the NV12 frame (U and V interleaved) to `out`.
void pack_chroma(const AVFrame& picture, std::vector<std::uint8_t>& out);

}  // namespace framekiln::direct
