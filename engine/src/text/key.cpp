// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/text/key.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "dwelmor_engine/text/anim.hpp"

namespace dwelmor_engine::text {

// Maps frame f of n to a key: the clamped frame itself while an in or out animation runs or a word
// started under 4 frames ago, din through the settled middle of text without words, and 0 for text
// with neither words nor animations.
std::uint64_t text_source_frame(const dwelmor_shared::TextContent& text, std::uint64_t f,
                                std::uint64_t n) {
  n = std::max<std::uint64_t>(n, 1);
  const std::uint64_t fc = std::min(f, n - 1);
  const std::uint64_t din = animation_frames(text.animation_in, n);
  const std::uint64_t dout = animation_frames(text.animation_out, n);
  const bool animating = fc < din || (dout > 0 && fc >= n - dout);
  if (!text.words) {
    if (!text.animation_in && !text.animation_out) return 0;
    return animating ? fc : din;
  }
  if (animating) return fc;
  const auto& starts = text.words->starts;
  const double x = static_cast<double>(fc);
  for (double s : starts) {
    if (std::isfinite(s) && x - s >= 0.0 && x - s < 4.0) return fc;  // a word is still easing in
  }
  // Otherwise the key counts started words: starts {0, 10} at frame 20 with no animation running
  // give kWordKeyBase + 2, and none started gives kWordKeyBase.
  std::optional<std::uint64_t> last;
  for (std::size_t j = 0; j < starts.size(); ++j) {
    if (std::isfinite(starts[j]) && starts[j] <= x) last = j;
  }
  return last ? kWordKeyBase + 1 + *last : kWordKeyBase;
}

}  // namespace dwelmor_engine::text
