// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Checks on text that arrives as bytes (environment values, file contents).
#pragma once

#include <string_view>

namespace common {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool valid_utf8(std::string_view s);

}  // namespace common
