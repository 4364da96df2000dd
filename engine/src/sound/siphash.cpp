// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/sound/siphash.hpp"

#include <bit>
#include <cstddef>

namespace dwelmor_engine::voice {

namespace {

// Little-endian regardless of host byte order. n may be 0..8, and n = 0 gives 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

// SipHash with c compression rounds per 8-byte word and d finalisation rounds, keyed by k0 and k1.
std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1,
                      int c, int d) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  const auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      v0 += v1;
      v1 = std::rotl(v1, 13);
      v1 ^= v0;
      v0 = std::rotl(v0, 32);
      v2 += v3;
      v3 = std::rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = std::rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = std::rotl(v1, 17);
      v1 ^= v2;
      v2 = std::rotl(v2, 32);
    }
  };
  // Whole 8-byte words are absorbed first. The 0..7 leftover bytes share the final word with the
  // length modulo 256 in its top byte. For example, 11 bytes give one word, then three bytes with
  // 11 << 56.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(bytes.data() + i, 8);
    v3 ^= m;
    rounds(c);
    v0 ^= m;
  }
  const std::uint64_t last = (std::uint64_t{bytes.size() & 0xff} << 56) |
                             load_le(bytes.data() + whole, bytes.size() - whole);
  v3 ^= last;
  rounds(c);
  v0 ^= last;
  // Flipping v2 marks the start of finalisation.
  v2 ^= 0xff;
  rounds(d);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace dwelmor_engine::voice
