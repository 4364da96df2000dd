// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Compact JSON text of an nlohmann::json value: no white space, object keys in ascending byte
// order (the value's object map is sorted by byte), integers as written, floats in the document
// model's float form (`dwelmor_shared::append_f64`: 1.0, 0.625, 1e+16).
//
//   write_compact_json({{"b", 1}, {"a", 0.5}}) == R"({"a":0.5,"b":1})"
//
// Strings are written as UTF-8 with only `"`, `\` and control characters escaped.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/result.hpp"

namespace framekiln {

// Values nested deeper than this are refused rather than written.
inline constexpr int kMaxWriteDepth = 1024;

// Fails on text that is not valid UTF-8, on binary or discarded values and on nesting deeper than
// kMaxWriteDepth.
common::Result<std::string> write_compact_json(const nlohmann::json& value);

}  // namespace framekiln
