// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Reverb of clip sound: the synthetic rooms, their transformed impulse responses shared
// process-wide, and the per-clip convolution state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dwelmor_engine/sound/clip_reader.hpp"
#include "dwelmor_engine/sound/fft.hpp"

namespace dwelmor_engine::voice {

// Parameters of a synthetic room at a given size (seconds unless stated).
struct RoomShape {
  double pre_delay = 0.0;         // silence before the tail and the reflections
  double decay = 0.0;             // 60 dB fall of the tail's low band
  double hf_ratio = 0.0;          // the high band decays in decay x hf_ratio
  std::uint64_t reflections = 0;  // early reflections
  double spread = 0.0;            // time over which the reflections are spread
  double attack = 0.0;            // fade-in time constant of the tail
  bool operator==(const RoomShape&) const = default;
};

// Room codes 0..5: room, bathroom, hall, church, stadium, plate (a larger code reads as plate).
// `size` is clamped to 0.5..2 and scales pre-delay, decay and spread.
RoomShape room_shape(std::uint8_t room, double size);

// One channel's impulse response of a room (unit energy, at most 5 s long). Different seeds give
// different noise with the same envelope.
std::vector<float> impulse_response(std::uint8_t room, std::uint32_t rate, std::uint32_t seed,
                                    double size);

// The transformed impulse responses of one room: per 4096-sample partition, the half spectra of
// the left and right response.
struct RoomParts {
  std::vector<std::pair<std::vector<C32>, std::vector<C32>>> partitions;
};

// The transformed responses of a room (size already clamped to 0.5..2), shared process-wide:
// built on first use, then looked up. Holding the handle keeps the parts alive.
std::shared_ptr<const RoomParts> room_parts(double size, std::uint8_t room, std::uint32_t rate);

inline constexpr std::uint8_t kNoRoom = 6;

// The reverb state of one clip.
struct Reverb {
  struct Input {
    std::vector<C32> left;
    std::vector<C32> right;
    std::uint64_t stamp = 0;
  };
  struct Block {
    std::vector<float> samples;  // 4096 interleaved stereo frames
    std::uint64_t stamp = 0;
  };
  std::optional<std::int64_t> current_block;
  double size = 0.0;
  std::uint8_t room = kNoRoom;
  std::uint32_t rate = 0;
  std::shared_ptr<const RoomParts> parts;
  std::map<std::int64_t, Input> inputs;
  std::map<std::int64_t, Block> blocks;
  std::uint64_t stamp = 0;

  void clear_caches() {
    current_block.reset();
    inputs.clear();
    blocks.clear();
  }
  // Lets go of the room so that the next use rebuilds or re-fetches it.
  void release_room() {
    parts.reset();
    room = kNoRoom;
  }
};

// Which room a clip's reverb plays in and which of its input blocks can hold sound.
struct ReverbSetup {
  double size = 1.0;  // unclamped
  std::uint8_t room = 0;
  std::uint32_t rate = 0;
  std::int64_t first = 0;  // first and last clip-local 4096-sample block that can hold sound
  std::int64_t last = -1;
};
// Fills `frames` (4096 interleaved stereo frames) with the reverb input of a clip-local block.
using ReverbInput = std::function<void(std::int64_t block, std::span<float> frames)>;

// The reverb output (the convolution of the clip's reverb input with its room) at clip-local
// sample c.
audio::Stereo reverb_output(Reverb& state, std::int64_t c, const ReverbSetup& setup,
                            const ReverbInput& input);

}  // namespace dwelmor_engine::voice
