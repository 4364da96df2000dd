// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// SipHash: the identity hash of a clip's processing state.
#pragma once

#include <cstdint>
#include <span>

namespace dwelmor_engine::voice {

// SipHash with c compression and d finalisation rounds under a 128-bit key (k0, k1).
std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1,
                      int c, int d);
// SipHash-1-3 with an all-zero key: the identity hash of a clip's processing state.
inline std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  return siphash(bytes, 0, 0, 1, 3);
}

}  // namespace dwelmor_engine::voice
