// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The answer of page commands whose bodies are not built yet: the page sees it as the error
// text of its call.
#pragma once

#include "common/result.hpp"

namespace app_lib {

inline constexpr const char* kNotAvailableYet = "not available yet";

inline std::unexpected<std::string> not_available_yet() { return common::fail(kNotAvailableYet); }

}  // namespace app_lib
