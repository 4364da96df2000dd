// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The raster key of a title: two clip-local frames of one title with the same key draw the same
// picture, so one raster serves every frame of a run. Keys from 2^48 up name the set of words
// started so far and never collide with frame numbers.
#pragma once

#include <cstdint>

#include "dwelmor_shared/title.hpp"

namespace dwelmor_engine::text {

inline constexpr std::uint64_t kWordKeyBase = std::uint64_t{1} << 48;

// Local frame f of a title clip n frames long (n of 0 counts as 1).
std::uint64_t text_source_frame(const dwelmor_shared::TextContent& text, std::uint64_t f,
                                std::uint64_t n);

}  // namespace dwelmor_engine::text
