// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The sound side of the engine. So far: how long a clip's echo or reverb rings after its end.
#pragma once

#include <cstdint>
#include <vector>

#include "dwelmor_shared/effect.hpp"

namespace dwelmor_engine::audio {

// Timeline frames (at `fps`) during which the first echo or the first reverb of `effects` keeps
// sounding after the clip's end: the larger of the two, 0 with neither. Saturates; never fails.
std::uint64_t audio_tail_frames(const std::vector<dwelmor_shared::Effect>& effects, double fps);

}  // namespace dwelmor_engine::audio
