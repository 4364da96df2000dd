// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Packing of the layer parameter block (filled in with the effect folds).
#include <algorithm>

#include "dwelmor_engine/compositor.hpp"

namespace dwelmor_engine::compositor {

std::vector<UniformRegion> uniform_regions(std::span<const float> values) {
  std::vector<UniformRegion> out;
  const std::size_t first = std::min(values.size(), kLayerUniFloats);
  out.push_back({0, values.subspan(0, first)});
  auto rest = values.subspan(first);
  if (!rest.empty()) {
    const std::size_t a = std::min(rest.size(), kNodeHalfFloats);
    out.push_back({kNodesAOffset, rest.subspan(0, a)});
    rest = rest.subspan(a);
  }
  if (!rest.empty()) out.push_back({kNodesBOffset, rest});
  return out;
}

}  // namespace dwelmor_engine::compositor
