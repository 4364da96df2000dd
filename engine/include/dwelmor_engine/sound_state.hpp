// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The sound side's per-clip state as far as a timeline load moves it: decoded sound per audio
// clip, time-stretched copies, equaliser memory and voice-processing state. The mixer, the time
// stretch and the voice chain fill these records in; a load only renumbers, keeps or drops them.
#pragma once

#include <cstdint>
#include <vector>

namespace dwelmor_engine::audio {

// Decoded PCM of one audio clip, as pushed by the caller.
struct AudioStore {
  std::vector<float> samples;  // interleaved
  std::uint64_t frame_offset = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool ready = false;
};

// Equaliser filter memory of one clip.
struct EqState {};

}  // namespace dwelmor_engine::audio

namespace dwelmor_engine::stretch {

// A time-stretched copy of one clip's sound; 4 bytes per stored sample count against the
// stretch budget.
struct StretchEntry {
  std::vector<float> samples;
  std::uint64_t bytes() const { return samples.size() * sizeof(float); }
};

}  // namespace dwelmor_engine::stretch

namespace dwelmor_engine::voice {

// Voice-processing and reverb state of one clip, keyed by clip id.
struct ClipDsp {};

}  // namespace dwelmor_engine::voice
