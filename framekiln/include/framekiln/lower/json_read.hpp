// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// JSON text from outside (documents, server answers) read with its nesting bounded, so that a
// hostile answer cannot make the parser recurse or build without limit.
//
//   PLOVIK_ASSIGN_OR_RETURN(nlohmann::json answer, framekiln::parse_bounded_json(body));
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.hpp"

namespace framekiln {

// Deepest nesting of arrays and objects accepted (the top value is level 1).
inline constexpr int kMaxJsonDepth = 128;

// Parses `text`, stopping at the first array or object nested past kMaxJsonDepth. Errors: "nests
// deeper than 128 levels", or the parser's own words for malformed text. Callers put what was
// read in front ("editor document: ...", "claim: unreadable answer: ...").
common::Result<nlohmann::json> parse_bounded_json(std::string_view text);

}  // namespace framekiln
