// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include <fmt/format.h>

#include <algorithm>

#include "dwelmor_engine/engine.hpp"

namespace dwelmor_engine {

// Fails with bad_frame when the index is past the stores. Each push carries the clip's PCM from
// its first sample, so only the part beyond what the store already holds is appended.
EngineResult<> Engine::push_audio(std::size_t index, std::uint32_t rate, std::uint16_t channels,
                                  std::span<const float> samples) {
  if (index >= audio_stores.size()) {
    return std::unexpected(
        error::EngineError::bad_frame(fmt::format("audio clip index {} out of range", index)));
  }
  auto& slot = audio_stores[index];
  // A store that is absent or has another rate or channel count is replaced by an empty one, so
  // the whole slice is then taken from sample 0.
  if (!slot || slot->rate != rate || slot->channels != channels)
    slot = audio::AudioStore{.rate = rate, .channels = channels};
  // A channel count of 0 counts as 1 here, so the division below is defined.
  const std::size_t c = std::max<std::uint16_t>(channels, 1);
  // Held samples rounded down to whole frames: with 2 channels and 7 held floats, held is 6.
  const std::size_t held = c * (slot->pcm().size() / c);
  // A slice no longer than what is held adds nothing, but the store is still marked ready.
  if (samples.size() > held) {
    // Appending to a source held with other clips makes the copy of this clip's own.
    if (slot->shared) {
      slot->samples.assign(slot->shared->begin(), slot->shared->end());
      slot->shared.reset();
    }
    // A partial frame left by an earlier push is re-read from the new slice, not kept twice.
    slot->samples.resize(held);
    // With held 6 and a slice of 10, samples 6 to 9 of the slice are appended.
    slot->samples.insert(slot->samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(held),
                         samples.end());
  }
  slot->ready = true;
  return {};
}

// An absent buffer counts as empty.
EngineResult<> Engine::push_audio(std::size_t index, std::uint32_t rate, std::uint16_t channels,
                                  std::shared_ptr<const std::vector<float>> samples) {
  if (!samples) samples = std::make_shared<const std::vector<float>>();
  if (index < audio_stores.size()) {
    auto& slot = audio_stores[index];
    // An absent or empty store, or one whose format changed, takes the shared buffer as its own.
    // Otherwise the span overload appends, and it also reports an out-of-range index.
    if (!slot || slot->rate != rate || slot->channels != channels || slot->pcm().empty()) {
      slot = audio::AudioStore{
          .shared = std::move(samples), .rate = rate, .channels = channels, .ready = true};
      return {};
    }
  }
  return push_audio(index, rate, channels, std::span<const float>(*samples));
}

// Fills mix with two floats per frame, silent before mixing and left silent when there is no
// timeline. The master stage runs in every case.
void Engine::render_audio(std::uint64_t start, std::size_t frames) {
  mix.assign(2 * frames, 0.0f);
  // A first call, or a start other than where the last call ended, clears every equaliser's filter
  // memory and the master envelope. State from another position then does not carry into this
  // block.
  if (!next_sample || *next_sample != start) {
    for (auto& [index, eq] : eq_states) eq.clear_memory();
    master.envelope = 0.0;
  }
  next_sample = start + frames;
  if (timeline) {
    audio::mix_into(mix, *timeline, audio_stores, sample_rate, start, eq_states, master_gain,
                    stretch_cache.lend(), clip_dsp);
  }
  master.process(mix, sample_rate);
}

}  // namespace dwelmor_engine
