// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stand-in for the model's clip time rules (Clip::ramp_sections, Clip::derived_duration) until
// the model library provides them; every caller goes through timeline::effective_length, so the
// switch-over touches only clip_time.cpp.
#pragma once

#include <cstdint>

#include "dwelmor_shared/project.hpp"

namespace dwelmor_engine::timeline::detail {

// Timeline length implied by the source span, speed, rate and speed ramp.
std::uint64_t derived_duration(const dwelmor_shared::Clip& clip);

}  // namespace dwelmor_engine::timeline::detail
