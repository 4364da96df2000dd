// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Pieces of the compact JSON writer shared by the model's writers and the lowering.
#pragma once

#include <string>
#include <string_view>

namespace dwelmor_shared {

// Appends `s` as a JSON string: quote, backslash and control characters escaped (\b \t \n \f \r,
// else \u00XX); every other byte, UTF-8 and '/' included, copied unchanged.
void append_json_string(std::string& out, std::string_view s);

}  // namespace dwelmor_shared
