// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The render engine facade: owns a GPU compositor, the frame cache, the loaded timeline with its
// tables and the sound side's state. It opens no media and starts no thread; callers decode and
// push frames in. One thread at a time; no locks.
//
//   dwelmor_engine::Engine engine(std::move(compositor));
//   if (auto r = engine.load_timeline_json(text); !r)
//     return common::fail("load_timeline: " + r.error().to_string());
//   if (auto r = engine.push_frame(key, std::move(decoded)); !r) ...
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dwelmor_engine/sound/mixer.hpp"
#include "dwelmor_engine/sound/store.hpp"
#include "dwelmor_engine/cache.hpp"
#include "dwelmor_engine/sound/clip_state.hpp"
#include "dwelmor_engine/compositor/compositor.hpp"
#include "dwelmor_engine/sound/equaliser.hpp"
#include "dwelmor_engine/error.hpp"
#include "dwelmor_engine/frame_report.hpp"
#include "dwelmor_engine/media.hpp"
#include "dwelmor_engine/sound/stretch.hpp"
#include "dwelmor_engine/timeline/timeline.hpp"

namespace platform::gpu {
class TextureView;
}

namespace dwelmor_engine {

inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::uint64_t kStretchBudget = 201'326'592;  // 192 MiB

template <typename T = void>
using EngineResult = std::expected<T, error::EngineError>;

class Engine {
  // Declared first so that it is dropped last: cached GPU frames go before the device they live on.
  std::unique_ptr<compositor::Compositor> compositor_;

 public:
  // Takes ownership of a ready compositor. A null compositor is a programming error (Panic).
  explicit Engine(std::unique_ptr<compositor::Compositor> compositor);

  // Reads, checks and loads a timeline document, all or nothing: on any error the engine keeps
  // its previous timeline, cache and sound state untouched. A reload carries cached frames and
  // sound of clips with the same id and source over to their new numbers and retires the rest.
  EngineResult<> load_timeline_json(std::string_view text);

  // Stores a decoded frame under (source, frame.frame) after checking it; an inconsistent frame
  // is dropped with BadFrame "frame {w}x{h} but {n} pixel bytes". The cache may still refuse a
  // valid frame silently when every resident frame is pinned.
  EngineResult<> push_frame(std::uint64_t source, media::DecodedFrame frame);

  compositor::Compositor& compositor() { return *compositor_; }

  // Hands the engine decoded sound of flat audio clip `index` (interleaved, `channels` per
  // frame). A push at another rate or channel count replaces the clip's samples; a longer slice
  // that begins with the samples already held appends only its new tail. An index past the
  // clip list fails with BadFrame "audio clip index {index} out of range" and changes nothing.
  EngineResult<> push_audio(std::size_t index, std::uint32_t rate, std::uint16_t channels,
                            std::span<const float> samples);
  // The same with a whole decoded source that several clips may hold together: a clip that has
  // no samples of this rate and channel count yet keeps a reference instead of a copy.
  EngineResult<> push_audio(std::size_t index, std::uint32_t rate, std::uint16_t channels,
                            std::shared_ptr<const std::vector<float>> samples);
  // Renders timeline samples start .. start + frames - 1 into `mix` (2 x frames values, read in
  // place before the next call) through the master stage. A block that does not follow the
  // previous one resets the equaliser memories and the master envelope. Silence without a
  // timeline or at sample rate 0.
  void render_audio(std::uint64_t start, std::size_t frames);

  // Draws timeline frame `frame` into `target` (width x height; a zero side means the timeline's
  // size), or the placeholder without a timeline. Titles are rasterised into the frame cache
  // under their raster key when first needed. Missing source frames are reported, not errors;
  // an upload error of a plain layer or title and the compositor's errors (a GPU object the
  // device cannot make among them) are.
  EngineResult<FrameReport> render_at(std::uint64_t frame,
                                      const std::shared_ptr<platform::gpu::TextureView>& target,
                                      std::uint32_t width, std::uint32_t height);
  // Puts the cached (source, frame) into a slot; false when it is not cached or the upload fails.
  bool acquire(std::uint32_t slot, std::uint64_t source, std::uint64_t frame);

  // Fields that callers read directly.
  cache::FrameCache cache{cache::kEngineBudget};
  std::optional<timeline::Timeline> timeline;

  // Sound side: one optional store per flat audio clip, and per-clip processing state.
  std::vector<std::optional<audio::AudioStore>> audio_stores;
  std::vector<float> mix;
  stretch::StretchCache stretch_cache{kStretchBudget};
  std::map<std::string, voice::ClipDsp> clip_dsp;
  std::map<std::uint64_t, audio::EqState> eq_states;
  audio::MasterStage master;
  double master_gain = 1.0;
  std::optional<std::uint64_t> next_sample;
  std::uint32_t sample_rate = 0;
  std::uint8_t present_mode = 0;

 private:
  void commit(timeline::Timeline next);
  void carry_over(const timeline::Timeline& old, const timeline::Timeline& next);
};

}  // namespace dwelmor_engine
