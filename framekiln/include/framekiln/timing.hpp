// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Process-wide counters of where the frame pipeline spends its time. Threads add with relaxed
// atomics; the totals only feed log lines.
#pragma once

#include <atomic>
#include <cstdint>

namespace framekiln::timing {

inline std::atomic<std::uint64_t> DECODE_NS{0};       // FFmpeg video decoding
inline std::atomic<std::uint64_t> DECODED_FRAMES{0};  // pictures out of the decoders
inline std::atomic<std::uint64_t> SCALE_NS{0};        // YUV to RGBA conversion

}  // namespace framekiln::timing
