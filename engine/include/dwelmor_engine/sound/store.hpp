// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Decoded sound of one audio clip as the engine's caller pushes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dwelmor_engine::audio {

// Decoded PCM of one audio clip, as pushed by the caller.
struct AudioStore {
  std::vector<float> samples;  // interleaved, channel after channel within a frame
  // A whole decoded source that clips of the same file hold together instead of `samples`
  // (an hour of stereo is 1.4 GB: a copy per clip would not fit).
  std::shared_ptr<const std::vector<float>> shared;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool ready = false;  // set once the store has received a push

  // The samples the clip is heard from, wherever they are held.
  std::span<const float> pcm() const {
    return shared ? std::span<const float>(*shared) : std::span<const float>(samples);
  }
  // Frames of which every channel is present.
  std::uint64_t whole_frames() const { return pcm().size() / std::max<std::uint16_t>(channels, 1); }
};

}  // namespace dwelmor_engine::audio
