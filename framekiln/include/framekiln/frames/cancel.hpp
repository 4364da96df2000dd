// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The one error text that means the user stopped the export. It travels from the source fetch
// through the render, the encoders and the sound up to delivery, and is compared by value
// everywhere; it is also `encode::kCanceledByUser`.
#pragma once

#include <string_view>

namespace framekiln {

inline constexpr std::string_view kCanceledByUser = "export canceled by user";

}  // namespace framekiln
