// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Least-recently-used trimming of the sound side's stamped caches (voice frames and blocks,
// reverb inputs and blocks).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dwelmor_engine::voice {

// Trims a map of stamped cache entries down to fewer than `keep` by dropping the least recently
// used ones (with a margin of keep / 8, so that trimming is not needed on every insertion).
template <typename Map, typename StampOf>
void evict(Map& map, std::size_t keep, StampOf stamp_of) {
  const std::size_t n = map.size();
  if (n <= keep) return;
  std::vector<std::uint64_t> stamps;
  stamps.reserve(n);
  for (const auto& [key, value] : map) stamps.push_back(stamp_of(value));
  std::ranges::sort(stamps);
  const std::uint64_t threshold = stamps[n - keep + keep / 8];
  std::erase_if(map, [&](const auto& entry) { return stamp_of(entry.second) <= threshold; });
}
template <typename Map>
void evict(Map& map, std::size_t keep) {
  evict(map, keep, [](const auto& value) {
    if constexpr (requires { value.stamp; })
      return value.stamp;
    else
      return value.first;
  });
}

}  // namespace dwelmor_engine::voice
