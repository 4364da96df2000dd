// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The port whose claim queue the worker watches.
//
//   const std::optional<std::uint16_t> port = framekiln::app_port();  // the claim's "port"
#pragma once

#include <cstdint>
#include <optional>

namespace framekiln {

// The port of the claim queue: PLOVIK_CLAIM_PORT when it is a decimal port, none when it is
// "hosted" (the hosted queue); otherwise (unset, empty, or with a warning anything else) the port
// of app_base_url(), none when that URL names no port.
std::optional<std::uint16_t> app_port();

}  // namespace framekiln
