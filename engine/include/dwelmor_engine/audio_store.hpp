// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Decoded sound of one audio clip as the engine's caller pushes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace dwelmor_engine::audio {

// Decoded PCM of one audio clip, as pushed by the caller.
struct AudioStore {
  std::vector<float> samples;  // interleaved, channel after channel within a frame
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool ready = false;  // set once the store has received a push

  // Frames of which every channel is present.
  std::uint64_t whole_frames() const {
    return samples.size() / std::max<std::uint16_t>(channels, 1);
  }
};

}  // namespace dwelmor_engine::audio
