// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/service/claim_port.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "framekiln/encode/args.hpp"
#include "framekiln/frames/app.hpp"

namespace framekiln {

// Takes the port from PLOVIK_CLAIM_PORT when it is set, non-empty and valid UTF-8. "hosted" means
// no port; any other value that parse_unsigned rejects under 65535 is logged and ignored, and the
// port then comes from the base URL.
std::optional<std::uint16_t> app_port() {
  if (const char* v = std::getenv("PLOVIK_CLAIM_PORT");
      v != nullptr && *v != '\0' && common::valid_utf8(v)) {
    const std::string_view value(v);
    if (value == "hosted") return std::nullopt;
    if (auto port = parse_unsigned(value, 65535)) return static_cast<std::uint16_t>(*port);
    common::log::get("framekiln")
        ->warn("PLOVIK_CLAIM_PORT={} is not a port or \"hosted\" — ignored", value);
  }
  const std::string base = app_base_url();
  const std::size_t scheme = base.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  std::string_view authority = std::string_view(base).substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_unsigned(authority.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace framekiln
